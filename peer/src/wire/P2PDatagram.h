#pragma once
// Peer datagrams over UDP: a 24-byte header whose first 8 bytes have the
// server packet header's layout, then the body. All fields little-endian.
//
//   offset 0   1 byte   0
//   offset 1   2 bytes  type, P2P_HELLO to P2P_HELLORSP
//   offset 3   1 byte   0
//   offset 4   4 bytes  len: datagram size - 8
//   offset 8   4 bytes  sender's peer id
//   offset 12  8 bytes  session tag (below)
//   offset 20  4 bytes  0
//   offset 24  ...      body
//
// The session tag names the server node whose peers exchange the datagram:
//   offset 0  4 bytes  IPv4 address as a number (a.b.c.d = a*2^24 + ...)
//   offset 4  2 bytes  port
//   offset 6  1 byte   'B'
//   offset 7  1 byte   'W', or 'M' in a multicast hello and its answer
// Only the first 6 bytes identify the session.
//
// Bodies: P2P_HELLO and P2P_HELLORSP an 8-byte millisecond timestamp (32
// bytes in all), P2P_BYE none (24), P2P_DATA a data packet (at least 6
// bytes, so 30 in all).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint16_t P2P_HELLO = 0x8001;
constexpr uint16_t P2P_BYE = 0x8002;
constexpr uint16_t P2P_DATA = 0x8003;
constexpr uint16_t P2P_HELLORSP = 0x8004;
constexpr uint16_t kFirstP2PType = P2P_HELLO;
constexpr uint16_t kLastP2PType = P2P_HELLORSP;
constexpr std::size_t kP2PTypeCount = kLastP2PType - kFirstP2PType + 1;

constexpr std::size_t kP2PHeaderSize = 24;
constexpr std::size_t kP2PHelloSize = 32;
constexpr std::size_t kP2PByeSize = 24;
constexpr std::size_t kP2PDataMinSize = 30;
/// Offsets of the fields after the 8-byte packet header.
constexpr std::size_t kP2PSenderIdOffset = 8;
constexpr std::size_t kP2PTagOffset = 12;
constexpr std::size_t kP2PBodyOffset = 24;

constexpr std::size_t kSessionTagSize = 8;
constexpr std::size_t kSessionKeySize = 6;
constexpr unsigned char kSessionMark = 'B';
constexpr unsigned char kSessionUnicast = 'W';
constexpr unsigned char kSessionMulticast = 'M';

using SessionTag = std::array<unsigned char, kSessionTagSize>;
/// What identifies a session: the tag's address and port bytes.
using SessionKey = std::array<unsigned char, kSessionKeySize>;

SessionTag makeSessionTag(uint32_t ip, uint16_t port, bool multicast = false);
SessionKey sessionKeyOf(const unsigned char* tag);

/// Writes the 24-byte header for a datagram of `size` bytes in all.
void encodeP2PHeader(unsigned char* out, uint16_t type, uint32_t size, uint32_t senderId, const unsigned char* tag);

std::vector<unsigned char> buildP2PHello(const SessionTag& tag, uint32_t senderId, uint64_t timestamp);
/// The answer to a hello: its tag bytes (offset 12 to 19 of the hello)
/// unchanged, and the hello's timestamp.
std::vector<unsigned char> buildP2PHelloRsp(const unsigned char* helloTag, uint32_t senderId, uint64_t timestamp);
std::vector<unsigned char> buildP2PBye(const SessionTag& tag, uint32_t senderId);

/// Result of the checks a receiver makes, in the order it makes them.
enum class P2PCheck {
  Ok,
  TooShort,     // less than the 24-byte header: no field may be read
  UnknownType,  // type outside P2P_HELLO to P2P_HELLORSP
  LengthError,  // len + 8 is not the datagram's size
  BadTag,       // byte 18 not 'B', or byte 19 neither 'W' nor 'M'
};

/// The fields of a datagram that passed the checks; pointers into it.
struct P2PDatagramView {
  uint16_t type = 0;
  uint32_t len = 0;
  uint32_t senderId = 0;
  const unsigned char* tag = nullptr;
  const unsigned char* body = nullptr;  // n - 24 bytes
  std::size_t bodySize = 0;
};

P2PCheck checkP2PDatagram(const unsigned char* data, std::size_t n, P2PDatagramView& out);

/// Whether a datagram of type and size n holds the body its handler reads
/// (a timestamp for the hellos, the data packet header for data).
bool p2pBodyLongEnough(uint16_t type, std::size_t n);
