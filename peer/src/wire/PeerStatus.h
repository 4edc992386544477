#pragma once
// One peer's entry in a P2S_PEERSTATUS report (19 bytes on the wire,
// little-endian, byte-packed):
//
//   offset 0   4  peerId
//   offset 4   1  state (0 connecting, 1 connected, 2 connect timeout,
//                 3 keepalive timeout, 4 disconnected, 5 reached over the LAN group)
//   offset 5   2  rtt in milliseconds
//   offset 7   4  interval, seconds since the previous report
//   offset 11  4  recvPackets since the previous report
//   offset 15  4  forwardPackets since the previous report
#include <cstddef>
#include <cstdint>

#include "wire/LittleEndian.h"

struct PeerStatus {
  uint32_t peerId = 0;
  uint8_t state = 0;
  uint16_t rtt = 0;
  uint32_t interval = 0;
  uint32_t recvPackets = 0;
  uint32_t forwardPackets = 0;
};

constexpr std::size_t kPeerStatusSize = 19;

inline void encodePeerStatus(const PeerStatus& s, unsigned char* out) {
  putLe32(out, s.peerId);
  out[4] = s.state;
  putLe16(out + 5, s.rtt);
  putLe32(out + 7, s.interval);
  putLe32(out + 11, s.recvPackets);
  putLe32(out + 15, s.forwardPackets);
}

/// Reads one record; n must be at least kPeerStatusSize.
inline bool decodePeerStatus(const unsigned char* in, std::size_t n, PeerStatus& s) {
  if (n < kPeerStatusSize) return false;
  s.peerId = getLe32(in);
  s.state = in[4];
  s.rtt = getLe16(in + 5);
  s.interval = getLe32(in + 7);
  s.recvPackets = getLe32(in + 11);
  s.forwardPackets = getLe32(in + 15);
  return true;
}
