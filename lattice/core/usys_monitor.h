// SPDX-License-Identifier: LGPL-2.1-or-later
// The object statistics registry: one pair of counters (creations,
// destructions) per statistics name. Entries are never removed, so counter
// addresses handed out stay valid for the life of the monitor.
#pragma once

#include <cstdint>
#include <string>

class usys_monitor {
 public:
  usys_monitor();
  usys_monitor(const usys_monitor&) = delete;
  usys_monitor& operator=(const usys_monitor&) = delete;
  virtual ~usys_monitor();

  // Finds or makes the entry for name (both counters 0 when new) and stores
  // the addresses of its two counters. The counters themselves are updated
  // under the count lock by the statistics handles, not under the registry's.
  void register_name(const std::string& name, uint32_t** creations, uint32_t** destructions);

  // Snapshot of a name's counters; false if the name was never registered.
  bool counters_of(const std::string& name, uint32_t& creations, uint32_t& destructions);

 private:
  struct registry;
  registry* registry_;
};

// The one monitor of the process, null until the first registration; never
// destroyed.
extern usys_monitor* monitor_instance;

// Creates monitor_instance if needed and returns it. The caller holds
// usys_mblk_register_lock.
usys_monitor* usys_monitor_create_instance();
