// SPDX-License-Identifier: LGPL-2.1-or-later
// Digest authentication: the Authorization parser, the credentials file and
// its checks, nonce expiry, the response check against RFC 2617's example and
// what ffmpeg and GStreamer sent, and the constant-time comparison.
#include "server/digest_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/md5_hex.h"
#include "util/encoding.h"
#include "util/md5.h"

namespace {

using test_support::md5_hex;

// A guard for one user, password "secret", realm "camera".
digest_credentials one_user(const std::string& user = "viewer", const std::string& realm = "camera",
                            const std::string& password = "secret") {
  // The credentials hold HA1, the MD5 of user, realm and password joined by colons, so the
  // password itself is not in the line. The defaults give "viewer:camera:" followed by the 32
  // digits of md5_hex("viewer:camera:secret").
  const std::string line = user + ":" + realm + ":" + md5_hex(user + ":" + realm + ":" + password);
  digest_credentials credentials;
  // Going through the parser, not filling the map by hand, keeps the guard's input in the form a
  // file would give. The line has no newline at its end, so the parser must also take a last line
  // that is not terminated.
  parse_credentials(line.data(), line.size(), credentials);
  return credentials;
}

// What a client sends, computed the way RFC 2617 says.
std::string authorization(const std::string& nonce, const std::string& method,
                          const std::string& uri, const std::string& password = "secret",
                          const std::string& user = "viewer", const std::string& realm = "camera") {
  // The same digest that one_user puts in its line, so with the defaults of both helpers the two
  // sides agree. A test gets a wrong password, user or realm by passing another value here.
  const std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
  // The form without qop: MD5 of HA1, nonce and HA2, where HA2 is the MD5 of method and URI. A
  // request with qop=auth hashes more fields, and the test for it builds its own response.
  const std::string response = md5_hex(ha1 + ":" + nonce + ":" + md5_hex(method + ":" + uri));
  // The value ends with the closing quote of the response, so a test can append ", name=value" to
  // it. Nothing is escaped: a quote or backslash in an argument would change how the value parses.
  return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", response=\"" + response + "\"";
}

// Addresses are plain integers here, so client + 1 stands for a different host, 127.0.0.2.
constexpr uint32_t client = 0x7F000001;  // 127.0.0.1
// The same text has to go into the header and into the request, since the check refuses another
// spelling of the URI. The slash at the end lets a test append a stream name.
const std::string url = "rtsp://127.0.0.1:554/";

// ---- the Authorization parser ----------------------------------------------

TEST(ParseAuthorization, TakesWhatTheCommonClientsSend) {
  // The fields as they should be after quotes and escapes are removed. A field the client did not
  // send is expected as an empty string, as in the GStreamer row, which has no algorithm, qop, nc
  // or cnonce.
  struct row {
    const char* value;
    const char* username;
    const char* uri;
    const char* algorithm;
    const char* qop;
    const char* nc;
    const char* cnonce;
  };
  const row rows[] = {
      // ffmpeg 5.1, without and with qop (algorithm and qop quoted).
      {"Digest username=\"u\", realm=\"cam\", nonce=\"abc123\", uri=\"rtsp://127.0.0.1:8554/\", "
       "response=\"d2cd9a276d79fd05e6ce72c818891142\", algorithm=\"MD5\"",
       "u", "rtsp://127.0.0.1:8554/", "MD5", "", "", ""},
      {"Digest username=\"u\", realm=\"cam\", nonce=\"abc123\", uri=\"rtsp://127.0.0.1:8554/\", "
       "response=\"5703d7d17507f7cc363d2197995a4d64\", algorithm=\"MD5\", qop=\"auth\", "
       "cnonce=\"cbd134bad23c4228\", nc=00000001",
       "u", "rtsp://127.0.0.1:8554/", "MD5", "auth", "00000001", "cbd134bad23c4228"},
      // GStreamer 1.22: no algorithm.
      {"Digest username=\"u\", realm=\"cam\", nonce=\"abc123\", uri=\"rtsp://127.0.0.1:8555/\", "
       "response=\"65dafa0f301e4d422e1aa0ed2a159127\"",
       "u", "rtsp://127.0.0.1:8555/", "", "", "", ""},
      // Scheme and names in any case, tokens unquoted, blanks and empty
      // list elements, an escaped quote, unknown fields skipped.
      {"digest USERNAME=\"a\\\"b\",realm=cam ,, nonce = n,uri=rtsp://h/x, Response=ff, "
       "opaque=\"o\"",
       "a\"b", "rtsp://h/x", "", "", "", ""},
  };
  for (const row& r : rows) {
    // A new object for each row, so a field left out of one header cannot show the value of the
    // row before.
    digest_fields f;
    ASSERT_TRUE(parse_authorization(r.value, f)) << r.value;
    EXPECT_EQ(f.username, r.username) << r.value;
    EXPECT_EQ(f.uri, r.uri) << r.value;
    EXPECT_EQ(f.algorithm, r.algorithm) << r.value;
    EXPECT_EQ(f.qop, r.qop) << r.value;
    EXPECT_EQ(f.nc, r.nc) << r.value;
    EXPECT_EQ(f.cnonce, r.cnonce) << r.value;
  }
}

TEST(ParseAuthorization, RefusesWhatIsNotAWholeDigestCredential) {
  // The five fields that must be there. The GStreamer row above parses with just these, so where a
  // row below appends something to them, the refusal comes from what was appended.
  const std::string all = "username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/\", response=\"x\"";
  const std::string rows[] = {
      "",
      "Digest",
      "Digest ",
      "Basic dXNlcjpwYXNz",
      "Digestusername=\"u\"",
      "DigestX " + all,
      "Digest " + all + ", username=\"again\"",                      // a field twice
      "Digest " + all + ", nonce=n2",                                // also unquoted
      "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/\"",  // no response
      "Digest username=\"\", realm=\"r\", nonce=\"n\", uri=\"/\", response=\"x\"",
      "Digest " + all + ", cnonce=\"unterminated",
      "Digest " + all + ", x",     // a name without a value
      "Digest " + all + ", x=",    // an empty token
      "Digest " + all + ", =v",    // a value without a name
      "Digest " + all + " extra",  // no comma between two
      "Digest username=\"u\" \"v\", realm=\"r\", nonce=\"n\", uri=\"/\", response=\"x\"",
      "Digest " + all + ", qop=\"auth\\",  // an escape at the end
  };
  for (const std::string& value : rows) {
    digest_fields f;
    EXPECT_FALSE(parse_authorization(value, f)) << value;
  }
}

// ---- the credentials file -------------------------------------------------

TEST(ParseCredentials, KeepsTheUsersOfTheFirstRealm) {
  // One hash serves several lines below. The parser has no password to compare it with, so it can
  // judge the form of an HA1 but not whether it belongs to the user.
  const std::string ha1 = md5_hex("a:camera:x");
  // Two lines are good: a, ended by CR LF, and b, with capital digits and trailing blanks. The ten
  // from c to j each break one rule, the last of them without a newline. The note and the blank
  // line count as neither users nor skipped lines.
  const std::string text =
      "# owner's note\n"
      "\n"
      "a:camera:" +
      ha1 + "\r\n" + "b:camera:" + std::string(32, 'F') + "  \n" + "c:garden:" + ha1 +
      "\n" +                                       // another realm
      "a:camera:" + std::string(32, '0') + "\n" +  // a user again
      "d:camera:" + ha1.substr(0, 31) + "\n" +     // short HA1
      "e:camera:" + ha1.substr(0, 31) + "g\n" +    // not hexadecimal
      ":camera:" + ha1 + "\n" +                    // no user
      "f::" + ha1 + "\n" +                         // no realm
      "g:ca\"m:" + ha1 + "\n" +                    // a quote in the realm
      "h:camera\n" +                               // two fields
      "i:camera:" + ha1 + ":x\n" +                 // four fields
      "j\x01:camera:" + ha1;                       // a control character
  digest_credentials c;
  parse_credentials(text.data(), text.size(), c);
  // The first good line fixes the realm. HA1 contains the realm and a challenge names a single
  // one, so the user of "garden" could not log in under it.
  EXPECT_EQ(c.realm, "camera");
  ASSERT_EQ(c.ha1_by_user.size(), 2u);
  uint8_t first[md5_digest_size];
  // The size is that of the output: 16 bytes are read from 32 digits.
  ASSERT_TRUE(hex_decode(first, ha1.data(), sizeof first));
  // The second line for a holds zeros, so finding the first hash here shows that a repeated user
  // does not replace the earlier entry.
  EXPECT_TRUE(std::equal(first, first + 16, c.ha1_by_user.at("a").begin()));
  // Capital hexadecimal digits decode too: "FF" gives 0xFF.
  EXPECT_EQ(c.ha1_by_user.at("b")[0], 0xFF);
  // The lines of c, the second a, d, e, the one without a user, f, g, h, i and j.
  EXPECT_EQ(c.skipped_lines, 10u);
}

// Gives each test a new directory of its own and a path in it where no file exists until write()
// is called, so a test can also try a missing file.
class CredentialsFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/vlrtsp-credentials-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/camera.digest";
  }
  void TearDown() override {
    // The file goes first because rmdir fails on a directory that is not empty. A test that wrote
    // no file makes unlink fail, which does not matter here.
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  void write(const std::string& text, mode_t mode) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    // The mode fopen gives a new file depends on the umask of whoever runs the tests; chmod sets
    // exactly the bits the row asks for.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  std::string dir, path;
};

TEST_F(CredentialsFile, LoadsAFileOnlyItsOwnerMayUse) {
  const std::string secret_ha1 = md5_hex("viewer:camera:secret");
  struct row {
    mode_t mode;
    credentials_problem problem;
  };
  // Reading and writing by the group and by others are each tried alone: 0640, 0620, 0604 and
  // 0602. One such bit is enough for a refusal, while the owner's own bits, even execute in 0700,
  // do not matter.
  const row rows[] = {
      {0600, credentials_problem::none},           {0400, credentials_problem::none},
      {0700, credentials_problem::none},           {0640, credentials_problem::open_to_others},
      {0604, credentials_problem::open_to_others}, {0620, credentials_problem::open_to_others},
      {0602, credentials_problem::open_to_others}, {0644, credentials_problem::open_to_others},
      {0666, credentials_problem::open_to_others},
  };
  for (const row& r : rows) {
    write("viewer:camera:" + secret_ha1 + "\n", r.mode);
    digest_credentials c;
    const credentials_result result = load_credentials(path, c);
    EXPECT_EQ(result.problem, r.problem) << std::oct << r.mode;
    // A refused file must leave no user behind, although its one line is valid; otherwise a caller
    // that overlooked the result would still let that user in.
    EXPECT_EQ(c.ha1_by_user.size(), r.problem == credentials_problem::none ? 1u : 0u);
    // The report names the file and the mode, never what the file holds.
    const std::string report = result.describe(path);
    EXPECT_NE(report.find(path), std::string::npos) << report;
    EXPECT_EQ(report.find(secret_ha1), std::string::npos) << report;
    if (r.problem == credentials_problem::open_to_others) {
      char mode[8];
      // Four digits with a leading zero, as in "0640", is how the report must print the mode. The
      // cast gives %o the unsigned int it expects whatever type mode_t is.
      std::snprintf(mode, sizeof mode, "%04o", unsigned(r.mode));
      EXPECT_NE(report.find(mode), std::string::npos) << report;
    }
  }
}

TEST_F(CredentialsFile, RefusesWhatCannotBeUsed) {
  // One object goes through each load in this test, so the check at the end shows that none of the
  // failures left a user in it.
  digest_credentials c;
  // Has to come before the first write, while the path does not exist yet. The result keeps errno,
  // and describe() turns it into the system's text.
  credentials_result missing = load_credentials(path, c);
  EXPECT_EQ(missing.problem, credentials_problem::cannot_open);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_NE(missing.describe(path).find(std::strerror(ENOENT)), std::string::npos);

  // mkdtemp creates the directory with mode 0700, which would pass as a file's mode, so it is the
  // kind of the entry that decides here.
  EXPECT_EQ(load_credentials(dir, c).problem, credentials_problem::not_a_file);

  // An empty file and one whose lines are all malformed end the same way: there is no user to
  // admit.
  write("", 0600);
  EXPECT_EQ(load_credentials(path, c).problem, credentials_problem::no_valid_line);
  write("viewer:camera:not-a-hash\n", 0600);
  EXPECT_EQ(load_credentials(path, c).problem, credentials_problem::no_valid_line);

  // One byte over the limit. The content is a single comment line, which would otherwise be
  // reported as no_valid_line, so too_large shows that the size was looked at.
  write(std::string(credentials_file_limit + 1, '#'), 0600);
  EXPECT_EQ(load_credentials(path, c).problem, credentials_problem::too_large);
  EXPECT_TRUE(c.ha1_by_user.empty());
}

// ---- nonces -------------------------------------------------------------------

TEST(Nonce, CarriesItsTimeAndExpiresAfterTheLifetime) {
  // The lifetime is in seconds, as are the times passed to make_nonce and check_nonce.
  digest_guard guard(one_user(), 60);
  ASSERT_TRUE(guard.admits_anyone());
  const int32_t made = 1000;
  const std::string nonce = guard.make_nonce(client, made);
  // 56 hexadecimal digits are 28 bytes. The first eight digits are the time field, which the tests
  // below cut out and alter.
  EXPECT_EQ(nonce.size(), 56u);
  EXPECT_NE(guard.make_nonce(client, made), nonce);  // random within the second
  struct row {
    int32_t now;
    uint32_t address;
    nonce_state state;
  };
  // The limit is inclusive: made at 1000, the nonce is fresh at 1060, when it is 60 seconds old,
  // and stale at 1061. One from the future is foreign and not fresh, because no nonce of this
  // guard can be younger than zero seconds.
  const row rows[] = {
      {made, client, nonce_state::fresh},       {made + 60, client, nonce_state::fresh},
      {made + 61, client, nonce_state::stale},  {made + 100000, client, nonce_state::stale},
      {made - 1, client, nonce_state::foreign},  // from the future
      {made, client + 1, nonce_state::foreign},  // made for another address
  };
  for (const row& r : rows)
    EXPECT_EQ(guard.check_nonce(nonce, r.address, r.now), r.state) << r.now << " " << r.address;
}

TEST(Nonce, NoneButThisGuardsOwnPassesItsCheck) {
  // Both guards have the same credentials and lifetime, so if one refuses the other's nonce, the
  // check must rest on something each guard makes for itself.
  digest_guard guard(one_user(), 60), other(one_user(), 60);
  const std::string nonce = guard.make_nonce(client, 5);
  std::string tampered = nonce;
  // The last digit of the time field. The length stays 56 and the text stays hexadecimal, so a
  // check of the form alone would let it through.
  tampered[7] = tampered[7] == '0' ? '1' : '0';  // another second
  std::string upper = nonce;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Besides the other guard's nonce and the altered one: 55 digits, 57 digits, nothing, a short
  // value, and the right length with letters that are not hexadecimal. Each must be answered as
  // foreign and not read past its end.
  const std::string rows[] = {
      other.make_nonce(client, 5), tampered, nonce.substr(1), nonce + "0", "", "abc123",
      std::string(56, 'z'),
  };
  for (const std::string& n : rows)
    EXPECT_EQ(guard.check_nonce(n, client, 5), nonce_state::foreign) << n;
  // Hexadecimal in either case is the same bytes.
  EXPECT_EQ(guard.check_nonce(upper, client, 5), nonce_state::fresh);
}

// The time field is offset by a random amount per guard (two guards agree
// by chance once in 2^32), so a nonce does not tell how long the camera ran.
TEST(Nonce, TimeFieldDoesNotTellTheUptime) {
  digest_guard a(one_user(), 60), b(one_user(), 60);
  // Both nonces are made at second 5, so without the offset their first eight digits would be
  // equal.
  EXPECT_NE(a.make_nonce(client, 5).substr(0, 8), b.make_nonce(client, 5).substr(0, 8));
  // At time zero a plain counter would show as eight zeros.
  EXPECT_NE(a.make_nonce(client, 0).substr(0, 8), "00000000");
}

TEST(Nonce, SurvivesTheClockWrapping) {
  digest_guard guard(one_user(), 60);
  // Ten seconds before the largest int32_t. A clock that counts on from there continues at the
  // most negative value, so the age has to come from a difference modulo 2^32 and not from
  // comparing the two times.
  const int32_t before_wrap = INT32_MAX - 10;
  const std::string nonce = guard.make_nonce(client, before_wrap);
  // The sum is made in uint32_t because signed overflow is undefined. INT32_MAX + 20 becomes
  // -2147483629, which is 30 seconds after the nonce was made and within its 60.
  EXPECT_EQ(guard.check_nonce(nonce, client, static_cast<int32_t>(uint32_t(INT32_MAX) + 20u)),
            nonce_state::fresh);
  // 90 seconds after the nonce was made: past the lifetime, and still told apart from a nonce of
  // the future.
  EXPECT_EQ(guard.check_nonce(nonce, client, static_cast<int32_t>(uint32_t(INT32_MAX) + 80u)),
            nonce_state::stale);
}

TEST(Nonce, ChallengeNamesRealmNonceAndAlgorithm) {
  digest_guard guard(one_user(), 60);
  const std::string challenge = guard.challenge(client, 3, false);
  // rfind with position 0 tests for a prefix. This one is 30 characters long, which is where the
  // nonce is cut out below; a longer realm would move it.
  ASSERT_EQ(challenge.rfind("Digest realm=\"camera\", nonce=\"", 0), 0u) << challenge;
  EXPECT_EQ(challenge.substr(challenge.size() - 16), "\", algorithm=MD5");
  const std::string nonce = challenge.substr(30, 56);
  // The nonce in the challenge is one the guard itself takes back for the same address, not just
  // text of the right shape.
  EXPECT_EQ(guard.check_nonce(nonce, client, 3), nonce_state::fresh);
  // The last argument adds stale=TRUE, which tells a client to try again with the new nonce
  // without asking its user for the password.
  const std::string stale = guard.challenge(client, 3, true);
  EXPECT_EQ(stale.substr(stale.size() - 28), "\", algorithm=MD5, stale=TRUE");
}

// ---- the check of a request ------------------------------------------------

TEST(DigestCheck, AcceptsTheRightPasswordForAFreshNonce) {
  digest_guard guard(one_user(), 60);
  const std::string nonce = guard.make_nonce(client, 10);
  EXPECT_EQ(guard.check(authorization(nonce, "DESCRIBE", url), "DESCRIBE", url, client, 12),
            digest_verdict::accepted);
  // No header at all is told apart from a wrong one: a client usually sends its first request
  // without credentials, and that is not a failed guess.
  EXPECT_EQ(guard.check("", "DESCRIBE", url, client, 12), digest_verdict::missing);
}

TEST(DigestCheck, TableOfWhatIsRefusedAndWhatIsStale) {
  digest_guard guard(one_user(), 60);
  const std::string nonce = guard.make_nonce(client, 10);
  const std::string setup = url + "streamid=1";
  // One request and its verdict. The header value is made for one method and URI, while method,
  // uri, address and now describe the request it arrives with, so a row can make the two disagree.
  struct row {
    const char* what;
    std::string value;
    std::string method;
    std::string uri;
    uint32_t address;
    int32_t now;
    digest_verdict verdict;
  };
  const std::string good = authorization(nonce, "DESCRIBE", url);
  // Appended fields are not part of what the response was computed over, so after ",
  // algorithm=MD5" the response is still right and the row tests how the field is handled.
  auto with = [&](const std::string& extra) { return good + extra; };
  // The response counts before the age of the nonce: a wrong password with an expired nonce is
  // refused, and stale is the answer when the response is right. A nonce that is foreign to the
  // guard also gives stale then. The nonce is made at 10, so 70 is its last good second and 71 the
  // first stale one.
  const row rows[] = {
      {"right", good, "DESCRIBE", url, client, 70, digest_verdict::accepted},
      {"expired", good, "DESCRIBE", url, client, 71, digest_verdict::stale},
      {"another address", good, "DESCRIBE", url, client + 1, 10, digest_verdict::stale},
      {"not our nonce", authorization("abc123", "DESCRIBE", url), "DESCRIBE", url, client, 10,
       digest_verdict::stale},
      {"wrong password", authorization(nonce, "DESCRIBE", url, "guess"), "DESCRIBE", url, client,
       10, digest_verdict::refused},
      {"wrong password, expired", authorization(nonce, "DESCRIBE", url, "guess"), "DESCRIBE", url,
       client, 100, digest_verdict::refused},
      {"unknown user", authorization(nonce, "DESCRIBE", url, "secret", "intruder"), "DESCRIBE", url,
       client, 10, digest_verdict::refused},
      {"another realm", authorization(nonce, "DESCRIBE", url, "secret", "viewer", "garden"),
       "DESCRIBE", url, client, 10, digest_verdict::refused},
      {"another method", good, "SETUP", url, client, 10, digest_verdict::refused},
      {"another uri", good, "DESCRIBE", setup, client, 10, digest_verdict::refused},
      {"uri spelled otherwise", good, "DESCRIBE", "rtsp://127.0.0.1/", client, 10,
       digest_verdict::refused},
      {"algorithm MD5", with(", algorithm=MD5"), "DESCRIBE", url, client, 10,
       digest_verdict::accepted},
      {"algorithm md5", with(", algorithm=\"md5\""), "DESCRIBE", url, client, 10,
       digest_verdict::accepted},
      {"algorithm MD5-sess", with(", algorithm=MD5-sess"), "DESCRIBE", url, client, 10,
       digest_verdict::refused},
      {"algorithm SHA-256", with(", algorithm=SHA-256"), "DESCRIBE", url, client, 10,
       digest_verdict::refused},
      {"qop auth-int", with(", qop=auth-int, nc=00000001, cnonce=\"c\""), "DESCRIBE", url, client,
       10, digest_verdict::refused},
      {"qop without nc", with(", qop=auth, cnonce=\"c\""), "DESCRIBE", url, client, 10,
       digest_verdict::refused},
      {"basic", "Basic dmlld2VyOnNlY3JldA==", "DESCRIBE", url, client, 10, digest_verdict::refused},
  };
  for (const row& r : rows)
    EXPECT_EQ(guard.check(r.value, r.method, r.uri, r.address, r.now), r.verdict) << r.what;
}

TEST(DigestCheck, AcceptsQopAuthWithCounterAndClientNonce) {
  digest_guard guard(one_user(), 60);
  const std::string nonce = guard.make_nonce(client, 10);
  const std::string ha1 = md5_hex("viewer:camera:secret");
  // With qop=auth the hash covers HA1, nonce, nc, cnonce, qop and HA2, in that order. The counter
  // goes in as the eight digits sent, "0000000a", not as a number.
  const std::string response =
      md5_hex(ha1 + ":" + nonce + ":0000000a:f00d:auth:" + md5_hex("PLAY:" + url));
  const std::string value = "Digest username=\"viewer\", realm=\"camera\", nonce=\"" + nonce +
                            "\", uri=\"" + url + "\", response=\"" + response +
                            "\", qop=\"auth\", nc=0000000a, cnonce=\"f00d\"";
  EXPECT_EQ(guard.check(value, "PLAY", url, client, 10), digest_verdict::accepted);
  // The counter changes and the response does not, so the refusal shows that nc is part of what is
  // hashed.
  std::string other_count = value;
  other_count.replace(other_count.find("0000000a"), 8, "0000000b");
  EXPECT_EQ(guard.check(other_count, "PLAY", url, client, 10), digest_verdict::refused);
}

// RFC 2617, 3.5 (its example uses qop=auth), and the credentials ffmpeg and
// GStreamer sent for user u, password p: the responses are right, the nonces
// not this guard's, so each is stale.
TEST(DigestCheck, ResponsesOfRfc2617AndOfTheCommonClientsCheckOut) {
  struct row {
    std::string user, realm, password, method, uri, value;
  };
  const row rows[] = {
      {"Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
       "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
       "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""},
      {"u", "cam", "p", "DESCRIBE", "rtsp://127.0.0.1:8554/",
       "Digest username=\"u\", realm=\"cam\", nonce=\"abc123\", uri=\"rtsp://127.0.0.1:8554/\", "
       "response=\"d2cd9a276d79fd05e6ce72c818891142\", algorithm=\"MD5\""},
      {"u", "cam", "p", "DESCRIBE", "rtsp://127.0.0.1:8555/",
       "Digest username=\"u\", realm=\"cam\", nonce=\"abc123\", uri=\"rtsp://127.0.0.1:8555/\", "
       "response=\"65dafa0f301e4d422e1aa0ed2a159127\""},
  };
  for (const row& r : rows) {
    // A guard for the row's own user and realm. Its nonces are its own, so a recorded one cannot
    // be fresh, and stale is the best verdict a right response can get.
    digest_guard guard(one_user(r.user, r.realm, r.password), 60);
    EXPECT_EQ(guard.check(r.value, r.method, r.uri, client, 1), digest_verdict::stale) << r.value;
    // The same header against another password. Without this, a guard that answered stale to any
    // foreign nonce would pass the line above.
    digest_guard wrong(one_user(r.user, r.realm, "other"), 60);
    EXPECT_EQ(wrong.check(r.value, r.method, r.uri, client, 1), digest_verdict::refused);
  }
}

TEST(DigestCheck, ClosedGuardAdmitsNobody) {
  // A guard made without credentials has no users but still has a realm and makes nonces, so it
  // can challenge clients and then refuse them.
  digest_guard closed;
  EXPECT_FALSE(closed.admits_anyone());
  EXPECT_EQ(closed.realm(), "vlrtsp");
  const std::string nonce = closed.make_nonce(client, 1);
  // The header uses the closed guard's own realm and a nonce of the same second, so neither of
  // them explains the refusal: there is no user to match.
  EXPECT_EQ(closed.check(authorization(nonce, "DESCRIBE", url, "secret", "viewer", "vlrtsp"),
                         "DESCRIBE", url, client, 1),
            digest_verdict::refused);
  // Credentials without a user close a guard just as the default constructor does.
  digest_guard empty(digest_credentials(), 60);
  EXPECT_FALSE(empty.admits_anyone());
}

// ---- constant time ----------------------------------------------------------

TEST(ConstantTimeEqual, TellsEqualFromUnequalAtEveryPosition) {
  uint8_t a[16], b[16];
  // Multiples of 17 run from 0x00 to 0xFF (15 * 17 = 255), so the 16 bytes all differ and a
  // comparison at the wrong index would show.
  for (int i = 0; i < 16; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 17);
  EXPECT_TRUE(constant_time_equal(a, b, sizeof a));
  EXPECT_TRUE(constant_time_equal(a, b, 0));
  // Tries each of the 128 differences of a single bit. The inner loop ends when the cast cuts 128
  // << 1 = 256 down to 0.
  for (int at = 0; at < 16; ++at)
    for (uint8_t bit = 1; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
      b[at] ^= bit;
      EXPECT_FALSE(constant_time_equal(a, b, sizeof a)) << at << " " << int(bit);
      // The same XOR again restores the byte, so the next round starts from equal arrays.
      b[at] ^= bit;
    }
}

// An early exit would make a difference in the first byte far cheaper than one
// in the last: on 64 KiB that is a ratio in the thousands. Without one the two
// cost the same; the bound leaves room for a noisy machine.
TEST(ConstantTimeEqual, TakesAsLongWhereverTheBytesDiffer) {
  const size_t size = 64 * 1024;
  // Both copies start equal to a and then differ from it in a single bit, one at each end.
  std::vector<uint8_t> a(size, 0x5A), first(a), last(a);
  first[0] ^= 1;
  last[size - 1] ^= 1;
  // Interruptions can only add time, so the fastest of 31 rounds is the closest to the real cost;
  // an average would carry the noise of a busy machine.
  auto fastest = [&](const std::vector<uint8_t>& b) {
    double best = 1e9;
    for (int round = 0; round < 31; ++round) {
      const auto start = std::chrono::steady_clock::now();
      const bool equal = constant_time_equal(a.data(), b.data(), size);
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Checked after the clock has been read, so the assertion is not part of the time. Using the
      // result also keeps the comparison from being dropped as unused.
      EXPECT_FALSE(equal);
      best = std::min(best, took);
    }
    return best;
  };
  const double at_first = fastest(first), at_last = fastest(last);
  std::printf("64 KiB compared: %.1f us when the first byte differs, %.1f us the last\n",
              at_first * 1e6, at_last * 1e6);
  // An early exit would push this ratio towards zero, because the comparison with first would stop
  // after one byte.
  EXPECT_GT(at_first / at_last, 0.5);
  EXPECT_LT(at_first / at_last, 2.0);
}

TEST(SystemRandom, FillsWhatItIsAsked) {
  // Both buffers start as zeros, so a function that reported success without writing would leave
  // them equal and fail below. Two random fills of 64 bytes agree by chance once in 2^512.
  uint8_t a[64] = {}, b[64] = {};
  ASSERT_TRUE(system_random(a, sizeof a));
  ASSERT_TRUE(system_random(b, sizeof b));
  EXPECT_NE(std::vector<uint8_t>(a, a + 64), std::vector<uint8_t>(b, b + 64));
}

}  // namespace
