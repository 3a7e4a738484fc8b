// SPDX-License-Identifier: LGPL-2.1-or-later
#include "allocator_settings.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

namespace relay {

namespace {

// Each arena keeps the pages its departed sessions' threads left holes in;
// under churn the relay grew about three times as fast with eight as with
// two. Its threads allocate little, so two hardly contend. Malloc's own bound
// is eight per processor on 64-bit machines, a hundred and more on a server.
constexpr int most_arenas = 2;

}  // namespace

void settle_allocator(char** argv) {
  mallopt(M_ARENA_MAX, most_arenas);
  if (std::getenv("G_SLICE")) return;  // set already, by us or by the owner
  setenv("G_SLICE", "always-malloc", 1);
  // By its own path, so that it keeps its name in ps and the journal.
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  execv(path, argv);
}

}  // namespace relay
