// The figures the host polls, summed over the manager's channels.
#include <gtest/gtest.h>

#include "channel/P2PChannel.h"
#include "engine/P2PManager.h"
#include "link/P2SConnection.h"
#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerList.h"
#include "status/StatusCollector.h"

namespace {

using Endpoint = asio::ip::tcp::endpoint;

class StatusCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_.start(io_); }
  void TearDown() override { manager_.stop(); }

  std::shared_ptr<P2PChannel> channel(uint16_t port, uint32_t serverRate) {
    // Unroutable documentation address: the link's connect never completes
    // while the test runs (the loop is not run).
    auto ch = manager_.createChannel(Endpoint(asio::ip::make_address_v4("192.0.2.1"), port));
    ch->p2sConn_->recvRate_ = serverRate;
    return ch;
  }
  static void peer(const std::shared_ptr<P2PChannel>& ch, uint32_t id, uint8_t type, uint8_t state, uint32_t down) {
    auto added = ch->protocol().peers().addPeer(id, 0x7F000001, 5000, type, 0);
    added.second->state_ = state;
    added.second->downRate_ = down;
  }

  P2PManager& manager_ = P2PManager::instance();
  asio::io_context io_;
};

TEST_F(StatusCollectorTest, SumsEveryChannelAndCountsOnlyConnectedGroupPeers) {
  auto a = channel(6101, 1000);
  auto b = channel(6102, 250);
  peer(a, 0x10000005, P2PPeer::kInGroup, P2PPeer::kConnected, 10);
  peer(a, 0x10000006, P2PPeer::kInGroup | P2PPeer::kMulticast, P2PPeer::kConnected, 20);
  // Connected but not of the group; of the group but not connected; a server node.
  peer(b, 0x10000007, 0, P2PPeer::kConnected, 40);
  peer(b, 0x10000008, P2PPeer::kInGroup, P2PPeer::kConnectTimeout, 80);
  peer(b, 0x10000000, P2PPeer::kReserved, P2PPeer::kConnected, 160);

  StatusFigures f;
  collectStatus(manager_, f);
  EXPECT_EQ(f.channelCount, 2u);
  EXPECT_EQ(f.groupPeersConnected, 2u);
  EXPECT_EQ(f.peerDownRate, 310u);
  EXPECT_EQ(f.serverDownRate, 1250u);
}

TEST_F(StatusCollectorTest, WithoutChannelsOnlyTheCountChanges) {
  auto a = channel(6101, 700);
  peer(a, 0x10000005, P2PPeer::kInGroup, P2PPeer::kConnected, 30);
  StatusFigures f;
  collectStatus(manager_, f);

  a->close(true);
  ASSERT_TRUE(manager_.channels_.empty());
  collectStatus(manager_, f);
  EXPECT_EQ(f.channelCount, 0u);
  EXPECT_EQ(f.groupPeersConnected, 1u);
  EXPECT_EQ(f.peerDownRate, 30u);
  EXPECT_EQ(f.serverDownRate, 700u);
}

}  // namespace
