#pragma once
// One unit of the host's quote protocol: an 8-byte header (type, 2 bytes;
// body length, 4 bytes, at offset 2; 2 bytes carried unchanged), all
// little-endian, then the body. The splitter cuts a byte stream delivered
// in pieces back into messages.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

constexpr std::size_t kStockHeaderSize = 8;
/// Bounds of a header cut from channel data; a body length above the same
/// bound from the host closes its connection.
constexpr uint16_t kMaxStockType = 8999;
constexpr uint32_t kMaxStockLen = 10 * 1024 * 1024;

struct StockMessage {
  std::array<unsigned char, kStockHeaderSize> header{};
  std::vector<unsigned char> body;

  uint16_t type() const;
  uint32_t len() const;
  /// Header and body, as the message goes on the wire.
  std::size_t size() const { return kStockHeaderSize + body.size(); }
};
using StockMessagePtr = std::shared_ptr<StockMessage>;

/// Whether a header may start a message in channel data.
bool stockHeaderValid(const unsigned char* header);

/// The reassembly state of one host connection and the split of each
/// delivery. A continued delivery continues the ordered stream of the
/// previous continued one: a message (or header) that it leaves unfinished
/// is completed by the next continued delivery. A delivery that is not
/// continued stands alone: what it leaves unfinished is dropped, and a
/// pending message of the stream waits, untouched, for the next continued
/// delivery.
class StockSplitter {
 public:
  /// What a split finds, in stream order.
  class Sink {
   public:
    /// A complete message. Returning false stops the split at once (the
    /// rest of the delivery is not read).
    virtual bool onMessage(const StockMessagePtr& message) = 0;
    /// The pending message is complete; len is its body length. Told just
    /// before that message is handed on.
    virtual void onPackEnd(uint32_t len) { (void)len; }
    /// A message is left pending for the next continued delivery, with len
    /// of its body bytes received.
    virtual void onPackStart(uint32_t len) { (void)len; }
    /// A header outside the bounds: the rest of the delivery is discarded.
    virtual void onBadHeader(uint16_t type, uint32_t len) {
      (void)type;
      (void)len;
    }

   protected:
    ~Sink() = default;
  };

  /// Cuts n bytes at data into messages. Returns false when a header was
  /// outside the bounds or the sink stopped the split.
  bool split(const unsigned char* data, std::size_t n, bool continued, Sink& sink);

  /// Bytes of the continued stream held back: the pending message's body
  /// bytes so far, or the header bytes carried over.
  std::size_t pendingBytes() const { return partialMsg_ ? partialLen_ : partialHeaderLen_; }

  /// The message begun in an earlier continued delivery; its body already
  /// has its full size.
  StockMessagePtr partialMsg_;
  /// Body bytes of partialMsg_ received so far.
  uint32_t partialLen_ = 0;
  /// Header bytes of the stream left at the end of a continued delivery;
  /// never set together with partialMsg_.
  std::array<unsigned char, kStockHeaderSize> partialHeader_{};
  std::size_t partialHeaderLen_ = 0;

 private:
  enum class Step { More, Done, Failed };
  /// Takes the message whose header is at header and whose body starts at
  /// data (left bytes available), advancing data and left past it.
  Step takeMessage(const unsigned char* header, const unsigned char*& data, std::size_t& left, bool continued,
                   Sink& sink);
};
