// The peer datagram codec of wire/P2PDatagram.h. The input is one received
// datagram: the checks give the result of the first check it fails, in the
// order the receiver makes them, never read before 24 bytes are there, and
// ignore the bytes sent as 0; a datagram that passes has a view inside it,
// and a hello, answer or bye of its exact size builds back to its own bytes.
// Headers encoded from fields taken at the same offsets of the input pass
// the checks and read back as those fields, and a session tag names the
// session by its first 6 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "wire/LittleEndian.h"
#include "wire/P2PDatagram.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Bytes the builders write as 0 and the checks do not look at.
constexpr std::size_t kZeroOffsets[] = {0, 3, 20, 21, 22, 23};

// What the checks must give, from the layout, in the order they are made.
P2PCheck expectedCheck(const uint8_t* data, std::size_t size) {
  if (size < kP2PHeaderSize) return P2PCheck::TooShort;
  const uint16_t type = getLe16(data + 1);
  if (type < kFirstP2PType || type > kLastP2PType) return P2PCheck::UnknownType;
  if (uint64_t{getLe32(data + 4)} + 8 != size) return P2PCheck::LengthError;
  const unsigned char* tag = data + kP2PTagOffset;
  if (tag[6] != kSessionMark || (tag[7] != kSessionUnicast && tag[7] != kSessionMulticast)) return P2PCheck::BadTag;
  return P2PCheck::Ok;
}

bool inside(const unsigned char* p, std::size_t n, const uint8_t* data, std::size_t size) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  return at >= begin && at - begin <= size && n <= size - (at - begin);
}

bool sameMasked(const Bytes& built, const uint8_t* data, std::size_t size) {
  if (built.size() != size) return false;
  Bytes got(data, data + size);
  for (std::size_t i : kZeroOffsets) got[i] = 0;
  return built == got;
}

void checkReceived(const uint8_t* data, std::size_t size) {
  // Any cut shorter than the header is too short, whatever the bytes are.
  for (std::size_t k = 0; k < std::min(size, kP2PHeaderSize); ++k) {
    P2PDatagramView v;
    FUZZ_CHECK(checkP2PDatagram(data, k, v) == P2PCheck::TooShort);
  }

  P2PDatagramView view;
  const P2PCheck result = checkP2PDatagram(data, size, view);
  FUZZ_CHECK(result == expectedCheck(data, size));

  // The bytes sent as 0 do not change the outcome.
  if (size >= kP2PHeaderSize) {
    Bytes zeroed(data, data + size);
    for (std::size_t i : kZeroOffsets) zeroed[i] = 0;
    P2PDatagramView v;
    FUZZ_CHECK(checkP2PDatagram(zeroed.data(), zeroed.size(), v) == result);
  }

  if (result != P2PCheck::Ok) return;
  FUZZ_CHECK(view.type >= kFirstP2PType && view.type <= kLastP2PType);
  FUZZ_CHECK(view.type == getLe16(data + 1));
  FUZZ_CHECK(uint64_t{view.len} + 8 == size);
  FUZZ_CHECK(view.senderId == getLe32(data + kP2PSenderIdOffset));
  FUZZ_CHECK(view.tag == data + kP2PTagOffset && inside(view.tag, kSessionTagSize, data, size));
  FUZZ_CHECK(view.bodySize == size - kP2PHeaderSize);
  FUZZ_CHECK(view.body == data + kP2PBodyOffset && inside(view.body, view.bodySize, data, size));

  // What each handler reads lies inside the datagram.
  const bool enough = p2pBodyLongEnough(view.type, size);
  switch (view.type) {
    case P2P_HELLO:
    case P2P_HELLORSP:
      FUZZ_CHECK(enough == (view.bodySize >= 8));
      break;
    case P2P_DATA:
      FUZZ_CHECK(enough == (view.bodySize >= kP2PDataMinSize - kP2PHeaderSize));
      break;
    default:
      FUZZ_CHECK(enough);
  }

  SessionTag tag;
  std::copy(view.tag, view.tag + kSessionTagSize, tag.begin());
  if (view.type == P2P_HELLO && size == kP2PHelloSize)
    FUZZ_CHECK(sameMasked(buildP2PHello(tag, view.senderId, getLe64(view.body)), data, size));
  if (view.type == P2P_HELLORSP && size == kP2PHelloSize)
    FUZZ_CHECK(sameMasked(buildP2PHelloRsp(view.tag, view.senderId, getLe64(view.body)), data, size));
  if (view.type == P2P_BYE && size == kP2PByeSize)
    FUZZ_CHECK(sameMasked(buildP2PBye(tag, view.senderId), data, size));
}

// The body length check grows with the size: never enough before the header
// is whole, and once enough, enough at every larger size.
void checkBodyLength(const uint8_t* data, std::size_t size) {
  if (size < 3) return;
  const uint16_t type = getLe16(data + 1);
  bool enoughBefore = false;
  for (std::size_t n = 0; n <= kP2PHelloSize + 1; ++n) {
    const bool enough = p2pBodyLongEnough(type, n);
    if (n < kP2PHeaderSize) FUZZ_CHECK(!enough);
    FUZZ_CHECK(enough || !enoughBefore);
    enoughBefore = enough;
  }
  FUZZ_CHECK(p2pBodyLongEnough(type, SIZE_MAX));
  if (size > kP2PHelloSize) FUZZ_CHECK(p2pBodyLongEnough(type, size));
}

uint8_t byteAt(const uint8_t* data, std::size_t size, std::size_t i) { return i < size ? data[i] : 0; }

// Fields taken from the input at the offsets they have in a datagram.
void checkEncoded(const uint8_t* data, std::size_t size) {
  unsigned char raw[kP2PHeaderSize];
  for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = byteAt(data, size, i);
  const uint16_t type = static_cast<uint16_t>(kFirstP2PType + getLe16(raw + 1) % kP2PTypeCount);
  const uint32_t senderId = getLe32(raw + kP2PSenderIdOffset);
  const uint32_t ip = getLe32(raw + kP2PTagOffset);
  const uint16_t port = getLe16(raw + kP2PTagOffset + 4);
  const bool multicast = (raw[kP2PTagOffset + 7] & 1) != 0;

  // The tag: address, port, 'B', 'W' or 'M'; the key is its first 6 bytes,
  // the same for both kinds.
  const SessionTag tag = makeSessionTag(ip, port, multicast);
  FUZZ_CHECK(getLe32(&tag[0]) == ip && getLe16(&tag[4]) == port);
  FUZZ_CHECK(tag[6] == kSessionMark && tag[7] == (multicast ? kSessionMulticast : kSessionUnicast));
  const SessionKey key = sessionKeyOf(tag.data());
  FUZZ_CHECK(std::equal(key.begin(), key.end(), tag.begin()));
  FUZZ_CHECK(key == sessionKeyOf(makeSessionTag(ip, port, !multicast).data()));
  FUZZ_CHECK(sessionKeyOf(raw + kP2PTagOffset) == key);

  // A datagram of up to 64 KiB past the header, encoded into its own buffer.
  const std::size_t n = kP2PHeaderSize + getLe16(raw + 4);
  Bytes d(n, 0xA5);
  encodeP2PHeader(d.data(), type, static_cast<uint32_t>(n), senderId, tag.data());
  for (std::size_t i : kZeroOffsets) FUZZ_CHECK(d[i] == 0);
  P2PDatagramView view;
  FUZZ_CHECK(checkP2PDatagram(d.data(), d.size(), view) == P2PCheck::Ok);
  FUZZ_CHECK(view.type == type && view.senderId == senderId && uint64_t{view.len} + 8 == n);
  FUZZ_CHECK(std::equal(tag.begin(), tag.end(), view.tag));
  FUZZ_CHECK(view.body == d.data() + kP2PBodyOffset && view.bodySize == n - kP2PHeaderSize);

  // Any size a 32-bit length can carry: the header says size - 8.
  const uint32_t big = std::max(getLe32(raw + 4), static_cast<uint32_t>(kP2PHeaderSize));
  unsigned char h[kP2PHeaderSize];
  encodeP2PHeader(h, type, big, senderId, tag.data());
  FUZZ_CHECK(uint64_t{getLe32(h + 4)} + 8 == big && getLe16(h + 1) == type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  checkReceived(data, size);
  checkBodyLength(data, size);
  checkEncoded(data, size);
  return 0;
}
