// Peer datagram layout, builders and the receiver's checks, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mesh/MillisecondClock.h"
#include "wire/LittleEndian.h"
#include "wire/P2PDatagram.h"

namespace {

using Bytes = std::vector<unsigned char>;

// 192.168.1.2:6101, the session of the worked examples.
const uint32_t kIp = 0xC0A80102;
// 6101 is 0x17D5, which is why the tags below hold the bytes D5 17, low byte first.
const uint16_t kPort = 6101;

TEST(P2PDatagram, SessionTagLayout) {
  EXPECT_EQ(makeSessionTag(kIp, kPort), (SessionTag{0x02, 0x01, 0xA8, 0xC0, 0xD5, 0x17, 'B', 'W'}));
  EXPECT_EQ(makeSessionTag(kIp, kPort, true), (SessionTag{0x02, 0x01, 0xA8, 0xC0, 0xD5, 0x17, 'B', 'M'}));
  // The key is the address and port only: "W" and "M" meet in one session.
  EXPECT_EQ(sessionKeyOf(makeSessionTag(kIp, kPort).data()), sessionKeyOf(makeSessionTag(kIp, kPort, true).data()));
}

TEST(P2PDatagram, BuildersByteForByte) {
  // Every byte of the timestamp differs, so a wrong byte order or a shifted field shows up in the
  // comparison.
  const Bytes hello = buildP2PHello(makeSessionTag(kIp, kPort), 0x10000005, 0x0102030405060708ULL);
  EXPECT_EQ(hello, (Bytes{0x00, 0x01, 0x80, 0x00, 0x18, 0x00, 0x00, 0x00,   // type 0x8001, len 24
                          0x05, 0x00, 0x00, 0x10,                           // sender id
                          0x02, 0x01, 0xA8, 0xC0, 0xD5, 0x17, 'B', 'W',     // tag
                          0x00, 0x00, 0x00, 0x00,                           // zero
                          0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));  // timestamp
  // The hello to the LAN group differs in the tag's last byte only.
  Bytes groupHello = hello;
  // The tag starts at offset 12 and is 8 bytes long, so its last byte is at 12 + 7 = 19.
  groupHello[19] = 'M';
  EXPECT_EQ(buildP2PHello(makeSessionTag(kIp, kPort, true), 0x10000005, 0x0102030405060708ULL), groupHello);

  // The answer copies the hello's tag bytes, "M" included.
  const SessionTag mcTag = makeSessionTag(kIp, kPort, true);
  const Bytes rsp = buildP2PHelloRsp(mcTag.data(), 0x10000009, 42);
  ASSERT_EQ(rsp.size(), kP2PHelloSize);
  // The type sits at offset 1, after a leading zero byte, so it is not aligned and is read
  // bytewise.
  EXPECT_EQ(getLe16(&rsp[1]), P2P_HELLORSP);
  EXPECT_EQ(getLe32(&rsp[4]), 24u);
  EXPECT_EQ(getLe32(&rsp[8]), 0x10000009u);
  EXPECT_EQ(Bytes(rsp.begin() + 12, rsp.begin() + 20), Bytes(mcTag.begin(), mcTag.end()));
  EXPECT_EQ(getLe64(&rsp[24]), 42u);

  const Bytes bye = buildP2PBye(makeSessionTag(kIp, kPort), 7);
  // A bye is the bare 24-byte header. Its length field leaves out the first 8 bytes: 24 - 8 = 16,
  // or 0x10.
  EXPECT_EQ(bye, (Bytes{0x00, 0x02, 0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0xA8,
                        0xC0, 0xD5, 0x17, 'B', 'W', 0x00, 0x00, 0x00, 0x00}));
}

// Builds a datagram that is valid by default, for a known type with a long enough size; each
// further argument spoils one field. A size below the header's stays plain 0xEE filler, with no
// header written.
Bytes datagram(uint16_t type, std::size_t size, int lenDelta = 0, unsigned char mark = 'B', unsigned char kind = 'W') {
  Bytes d(size, 0xEE);
  if (size >= kP2PHeaderSize) {
    const SessionTag tag = makeSessionTag(kIp, kPort, kind == 'M');
    encodeP2PHeader(d.data(), type, static_cast<uint32_t>(size), 0x10000002, tag.data());
    // Overwrites the length just encoded. The sum is done in 64 signed bits and then cut to 32:
    // for size 40 and delta -1 it is 31, and for size 24 and delta -0x7FFFFFFF it is 0x80000011,
    // not the correct 16.
    putLe32(&d[4], static_cast<uint32_t>(static_cast<int64_t>(size) - 8 + lenDelta));
    d[18] = mark;
    // Set directly because makeSessionTag is asked here for W or M alone, while a case also needs
    // the letter X.
    d[19] = kind;
  }
  return d;
}

// Cases with two faults pin the order of the checks: type 0x9000 with a wrong length reports the
// type, and a wrong length with a wrong mark reports the length. Moving a check would change the
// result for such input.
TEST(P2PDatagram, ChecksInOrder) {
  struct Case {
    const char* name;
    Bytes data;
    P2PCheck expected;
  };
  const Case cases[] = {
      {"empty", Bytes{}, P2PCheck::TooShort},
      {"23 bytes", Bytes(23, 0), P2PCheck::TooShort},
      {"bye, 24 bytes", datagram(P2P_BYE, 24), P2PCheck::Ok},
      {"type below the range", datagram(0x8000, 24), P2PCheck::UnknownType},
      {"type above the range", datagram(0x8005, 24), P2PCheck::UnknownType},
      {"server type", datagram(0x4001, 24), P2PCheck::UnknownType},
      {"len one short", datagram(P2P_DATA, 40, -1), P2PCheck::LengthError},
      {"len one long", datagram(P2P_DATA, 40, +1), P2PCheck::LengthError},
      {"unknown type before length", datagram(0x9000, 40, +1), P2PCheck::UnknownType},
      {"len wraps to the size", datagram(P2P_DATA, 24, -0x7FFFFFFF), P2PCheck::LengthError},
      {"mark not B", datagram(P2P_HELLO, 32, 0, 'C'), P2PCheck::BadTag},
      {"kind neither W nor M", datagram(P2P_HELLO, 32, 0, 'B', 'X'), P2PCheck::BadTag},
      {"length before tag", datagram(P2P_HELLO, 32, 1, 'C'), P2PCheck::LengthError},
      {"multicast hello", datagram(P2P_HELLO, 32, 0, 'B', 'M'), P2PCheck::Ok},
      {"data with a 1000-byte body", datagram(P2P_DATA, 1024), P2PCheck::Ok},
  };
  for (const Case& c : cases) {
    P2PDatagramView view;
    EXPECT_EQ(checkP2PDatagram(c.data.data(), c.data.size(), view), c.expected) << c.name;
  }

  // The view points into the caller's buffer instead of copying, as the tag and body comparisons
  // show, so ok must outlive it. Of 1024 bytes, 24 are header, leaving a body of 1000 and a length
  // field of 1016.
  const Bytes ok = datagram(P2P_DATA, 1024);
  P2PDatagramView view;
  ASSERT_EQ(checkP2PDatagram(ok.data(), ok.size(), view), P2PCheck::Ok);
  EXPECT_EQ(view.type, P2P_DATA);
  EXPECT_EQ(view.len, 1016u);
  EXPECT_EQ(view.senderId, 0x10000002u);
  EXPECT_EQ(view.tag, ok.data() + 12);
  EXPECT_EQ(view.body, ok.data() + 24);
  EXPECT_EQ(view.bodySize, 1000u);
}

// Sizes here are for the whole datagram, header included. A hello or its answer needs 24 + 8 = 32
// bytes to hold the timestamp, data needs at least 6 bytes after the header, and a bye needs none.
TEST(P2PDatagram, BodySizeEachHandlerNeeds) {
  struct Case {
    uint16_t type;
    std::size_t size;
    bool enough;
  };
  const Case cases[] = {
      {P2P_HELLO, 31, false},    {P2P_HELLO, 32, true},    {P2P_HELLORSP, 31, false}, {P2P_HELLORSP, 32, true},
      {P2P_DATA, 29, false},     {P2P_DATA, 30, true},     {P2P_BYE, 24, true},
  };
  for (const Case& c : cases) EXPECT_EQ(p2pBodyLongEnough(c.type, c.size), c.enough) << c.type << " " << c.size;
}

TEST(MillisecondClock, CountsFromItsEpoch) {
  // 1980-04-29 01:00:00 UTC is 325818000 s after the Unix epoch.
  EXPECT_EQ(kMillisecondClockEpoch, 325818000000ULL);
  const uint64_t a = millisecondClock();
  const uint64_t b = millisecondClock();
  // Two readings may fall in the same millisecond, so equal values must pass.
  EXPECT_LE(a, b);
  // Some time after 2026-01-01 (1767225600 s since 1970).
  EXPECT_GT(a, 1767225600000ULL - kMillisecondClockEpoch);
}

}  // namespace
