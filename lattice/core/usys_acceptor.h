// SPDX-License-Identifier: LGPL-2.1-or-later
// A listening transceiver that turns every accepted socket into a session and
// its connection.
//
// T is the session class: counted (virtual usys_smartptr_mtbase) and offering
// make_transceiver(descriptor), which returns a handle to the connection that
// has taken the descriptor, or null when none could be made.
//
// A failed accept never ends listening. Transient failures (an aborted
// handshake, a short lack of memory) simply wait for the next readiness. When
// the process is out of descriptors the pending connection would keep the
// level-triggered listener readable and the loop would spin, so the acceptor
// keeps one spare descriptor: it frees it, accepts and closes the pending
// connection (the client sees the connection end) and takes the spare back.
// When even that fails (another thread took the freed number, or there is no
// spare), the listener rests for rest_ms before it is watched again, so the
// loop waits instead of spinning on a readiness it cannot serve.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "lattice/core/usys_network.h"
#include "lattice/core/usys_reactor.h"
#include "lattice/core/usys_smartptr.h"
#include "lattice/core/usys_timer_queue.h"
#include "lattice/core/usys_transceiver.h"

// Accept failures after which the listener stays usable.
bool accept_error_is_transient(int error);
// The reserve descriptor ("/dev/null"), or -1.
int open_spare_descriptor();
// Out of descriptors: gives up the spare for a moment to accept and close one
// pending connection, then takes a spare again (spare may be -1 on entry and
// on return when that is not possible). True when a connection was shed.
bool shed_pending_connection(usys_transceiver& listener, int& spare);

template <class T>
class usys_acceptor : public usys_transceiver_tcp, public usys_timer_doozer {
 public:
  usys_acceptor(const usys_smartptr<usys_reactor>& reactor, uint32_t queue_limit,
                uint32_t block_size)
      : usys_transceiver_tcp(reactor, queue_limit, block_size) {
    spare_ = open_spare_descriptor();
  }
  ~usys_acceptor() override {
    if (spare_ >= 0) close_keep_errno(spare_);
  }

  // A new session for the next accepted socket.
  virtual T* make_session() = 0;

  // A listener carries no messages.
  uint32_t frame_message(const usys_block_handle&, usys_message_handle&) override { return 0; }
  int handle_message(const usys_block_handle&, const usys_message_handle&) override { return 0; }
  void on_writable() override {}
  void on_closed() override {}

  // Up to accepts_per_event connections per readiness event, so a burst of
  // connects does not overflow a short backlog while the loop serves others.
  // Negative only when the listening socket itself is unusable; the listener
  // then closes.
  int on_accept_ready() override {
    for (int i = 0; i < accepts_per_event; ++i) {
      sockaddr_storage address;
      socklen_t length = sizeof address;
      int descriptor = accept_connection(&address, &length);
      if (descriptor < 0) return accept_failed(errno);
      adopt(descriptor);
    }
    return 0;
  }

  static constexpr int accepts_per_event = 16;

  int32_t sessions_made() const { return usys_locked_read(session_counter_); }

  static constexpr uint32_t rest_ms = 100;
  bool wants_input() override { return !resting_ && usys_transceiver_tcp::wants_input(); }
  // The rest is over: the next pass watches the listener again.
  void on_timer(int32_t) override {
    resting_ = false;
    rest_timer_ = nullptr;  // the entry held this object through its callback
  }

 protected:
  // Closes the spare, as when another thread took its number the moment it
  // was given up (tests use it to make that moment last).
  void lose_spare() {
    if (spare_ >= 0) close_keep_errno(spare_);
    spare_ = -1;
  }

  // For make_session: counts one more session and returns the new count, so
  // the first session gets 1.
  int32_t count_session() { return usys_locked_add(session_counter_, +1); }

 private:
  int accept_failed(int error) {
    if (error == EMFILE || error == ENFILE) {
      if (!shed_pending_connection(*this, spare_)) rest();
      return 0;
    }
    return accept_error_is_transient(error) ? 0 : -1;
  }

  // Hands the descriptor to a new session's connection; closes it when no
  // connection takes it or the reactor cannot watch it.
  void adopt(int descriptor) {
    usys_smartptr<T> session(make_session());
    usys_smartptr<usys_transceiver> connection;
    if (session) connection = session->make_transceiver(descriptor);
    if (!connection) {
      close_keep_errno(descriptor);
      return;
    }
    // Usually already registered by attach; the reactor ignores the duplicate.
    usys_smartptr<usys_handler> handler(connection.get());
    if (!reactor() || reactor()->register_handler(handler) < 0) connection->close();
  }

  void rest() {
    if (resting_ || !reactor()) return;
    resting_ = true;
    reactor()->schedule_timer(rest_timer_, rest_ms, 0, usys_smartptr<usys_timer_doozer>(this), 0,
                              false);
  }

  int32_t session_counter_ = 0;            // through the count lock
  int spare_ = -1;                         // reactor thread after construction
  bool resting_ = false;                   // reactor thread
  usys_reactor::timer_handle rest_timer_;  // reactor thread
};
