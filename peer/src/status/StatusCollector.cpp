#include "status/StatusCollector.h"

#include "channel/P2PChannel.h"
#include "engine/P2PManager.h"
#include "link/P2SConnection.h"
#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerList.h"

void collectStatus(const P2PManager& manager, StatusFigures& figures) {
  figures.channelCount = static_cast<uint32_t>(manager.channels_.size());
  if (manager.channels_.empty()) return;
  uint32_t connected = 0;
  uint32_t peerDown = 0;
  uint32_t serverDown = 0;
  for (const auto& entry : manager.channels_) {
    const P2PChannel& channel = *entry.second;
    serverDown += channel.p2sConn_->recvRate_;
    for (const auto& peer : channel.protocol().peers().peers_) {
      peerDown += peer.second->downRate_;
      if ((peer.second->type_ & P2PPeer::kInGroup) != 0 && peer.second->state_ == P2PPeer::kConnected) ++connected;
    }
  }
  figures.groupPeersConnected = connected;
  figures.peerDownRate = peerDown;
  figures.serverDownRate = serverDown;
}
