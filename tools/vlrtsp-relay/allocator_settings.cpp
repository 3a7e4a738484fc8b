// SPDX-License-Identifier: LGPL-2.1-or-later
#include "allocator_settings.h"

#include <glib.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace relay {

namespace {

// Each arena keeps the pages its departed sessions' threads left holes in;
// under churn the relay grew about three times as fast with eight as with
// two. Its threads allocate little, so two hardly contend. Malloc's own bound
// is eight per processor on 64-bit machines, a hundred and more on a server.
constexpr int most_arenas = 2;
// A thread's cache of the blocks it freed (glibc's tcache) holds them out of
// their arena until the thread reuses them: the main loop and the feeds'
// threads free what departed sessions' threads allocated, and their caches
// pinned pages all over the arenas. Under churn the relay grew about 0.8 MB
// per 1000 viewers with them, 0.2 MB without, and started 5 MB smaller.
constexpr char no_thread_cache[] = "glibc.malloc.tcache_count=0";

}  // namespace

void settle_allocator(char** argv) {
  mallopt(M_ARENA_MAX, most_arenas);
  if (std::getenv("G_SLICE")) return;  // set already, by us or by the owner
  setenv("G_SLICE", "always-malloc", 1);
  const char* tunables = std::getenv("GLIBC_TUNABLES");  // the owner's own first
  if (!tunables || !std::strstr(tunables, "glibc.malloc.tcache_count")) {
    const std::string before = tunables && *tunables ? std::string(tunables) + ":" : "";
    setenv("GLIBC_TUNABLES", (before + no_thread_cache).c_str(), 1);
  }
  // By its own path, so that it keeps its name in ps and the journal.
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  execv(path, argv);
}

void note_memory(long sessions, long open) {
  static const char* const file = std::getenv("VLRTSP_RELAY_MEMORY_LOG");
  if (!file) return;
  static long probes = 0, next_maps = 0;
  FILE* out = std::fopen(file, "a");
  if (!out) return;
  // The next quark is one more than every quark so far, this probe's own included.
  const std::string probe = "relay-memory-probe-" + std::to_string(probes++);
  const long quarks = long(g_quark_from_string(probe.c_str())) - probes;
  const struct mallinfo2 m = mallinfo2();
  long rss_kb = 0, heap_kb = 0, anon_kb = 0, file_kb = 0;
  std::ifstream smaps("/proc/self/smaps");
  std::string mapping, lines;
  for (std::string l; std::getline(smaps, l);) {
    if (l.compare(0, 4, "Rss:") == 0) {
      const long kb = std::atol(l.c_str() + 4);
      rss_kb += kb;
      const bool named = mapping.find('/') != std::string::npos;
      (mapping.find("[heap]") != std::string::npos ? heap_kb : named ? file_kb : anon_kb) += kb;
      if (sessions >= next_maps && kb >= 128)
        lines += "  " + std::to_string(kb) + " " + mapping + "\n";
    } else if (!l.empty() && std::strchr("0123456789abcdef", l[0]) && l.find('-') < 17) {
      mapping = l;
    }
  }
  std::fprintf(
      out,
      "sessions %ld open %ld rss %ld heap %ld anon %ld file %ld | arena %zu hblks %zu hblkhd %zu "
      "used %zu free %zu fastfree %zu keep %zu | quarks %ld\n",
      sessions, open, rss_kb, heap_kb, anon_kb, file_kb, m.arena, m.hblks, m.hblkhd, m.uordblks,
      m.fordblks, m.fsmblks, m.keepcost, quarks);
  if (sessions >= next_maps) {
    std::fputs(lines.c_str(), out);
    std::fputs("malloc_info:\n", out);
    malloc_info(0, out);
    next_maps = sessions + 500;
  }
  std::fclose(out);
}

}  // namespace relay
