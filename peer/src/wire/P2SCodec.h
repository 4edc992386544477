#pragma once
// Bodies of the server packets: the four kinds the library sends, built as
// whole packets (header first), and the parsers the mesh server side and
// the tests use to read them back. Every parser checks the length before it
// reads a byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "wire/PeerStatus.h"
#include "wire/PkgHeader.h"

using ByteVector = std::vector<unsigned char>;

constexpr std::size_t kP2SLoginBodySize = 8;
constexpr std::size_t kP2SDataBodySize = 5;
constexpr std::size_t kS2PLoginBodySize = 5;
/// `count` of a P2S_PEERSTATUS packet is one byte.
constexpr std::size_t kMaxPeerStatusPerPacket = 255;

/// An IPv4 address as the protocols carry it: a.b.c.d is a*2^24 + b*2^16 +
/// c*2^8 + d. An IPv4-mapped IPv6 address gives its IPv4 part; any other
/// address gives 0.
uint32_t ipv4Number(const asio::ip::address& address);

/// Header plus body in one buffer.
ByteVector buildPacket(uint16_t type, const unsigned char* body, std::size_t n);

/// P2S_LOGIN, 16 bytes: localIp (4), localTcpPort (2), peerPort (2).
ByteVector buildP2SLogin(uint32_t localIp, uint16_t localTcpPort, uint16_t peerPort);
/// Same, with the address and port of the link's local endpoint (0 and 0
/// when it is not IPv4).
ByteVector buildP2SLogin(const asio::ip::tcp::endpoint& local, uint16_t peerPort);

/// P2S_PEERSTATUS: count (1) then count records of 19 bytes. More than 255
/// records are split, in order, over as many packets as needed, each full
/// but the last; no records give one 9-byte packet with count 0.
std::vector<ByteVector> buildP2SPeerStatus(const std::vector<PeerStatus>& records);

/// P2S_DATA, 13 bytes: subid (the low 8 bits of the value), seq (4).
ByteVector buildP2SData(unsigned long subid, unsigned long seq);

/// The header of a P2S_RAW packet whose body is `total` bytes.
PkgHeader makeP2SRawHeader(uint32_t total);

struct P2SLoginBody {
  uint32_t localIp = 0;
  uint16_t localTcpPort = 0;
  uint16_t peerPort = 0;
};
bool parseP2SLogin(const unsigned char* body, std::size_t n, P2SLoginBody& out);

/// Accepts a body of exactly 1 + 19 x count bytes.
bool parseP2SPeerStatus(const unsigned char* body, std::size_t n, std::vector<PeerStatus>& out);

struct P2SDataBody {
  uint8_t subid = 0;
  uint32_t seq = 0;
};
bool parseP2SData(const unsigned char* body, std::size_t n, P2SDataBody& out);

/// S2P_LOGIN body, 5 bytes: retCode (1), id (4).
struct S2PLoginBody {
  uint8_t retCode = 0;
  uint32_t id = 0;
};
ByteVector buildS2PLogin(uint8_t retCode, uint32_t id);
bool parseS2PLogin(const unsigned char* body, std::size_t n, S2PLoginBody& out);
