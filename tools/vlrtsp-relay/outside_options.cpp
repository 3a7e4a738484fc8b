// SPDX-License-Identifier: LGPL-2.1-or-later
#include "outside_options.h"

#include <sys/stat.h>

#include <fstream>

namespace relay {

namespace {

// Reads the command-line options for outside viewers and the private files some of them name.
// parse_outside_option checks what it can from the text alone, with ice_url judging ICE servers,
// and stores the rest unchanged. Options that name a secret keep only the file's path;
// read_private_line is what opens such a file and checks its mode.
bool ice_url(const std::string& url) {
  const size_t colon = url.find(':');
  // Without a colon the scheme is empty and so refused, before colon + 1 could wrap round to 0.
  const std::string scheme = url.substr(0, colon == std::string::npos ? 0 : colon);
  if ((scheme != "stun" && scheme != "turn" && scheme != "turns") || colon + 1 >= url.size())
    return false;
  // It goes into a header and into webrtcbin's URLs: no quotes, spaces or
  // brackets that would end either.
  if (url.find_first_of(" \"<>,;\\\t\r\n@") != std::string::npos) return false;
  const size_t query = url.find('?');
  if (query == std::string::npos) return true;
  const std::string q = url.substr(query + 1);
  // A query passes only on a turn: URL, and only as one of these two exact texts.
  return url.rfind("turn:", 0) == 0 && (q == "transport=udp" || q == "transport=tcp");
}

}  // namespace

int parse_outside_option(int argc, char** argv, int& i, outside_options& out) {
  const std::string name = argv[i];
  if (name == "--rtsps") {
    out.rtsps = true;
    return 1;
  }
  static const char* const valued[] = {"--ice-server",   "--ice-credentials",    "--ice-secret",
                                       "--ice-lifetime", "--tls-certificate",    "--tls-key",
                                       "--publish",      "--publish-credentials"};
  bool known = false;
  for (const char* v : valued) known = known || name == v;
  if (!known) return 0;
  // The name is known but nothing follows it: a bad value, not a foreign option.
  if (i + 1 >= argc) return -1;
  const std::string value = argv[++i];
  if (name == "--ice-server") {
    // A settings file may name none: an empty value adds nothing.
    if (value.empty()) return 1;
    if (!ice_url(value)) return -1;
    out.ice_servers.push_back(value);
  } else if (name == "--ice-credentials") {
    out.ice_credentials = value;
  } else if (name == "--ice-secret") {
    out.ice_secret = value;
  } else if (name == "--ice-lifetime") {
    // Digits only and at most seven of them, so stoul below cannot throw and the result fits an
    // unsigned.
    if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != value.npos)
      return -1;
    out.ice_lifetime_s = unsigned(std::stoul(value));
    if (out.ice_lifetime_s == 0) return -1;
  } else if (name == "--tls-certificate") {
    out.tls_certificate = value;
  } else if (name == "--tls-key") {
    out.tls_key = value;
  } else if (name == "--publish") {
    // An empty value is accepted and means no publishing.
    if (!value.empty() && value.rfind("rtsp://", 0) != 0) return -1;
    out.publish = value;
  } else {
    out.publish_credentials = value;
  }
  return 1;
}

bool read_private_line(const std::string& path, std::string& line, std::string& problem) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    problem = "cannot read " + path;
    return false;
  }
  // Any permission bit for group or others refuses the file, not just reading: 0640 leaves 040 and
  // fails, 0600 leaves 0 and passes.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    problem = path + " is readable by others than its owner: chmod 600 it";
    return false;
  }
  std::ifstream in(path);
  // A file of no bytes fails here; one whose first line is blank gets as far as "is empty".
  if (!in || !std::getline(in, line)) {
    problem = "cannot read " + path;
    return false;
  }
  // A file saved with CRLF line ends would otherwise leave a carriage return at the end of the
  // secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    problem = path + " is empty";
    return false;
  }
  return true;
}

}  // namespace relay
