#pragma once
// The SOCKS5 exchange with an upstream proxy: the fixed greeting offering
// "no authentication" and "user name and password", the method choice, the
// user name and password request and its answer, and the CONNECT request by
// IPv4 or IPv6 address or by name with its reply. Pure functions over caller
// buffers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <asio/ip/address.hpp>

/// Request and reply buffer of the SOCKS5 connector.
constexpr std::size_t kSocks5BufferSize = 600;
/// VER 5, two methods: 0 (none) and 2 (user name and password).
constexpr std::array<unsigned char, 4> kSocks5Greeting{0x05, 0x02, 0x00, 0x02};
/// The method choice and the authentication answer are two bytes each.
constexpr std::size_t kSocks5PairSize = 2;
/// VER, REP, RSV and ATYP: a CONNECT reply is taken once these arrived.
constexpr std::size_t kSocks5ConnectReplyMin = 4;
/// ULEN, PLEN and the name length are single bytes.
constexpr std::size_t kSocks5MaxField = 255;

/// Two-byte answers: VER and METHOD, or VER and STATUS.
struct Socks5Pair {
  uint8_t version = 0;
  uint8_t value = 0;
};
bool parseSocks5Pair(const unsigned char* data, std::size_t n, Socks5Pair& out);

enum class Socks5Next {
  Fail,          // wrong version, no acceptable method, or credentials asked for and none given
  Authenticate,  // method 2 with credentials
  Connect,       // any other method (0 included)
};
Socks5Next socks5AfterMethod(const Socks5Pair& choice, bool haveCredentials);

/// VER 1 (or 5, as some proxies answer) with STATUS 0.
inline bool socks5AuthAccepted(const Socks5Pair& answer) {
  return (answer.version == 1 || answer.version == 5) && answer.value == 0;
}

/// Writes 01, ULEN, the user name, PLEN, the password. Returns 3 + u + p, or
/// 0 when either is longer than 255 bytes or the request does not fit.
std::size_t buildSocks5Auth(const std::string& user, const std::string& password, unsigned char* out,
                            std::size_t capacity);

/// Writes 05 01 00 03, the name's length, the name and the port (big-endian).
/// Returns 7 + n, or 0 when the name is longer than 255 bytes or the request
/// does not fit.
std::size_t buildSocks5ConnectByName(const std::string& host, uint16_t port, unsigned char* out,
                                     std::size_t capacity);

/// Writes 05 01 00, ATYP 1 and 4 address bytes or ATYP 4 and 16, and the
/// port (big-endian). Returns 10 or 22, or 0 when the request does not fit.
std::size_t buildSocks5ConnectByAddress(const asio::ip::address& address, uint16_t port, unsigned char* out,
                                        std::size_t capacity);

/// VER and REP of a CONNECT reply of at least 4 bytes; the rest is not
/// looked at.
bool parseSocks5ConnectReply(const unsigned char* data, std::size_t n, Socks5Pair& out);

inline bool socks5ConnectSucceeded(const Socks5Pair& reply) { return reply.version == 5 && reply.value == 0; }

/// A reply byte as the log lines print it: signed, so 0xFF is -1.
inline int socks5LogValue(uint8_t b) { return static_cast<int>(static_cast<int8_t>(b)); }
