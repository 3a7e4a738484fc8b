// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/parameter_set_cache.h"

#include <cstdlib>
#include <cstring>

// Each kind maps to one entry that owns its malloc copy. store() replaces an entry, copy()
// duplicates all three and clear() frees them, each under lock_. The generation ties a caller's
// work to one build: it is read first, then compared under the lock when storing or copying.
// slot() takes no lock itself, so its caller must hold it.
parameter_set_cache::entry& parameter_set_cache::slot(parameter_set_kind kind) {
  switch (kind) {
    case parameter_set_kind::vps:
      return vps_;
    case parameter_set_kind::sps:
      return sps_;
    case parameter_set_kind::pps:
      break;
  }
  return pps_;
}

const parameter_set_cache::entry& parameter_set_cache::slot(parameter_set_kind kind) const {
  return const_cast<parameter_set_cache*>(this)->slot(kind);
}

bool parameter_set_cache::store(parameter_set_kind kind, const uint8_t* bytes, uint32_t size) {
  return store(kind, bytes, size, generation());
}

uint32_t parameter_set_cache::generation() const {
  std::lock_guard<std::mutex> hold(lock_);
  return generation_;
}

bool parameter_set_cache::store(parameter_set_kind kind, const uint8_t* bytes, uint32_t size,
                                uint32_t build_generation) {
  uint8_t* copy = nullptr;
  if (bytes && size > 0) {
    // Allocating and copying before taking the lock keeps other threads' waits short.
    copy = static_cast<uint8_t*>(std::malloc(size));
    if (copy) std::memcpy(copy, bytes, size);
  }
  std::lock_guard<std::mutex> hold(lock_);
  // A stale store frees its own copy and leaves the current entry untouched.
  if (build_generation != generation_) {
    std::free(copy);
    return false;
  }
  entry& e = slot(kind);
  std::free(e.data);
  e.data = copy;
  // Null, empty or unallocatable input still drops the old set, leaving size 0.
  e.size = copy ? size : 0;
  return copy != nullptr;
}

bool parameter_set_cache::has_sps_and_pps() const {
  std::lock_guard<std::mutex> hold(lock_);
  return sps_.data && sps_.size > 0 && pps_.data && pps_.size > 0;
}

bool parameter_set_cache::copy(parameter_set_copy& out) const { return copy(out, generation()); }

bool parameter_set_cache::copy(parameter_set_copy& out, uint32_t build_generation) const {
  std::lock_guard<std::mutex> hold(lock_);
  out.sps.assign(sps_.data, sps_.data + sps_.size);
  out.pps.assign(pps_.data, pps_.data + pps_.size);
  out.vps.assign(vps_.data, vps_.data + vps_.size);
  return build_generation == generation_ && !out.sps.empty() && !out.pps.empty();
}

void parameter_set_cache::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  for (entry* e : {&sps_, &pps_, &vps_}) {
    std::free(e->data);
    *e = entry{};
  }
  // Raised under the same lock as the frees, so no older store can slip in between.
  ++generation_;
}
