// SPDX-License-Identifier: LGPL-2.1-or-later
// The thread of the server's reactor: every connection, session and timer
// lives on it (see lattice/core/usys_reactor.h for one pass of its loop).
#pragma once

#include "lattice/core/usys_reactor.h"
#include "lattice/core/usys_smartptr.h"
#include "lattice/core/usys_thread.h"

// Runs the process-wide reactor's loop.
class rtsp_thread : public usys_thread {
 public:
  ~rtsp_thread() override = default;
  void run() override;
  void stop() override;
};

// Process-wide server holders, filled by the server start.
extern usys_smartptr<usys_reactor> server_reactor;
extern usys_smartptr<rtsp_thread> reactor_thread;

// Ends the reactor loop and joins its thread, if there is one.
void stop_reactor_thread();
