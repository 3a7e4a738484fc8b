// SPDX-License-Identifier: LGPL-2.1-or-later
// TCP connections on the reactor.
//
// A transceiver reads into one growing input block and cuts it into messages
// through two operations its subclass supplies (frame_message: how long is the
// next message; handle_message: process it). Output is a queue of data blocks
// that any thread may fill; the reactor thread writes them only when select
// reports the socket writable, so no thread ever blocks on a slow peer.
//
// Threads: socket I/O, framing, handle_message and close run on the reactor
// thread. queue_block, send_block, send_blocks, request_close and close_later
// may be called from any thread. Lock order: the reactor's handler lock, then
// the send lock (wants_output takes the send lock while the reactor builds its
// sets). No socket call is made under the send lock.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "lattice/core/usys_data_block.h"
#include "lattice/core/usys_reactor.h"
#include "lattice/core/usys_smartptr.h"

using usys_block_handle = usys_smartptr<usys_data_block_i>;
using usys_message_handle = usys_smartptr<usys_smartptr_mtbase>;

class usys_transceiver : public virtual usys_smartptr_mtbase, public virtual usys_socket_handler {
 public:
  enum state_t : int32_t {
    state_idle = 0,  // constructed, no socket
    state_closed = 1,
    state_open = 2,  // socket, neither listening nor connected
    state_listening = 3,
    state_connecting = 4,
    state_connected = 5,
  };

  static constexpr uint32_t default_queue_limit = 256;
  static constexpr uint32_t default_block_size = 2048;
  // Largest message, and largest input block, a connection accepts.
  static constexpr uint32_t max_message_size = 8388608;
  // Most iovec entries one block may hand to a single write.
  static constexpr int max_iovecs = 128;

  // A queue limit or block size of 0 takes the default.
  usys_transceiver(const usys_smartptr<usys_reactor>& reactor, uint32_t queue_limit,
                   uint32_t block_size);
  // Releases the queue, the input, the context and the reactor; the descriptor
  // is not closed here, owners close before they let go.
  ~usys_transceiver() override;

  // Length of the complete message at the start of input, 0 when more data is
  // needed, above max_message_size for a framing error. May leave the parsed
  // message in message.
  virtual uint32_t frame_message(const usys_block_handle& input, usys_message_handle& message) = 0;
  // Processes one complete message; negative closes the connection. A handler
  // that keeps a reference to input makes the connection move on to a fresh
  // block, so the kept bytes are never overwritten.
  virtual int handle_message(const usys_block_handle& input,
                             const usys_message_handle& message) = 0;
  // Called under the send lock when a queued block has been written in full,
  // before it leaves the queue.
  virtual void on_block_sent() {}
  virtual int peer_address(sockaddr_storage& address) = 0;
  virtual bool open(int family) = 0;
  virtual void close() = 0;
  virtual int local_address(sockaddr_storage& address);
  virtual int send_block(usys_block_handle block);
  // 0 when queued (or when the block is empty and nothing needs sending), -1
  // for a null block or a full queue; the caller decides what a refusal means.
  virtual int queue_block(const usys_block_handle& block);
  virtual int send_blocks(const std::vector<usys_block_handle>& blocks);
  // Called by send_raw with the failed result.
  virtual void on_error(int result) { (void)result; }
  virtual int on_accept_ready() { return 0; }
  // An outgoing connection completed; negative closes it.
  virtual int on_connected() { return 0; }
  virtual int on_readable() = 0;
  // Called once at the start of every flush of the send queue.
  virtual void on_writable() = 0;
  // Called at the end of close.
  virtual void on_closed() = 0;

  // Adopts an existing socket (made non-blocking) and registers it. Returns the
  // result of the registration: -1 leaves the descriptor with the caller.
  int attach(int descriptor, bool connected);
  int bind(const sockaddr* address, socklen_t length);
  // 1 when listening; 0 when listen failed, which also closes the socket and
  // the transceiver.
  int listen(int backlog);
  int accept_connection(sockaddr_storage* address, socklen_t* length);
  int connect(const sockaddr* address, socklen_t length);
  int connect_host(const char* host, uint16_t port);
  int send_raw(const void* buffer, size_t length, int flags);
  int writev_raw(const iovec* vector, int count);
  int recv_raw(void* buffer, size_t length, int flags);
  // Closes on the reactor thread once everything queued before has been sent.
  void request_close();
  // Forgets the queued output that has not started to go out; a block that is
  // partly written stays, so the peer never gets half a message. Any thread.
  void drop_unsent_output();
  // Closes on the reactor thread (at once when called there).
  void close_later();

  state_t state() const { return state_.load(std::memory_order_acquire); }
  const usys_smartptr<usys_reactor>& reactor() const { return reactor_; }
  // Owner object of the subclass (the RTSP connection keeps its session here).
  // Written and read on the reactor thread.
  const usys_smartptr<usys_smartptr_mtbase>& context() const { return context_; }
  void set_context(const usys_smartptr<usys_smartptr_mtbase>& context) { context_ = context; }
  // now_seconds() at the last read that returned data.
  int32_t last_receive() const { return last_receive_; }
  // Low 32 bits of now_milliseconds() at the last successful send_raw.
  uint32_t last_send() const { return last_send_; }
  uint32_t queue_limit() const { return queue_limit_; }
  uint32_t block_size() const { return block_size_; }
  // The current input block (reactor thread only).
  const usys_block_handle& input() const { return input_; }
  size_t queued_blocks();

 protected:
  void set_state(state_t state) { state_.store(state, std::memory_order_release); }
  // A counted handle to this object as a handler, for the reactor calls; it
  // also keeps the object alive while callbacks it triggers run.
  usys_smartptr<usys_handler> self_handler() { return usys_smartptr<usys_handler>(this); }

  // Writes queued blocks until the queue is empty, the socket would block or
  // the close marker comes up.
  void flush_send_queue();
  // Drops everything queued (outside the send lock, so no block destructor
  // runs under it).
  void drop_send_queue();

  // Takes count bytes just received into the input block.
  void note_received(uint32_t count);
  // Frames and handles the buffered input, stopping early if the connection
  // closes; the result of on_readable.
  int frame_input();

  usys_block_handle input_;  // reactor thread only

 private:
  // The front of the send queue: a block, the close marker, or nothing.
  enum class front_kind { empty, close_marker, block };
  front_kind take_front(usys_block_handle& block);
  // Writes the unread bytes of one block: the count written, 0 when the
  // socket would block, negative on error.
  int write_block(const usys_block_handle& block);
  void pop_sent_block();
  // Removes the handled message of length len from the start of the input;
  // false when the bytes after it could not be kept.
  bool consume_message(uint32_t len);
  void grow_input();
  void shrink_input();

  usys_smartptr<usys_reactor> reactor_;
  usys_smartptr<usys_smartptr_mtbase> context_;
  uint32_t queue_limit_;
  uint32_t block_size_;
  int32_t last_receive_ = 0;                  // reactor thread
  uint32_t last_send_ = 0;                    // reactor thread
  std::deque<usys_block_handle> send_queue_;  // guarded by send_lock_; null = close marker
  bool front_started_ = false;                // guarded by send_lock_: the front is partly written
  std::recursive_mutex send_lock_;
  std::atomic<state_t> state_{state_idle};
};

class usys_transceiver_tcp : public usys_transceiver {
 public:
  usys_transceiver_tcp(const usys_smartptr<usys_reactor>& reactor, uint32_t queue_limit,
                       uint32_t block_size);
  ~usys_transceiver_tcp() override;

  int peer_address(sockaddr_storage& address) override;
  bool open(int family) override;
  void close() override;
  int on_readable() override;
  // Bytes written to the socket that the peer has not taken yet (the
  // system's send queue); 0 without a socket.
  uint32_t unsent_in_socket() const;

  bool wants_input() override;
  bool wants_output() override;
  bool wants_exception() override;
  void handle_input() override;
  void handle_output() override;
  void handle_exception() override;

 private:
  // Completes a connect in progress; false when the connection was closed.
  bool finish_connect();
};

class usys_transceiver_close_task : public usys_task {
 public:
  explicit usys_transceiver_close_task(const usys_smartptr<usys_transceiver>& transceiver);
  void run() override;

 private:
  usys_smartptr<usys_transceiver> transceiver_;
};
