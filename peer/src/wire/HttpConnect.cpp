/*
 * Builds the CONNECT request for a proxy and judges the reply. A caller encodes "user:password"
 * with base64Encode, passes the result to buildHttpConnectRequest, reads until
 * httpReplyHeadComplete is true and then asks checkHttpReply for the outcome. No state is kept
 * between calls, so the caller holds the buffer and the count of received bytes. maskSecrets
 * prepares text that may quote the credentials.
 */
#include "wire/HttpConnect.h"

#include <algorithm>

#include <cstring>

std::string base64Encode(const std::string& text) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((text.size() + 2) / 3 * 4);
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended into the
  // neighbouring bits of v.
  const auto byte = [&text](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i])); };
  std::size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  const std::size_t rest = text.size() - i;
  // One or two bytes remain and the missing ones count as zero. For "a" (0x61) v is 0x610000,
  // whose top sextets are 24 and 16, giving "YQ==".
  if (rest > 0) {
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::size_t buildHttpConnectRequest(const std::string& host, uint16_t port, const std::string* credentials,
                                    unsigned char* out, std::size_t capacity) {
  const std::string target = host + ":" + std::to_string(port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (credentials != nullptr) {
    request += "Authorization: Basic " + *credentials + "\r\n";
    request += "Proxy-Authorization: Basic " + *credentials + "\r\n";
  }
  request += "\r\n";
  // The text is kept NUL-terminated in the buffer, so the NUL needs its byte.
  if (out == nullptr || request.size() >= capacity) return 0;
  std::memcpy(out, request.data(), request.size());
  out[request.size()] = 0;
  return request.size();
}

bool httpReplyHeadComplete(const unsigned char* data, std::size_t received, std::size_t capacity) {
  // A full buffer ends the reading even without a blank line, as there is no room for more;
  // checkHttpReply then judges what has arrived.
  if (received >= capacity) return true;
  if (received <= 4) return false;
  // The head ends at its first blank line wherever a read left it: a proxy
  // that sends a page after a refusing head (and closes) would otherwise be
  // read to the end of its stream, and its refusal taken for a lost link.
  static const unsigned char kBlankLine[] = {'\r', '\n', '\r', '\n'};
  return std::search(data, data + received, kBlankLine, kBlankLine + 4) != data + received;
}

std::size_t httpReplyTextLength(const unsigned char* data, std::size_t received) {
  const void* nul = received > 0 ? std::memchr(data, 0, received) : nullptr;
  return nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - data) : received;
}

HttpReplyStatus checkHttpReply(const unsigned char* data, std::size_t received) {
  const std::size_t n = httpReplyTextLength(data, received);
  std::size_t i = 0;
  while (i < n && data[i] != ' ') ++i;
  if (i == n) return HttpReplyStatus::NoCodeStart;
  while (i < n && data[i] == ' ') ++i;
  if (i == n || data[i] == '\r' || data[i] == '\n') return HttpReplyStatus::NoCodeStart;
  // The length test comes first so that a reply cut off after "HTTP/1.1 20" is Refused without
  // reading past the text.
  if (n - i >= 3 && data[i] == '2' && data[i + 1] == '0' && data[i + 2] == '0') return HttpReplyStatus::Ok;
  return HttpReplyStatus::Refused;
}

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
  static const std::string kMask = "***";
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes behind the inserted mask. With the secret "*", "a*b" becomes "a***b" and
    // the search goes on at index 4; resuming at the match would find the mask's own stars
    // forever.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
      text.replace(at, secret.size(), kMask);
  }
  return text;
}
