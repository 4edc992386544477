// Where a datagram must come from to act for a listed peer.
#include <gtest/gtest.h>

#include <cstdint>

#include "mesh/P2PSenderCheck.h"

namespace {

constexpr uint32_t kListed = 0x0A000002;  // 10.0.0.2, where the server saw the peer
constexpr uint32_t kLan = 0xC0A80105;     // 192.168.1.5, its group hello's address
constexpr uint32_t kOther = 0x0B000009;   // neither

TEST(P2PSenderCheck, WhoMayActForAPeer) {
  // The peer is at its listed IP, reached on port 6000 (a NAT's port for us).
  P2PWhere where;
  where.ip = kListed;
  where.port = 6000;
  where.listedIp = kListed;
  where.groupIp = kLan;
  struct Case {
    const char* what;
    P2PSource from;
    bool connected;
    bool data;    // and bye
    bool move;    // hello
    bool answer;  // hello answer
  };
  const Case cases[] = {
      {"current address", {kListed, 6000, false}, true, true, true, true},
      {"listed IP, another port", {kListed, 5000, false}, true, false, true, true},
      {"group hello's address, unicast", {kLan, 5000, false}, true, false, true, true},
      {"group hello's address, through the group", {kLan, 5000, true}, true, true, true, true},
      {"current IP through the group", {kListed, 1, true}, true, true, true, true},
      {"neither, connected", {kOther, 6000, false}, true, false, false, false},
      {"neither, not connected", {kOther, 6000, false}, false, false, true, false},
      {"neither through the group", {kOther, 6000, true}, true, false, true, false},
      {"no address", {0, 0, false}, true, false, false, false},
  };
  for (const Case& c : cases) {
    where.connected = c.connected;
    EXPECT_EQ(P2PSenderCheck::mayActFor(where, c.from), c.data) << c.what;
    EXPECT_EQ(P2PSenderCheck::mayMove(where, c.from), c.move) << c.what;
    EXPECT_EQ(P2PSenderCheck::mayAnswerFor(where, c.from), c.answer) << c.what;
  }
}

// Listed where nothing reaches it (its own local address behind a NAT), and
// with no group hello: found through its first hello, and not moved by
// anyone once connected.
TEST(P2PSenderCheck, UnreachableListingIsFoundByTheFirstHelloOnly) {
  P2PWhere where;
  where.ip = 0xC0A80102;
  where.port = 5000;
  where.listedIp = 0xC0A80102;
  const P2PSource nat{0x0A000001, 40001, false};
  EXPECT_TRUE(P2PSenderCheck::mayMove(where, nat));
  EXPECT_FALSE(P2PSenderCheck::mayAnswerFor(where, nat));
  // Moved there by that hello and connected: only that address speaks for it.
  where.ip = nat.ip;
  where.port = nat.port;
  where.connected = true;
  EXPECT_TRUE(P2PSenderCheck::mayActFor(where, nat));
  EXPECT_TRUE(P2PSenderCheck::mayAnswerFor(where, nat));
  const P2PSource elsewhere{0x0A000003, 40001, false};
  EXPECT_FALSE(P2PSenderCheck::mayMove(where, elsewhere));
  // Its NAT's next port on the same address: a hello follows it there, data
  // and answers do not come from there until it has.
  const P2PSource newPort{nat.ip, 40002, false};
  EXPECT_TRUE(P2PSenderCheck::mayMove(where, newPort));
  EXPECT_FALSE(P2PSenderCheck::mayActFor(where, newPort));
  EXPECT_FALSE(P2PSenderCheck::mayAnswerFor(where, newPort));
}

}  // namespace
