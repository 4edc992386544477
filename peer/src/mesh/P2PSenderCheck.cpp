#include "mesh/P2PSenderCheck.h"

namespace {

bool atCurrentAddress(const P2PWhere& peer, const P2PSource& from) {
  return peer.ip != 0 && from.ip == peer.ip && from.port == peer.port;
}

}  // namespace

bool P2PSenderCheck::vouched(const P2PWhere& peer, uint32_t ip) {
  return ip != 0 && (ip == peer.listedIp || ip == peer.groupIp);
}

bool P2PSenderCheck::mayActFor(const P2PWhere& peer, const P2PSource& from) {
  // Through the group the source port is the peer's unicast socket seen
  // from the LAN, which need not be where it is reached: the IP is enough.
  if (from.viaGroup) return from.ip != 0 && (from.ip == peer.ip || from.ip == peer.groupIp);
  return atCurrentAddress(peer, from);
}

bool P2PSenderCheck::mayMove(const P2PWhere& peer, const P2PSource& from) {
  if (from.viaGroup) return from.ip != 0;
  // The IP it is at counts as vouched for: a NAT that gives the flow a new
  // port keeps its public address, and a peer listed where nothing reaches
  // it has no other address that could follow it there.
  const bool currentIp = peer.ip != 0 && from.ip == peer.ip;
  return !peer.connected || currentIp || vouched(peer, from.ip);
}

bool P2PSenderCheck::mayAnswerFor(const P2PWhere& peer, const P2PSource& from) {
  return atCurrentAddress(peer, from) || vouched(peer, from.ip);
}
