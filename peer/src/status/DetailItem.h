#pragma once
// The records behind the detail window's tree: one per channel (a root item)
// and one per peer shown under it, each holding the snapshot its rows show.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "channel/ChannelFigures.h"

/// A channel's figures of the last refresh.
struct ChannelStats {
  uint32_t p2sDownRate = 0;
  uint32_t p2sDownTotal = 0;
  uint32_t p2sUpRate = 0;
  uint32_t p2sUpTotal = 0;
  uint32_t p2pDownRate = 0;
  uint32_t p2pDownTotal = 0;
  uint32_t p2pUpRate = 0;
  uint32_t p2pUpTotal = 0;
  uint32_t mcUpRate = 0;
  uint32_t mcUpTotal = 0;
  uint32_t peerCount = 0;
  uint32_t recvPackets = 0;
  uint32_t repairPackets = 0;
  /// The first stream's, all 0 without one. With fast repair the stream's
  /// wait in use, in milliseconds, is shown in place of DataRetryTime's
  /// seconds.
  StreamFigures stream;
};

/// A peer's figures of the last refresh.
struct PeerStats {
  uint8_t state = 0;
  uint8_t kind = 0;
  uint32_t downTotal = 0;
  uint32_t upTotal = 0;
  uint32_t downRate = 0;
  uint32_t upRate = 0;
};

struct DetailItem {
  /// Tree images.
  static constexpr int kServerImage = 0;
  static constexpr int kPeerImage = 1;
  static constexpr int kLostPeerImage = 2;
  static constexpr int kChannelImage = 3;

  /// The channel or peer the item stands for: compared, never dereferenced.
  const void* object = nullptr;
  /// 0 channel item, 1 peer item.
  int isPeer = 0;
  /// Channel: its own peer id at login; peer: the peer's id.
  uint32_t id = 0;
  /// "a.b.c.d:port" of the channel's server or of the peer.
  std::string address;
  /// Exactly one of the two is used, as isPeer says.
  ChannelStats channelStats;
  PeerStats peerStats;
  /// The image last given to the item, so that an unchanged one is not set
  /// again every second.
  int image = -1;
  /// A channel item's peer items (tree item, record) by the peer they stand
  /// for. The refresh makes and deletes every one of them, so it finds them
  /// here instead of walking the tree each second.
  std::unordered_map<const void*, std::pair<void*, DetailItem*>> peerItems;
};
