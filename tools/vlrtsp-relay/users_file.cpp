// SPDX-License-Identifier: LGPL-2.1-or-later
#include "users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace relay {

namespace {

// Loads users and passwords into a map, giving up at the first thing it does not accept.
// load_users opens the file, checks its type and size before read_all takes in the text, then its
// owner and mode before any line is parsed. Refusals go through refuse, which words the problem
// and returns false.
constexpr off_t size_limit = 64 * 1024;

bool refuse(std::string& problem, const std::string& path, const std::string& why) {
  problem = "the users file " + path + " " + why + ": every login is refused";
  return false;
}

bool read_all(int fd, std::string& text) {
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) return false;
    text.append(buffer, size_t(n));
  }
  return true;
}

}  // namespace

bool load_users(const std::string& path, std::map<std::string, std::string>& passwords,
                std::string& problem) {
  // A symbolic link as the last part of the path fails here. The checks below use this descriptor,
  // so they judge the very file that is read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return refuse(problem, path, std::string("cannot be read (") + std::strerror(errno) + ")");
  struct stat s {};
  std::string text;
  const bool read =
      fstat(fd, &s) == 0 && S_ISREG(s.st_mode) && s.st_size <= size_limit && read_all(fd, text);
  close(fd);
  if (!read) return refuse(problem, path, "is not a readable file of at most 64 KiB");
  if (s.st_uid != geteuid()) return refuse(problem, path, "belongs to another user");
  // 077 covers the bits of group and others: mode 0640 leaves 040 and is refused, 0600 leaves 0.
  if (s.st_mode & 077) return refuse(problem, path, "may be read or written by others (chmod 600)");
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    // The first colon splits the line, so bob:a:b is user bob with password a:b. An empty name, an
    // empty password and a repeated name are refused.
    if (colon == 0 || colon == std::string::npos || colon + 1 == line.size() ||
        passwords.count(line.substr(0, colon)))
      return refuse(problem, path,
                    "has a line " + std::to_string(number) + " that is no new user:password");
    passwords[line.substr(0, colon)] = line.substr(colon + 1);
  }
  if (passwords.empty()) return refuse(problem, path, "names no user");
  return true;
}

}  // namespace relay
