// SPDX-License-Identifier: LGPL-2.1-or-later
// GnuTLS's random bytes, from the kernel. libnice asks GnuTLS for every STUN
// transaction id, on each WebRTC session's own ICE thread, and GnuTLS keeps
// a generator (about 200 bytes) for every thread that ever asked until the
// process exits: the relay grew by one for each viewer that came and went,
// and each pinned a page its session had freed. The program's definition
// wins over the library's for every library that calls it by name.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/random.h>

#include <cerrno>

extern "C" __attribute__((visibility("default"))) int gnutls_rnd(gnutls_rnd_level_t, void* data,
                                                                 size_t length) {
  auto* out = static_cast<unsigned char*>(data);
  while (length > 0) {
    const ssize_t got = getrandom(out, length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return GNUTLS_E_RANDOM_FAILED;
    out += got;
    length -= size_t(got);
  }
  return 0;
}
