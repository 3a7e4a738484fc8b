// SPDX-License-Identifier: LGPL-2.1-or-later
// How the relay's memory goes back to the system once its viewers leave.
#pragma once

namespace relay {

// Before anything else in main: GLib's slice allocator keeps every block it
// ever handed out, so the relay runs itself again with it off, and with
// malloc's per-thread caches off (both are read only at load). Malloc gets a bounded number of
// arenas, since every viewer's threads would otherwise leave one each behind. Returns on its own
// only when already set, or when running again failed.
void settle_allocator(char** argv);

// With VLRTSP_RELAY_MEMORY_LOG=FILE, appends where the memory is after
// sessions viewers have come and gone (open still open): malloc's own figures, GLib's quarks
// and the larger mappings. For finding what grows; nothing without it.
void note_memory(long sessions, long open);

}  // namespace relay
