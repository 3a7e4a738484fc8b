// SPDX-License-Identifier: LGPL-2.1-or-later
// Moves SIGHUP, SIGINT and SIGTERM onto a thread of their own: the creating
// thread (and every thread it starts afterwards) has them blocked, and a
// signal thread takes them with sigwait and hands each one to the installed
// signal action. At most one handler exists at a time.
#pragma once

typedef void (*usys_signal_action)(int signal_number);

class usys_ctrlc_handler {
 public:
  // Throws the std::string "lattice/core/usys_ctrlc_handler,138" when a
  // handler already exists.
  explicit usys_ctrlc_handler(usys_signal_action action = nullptr);
  // Cancels and joins the signal thread. The signals stay blocked in the
  // threads that blocked them.
  ~usys_ctrlc_handler();

  usys_ctrlc_handler(const usys_ctrlc_handler&) = delete;
  usys_ctrlc_handler& operator=(const usys_ctrlc_handler&) = delete;

  // Null: caught signals are dropped. Runs on the signal thread, outside the
  // handler's lock.
  static void set_signal_action(usys_signal_action action);
};
