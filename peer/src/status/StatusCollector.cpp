/*
 * Reduces the figures of all channels to one set of totals in a single pass. The sums are built in
 * locals and stored together at the end, so the early return for an empty list leaves the earlier
 * values in place.
 */
#include "status/StatusCollector.h"

#include "channel/ChannelFigures.h"
#include "mesh/P2PPeer.h"

void collectStatus(const std::vector<ChannelFigures>& channels, StatusFigures& figures) {
  figures.channelCount = static_cast<uint32_t>(channels.size());
  if (channels.empty()) return;
  uint32_t connected = 0;
  uint32_t peerDown = 0;
  uint32_t serverDown = 0;
  for (const ChannelFigures& channel : channels) {
    serverDown += channel.linkDownRate;
    for (const PeerFigures& peer : channel.peers) {
      peerDown += peer.downRate;
      // The in-group bit is tested with a mask because kind may carry other bits, while state has
      // to equal kConnected exactly.
      if ((peer.kind & P2PPeer::kInGroup) != 0 && peer.state == P2PPeer::kConnected) ++connected;
    }
  }
  figures.groupPeersConnected = connected;
  figures.peerDownRate = peerDown;
  figures.serverDownRate = serverDown;
}
