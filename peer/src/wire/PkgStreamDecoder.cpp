#include "wire/PkgStreamDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {
constexpr std::size_t kKeptCapacity = 64 * 1024;
}

PkgStreamDecoder::PkgStreamDecoder(uint32_t maxBodyLen, HeaderCheck check) : maxBodyLen_(maxBodyLen), check_(check) {}

bool PkgStreamDecoder::feed(const unsigned char* data, std::size_t n, const PacketHandler& onPacket,
                            std::size_t* used) {
  std::size_t pos = 0;
  // Whatever way the loop ends, the caller learns how far it got.
  struct Taken {
    const std::size_t& at;
    std::size_t* out;
    ~Taken() {
      if (out) *out = at;
    }
  } taken{pos, used};
  if (failed()) return false;
  while (pos < n) {
    if (headerFill_ < kPkgHeaderSize) {
      const std::size_t take = std::min(kPkgHeaderSize - headerFill_, n - pos);
      std::memcpy(header_.bytes.data() + headerFill_, data + pos, take);
      headerFill_ += take;
      pos += take;
      if (headerFill_ < kPkgHeaderSize) break;
      if (header_.len() > maxBodyLen_) {
        failure_ = PkgFailure::Oversized;
        return false;
      }
      if (check_ && !check_(header_)) {
        failure_ = PkgFailure::Rejected;
        return false;
      }
      body_.clear();
    }
    const std::size_t len = header_.len();
    const unsigned char* body = nullptr;
    if (body_.empty() && n - pos >= len) {
      // The whole body is in this piece: hand it on without a copy.
      body = len != 0 ? data + pos : nullptr;
      pos += len;
    } else {
      if (body_.empty()) {
        // Room for the whole body at once, so a gathered body costs one
        // allocation and never more than its own length.
        try {
          body_.reserve(len);
        } catch (const std::bad_alloc&) {
          failure_ = PkgFailure::OutOfMemory;
          return false;
        }
      }
      const std::size_t take = std::min(len - body_.size(), n - pos);
      body_.insert(body_.end(), data + pos, data + pos + take);
      pos += take;
      if (body_.size() < len) break;
      body = body_.data();
    }
    headerFill_ = 0;
    const PkgHeader header = header_;
    const bool go = onPacket ? onPacket(header, body, len) : true;
    body_.clear();
    // A large gathered body is not kept around for the next packet.
    if (body_.capacity() > kKeptCapacity) body_.shrink_to_fit();
    if (!go) return false;
  }
  return true;
}
