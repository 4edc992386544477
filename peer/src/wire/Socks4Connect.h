#pragma once
// The SOCKS4 and SOCKS4a CONNECT exchange with an upstream proxy: the
// request by address, the 4a request by name (address 0.0.0.1 and the name
// after the empty user id), and the 8-byte reply. The user id is always
// empty. Pure functions over caller buffers.
#include <cstddef>
#include <cstdint>
#include <string>

/// VN, CD, DSTPORT, DSTIP and the user id's terminator.
constexpr std::size_t kSocks4ConnectRequestSize = 9;
/// Buffer of the SOCKS4a connector; a request by name is 10 + n bytes.
constexpr std::size_t kSocks4aBufferSize = 600;
constexpr std::size_t kSocks4aMaxHostName = kSocks4aBufferSize - 10;
constexpr std::size_t kSocks4ConnectReplySize = 8;
/// CD of the reply that grants the request.
constexpr uint8_t kSocks4Granted = 90;

/// Writes 04 01, the port and the address (both big-endian) and 00. address
/// has its first octet most significant. Returns 9, or 0 when capacity is
/// smaller.
std::size_t buildSocks4Connect(uint32_t address, uint16_t port, unsigned char* out, std::size_t capacity);

/// Writes 04 01, the port, 00 00 00 01, 00, the name and 00. Returns 10 + n,
/// or 0 when the name is longer than kSocks4aMaxHostName or the request does
/// not fit in capacity bytes.
std::size_t buildSocks4aConnect(const std::string& host, uint16_t port, unsigned char* out, std::size_t capacity);

struct Socks4ConnectReply {
  uint8_t version = 0;  // VN, 0 in a reply
  uint8_t code = 0;     // CD, 90 when granted
};

/// Takes VN and CD of a reply of at least 8 bytes; port and address are not
/// looked at.
bool parseSocks4ConnectReply(const unsigned char* data, std::size_t n, Socks4ConnectReply& out);

inline bool socks4ConnectGranted(const Socks4ConnectReply& r) { return r.version == 0 && r.code == kSocks4Granted; }
