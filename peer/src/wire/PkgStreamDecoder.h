#pragma once
// Cuts a byte stream of server packets into whole packets, whatever the
// sizes of the pieces it is fed. A packet that arrives in one piece is handed
// on in place; only a packet split across pieces is gathered, and never more
// than maxBodyLen bytes of it. A header announcing a longer body, or one the
// owner's header check refuses, stops the decoder for good: the stream has no
// way to resynchronise.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "wire/PkgHeader.h"

/// Why a decoder stopped for good.
enum class PkgFailure {
  None,
  Oversized,    // the header's len is above maxBodyLen
  Rejected,     // the header check refused the header
  OutOfMemory,  // the body of a packet split across pieces could not be held
};

class PkgStreamDecoder {
 public:
  /// Called once per packet; body is null when len is 0. Returning false
  /// stops feed() at once (the rest of that piece stays unread).
  using PacketHandler = std::function<bool(const PkgHeader& header, const unsigned char* body, std::size_t len)>;
  /// Told each header once it is complete, before a byte of its body is
  /// taken: false refuses it and fails the decoder.
  using HeaderCheck = bool (*)(const PkgHeader& header);

  explicit PkgStreamDecoder(uint32_t maxBodyLen = kMaxPkgBodyLen, HeaderCheck check = nullptr);

  /// Consumes bytes; returns false when the decoder has failed or a handler
  /// asked to stop. used, when given, is set to the bytes taken: all n,
  /// or up to the end of the packet whose handler asked to stop.
  bool feed(const unsigned char* data, std::size_t n, const PacketHandler& onPacket, std::size_t* used = nullptr);

  bool failed() const { return failure_ != PkgFailure::None; }
  PkgFailure failure() const { return failure_; }
  /// The header that made the decoder fail.
  const PkgHeader& failedHeader() const { return header_; }
  /// Bytes held of the packet in progress (header and body).
  std::size_t pending() const { return headerFill_ + body_.size(); }
  /// A header has been taken whole and its body not yet: the point a stream
  /// that ends now ends inside a body.
  bool midBody() const { return failure_ == PkgFailure::None && headerFill_ == kPkgHeaderSize; }

 private:
  uint32_t maxBodyLen_;
  HeaderCheck check_;
  PkgHeader header_;
  std::size_t headerFill_ = 0;
  std::vector<unsigned char> body_;
  PkgFailure failure_ = PkgFailure::None;
};
