// SPDX-License-Identifier: LGPL-2.1-or-later
// Digest authentication for the end-to-end tests: a credentials file made the
// way the README tells the owner to, the Authorization a client computes
// (RFC 2617), and an RTSP client that answers the server's challenges.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/rtsp_test_client.h"
#include "support/child_process.h"
#include "util/encoding.h"
#include "util/md5.h"

namespace e2e {

inline std::string md5_hex(const std::string& text) {
  uint8_t digest[md5_digest_size];
  md5_sum(text.data(), text.size(), digest);
  char hex[2 * md5_digest_size];
  hex_encode(hex, digest, sizeof digest, false);
  return std::string(hex, sizeof hex);
}

struct digest_user {
  std::string name = "viewer";
  std::string realm = "camera";
  std::string password = "Cam3ra-Secret";
};

// The Authorization value for one request (no qop, as the server offers none).
inline std::string digest_authorization(const digest_user& user, const std::string& nonce,
                                        const std::string& method, const std::string& uri) {
  const std::string ha1 = md5_hex(user.name + ":" + user.realm + ":" + user.password);
  const std::string response = md5_hex(ha1 + ":" + nonce + ":" + md5_hex(method + ":" + uri));
  return "Digest username=\"" + user.name + "\", realm=\"" + user.realm + "\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", response=\"" + response + "\"";
}

// The nonce of a WWW-Authenticate value, or empty.
inline std::string nonce_of(const std::string& challenge) {
  const std::string lead = "nonce=\"";
  const size_t at = challenge.find(lead);
  if (at == std::string::npos) return std::string();
  const size_t end = challenge.find('"', at + lead.size());
  return challenge.substr(at + lead.size(), end - at - lead.size());
}

// A private directory holding the credentials file, gone at the end.
class credentials_dir {
 public:
  credentials_dir() {
    char pattern[] = "/tmp/vlrtsp-auth-XXXXXX";
    if (mkdtemp(pattern)) dir_ = pattern;
    path = dir_ + "/camera.digest";
  }
  ~credentials_dir() {
    unlink(path.c_str());
    rmdir(dir_.c_str());
  }
  credentials_dir(const credentials_dir&) = delete;
  credentials_dir& operator=(const credentials_dir&) = delete;

  // Runs the README's shell recipe, taken from the README itself (the two
  // lines from the one that reads the password), in bash with the password
  // on its input; the README's user and realm are digest_user's defaults.
  bool make_with_readme_recipe(const digest_user& user) {
    std::string recipe = readme_recipe();
    const std::string file = "camera.digest";
    const size_t at = recipe.find(file);
    if (recipe.empty() || at == std::string::npos) return false;
    recipe.replace(at, file.size(), path);
    const child_result made = run_in_child([&] {
      int input[2];
      if (pipe(input) != 0) return 1;
      const std::string typed = user.password + "\n";
      if (write(input[1], typed.data(), typed.size()) != ssize_t(typed.size())) return 1;
      close(input[1]);
      dup2(input[0], 0);
      execlp("bash", "bash", "-c", recipe.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    return made.exited_with(0);
  }

  static std::string readme_recipe() {
    const std::string readme = read_text_file(E2E_README);
    const size_t start = readme.find("read -rs -p 'password: ' pw; echo\n");
    if (start == std::string::npos) return std::string();
    const size_t second = readme.find('\n', start) + 1;
    return readme.substr(start, readme.find('\n', second) + 1 - start);
  }

  // Writes text with the given mode.
  bool write_file(const std::string& text, mode_t mode) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && written && chmod(path.c_str(), mode) == 0;
  }

  std::string path;

 private:
  std::string dir_;
};

// An RTSP client that sends credentials with every request once it has a
// nonce, and answers a 401 (a first challenge or a stale nonce) once.
class digest_client {
 public:
  explicit digest_client(const digest_user& user, const char* local_address = nullptr)
      : user_(user), rtsp(local_address) {}

  rtsp_response request(const std::string& method, const std::string& extra = "") {
    rtsp_response r = rtsp.request(method, extra + credentials(method));
    if (r.status != 401) return r;
    nonce = nonce_of(r.header("www-authenticate"));
    return rtsp.request(method, extra + credentials(method));
  }

  // The Authorization header line for method with the current nonce.
  std::string credentials(const std::string& method) const {
    if (nonce.empty()) return std::string();
    return "Authorization: " + digest_authorization(user_, nonce, method, stream_url) + "\r\n";
  }

  digest_user user_;
  rtsp_client rtsp;
  std::string nonce;
};

}  // namespace e2e
