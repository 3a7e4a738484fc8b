// SPDX-License-Identifier: LGPL-2.1-or-later
// The stream's parameter sets as the server knows them: learned by the pump
// from each new encoder, sent in band before IDR pictures, described by
// DESCRIBE, and cleared by the pipeline's tear-down, which starts a new build.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

enum class parameter_set_kind { vps, sps, pps };

// Copies of the parameter sets taken under the cache's lock.
struct parameter_set_copy {
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  std::vector<uint8_t> vps;
};

// The stream's SPS, PPS and VPS, each one NAL unit without start code,
// NAL header included. The pump thread fills it, the tear-down empties it and
// DESCRIBE copies it; every access takes the lock.
class parameter_set_cache {
 public:
  // Replaces the entry with a malloc copy of size bytes. False when the copy
  // could not be made; the entry is then empty.
  bool store(parameter_set_kind kind, const uint8_t* bytes, uint32_t size);
  // The same, unless the cache was cleared since generation() returned
  // build_generation: a tear-down between the pump's fetch and its store
  // would otherwise leave the old encoder's sets for the new build.
  bool store(parameter_set_kind kind, const uint8_t* bytes, uint32_t size,
             uint32_t build_generation);
  // Changes at every clear.
  uint32_t generation() const;
  // True when SPS and PPS are both present with a nonzero length.
  bool has_sps_and_pps() const;
  // Copies all three entries (empty ones stay empty). False when SPS or PPS
  // is missing; out is filled either way.
  bool copy(parameter_set_copy& out) const;
  // The same, but false also when the cache was cleared since generation()
  // returned build_generation: the sets it holds are then another build's.
  bool copy(parameter_set_copy& out, uint32_t build_generation) const;
  // Frees every entry.
  void clear();

 private:
  struct entry {
    uint8_t* data = nullptr;
    uint32_t size = 0;
  };
  entry& slot(parameter_set_kind kind);
  const entry& slot(parameter_set_kind kind) const;

  mutable std::mutex lock_;
  entry sps_, pps_, vps_;
  uint32_t generation_ = 0;
};
