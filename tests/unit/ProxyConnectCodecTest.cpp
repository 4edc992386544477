// Request and reply bytes of the upstream proxy handshakes (HTTP CONNECT,
// SOCKS4, SOCKS4a, SOCKS5), without sockets: the requests byte for byte, the
// reply checks, and every size bound at and one past its edge.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/HttpConnect.h"
#include "wire/Socks4Connect.h"
#include "wire/Socks5Connect.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes ints so that values such as 0xBB can be written without casts; each is cut to its low
// eight bits.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<unsigned char>(v));
  return out;
}

// Takes the left side by value and appends to that copy, so expected packets can be chained from
// numbers and text, as in bytes({1, 4}) + "user".
Bytes operator+(Bytes a, const std::string& s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The pointer is good only as long as the string lives. A temporary passed here lasts to the end
// of the full expression, which is enough for a direct call.
const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// ---- HTTP CONNECT -------------------------------------------------------------

std::string httpRequest(const std::string& host, uint16_t port, const std::string* credentials,
                        std::size_t capacity = kHttpConnectBufferSize) {
  // Sixteen marker bytes lie behind the capacity the builder is told about, so a write past its
  // bound shows up as a changed 0xEE.
  std::vector<unsigned char> buf(capacity + 16, 0xEE);
  const std::size_t n = buildHttpConnectRequest(host, port, credentials, buf.data(), capacity);
  // Never a byte past the capacity, whatever the outcome.
  for (std::size_t i = capacity; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "byte " << i;
  // Zero is how the builder says that the request does not fit; the tests see that as an empty
  // string.
  if (n == 0) return "";
  // The NUL is not part of the returned length, but it needs room: a request of n bytes takes a
  // capacity of n + 1.
  EXPECT_EQ(buf[n], 0) << "the request is NUL-terminated in its buffer";
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(HttpConnectRequest, WithoutCredentials) {
  EXPECT_EQ(httpRequest("10.1.2.3", 8000, nullptr), "CONNECT 10.1.2.3:8000 HTTP/1.1\r\nHost: 10.1.2.3:8000\r\n\r\n");
}

TEST(HttpConnectRequest, CredentialsGoInBothLinesAndOneBlankLineEndsTheRequest) {
  // The builder gets the credentials already encoded and copies them into both header lines as
  // they are.
  const std::string credentials = base64Encode("user:secret");
  EXPECT_EQ(httpRequest("quotes.example", 443, &credentials),
            "CONNECT quotes.example:443 HTTP/1.1\r\nHost: quotes.example:443\r\n"
            "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
            "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
  // An empty user and an empty password still leave the colon between them, so the header lines
  // are written all the same.
  const std::string colon = base64Encode(":");
  EXPECT_EQ(
      httpRequest("h", 1, &colon),
      "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nAuthorization: Basic Og==\r\nProxy-Authorization: Basic Og==\r\n\r\n");
}

TEST(HttpConnectRequest, MustFitItsBufferWithTheNul) {
  // Without credentials the request is 2 x len("host:port") + 29 bytes.
  const std::string fits(385 - 3, 'h');  // 799 bytes and the NUL: the 800-byte buffer exactly
  // With ":80" the host part is 386 characters, and 2 x 386 + 29 = 801. The length grows in steps
  // of two, so a text of exactly 800 bytes cannot occur here; the check against an arbitrary
  // capacity below covers that edge.
  const std::string over(386 - 3, 'h');  // 801 bytes
  EXPECT_EQ(httpRequest(fits, 80, nullptr).size(), 799u);
  EXPECT_EQ(httpRequest(over, 80, nullptr), "");
  // At the edge of any capacity: the text's length plus one.
  const std::string request = httpRequest("10.1.2.3", 8000, nullptr);
  EXPECT_EQ(httpRequest("10.1.2.3", 8000, nullptr, request.size() + 1), request);
  EXPECT_EQ(httpRequest("10.1.2.3", 8000, nullptr, request.size()), "");
  // Long credentials count too.
  const std::string longCredentials(400, 'A');
  // The value appears twice, so 2 x 400 characters alone leave no room for the rest in 800 bytes.
  EXPECT_EQ(httpRequest("h", 1, &longCredentials), "");
}

TEST(Base64, StandardAlphabetAndPadding) {
  // One, two and three input bytes give two, one and no padding signs. The bytes FF FE 00 split
  // into the six-bit values 63, 63, 56 and 0, which are "//4A"; FB EF reaches the other special
  // sign, "+". The explicit length keeps the NUL in the input.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00", 3), "//4A"},
      {"\xFB\xEF", "++8="},
      {"user:secret", "dXNlcjpzZWNyZXQ="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.first), c.second) << c.first;
  // No line breaks in a long value.
  const std::string long64 = base64Encode(std::string(300, 'a'));
  // 300 bytes are 100 groups of three, and each group becomes four characters.
  EXPECT_EQ(long64.size(), 400u);
  EXPECT_EQ(long64.find('\n'), std::string::npos);
}

TEST(HttpReplyHead, ReadingEndsOnTheFirstBlankLineOrAFullBuffer) {
  struct Case {
    std::string received;
    bool complete;
  };
  // A full buffer counts as complete even without a blank line, since nothing more could be read
  // into it: 799 bytes ask for more, 800 do not. Bare line feeds do not end the head, and bytes
  // after the blank line do not matter.
  const std::vector<Case> cases = {
      {"", false},
      {"\r\n\r\n", false},  // more than 4 bytes are needed
      {"x\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\n", false},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n<html>", true},  // a page after the head
      {"HTTP/1.1 200 OK\r\nX: y\r\n", false},
      {"HTTP/1.1 200 OK\n\n", false},
      {std::string(799, 'x'), false},
      {std::string(800, 'x'), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(httpReplyHeadComplete(u(c.received), c.received.size(), kHttpConnectBufferSize), c.complete)
        << c.received.size() << " bytes: " << c.received;
}

TEST(HttpReplyStatusCheck, CodeStartAndItsThreeCharacters) {
  struct Case {
    std::string text;
    HttpReplyStatus status;
  };
  using S = HttpReplyStatus;
  // The code starts at the first character that is not a space after the first space, and just
  // three characters are compared, so "2000" passes and "OK 200" does not. The word before the
  // space is not checked. In the last case the octal escape ends after three digits, so the
  // following "0" is text behind a NUL.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", S::Ok},
      {"HTTP/1.0 200 OK\r\n\r\n", S::Ok},
      {"HTTP/1.1     200 OK\r\n\r\n", S::Ok},
      {"HTTP/1.1 2000 Odd\r\n\r\n", S::Ok},
      {"X 200", S::Ok},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", S::Refused},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", S::Refused},
      {"HTTP/1.1 20", S::Refused},
      {"HTTP/1.1 OK 200\r\n\r\n", S::Refused},
      {"HTTP/1.1\r\n\r\n", S::NoCodeStart},
      {"HTTP/1.1 \r\n\r\n", S::NoCodeStart},
      {"HTTP/1.1   \n", S::NoCodeStart},
      {"HTTP/1.1   ", S::NoCodeStart},
      {"", S::NoCodeStart},
      {std::string("HTTP/1.1\0 200 OK\r\n\r\n", 21), S::NoCodeStart},  // the text ends at its first NUL
      {std::string("HTTP/1.1 20\0000 OK\r\n\r\n", 20), S::Refused},  // "20", NUL, "0 OK"
  };
  for (const Case& c : cases) EXPECT_EQ(checkHttpReply(u(c.text), c.text.size()), c.status) << c.text;
  // Never past the bytes received: "HTTP/1.1 200" cut after "20".
  const std::string cut = "HTTP/1.1 200";
  // The last "0" is there in memory but lies outside the given length, so a check that reads too
  // far would wrongly answer Ok.
  EXPECT_EQ(checkHttpReply(u(cut), cut.size() - 1), S::Refused);
  // Eight bytes are just "HTTP/1.1", without the space that must come before a code.
  EXPECT_EQ(checkHttpReply(u(cut), cut.size() - 4), S::NoCodeStart);
  EXPECT_EQ(httpReplyTextLength(u(std::string("ab\0c", 4)), 4), 2u);
}

TEST(MaskSecrets, EveryOccurrenceOfEachSecret) {
  EXPECT_EQ(maskSecrets("a secret and dXNlcjpzZWNyZXQ= and secret", {"dXNlcjpzZWNyZXQ=", "secret"}),
            "a *** and *** and ***");
  // An empty secret would match at every position, so it has to be passed over. "x*" is plain
  // text, not a pattern that could match nothing.
  EXPECT_EQ(maskSecrets("nothing here", {"", "x*"}), "nothing here");
  // Four hits of three stars each.
  EXPECT_EQ(maskSecrets("aaaa", {"a"}), "************");  // the mask itself is not searched again
}

// ---- SOCKS4 and SOCKS4a -------------------------------------------------------

TEST(Socks4ConnectRequest, ByAddressNineBytes) {
  // The one byte beyond the request size is set to a marker below and must survive the build.
  unsigned char buf[kSocks4ConnectRequestSize + 1] = {};
  buf[9] = 0xEE;
  ASSERT_EQ(buildSocks4Connect(0xC0A8000A, 443, buf, kSocks4ConnectRequestSize), 9u);
  EXPECT_EQ(Bytes(buf, buf + 9), bytes({0x04, 0x01, 0x01, 0xBB, 0xC0, 0xA8, 0x00, 0x0A, 0x00}));
  EXPECT_EQ(buf[9], 0xEE);
  EXPECT_EQ(buildSocks4Connect(0xC0A8000A, 443, buf, kSocks4ConnectRequestSize - 1), 0u);
}

TEST(Socks4aConnectRequest, ByNameAndItsBound) {
  Bytes buf(kSocks4aBufferSize + 8, 0xEE);
  const std::string name = "quotes.test";  // 11 bytes
  // 9 bytes of fixed part, 11 of name and 1 closing NUL.
  ASSERT_EQ(buildSocks4aConnect(name, 80, buf.data(), kSocks4aBufferSize), 21u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 21),
            bytes({0x04, 0x01, 0x00, 0x50, 0x00, 0x00, 0x00, 0x01, 0x00}) + name + bytes({0x00}));

  const std::string longest(kSocks4aMaxHostName, 'n');  // 590: the 600-byte buffer exactly
  ASSERT_EQ(buildSocks4aConnect(longest, 6100, buf.data(), kSocks4aBufferSize), 600u);
  EXPECT_EQ(buf[599], 0x00);
  EXPECT_EQ(buf[600], 0xEE);
  // Filled again because the build before left its bytes here; only then does buf[0] show that the
  // two refused builds wrote nothing.
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_EQ(buildSocks4aConnect(longest + "n", 6100, buf.data(), kSocks4aBufferSize), 0u);
  EXPECT_EQ(buildSocks4aConnect("ab", 1, buf.data(), 11), 0u);
  EXPECT_EQ(buf[0], 0xEE);
  // "ab" needs 9 + 2 + 1 = 12 bytes, so 11 is refused and 12 is filled exactly.
  EXPECT_EQ(buildSocks4aConnect("ab", 1, buf.data(), 12), 12u);
}

TEST(Socks4ConnectReply, OnlyVersionZeroAndCode90Grant) {
  struct Case {
    Bytes reply;
    bool granted;
  };
  // 0x5A is code 90. The version in a reply is 0, not the 4 of the request, so a reply that starts
  // with 4 is no grant. The port and address behind the code may hold anything.
  const std::vector<Case> cases = {
      {bytes({0x00, 0x5A, 0, 0, 0, 0, 0, 0}), true},  {bytes({0x00, 0x5A, 0x1F, 0x90, 10, 0, 0, 1}), true},
      {bytes({0x00, 0x5B, 0, 0, 0, 0, 0, 0}), false}, {bytes({0x00, 0x5C, 0, 0, 0, 0, 0, 0}), false},
      {bytes({0x04, 0x5A, 0, 0, 0, 0, 0, 0}), false}, {bytes({0x05, 0x00, 0, 0, 0, 0, 0, 0}), false},
  };
  for (const Case& c : cases) {
    Socks4ConnectReply r;
    // Parsing succeeds for refusals as well: it needs only enough bytes, and the verdict is a
    // separate step.
    ASSERT_TRUE(parseSocks4ConnectReply(c.reply.data(), c.reply.size(), r));
    EXPECT_EQ(socks4ConnectGranted(r), c.granted) << int{c.reply[0]} << " " << int{c.reply[1]};
  }
  Socks4ConnectReply r;
  EXPECT_FALSE(parseSocks4ConnectReply(cases[0].reply.data(), kSocks4ConnectReplySize - 1, r));
}

// ---- SOCKS5 -------------------------------------------------------------------

TEST(Socks5Greeting, OffersBothMethods) {
  // Version 5, then a count of two methods: 0 for no authentication and 2 for user name and
  // password.
  EXPECT_EQ(Bytes(kSocks5Greeting.begin(), kSocks5Greeting.end()), bytes({5, 2, 0, 2}));
}

TEST(Socks5MethodChoice, WhatFollows) {
  struct Case {
    int version, method;
    bool credentials;
    Socks5Next next;
  };
  using N = Socks5Next;
  // Method 2 leads to authentication only if there are credentials to send and fails otherwise;
  // 0xFF means that the proxy accepts none of the offered methods. Any version other than 5 fails,
  // whatever the method.
  const std::vector<Case> cases = {
      {5, 0, false, N::Connect},     {5, 0, true, N::Connect}, {5, 1, false, N::Connect}, {5, 0x80, true, N::Connect},
      {5, 2, true, N::Authenticate}, {5, 2, false, N::Fail},   {5, 0xFF, true, N::Fail},  {5, 0xFF, false, N::Fail},
      {4, 0, true, N::Fail},         {0, 2, true, N::Fail},
  };
  for (const Case& c : cases) {
    const Bytes answer = bytes({c.version, c.method});
    Socks5Pair choice;
    ASSERT_TRUE(parseSocks5Pair(answer.data(), answer.size(), choice));
    EXPECT_EQ(socks5AfterMethod(choice, c.credentials), c.next) << c.version << " " << c.method << " " << c.credentials;
  }
  Socks5Pair choice;
  const Bytes one = bytes({5});
  EXPECT_FALSE(parseSocks5Pair(one.data(), one.size(), choice));
}

TEST(Socks5Auth, RequestAndItsBounds) {
  Bytes buf(kSocks5BufferSize + 8, 0xEE);
  // Version, length, "user", length, "secret": 1 + 1 + 4 + 1 + 6 = 13 bytes.
  ASSERT_EQ(buildSocks5Auth("user", "secret", buf.data(), kSocks5BufferSize), 13u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 13), bytes({1, 4}) + "user" + bytes({6}) + "secret");
  // Empty credentials are allowed; the two length bytes remain, both zero.
  ASSERT_EQ(buildSocks5Auth("", "", buf.data(), kSocks5BufferSize), 3u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), bytes({1, 0, 0}));

  // 255 is the most that a one-byte length can say; 256 would wrap to 0. With both at the limit
  // the request is 3 + 2 x 255 = 513 bytes, and the second length sits at 2 + 255 = 257.
  const std::string max(255, 'm');
  ASSERT_EQ(buildSocks5Auth(max, max, buf.data(), kSocks5BufferSize), 513u);
  EXPECT_EQ(buf[1], 255);
  EXPECT_EQ(buf[257], 255);
  EXPECT_EQ(buf[513], 0xEE);
  EXPECT_EQ(buildSocks5Auth(max + "m", "p", buf.data(), kSocks5BufferSize), 0u);
  EXPECT_EQ(buildSocks5Auth("u", max + "m", buf.data(), kSocks5BufferSize), 0u);
  EXPECT_EQ(buildSocks5Auth("u", "p", buf.data(), 4), 0u);
  EXPECT_EQ(buildSocks5Auth("u", "p", buf.data(), 5), 5u);
}

TEST(Socks5Auth, AcceptedAnswers) {
  struct Case {
    int version, status;
    bool accepted;
  };
  // Version 1 belongs to this sub-negotiation, but an answer with 5 is accepted too. In both cases
  // the status must be 0.
  const std::vector<Case> cases = {{1, 0, true},     {5, 0, true},  {1, 1, false},
                                   {5, 0xFF, false}, {2, 0, false}, {0, 0, false}};
  for (const Case& c : cases) {
    const Bytes answer = bytes({c.version, c.status});
    Socks5Pair pair;
    ASSERT_TRUE(parseSocks5Pair(answer.data(), answer.size(), pair));
    EXPECT_EQ(socks5AuthAccepted(pair), c.accepted) << c.version << " " << c.status;
  }
}

TEST(Socks5ConnectRequest, ByAddressAndByName) {
  Bytes buf(kSocks5BufferSize + 8, 0xEE);
  ASSERT_EQ(buildSocks5ConnectByAddress(asio::ip::make_address("10.0.0.5"), 6100, buf.data(), kSocks5BufferSize), 10u);
  // Address type 1 is IPv4, and port 6100 is 0x17D4 with its high byte first.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), bytes({5, 1, 0, 1, 0x0A, 0, 0, 5, 0x17, 0xD4}));

  ASSERT_EQ(buildSocks5ConnectByAddress(asio::ip::make_address("2001:db8::1"), 443, buf.data(), kSocks5BufferSize),
            22u);
  // Address type 4 is IPv6: 4 bytes of head, 16 of address and 2 of port.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 22),
            bytes({5, 1, 0, 4, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}));

  // 4 + 1 + 7 + 2 bytes.
  ASSERT_EQ(buildSocks5ConnectByName("example", 80, buf.data(), kSocks5BufferSize), 14u);
  // Address type 3 is a name: it has a length byte in front and no NUL behind, unlike in SOCKS4a.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 14), bytes({5, 1, 0, 3, 7}) + "example" + bytes({0x00, 0x50}));

  const std::string max(255, 'n');
  // 4 + 1 + 255 + 2 bytes, so buf[262] is the first one that must stay untouched.
  ASSERT_EQ(buildSocks5ConnectByName(max, 1, buf.data(), kSocks5BufferSize), 262u);
  EXPECT_EQ(buf[4], 255);
  EXPECT_EQ(buf[262], 0xEE);
  EXPECT_EQ(buildSocks5ConnectByName(max + "n", 1, buf.data(), kSocks5BufferSize), 0u);
  // 4 + 1 + 2 + 2 = 9 bytes for "ab"; the IPv4 form below needs 10 and is refused at 9.
  EXPECT_EQ(buildSocks5ConnectByName("ab", 1, buf.data(), 9), 9u);
  EXPECT_EQ(buildSocks5ConnectByName("ab", 1, buf.data(), 8), 0u);
  EXPECT_EQ(buildSocks5ConnectByAddress(asio::ip::make_address("10.0.0.5"), 1, buf.data(), 9), 0u);
}

TEST(Socks5ConnectReply, AtLeastFourBytesAndOnlyVersionAndReplyCount) {
  struct Case {
    Bytes reply;
    bool parsed, succeeded;
  };
  const std::vector<Case> cases = {
      {bytes({5, 0, 0, 1, 10, 0, 0, 5, 0x17, 0xD4}), true, true},
      {bytes({5, 0, 0x7F, 0x7F}), true, true},  // RSV and ATYP are not looked at
      {bytes({5, 5, 0, 1}), true, false},
      {bytes({4, 0, 0, 1}), true, false},
      {bytes({5, 0, 0}), false, false},
      {Bytes{}, false, false},
  };
  for (const Case& c : cases) {
    Socks5Pair r;
    ASSERT_EQ(parseSocks5ConnectReply(c.reply.data(), c.reply.size(), r), c.parsed) << c.reply.size();
    // After a failed parse r holds no reply, so the verdict is asked for only when the parse
    // succeeded.
    if (c.parsed) {
      EXPECT_EQ(socks5ConnectSucceeded(r), c.succeeded) << int{c.reply[0]} << " " << int{c.reply[1]};
    }
  }
}

TEST(Socks5LogValue, BytesPrintSigned) {
  EXPECT_EQ(socks5LogValue(0x05), 5);
  EXPECT_EQ(socks5LogValue(0x7F), 127);
  // From 0x80 up the value is the byte minus 256: 128 - 256 = -128 and 255 - 256 = -1.
  EXPECT_EQ(socks5LogValue(0x80), -128);
  EXPECT_EQ(socks5LogValue(0xFF), -1);
}

}  // namespace
