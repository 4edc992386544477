// The server packet bodies: every parser of wire/P2SCodec.h on the same
// input. A fixed layout that parses builds back to the same bytes, and
// values built from the input parse back to themselves, also when the
// status report is split over several packets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "wire/P2SCodec.h"
#include "wire/PkgStreamDecoder.h"

namespace {

bool sameBody(const ByteVector& packet, uint16_t type, const uint8_t* body, std::size_t n) {
  if (packet.size() != kPkgHeaderSize + n) return false;
  PkgHeader h;
  std::memcpy(h.bytes.data(), packet.data(), kPkgHeaderSize);
  return h.type() == type && h.len() == n && std::memcmp(packet.data() + kPkgHeaderSize, body, n) == 0;
}

bool samePeerStatus(const PeerStatus& a, const PeerStatus& b) {
  return a.peerId == b.peerId && a.state == b.state && a.rtt == b.rtt && a.interval == b.interval &&
         a.recvPackets == b.recvPackets && a.forwardPackets == b.forwardPackets;
}

// The records of a report of `count` entries whose bytes are the input
// repeated; an empty input gives zero records.
std::vector<PeerStatus> recordsFrom(const uint8_t* data, std::size_t size, std::size_t count) {
  std::vector<PeerStatus> records(size == 0 ? 0 : count);
  unsigned char raw[kPeerStatusSize];
  for (std::size_t i = 0; i < records.size(); ++i) {
    for (std::size_t k = 0; k < kPeerStatusSize; ++k) raw[k] = data[(i * kPeerStatusSize + k) % size];
    decodePeerStatus(raw, sizeof raw, records[i]);
  }
  return records;
}

void checkFixedLayouts(const uint8_t* data, std::size_t size) {
  P2SLoginBody login;
  FUZZ_CHECK(parseP2SLogin(data, size, login) == (size >= kP2SLoginBodySize));
  if (size >= kP2SLoginBodySize) {
    const ByteVector p = buildP2SLogin(login.localIp, login.localTcpPort, login.peerPort);
    FUZZ_CHECK(sameBody(p, P2S_LOGIN, data, kP2SLoginBodySize));
  }

  P2SDataBody dataBody;
  FUZZ_CHECK(parseP2SData(data, size, dataBody) == (size >= kP2SDataBodySize));
  if (size >= kP2SDataBodySize)
    FUZZ_CHECK(sameBody(buildP2SData(dataBody.subid, dataBody.seq), P2S_DATA, data, kP2SDataBodySize));

  S2PLoginBody s2p;
  FUZZ_CHECK(parseS2PLogin(data, size, s2p) == (size >= kS2PLoginBodySize));
  if (size >= kS2PLoginBodySize)
    FUZZ_CHECK(sameBody(buildS2PLogin(s2p.retCode, s2p.id), S2P_LOGIN, data, kS2PLoginBodySize));

  // A report is taken only at exactly its length, and builds back whole.
  std::vector<PeerStatus> status;
  const bool exact = size >= 1 && size == 1 + kPeerStatusSize * data[0];
  FUZZ_CHECK(parseP2SPeerStatus(data, size, status) == exact);
  if (exact) {
    FUZZ_CHECK(status.size() == data[0]);
    const std::vector<ByteVector> packets = buildP2SPeerStatus(status);
    FUZZ_CHECK(packets.size() == 1);
    FUZZ_CHECK(sameBody(packets[0], P2S_PEERSTATUS, data, size));
  }
}

// Records made from the input, up to a little over two full packets: the
// packets come out full but the last, in order, and read back through the
// stream decoder as the same records.
void checkPeerStatusSplit(const uint8_t* data, std::size_t size) {
  const std::size_t wanted = size == 0 ? 0 : data[0] + (size > 1 ? std::size_t{data[1]} << 8 : 0);
  const std::size_t count = wanted % (3 * kMaxPeerStatusPerPacket);
  const std::vector<PeerStatus> records = recordsFrom(data, size, count);
  const std::vector<ByteVector> packets = buildP2SPeerStatus(records);
  const std::size_t expectedPackets =
      records.empty() ? 1 : (records.size() + kMaxPeerStatusPerPacket - 1) / kMaxPeerStatusPerPacket;
  FUZZ_CHECK(packets.size() == expectedPackets);

  ByteVector stream;
  for (const ByteVector& p : packets) stream.insert(stream.end(), p.begin(), p.end());
  PkgStreamDecoder decoder;
  std::vector<PeerStatus> back;
  std::size_t seen = 0;
  const bool ok = decoder.feed(stream.data(), stream.size(),
                               [&](const PkgHeader& h, const unsigned char* body, std::size_t len) {
                                 FUZZ_CHECK(h.type() == P2S_PEERSTATUS);
                                 std::vector<PeerStatus> part;
                                 FUZZ_CHECK(parseP2SPeerStatus(body, len, part));
                                 // Every packet but the last is full.
                                 if (++seen < expectedPackets) FUZZ_CHECK(part.size() == kMaxPeerStatusPerPacket);
                                 back.insert(back.end(), part.begin(), part.end());
                                 return true;
                               });
  FUZZ_CHECK(ok && decoder.pending() == 0 && seen == expectedPackets);
  FUZZ_CHECK(back.size() == records.size());
  for (std::size_t i = 0; i < back.size(); ++i) FUZZ_CHECK(samePeerStatus(back[i], records[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  checkFixedLayouts(data, size);
  checkPeerStatusSplit(data, size);
  return 0;
}
