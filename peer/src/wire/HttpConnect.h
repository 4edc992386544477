#pragma once
// The HTTP CONNECT exchange with an upstream proxy: the request text, the
// test that ends the reading of the reply head, and the status check.
// Pure functions over caller buffers; nothing here touches a socket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// Request and reply buffer of the HTTP connector.
constexpr std::size_t kHttpConnectBufferSize = 800;

/// Standard Base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks).
std::string base64Encode(const std::string& text);

/// Writes the CONNECT request for host:port into out, followed by a NUL that
/// is not part of the request. With credentials (the Base64 of
/// "user:password") both the Authorization and the Proxy-Authorization line
/// carry them. Returns the request's length without the NUL, or 0 when the
/// request and its NUL do not fit in capacity bytes (nothing is written past
/// capacity).
std::size_t buildHttpConnectRequest(const std::string& host, uint16_t port, const std::string* credentials,
                                    unsigned char* out, std::size_t capacity);

/// True when the reply head has been read: more than 4 bytes have arrived
/// and they hold a blank line (CR LF CR LF), or the buffer of capacity bytes
/// is full.
bool httpReplyHeadComplete(const unsigned char* data, std::size_t received, std::size_t capacity);

/// Length of the received text: up to its first NUL or received bytes.
std::size_t httpReplyTextLength(const unsigned char* data, std::size_t received);

enum class HttpReplyStatus {
  Ok,           // the status code starts with "200"
  NoCodeStart,  // no space, or nothing but spaces up to CR, LF or the end
  Refused,      // any other status
};

/// Checks the status code of the received text (up to its first NUL): the
/// code starts after the first space and the spaces that follow it, and only
/// its first three characters are compared.
HttpReplyStatus checkHttpReply(const unsigned char* data, std::size_t received);

/// text with every occurrence of each non-empty secret replaced by "***":
/// what a proxy sends back may quote the request's credentials.
std::string maskSecrets(std::string text, const std::vector<std::string>& secrets);
