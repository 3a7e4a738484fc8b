// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers of the tests that record the stream to files: a scratch folder for
// the recordings and what ffprobe says of them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace e2e {

// A scratch folder for one test's files, removed afterwards.
class scratch_folder {
 public:
  scratch_folder() {
    char pattern[] = "/tmp/vlrtsp-recording-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~scratch_folder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  scratch_folder(const scratch_folder&) = delete;
  scratch_folder& operator=(const scratch_folder&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What ffprobe prints for the arguments, without the last line's end.
inline std::string probe_value(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"ffprobe", "-v", "error"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string value = run_program(command, 60).out;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

inline double duration_of(const std::string& file) {
  return std::atof(
      probe_value({"-show_entries", "format=duration", "-of", "csv=p=0", file}).c_str());
}

}  // namespace e2e
