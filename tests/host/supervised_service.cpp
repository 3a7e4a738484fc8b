// SPDX-License-Identifier: LGPL-2.1-or-later
// The stream service as a program of its own, for the supervisor test. Run
// with "--daemon" it becomes the supervisor, which starts this executable
// again with "--workprocess" as its worker. Workers append "start <pid>" when
// they begin and "exit <pid>" when they end through exit() to the file named
// by SUPERVISED_SERVICE_LOG (an absolute path: the daemon works from "/").
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stream/rtsp_service.h"

namespace {

void log_worker(const char* event) {
  const char* path = std::getenv("SUPERVISED_SERVICE_LOG");
  if (!path) return;
  if (FILE* log = std::fopen(path, "a")) {
    std::fprintf(log, "%s %d\n", event, static_cast<int>(getpid()));
    std::fclose(log);
  }
}

void log_worker_exit() { log_worker("exit"); }

bool is_worker(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--workprocess") == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (is_worker(argc, argv)) {
    log_worker("start");
    std::atexit(log_worker_exit);
  }
  // Lives until the process ends, as the library's service does.
  static rtsp_service* service = new rtsp_service;
  return service->run(argc, argv);
}
