// The route table's walk and the peer table's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "LogCapture.h"
#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PRoute.h"
#include "metrics/RateCounter.h"

namespace {

using vlog::Level;
using Ids = std::vector<uint32_t>;
// As the source of a rule this matches any source; as its target it means all peers. The peer
// table tests below also use the same number as the lowest id that counts as a client peer.
constexpr uint32_t kAll = 0x10000000;

// Each case gets a fresh table and adds its rules in the order listed, because the order decides
// the answer. In the second case 7 is collected first, then the all-peers rule drops it and
// returns just {kAll}, so the later {5, 9} is not reached.
TEST(P2PRoute, TargetsOfASource) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> rules;
    uint32_t source;
    Ids targets;
  };
  const Case cases[] = {
      {"empty table", {}, 5, {}},
      {"all-peers target ends the walk", {{5, 7}, {kAll, kAll}, {5, 9}}, 5, {kAll}},
      {"a target named twice comes twice", {{5, 7}, {kAll, 7}}, 5, {7, 7}},
      {"server rules apply to server data only", {{0, 7}, {5, 8}}, 0, {7}},
      {"... and not to a peer's", {{0, 7}, {5, 8}}, 5, {8}},
      {"any-source rules apply to the server too", {{kAll, 9}, {0, 7}}, 0, {9, 7}},
      {"other sources do not match", {{6, 7}}, 5, {}},
  };
  for (const Case& c : cases) {
    P2PRoute route;
    for (const auto& r : c.rules) route.addRoute(r.first, r.second);
    EXPECT_EQ(route.getTargets(c.source), c.targets) << c.name;
  }
}

TEST(P2PRoute, AddIsIdempotentDeleteOfAnAbsentRuleChangesNothing) {
  P2PRoute route;
  route.addRoute(5, 7);
  route.addRoute(5, 7);
  route.addRoute(5, 9);
  EXPECT_EQ(route.size(), 2u);
  // Both 5 and 8 are plausible ids, but the pair (5, 8) was not added, so source 5 must keep both
  // its rules.
  route.delRoute(5, 8);
  EXPECT_EQ(route.size(), 2u);
  route.delRoute(5, 7);
  // One delete is enough to remove 7, which shows that the repeated add left no second copy
  // behind.
  EXPECT_EQ(route.getTargets(5), Ids{9});
  route.clearRoutes();
  EXPECT_TRUE(route.getTargets(5).empty());
}

// The table finds rules by hash and keeps them in insertion order: over a
// long run of random edits it answers every source as the plain list of
// rules in insertion order does, walked from the start.
TEST(P2PRoute, AnswersAsTheRulesWalkedInOrder) {
  std::vector<std::pair<uint32_t, uint32_t>> model;
  // The reference answer: collect matching targets in order, but drop them all and return only
  // kAll once an all-peers target matches. Duplicates stay in, as they do in the real table.
  const auto modelTargets = [&model](uint32_t source) {
    Ids out;
    for (const auto& rule : model) {
      if (rule.first != source && rule.first != kAll) continue;
      if (rule.second == kAll) return Ids{kAll};
      out.push_back(rule.second);
    }
    return out;
  };
  P2PRoute route;
  uint32_t seed = 12345;
  // A small linear congruential generator with a fixed start, so that each run draws the same
  // numbers. The unsigned arithmetic wraps modulo 2^32, and the upper half is used because the low
  // bits of such a generator repeat after short periods.
  const auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  // Few ids, so that rules meet: sources 0, 1..5 and any; targets 1..5 and all.
  const uint32_t ids[] = {0, 1, 2, 3, 4, 5, kAll};
  for (int step = 0; step < 20000; ++step) {
    // Index 0 is skipped for the target, so 0 can be a source but not a target. That leaves 7 x 6
    // = 42 possible rules, few enough that repeated adds and deletes of absent rules happen often.
    const std::pair<uint32_t, uint32_t> rule(ids[next(7)], ids[1 + next(6)]);
    // Looked up before the model is edited, so the iterator is still valid in whichever branch
    // uses it.
    const auto at = std::find(model.begin(), model.end(), rule);
    // Steps 499, 999 and so on clear both sides, so the table is also filled again from empty,
    // many times over.
    if (step % 500 == 499) {
      route.clearRoutes();
      model.clear();
    } else if (next(10) < 3) {
      route.delRoute(rule.first, rule.second);
      if (at != model.end()) model.erase(at);
    } else {
      EXPECT_TRUE(route.addRoute(rule.first, rule.second));
      if (at == model.end()) model.push_back(rule);
    }
    // Fatal on purpose: once the two sides differ, the steps after it would only repeat the same
    // failure.
    ASSERT_EQ(route.rules(), model) << "step " << step;
    for (uint32_t source : ids) ASSERT_EQ(route.getTargets(source), modelTargets(source)) << "step " << step;
  }
}

TEST(P2PRoute, HoldsAtMostItsBound) {
  P2PRoute route;
  for (uint32_t i = 0; i < P2PRoute::kMaxRules; ++i) ASSERT_TRUE(route.addRoute(i, i + 1));
  EXPECT_EQ(route.size(), P2PRoute::kMaxRules);
  // Full: a new rule is refused, one already there is still "added".
  EXPECT_FALSE(route.addRoute(9999, 1));
  // This rule went in at i = 0, so the add must notice the duplicate before it looks at the bound.
  EXPECT_TRUE(route.addRoute(0, 1));
  EXPECT_EQ(route.size(), P2PRoute::kMaxRules);
  EXPECT_TRUE(route.getTargets(9999).empty());
  // Deleting one rule frees one place. The rule refused above now goes in, and at the back of the
  // order rather than where the deleted one stood.
  route.delRoute(0, 1);
  EXPECT_TRUE(route.addRoute(9999, 1));
  EXPECT_EQ(route.getTargets(9999), Ids{1});
  EXPECT_EQ(route.rules().back(), std::make_pair(9999u, 1u));
}

class PeerTableTest : public ::testing::Test {
 protected:
  // Keeps the order of the peers, so comparing the result checks the order of the table as well as
  // its content.
  Ids ids(const std::vector<P2PPeerList::PeerPtr>& peers) {
    Ids out;
    for (const auto& p : peers) out.push_back(p->id_);
    return out;
  }
  vtest::LogCapture log_;
  RateCounter rates_;
  // Must stay declared after rates_: members are built in this order and destroyed in reverse, so
  // the counter exists before the table is built from it and outlives it.
  P2PPeerList list_{rates_};
};

TEST_F(PeerTableTest, AddKeepsAPresentPeerAsItWas) {
  auto first = list_.addPeer(0x10000005, 0x7F000001, 5000, P2PPeer::kInGroup, 0);
  ASSERT_TRUE(first.first);
  EXPECT_EQ(log_.lines(Level::Debug, "P2PPeerList::addPeer\t"),
            std::vector<std::string>{"P2PPeerList::addPeer\tid=268435461\tip=2130706433\tport=5000\ttype=2"});
  // Same id with another address, port and type: the call reports false, hands back the very same
  // object and writes no second log line.
  auto again = list_.addPeer(0x10000005, 0x0A000001, 6000, P2PPeer::kReserved, 0);
  EXPECT_FALSE(again.first);
  EXPECT_EQ(again.second, first.second);
  EXPECT_EQ(again.second->ip_, 0x7F000001u);
  EXPECT_EQ(again.second->port_, 5000);
  EXPECT_EQ(again.second->type_, P2PPeer::kInGroup);
  EXPECT_EQ(log_.count(Level::Debug, "P2PPeerList::addPeer\t"), 1u);
}

TEST_F(PeerTableTest, ReservedPeersSurviveEveryRemovalWithoutForce) {
  list_.addPeer(1, 0, 0, P2PPeer::kReserved, 0);
  list_.addPeer(0x10000002, 0, 0, P2PPeer::kInGroup, 0);
  list_.addPeer(0x10000003, 0, 0, P2PPeer::kReserved | P2PPeer::kInGroup, 0);

  EXPECT_FALSE(list_.delPeer(1, false));
  EXPECT_FALSE(list_.delPeer(99, true));
  EXPECT_EQ(list_.size(), 3u);
  list_.clearUnreserved();
  // The third peer is both reserved and in the group; the reserved bit decides, so only 0x10000002
  // goes.
  EXPECT_EQ(ids(list_.allPeers()), (Ids{1, 0x10000003}));
  list_.clearUnreserved();  // only reserved ones left: unchanged
  EXPECT_EQ(ids(list_.allPeers()), (Ids{1, 0x10000003}));

  auto removed = list_.delPeer(1, true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id_, 1u);
  // Only the forced removal is logged under this tag: the two refused calls and clearUnreserved()
  // add no line to it.
  EXPECT_EQ(log_.lines(Level::Debug, "P2PPeerList::delPeer\t"), std::vector<std::string>{"P2PPeerList::delPeer\t1"});
  EXPECT_FALSE(list_.findPeer(1));
  EXPECT_TRUE(list_.findPeer(0x10000003));
}

TEST_F(PeerTableTest, GroupPeersAreConnectedClientPeersOfTheGroup) {
  struct Row {
    uint32_t id;
    uint8_t type;
    uint8_t state;
  };
  const Row rows[] = {
      {0x0FFFFFFF, P2PPeer::kInGroup, P2PPeer::kConnected},   // a server node id: left out
      {0x10000000, P2PPeer::kInGroup, P2PPeer::kConnected},   // in
      {0x10000001, P2PPeer::kInGroup, P2PPeer::kConnecting},  // not connected
      {0x10000002, 0, P2PPeer::kConnected},                   // not in the group
      {0x10000003, P2PPeer::kInGroup | P2PPeer::kMulticast, P2PPeer::kConnected},  // in
      {0x10000004, P2PPeer::kInGroup, P2PPeer::kKeepaliveTimeout},
  };
  // addPeer() takes no state, so it is set on the returned peer, which is the one the table holds.
  for (const Row& r : rows) list_.addPeer(r.id, 0, 0, r.type, 0).second->state_ = r.state;
  EXPECT_EQ(ids(list_.groupPeers()), (Ids{0x10000000, 0x10000003}));
  EXPECT_EQ(list_.allPeers().size(), 6u);
}

TEST_F(PeerTableTest, HandshakeStateChanges) {
  P2PPeer peer(0x10000005, 0, 0, 0, rates_, 0);
  peer.helloTimeout();
  EXPECT_EQ(peer.state_, P2PPeer::kConnectTimeout);
  EXPECT_TRUE(peer.statusChanged_);
  // The result depends on the state before: a peer still connecting goes to kConnectTimeout, and
  // one that has already timed out goes on to kKeepaliveTimeout.
  peer.helloTimeout();
  EXPECT_EQ(peer.state_, P2PPeer::kKeepaliveTimeout);
  EXPECT_EQ(log_.lines(Level::Warn, "P2PPeer::helloTimeout\t"),
            (std::vector<std::string>{"P2PPeer::helloTimeout\tid=268435461", "P2PPeer::helloTimeout\tid=268435461"}));

  // The first answer since the hello sets the round trip, modulo 65536.
  peer.onHelloRsp(1000, 1000 + 65536 + 25);
  // The difference is 65561, and 65561 - 65536 = 25.
  EXPECT_EQ(peer.rtt_, 25);
  EXPECT_EQ(peer.state_, P2PPeer::kConnected);
  peer.onHelloRsp(2000, 9000);  // a second answer keeps it
  EXPECT_EQ(peer.rtt_, 25);
  EXPECT_EQ(peer.state_, P2PPeer::kConnected);
  // A timeout clears the round trip and takes a connected peer straight to kKeepaliveTimeout,
  // without passing through kConnectTimeout.
  peer.helloTimeout();
  EXPECT_EQ(peer.rtt_, 0);
  EXPECT_EQ(peer.state_, P2PPeer::kKeepaliveTimeout);
}

TEST_F(PeerTableTest, ReceiveFollowsAKnownSenderAddressOnly) {
  P2PPeer peer(0x10000005, 0x0A000001, 5000, 0, rates_, 40);
  EXPECT_EQ(peer.lastRecvTime_, 40u);
  peer.recordReceive(24, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0), 41);
  EXPECT_EQ(peer.ip_, 0x0A000001u);  // port 0: kept
  EXPECT_EQ(peer.port_, 5000);
  peer.recordReceive(22, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 6001), 42);
  EXPECT_EQ(peer.ip_, 0x0A000001u);  // address 0: kept
  peer.recordReceive(100, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 6001), 43);
  EXPECT_EQ(peer.ip_, 0x7F000002u);
  EXPECT_EQ(peer.port_, 6001);
  // Each datagram counts 8 bytes more than the size passed in: 24, 22 and 100 become 32, 30 and
  // 108. The two whose sender address was ignored are counted as well.
  EXPECT_EQ(peer.downTotal_, 32u + 30u + 108u);  // whole datagrams
  // The receive time is the one given; the report time stays where it began.
  EXPECT_EQ(peer.lastRecvTime_, 43u);
  EXPECT_EQ(peer.lastReportTime_, 40u);
}

TEST_F(PeerTableTest, RateSlotsLiveWithThePeer) {
  // Kept outside the block as a bare address. After the peer is gone it serves only as the key to
  // ask for the slot and must not be dereferenced.
  uint32_t* down = nullptr;
  {
    auto peer = list_.addPeer(0x10000005, 0, 0, 0, 0).second;
    down = &peer->downRate_;
    EXPECT_TRUE(rates_.hasSlot(down));
    EXPECT_TRUE(rates_.hasSlot(&peer->upRate_));
    // Removed from the table but still held: valid, still counted.
    auto held = list_.delPeer(0x10000005, false);
    // Leaves held as the only owner in this test, so the end of the block destroys the peer and
    // its slots with it.
    peer.reset();
    held->recordReceive(16, asio::ip::udp::endpoint(), 0);
    // 16 bytes plus the 8 added per datagram.
    EXPECT_EQ(rates_.currentCount(down), 24u);
  }
  EXPECT_FALSE(rates_.hasSlot(down));
}

TEST(PeerTexts, StatesAndKinds) {
  EXPECT_STREQ(peerStateText(P2PPeer::kConnecting), "连接中");
  EXPECT_STREQ(peerStateText(P2PPeer::kConnected), "已连接");
  EXPECT_STREQ(peerStateText(P2PPeer::kConnectTimeout), "连接超时");
  EXPECT_STREQ(peerStateText(P2PPeer::kKeepaliveTimeout), "KEEPALIVE 超时");
  EXPECT_STREQ(peerStateText(P2PPeer::kDisconnected), "已断开");
  EXPECT_EQ(peerTypeText(0), "普通");
  EXPECT_EQ(peerTypeText(P2PPeer::kInGroup), "组内");
  // The kinds are bits, and the names of those set are joined with " | "; with none set the text
  // is the one for an ordinary peer.
  EXPECT_EQ(peerTypeText(P2PPeer::kReserved | P2PPeer::kInGroup | P2PPeer::kMulticast), "保留 | 组内 | 多播");
}

}  // namespace
