// SPDX-License-Identifier: LGPL-2.1-or-later
// Cost of one add_ref/release pair: every count goes through the one global
// count lock, so four threads on one object also contend for that lock.
#include <benchmark/benchmark.h>

#include "lattice/core/usys_smartptr.h"

namespace {

class counted : public usys_smartptr_mtbase {};

counted* shared_object() {
  static usys_smartptr<counted> holder(new counted);
  return holder.get();
}

void BM_AddRefReleasePair(benchmark::State& state) {
  counted* object = shared_object();
  for (auto _ : state) {
    object->add_ref();
    object->release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddRefReleasePair)->Threads(1)->Threads(4)->UseRealTime();

void BM_HandleCopy(benchmark::State& state) {
  usys_smartptr<counted> source(shared_object());
  for (auto _ : state) {
    usys_smartptr<counted> copy(source);
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleCopy)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
