#pragma once
// Where a data packet goes on to: the route table's rules for its source
// applied to the peer table, as a list of sends in the order they leave.
// Pure: the channel does the sends and the counting.
#include <cstdint>
#include <vector>

class P2PPeer;
class P2PPeerList;
class P2PRoute;

/// One step of passing a packet on, in send order.
struct PassOnTarget {
  enum class How : uint8_t {
    Group,    // the one send to the LAN group; peer is the group peer it serves first
    Unicast,  // a send to peer's address
    Reached,  // a group peer the group send (or the group it came through) serves
  };
  How how;
  P2PPeer* peer;
};

/// The targets of a packet from source (0: the server) that came through the
/// group or not: the route rules for source in rule order; a kAnyPeer rule
/// (which the route table gives alone) as every connected group peer in id
/// order, with one group send at the first of them reached through the
/// group (none when the packet came through the group); an id rule as that
/// listed peer (twice when two rules name it, none when it is not listed).
/// Replaces out's contents; the caller keeps out from packet to packet, so
/// that its storage is reused.
void passOnTargets(const P2PRoute& routes, const P2PPeerList& peers, uint32_t source, bool viaGroup,
                   std::vector<PassOnTarget>& out);
