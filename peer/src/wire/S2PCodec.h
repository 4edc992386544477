#pragma once
// Bodies of the server's table messages, S2P_PEERLIST and S2P_ROUTE, and
// of the data packet that S2P_DATA and P2P_DATA carry. The parsers take
// only what lies inside the body: a table message whose body ends inside an
// entry gives its complete entries and says how many bytes were left over.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/P2SCodec.h"

// ---- S2P_PEERLIST: action (1), count (1), count entries of 11 bytes -------

constexpr std::size_t kS2PTableHeadSize = 2;
constexpr std::size_t kS2PPeerEntrySize = 11;
constexpr std::size_t kS2PRouteEntrySize = 9;

/// Table action that clears (peer list: the unreserved peers) first.
constexpr uint8_t kS2PActionFull = 1;
/// Entry ops: 1 removes; for peers 2 adds as reserved; any other adds.
constexpr uint8_t kS2POpRemove = 1;
constexpr uint8_t kS2POpAddReserved = 2;

struct S2PPeerEntry {
  uint8_t op = 0;
  uint32_t id = 0;
  uint32_t ip = 0;  // a.b.c.d as a*2^24 + ... + d
  uint16_t port = 0;
};

struct S2PRouteEntry {
  uint8_t op = 0;
  uint32_t source = 0;
  uint32_t target = 0;
};

/// What a table body held. entries has at most `count` elements: fewer when
/// the body ended first. leftover counts the bytes of the body that belong to
/// no complete announced entry (a partial entry, or bytes past the last one).
template <typename Entry>
struct S2PTableBody {
  uint8_t action = 0;
  uint8_t count = 0;
  std::vector<Entry> entries;
  std::size_t leftover = 0;
};
using S2PPeerListBody = S2PTableBody<S2PPeerEntry>;
using S2PRouteBody = S2PTableBody<S2PRouteEntry>;

/// False (and nothing read) when the body is shorter than its 2-byte head.
bool parseS2PPeerList(const unsigned char* body, std::size_t n, S2PPeerListBody& out);
bool parseS2PRoute(const unsigned char* body, std::size_t n, S2PRouteBody& out);

/// Whole packets (header first), for the mesh server stand-in and the tests.
ByteVector buildS2PPeerList(uint8_t action, const std::vector<S2PPeerEntry>& entries);
ByteVector buildS2PRoute(uint8_t action, const std::vector<S2PRouteEntry>& entries);
ByteVector buildS2PRaw(const unsigned char* body, std::size_t n);

// ---- data packet: flags (1), subid (1), seq (4), payload ------------------

constexpr std::size_t kDataPacketHeadSize = 6;
/// A stream start packet's payload begins with a 32-bit offset.
constexpr std::size_t kDataStartHeadSize = kDataPacketHeadSize + 4;

constexpr uint8_t kDataSequenced = 1;
constexpr uint8_t kDataStreamStart = 2;
constexpr uint8_t kDataPassOn = 4;

/// Sequence numbers run modulo 6000 and are compared within half of it.
constexpr uint32_t kSeqModulus = 6000;
constexpr uint32_t kSeqWindow = 3000;

struct DataPacketView {
  uint8_t flags = 0;
  uint8_t subid = 0;
  uint32_t seq = 0;
  /// Set for a start packet (sequenced and stream start).
  uint32_t startOffset = 0;
  /// The bytes from offset 6 on (a start packet's offset included).
  const unsigned char* payload = nullptr;
  std::size_t payloadSize = 0;

  bool sequenced() const { return (flags & kDataSequenced) != 0; }
  bool streamStart() const { return sequenced() && (flags & kDataStreamStart) != 0; }
  bool passOn() const { return (flags & kDataPassOn) != 0; }
};

/// False when n is below 6, or below 10 for a start packet.
bool parseDataPacket(const unsigned char* packet, std::size_t n, DataPacketView& out);

/// a comes before b: numerically within 3000, and across the wrap otherwise.
bool seqBefore(uint32_t a, uint32_t b);
inline uint32_t seqNext(uint32_t s) { return (s + 1) % kSeqModulus; }
inline uint32_t seqPrev(uint32_t s) { return (s + kSeqModulus - 1) % kSeqModulus; }

/// flags, subid, seq, then the payload (for a start packet, the caller puts
/// the offset first in the payload).
ByteVector buildDataPacket(uint8_t flags, uint8_t subid, uint32_t seq, const unsigned char* payload, std::size_t n);
/// S2P_DATA around a data packet.
ByteVector buildS2PData(const ByteVector& packet);
