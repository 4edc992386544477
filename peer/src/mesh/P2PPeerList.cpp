/*
 * Stores a channel's peers in a map by id and shares their ownership with callers, so a removed
 * peer lives on while someone still holds it. Adding does not alter an existing entry, and removal
 * spares reserved peers unless forced. There is no lock here: calls must not overlap.
 */
#include "mesh/P2PPeerList.h"

#include "log/Log.h"

std::pair<bool, P2PPeerList::PeerPtr> P2PPeerList::addPeer(uint32_t id, uint32_t ip, uint16_t port, uint8_t type,
                                                          uint32_t nowSeconds) {
  auto it = peers_.find(id);
  if (it != peers_.end()) return {false, it->second};
  // Tested after the lookup, so a known id is still returned when the table is full.
  if (peers_.size() >= kMaxPeers) return {false, nullptr};
  LOG_DEBUG("P2PPeerList::addPeer" << "\t" << "id=" << id << "\tip=" << ip << "\tport=" << port
                                   << "\ttype=" << static_cast<unsigned>(type));
  auto peer = std::make_shared<P2PPeer>(id, ip, port, type, rates_, nowSeconds);
  peers_.emplace(id, peer);
  return {true, peer};
}

P2PPeerList::PeerPtr P2PPeerList::delPeer(uint32_t id, bool force) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return nullptr;
  if (!force && (it->second->type_ & P2PPeer::kReserved) != 0) return nullptr;
  LOG_DEBUG("P2PPeerList::delPeer" << "\t" << id);
  // Copied before erase(), which destroys the table's own pointer.
  PeerPtr peer = it->second;
  peers_.erase(it);
  return peer;
}

P2PPeerList::PeerPtr P2PPeerList::findPeer(uint32_t id) const {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second;
}

void P2PPeerList::clearUnreserved() {
  for (auto it = peers_.begin(); it != peers_.end();) {
    if ((it->second->type_ & P2PPeer::kReserved) == 0)
      it = peers_.erase(it);
    else
      ++it;
  }
}

// The copied pointers let a caller change the table while walking the result.
std::vector<P2PPeerList::PeerPtr> P2PPeerList::allPeers() const {
  std::vector<PeerPtr> out;
  out.reserve(peers_.size());
  for (const auto& entry : peers_) out.push_back(entry.second);
  return out;
}

std::vector<P2PPeerList::PeerPtr> P2PPeerList::groupPeers() const {
  std::vector<PeerPtr> out;
  for (const auto& entry : peers_)
    if (isGroupPeer(*entry.second)) out.push_back(entry.second);
  return out;
}

// Also applied directly by passOnTargets(), which walks the table without building a snapshot.
bool P2PPeerList::isGroupPeer(const P2PPeer& p) {
  return (p.type_ & P2PPeer::kInGroup) != 0 && p.id_ >= P2PPeer::kLastServerId && p.state_ == P2PPeer::kConnected;
}
