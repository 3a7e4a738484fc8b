// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * The smallest camera application: starts the stream service, pushes a
 * moving grey ramp as 640x480 RGB at 25 pictures a second, encoded as
 * 640x480, and stops after the number of seconds given (10 by default) or
 * at Ctrl-C. Built against the installed library alone:
 *
 *   cc -o camera_host camera_host.c $(pkg-config --cflags --libs vlrtsp) -lpthread
 *
 * Port 554 needs root or CAP_NET_BIND_SERVICE (see the README).
 */
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <vlrtsp.h>

enum { width = 640, height = 480, rate = 25 };

static volatile sig_atomic_t stop_asked;

static void on_signal(int signal_number) {
  (void)signal_number;
  stop_asked = 1;
}

static void* run_service(void* handle) { return (void*)(intptr_t)VLRTSP_start(handle); }

static void draw(uint8_t* rgb, int frame) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = rgb + 3 * (y * width + x);
      p[0] = p[1] = p[2] = (uint8_t)(x + 4 * frame);
    }
}

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 10;
  static uint8_t rgb[width * height * 3];
  struct sigaction action = {0};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  void* stream = VLRTSP_init(NULL, NULL);
  pthread_t service;
  if (!stream || pthread_create(&service, NULL, run_service, stream) != 0) return 1;
  printf("streaming at rtsp://127.0.0.1:554/\n");
  fflush(stdout);
  const struct timespec period = {0, 1000000000L / rate};
  for (int frame = 0; !stop_asked && frame < seconds * rate; ++frame) {
    draw(rgb, frame);
    VLRTSP_pushback(stream, rgb, width, height, width, height, 8, 8, 3);
    nanosleep(&period, NULL);
  }
  VLRTSP_shutdown(stream);
  void* result = NULL;
  pthread_join(service, &result);
  return (int)(intptr_t)result;
}
