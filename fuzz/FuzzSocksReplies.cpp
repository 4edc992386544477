// The SOCKS connectors' reply checks and request builders. The input is the
// byte stream a proxy sends, read as the connectors read it: 8 bytes of a
// SOCKS4 reply, or the SOCKS5 method choice and authentication answer (2
// bytes each) and a CONNECT reply read in pieces into its 600-byte buffer
// until at least 4 bytes are in. Each check agrees with the bytes it was
// given; the builders, given names and credentials cut from the input, fill
// exactly the bytes they report into a block of just their capacity, or
// refuse what does not fit.
//
// Input: byte 0 the largest piece (low 4 bits, plus 1), byte 1 flags
// (bit 0: credentials configured), byte 2 a length for the cut strings (as
// 4 x the byte), then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "wire/Socks4Connect.h"
#include "wire/Socks5Connect.h"

namespace {

std::string cut(const uint8_t* data, std::size_t size, std::size_t at, std::size_t n) {
  if (at >= size) return std::string(n, 'x');
  const std::size_t m = std::min(n, size - at);
  std::string s(reinterpret_cast<const char*>(data + at), m);
  s.resize(n, 'y');
  return s;
}

void checkBuilders(const std::string& a, const std::string& b, uint16_t port) {
  {
    std::vector<unsigned char> out(kSocks4aBufferSize);
    const std::size_t n = buildSocks4aConnect(a, port, out.data(), out.size());
    FUZZ_CHECK((n == 0) == (a.size() > kSocks4aMaxHostName));
    if (n != 0) {
      FUZZ_CHECK(n == 10 + a.size());
      FUZZ_CHECK(out[0] == 4 && out[1] == 1 && out[2] == (port >> 8) && out[3] == (port & 0xFF));
      FUZZ_CHECK(out[4] == 0 && out[5] == 0 && out[6] == 0 && out[7] == 1 && out[8] == 0 && out[n - 1] == 0);
      FUZZ_CHECK(std::memcmp(out.data() + 9, a.data(), a.size()) == 0);
    }
  }
  {
    std::vector<unsigned char> out(kSocks5BufferSize);
    const std::size_t n = buildSocks5ConnectByName(a, port, out.data(), out.size());
    FUZZ_CHECK((n == 0) == (a.size() > kSocks5MaxField));
    if (n != 0) {
      FUZZ_CHECK(n == 7 + a.size() && out[3] == 3 && out[4] == a.size());
      FUZZ_CHECK(std::memcmp(out.data() + 5, a.data(), a.size()) == 0);
      FUZZ_CHECK(out[n - 2] == (port >> 8) && out[n - 1] == (port & 0xFF));
    }
  }
  {
    std::vector<unsigned char> out(kSocks5BufferSize);
    const std::size_t n = buildSocks5Auth(a, b, out.data(), out.size());
    FUZZ_CHECK((n == 0) == (a.size() > kSocks5MaxField || b.size() > kSocks5MaxField));
    if (n != 0) {
      FUZZ_CHECK(n == 3 + a.size() + b.size() && out[0] == 1 && out[1] == a.size() && out[2 + a.size()] == b.size());
      FUZZ_CHECK(std::memcmp(out.data() + 2, a.data(), a.size()) == 0);
      FUZZ_CHECK(std::memcmp(out.data() + 3 + a.size(), b.data(), b.size()) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t largest = (data[0] & 0x0Fu) + 1u;
  const bool credentials = (data[1] & 1u) != 0;
  const std::size_t cutLength = std::size_t{data[2]} * 4u;
  const uint8_t* stream = data + 3;
  const std::size_t total = size - 3;

  // SOCKS4 and SOCKS4a: exactly 8 bytes, in a block of that size.
  {
    std::vector<unsigned char> reply(stream, stream + std::min(total, kSocks4ConnectReplySize));
    Socks4ConnectReply r;
    const bool parsed = parseSocks4ConnectReply(reply.data(), reply.size(), r);
    FUZZ_CHECK(parsed == (reply.size() == kSocks4ConnectReplySize));
    if (parsed) FUZZ_CHECK(socks4ConnectGranted(r) == (reply[0] == 0 && reply[1] == 90));
  }

  // SOCKS5: method choice, then (when asked for and possible) the
  // authentication answer, then the CONNECT reply.
  std::size_t at = 0;
  auto pair = [&](Socks5Pair& out) {
    std::vector<unsigned char> two(stream + at, stream + std::min(total, at + kSocks5PairSize));
    const bool ok = parseSocks5Pair(two.data(), two.size(), out);
    FUZZ_CHECK(ok == (two.size() == kSocks5PairSize));
    if (ok) FUZZ_CHECK(out.version == two[0] && out.value == two[1]);
    at += two.size();
    return ok;
  };
  Socks5Pair choice;
  if (!pair(choice)) return 0;
  const Socks5Next next = socks5AfterMethod(choice, credentials);
  if (choice.version != 5 || choice.value == 0xFF) {
    FUZZ_CHECK(next == Socks5Next::Fail);
  } else if (choice.value == 2) {
    FUZZ_CHECK(next == (credentials ? Socks5Next::Authenticate : Socks5Next::Fail));
  } else {
    FUZZ_CHECK(next == Socks5Next::Connect);
  }
  if (next == Socks5Next::Fail) return 0;
  if (next == Socks5Next::Authenticate) {
    Socks5Pair answer;
    if (!pair(answer)) return 0;
    FUZZ_CHECK(socks5AuthAccepted(answer) == ((answer.version == 1 || answer.version == 5) && answer.value == 0));
    if (!socks5AuthAccepted(answer)) return 0;
  }

  // The CONNECT reply: one read after another until 4 bytes or more are in.
  std::vector<unsigned char> buffer(kSocks5BufferSize, 0);
  std::size_t received = 0;
  const std::vector<std::size_t> pieces = fuzz::pieceSizes(data, 3, total - at, largest + 1);
  for (std::size_t piece : pieces) {
    if (piece == 0) continue;
    const std::size_t n = std::min(piece, kSocks5BufferSize - received);
    std::memcpy(buffer.data() + received, stream + at, n);
    at += n;
    received += n;
    if (received >= kSocks5ConnectReplyMin) break;
  }
  std::vector<unsigned char> exact(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received));
  Socks5Pair reply;
  const bool parsed = parseSocks5ConnectReply(exact.data(), exact.size(), reply);
  FUZZ_CHECK(parsed == (received >= kSocks5ConnectReplyMin));
  FUZZ_CHECK(received <= kSocks5ConnectReplyMin - 1 + largest);
  if (parsed) FUZZ_CHECK(socks5ConnectSucceeded(reply) == (exact[0] == 5 && exact[1] == 0));

  // The builders, with strings cut from the input around their bounds.
  const uint16_t port = static_cast<uint16_t>((data[0] << 8) | data[1]);
  checkBuilders(cut(stream, total, 0, cutLength), cut(stream, total, 1, cutLength / 2), port);
  checkBuilders(cut(stream, total, 0, kSocks5MaxField + (data[2] & 1u)),
                cut(stream, total, 0, kSocks4aMaxHostName + (data[2] & 1u)), port);
  checkBuilders(cut(stream, total, 0, kSocks4aMaxHostName + (data[2] & 1u)),
                cut(stream, total, 0, kSocks5MaxField + (data[2] & 1u)), port);
  return 0;
}
