// SPDX-License-Identifier: LGPL-2.1-or-later
// Base class of a long-running service. run() strips the service options from
// the argument list and runs the service in the foreground or as a daemon:
//
//   foreground: Ctrl-C handler, init, wait, finish on the caller's thread.
//   daemon:     the launching process waits for one status byte from the
//               daemon and ends with _exit(0) or _exit(1); a first child starts
//               a new session and forks the daemon, which changes to "/",
//               moves its standard streams to /dev/null, writes the PID file
//               and then runs init, wait and finish.
//
// Options: "--daemon", "--noclose", "--nochdir", "--pidfile <path>". Every
// exception that escapes the service is caught and reported.
#pragma once

#include <atomic>
#include <string>

class usys_service {
 public:
  // Registers the object as the process's current service (last one wins).
  usys_service();
  // Clears the current service and stops and deletes the Ctrl-C handler that
  // a run created.
  virtual ~usys_service();

  usys_service(const usys_service&) = delete;
  usys_service& operator=(const usys_service&) = delete;

  // May be called from any thread. The base version does nothing and returns 1.
  virtual int stop();
  virtual int request_stop();
  // SIGHUP is ignored while ignore_sighup is set; every other signal stops.
  virtual void on_signal(int signal_number);
  // Nonzero to go on, 0 to give up.
  virtual int init(int argc, char** argv) = 0;
  virtual void wait();
  // 1 for success.
  virtual int finish();

  // "<program>: error: <text>" and "<program>: warning: <text>" on stderr.
  virtual void report_error(const std::string& text);
  virtual void report_warning(const std::string& text);
  // The bare text and a newline on stdout.
  virtual void report_info(const std::string& text);
  virtual void report_debug(const std::string& text);

  // 0 when the service ran and finish reported success, 1 otherwise. The
  // recognised options are removed from argv and argc is lowered; the entry
  // after the last one left is set to null. In daemon mode the launching
  // process never returns from here.
  int run(int& argc, char** argv);

  // Written by run and the owner before the service starts; read afterwards.
  bool ignore_sighup = true;
  bool daemonize = false;
  std::string program_name;
  bool chdir_root = true;
  bool close_fds = true;
  std::string pid_file;

 private:
  int run_service(int argc, char** argv);
  int run_in_foreground(int argc, char** argv);
  int daemonize_and_run(int argc, char** argv);
  int run_daemon(int argc, char** argv, int status_fd);
  int run_daemon_steps(int argc, char** argv, int& status_fd);
  void write_pid_file();
  int wait_and_finish();
};

// The service constructed last, or null once it is destroyed. Read by the
// signal thread.
usys_service* current_service();

// For a thread's entry point that caught what escaped its work (an
// allocation failure, say): tells the current service's report_error once
// per flag, so a failure that repeats does not flood the host's log.
void report_escaped_failure(std::atomic<bool>& reported, const std::string& text);

// Signal action for the Ctrl-C handler: hands the signal to the current
// service's on_signal.
void dispatch_signal(int signal_number);
