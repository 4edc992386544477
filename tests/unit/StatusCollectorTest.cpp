// The figures the host polls, summed over the channels' figures of a tick.
#include <gtest/gtest.h>

#include <vector>

#include "channel/ChannelFigures.h"
#include "mesh/P2PPeer.h"
#include "status/StatusCollector.h"

namespace {

ChannelFigures channel(uint32_t serverRate) {
  ChannelFigures c;
  c.linkDownRate = serverRate;
  return c;
}

void peer(ChannelFigures& c, uint32_t id, uint8_t type, uint8_t state, uint32_t down) {
  PeerFigures p;
  p.id = id;
  p.ip = 0x7F000001;
  p.port = 5000;
  p.kind = type;
  p.state = state;
  p.downRate = down;
  c.peers.push_back(p);
}

TEST(StatusCollectorTest, SumsEveryChannelAndCountsOnlyConnectedGroupPeers) {
  std::vector<ChannelFigures> channels{channel(1000), channel(250)};
  ChannelFigures& a = channels[0];
  ChannelFigures& b = channels[1];
  peer(a, 0x10000005, P2PPeer::kInGroup, P2PPeer::kConnected, 10);
  peer(a, 0x10000006, P2PPeer::kInGroup | P2PPeer::kMulticast, P2PPeer::kConnected, 20);
  // Connected but not of the group; of the group but not connected; a server node.
  peer(b, 0x10000007, 0, P2PPeer::kConnected, 40);
  peer(b, 0x10000008, P2PPeer::kInGroup, P2PPeer::kConnectTimeout, 80);
  peer(b, 0x10000000, P2PPeer::kReserved, P2PPeer::kConnected, 160);

  StatusFigures f;
  collectStatus(channels, f);
  EXPECT_EQ(f.channelCount, 2u);
  EXPECT_EQ(f.groupPeersConnected, 2u);
  EXPECT_EQ(f.peerDownRate, 310u);
  EXPECT_EQ(f.serverDownRate, 1250u);
}

TEST(StatusCollectorTest, WithoutChannelsOnlyTheCountChanges) {
  std::vector<ChannelFigures> channels{channel(700)};
  peer(channels[0], 0x10000005, P2PPeer::kInGroup, P2PPeer::kConnected, 30);
  StatusFigures f;
  collectStatus(channels, f);

  // The channel closed: the next tick's figures have no entry.
  channels.clear();
  collectStatus(channels, f);
  EXPECT_EQ(f.channelCount, 0u);
  EXPECT_EQ(f.groupPeersConnected, 1u);
  EXPECT_EQ(f.peerDownRate, 30u);
  EXPECT_EQ(f.serverDownRate, 700u);
}

}  // namespace
