/*
 * Translates table messages and data packets between wire bytes and structs. Both tables share one
 * parsing and one building template; each public function supplies only its entry's size and a
 * lambda with its byte layout. Table builders finish in buildPacket, which puts the header in
 * front, while buildDataPacket returns a bare packet that buildS2PData can wrap. A parsed data
 * packet points into the caller's buffer, so that buffer must outlive the view.
 */
#include "wire/S2PCodec.h"

#include "wire/LittleEndian.h"

namespace {

// Takes the smaller of the announced count and the entries that fit. With 11-byte entries, n = 30
// and count 3, room is 28 / 11 = 2, so two entries are read and leftover is 28 - 22 = 6.
template <typename Entry, std::size_t EntrySize, typename Read>
bool parseTable(const unsigned char* body, std::size_t n, S2PTableBody<Entry>& out, Read read) {
  // Clearing first keeps entries of an earlier parse out of a reused struct, even when this one
  // fails.
  out = S2PTableBody<Entry>{};
  if (body == nullptr || n < kS2PTableHeadSize) return false;
  out.action = body[0];
  out.count = body[1];
  // The length check above keeps this unsigned subtraction from wrapping.
  const std::size_t room = (n - kS2PTableHeadSize) / EntrySize;
  const std::size_t whole = room < out.count ? room : out.count;
  out.entries.reserve(whole);
  for (std::size_t i = 0; i < whole; ++i) out.entries.push_back(read(body + kS2PTableHeadSize + i * EntrySize));
  out.leftover = n - kS2PTableHeadSize - whole * EntrySize;
  return true;
}

template <typename Entry, std::size_t EntrySize, typename Write>
ByteVector buildTable(uint16_t type, uint8_t action, const std::vector<Entry>& entries, Write write) {
  // count is one byte: a longer list is cut at 255 entries.
  const std::size_t count = entries.size() < 255 ? entries.size() : 255;
  // An empty list still gets its two head bytes, so the body is never empty.
  ByteVector body(kS2PTableHeadSize + count * EntrySize);
  body[0] = action;
  body[1] = static_cast<unsigned char>(count);
  for (std::size_t i = 0; i < count; ++i) write(body.data() + kS2PTableHeadSize + i * EntrySize, entries[i]);
  return buildPacket(type, body.data(), body.size());
}

}  // namespace

bool parseS2PPeerList(const unsigned char* body, std::size_t n, S2PPeerListBody& out) {
  return parseTable<S2PPeerEntry, kS2PPeerEntrySize>(body, n, out, [](const unsigned char* e) {
    S2PPeerEntry entry;
    entry.op = e[0];
    entry.id = getLe32(e + 1);
    entry.ip = getLe32(e + 5);
    entry.port = getLe16(e + 9);
    return entry;
  });
}

bool parseS2PRoute(const unsigned char* body, std::size_t n, S2PRouteBody& out) {
  return parseTable<S2PRouteEntry, kS2PRouteEntrySize>(body, n, out, [](const unsigned char* e) {
    S2PRouteEntry entry;
    entry.op = e[0];
    entry.source = getLe32(e + 1);
    entry.target = getLe32(e + 5);
    return entry;
  });
}

ByteVector buildS2PPeerList(uint8_t action, const std::vector<S2PPeerEntry>& entries) {
  return buildTable<S2PPeerEntry, kS2PPeerEntrySize>(S2P_PEERLIST, action, entries,
                                                     [](unsigned char* e, const S2PPeerEntry& entry) {
                                                       e[0] = entry.op;
                                                       putLe32(e + 1, entry.id);
                                                       putLe32(e + 5, entry.ip);
                                                       putLe16(e + 9, entry.port);
                                                     });
}

ByteVector buildS2PRoute(uint8_t action, const std::vector<S2PRouteEntry>& entries) {
  return buildTable<S2PRouteEntry, kS2PRouteEntrySize>(S2P_ROUTE, action, entries,
                                                       [](unsigned char* e, const S2PRouteEntry& entry) {
                                                         e[0] = entry.op;
                                                         putLe32(e + 1, entry.source);
                                                         putLe32(e + 5, entry.target);
                                                       });
}

ByteVector buildS2PRaw(const unsigned char* body, std::size_t n) { return buildPacket(S2P_RAW, body, n); }

bool parseDataPacket(const unsigned char* packet, std::size_t n, DataPacketView& out) {
  out = DataPacketView{};
  if (packet == nullptr || n < kDataPacketHeadSize) return false;
  out.flags = packet[0];
  out.subid = packet[1];
  out.seq = getLe32(packet + 2);
  if (out.streamStart()) {
    // On this return flags, subid and seq are already filled in, but payload is still null.
    if (n < kDataStartHeadSize) return false;
    out.startOffset = getLe32(packet + kDataPacketHeadSize);
  }
  out.payload = packet + kDataPacketHeadSize;
  // A start packet's four offset bytes count here too: a 10-byte one gives payloadSize 4.
  out.payloadSize = n - kDataPacketHeadSize;
  return true;
}

// Equal numbers are not before each other. 5990 is before 5, since their difference of 5985
// exceeds 3000; at a distance of exactly 3000 the smaller number comes first.
bool seqBefore(uint32_t a, uint32_t b) { return (a < b && b - a <= kSeqWindow) || (a > b && a - b > kSeqWindow); }

// seq is written as given, without reduction to the modulus. payload is not touched when n is 0.
ByteVector buildDataPacket(uint8_t flags, uint8_t subid, uint32_t seq, const unsigned char* payload, std::size_t n) {
  ByteVector packet(kDataPacketHeadSize + n);
  packet[0] = flags;
  packet[1] = subid;
  putLe32(packet.data() + 2, seq);
  for (std::size_t i = 0; i < n; ++i) packet[kDataPacketHeadSize + i] = payload[i];
  return packet;
}

ByteVector buildS2PData(const ByteVector& packet) { return buildPacket(S2P_DATA, packet.data(), packet.size()); }
