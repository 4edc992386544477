// The server packet stream: the decoder fed the same bytes in one piece,
// byte by byte, and in pieces whose sizes come from the input must hand on
// the same packets and end in the same state, and a handler that stops the
// feed sees the packets before it and nothing else. The packets are the
// stream as it came, and the link's receive check agrees with the decoder's
// bound. With the link's header check the decoder hands on a prefix of what
// it hands on without it, each packet one the check accepts, and stops at the
// first header the check refuses, before a byte of its body.
//
// Input: byte 0 picks the body bound (the link's own or a small one, so the
// oversized-length failure is reached by small inputs), byte 1 the largest
// piece and the packet to stop at, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "wire/P2SCodec.h"
#include "wire/PkgStreamDecoder.h"

namespace {

struct Packet {
  PkgHeader header;
  ByteVector body;
  bool nullBody = false;
  bool operator==(const Packet& o) const {
    return header.bytes == o.header.bytes && body == o.body && nullBody == o.nullBody;
  }
};

struct Outcome {
  std::vector<Packet> packets;
  bool failed = false;
  PkgFailure failure = PkgFailure::None;
  PkgHeader failedHeader;
  std::size_t pending = 0;
  bool stopped = false;  // a handler asked to stop
  bool operator==(const Outcome& o) const {
    return packets == o.packets && failed == o.failed && failure == o.failure && pending == o.pending &&
           (!failed || failedHeader.bytes == o.failedHeader.bytes);
  }
};

// stopAfter > 0: the handler asks to stop at that packet, and the caller
// then feeds no more, as a link that closes does.
Outcome decode(uint32_t maxBodyLen, const uint8_t* data, const std::vector<std::size_t>& pieces,
               std::size_t stopAfter = 0, PkgStreamDecoder::HeaderCheck check = nullptr) {
  PkgStreamDecoder decoder(maxBodyLen, check);
  Outcome out;
  auto onPacket = [&out, maxBodyLen, stopAfter](const PkgHeader& h, const unsigned char* body, std::size_t len) {
    FUZZ_CHECK(len == h.len());
    FUZZ_CHECK(len <= maxBodyLen);
    FUZZ_CHECK((body == nullptr) == (len == 0));
    Packet p;
    p.header = h;
    p.nullBody = body == nullptr;
    if (body) p.body.assign(body, body + len);
    out.packets.push_back(std::move(p));
    return out.packets.size() != stopAfter;
  };
  std::size_t pos = 0;
  for (std::size_t n : pieces) {
    const bool ok = decoder.feed(data + pos, n, onPacket);
    pos += n;
    if (!ok && !decoder.failed()) {
      FUZZ_CHECK(out.packets.size() == stopAfter);
      out.stopped = true;
      return out;
    }
    FUZZ_CHECK(ok == !decoder.failed());
  }
  out.failed = decoder.failed();
  out.failure = decoder.failure();
  FUZZ_CHECK(!decoder.midBody() || (!out.failed && decoder.pending() >= kPkgHeaderSize));
  out.failedHeader = decoder.failedHeader();
  out.pending = decoder.pending();
  if (out.failed) {
    // A failed decoder takes nothing more.
    const unsigned char more[kPkgHeaderSize] = {};
    FUZZ_CHECK(!decoder.feed(more, sizeof more, onPacket));
    FUZZ_CHECK(decoder.pending() == out.pending);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const uint32_t maxBodyLen = data[0] & 1 ? kMaxPkgBodyLen : static_cast<uint32_t>(data[0] >> 1);
  const std::size_t modulus = static_cast<std::size_t>(data[1]) + 1;
  const uint8_t* stream = data + 2;
  const std::size_t n = size - 2;

  const Outcome whole = decode(maxBodyLen, stream, {n});
  std::vector<std::size_t> bytes(n, 1);
  FUZZ_CHECK(decode(maxBodyLen, stream, bytes) == whole);
  const std::vector<std::size_t> pieces = fuzz::pieceSizes(stream, n, n, modulus);
  FUZZ_CHECK(decode(maxBodyLen, stream, pieces) == whole);
  if (!whole.packets.empty()) {
    const std::size_t stopAfter = 1 + data[1] % whole.packets.size();
    const Outcome stopped = decode(maxBodyLen, stream, pieces, stopAfter);
    FUZZ_CHECK(stopped.stopped && stopped.packets.size() == stopAfter);
    FUZZ_CHECK(std::equal(stopped.packets.begin(), stopped.packets.end(), whole.packets.begin()));
  }

  // The packets are the stream as it came: header bytes and bodies in
  // order, then either what is held of the next packet or the header that
  // failed (what follows it is never read).
  ByteVector again;
  for (const Packet& p : whole.packets) {
    again.insert(again.end(), p.header.bytes.begin(), p.header.bytes.end());
    again.insert(again.end(), p.body.begin(), p.body.end());
  }
  FUZZ_CHECK(again.empty() || std::memcmp(again.data(), stream, again.size()) == 0);
  if (whole.failed) {
    FUZZ_CHECK(again.size() + kPkgHeaderSize <= n && whole.pending == kPkgHeaderSize);
    FUZZ_CHECK(std::memcmp(whole.failedHeader.bytes.data(), stream + again.size(), kPkgHeaderSize) == 0);
    FUZZ_CHECK(whole.failedHeader.len() > maxBodyLen);
  } else {
    FUZZ_CHECK(again.size() + whole.pending == n);
  }

  // The receive check agrees with the decoder's bound: a header the
  // decoder refuses at the link's bound is one the link refuses too.
  if (whole.failed && maxBodyLen == kMaxPkgBodyLen)
    FUZZ_CHECK(checkServerPkgHeader(whole.failedHeader.type(), whole.failedHeader.len()) == PkgCheck::Reject);
  for (const Packet& p : whole.packets) {
    const uint16_t type = p.header.type();
    const uint32_t len = p.header.len();
    const PkgCheck check = checkServerPkgHeader(type, len);
    FUZZ_CHECK((check == PkgCheck::EmptyBody) == (len == 0));
    // Rebuilt with zero reserved bytes, the packet reads back the same.
    const ByteVector rebuilt = buildPacket(type, p.body.data(), p.body.size());
    ByteVector expected(p.header.bytes.begin(), p.header.bytes.end());
    expected[0] = 0;
    expected[3] = 0;
    expected.insert(expected.end(), p.body.begin(), p.body.end());
    FUZZ_CHECK(rebuilt == expected);
  }

  // The link's header check only ever stops the stream earlier.
  const Outcome checked = decode(maxBodyLen, stream, {n}, 0, &acceptServerPkgHeader);
  FUZZ_CHECK(decode(maxBodyLen, stream, bytes, 0, &acceptServerPkgHeader) == checked);
  FUZZ_CHECK(checked.packets.size() <= whole.packets.size());
  FUZZ_CHECK(std::equal(checked.packets.begin(), checked.packets.end(), whole.packets.begin()));
  for (const Packet& p : checked.packets) FUZZ_CHECK(acceptServerPkgHeader(p.header));
  if (checked.failure == PkgFailure::Rejected) {
    // The refused header is the next one of the stream, and none of its
    // body was taken.
    std::size_t at = 0;
    for (const Packet& p : checked.packets) at += kPkgHeaderSize + p.body.size();
    FUZZ_CHECK(at + kPkgHeaderSize <= n && checked.pending == kPkgHeaderSize);
    FUZZ_CHECK(std::memcmp(checked.failedHeader.bytes.data(), stream + at, kPkgHeaderSize) == 0);
    FUZZ_CHECK(!acceptServerPkgHeader(checked.failedHeader));
  } else {
    FUZZ_CHECK(checked.failure != PkgFailure::OutOfMemory);
    FUZZ_CHECK(checked == whole);
  }
  return 0;
}
