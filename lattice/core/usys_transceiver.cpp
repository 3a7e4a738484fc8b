// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_transceiver.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lattice/core/usys_acceptor.h"
#include "lattice/core/usys_network.h"
#include "util/clock.h"

namespace {

// Connection I/O assumes a non-blocking socket: a blocking send to a slow peer
// would stall every connection on the reactor. Unlike set_blocking this leaves
// the descriptor open on failure, because it still belongs to the caller.
void make_non_blocking(int descriptor) {
  int flags = fcntl(descriptor, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

usys_block_handle new_input_block(uint32_t capacity) {
  return usys_block_handle(new usys_data_block(capacity, nullptr, nullptr));
}

}  // namespace

// ---- usys_transceiver ----------------------------------------------------

usys_transceiver::usys_transceiver(const usys_smartptr<usys_reactor>& reactor, uint32_t queue_limit,
                                   uint32_t block_size)
    : reactor_(reactor),
      queue_limit_(queue_limit ? queue_limit : default_queue_limit),
      block_size_(block_size ? block_size : default_block_size) {
  input_ = new_input_block(block_size_);
}

usys_transceiver::~usys_transceiver() = default;

int usys_transceiver::local_address(sockaddr_storage& address) {
  socklen_t length = sizeof address;
  return getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
}

int usys_transceiver::send_block(usys_block_handle block) { return queue_block(block); }

int usys_transceiver::queue_block(const usys_block_handle& block) {
  if (!block) return -1;
  if (block->length() == 0) return 0;
  size_t queued;
  {
    std::lock_guard<std::recursive_mutex> guard(send_lock_);
    if (send_queue_.size() >= queue_limit_) return -1;
    send_queue_.push_back(block);
    queued = send_queue_.size();
  }
  // Only the first block needs the loop to notice: until the queue drains the
  // socket stays in the write set. On the loop thread itself no datagram is
  // needed, the loop rebuilds its sets before it waits again.
  if (queued == 1 && reactor_ && !reactor_->on_owner_thread()) reactor_->wake_up();
  return 0;
}

int usys_transceiver::send_blocks(const std::vector<usys_block_handle>& blocks) {
  for (const usys_block_handle& block : blocks) {
    int result = queue_block(block);
    if (result < 0) return result;
  }
  return 0;
}

int usys_transceiver::attach(int descriptor, bool connected) {
  handle = descriptor;
  make_non_blocking(descriptor);
  set_state(connected ? state_connected : state_open);
  if (!reactor_) return -1;
  return reactor_->register_handler(self_handler());
}

int usys_transceiver::bind(const sockaddr* address, socklen_t length) {
  return ::bind(handle, address, length);
}

int usys_transceiver::listen(int backlog) {
  if (listen_socket(handle, backlog)) {
    set_state(state_listening);
    // The loop may be waiting without this socket in its read set.
    if (reactor_) reactor_->wake_up();
    return 1;
  }
  // listen_socket has closed the descriptor; forget it before closing the
  // rest, so no other socket that reuses the number is touched.
  handle = -1;
  close();
  return 0;
}

int usys_transceiver::accept_connection(sockaddr_storage* address, socklen_t* length) {
  // Non-blocking like every connection socket, and not inherited by programs
  // the host process starts.
  return accept4(handle, reinterpret_cast<sockaddr*>(address), length,
                 SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int usys_transceiver::connect(const sockaddr* address, socklen_t length) {
  if (::connect(handle, address, length) == 0) {
    int result = on_connected();
    if (result < 0) return result;
    set_state(state_connected);
  } else if (errno_in_progress()) {
    set_state(state_connecting);
  } else {
    return -1;
  }
  // The new state changes the socket's interest; let a waiting loop rebuild
  // its sets.
  if (reactor_) reactor_->wake_up();
  return 0;
}

int usys_transceiver::connect_host(const char* host, uint16_t port) {
  if (!host || !*host || port == 0) return -1;
  sockaddr_storage address;
  int length = resolve_active(host, port, address);
  if (length < 0) return -1;
  return connect(reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(length));
}

int usys_transceiver::send_raw(const void* buffer, size_t length, int flags) {
  int result = static_cast<int>(socket_send(buffer, length, flags));
  if (result < 0) {
    on_error(result);
    return -1;
  }
  last_send_ = static_cast<uint32_t>(now_milliseconds());
  return result;
}

int usys_transceiver::writev_raw(const iovec* vector, int count) {
  // sendmsg is writev with flags: a peer that has gone away must not raise
  // SIGPIPE in the host process.
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(vector);
  message.msg_iovlen = static_cast<size_t>(count);
  ssize_t result = sendmsg(handle, &message, MSG_NOSIGNAL);
  if (result < 0) return errno_would_block() ? 0 : -1;
  return static_cast<int>(result);
}

int usys_transceiver::recv_raw(void* buffer, size_t length, int flags) {
  return static_cast<int>(socket_recv(buffer, length, flags));
}

void usys_transceiver::request_close() {
  {
    std::lock_guard<std::recursive_mutex> guard(send_lock_);
    send_queue_.push_back(usys_block_handle());
  }
  if (reactor_) reactor_->wake_up();
}

void usys_transceiver::close_later() {
  if (!reactor_) return;
  usys_smartptr<usys_task> task(
      new usys_transceiver_close_task(usys_smartptr<usys_transceiver>(this)));
  reactor_->post_task(task, true);
}

size_t usys_transceiver::queued_blocks() {
  std::lock_guard<std::recursive_mutex> guard(send_lock_);
  return send_queue_.size();
}

void usys_transceiver::drop_unsent_output() {
  std::deque<usys_block_handle> dropped;
  {
    std::lock_guard<std::recursive_mutex> guard(send_lock_);
    dropped.swap(send_queue_);
    if (front_started_ && !dropped.empty()) {
      send_queue_.push_back(dropped.front());
      dropped.pop_front();
    }
  }
}

void usys_transceiver::drop_send_queue() {
  std::deque<usys_block_handle> dropped;
  {
    std::lock_guard<std::recursive_mutex> guard(send_lock_);
    dropped.swap(send_queue_);
    front_started_ = false;
  }
}

usys_transceiver::front_kind usys_transceiver::take_front(usys_block_handle& block) {
  std::lock_guard<std::recursive_mutex> guard(send_lock_);
  if (send_queue_.empty()) return front_kind::empty;
  if (!send_queue_.front()) return front_kind::close_marker;
  block = send_queue_.front();
  return front_kind::block;
}

void usys_transceiver::pop_sent_block() {
  usys_block_handle sent;
  std::lock_guard<std::recursive_mutex> guard(send_lock_);
  if (send_queue_.empty()) return;
  on_block_sent();
  // Moved out so that the block is released after the lock, with `sent`.
  sent = std::move(send_queue_.front());
  send_queue_.pop_front();
  front_started_ = false;
}

int usys_transceiver::write_block(const usys_block_handle& block) {
  iovec vector[max_iovecs];
  int count = block->fill_iovec(vector[0]);
  if (count == 1) return send_raw(vector[0].iov_base, vector[0].iov_len, MSG_NOSIGNAL);
  return writev_raw(vector, count);
}

void usys_transceiver::flush_send_queue() {
  if (reactor_) reactor_->loop_thread().check("usys_transceiver::flush_send_queue");
  for (;;) {
    usys_block_handle block;
    switch (take_front(block)) {
      case front_kind::empty:
        return;
      case front_kind::close_marker:
        close();
        return;
      case front_kind::block:
        break;
    }
    uint32_t length = block->length();
    int written = write_block(block);
    if (written < 0) {
      close();
      return;
    }
    if (static_cast<uint32_t>(written) != length) {
      // Partial (or nothing, the socket would block): the block keeps its
      // place at the front and the next writable event goes on with it.
      block->advance_read(static_cast<uint32_t>(written));
      if (written > 0) {
        std::lock_guard<std::recursive_mutex> guard(send_lock_);
        front_started_ = true;
      }
      return;
    }
    pop_sent_block();
  }
}

void usys_transceiver::grow_input() {
  uint32_t capacity = input_->capacity();
  if (capacity >= max_message_size || input_->space() != 0) return;
  uint64_t grown = static_cast<uint64_t>(capacity) + block_size_;
  input_->reserve(static_cast<uint32_t>(std::min<uint64_t>(grown, max_message_size)));
}

bool usys_transceiver::consume_message(uint32_t len) {
  if (input_->ref_count() < 2) {
    input_->advance_read(len);
    input_->compact();
    shrink_input();
    return true;
  }
  // The handler kept the block (a body used in place): the bytes after the
  // message move to a fresh block and the kept one is never written again.
  uint32_t rest = input_->length() - len;
  usys_block_handle fresh = new_input_block(input_->capacity());
  // Without memory for the fresh block the rest of the stream would be lost.
  if (fresh->capacity() < rest) return false;
  fresh->append(input_->read_ptr() + len, rest);
  input_ = fresh;
  return true;
}

// A block grown for one large message goes back to the usual size once the
// rest fits, so an idle connection does not keep what a burst made it take.
void usys_transceiver::shrink_input() {
  if (input_->capacity() <= block_size_ || input_->length() > block_size_) return;
  usys_block_handle fresh = new_input_block(block_size_);
  if (fresh->capacity() < input_->length()) return;
  fresh->append(input_->read_ptr(), input_->length());
  input_ = fresh;
}

void usys_transceiver::note_received(uint32_t count) {
  input_->advance_write(count);
  last_receive_ = now_seconds();
}

int usys_transceiver::frame_input() {
  if (reactor_) reactor_->loop_thread().check("usys_transceiver::frame_input");
  while (input_->length() != 0 && state() == state_connected) {
    usys_message_handle message;
    uint32_t len = frame_message(input_, message);
    if (len > max_message_size) return -1;
    if (len == 0) {
      grow_input();
      return 0;
    }
    if (input_->length() < len) {
      if (input_->capacity() < len) input_->reserve(len);
      return 0;
    }
    int result = handle_message(input_, message);
    if (result < 0) return result;
    if (!consume_message(len)) return -1;
  }
  return 0;
}

// ---- usys_transceiver_tcp ------------------------------------------------

usys_transceiver_tcp::usys_transceiver_tcp(const usys_smartptr<usys_reactor>& reactor,
                                           uint32_t queue_limit, uint32_t block_size)
    : usys_transceiver(reactor, queue_limit, block_size) {}

usys_transceiver_tcp::~usys_transceiver_tcp() = default;

int usys_transceiver_tcp::peer_address(sockaddr_storage& address) {
  socklen_t length = sizeof address;
  return getpeername(handle, reinterpret_cast<sockaddr*>(&address), &length);
}

bool usys_transceiver_tcp::open(int family) {
  int descriptor = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (descriptor >= 0) {
    set_state(state_open);
    handle = descriptor;
  }
  usys_smartptr<usys_reactor> reactor_handle = reactor();
  if (reactor_handle && reactor_handle->register_handler(self_handler()) < 0 && descriptor >= 0) {
    // Refused (a descriptor select cannot watch): we opened it, we close it.
    close();
    return false;
  }
  return descriptor >= 0;
}

void usys_transceiver_tcp::close() {
  state_t current = state();
  if (current == state_idle || current == state_closed) return;
  // The reactor may hold the last reference; keep the object until the end.
  usys_smartptr<usys_handler> self = self_handler();
  drop_send_queue();
  if (handle >= 0) {
    close_keep_errno(handle);
    handle = -1;
  }
  if (reactor()) reactor()->remove_handler(self);
  set_state(state_closed);
  on_closed();
}

uint32_t usys_transceiver_tcp::unsent_in_socket() const {
  int unsent = 0;
  if (handle < 0 || ioctl(handle, SIOCOUTQ, &unsent) != 0 || unsent < 0) return 0;
  return static_cast<uint32_t>(unsent);
}

int usys_transceiver_tcp::on_readable() {
  // A full block at the size limit cannot take more bytes: the peer is
  // sending a message longer than any we accept.
  if (input_->space() == 0) return -1;
  int n = recv_raw(input_->write_ptr(), input_->space(), 0);
  if (n < 0) return -1;
  if (n == 0) return 0;
  note_received(static_cast<uint32_t>(n));
  return frame_input();
}

bool usys_transceiver_tcp::wants_input() {
  state_t current = state();
  return handle >= 0 && (current == state_listening || current == state_connected);
}

bool usys_transceiver_tcp::wants_output() {
  if (handle < 0) return false;
  state_t current = state();
  if (current == state_connecting) return true;
  return current == state_connected && queued_blocks() != 0;
}

bool usys_transceiver_tcp::wants_exception() { return handle >= 0 && state() == state_connecting; }

void usys_transceiver_tcp::handle_input() {
  int result = 0;
  switch (state()) {
    case state_listening:
      result = on_accept_ready();
      break;
    case state_connected:
      result = on_readable();
      break;
    default:
      break;
  }
  if (result < 0) close();
}

bool usys_transceiver_tcp::finish_connect() {
  sockaddr_storage address;
  if (peer_address(address) < 0) {
    handle_exception();
    return false;
  }
  if (on_connected() < 0) {
    close();
    return false;
  }
  set_state(state_connected);
  if (on_readable() < 0) {
    close();
    return false;
  }
  return true;
}

void usys_transceiver_tcp::handle_output() {
  if (state() == state_connecting && !finish_connect()) return;
  if (state() != state_connected) return;
  on_writable();
  flush_send_queue();
}

void usys_transceiver_tcp::handle_exception() { close(); }

// ---- usys_transceiver_close_task -------------------------------------------

usys_transceiver_close_task::usys_transceiver_close_task(
    const usys_smartptr<usys_transceiver>& transceiver)
    : transceiver_(transceiver) {
  name = "usys_transceiver_close_task";
}

void usys_transceiver_close_task::run() {
  if (transceiver_) transceiver_->close();
}

// ---- acceptor helpers --------------------------------------------------------

bool accept_error_is_transient(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    // Network errors already pending on the new connection are reported by
    // accept itself; they concern that client, not the listener.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

int open_spare_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool shed_pending_connection(usys_transceiver& listener, int& spare) {
  bool shed = false;
  if (spare >= 0) {
    close_keep_errno(spare);
    spare = -1;
    int descriptor = listener.accept_connection(nullptr, nullptr);
    if (descriptor >= 0) close_keep_errno(descriptor);
    shed = descriptor >= 0;
  }
  // Without a spare nothing can be shed this time; the listener rests and
  // tries again once some descriptor may have been given back.
  spare = open_spare_descriptor();
  return shed;
}
