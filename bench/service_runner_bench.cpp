// SPDX-License-Identifier: LGPL-2.1-or-later
// What one run of a service costs besides the service's own work: option
// scan, Ctrl-C handler with its signal thread, init/wait/finish, and the
// handler's cancel and join when the service goes away.
#include <benchmark/benchmark.h>

#include "lattice/core/usys_service.h"

namespace {

class idle_service : public usys_service {
 public:
  int init(int, char**) override { return 1; }
};

void BM_ForegroundRunCycle(benchmark::State& state) {
  char program[] = "bench";
  char option[] = "--nochdir";
  char other[] = "x";
  for (auto _ : state) {
    char* argv[] = {program, option, other, nullptr};
    int argc = 3;
    idle_service service;
    benchmark::DoNotOptimize(service.run(argc, argv));
  }
}
BENCHMARK(BM_ForegroundRunCycle);

}  // namespace

BENCHMARK_MAIN();
