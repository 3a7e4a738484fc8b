// SPDX-License-Identifier: LGPL-2.1-or-later
// The gate a request passes before its handler runs, when the owner asked for
// credentials: every method but OPTIONS needs a valid Digest Authorization
// (server/digest_auth), and failed attempts are paced per client address
// (server/guess_pacing). The server bootstrap makes one from the environment
// and hands it to the acceptor, which gives it to every session; a server
// without one admits everyone, as it always has.
//
// A closed gate (the credentials file could not be used) answers every
// request, OPTIONS too, with 401: the door stays shut rather than open.
//
// Threads: decide runs on the reactor thread (the pacing table is its own);
// challenge may run anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lattice/core/usys_smartptr.h"
#include "server/digest_auth.h"
#include "server/guess_pacing.h"
#include "server/rtsp_header.h"

class rtsp_access : public usys_smartptr_mtbase {
 public:
  enum class outcome {
    admit,      // on to the handler
    challenge,  // 401 with a challenge, at once
    stale,      // 401 with a challenge and stale=TRUE, at once
    refuse,     // 401 with a challenge after delay_ms, then maybe close
  };
  struct decision {
    outcome kind = outcome::admit;
    uint32_t delay_ms = 0;
    bool close = false;
  };

  // Admits the users of credentials.
  rtsp_access(digest_credentials credentials, uint32_t nonce_lifetime_seconds,
              const pacing_rule& rule = pacing_rule());
  // Closed: admits nobody.
  rtsp_access();
  ~rtsp_access() override;

  decision decide(const rtsp_header& request, uint32_t address, int32_t now_seconds,
                  uint64_t now_ms);
  // The WWW-Authenticate value of a 401 to address.
  std::string challenge(uint32_t address, int32_t now_seconds, bool stale) const;

  bool closed() const { return !guard_->admits_anyone(); }
  const digest_guard& guard() const { return *guard_; }
  const guess_pacing& pacing() const { return pacing_; }

 private:
  std::unique_ptr<digest_guard> guard_;
  guess_pacing pacing_;  // reactor thread
};
