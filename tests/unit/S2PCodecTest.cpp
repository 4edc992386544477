// The server's table bodies, the data packet and sequence order, without
// sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/PkgHeader.h"
#include "wire/S2PCodec.h"

namespace {

ByteVector bytes(std::initializer_list<int> list) {
  ByteVector out;
  for (int b : list) out.push_back(static_cast<unsigned char>(b));
  return out;
}

ByteVector bodyOf(const ByteVector& packet) { return ByteVector(packet.begin() + kPkgHeaderSize, packet.end()); }

TEST(S2PTables, PeerListLayoutByteForByte) {
  const ByteVector packet = buildS2PPeerList(1, {{2, 0x10000005, 0xC0A80102, 6101}, {1, 7, 0, 0}});
  EXPECT_EQ(packet, bytes({0x00, 0x02, 0x40, 0x00, 24, 0, 0, 0,  // header: S2P_PEERLIST, 24 bytes
                           1, 2,                                    // full list, two entries
                           2, 0x05, 0, 0, 0x10, 0x02, 0x01, 0xA8, 0xC0, 0xD5, 0x17,  // add reserved 192.168.1.2:6101
                           1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  S2PPeerListBody list;
  const ByteVector body = bodyOf(packet);
  ASSERT_TRUE(parseS2PPeerList(body.data(), body.size(), list));
  EXPECT_EQ(list.action, 1);
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0].op, 2);
  EXPECT_EQ(list.entries[0].id, 0x10000005u);
  EXPECT_EQ(list.entries[0].ip, 0xC0A80102u);
  EXPECT_EQ(list.entries[0].port, 6101);
  EXPECT_EQ(list.entries[1].id, 7u);
  EXPECT_EQ(list.leftover, 0u);
}

TEST(S2PTables, RouteLayoutByteForByte) {
  const ByteVector packet = buildS2PRoute(0, {{0, 0, 0x10000000}, {1, 0x10000003, 0x10000004}});
  EXPECT_EQ(packet, bytes({0x00, 0x03, 0x40, 0x00, 20, 0, 0, 0, 0, 2,  // S2P_ROUTE, incremental, two rules
                           0, 0, 0, 0, 0, 0, 0, 0, 0x10,               // add 0 -> all group peers
                           1, 3, 0, 0, 0x10, 4, 0, 0, 0x10}));
  S2PRouteBody route;
  const ByteVector body = bodyOf(packet);
  ASSERT_TRUE(parseS2PRoute(body.data(), body.size(), route));
  ASSERT_EQ(route.entries.size(), 2u);
  EXPECT_EQ(route.entries[0].target, 0x10000000u);
  EXPECT_EQ(route.entries[1].op, 1);
  EXPECT_EQ(route.entries[1].source, 0x10000003u);
}

// A body that does not hold what its count announces gives the complete
// entries only and says how many bytes were left over.
TEST(S2PTables, ShortAndLongBodiesGiveTheirCompleteEntries) {
  struct Case {
    const char* name;
    std::size_t size;  // bytes of a peer list that announces 3 entries
    bool parsed;
    std::size_t entries;
    std::size_t leftover;
  };
  const Case cases[] = {
      {"empty", 0, false, 0, 0},
      {"one byte", 1, false, 0, 0},
      {"head only", 2, true, 0, 0},
      {"one entry less a byte", 12, true, 0, 10},
      {"one entry", 13, true, 1, 0},
      {"two and a half", 2 + 22 + 5, true, 2, 5},
      {"all three", 35, true, 3, 0},
      {"three and extra bytes", 40, true, 3, 5},
  };
  ByteVector full = bodyOf(buildS2PPeerList(0, {{0, 11, 1, 1}, {0, 12, 2, 2}, {0, 13, 3, 3}}));
  full.resize(40, 0xEE);
  for (const Case& c : cases) {
    S2PPeerListBody out;
    EXPECT_EQ(parseS2PPeerList(full.data(), c.size, out), c.parsed) << c.name;
    EXPECT_EQ(out.entries.size(), c.entries) << c.name;
    EXPECT_EQ(out.leftover, c.leftover) << c.name;
    for (std::size_t i = 0; i < out.entries.size(); ++i) EXPECT_EQ(out.entries[i].id, 11 + i) << c.name;
  }
  // The same rule for routes, 9 bytes an entry.
  ByteVector route = bodyOf(buildS2PRoute(1, {{0, 1, 2}, {0, 3, 4}}));
  S2PRouteBody out;
  ASSERT_TRUE(parseS2PRoute(route.data(), route.size() - 1, out));
  EXPECT_EQ(out.entries.size(), 1u);
  EXPECT_EQ(out.leftover, 8u);
}

TEST(DataPacket, FieldsAndTheStartOffset) {
  const unsigned char payload[] = {7, 0, 0, 0, 'a', 'b'};
  const ByteVector start = buildDataPacket(kDataSequenced | kDataStreamStart, 3, 100, payload, sizeof payload);
  EXPECT_EQ(start, bytes({3, 3, 100, 0, 0, 0, 7, 0, 0, 0, 'a', 'b'}));
  DataPacketView v;
  ASSERT_TRUE(parseDataPacket(start.data(), start.size(), v));
  EXPECT_TRUE(v.sequenced() && v.streamStart() && !v.passOn());
  EXPECT_EQ(v.subid, 3);
  EXPECT_EQ(v.seq, 100u);
  EXPECT_EQ(v.startOffset, 7u);
  EXPECT_EQ(v.payload, start.data() + 6);
  EXPECT_EQ(v.payloadSize, 6u);

  // Too short to hold the head, or a start packet its offset.
  EXPECT_FALSE(parseDataPacket(start.data(), 5, v));
  EXPECT_FALSE(parseDataPacket(start.data(), 9, v));
  // The stream-start bit means nothing on an unsequenced packet.
  const ByteVector raw = buildDataPacket(kDataStreamStart | kDataPassOn, 0, 1, payload, 0);
  ASSERT_TRUE(parseDataPacket(raw.data(), raw.size(), v));
  EXPECT_FALSE(v.sequenced() || v.streamStart());
  EXPECT_TRUE(v.passOn());
  EXPECT_EQ(v.payloadSize, 0u);

  EXPECT_EQ(buildS2PData(raw), bytes({0x00, 0x04, 0x40, 0x00, 6, 0, 0, 0, 6, 0, 1, 0, 0, 0}));
}

TEST(SequenceOrder, NumericWithinHalfTheSpaceAndAcrossTheWrap) {
  struct Case {
    uint32_t a, b;
    bool before;
  };
  const Case cases[] = {
      {5999, 0, true},    {0, 5999, false},  // the wrap
      {5995, 10, true},   {10, 5995, false},  // 5995 is late when 10 is next
      {5990, 5, true},                        // 5 is ahead of 5990
      {1, 3001, true},    {1, 3002, false},   // exactly half the space is still ahead
      {3001, 1, false},   {3002, 1, true},
      {42, 42, false},
  };
  for (const Case& c : cases) EXPECT_EQ(seqBefore(c.a, c.b), c.before) << c.a << " before " << c.b;
  EXPECT_EQ(seqNext(5999), 0u);
  EXPECT_EQ(seqPrev(0), 5999u);
  EXPECT_EQ(seqNext(41), 42u);
}

}  // namespace
