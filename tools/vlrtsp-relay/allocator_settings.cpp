#include "allocator_settings.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

namespace relay {

namespace {

// Enough for the relay's busy threads at once; malloc's own bound is eight
// per processor on 64-bit machines, a hundred and more on a server.
constexpr int most_arenas = 8;

}  // namespace

void settle_allocator(char** argv) {
  mallopt(M_ARENA_MAX, most_arenas);
  if (std::getenv("G_SLICE")) return;  // set already, by us or by the owner
  setenv("G_SLICE", "always-malloc", 1);
  execv("/proc/self/exe", argv);
}

}  // namespace relay
