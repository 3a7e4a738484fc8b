// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lattice/core/usys_transceiver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "line_connection.h"

using namespace test_support;

namespace {

// A loopback connection whose server end is a line_connection on a running
// reactor; the test speaks through the plain client socket.
struct connected_fixture {
  // Attaches one end of a socket pair and keeps the other as client. The loop is left stopped, so
  // a test can install handlers, shrink buffers or fill the queue before any event is handled.
  explicit connected_fixture(uint32_t queue_limit = 0, uint32_t block_size = 0,
                             line_connection::framing mode = line_connection::lines) {
    std::pair<int, int> ends = tcp_pair();
    client = ends.first;
    connection = new line_connection(loop.reactor, queue_limit, block_size, mode);
    connection->attach(ends.second, true);
  }
  // The connection is closed on the loop thread, which owns its state, and the loop is stopped
  // only afterwards. The loop therefore has to be started before the fixture goes away.
  ~connected_fixture() {
    loop.run([this] { connection->close(); });
    loop.stop();
    ::close(client);
  }

  // Declared first so that it exists before the connection that uses its reactor, and is destroyed
  // after it.
  reactor_thread loop;
  usys_smartptr<line_connection> connection;
  int client = -1;
};

// Drops the read number and capacity, leaving just the texts in handling order.
std::vector<std::string> texts(const std::vector<handled_message>& handled) {
  std::vector<std::string> out;
  for (const handled_message& message : handled) out.push_back(message.text);
  return out;
}

// Bytes repeat every 251 positions, which does not divide the power-of-two sizes of buffers, so a
// lost or repeated chunk shows up as a mismatch. The seed shifts the start: pattern(3, 2) is 2, 3,
// 4.
std::string pattern(size_t size, int seed = 0) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + seed) % 251);
  return bytes;
}

}  // namespace

// ---- framing -----------------------------------------------------------------

TEST(TransceiverFraming, MessageSplitAcrossReadsIsHandledOnceComplete) {
  connected_fixture f;
  f.connection->on_message(echo);
  f.loop.start();

  ASSERT_TRUE(send_all(f.client, "hel"));
  // Wait until the first part has been read and found incomplete.
  ASSERT_TRUE(eventually([&] { return !f.connection->framed_lengths().empty(); }));
  // A framing attempt has been recorded by now, so an empty list means the part was held back and
  // not merely unread.
  EXPECT_TRUE(f.connection->handled().empty());

  ASSERT_TRUE(send_all(f.client, "lo\n"));
  EXPECT_EQ(read_line(f.client), "hello\n");
  EXPECT_EQ(texts(f.connection->handled()), std::vector<std::string>{"hello\n"});
}

TEST(TransceiverFraming, CoalescedMessagesAreAllHandledInOneRead) {
  connected_fixture f;
  f.connection->on_message(echo);
  f.loop.start();

  ASSERT_TRUE(send_all(f.client, "one\ntwo\nthree\n"));
  // 4 + 4 + 6 = 14 bytes, the three lines echoed in order.
  EXPECT_EQ(read_exactly(f.client, 14), "one\ntwo\nthree\n");
  std::vector<handled_message> handled = f.connection->handled();
  ASSERT_EQ(texts(handled), (std::vector<std::string>{"one\n", "two\n", "three\n"}));
  // Equal read numbers show that the rest of the input was framed without waiting for another
  // readable event, which might never come.
  EXPECT_EQ(handled[0].read_number, handled[2].read_number);
}

TEST(TransceiverFraming, InputGrowsByBlockSizeOrReservesKnownLength) {
  struct growth_case {
    const char* name;
    line_connection::framing mode;
    uint32_t block_size;
    std::string message;
    uint32_t capacity_when_handled;
  };
  // 2501 bytes with the newline. Blocks of 1024 and 2048 are too small, so the third step, 3072,
  // is the capacity expected.
  std::string long_line = std::string(2500, 'x') + "\n";
  // The eight digits of the head are part of the message: 8 + 2992 = 3000, the length they state.
  std::string headed = "00003000" + std::string(2992, 'y');
  const growth_case cases[] = {
      // Unknown length: the full block grows by one block size at a time.
      {"length unknown until the end", line_connection::lines, 1024, long_line, 3072},
      // Known from the head: reserved to exactly the message length.
      {"length known from the head", line_connection::length_head, 1024, headed, 3000},
  };
  for (const growth_case& c : cases) {
    SCOPED_TRACE(c.name);
    connected_fixture f(0, c.block_size, c.mode);
    f.loop.start();
    ASSERT_TRUE(send_all(f.client, c.message));
    ASSERT_TRUE(eventually([&] { return !f.connection->handled().empty(); }));
    std::vector<handled_message> handled = f.connection->handled();
    EXPECT_EQ(handled[0].text, c.message);
    EXPECT_EQ(handled[0].capacity, c.capacity_when_handled);
  }
}

TEST(TransceiverFraming, InputShrinksBackAfterALargeMessage) {
  connected_fixture f(0, 1024, line_connection::lines);
  f.loop.start();
  ASSERT_TRUE(send_all(f.client, std::string(2500, 'x') + "\n"));
  // The second message is sent only after the first was handled; otherwise both could arrive in
  // the same grown block and the shrinking would not be seen.
  ASSERT_TRUE(eventually([&] { return f.connection->handled().size() == 1; }));
  ASSERT_TRUE(send_all(f.client, "short\n"));
  ASSERT_TRUE(eventually([&] { return f.connection->handled().size() == 2; }));
  EXPECT_EQ(f.connection->handled()[0].capacity, 3072u);
  // Back to one block size, so a single large message does not leave the connection holding 3072
  // bytes.
  EXPECT_EQ(f.connection->handled()[1].capacity, 1024u);
}

TEST(TransceiverFraming, KeptInputMovesTheRestToAFreshBlock) {
  connected_fixture f;
  // The handler holds on to each input block, so the transceiver may not reuse or shift its bytes
  // for the message that follows.
  f.connection->keep_inputs();
  f.loop.start();

  ASSERT_TRUE(send_all(f.client, "first\nsecond\n"));
  ASSERT_TRUE(eventually([&] { return f.connection->handled().size() == 2; }));
  std::vector<usys_block_handle> kept = f.connection->kept();
  ASSERT_EQ(kept.size(), 2u);
  // The first message's bytes are untouched in the block its handler kept;
  // the second was framed from a different block.
  EXPECT_NE(kept[0].get(), kept[1].get());
  EXPECT_EQ(std::string(kept[0]->read_ptr(), 6), "first\n");
  EXPECT_EQ(std::string(kept[1]->read_ptr(), 7), "second\n");
}

TEST(TransceiverFraming, OversizedInputClosesTheConnection) {
  struct limit_case {
    const char* name;
    uint32_t block_size;
    size_t size;
    char fill;
  };
  const limit_case cases[] = {
      // More than the largest message without ever completing one.
      {"peer floods without a message end", 1048576, 8388608 + 4096, 'z'},
      // frame_message reports a length above the limit.
      {"framing error", 0, 16, '!'},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    connected_fixture f(0, c.block_size);
    f.loop.start();
    // Writing needs its own thread: the large case can fill the socket buffers and block while the
    // test waits for the stream to end. The result of send_all is ignored because the close may
    // cut the write short.
    std::thread writer([&] { send_all(f.client, std::string(c.size, c.fill)); });
    EXPECT_TRUE(stream_ends(f.client));
    writer.join();
    // The client can see the end of the stream before the loop thread has counted the close, hence
    // the wait.
    ASSERT_TRUE(eventually([&] { return f.connection->closes() == 1; }));
    EXPECT_EQ(f.connection->state(), usys_transceiver::state_closed);
    EXPECT_TRUE(f.connection->handled().empty());
  }
}

TEST(TransceiverFraming, MessageOfExactlyTheLimitIsHandled) {
  const uint32_t limit = usys_transceiver::max_message_size;
  connected_fixture f(0, 0, line_connection::length_head);
  f.loop.start();
  // The head is the limit's own digits, seven of them, so the fill is limit - 7. The size check
  // below fails if the limit ever gets a different number of digits.
  std::string message = std::to_string(limit) + std::string(limit - 7, 'm');
  ASSERT_EQ(message.size(), limit);
  std::thread writer([&] { send_all(f.client, message); });
  ASSERT_TRUE(eventually([&] { return !f.connection->handled().empty(); }));
  writer.join();
  EXPECT_EQ(f.connection->handled()[0].text.size(), limit);
  // The limit is inclusive: a message of exactly this size leaves the connection open.
  EXPECT_EQ(f.connection->state(), usys_transceiver::state_connected);
}

// ---- sending -----------------------------------------------------------------

TEST(TransceiverSend, QueueRefusesBlocksBeyondItsLimit) {
  struct limit_case {
    uint32_t queue_limit;
    size_t accepted;
  };
  // A limit of 0 selects the default of 256 blocks and does not mean an empty or unlimited queue.
  const limit_case cases[] = {{0, 256}, {3, 3}};
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.queue_limit);
    // No loop runs, so nothing drains the queue.
    connected_fixture f(c.queue_limit);
    for (size_t i = 0; i < c.accepted; ++i) ASSERT_EQ(f.connection->queue_block(block_of("b")), 0);
    EXPECT_EQ(f.connection->queue_block(block_of("b")), -1);
    EXPECT_EQ(f.connection->queued_blocks(), c.accepted);
    // The checks are done; the loop is started because the fixture's destructor closes the
    // connection through it.
    f.loop.start();
  }
}

TEST(TransceiverSend, EmptyAndNullBlocksAreNotQueued) {
  connected_fixture f;
  // An empty block counts as success but takes no place in the queue, unlike a null handle, which
  // is refused.
  EXPECT_EQ(f.connection->queue_block(block_of("")), 0);
  EXPECT_EQ(f.connection->queue_block(usys_block_handle()), -1);
  // The blocks are taken one by one and the null handle ends the call. "a" is already queued and
  // stays so, "c" is never queued, and a return of -1 thus does not mean that nothing will be
  // sent.
  EXPECT_EQ(f.connection->send_blocks({block_of("a"), usys_block_handle(), block_of("c")}), -1);
  EXPECT_EQ(f.connection->queued_blocks(), 1u);
  f.loop.start();
  EXPECT_EQ(read_exactly(f.client, 1), "a");
}

TEST(TransceiverSend, PartialWriteIsFinishedAtTheNextWritableEvent) {
  connected_fixture f;
  // A small send buffer makes every write short; the client's receive
  // buffer stays as it is, so draining it later is quick.
  int small = 4096;
  setsockopt(f.connection->handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  f.loop.start();

  // One megabyte against a send buffer set to 4096 bytes, so the block cannot leave in one write.
  const std::string bytes = pattern(1 << 20);
  ASSERT_EQ(f.connection->queue_block(block_of(bytes)), 0);
  // The client reads nothing yet: the first flush can only write part of the
  // block, which stays at the front of the queue.
  ASSERT_TRUE(eventually([&] { return f.connection->flushes() >= 1; }));
  // A partly written block still counts as queued, and it counts as sent only after its last byte.
  EXPECT_EQ(f.connection->queued_blocks(), 1u);
  EXPECT_EQ(f.connection->blocks_sent(), 0);

  // Comparing inside EXPECT_TRUE keeps a megabyte of bytes out of the failure message.
  EXPECT_TRUE(read_exactly(f.client, bytes.size()) == bytes);
  ASSERT_TRUE(eventually([&] { return f.connection->queued_blocks() == 0; }));
  EXPECT_EQ(f.connection->blocks_sent(), 1);
  // One flush for the short write and at least one more to finish the block.
  EXPECT_GE(f.connection->flushes(), 2);
}

TEST(TransceiverSend, BlocksQueuedFromManyThreadsArriveWholeAndInOrder) {
  const int threads = 4;
  const int blocks_per_thread = 300;
  connected_fixture f;
  f.loop.start();

  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&, t] {
      // The header does not advance i. A refused record is tried again with the same number, so a
      // full queue causes neither a gap nor a change of order.
      for (int i = 0; i < blocks_per_thread;) {
        char record[16];
        // Each record is nine characters: thread 2 with i = 17 gives "2:000017" and a newline. The
        // reader below relies on that length and on the digit in front.
        snprintf(record, sizeof record, "%d:%06d\n", t, i);
        // A full queue refuses; the producer decides to retry.
        if (f.connection->queue_block(block_of(record)) == 0)
          ++i;
        else
          std::this_thread::yield();
      }
    });
  }
  std::vector<int> next(threads, 0);
  for (int n = 0; n < threads * blocks_per_thread; ++n) {
    std::string line = read_line(f.client);
    ASSERT_EQ(line.size(), 9u);
    int t = line[0] - '0';
    // Order is promised only within one producer, so each has its own next expected number while
    // the 4 * 300 lines may interleave freely.
    ASSERT_EQ(std::stoi(line.substr(2)), next[t]++);
  }
  for (std::thread& producer : producers) producer.join();
}

// ---- closing -----------------------------------------------------------------

TEST(TransceiverClose, RequestCloseSendsWhatWasQueuedFirst) {
  connected_fixture f;
  // Each block has its own seed, so blocks sent in the wrong order would not compare equal.
  const std::vector<std::string> blocks = {pattern(100000, 1), pattern(1, 2), pattern(70000, 3)};
  for (const std::string& bytes : blocks) ASSERT_EQ(f.connection->queue_block(block_of(bytes)), 0);
  // Asked for before the loop has run, so all three blocks are still waiting and the close has to
  // hold back until they are written.
  f.connection->request_close();
  f.loop.start();

  for (const std::string& bytes : blocks)
    EXPECT_TRUE(read_exactly(f.client, bytes.size()) == bytes);
  EXPECT_TRUE(stream_ends(f.client));
  ASSERT_TRUE(eventually([&] { return f.connection->closes() == 1; }));
  EXPECT_EQ(f.connection->blocks_sent(), 3);
}

TEST(TransceiverClose, DroppedOutputKeepsThePartlyWrittenBlockWhole) {
  connected_fixture f;
  int small = 4096;
  setsockopt(f.connection->handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  f.loop.start();
  const std::string started = pattern(1 << 20, 1);
  ASSERT_EQ(f.connection->queue_block(block_of(started)), 0);
  // Without this wait the drop could come before the first write, and the block would then be
  // wholly unsent and no longer the case under test.
  ASSERT_TRUE(eventually([&] { return f.connection->flushes() >= 1; }));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(f.connection->queue_block(block_of(pattern(5000, 2))), 0);
  // Must remove the three blocks of 5000 bytes but not the rest of the one under way. Cutting that
  // short would leave the peer in the middle of a block, with later bytes taken for its remainder.
  f.connection->drop_unsent_output();
  const std::string last = pattern(100, 3);
  ASSERT_EQ(f.connection->queue_block(block_of(last)), 0);
  f.connection->request_close();
  // The partly written block arrives whole, then what came after the drop.
  EXPECT_TRUE(read_exactly(f.client, started.size()) == started);
  // A surviving dropped block would show up here, since its bytes start from seed 2 and not 3.
  EXPECT_TRUE(read_exactly(f.client, last.size()) == last);
  EXPECT_TRUE(stream_ends(f.client));
}

TEST(TransceiverClose, EveryWayOfClosingClosesOnceOnTheLoopThread) {
  struct close_case {
    const char* name;
    std::function<void(connected_fixture&)> close;
  };
  const close_case cases[] = {
      {"peer closes", [](connected_fixture& f) { shutdown(f.client, SHUT_WR); }},
      {"close_later from another thread",
       [](connected_fixture& f) { f.connection->close_later(); }},
      {"close twice on the loop thread",
       [](connected_fixture& f) {
         f.loop.run([&] {
           f.connection->close();
           // The second call finds the connection already closed and must change nothing.
           f.connection->close();
         });
       }},
      {"handler result is negative",
       [](connected_fixture& f) {
         // A negative handler result is the handler's way to end its connection; the line sent
         // next triggers it.
         f.connection->on_message([](line_connection&, const std::string&) { return -1; });
         send_all(f.client, "bye\n");
       }},
  };
  for (const close_case& c : cases) {
    SCOPED_TRACE(c.name);
    connected_fixture f;
    f.loop.start();
    // An unchecked cast, needed for handler_count; it holds only while reactor_thread creates a
    // usys_reactor_select.
    usys_reactor_select* reactor = static_cast<usys_reactor_select*>(f.loop.reactor.get());
    // Taken while the connection is registered. Other handlers may be registered too, so the check
    // after the close compares against this number and not against 0.
    size_t registered = reactor->handler_count();
    c.close(f);
    EXPECT_TRUE(stream_ends(f.client));
    ASSERT_TRUE(eventually([&] { return f.connection->closes() == 1; }));
    // Holds for close_later from the test thread as well: the request is passed on and the closing
    // itself happens on the loop.
    EXPECT_TRUE(f.loop.is_loop_thread(f.connection->closed_on()));
    EXPECT_EQ(f.connection->state(), usys_transceiver::state_closed);
    EXPECT_EQ(f.connection->handle, -1);
    EXPECT_EQ(reactor->handler_count(), registered - 1);
    // Closing a connection that is long closed must not count a second time.
    f.loop.run([&] { f.connection->close(); });
    EXPECT_EQ(f.connection->closes(), 1);
  }
}

// ---- connecting --------------------------------------------------------------

TEST(TransceiverConnect, OutgoingConnectionCompletesOrCloses) {
  struct connect_case {
    const char* name;
    bool listening;
  };
  const connect_case cases[] = {{"server listening", true}, {"nothing listening", false}};
  for (const connect_case& c : cases) {
    SCOPED_TRACE(c.name);
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    // Port 0 lets the kernel pick a free port. The socket is bound in both cases, so with nothing
    // listening the port stays reserved and the attempt is refused, not answered by some other
    // process.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    uint16_t port = bound_port(server);
    if (c.listening) {
      ASSERT_EQ(::listen(server, 1), 0);
    }

    reactor_thread loop;
    usys_smartptr<line_connection> connection(new line_connection(loop.reactor));
    loop.start();
    ASSERT_TRUE(connection->open(AF_INET));
    // Returns 0 in both cases. A refused connection is reported later, through the close.
    ASSERT_EQ(connection->connect_host("127.0.0.1", port), 0);
    if (c.listening) {
      ASSERT_TRUE(eventually([&] { return connection->connects() == 1; }));
      EXPECT_EQ(connection->state(), usys_transceiver::state_connected);
      // The kernel completes the handshake for a listening socket, so the connection can already
      // be reported as connected before this accept.
      int peer = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_EQ(connection->queue_block(block_of("hi\n")), 0);
      EXPECT_EQ(read_line(peer), "hi\n");
      ::close(peer);
    }
    // Both cases end here: one because the peer closed its end, the other because the connect
    // failed.
    ASSERT_TRUE(eventually([&] { return connection->closes() == 1; }));
    EXPECT_EQ(connection->state(), usys_transceiver::state_closed);
    loop.stop();
    ::close(server);
  }
}

TEST(TransceiverConnect, ConnectHostRejectsMissingHostOrPort) {
  reactor_thread loop;
  usys_smartptr<line_connection> connection(new line_connection(loop.reactor));
  ASSERT_TRUE(connection->open(AF_INET));
  // A null host, an empty host and port 0 are each turned down with -1 on the call itself, so no
  // loop has to run.
  EXPECT_EQ(connection->connect_host(nullptr, 80), -1);
  EXPECT_EQ(connection->connect_host("", 80), -1);
  EXPECT_EQ(connection->connect_host("127.0.0.1", 0), -1);
  connection->close();
}
