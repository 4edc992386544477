#pragma once
// Byte layouts of the local proxy's SOCKS4 exchange.
#include <array>
#include <cstddef>
#include <cstdint>

#include <asio/ip/tcp.hpp>

/// Bytes read for one request: VN, CD, DSTPORT, DSTIP and the first byte of
/// the user id (the rest of the user id stays in the stream).
constexpr std::size_t kSocks4RequestSize = 9;
constexpr std::size_t kSocks4ReplySize = 8;

struct Socks4Request {
  uint8_t version = 0;   // VN, 4 for SOCKS4
  uint8_t command = 0;   // CD, 1 for CONNECT
  uint16_t port = 0;     // host byte order
  uint32_t address = 0;  // host byte order, first octet most significant
};

/// Decodes the request; n must be at least kSocks4RequestSize.
inline bool parseSocks4Request(const uint8_t* data, std::size_t n, Socks4Request& out) {
  if (n < kSocks4RequestSize) return false;
  out.version = data[0];
  out.command = data[1];
  out.port = static_cast<uint16_t>((data[2] << 8) | data[3]);
  out.address = (uint32_t{data[4]} << 24) | (uint32_t{data[5]} << 16) | (uint32_t{data[6]} << 8) | data[7];
  return true;
}

inline asio::ip::tcp::endpoint socks4Destination(const Socks4Request& r) {
  return asio::ip::tcp::endpoint(asio::ip::address_v4(r.address), r.port);
}

/// The "request granted" reply naming the destination.
inline std::array<uint8_t, kSocks4ReplySize> makeSocks4Granted(const asio::ip::tcp::endpoint& destination) {
  const uint16_t port = destination.port();
  const uint32_t addr = destination.address().is_v4() ? destination.address().to_v4().to_uint() : 0;
  return {0x00, 0x5A, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
          static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16), static_cast<uint8_t>(addr >> 8),
          static_cast<uint8_t>(addr)};
}
