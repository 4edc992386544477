/*
 * Turns login, peer status and data messages into packets for the server connection and back. The
 * builders return header and body in one buffer, while the parsers take the body alone, with the
 * header already removed. A parser returns false for a null or unsuitable body and leaves its
 * output untouched in that case.
 */
#include "wire/P2SCodec.h"

#include <algorithm>
#include <cstring>

uint32_t ipv4Number(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_uint();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_uint();
  return 0;
}

ByteVector buildPacket(uint16_t type, const unsigned char* body, std::size_t n) {
  ByteVector out(kPkgHeaderSize + n);
  encodePkgHeader(out.data(), type, static_cast<uint32_t>(n));
  // With n of 0 the copy is skipped, so body may then be null.
  if (n != 0) std::memcpy(out.data() + kPkgHeaderSize, body, n);
  return out;
}

ByteVector buildP2SLogin(uint32_t localIp, uint16_t localTcpPort, uint16_t peerPort) {
  ByteVector out(kPkgHeaderSize + kP2SLoginBodySize);
  encodePkgHeader(out.data(), P2S_LOGIN, kP2SLoginBodySize);
  unsigned char* body = out.data() + kPkgHeaderSize;
  putLe32(body, localIp);
  putLe16(body + 4, localTcpPort);
  putLe16(body + 6, peerPort);
  return out;
}

ByteVector buildP2SLogin(const asio::ip::tcp::endpoint& local, uint16_t peerPort) {
  const uint32_t ip = ipv4Number(local.address());
  // The port is sent only along with an address; when the address has no IPv4 form, both fields
  // are 0.
  return buildP2SLogin(ip, ip != 0 ? local.port() : 0, peerPort);
}

std::vector<ByteVector> buildP2SPeerStatus(const std::vector<PeerStatus>& records) {
  std::vector<ByteVector> packets;
  std::size_t next = 0;
  // The body runs at least once, so an empty list still yields one packet, with a count of 0.
  // Longer lists are split into packets of at most kMaxPeerStatusPerPacket records, in their
  // original order.
  do {
    const std::size_t count = std::min(records.size() - next, kMaxPeerStatusPerPacket);
    const std::size_t bodyLen = 1 + kPeerStatusSize * count;
    ByteVector out(kPkgHeaderSize + bodyLen);
    encodePkgHeader(out.data(), P2S_PEERSTATUS, static_cast<uint32_t>(bodyLen));
    // The count travels in a single byte, so kMaxPeerStatusPerPacket must not exceed 255.
    out[kPkgHeaderSize] = static_cast<unsigned char>(count);
    unsigned char* p = out.data() + kPkgHeaderSize + 1;
    for (std::size_t i = 0; i < count; ++i, p += kPeerStatusSize) encodePeerStatus(records[next + i], p);
    next += count;
    packets.push_back(std::move(out));
  } while (next < records.size());
  return packets;
}

ByteVector buildP2SData(unsigned long subid, unsigned long seq) {
  ByteVector out(kPkgHeaderSize + kP2SDataBodySize);
  encodePkgHeader(out.data(), P2S_DATA, kP2SDataBodySize);
  // Only the low byte of subid is sent: 0x1FF goes out as 0xFF.
  out[kPkgHeaderSize] = static_cast<unsigned char>(subid & 0xFF);
  putLe32(out.data() + kPkgHeaderSize + 1, static_cast<uint32_t>(seq));
  return out;
}

PkgHeader makeP2SRawHeader(uint32_t total) { return PkgHeader::make(P2S_RAW, total); }

bool parseP2SLogin(const unsigned char* body, std::size_t n, P2SLoginBody& out) {
  // A longer body is accepted and its extra bytes are ignored, unlike in parseP2SPeerStatus, which
  // wants an exact length.
  if (body == nullptr || n < kP2SLoginBodySize) return false;
  out.localIp = getLe32(body);
  out.localTcpPort = getLe16(body + 4);
  out.peerPort = getLe16(body + 6);
  return true;
}

bool parseP2SPeerStatus(const unsigned char* body, std::size_t n, std::vector<PeerStatus>& out) {
  if (body == nullptr || n < 1) return false;
  const std::size_t count = body[0];
  // The length must match the announced count exactly, which keeps every record read below within
  // the body. out is cleared only after this test.
  if (n != 1 + kPeerStatusSize * count) return false;
  out.clear();
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    PeerStatus s;
    decodePeerStatus(body + 1 + kPeerStatusSize * i, kPeerStatusSize, s);
    out.push_back(s);
  }
  return true;
}

bool parseP2SData(const unsigned char* body, std::size_t n, P2SDataBody& out) {
  if (body == nullptr || n < kP2SDataBodySize) return false;
  out.subid = body[0];
  out.seq = getLe32(body + 1);
  return true;
}

ByteVector buildS2PLogin(uint8_t retCode, uint32_t id) {
  unsigned char body[kS2PLoginBodySize];
  body[0] = retCode;
  // The id follows the one-byte code directly and so sits at an odd offset; putLe32 copes with
  // that, and parseS2PLogin reads it from the same place.
  putLe32(body + 1, id);
  return buildPacket(S2P_LOGIN, body, sizeof body);
}

bool parseS2PLogin(const unsigned char* body, std::size_t n, S2PLoginBody& out) {
  if (body == nullptr || n < kS2PLoginBodySize) return false;
  out.retCode = body[0];
  out.id = getLe32(body + 1);
  return true;
}
