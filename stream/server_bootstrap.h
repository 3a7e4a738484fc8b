// SPDX-License-Identifier: LGPL-2.1-or-later
// Brings the RTSP server up inside the process and takes it down again.
//
// start_server first takes the keyframe interval from the environment
// (VLRTSP_KEYFRAME_INTERVAL, see vlrtsp.h), then builds, in this order: the sink registry (with the
// shared sink in multicast mode), the stream pump thread (started at once), the reactor and its
// thread object, the gate of Digest authentication when the environment names a credentials file
// (VLRTSP_CREDENTIALS_FILE, see vlrtsp.h), and the listening acceptor on 0.0.0.0 port 554 with that
// gate; the reactor thread starts last, once the acceptor listens. A step that fails ends the start
// and leaves what was built; the pump thread then runs without clients.
//
// stop_server takes all of it down again, so a host can return from main
// while nothing of the server runs: the reactor thread is stopped and joined,
// every connection and the listener are closed, the pump thread is stopped
// and joined, and the sinks (with their UDP sockets), the acceptor, the
// threads and the reactor are released.
#pragma once

#include "lattice/core/usys_smartptr.h"

class rtsp_acceptor;

// The listener on the RTSP port; filled by start_server, emptied by
// stop_server. Service thread only.
extern usys_smartptr<rtsp_acceptor> server_acceptor;

// 0 when the server listens, -1 when a step failed. A failure to set up the
// listener is reported once through the current service's report_error, with
// the system's error text; so is a credentials file that cannot be used (the
// gate is then closed: every request gets 401), and a keyframe interval that
// is none (the default is used), and skipped lines of a file that can be
// used through report_warning. The stream service ignores the result: a server
// that cannot listen still lets the service run until it is stopped.
int start_server();

// Stops both server threads and releases every server object (see above).
// Harmless when nothing was started, and when called twice.
void stop_server();
