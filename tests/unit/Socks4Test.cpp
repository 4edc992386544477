// SOCKS4 request and reply bytes, and the lookup that picks the connection
// kind by destination port.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "config/PortRange.h"
#include "wire/Socks4Codec.h"

namespace {

// Port and address arrive high byte first: 0x17 0xD4 is 23 * 256 + 212 = 6100. The address is held
// as a number in host order.
TEST(Socks4Request, DecodesTheNineBytes) {
  const uint8_t bytes[] = {0x04, 0x01, 0x17, 0xD4, 0x7F, 0x00, 0x00, 0x01, 0x00};
  Socks4Request r;
  ASSERT_TRUE(parseSocks4Request(bytes, sizeof bytes, r));
  EXPECT_EQ(r.version, 4);
  EXPECT_EQ(r.command, 1);
  EXPECT_EQ(r.port, 6100);
  EXPECT_EQ(r.address, 0x7F000001u);
  EXPECT_EQ(socks4Destination(r), asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 6100));
}

// Parsing succeeds on any version and command here, so the caller must check both before acting.
// The ninth byte need not be zero either.
TEST(Socks4Request, KeepsOtherVersionsAndCommandsForTheCaller) {
  const uint8_t bytes[] = {0x05, 0x02, 0xFF, 0xFE, 0xC0, 0xA8, 0x01, 0x02, 'u'};
  Socks4Request r;
  ASSERT_TRUE(parseSocks4Request(bytes, sizeof bytes, r));
  EXPECT_EQ(r.version, 5);
  EXPECT_EQ(r.command, 2);
  EXPECT_EQ(r.port, 65534);
  EXPECT_EQ(socks4Destination(r).address().to_string(), "192.168.1.2");
}

TEST(Socks4Request, Socks4aIsTakenAsItsPlaceholderAddress) {
  const uint8_t bytes[] = {0x04, 0x01, 0x1E, 0x1D, 0x00, 0x00, 0x00, 0x07, 'u', 0, 'h', 'o', 's', 't', 0};
  Socks4Request r;
  ASSERT_TRUE(parseSocks4Request(bytes, sizeof bytes, r));
  EXPECT_EQ(socks4Destination(r), asio::ip::tcp::endpoint(asio::ip::make_address_v4("0.0.0.7"), 7709));
}

// The bytes form a valid request, so the length alone causes each refusal.
TEST(Socks4Request, ShortInputIsRefused) {
  const uint8_t bytes[9] = {0x04, 0x01, 0x17, 0xD4, 0x7F, 0x00, 0x00, 0x01, 0x00};
  Socks4Request r;
  for (std::size_t n = 0; n < kSocks4RequestSize; ++n) EXPECT_FALSE(parseSocks4Request(bytes, n, r)) << n;
}

// Port and address are written high byte first. The uneven second address would expose swapped
// bytes.
TEST(Socks4Reply, NamesTheDestination) {
  using Reply = std::array<uint8_t, kSocks4ReplySize>;
  EXPECT_EQ(makeSocks4Granted(asio::ip::tcp::endpoint(asio::ip::make_address_v4("10.0.0.5"), 7709)),
            (Reply{0x00, 0x5A, 0x1E, 0x1D, 0x0A, 0x00, 0x00, 0x05}));
  EXPECT_EQ(makeSocks4Granted(asio::ip::tcp::endpoint(asio::ip::make_address_v4("255.254.1.0"), 65535)),
            (Reply{0x00, 0x5A, 0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x00}));
}

// The result points into the caller's list, so it is valid only while that list lives and is not
// changed.
TEST(PortRangeLookup, DefaultRangeHoldsBothEnds) {
  const PortRangeList ranges{{6100, 6199}};
  EXPECT_EQ(findPortRange(ranges, 6099), nullptr);
  EXPECT_EQ(findPortRange(ranges, 6100), &ranges[0]);
  EXPECT_EQ(findPortRange(ranges, 6199), &ranges[0]);
  EXPECT_EQ(findPortRange(ranges, 6200), nullptr);
  EXPECT_EQ(findPortRange(PortRangeList{}, 6100), nullptr);
}

// Order decides, not the closest fit: 7709 has a range of its own in third place, but the wider
// second range is found first.
TEST(PortRangeLookup, FirstMatchInListOrder) {
  const PortRangeList ranges{{7000, 7100}, {6000, 8000}, {7709, 7709}, {9000, 8000}};
  EXPECT_EQ(findPortRange(ranges, 7050), &ranges[0]);
  EXPECT_EQ(findPortRange(ranges, 7709), &ranges[1]);
  EXPECT_EQ(findPortRange(ranges, 5999), nullptr);
  EXPECT_EQ(findPortRange(ranges, 8500), nullptr);  // a reversed range holds nothing
}

}  // namespace
