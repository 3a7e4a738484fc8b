// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/reactor_thread.h"

// Shutdown ends the event loop before joining, because run() returns only when the loop does and
// join() waits for that.
usys_smartptr<usys_reactor> server_reactor;
usys_smartptr<rtsp_thread> reactor_thread;

void rtsp_thread::run() {
  if (server_reactor) server_reactor->run_event_loop();
}

void rtsp_thread::stop() {
  if (server_reactor) server_reactor->end_event_loop();
}

void stop_reactor_thread() {
  if (!reactor_thread) return;
  reactor_thread->stop();
  reactor_thread->join();
}
