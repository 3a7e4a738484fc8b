#include "stream/server_bootstrap.h"

#include "util/clock.h"

int start_server() {
  clock_init(nullptr);
  return 0;
}

void stop_server() {}
