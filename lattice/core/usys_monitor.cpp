// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_monitor.h"

#include <map>
#include <mutex>

#include "lattice/core/usys_smartptr.h"

// Maps each statistics name to a pair of counters and hands out their addresses, so counting needs
// no lookup by name. The registry lock guards the map, not the counting.
struct usys_monitor::registry {
  struct counters {
    uint32_t creations = 0;
    uint32_t destructions = 0;
  };
  std::map<std::string, counters> entries;  // guarded by lock
  std::recursive_mutex lock;
};

usys_monitor* monitor_instance = nullptr;

usys_monitor::usys_monitor() : registry_(new registry) {}

usys_monitor::~usys_monitor() { delete registry_; }

void usys_monitor::register_name(const std::string& name, uint32_t** creations,
                                 uint32_t** destructions) {
  std::lock_guard<std::recursive_mutex> hold(registry_->lock);
  // std::map nodes never move, so the addresses stay valid.
  registry::counters& entry = registry_->entries[name];
  // A name registered twice yields the same pair, so both callers count together; a null argument
  // skips that address.
  if (creations) *creations = &entry.creations;
  if (destructions) *destructions = &entry.destructions;
}

bool usys_monitor::counters_of(const std::string& name, uint32_t& creations,
                               uint32_t& destructions) {
  std::lock_guard<std::recursive_mutex> hold(registry_->lock);
  auto found = registry_->entries.find(name);
  bool known = found != registry_->entries.end();
  if (known) {
    // Counting can go on while the registry lock is held, hence the locked read of each value.
    creations = usys_locked_read(found->second.creations);
    destructions = usys_locked_read(found->second.destructions);
  }
  return known;
}

usys_monitor* usys_monitor_create_instance() {
  // Two callers not serialised by the lock could both see null, and the names would end up split
  // over two monitors.
  if (!monitor_instance) monitor_instance = new usys_monitor;
  return monitor_instance;
}
