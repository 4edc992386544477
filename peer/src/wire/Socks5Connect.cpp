/*
 * Builds and reads the messages of a SOCKS5 client handshake, leaving all input and output to the
 * caller. The method choice goes through parseSocks5Pair to socks5AfterMethod, which decides
 * whether buildSocks5Auth is needed before one of the CONNECT builders. Builders compute the full
 * size before writing, so a return of 0 leaves the buffer untouched.
 */
#include "wire/Socks5Connect.h"

#include <cstring>

// Serves both two-byte answers; what value means depends on the step. out is unchanged on false.
bool parseSocks5Pair(const unsigned char* data, std::size_t n, Socks5Pair& out) {
  if (data == nullptr || n < kSocks5PairSize) return false;
  out.version = data[0];
  out.value = data[1];
  return true;
}

// The fixed greeting offers method 2 even without credentials, so a proxy may pick it when there
// are none to send; that ends in Fail.
Socks5Next socks5AfterMethod(const Socks5Pair& choice, bool haveCredentials) {
  if (choice.version != 5 || choice.value == 0xFF) return Socks5Next::Fail;
  if (choice.value == 2) return haveCredentials ? Socks5Next::Authenticate : Socks5Next::Fail;
  return Socks5Next::Connect;
}

std::size_t buildSocks5Auth(const std::string& user, const std::string& password, unsigned char* out,
                            std::size_t capacity) {
  if (out == nullptr || user.size() > kSocks5MaxField || password.size() > kSocks5MaxField) return 0;
  // The 3 covers the version and the two length bytes: a 5-byte user and an 8-byte password make
  // 16.
  const std::size_t total = 3 + user.size() + password.size();
  if (total > capacity) return 0;
  unsigned char* p = out;
  *p++ = 1;  // sub-negotiation version
  *p++ = static_cast<unsigned char>(user.size());
  std::memcpy(p, user.data(), user.size());
  p += user.size();
  *p++ = static_cast<unsigned char>(password.size());
  std::memcpy(p, password.data(), password.size());
  return total;
}

namespace {

// Returns the position just past the four head bytes, where the address or the name's length byte
// goes.
unsigned char* putConnectHead(unsigned char* p, uint8_t atyp) {
  *p++ = 5;  // VER
  *p++ = 1;  // CMD: CONNECT
  *p++ = 0;  // RSV
  *p++ = atyp;
  return p;
}

void putPort(unsigned char* p, uint16_t port) {
  p[0] = static_cast<unsigned char>(port >> 8);
  p[1] = static_cast<unsigned char>(port);
}

}  // namespace

std::size_t buildSocks5ConnectByName(const std::string& host, uint16_t port, unsigned char* out,
                                     std::size_t capacity) {
  if (out == nullptr || host.size() > kSocks5MaxField) return 0;
  // Head, length byte, name and port: an 11-byte name gives 4 + 1 + 11 + 2 = 18.
  const std::size_t total = 4 + 1 + host.size() + 2;
  if (total > capacity) return 0;
  unsigned char* p = putConnectHead(out, 3);
  *p++ = static_cast<unsigned char>(host.size());
  std::memcpy(p, host.data(), host.size());
  putPort(p + host.size(), port);
  return total;
}

std::size_t buildSocks5ConnectByAddress(const asio::ip::address& address, uint16_t port, unsigned char* out,
                                        std::size_t capacity) {
  if (out == nullptr) return 0;
  // An IPv4-mapped IPv6 address also takes this branch and is sent in its 16-byte form.
  if (address.is_v6()) {
    const asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    const std::size_t total = 4 + bytes.size() + 2;
    if (total > capacity) return 0;
    unsigned char* p = putConnectHead(out, 4);
    std::memcpy(p, bytes.data(), bytes.size());
    putPort(p + bytes.size(), port);
    return total;
  }
  // to_v4 throws on an IPv6 address, so the branch above has to return first.
  const asio::ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();  // network order
  const std::size_t total = 4 + bytes.size() + 2;
  if (total > capacity) return 0;
  unsigned char* p = putConnectHead(out, 1);
  std::memcpy(p, bytes.data(), bytes.size());
  putPort(p + bytes.size(), port);
  return total;
}

// Succeeds for refusals as well; socks5ConnectSucceeded tests the result. The bound address and
// port that follow in the reply are left to the caller.
bool parseSocks5ConnectReply(const unsigned char* data, std::size_t n, Socks5Pair& out) {
  if (data == nullptr || n < kSocks5ConnectReplyMin) return false;
  out.version = data[0];
  out.value = data[1];
  return true;
}
