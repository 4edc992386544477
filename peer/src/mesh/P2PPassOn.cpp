#include "mesh/P2PPassOn.h"

#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PRoute.h"

void passOnTargets(const P2PRoute& routes, const P2PPeerList& peers, uint32_t source, bool viaGroup,
                   std::vector<PassOnTarget>& out) {
  out.clear();
  auto add = [&](uint32_t target) {
    if (target == P2PRoute::kAnyPeer) {
      // One send to the group serves every peer behind it; a packet that
      // came through the group has reached them already.
      bool groupDone = viaGroup;
      for (const auto& entry : peers.peers_) {
        P2PPeer& peer = *entry.second;
        if (!P2PPeerList::isGroupPeer(peer)) continue;
        PassOnTarget::How how = PassOnTarget::How::Unicast;
        if ((peer.type_ & P2PPeer::kMulticast) != 0) {
          how = groupDone ? PassOnTarget::How::Reached : PassOnTarget::How::Group;
          groupDone = true;
        }
        out.push_back(PassOnTarget{how, &peer});
      }
      return;
    }
    const auto found = peers.peers_.find(target);
    if (found != peers.peers_.end()) out.push_back(PassOnTarget{PassOnTarget::How::Unicast, found->second.get()});
  };
  routes.forEachTarget(source, add);
}
