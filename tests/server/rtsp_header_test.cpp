// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtsp_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using fields = std::map<std::string, std::string>;

// Feeds raw RTSP bytes to rtsp_header::parse and compares the fields it fills, then goes the other
// way and checks the exact text serialize writes. A table of parse_case rows drives one
// parameterised test, where whole stands for the input's own length and resolve turns it into a
// number. The later tests cover malformed fields, interleaved frames, cut-off input, output
// buffers that are too small, and the field setters of TEXT_PROTOCOL. Tests share only constants
// and helpers and build their own header objects, so they can run in any order.
constexpr int32_t whole = -1000;  // stands for the length of the input

struct parse_case {
  const char* name;
  // Rows with a zero byte build the string with an explicit length, since a plain literal would
  // end at that byte.
  std::string input;
  // Bytes consumed, 0 when the start line cannot be read, or -1 when a line after it is broken.
  // IncompleteHead expects 49: 21 for the start line, 9 for CSeq and 19 for Content-Length, with
  // their line breaks; the unfinished User-Agent line is left out.
  int32_t result;
  // Stays 0 until the blank line that ends the head has been read, so a positive result alone does
  // not mean a complete head: StartLineOnly has result 18 and head length 0.
  int32_t head_length;
  int32_t kind;
  int32_t method;
  std::string uri;
  // Major number in the high 16 bits, minor in the low: RTSP/2.1 gives 0x00020001.
  uint32_t version;  // request or response version, by kind
  int32_t status_code;
  std::string reason;
  // For an interleaved frame this is the payload length from its third and fourth bytes, high byte
  // first: 0x00 0x10 gives 16. In a text head a negative value becomes 0 and a huge one stops at
  // 2147483647.
  int32_t content_length;
  // Compared as a whole map, so a field stored by mistake fails the row just as a missing one
  // does.
  fields headers;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// parse_case.
void PrintTo(const parse_case& c, std::ostream* os) { *os << c.name; }

// Works because no row expects a real -1000: an error of -1 or a count such as 49 passes through
// unchanged.
int32_t resolve(int32_t expected, const std::string& input) {
  return expected == whole ? static_cast<int32_t>(input.size()) : expected;
}

// One row a line, in the order of the fields.
// clang-format off
const std::vector<parse_case> parse_cases = {
    {"Options", "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n", whole, whole, 1, 1, "*", 0x00010000, 200, "", 0,
     {{"CSeq", "2"}}},
    {"MethodIgnoresCase", "options * RTSP/1.0\r\nCSeq: 2\r\n\r\n", whole, whole, 1, 1, "*", 0x00010000, 200, "", 0,
     {{"CSeq", "2"}}},
    {"UnknownMethod", "FOO * RTSP/1.0\r\nCSeq: 2\r\n\r\n", whole, whole, 1, 0, "*", 0x00010000, 200, "", 0,
     {{"CSeq", "2"}}},
    {"Teardown", "TEARDOWN rtsp://10.0.0.2/live RTSP/2.1\r\nCSeq: 9\r\n\r\n", whole, whole, 1, 7,
     "rtsp://10.0.0.2/live", 0x00020001, 200, "", 0, {{"CSeq", "9"}}},
    {"BlanksBetweenWords", "PLAY \t * \t RTSP/1.0 trailing\r\nCSeq: 1\r\n\r\n", whole, whole, 1, 5, "*",
     0x00010000, 200, "", 0, {{"CSeq", "1"}}},
    {"Response", "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", whole, whole, 2, 0, "", 0x00010000, 200, "OK", 0,
     {{"CSeq", "3"}}},
    {"ResponseEmptyReason", "RTSP/1.0 454 \r\nCSeq: 3\r\n\r\n", whole, whole, 2, 0, "", 0x00010000, 454, "", 0,
     {{"CSeq", "3"}}},
    {"SessionLineTrimmed", "PLAY * RTSP/1.0\r\n  Session :   12345678 ; timeout=60  \r\n\r\n", whole, whole, 1, 5,
     "*", 0x00010000, 200, "", 0, {{"Session", "12345678 ; timeout=60"}}},
    {"TabsAndLaterColonsKept", "SETUP * RTSP/1.0\r\nRange:\tnpt=0:1\t\r\n\r\n", whole, whole, 1, 4, "*", 0x00010000,
     200, "", 0, {{"Range", "\tnpt=0:1\t"}}},
    {"ContentLengthAnyCase", "ANNOUNCE * RTSP/1.0\r\ncontent-length: 12\r\n\r\n", whole, whole, 1, 3, "*",
     0x00010000, 200, "", 12, {{"Content-Length", "12"}}},
    {"NegativeContentLength", "ANNOUNCE * RTSP/1.0\r\nContent-LENGTH: -5\r\n\r\n", whole, whole, 1, 3, "*",
     0x00010000, 200, "", 0, {}},
    {"HugeContentLengthSaturates", "ANNOUNCE * RTSP/1.0\r\nContent-Length: 99999999999\r\n\r\n", whole, whole, 1, 3,
     "*", 0x00010000, 200, "", 2147483647, {{"Content-Length", "2147483647"}}},
    {"EmptyValueAddsNothing", "OPTIONS * RTSP/1.0\r\nFoo:\r\nCSeq: 4\r\n\r\n", whole, whole, 1, 1, "*", 0x00010000,
     200, "", 0, {{"CSeq", "4"}}},
    {"EmptyValueReplaces", "OPTIONS * RTSP/1.0\r\nCSeq: 4\r\nCSeq:  \r\n\r\n", whole, whole, 1, 1, "*", 0x00010000,
     200, "", 0, {{"CSeq", ""}}},
    {"NamesAreCaseSensitive", "OPTIONS * RTSP/1.0\r\nCSeq: 4\r\ncseq: 5\r\n\r\n", whole, whole, 1, 1, "*",
     0x00010000, 200, "", 0, {{"CSeq", "4"}, {"cseq", "5"}}},
    {"EmptyLineAfterStartLine", "OPTIONS * RTSP/1.0\r\n\r\nCSeq: 5\r\n\r\n", whole, whole, 1, 1, "*", 0x00010000, 200,
     "", 0, {{"CSeq", "5"}}},
    // A line break inside a field would be echoed as a line of its own: the
    // field is dropped and the head marked malformed (answered 400).
    {"BareLineFeedInAValueDropsTheField", "OPTIONS * RTSP/1.0\r\nA: b\nc\r\n\r\n", whole, whole, 1, 1, "*",
     0x00010000, 200, "", 0, {}},
    {"LineWithoutColonSpoilsTheNextField", "OPTIONS * RTSP/1.0\r\nJunk\r\nCSeq: 1\r\n\r\n", whole, whole, 1, 1,
     "*", 0x00010000, 200, "", 0, {}},
    {"StartLineOnly", "OPTIONS * RTSP/1.0", 18, 0, 1, 1, "*", 0x00010000, 200, "", 0, {}},
    {"IncompleteHead", "DESCRIBE * RTSP/1.0\r\nCSeq: 6\r\nContent-Length: 7\r\nUser-Agent: x", 49, 0, 1, 2, "*",
     0x00010000, 200, "", 7, {{"CSeq", "6"}, {"Content-Length", "7"}}},
    {"IncompleteBeforeLineFeed", "OPTIONS * RTSP/1.0\r\nCSeq: 6\r", 20, 0, 1, 1, "*", 0x00010000, 200, "", 0, {}},
    {"CarriageReturnWithoutLineFeed", "OPTIONS * RTSP/1.0\r\nCSeq: 7\rX\n\r\n", -1, 0, 1, 1, "*", 0x00010000, 200, "",
     0, {}},
    {"EmptyLineWithoutLineFeed", "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\rX", -1, 0, 1, 1, "*", 0x00010000, 200, "", 0,
     {{"CSeq", "7"}}},
    {"ColonWithEmptyName", "OPTIONS * RTSP/1.0\r\n  : x\r\n\r\n", -1, 0, 1, 1, "*", 0x00010000, 200, "", 0, {}},
    {"Interleaved", std::string("$\x01\x00\x10", 4) + std::string(16, 'p'), 4, 4, 1, 13, "", 0, 200, "", 16, {}},
    {"InterleavedHeadOnly", std::string("$\x02\xff\xff", 4), 4, 4, 1, 13, "", 0, 200, "", 65535, {}},
    {"InterleavedShort", std::string("$\x00", 2), 0, 0, 0, 0, "", 0, 200, "", 0, {}},
    {"StartsWithSpace", " OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, 0, 0, 0, "", 0, 200, "", 0, {}},
    {"MethodNotEnded", "OPTIONS", 0, 0, 0, 0, "", 0, 200, "", 0, {}},
    {"UriNotEnded", "OPTIONS *", 0, 0, 1, 1, "", 0, 200, "", 0, {}},
    {"OtherProtocol", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, 0, 1, 0, "/", 0, 200, "", 0, {}},
    {"VersionTooShort", "OPTIONS * RTS\r\nCSeq: 1\r\n\r\n", 0, 0, 1, 1, "*", 0, 200, "", 0, {}},
    {"VersionWithoutMinor", "OPTIONS * RTSP/1\r\nCSeq: 1\r\n\r\n", 0, 0, 1, 1, "*", 0, 200, "", 0, {}},
    {"StatusNotThreeBytes", "RTSP/1.0 2000 OK\r\nCSeq: 1\r\n\r\n", 0, 0, 2, 0, "", 0x00010000, 200, "", 0, {}},
    {"StatusNotEnded", "RTSP/1.0 200\r\nCSeq: 1\r\n\r\n", 0, 0, 2, 0, "", 0x00010000, 200, "", 0, {}},
};
// clang-format on

class ParseTest : public testing::TestWithParam<parse_case> {};

TEST_P(ParseTest, FieldsAndResult) {
  const parse_case& c = GetParam();
  rtsp_header h;
  const int32_t result = h.parse(c.input.data(), static_cast<int32_t>(c.input.size()));
  EXPECT_EQ(result, resolve(c.result, c.input));
  EXPECT_EQ(h.head_length, resolve(c.head_length, c.input));
  EXPECT_EQ(h.kind, c.kind);
  EXPECT_EQ(h.method, c.method);
  EXPECT_EQ(h.uri, c.uri);
  EXPECT_EQ(h.kind == 2 ? h.response_version : h.request_version, c.version);
  EXPECT_EQ(h.status_code, c.status_code);
  EXPECT_EQ(h.reason, c.reason);
  EXPECT_EQ(h.content_length, c.content_length);
  EXPECT_EQ(h.headers, c.headers);
  // Rows with a result of 0 or -1 leave parse_pos unchecked.
  if (result > 0) {
    EXPECT_EQ(h.parse_pos, result);
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, ParseTest, testing::ValuesIn(parse_cases),
                         [](const testing::TestParamInfo<parse_case>& info) {
                           return info.param.name;
                         });

// A refused field does not stop the parse: the result stays positive, head_length is set, and
// malformed is what tells the caller. The first row loses its whole CSeq field, since the bare
// line feed is part of a value that runs up to the CR LF, yet the A field after it is kept.
TEST(ParseTest, FieldWithAControlCharacterMarksTheHeadAndIsNotStored) {
  const struct {
    const char* text;
    // False only for the row with a tab, a control character that a value may hold.
    bool malformed;
    const char* cseq;
    const char* a;
  } cases[] = {
      {"OPTIONS * RTSP/1.0\r\nCSeq: 7\nX: y\r\nA: b\r\n\r\n", true, "", "b"},
      {"OPTIONS * RTSP/1.0\r\nCSeq: 7\r\nA\x01: b\r\n\r\n", true, "7", ""},
      {"OPTIONS * RTSP/1.0\r\nCSeq: 7\r\nA: \x1b\r\n\r\n", true, "7", ""},
      {"OPTIONS * RTSP/1.0\r\nCSeq: 7\r\nA: b\tc\r\n\r\n", false, "7", "b\tc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    rtsp_header head;
    ASSERT_GT(head.parse(c.text, int32_t(std::strlen(c.text))), 0);
    EXPECT_NE(head.head_length, 0);
    EXPECT_EQ(head.malformed, c.malformed);
    EXPECT_EQ(head.get_header("CSeq"), c.cseq);
    EXPECT_EQ(head.get_header("A"), c.a);
  }
}

// Four bytes are enough: 0x24 is the dollar sign, then comes channel 1, then the length 0x0010.
// parse returns 4 although the 16 payload bytes are not there, so it consumes the frame's head
// alone.
TEST(ParseFrameTest, InterleavedFrameCarriesChannel) {
  const unsigned char frame[] = {0x24, 0x01, 0x00, 0x10};
  rtsp_header h;
  ASSERT_EQ(h.parse(frame, sizeof frame), 4);
  EXPECT_EQ(h.channel, 1);
}

// Null data or a length of zero or less gives -1, which keeps such a call apart from the 0 of a
// start line that has not fully arrived.
TEST(ParseFrameTest, NoBytesIsAnError) {
  rtsp_header h;
  EXPECT_EQ(h.parse(nullptr, 10), -1);
  EXPECT_EQ(h.parse("OPTIONS", 0), -1);
  EXPECT_EQ(h.parse("OPTIONS", -3), -1);
}

// Each prefix sits in a buffer of exactly its length, so a read past the end
// shows under the address sanitizer.
TEST(ParseFrameTest, EveryPrefixOfARequestWaits) {
  const std::string request =
      "SETUP rtsp://192.168.1.20/live/streamid=1 RTSP/1.0\r\nCSeq: 4\r\n"
      "Transport: RTP/AVP;unicast;client_port=5000-5001\r\nContent-Length: 3\r\n\r\n";
  // Starts at 1 because a length of 0 is an error, and stops one byte short of the full request.
  for (size_t n = 1; n < request.size(); ++n) {
    std::vector<char> exact(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(n));
    rtsp_header h;
    EXPECT_GE(h.parse(exact.data(), static_cast<int32_t>(n)), 0) << n;
    EXPECT_EQ(h.head_length, 0) << n;
  }
  rtsp_header h;
  EXPECT_EQ(h.parse(request.data(), static_cast<int32_t>(request.size())),
            static_cast<int32_t>(request.size()));
  EXPECT_EQ(h.content_length, 3);
}

// The fields are set in a different order from sample_response_text, so a match also shows that
// serialize writes them sorted. No version is set here, and the text still reads RTSP/1.0.
rtsp_header sample_response() {
  rtsp_header h;
  h.kind = 2;
  h.status_code = 200;
  h.reason = "OK";
  h.set_header("Server", "zorvex");
  h.set_header("Date", "Tue, 22 Dec 2026 17:00:00 GMT");
  h.set_header("CSeq", "3");
  return h;
}

const char sample_response_text[] =
    "RTSP/1.0 200 OK\r\nCSeq: 3\r\nDate: Tue, 22 Dec 2026 17:00:00 GMT\r\nServer: zorvex\r\n\r\n";

// serialize needs one byte more than it reports: with a size of len the characters would fit but
// the terminator would not, so the answer is text_does_not_fit.
TEST(SerializeTest, ResponseFitsOnlyWithRoomForTheTerminator) {
  const rtsp_header h = sample_response();
  const uint32_t len = sizeof sample_response_text - 1;
  struct fit_case {
    uint32_t size;
    int32_t result;
  };
  for (const fit_case& c :
       {fit_case{len + 1, static_cast<int32_t>(len)}, fit_case{len, text_does_not_fit},
        fit_case{len + 100, static_cast<int32_t>(len)}, fit_case{10, text_does_not_fit},
        fit_case{0, text_does_not_fit}}) {
    // One guard byte past the size handed over; it also keeps data() pointing at real storage when
    // the size is 0.
    std::vector<char> buffer(c.size + 1, '#');
    EXPECT_EQ(h.serialize(buffer.data(), c.size), c.result) << c.size;
    if (c.result > 0) {
      EXPECT_STREQ(buffer.data(), sample_response_text);
    }
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer of " << c.size;
  }
  EXPECT_EQ(h.serialize(nullptr, 1024), text_does_not_fit);
}

// Byte order puts capitals before small letters, so accept comes after Transport.
TEST(SerializeTest, RequestFieldsInByteOrder) {
  rtsp_header h;
  h.kind = 1;
  h.method = rtsp_method_setup;
  h.uri = "rtsp://10.0.0.1/live/streamid=1";
  h.request_version = 0x00010000;
  h.set_header("Transport", "RTP/AVP;unicast;client_port=5000-5001");
  h.set_header("accept", "application/sdp");
  h.set_content_length(0);
  h.set_header("CSeq", "5");
  char buffer[512];
  const int32_t n = h.serialize(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n > 0 ? n : 0)),
            "SETUP rtsp://10.0.0.1/live/streamid=1 RTSP/1.0\r\nCSeq: 5\r\nContent-Length: 0\r\n"
            "Transport: RTP/AVP;unicast;client_port=5000-5001\r\naccept: application/sdp\r\n\r\n");
  EXPECT_EQ(h.head_length, 0);
}

// The round trip is exact only because the text already has the form serialize writes: names in
// byte order, one space after the colon and no blanks to trim.
TEST(SerializeTest, ParsedRequestComesBackTheSame) {
  const std::string text =
      "DESCRIBE rtsp://h/live RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 2\r\n\r\n";
  rtsp_header h;
  ASSERT_EQ(h.parse(text.data(), static_cast<int32_t>(text.size())),
            static_cast<int32_t>(text.size()));
  char buffer[256];
  const int32_t n = h.serialize(buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), text);
}

TEST(HeaderFieldsTest, ContentLengthField) {
  struct length_case {
    const char* name;
    bool transfer_encoding;
    int32_t n;
    int32_t content_length;
    const char* field;  // null: no Content-Length field
  };
  const length_case cases[] = {
      {"Negative", false, -1, 0, nullptr},
      {"Zero", false, 0, 0, "0"},
      {"Body", false, 300, 300, "300"},
      {"ChunkedNegative", true, -1, 0, nullptr},
      {"ChunkedKeepsLengthOnly", true, 300, 300, nullptr},
  };
  for (const length_case& c : cases) {
    TEXT_PROTOCOL t;
    // Starts from a real length, so the rows also show that a later call replaces or removes the
    // earlier field instead of leaving 17 behind.
    t.set_content_length(17);
    // With Transfer-Encoding set, content_length keeps the number but the Content-Length field
    // goes, so the head does not carry both.
    if (c.transfer_encoding) t.set_header("Transfer-Encoding", "chunked");
    t.set_content_length(c.n);
    EXPECT_EQ(t.content_length, c.content_length) << c.name;
    EXPECT_EQ(t.headers.count("Content-Length"), c.field ? 1u : 0u) << c.name;
    if (c.field) {
      EXPECT_EQ(t.get_header("Content-Length"), c.field) << c.name;
    }
  }
}

// Content-Length is the exception to exact names: set here with other capitals, it is stored under
// its usual spelling and also sets content_length.
TEST(HeaderFieldsTest, LookupIsExact) {
  TEXT_PROTOCOL t;
  t.set_header("CSeq", "1");
  t.set_header("content-LENGTH", "42");
  EXPECT_EQ(t.get_header("CSeq"), "1");
  EXPECT_EQ(t.get_header("cseq"), "");
  EXPECT_EQ(t.get_header("Content-Length"), "42");
  EXPECT_EQ(t.headers.count("content-LENGTH"), 0u);
  EXPECT_EQ(t.content_length, 42);
}

// The reference count belongs to the object, not to its contents. If the copy took over the
// original's count of 1, its own smart pointer would raise it to 2, and releasing that pointer
// would not free the copy.
TEST(HeaderCopyTest, CopyCarriesEveryFieldUncounted) {
  const std::string text =
      "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 8\r\nContent-Length: 4\r\n\r\n";
  usys_smartptr<rtsp_header> original(new rtsp_header);
  ASSERT_GT(original->parse(text.data(), static_cast<int32_t>(text.size())), 0);
  usys_smartptr<rtsp_header> copy(new rtsp_header(*original));
  EXPECT_EQ(copy->ref_count(), 1);
  EXPECT_EQ(copy->kind, 2);
  EXPECT_EQ(copy->status_code, 461);
  EXPECT_EQ(copy->reason, "Unsupported Transport");
  EXPECT_EQ(copy->headers, original->headers);
  EXPECT_EQ(copy->head_length, original->head_length);
  EXPECT_EQ(copy->content_length, 4);
  EXPECT_EQ(copy->parse_pos, original->parse_pos);
}

}  // namespace
