// The HTTP connector's reply head: read in pieces into its 800-byte buffer
// until a piece ends with a blank line (more than 4 bytes in all) or the
// buffer is full, then the status check. The reading stops at the first
// piece boundary where that holds, the check agrees with a plain string
// reading of the same text and never looks past the bytes received, and
// masking leaves no trace of a secret.
//
// Input: byte 0 the largest piece (its low 6 bits, plus 1), byte 1 the
// length of a secret taken from the reply's start (low 3 bits), then the
// bytes the proxy sends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "wire/HttpConnect.h"

namespace {

HttpReplyStatus reference(const std::string& received) {
  const std::string textPart = received.substr(0, received.find('\0'));
  const std::size_t space = textPart.find(' ');
  if (space == std::string::npos) return HttpReplyStatus::NoCodeStart;
  const std::size_t code = textPart.find_first_not_of(' ', space);
  if (code == std::string::npos || textPart[code] == '\r' || textPart[code] == '\n')
    return HttpReplyStatus::NoCodeStart;
  return textPart.compare(code, 3, "200") == 0 ? HttpReplyStatus::Ok : HttpReplyStatus::Refused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t largest = (data[0] & 0x3F) + 1u;
  const std::size_t secretLen = data[1] & 0x07u;
  const uint8_t* stream = data + 2;
  const std::size_t total = size - 2;

  // The reading: each piece is what one read brought, never more than the
  // room left in the buffer.
  std::vector<unsigned char> buffer(kHttpConnectBufferSize, 0);
  std::size_t received = 0;
  std::size_t offset = 0;
  bool complete = false;
  const std::vector<std::size_t> pieces = fuzz::pieceSizes(data, 2, total, largest + 1);
  for (std::size_t piece : pieces) {
    if (piece == 0) continue;  // a read brings at least one byte
    const std::size_t n = std::min(piece, kHttpConnectBufferSize - received);
    std::memcpy(buffer.data() + received, stream + offset, n);
    received += n;
    offset += n;
    if (httpReplyHeadComplete(buffer.data(), received, kHttpConnectBufferSize)) {
      complete = true;
      break;
    }
  }
  FUZZ_CHECK(received <= kHttpConnectBufferSize);
  if (complete && received < kHttpConnectBufferSize) {
    const std::string got(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received));
    FUZZ_CHECK(received > 4 && got.find("\r\n\r\n") != std::string::npos);
  }
  if (!complete) FUZZ_CHECK(received == total && received < kHttpConnectBufferSize);

  // The check on exactly the bytes received, in a block of that size, so a
  // look past them is an out-of-bounds read.
  std::vector<unsigned char> exact(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received));
  const HttpReplyStatus status = checkHttpReply(exact.data(), exact.size());
  const std::string asText(exact.begin(), exact.end());
  FUZZ_CHECK(status == reference(asText));
  const std::size_t textLength = httpReplyTextLength(exact.data(), exact.size());
  FUZZ_CHECK(textLength == std::min(asText.find('\0'), asText.size()));

  // A secret without the mask's own character is gone once masked.
  std::string secret(asText.substr(0, std::min(secretLen, asText.size())));
  if (!secret.empty() && secret.find('*') == std::string::npos) {
    const std::string masked = maskSecrets(asText.substr(0, textLength), {secret});
    FUZZ_CHECK(masked.find(secret) == std::string::npos);
  }
  return 0;
}
