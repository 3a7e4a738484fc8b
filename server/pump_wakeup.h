// SPDX-License-Identifier: LGPL-2.1-or-later
// Lets the pump thread sleep until it has work instead of polling.
//
// Producers call wake_pump(): the host thread after it queued a frame or tore
// the pipeline down, the RTSP side after it posted a sink task. The pump
// thread calls wait_for_pump_work() (or its picture source's
// wait_for_picture(), which adds the repeat deadline) when a pass found
// nothing to do. A wake-up that arrives while the pump is busy is remembered,
// so it is never lost: the next wait returns at once.
#pragma once

#include <chrono>

void wake_pump();

// Returns when wake_pump() was called since the previous wait returned, or at
// deadline, whichever comes first.
void wait_for_pump_work(std::chrono::steady_clock::time_point deadline);
