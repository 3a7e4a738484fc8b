// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtsp_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lattice/core/line_connection.h"

namespace {

using namespace test_support;

// A reply connection on a running reactor, and the client end that reads what
// it writes.
class SendReplyTest : public testing::Test {
 protected:
  void SetUp() override {
    loop_.start();
    auto ends = tcp_pair();
    client_ = ends.first;
    // Failing here leaves connection_ null, which TearDown, run even after a failed SetUp, checks
    // for.
    ASSERT_GE(client_, 0);
    connection_ = new line_connection(loop_.reactor);
    const int server = ends.second;
    loop_.run([&] { connection_->attach(server, true); });
  }
  void TearDown() override {
    // Closing goes through the loop, as attaching did, so it has to come before the loop is
    // stopped.
    if (connection_) loop_.run([&] { connection_->close(); });
    loop_.stop();
    if (client_ >= 0) ::close(client_);
  }

  // A request context for a response with one padding field sized so that
  // the serialized head is head_bytes long.
  usys_smartptr<rtsp_request_context> context_with_head(size_t head_bytes, uint32_t body_bytes) {
    usys_smartptr<rtsp_header> request(new rtsp_header);
    usys_smartptr<rtsp_request_context> context(
        new rtsp_request_context(connection_.get(), request));
    usys_smartptr<rtsp_header> response(new rtsp_header);
    response->kind = 2;
    response->reason = "OK";
    // The head as it would be with an empty X field. It is built for each body size because the
    // digits of Content-Length count too: 43 bytes for body 0, 45 for body 300. A head of 1023
    // then needs 980 or 978 padding characters.
    const std::string fixed =
        "RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_bytes) + "\r\nX: \r\n\r\n";
    // A size no larger than the fixed part leaves X out altogether; callers pass 0 to get a plain
    // head.
    if (head_bytes > fixed.size())
      response->set_header("X", std::string(head_bytes - fixed.size(), 'x'));
    context->response = response;
    return context;
  }

  // Returns null for no body, otherwise a block whose read position is already past a 7-byte
  // prefix. A reply that copied from the start of the block would show "skipped" on the wire.
  static usys_smartptr<usys_data_block_i> body_of(uint32_t bytes) {
    if (bytes == 0) return nullptr;
    usys_smartptr<usys_data_block_i> body(new usys_data_block(bytes + 7));
    body->append("skipped", 7);  // already read: not part of the reply
    for (uint32_t i = 0; i < bytes; ++i) {
      // The repeating alphabet makes a shifted or cut body differ from the expected text.
      const char c = static_cast<char>('a' + i % 26);
      body->append(&c, 1);
    }
    body->advance_read(7);
    return body;
  }

  // Declared before connection_ and so destroyed after it: the connection was made with this
  // loop's reactor.
  reactor_thread loop_;
  usys_smartptr<line_connection> connection_;
  int client_ = -1;
};

TEST_F(SendReplyTest, HeadAndBodyArriveAsOneReply) {
  struct reply_case {
    const char* name;
    uint32_t body;
  };
  for (const reply_case& c : {reply_case{"NoBody", 0}, reply_case{"Body300", 300}}) {
    usys_smartptr<rtsp_request_context> context = context_with_head(0, c.body);
    context->response->set_header("CSeq", "3");
    context->response->set_header("Server", "zorvex");
    const usys_smartptr<usys_data_block_i> body = body_of(c.body);

    // The context sets no Content-Length, so the one read back below comes from send_reply. It
    // also stands between CSeq and Server, although those two were set one after the other.
    ASSERT_EQ(send_reply(*context, body), 0) << c.name;
    const std::string head =
        "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: " + std::to_string(c.body) +
        "\r\nServer: zorvex\r\n\r\n";
    EXPECT_EQ(context->response->head_length, static_cast<int32_t>(head.size())) << c.name;
    EXPECT_EQ(context->response->content_length, static_cast<int32_t>(c.body)) << c.name;
    // Reads the body after it was sent, which works only because send_reply leaves the block's
    // read position where it was.
    const std::string expected =
        head + (body ? std::string(body->read_ptr(), body->length()) : std::string());
    EXPECT_EQ(read_exactly(client_, expected.size()), expected) << c.name;
    EXPECT_EQ(body ? body->length() : 0u, c.body) << "the body was consumed";
  }
}

// The head has 1024 bytes in front of the body, including the terminator the
// serializer writes; a longer one is refused before anything is queued.
TEST_F(SendReplyTest, HeadMustFitItsRoom) {
  struct fit_case {
    size_t head;
    uint32_t body;
    int32_t result;
  };
  // 1023 characters and the terminator fill the 1024 bytes exactly; one more character is too
  // many. The same limits with a body of 0 and of 300 show that the body takes nothing from the
  // head's room.
  const fit_case cases[] = {
      {1023, 0, 0},
      {1023, 300, 0},
      {1024, 0, reply_does_not_fit},
      {1024, 300, reply_does_not_fit},
      {1400, 300, reply_does_not_fit},
  };
  for (const fit_case& c : cases) {
    // Blocks of the previous reply may still be queued; they would spoil the check for zero after
    // a refusal.
    ASSERT_TRUE(eventually([&] { return connection_->queued_blocks() == 0; }));
    usys_smartptr<rtsp_request_context> context = context_with_head(c.head, c.body);
    EXPECT_EQ(send_reply(*context, body_of(c.body)), c.result) << c.head << "+" << c.body;
    if (c.result != 0) {
      EXPECT_EQ(connection_->queued_blocks(), 0u);
      continue;
    }
    // Takes the whole reply off the socket, so that the next case, and the final reply, start at a
    // clean boundary.
    const std::string reply = read_exactly(client_, c.head + c.body);
    EXPECT_EQ(reply.compare(0, 17, "RTSP/1.0 200 OK\r\n"), 0) << c.head << "+" << c.body;
    EXPECT_EQ(reply.size(), c.head + c.body);
  }
  // What was refused never reached the wire: the next bytes are a fresh reply.
  usys_smartptr<rtsp_request_context> last = context_with_head(0, 0);
  ASSERT_EQ(send_reply(*last, nullptr), 0);
  const std::string expected = "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(read_exactly(client_, expected.size()), expected);
}

// Each context lacks just one thing, the response or the connection, so each of the two conditions
// is met on its own.
TEST_F(SendReplyTest, NothingToAnswerOnOrWith) {
  usys_smartptr<rtsp_header> request(new rtsp_header);
  usys_smartptr<rtsp_request_context> no_response(
      new rtsp_request_context(connection_.get(), request));
  usys_smartptr<rtsp_request_context> no_connection(new rtsp_request_context(nullptr, request));
  no_connection->response = new rtsp_header;
  EXPECT_EQ(send_reply(*no_response, nullptr), -1);
  EXPECT_EQ(send_reply(*no_connection, nullptr), -1);
  EXPECT_EQ(connection_->queued_blocks(), 0u);
}

TEST(RequestContextTest, HoldsConnectionMessageAndResponse) {
  // No loop is started here; the connection needs a reactor to be built, and the test looks at
  // reference counts only.
  usys_smartptr<usys_reactor> reactor = create_reactor(0);
  usys_smartptr<usys_transceiver> connection(new line_connection(reactor));
  usys_smartptr<rtsp_header> message(new rtsp_header);
  {
    usys_smartptr<rtsp_request_context> context(new rtsp_request_context(connection, message));
    context->response = new rtsp_header;
    // One reference is the test's own pointer, the other the context's.
    EXPECT_EQ(connection->ref_count(), 2);
    EXPECT_EQ(message->ref_count(), 2);
    EXPECT_TRUE(context->response);
    // Reachable as a plain counted object through the shared count base.
    usys_smartptr<usys_smartptr_mtbase> as_base(context.get());
    // The second reference is as_base, which shares the context's own count instead of starting
    // another.
    EXPECT_EQ(context->ref_count(), 2);
  }
  // Leaving the block drops as_base and then the context's last reference, and with the context go
  // its holds on the connection and the message.
  EXPECT_EQ(connection->ref_count(), 1);
  EXPECT_EQ(message->ref_count(), 1);
}

}  // namespace
