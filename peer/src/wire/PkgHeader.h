#pragma once
// The 8-byte header in front of every server packet, the message type codes
// and the checks a receiver makes before it reads a body.
//
//   offset 0  1 byte   reserved, 0 when sent, ignored on receipt
//   offset 1  2 bytes  type, little-endian
//   offset 3  1 byte   reserved, 0 when sent, ignored on receipt
//   offset 4  4 bytes  len, body length after the header, little-endian
#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/LittleEndian.h"

// Library to server.
constexpr uint16_t P2S_LOGIN = 0x0001;
constexpr uint16_t P2S_PEERSTATUS = 0x0002;
constexpr uint16_t P2S_DATA = 0x0003;
constexpr uint16_t P2S_RAW = 0x0005;
// Server to library.
constexpr uint16_t S2P_LOGIN = 0x4001;
constexpr uint16_t S2P_PEERLIST = 0x4002;
constexpr uint16_t S2P_ROUTE = 0x4003;
constexpr uint16_t S2P_DATA = 0x4004;
// What these two carry is not settled: accepted and ignored.
constexpr uint16_t S2P_IGNORED_5 = 0x4005;
constexpr uint16_t S2P_IGNORED_6 = 0x4006;
constexpr uint16_t S2P_RAW = 0x4007;

constexpr std::size_t kPkgHeaderSize = 8;
/// Received types form one closed range.
constexpr uint16_t kFirstServerType = 0x4001;
constexpr uint16_t kLastServerType = 0x4007;
/// Largest body a receiver allocates for one packet (10 MiB plus 8).
constexpr uint32_t kMaxPkgBodyLen = 0xA00008;

struct PkgHeader {
  std::array<unsigned char, kPkgHeaderSize> bytes{};

  uint16_t type() const { return getLe16(&bytes[1]); }
  uint32_t len() const { return getLe32(&bytes[4]); }

  static PkgHeader make(uint16_t type, uint32_t len) {
    PkgHeader h;
    putLe16(&h.bytes[1], type);
    putLe32(&h.bytes[4], len);
    return h;
  }
};

/// Writes a header with zero reserved bytes at out[0..7].
inline void encodePkgHeader(unsigned char* out, uint16_t type, uint32_t len) {
  out[0] = 0;
  putLe16(out + 1, type);
  out[3] = 0;
  putLe32(out + 4, len);
}

inline bool isServerPkgType(uint16_t type) { return type >= kFirstServerType && type <= kLastServerType; }

enum class PkgCheck {
  EmptyBody,  // len 0: complete as it stands, dispatched without a type check
  ReadBody,   // a known server type with an acceptable length
  Reject,     // unknown type or oversized length with a non-empty body
};

/// What the library's receiving side does with a server packet header.
inline PkgCheck checkServerPkgHeader(uint16_t type, uint32_t len) {
  if (len == 0) return PkgCheck::EmptyBody;
  if (!isServerPkgType(type) || len > kMaxPkgBodyLen) return PkgCheck::Reject;
  return PkgCheck::ReadBody;
}

/// The receiving side's check in the form a stream decoder takes: false for a
/// header whose body is not read (the stream cannot be framed past it).
inline bool acceptServerPkgHeader(const PkgHeader& header) {
  return checkServerPkgHeader(header.type(), header.len()) != PkgCheck::Reject;
}
