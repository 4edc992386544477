/*
 * Builds SOCKS4 and SOCKS4a CONNECT requests in a caller's buffer and reads the first two bytes of
 * the reply. Both builders check the size before writing and share one 9-byte head; a return of 0
 * means nothing was written.
 */
#include "wire/Socks4Connect.h"

#include <cstring>

namespace {

// Writes nine bytes unchecked, so callers must test the capacity first. Port 1080 (0x0438) goes
// out as 04 38.
void putHead(unsigned char* out, uint16_t port, uint32_t address) {
  out[0] = 4;  // VN
  out[1] = 1;  // CD: CONNECT
  out[2] = static_cast<unsigned char>(port >> 8);
  out[3] = static_cast<unsigned char>(port);
  out[4] = static_cast<unsigned char>(address >> 24);
  out[5] = static_cast<unsigned char>(address >> 16);
  out[6] = static_cast<unsigned char>(address >> 8);
  out[7] = static_cast<unsigned char>(address);
  out[8] = 0;  // the empty user id's terminator
}

}  // namespace

std::size_t buildSocks4Connect(uint32_t address, uint16_t port, unsigned char* out, std::size_t capacity) {
  if (out == nullptr || capacity < kSocks4ConnectRequestSize) return 0;
  putHead(out, port, address);
  return kSocks4ConnectRequestSize;
}

std::size_t buildSocks4aConnect(const std::string& host, uint16_t port, unsigned char* out, std::size_t capacity) {
  if (out == nullptr || host.size() > kSocks4aMaxHostName) return 0;
  // The extra byte is the name's terminator: an 11-character name makes 9 + 11 + 1 = 21 bytes.
  const std::size_t total = kSocks4ConnectRequestSize + host.size() + 1;
  if (total > capacity) return 0;
  putHead(out, port, 1);  // 0.0.0.1: the name follows the user id
  std::memcpy(out + kSocks4ConnectRequestSize, host.data(), host.size());
  out[total - 1] = 0;
  return total;
}

// True only means enough bytes arrived; socks4ConnectGranted judges the code. On false, out is
// unchanged.
bool parseSocks4ConnectReply(const unsigned char* data, std::size_t n, Socks4ConnectReply& out) {
  if (data == nullptr || n < kSocks4ConnectReplySize) return false;
  out.version = data[0];
  out.code = data[1];
  return true;
}
