/*
 * Builds and checks the datagrams peers exchange. The builders go through build, which allocates
 * the full size and writes the header, and then add a body if there is one. On receipt,
 * checkP2PDatagram validates the header and yields pointers into the caller's buffer, which must
 * outlive the view. It does not judge the body size for the type; p2pBodyLongEnough does that and
 * is to be asked before the body is read.
 */
#include "wire/P2PDatagram.h"

#include "wire/LittleEndian.h"
#include "wire/PkgHeader.h"

namespace {

std::vector<unsigned char> build(uint16_t type, std::size_t size, uint32_t senderId, const unsigned char* tag) {
  std::vector<unsigned char> out(size, 0);
  encodeP2PHeader(out.data(), type, static_cast<uint32_t>(size), senderId, tag);
  return out;
}

}  // namespace

SessionTag makeSessionTag(uint32_t ip, uint16_t port, bool multicast) {
  SessionTag tag{};
  putLe32(&tag[0], ip);
  putLe16(&tag[4], port);
  tag[6] = kSessionMark;
  tag[7] = multicast ? kSessionMulticast : kSessionUnicast;
  return tag;
}

SessionKey sessionKeyOf(const unsigned char* tag) {
  SessionKey key{};
  for (std::size_t i = 0; i < kSessionKeySize; ++i) key[i] = tag[i];
  return key;
}

void encodeP2PHeader(unsigned char* out, uint16_t type, uint32_t size, uint32_t senderId, const unsigned char* tag) {
  // The length field leaves out the first 8 bytes, so a 32-byte hello carries 24. A size below 8
  // would wrap around.
  encodePkgHeader(out, type, size - 8);
  putLe32(out + kP2PSenderIdOffset, senderId);
  for (std::size_t i = 0; i < kSessionTagSize; ++i) out[kP2PTagOffset + i] = tag[i];
  putLe32(out + 20, 0);
}

std::vector<unsigned char> buildP2PHello(const SessionTag& tag, uint32_t senderId, uint64_t timestamp) {
  std::vector<unsigned char> out = build(P2P_HELLO, kP2PHelloSize, senderId, tag.data());
  putLe64(out.data() + kP2PBodyOffset, timestamp);
  return out;
}

std::vector<unsigned char> buildP2PHelloRsp(const unsigned char* helloTag, uint32_t senderId, uint64_t timestamp) {
  std::vector<unsigned char> out = build(P2P_HELLORSP, kP2PHelloSize, senderId, helloTag);
  putLe64(out.data() + kP2PBodyOffset, timestamp);
  return out;
}

std::vector<unsigned char> buildP2PBye(const SessionTag& tag, uint32_t senderId) {
  return build(P2P_BYE, kP2PByeSize, senderId, tag.data());
}

P2PCheck checkP2PDatagram(const unsigned char* data, std::size_t n, P2PDatagramView& out) {
  // This test has to come first, since the checks below read up to byte 19.
  if (n < kP2PHeaderSize) return P2PCheck::TooShort;
  const uint16_t type = getLe16(data + 1);
  if (type < kFirstP2PType || type > kLastP2PType) return P2PCheck::UnknownType;
  const uint32_t len = getLe32(data + 4);
  // The sum is made in 64 bits, so a len of 0xFFFFFFFF gives 4294967303 and not 7.
  if (static_cast<uint64_t>(len) + 8 != n) return P2PCheck::LengthError;
  const unsigned char* tag = data + kP2PTagOffset;
  if (tag[6] != kSessionMark || (tag[7] != kSessionUnicast && tag[7] != kSessionMulticast)) return P2PCheck::BadTag;
  // The view is written only after all checks have passed; on any other result it keeps its
  // previous content.
  out.type = type;
  out.len = len;
  out.senderId = getLe32(data + kP2PSenderIdOffset);
  out.tag = tag;
  out.body = data + kP2PBodyOffset;
  out.bodySize = n - kP2PBodyOffset;
  return P2PCheck::Ok;
}

bool p2pBodyLongEnough(uint16_t type, std::size_t n) {
  switch (type) {
    case P2P_HELLO:
    case P2P_HELLORSP:
      return n >= kP2PHelloSize;
    case P2P_DATA:
      return n >= kP2PDataMinSize;
    // P2P_BYE lands here, needing no more than the header, and so does any type not named above.
    default:
      return n >= kP2PHeaderSize;
  }
}
