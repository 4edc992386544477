// What a channel, and the manager for every channel, copy out for the status
// record and the detail window.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "channel/ChannelFigures.h"
#include "channel/DataStream.h"
#include "channel/P2PChannel.h"
#include "engine/P2PManager.h"
#include "metrics/RateCounter.h"
#include "link/P2SConnection.h"
#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PPeerProtocol.h"

namespace {

using Endpoint = asio::ip::tcp::endpoint;

Endpoint server(uint16_t port) { return Endpoint(asio::ip::make_address_v4("192.0.2.1"), port); }

auto fields(const PeerFigures& p) {
  return std::make_tuple(p.object, p.id, p.ip, p.port, unsigned{p.state}, unsigned{p.kind}, p.downRate, p.downTotal,
                         p.upRate, p.upTotal);
}

}  // namespace

// Outside the unnamed namespace: the channel and its link name it as the
// friend that sets their counters directly.
class ChannelFiguresTest : public ::testing::Test {
 protected:
  void TearDown() override { manager_.stop(); }

  // Unroutable documentation address: the link's connect never completes
  // while the test runs (the loop is not run).
  std::shared_ptr<P2PChannel> channel(uint16_t port) { return manager_.createChannel(server(port)); }
  static DataStream& stream(P2PChannel& ch, uint8_t subid) {
    return ch.streams_.emplace(std::piecewise_construct, std::forward_as_tuple(subid),
                               std::forward_as_tuple(0u, 0u, ch.heldBytes_)).first->second;
  }
  /// The link's rates and totals, and the channel's own counters.
  static void setCounters(P2PChannel& ch, uint32_t first) {
    P2SConnection& link = *ch.p2sConn_;
    link.recvRate_ = first;
    link.recvTotal_ = first + 1;
    link.sendRate_ = first + 2;
    link.sendTotal_ = first + 3;
    ch.mcUpRate_ = first + 4;
    ch.mcUpTotal_ = first + 5;
    ch.recvPackets_ = first + 6;
    ch.repairPackets_ = first + 7;
  }
  static std::shared_ptr<P2PPeer> peer(P2PChannel& ch, uint32_t id, uint32_t ip, uint16_t port, uint8_t type) {
    return ch.protocol().peers().addPeer(id, ip, port, type, 0).second;
  }

  /// Outlives the loop, whose handlers may still hold channels and peers.
  RateCounter rates_;
  asio::io_context io_;
  P2PManager manager_{io_, rates_};
};

namespace {

TEST_F(ChannelFiguresTest, TheChannelItsLinkItsFirstStreamAndEveryPeerInIdOrder) {
  auto ch = channel(6101);
  ch->protocol().setOwnId(0x10000042);
  setCounters(*ch, 101);
  stream(*ch, 2).NextSeq = 900;
  DataStream& first = stream(*ch, 1);
  first.NextSeq = 120;
  first.MaxSeq = 123;
  first.LatePackRate = 80;
  auto client = peer(*ch, 0x10000020, 0x7F000003, 5002, P2PPeer::kInGroup | P2PPeer::kMulticast);
  client->state_ = P2PPeer::kKeepaliveTimeout;
  client->downRate_ = 11;
  client->downTotal_ = 12;
  client->upRate_ = 13;
  client->upTotal_ = 14;
  auto node = peer(*ch, 0x00000100, 0, 0, P2PPeer::kReserved);  // listed after, known by id only

  ChannelFigures f;
  ch->figures(f);
  EXPECT_EQ(f.object, ch.get());
  EXPECT_EQ(f.peerId, 0x10000042u);
  EXPECT_EQ(f.server, server(6101));
  EXPECT_EQ(std::make_tuple(f.linkDownRate, f.linkDownTotal, f.linkUpRate, f.linkUpTotal),
            std::make_tuple(101u, 102u, 103u, 104u));
  EXPECT_EQ(std::make_tuple(f.mcUpRate, f.mcUpTotal, f.recvPackets, f.repairPackets),
            std::make_tuple(105u, 106u, 107u, 108u));
  // The stream of the lowest sub-id; its retry time stops at 5 s.
  ASSERT_TRUE(f.firstStream);
  EXPECT_EQ(std::make_tuple(f.firstStream->nextSeq, f.firstStream->maxSeq, f.firstStream->latePackRate,
                            f.firstStream->dataRetryTime),
            std::make_tuple(120u, 123u, 80u, 5u));
  EXPECT_FALSE(f.firstStream->fastRepair);
  ASSERT_EQ(f.peers.size(), 2u);
  EXPECT_EQ(fields(f.peers[0]), fields(PeerFigures{node.get(), 0x100, 0, 0, P2PPeer::kConnecting,
                                                   P2PPeer::kReserved, 0, 0, 0, 0}));
  EXPECT_EQ(fields(f.peers[1]),
            fields(PeerFigures{client.get(), 0x10000020, 0x7F000003, 5002, P2PPeer::kKeepaliveTimeout,
                               P2PPeer::kInGroup | P2PPeer::kMulticast, 11, 12, 13, 14}));

  // Fast repair: the wait in use, the first one, then the learned one.
  first.enableFastRepair();
  ch->figures(f);
  EXPECT_TRUE(f.firstStream->fastRepair);
  EXPECT_EQ(f.firstStream->repairWaitMs, 100u);
  first.gapFill.sample(std::chrono::milliseconds(12), DataStream::Clock::now());
  ch->figures(f);
  EXPECT_EQ(f.firstStream->repairWaitMs, 36u);
}

TEST_F(ChannelFiguresTest, EveryChannelInTableOrderRefilledInPlace) {
  auto high = channel(6102);
  auto low = channel(6101);  // made later, first in the table
  peer(*low, 0x10000010, 0x7F000002, 5000, P2PPeer::kInGroup);
  peer(*low, 0x10000011, 0x7F000003, 5000, P2PPeer::kInGroup);
  stream(*low, 1);
  auto remaining = peer(*high, 0x10000012, 0x7F000004, 5000, P2PPeer::kInGroup);

  std::vector<ChannelFigures> out;
  manager_.figures(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].object, low.get());
  EXPECT_EQ(out[0].peers.size(), 2u);
  EXPECT_TRUE(out[0].firstStream);
  EXPECT_EQ(out[1].object, high.get());
  EXPECT_FALSE(out[1].firstStream);

  // The first channel leaves the table: the entry it filled now holds the
  // other one's figures, with nothing of its own left over.
  low->close(true);
  manager_.figures(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].object, high.get());
  EXPECT_EQ(out[0].server, server(6102));
  EXPECT_FALSE(out[0].firstStream);
  ASSERT_EQ(out[0].peers.size(), 1u);
  EXPECT_EQ(out[0].peers[0].object, remaining.get());

  high->close(true);
  manager_.figures(out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
