// SPDX-License-Identifier: LGPL-2.1-or-later
// Framing of the RTSP byte stream and the idle rule, on real loopback
// connections where the split of the bytes matters.
#include "server/rtsp_transceiver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lattice/core/usys_data_block.h"
#include "rtsp_loopback.h"
#include "server/rtsp_header.h"

using rtsp_loopback::client;
using rtsp_loopback::eventually;
using rtsp_loopback::request_text;
using rtsp_loopback::response;
using rtsp_loopback::server;

namespace {

struct frame_case {
  const char* name;
  std::string bytes;
  uint32_t length;  // what frame_message answers
};

void PrintTo(const frame_case& row, std::ostream* out) { *out << row.name; }

const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
const std::string with_body = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 10\r\n\r\n";

std::string head_with_lines(int lines) {
  std::string head = "OPTIONS * RTSP/1.0\r\n";
  for (int i = 0; i < lines; ++i) head += "A: b\r\n";
  return head + "\r\n";
}
const std::string sixty_four_lines = head_with_lines(64);

// A complete head just below the cap.
const std::string long_head =
    "OPTIONS * RTSP/1.0\r\nUser-Agent: " + std::string(rtsp_transceiver::max_head_bytes - 40, 'a') +
    "\r\n\r\n";

const frame_case frame_cases[] = {
    {"FewerThanEightBytesWait", "OPTIONS", 0},
    {"ShortFrameHeadWaits", std::string("$\x01\x00\x02", 4) + "ab", 0},
    {"CompleteRequest", options, static_cast<uint32_t>(options.size())},
    {"CompleteRequestWithMoreBehind", options + options, static_cast<uint32_t>(options.size())},
    {"IncompleteHead", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", 0},
    {"LengthOfIncompleteHeadDoesNotCount", "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 10\r\n", 0},
    // The head goes first; its body is dropped as it arrives.
    {"HeadAndBody", with_body + "volu", static_cast<uint32_t>(with_body.size())},
    {"InterleavedFrame", std::string("$\x01\x00\x14", 4) + std::string(20, 'x'), 24},
    {"InterleavedFrameStillArriving", std::string("$\x00\x01\x00", 4) + "abcd", 4 + 256},
    {"UnacceptableStartLineWaits", "HELLO WORLD\r\n\r\n", 0},
    {"EmptyHeaderNameFails", "OPTIONS * RTSP/1.0\r\n: value\r\n\r\n",
     rtsp_transceiver::framing_error},
    {"CarriageReturnWithoutLineFeedFails", "OPTIONS * RTSP/1.0\r\nCSeq: 1\rX\r\n\r\n",
     rtsp_transceiver::framing_error},
    {"HeadStillIncompleteAtTheCapFails",
     "OPTIONS * RTSP/1.0\r\n" + std::string(rtsp_transceiver::max_head_bytes, 'x'),
     rtsp_transceiver::framing_error},
    {"UnacceptableStartLineAtTheCapFails", std::string(rtsp_transceiver::max_head_bytes, 'x'),
     rtsp_transceiver::framing_error},
    {"LongHeadUnderTheCap", long_head, static_cast<uint32_t>(long_head.size())},
    {"OversizedBodyFails", "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 8388609\r\n\r\n",
     rtsp_transceiver::framing_error},
    {"SixtyFourHeaderLines", sixty_four_lines, static_cast<uint32_t>(sixty_four_lines.size())},
    {"SixtyFiveHeaderLinesFail", head_with_lines(65), rtsp_transceiver::framing_error},
    {"NameOfMoreThan128BytesFails",
     "OPTIONS * RTSP/1.0\r\n" + std::string(129, 'n') + ": v\r\n\r\n",
     rtsp_transceiver::framing_error},
    {"BodyAtTheLimit", "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 4096\r\n\r\n", 50},
    // Closed before any body byte arrives, so nothing is reserved for it.
    {"BodyAboveTheLimitFails", "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 4097\r\n\r\n",
     rtsp_transceiver::framing_error},
    {"AnnouncedMegabytesFail", "DESCRIBE * RTSP/1.0\r\nContent-Length: 8388000\r\n\r\n",
     rtsp_transceiver::framing_error},
};

class FrameMessageTest : public testing::TestWithParam<frame_case> {};

}  // namespace

TEST_P(FrameMessageTest, LengthOfTheNextMessage) {
  const frame_case& row = GetParam();
  usys_smartptr<rtsp_transceiver> connection(
      new rtsp_transceiver(usys_smartptr<usys_reactor>(), 0, 1024));
  usys_block_handle input(new usys_data_block(static_cast<uint32_t>(row.bytes.size() + 1)));
  input->append(row.bytes.data(), static_cast<uint32_t>(row.bytes.size()));
  usys_message_handle message;
  EXPECT_EQ(connection->frame_message(input, message), row.length);
  const bool framed = row.length != 0 && row.length != rtsp_transceiver::framing_error;
  const bool body_follows = row.bytes.find("Content-Length") != std::string::npos;
  EXPECT_EQ(static_cast<bool>(message), framed && !body_follows);
  EXPECT_EQ(input->length(), row.bytes.size());  // framing never consumes
}

INSTANTIATE_TEST_SUITE_P(Inputs, FrameMessageTest, testing::ValuesIn(frame_cases),
                         [](const testing::TestParamInfo<frame_case>& info) {
                           return info.param.name;
                         });

// The head is taken at once and the body in the pieces it arrives in, so no
// room is kept for it; the request is handed on with its last byte.
TEST(FrameMessageTest, BodyIsDroppedAsItArrives) {
  usys_smartptr<rtsp_transceiver> connection(
      new rtsp_transceiver(usys_smartptr<usys_reactor>(), 0, 1024));
  usys_block_handle input(new usys_data_block(256));
  usys_message_handle message;
  input->append(with_body.data(), static_cast<uint32_t>(with_body.size()));
  ASSERT_EQ(connection->frame_message(input, message), with_body.size());
  EXPECT_FALSE(message);
  input->advance_read(static_cast<uint32_t>(with_body.size()));
  input->append("volum", 5);
  ASSERT_EQ(connection->frame_message(input, message), 5u);
  EXPECT_FALSE(message);
  input->advance_read(5);
  // The rest of the body and the next request in one read.
  input->append("e: 10", 5);
  input->append(options.data(), static_cast<uint32_t>(options.size()));
  ASSERT_EQ(connection->frame_message(input, message), 5u);
  ASSERT_TRUE(message);
  EXPECT_EQ(static_cast<rtsp_header*>(message.get())->method, rtsp_method_set_parameter);
  input->advance_read(5);
  usys_message_handle next;
  EXPECT_EQ(connection->frame_message(input, next), options.size());
  EXPECT_TRUE(next);
}

// A head read in pieces ends as if read at once, whatever the split.
TEST(FrameMessageTest, HeadInPiecesEndsAsInOnePiece) {
  const std::string request =
      "SETUP rtsp://h/live/streamid=1 RTSP/1.0\r\n\r\nCSeq: 4\r\nNoColon\r\n"
      "Transport: RTP/AVP;unicast;client_port=5000-5001\r\nX:  a b \r\n\r\n";
  rtsp_header whole;
  ASSERT_EQ(whole.parse(request.data(), static_cast<int32_t>(request.size())),
            static_cast<int32_t>(request.size()));
  for (size_t piece = 1; piece <= 7; ++piece) {
    SCOPED_TRACE(piece);
    usys_smartptr<rtsp_transceiver> connection(
        new rtsp_transceiver(usys_smartptr<usys_reactor>(), 0, 1024));
    usys_block_handle input(new usys_data_block(256));
    usys_message_handle message;
    uint32_t framed = 0;
    for (size_t at = 0; at < request.size() && framed == 0; at += piece) {
      input->append(request.data() + at,
                    static_cast<uint32_t>(std::min(piece, request.size() - at)));
      framed = connection->frame_message(input, message);
    }
    ASSERT_EQ(framed, request.size());
    ASSERT_TRUE(message);
    const rtsp_header& head = *static_cast<rtsp_header*>(message.get());
    EXPECT_EQ(head.headers, whole.headers);
    EXPECT_EQ(head.uri, whole.uri);
    EXPECT_EQ(head.head_length, whole.head_length);
  }
}

TEST(FrameMessageTest, NoInputBlockIsAFramingError) {
  usys_smartptr<rtsp_transceiver> connection(
      new rtsp_transceiver(usys_smartptr<usys_reactor>(), 0, 1024));
  usys_message_handle message;
  EXPECT_EQ(connection->frame_message(usys_block_handle(), message),
            rtsp_transceiver::framing_error);
}

// Each row: the segments a client sends (each after the server has had the
// previous one) and the CSeq of every response, in order.
struct stream_case {
  const char* name;
  std::vector<std::string> segments;
  std::vector<std::string> answered;
};

void PrintTo(const stream_case& row, std::ostream* out) { *out << row.name; }

class RtspStreamTest : public testing::TestWithParam<stream_case> {};

TEST_P(RtspStreamTest, ResponsesInOrder) {
  const stream_case& row = GetParam();
  server s;
  client c(s.port);
  for (size_t i = 0; i < row.segments.size(); ++i) {
    c.send_text(row.segments[i]);
    // The server must have read every segment alone before the next arrives.
    if (i + 1 < row.segments.size()) {
      EXPECT_TRUE(c.quiet_for(100)) << "after segment " << i;
    }
  }
  for (const std::string& cseq : row.answered) {
    response r;
    ASSERT_TRUE(c.read_response(r)) << "no response with CSeq " << cseq;
    EXPECT_EQ(r["CSeq"], cseq);
  }
  EXPECT_TRUE(c.quiet_for(100));
}

const stream_case stream_cases[] = {
    {"HeadSplitInTheMiddle", {"OPTIONS * RTSP/1.0\r\nCS", "eq: 1\r\n\r\n"}, {"1"}},
    {"FirstSevenBytesWait", {"OPTIONS", " * RTSP/1.0\r\nCSeq: 1\r\n\r\n"}, {"1"}},
    {"SplitAfterContentLength",
     {"SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 10\r\n",
      "\r\nvolume: 10" + request_text("OPTIONS", 2)},
     {"1", "2"}},
    {"BodyInItsOwnSegment",
     {"SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\nvol",
      "ume: 10" + request_text("OPTIONS", 2)},
     {"1", "2"}},
    {"TwoRequestsInOneSegment",
     {request_text("OPTIONS", 1) + request_text("GET_PARAMETER", 2)},
     {"1", "2"}},
    {"BodyThenNextRequest",
     {"SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\nvolume: 10" +
      request_text("OPTIONS", 2)},
     {"1", "2"}},
    {"InterleavedFrameIgnored",
     {std::string("$\x01\x00\x14", 4) + std::string(20, '\x80') + request_text("OPTIONS", 3)},
     {"3"}},
    {"InterleavedFrameSplit",
     {std::string("$\x01\x00\x14", 4) + "0123456789", "0123456789", request_text("OPTIONS", 4)},
     {"4"}},
    {"UnacceptableStartLineOnlyWaits", {"HELLO WORLD\r\n\r\n", request_text("OPTIONS", 5)}, {}},
};

// Every byte in a segment of its own, the line breaks split too.
std::vector<std::string> trickled(const std::string& text) {
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  return bytes;
}

const stream_case trickle_case = {
    "HeadTrickledAByteAtATime", trickled("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"), {"1"}};

INSTANTIATE_TEST_SUITE_P(Trickle, RtspStreamTest, testing::Values(trickle_case),
                         [](const testing::TestParamInfo<stream_case>& info) {
                           return info.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(Segments, RtspStreamTest, testing::ValuesIn(stream_cases),
                         [](const testing::TestParamInfo<stream_case>& info) {
                           return info.param.name;
                         });

// The connection ends without a response for bytes that cannot be a message.
class RtspMalformedTest : public testing::TestWithParam<std::string> {};

TEST_P(RtspMalformedTest, ConnectionClosedWithoutResponse) {
  server s;
  client c(s.port);
  c.send_text(request_text("OPTIONS", 1));
  response first;
  ASSERT_TRUE(c.read_response(first));
  c.send_text(GetParam());
  EXPECT_TRUE(c.closed_by_server());
}

std::string malformed_name(const testing::TestParamInfo<std::string>& info) {
  static const char* const names[] = {"EmptyName", "CarriageReturnAlone", "EndlessHead"};
  return names[info.index];
}

std::string endless_head() {
  std::string head = "OPTIONS * RTSP/1.0\r\n";
  while (head.size() <= rtsp_transceiver::max_head_bytes) head += "X-Filler: 0123456789\r\n";
  return head;
}

INSTANTIATE_TEST_SUITE_P(Heads, RtspMalformedTest,
                         testing::Values("OPTIONS * RTSP/1.0\r\n: empty name\r\n\r\n",
                                         "OPTIONS * RTSP/1.0\r\nCSeq: 2\rX\r\n\r\n",
                                         endless_head()),
                         malformed_name);

struct idle_case {
  const char* name;
  int32_t last_receive;
  int32_t now;
  int32_t limit;
  bool expired;
};

void PrintTo(const idle_case& row, std::ostream* out) { *out << row.name; }

class IdleRuleTest : public testing::TestWithParam<idle_case> {};

TEST_P(IdleRuleTest, ExpiresOnlyAfterMoreThanTheLimit) {
  const idle_case& row = GetParam();
  EXPECT_EQ(rtsp_transceiver_with_timeout::idle_expired(row.last_receive, row.now, row.limit),
            row.expired);
}

INSTANTIATE_TEST_SUITE_P(
    Times, IdleRuleTest,
    testing::Values(idle_case{"JustReceived", 1000, 1000, 270, false},
                    idle_case{"ExactlyTheLimit", 1000, 1270, 270, false},
                    idle_case{"OneSecondMore", 1000, 1271, 270, true},
                    idle_case{"AcrossTheClockWrap", INT32_MAX - 10, INT32_MIN + 300, 270, true},
                    idle_case{"BeforeTheWrapLimit", INT32_MAX - 10, INT32_MIN + 200, 270, false}),
    [](const testing::TestParamInfo<idle_case>& info) { return info.param.name; });

// A short rule set by the test stands in for 270 seconds.
TEST(RtspIdleTest, SilentClientsAreClosed) {
  server s(rtsp_idle_rule{100, 1});
  client silent(s.port);
  client half(s.port);
  half.send_text("OPTIO");  // waits for more bytes, and then for too long
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
}

// Every request renews the connection, whatever its session does.
TEST(RtspIdleTest, ClientThatKeepsTalkingStaysConnected) {
  server s(rtsp_idle_rule{100, 2});
  client talking(s.port);
  client silent(s.port);
  int cseq = 0;
  // quiet_for ends early when the silent client's connection ends.
  while (silent.quiet_for(100)) {
    ASSERT_EQ(talking.request(request_text("GET_PARAMETER", ++cseq)).status_line,
              "RTSP/1.0 200 OK");
  }
  EXPECT_TRUE(silent.closed_by_server());
  // Past the limit for the silent client: the talking one is still served.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(talking.request(request_text("GET_PARAMETER", ++cseq)).status_line,
              "RTSP/1.0 200 OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

TEST(RtspIdleTest, DefaultRuleKeepsAQuietClient) {
  server s;
  client c(s.port);
  EXPECT_TRUE(c.quiet_for(300));
  EXPECT_EQ(c.request(request_text("OPTIONS", 1)).status_line, "RTSP/1.0 200 OK");
}

// A client that never completes a request cannot hold its connection: a
// trickled head is cut off at the first-request deadline.
TEST(RtspDeadlineTest, ConnectionWithoutACompleteRequestIsClosed) {
  server s(rtsp_idle_rule{100, 270, 1, 20});
  client trickling(s.port);
  client served(s.port);
  ASSERT_EQ(served.request(request_text("OPTIONS", 1)).status_line, "RTSP/1.0 200 OK");
  trickling.send_text("OPTIO");
  EXPECT_TRUE(trickling.closed_by_server());
  // One request is enough: afterwards only the idle rule applies.
  EXPECT_TRUE(served.quiet_for(1500));
  EXPECT_EQ(served.request(request_text("OPTIONS", 2)).status_line, "RTSP/1.0 200 OK");
}

// A client that pipelines requests and never reads makes the server's output
// stall; it is dropped with its queue instead of being kept for ever.
TEST(RtspDeadlineTest, ClientThatStopsReadingIsDroppedWithItsQueue) {
  server s(rtsp_idle_rule{100, 270, 10, 1});
  rtsp_loopback::store_parameter_sets();
  const int hog = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 2048;
  ::setsockopt(hog, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(s.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(hog, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string pipelined;
  for (int cseq = 1; cseq <= 200; ++cseq) pipelined += request_text("DESCRIBE", cseq);
  ASSERT_EQ(::send(hog, pipelined.data(), pipelined.size(), MSG_NOSIGNAL),
            ssize_t(pipelined.size()));

  client reader(s.port);
  EXPECT_TRUE(eventually([&] { return s.connections() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(reader.request(request_text("OPTIONS", 1)).status_line, "RTSP/1.0 200 OK");
  ::close(hog);
}
