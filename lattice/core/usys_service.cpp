// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_service.h"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "lattice/core/usys_ctrlc_handler.h"
#include "lattice/core/usys_network.h"

namespace {

std::atomic<usys_service*> registered_service{nullptr};
// Created by a run, stopped and deleted by a service's destructor.
usys_ctrlc_handler* service_ctrlc_handler = nullptr;

const char exception_prefix[] = "service caught unhandled exception:\n";
const char unknown_exception[] = "service caught unhandled C++ exception";
const char setsid_failed[] = "lattice/core/usys_service,1538";
const char second_fork_failed[] = "lattice/core/usys_service,1555";
const char chdir_failed[] = "lattice/core/usys_service,1571";
const char descriptor_limit_failed[] = "lattice/core/usys_service,1586";
const size_t daemon_message_limit = 1024;

// The defaults stand for an option that was not given. pid_file points into the caller's argument
// strings and owns nothing.
struct service_options {
  bool daemon = false;
  bool noclose = false;
  bool nochdir = false;
  const char* pid_file = nullptr;
};

// Shifts the pointers after index down by one and restores the null entry that ends the list. The
// strings themselves stay where they are, so a pointer saved before the call remains valid.
void remove_argument(int& argc, char** argv, int index) {
  for (int i = index; i + 1 < argc; ++i) argv[i] = argv[i + 1];
  --argc;
  argv[argc] = nullptr;
}

// Removes the service options from the list. Prints the message and returns
// false when they are inconsistent.
bool strip_service_options(int& argc, char** argv, service_options& options) {
  const char* program = argc > 0 && argv[0] ? argv[0] : "";
  int index = 1;
  // The index advances only past arguments that are kept, because a removal moves the next one
  // into the same slot. With "svc --daemon --pidfile p x", index stays 1 for both options, and
  // "svc x" is left with argc 2.
  while (index < argc) {
    const char* argument = argv[index];
    if (std::strcmp(argument, "--daemon") == 0) {
      options.daemon = true;
    } else if (std::strcmp(argument, "--noclose") == 0) {
      options.noclose = true;
    } else if (std::strcmp(argument, "--nochdir") == 0) {
      options.nochdir = true;
    } else if (std::strcmp(argument, "--pidfile") == 0) {
      if (index + 1 >= argc) {
        std::fprintf(stderr, "%s: --pidfile must be followed by an argument\n", program);
        return false;
      }
      options.pid_file = argv[index + 1];
      // The value goes first, while index still names the option itself, which the common removal
      // below then takes out.
      remove_argument(argc, argv, index + 1);
    } else {
      ++index;
      continue;
    }
    remove_argument(argc, argv, index);
  }
  // Checked after the whole list has been read, so --noclose may stand before --daemon.
  if (options.noclose && !options.daemon) {
    std::fprintf(stderr, "%s: --noclose must be used with --daemon\n", program);
    return false;
  }
  if (options.pid_file && !options.daemon) {
    std::fprintf(stderr, "%s: --pidfile <file> must be used with --daemon\n", program);
    return false;
  }
  return true;
}

// Call only from inside a catch block.
std::string describe_current_exception() {
  // Rethrowing the current exception lets the handlers below sort it by type; with no exception
  // being handled, the bare throw would terminate the process.
  try {
    throw;
  } catch (const std::string& text) {
    return exception_prefix + text;
  } catch (const char* text) {
    return std::string(exception_prefix) + (text ? text : "");
  } catch (const std::exception& error) {
    return std::string(exception_prefix) + error.what();
  } catch (...) {
    return unknown_exception;
  }
}

// Continues after a short write until all bytes are out; false means that some of them may already
// have been written.
bool write_retrying(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Repeats only an interrupted read, so the result may be shorter than size, and 0 means end of
// stream.
ssize_t read_retrying(int fd, void* data, size_t size) {
  ssize_t got;
  do got = ::read(fd, data, size);
  while (got < 0 && errno == EINTR);
  return got;
}

// The daemon tells the launching process how it started: byte 0 for success,
// or byte 1 followed by a NUL-terminated message. Closes the descriptor.
void send_daemon_status(int& status_fd, const char* failure) {
  // The descriptor is taken by reference and set to -1 after the first report, so a second call
  // does nothing.
  if (status_fd < 0) return;
  const char status = failure ? 1 : 0;
  // An empty failure text still sends two bytes, the status 1 and the NUL, and the launching
  // process then prints its heading alone.
  if (write_retrying(status_fd, &status, 1) && failure)
    write_retrying(status_fd, failure, std::strlen(failure) + 1);
  ::close(status_fd);
  status_fd = -1;
}

[[noreturn]] void end_with_read_error(const char* program) {
  std::fprintf(stderr, "%s: I/O error while reading error message from child:\n%s\n", program,
               std::strerror(errno));
  _exit(1);
}

// The launching process: relays the daemon's status and ends.
[[noreturn]] void end_with_daemon_status(const char* program, int status_fd) {
  char status = 0;
  ssize_t got = read_retrying(status_fd, &status, 1);
  if (got < 0) end_with_read_error(program);
  if (got == 0 || status == 0) _exit(0);
  // One byte longer than the limit and zeroed, so the text is terminated even if 1024 bytes arrive
  // without a NUL.
  char message[daemon_message_limit + 1] = {};
  size_t length = 0;
  while (length < daemon_message_limit) {
    got = read_retrying(status_fd, message + length, daemon_message_limit - length);
    if (got < 0) end_with_read_error(program);
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  std::fprintf(stderr, "%s: failure occurred in daemon", program);
  if (message[0]) std::fprintf(stderr, ":\n%s", message);
  std::fputc('\n', stderr);
  _exit(1);
}

// The open-files limit can be in the billions in containers; probing every
// number would take minutes, so the list of open ones is read when the
// system offers it, and probed only otherwise.
bool list_open_descriptors(long limit, int keep_fd, std::vector<int>& open) {
  DIR* directory = opendir("/proc/self/fd");
  if (!directory) return false;
  const int directory_fd = dirfd(directory);
  while (dirent* entry = readdir(directory)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which do not parse as numbers, and the directory's own descriptor, which
    // closedir below releases; a caller closing that number later could hit an unrelated file.
    if (end == entry->d_name || *end != '\0' || fd >= limit || fd == keep_fd || fd == directory_fd)
      continue;
    open.push_back(static_cast<int>(fd));
  }
  closedir(directory);
  return true;
}

std::vector<int> open_descriptors_below(long limit, int keep_fd) {
  std::vector<int> open;
  if (list_open_descriptors(limit, keep_fd, open)) return open;
  // F_GETFD fails for a number that is not open, so it serves as a probe that changes nothing.
  for (long fd = 0; fd < limit; ++fd)
    if (fd != keep_fd && fcntl(static_cast<int>(fd), F_GETFD) != -1)
      open.push_back(static_cast<int>(fd));
  return open;
}

// The line goes out in one write and is flushed at once, so lines from several
// threads stay whole.
void write_line(FILE* stream, const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// Descriptors 0 to 2 all end up on /dev/null whatever was open before.
void redirect_standard_streams_to_null() {
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) return;
  if (null_fd != 0) dup2(null_fd, 0);
  dup2(0, 1);
  dup2(1, 2);
  // open returns the lowest free number, so null_fd can itself be 0, 1 or 2 and must then stay
  // open. If it is 5, the copies go 5 to 0, 0 to 1 and 1 to 2, and 5 is closed.
  if (null_fd > 2) ::close(null_fd);
}

}  // namespace

usys_service* current_service() { return registered_service.load(); }

void report_escaped_failure(std::atomic<bool>& reported, const std::string& text) {
  // The exchange lets exactly one of several racing threads through. The flag is used up even when
  // no service is registered.
  if (reported.exchange(true)) return;
  if (usys_service* service = current_service()) service->report_error(text);
}

void dispatch_signal(int signal_number) {
  if (usys_service* service = current_service()) service->on_signal(signal_number);
}

usys_service::usys_service() { registered_service.store(this); }

usys_service::~usys_service() {
  usys_service* self = this;
  // Clears the pointer only if it still names this object, so destroying an older service leaves a
  // newer one registered. A local copy is needed because a failed exchange overwrites its expected
  // value.
  registered_service.compare_exchange_strong(self, nullptr);
  delete service_ctrlc_handler;
  service_ctrlc_handler = nullptr;
}

int usys_service::stop() { return 1; }

int usys_service::request_stop() { return stop(); }

void usys_service::on_signal(int signal_number) {
  if (signal_number == SIGHUP && ignore_sighup) return;
  request_stop();
}

void usys_service::wait() {}

int usys_service::finish() { return 1; }

void usys_service::report_error(const std::string& text) {
  write_line(stderr, program_name + ": error: " + text);
}

void usys_service::report_warning(const std::string& text) {
  write_line(stderr, program_name + ": warning: " + text);
}

void usys_service::report_info(const std::string& text) { write_line(stdout, text); }

void usys_service::report_debug(const std::string& text) { report_info(text); }

int usys_service::run(int& argc, char** argv) {
  program_name = argc > 0 && argv[0] ? argv[0] : "";
  service_options options;
  if (!strip_service_options(argc, argv, options)) return 1;
  // Without --daemon, the fields keep what the owner set. With it, the directory, descriptor and
  // PID file settings are all overwritten, and a missing --pidfile clears the path.
  if (options.daemon) {
    daemonize = true;
    chdir_root = !options.nochdir;
    close_fds = !options.noclose;
    pid_file = options.pid_file ? options.pid_file : "";
  }
  return run_service(argc, argv);
}

int usys_service::run_service(int argc, char** argv) {
  if (daemonize) return daemonize_and_run(argc, argv);
  return run_in_foreground(argc, argv);
}

int usys_service::wait_and_finish() {
  wait();
  // Only exactly 1 counts as success: a finish that returns 2 gives exit status 1.
  return finish() == 1 ? 0 : 1;
}

int usys_service::run_in_foreground(int argc, char** argv) {
  try {
    service_ctrlc_handler = new usys_ctrlc_handler(nullptr);
    ignore_sighup = true;
    // When init gives up, neither wait nor finish is called; the handler created above stays until
    // the destructor deletes it.
    if (!init(argc, argv)) return 1;
    return wait_and_finish();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (...) {
    report_error(describe_current_exception());
    return 1;
  }
}

int usys_service::daemonize_and_run(int argc, char** argv) {
  int status_pipe[2];
  try {
    if (make_pipe(status_pipe) != 0) return 1;
  } catch (...) {
    report_error(describe_current_exception());
    return 1;
  }
  // Buffered output would otherwise be written once by every process.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "%s: %s\n", program_name.c_str(), std::strerror(errno));
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return 1;
  }
  if (pid > 0) {
    ::close(status_pipe[1]);
    // Its own write end is closed first, since a reader that still held one would never see the
    // end of the stream.
    end_with_daemon_status(program_name.c_str(), status_pipe[0]);
  }
  ::close(status_pipe[0]);
  if (setsid() < 0) report_error(setsid_failed);
  // An ignored signal stays ignored across fork, so the daemon begins with SIGHUP ignored before
  // the session leader exits.
  signal(SIGHUP, SIG_IGN);
  pid = fork();
  if (pid < 0) {
    report_error(second_fork_failed);
    _exit(0);
  }
  // The intermediate child only made the daemon leave the session leader
  // role; it must not run the host's exit handlers.
  if (pid > 0) _exit(0);
  return run_daemon(argc, argv, status_pipe[1]);
}

int usys_service::run_daemon(int argc, char** argv, int status_fd) {
  try {
    return run_daemon_steps(argc, argv, status_fd);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    report_error(unknown_exception);
    // Does nothing if the status has already gone out, for example when wait throws, because the
    // steps share this descriptor variable by reference.
    send_daemon_status(status_fd, unknown_exception);
    return 1;
  }
}

int usys_service::run_daemon_steps(int argc, char** argv, int& status_fd) {
  if (chdir_root && chdir("/") != 0) report_error(chdir_failed);
  // Filled before the Ctrl-C handler is created, so descriptors opened by its constructor are not
  // in the list and survive the closing below.
  std::vector<int> inherited;
  if (close_fds) {
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit <= 0)
      report_error(descriptor_limit_failed);
    else
      inherited = open_descriptors_below(limit, status_fd);
  }
  service_ctrlc_handler = new usys_ctrlc_handler(nullptr);
  if (close_fds) {
    // 1 and 2 are left for dup2 to replace in place.
    for (int fd : inherited)
      if (fd != 1 && fd != 2) ::close(fd);
    redirect_standard_streams_to_null();
  }
  // Comes after the second fork, so the file names the daemon itself, and after the change of
  // directory, so with chdir_root a relative "run.pid" becomes "/run.pid".
  if (!pid_file.empty()) write_pid_file();
  if (!init(argc, argv)) {
    send_daemon_status(status_fd, "");
    return 1;
  }
  // Sent before wait, so the launching process can end once init succeeds instead of staying for
  // the service's whole life.
  send_daemon_status(status_fd, nullptr);
  return wait_and_finish();
}

void usys_service::write_pid_file() {
  bool written = false;
  int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    char text[32];
    int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    written = write_retrying(fd, text, static_cast<size_t>(length));
    // close stands first in the expression so that it runs even after a failed write, and its own
    // failure also counts as not written.
    written = ::close(fd) == 0 && written;
  }
  if (!written) report_warning("Could not write PID file " + pid_file);
}
