// SPDX-License-Identifier: LGPL-2.1-or-later
// The relay's own users file: one "user:password" line per user (# starts a
// comment), the passwords themselves, since ONVIF's UsernameToken needs them.
// RTSP and HTTP Digest are derived from it (realm "vlrtsp-relay"), so a user
// is configured once for every way in.
#pragma once

#include <map>
#include <string>

namespace relay {

constexpr const char* users_realm = "vlrtsp-relay";

// False, with a line for stderr naming the file and the problem (never its
// content), unless the file is a regular file of the relay's own user that
// no one else may read or write, with at least one user and nothing else.
bool load_users(const std::string& path, std::map<std::string, std::string>& passwords,
                std::string& problem);

}  // namespace relay
