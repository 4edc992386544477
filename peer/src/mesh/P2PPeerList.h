#pragma once
// A channel's table of peers, by id in ascending order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "mesh/P2PPeer.h"

class P2PPeerList {
 public:
  using PeerPtr = std::shared_ptr<P2PPeer>;

  /// rates: where every peer of the table registers its rate slots; it
  /// must outlive the table and each of its peers.
  explicit P2PPeerList(RateCounter& rates) : rates_(rates) {}
  ~P2PPeerList() = default;
  P2PPeerList(const P2PPeerList&) = delete;
  P2PPeerList& operator=(const P2PPeerList&) = delete;

  /// A server lists as many peers as it likes; each is greeted and kept.
  static constexpr std::size_t kMaxPeers = 4096;

  /// (true, the new peer), or (false, the peer already there, unchanged), or
  /// (false, empty) when the id is new and the table holds kMaxPeers. A new
  /// peer's times start at nowSeconds (rate counter seconds).
  std::pair<bool, PeerPtr> addPeer(uint32_t id, uint32_t ip, uint16_t port, uint8_t type, uint32_t nowSeconds);
  /// The removed peer; empty when absent, or reserved and not forced.
  PeerPtr delPeer(uint32_t id, bool force);
  PeerPtr findPeer(uint32_t id) const;
  /// Removes every peer that is not reserved.
  void clearUnreserved();
  /// Snapshots in id order: every peer; the connected client peers of the
  /// group.
  std::vector<PeerPtr> allPeers() const;
  std::vector<PeerPtr> groupPeers() const;
  /// Whether groupPeers() holds peer.
  static bool isGroupPeer(const P2PPeer& peer);
  std::size_t size() const { return peers_.size(); }

  std::map<uint32_t, PeerPtr> peers_;

 private:
  RateCounter& rates_;
};
