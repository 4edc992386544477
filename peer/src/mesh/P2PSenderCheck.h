#pragma once
// Who may speak for a listed peer. A peer datagram names its sender by id
// and carries the session tag, and nothing proves either: every member of a
// mesh learns every id and the tag from its peer list, and a host on the
// same LAN sees them in the group traffic. What can be checked without a
// change on the wire is where a datagram comes from, against where the peer
// is known to be:
//
// - data and byes act for a peer only from its current address, or through
//   the group from its IP (or the IP its group hello came from);
// - a hello moves a peer to the address it came from (the follow that
//   crosses NATs) when that IP is vouched for or is the one the peer is at
//   (another port there: its NAT's next mapping), or when the peer is not
//   connected, so that a live peer cannot be taken over from elsewhere;
// - a hello answer counts from a vouched IP or from the current address.
//
// Vouched for: the IP the server listed for the id, and the IP from which
// that id's multicast hello came through the group. A forger at the same
// address or on the same LAN, or one who greets before the peer connects,
// is not stopped here: only authentication in the wire format would.
#include <cstdint>

/// Where a channel knows a peer to be (addresses as numbers, first octet
/// most significant; 0 when unknown).
struct P2PWhere {
  uint32_t ip = 0;
  uint16_t port = 0;
  /// The address the server listed for the id.
  uint32_t listedIp = 0;
  /// The address the id's last multicast hello came from through the group.
  uint32_t groupIp = 0;
  bool connected = false;
};

/// Where a datagram came from.
struct P2PSource {
  uint32_t ip = 0;
  uint16_t port = 0;
  /// Received on the group socket.
  bool viaGroup = false;
};

class P2PSenderCheck {
 public:
  /// The IP is the listed one or the group hello's (0 is never vouched for).
  static bool vouched(const P2PWhere& peer, uint32_t ip);
  /// A P2P_DATA or P2P_BYE naming the peer may act for it. Neither moves it.
  static bool mayActFor(const P2PWhere& peer, const P2PSource& from);
  /// A P2P_HELLO naming the peer may move it to from (and is answered): a
  /// vouched IP or the peer's current one, any port. A hello through the
  /// group vouches for its own IP.
  static bool mayMove(const P2PWhere& peer, const P2PSource& from);
  /// A P2P_HELLORSP naming the peer may connect it.
  static bool mayAnswerFor(const P2PWhere& peer, const P2PSource& from);
};
