#pragma once
// One unit of the host's quote protocol: an 8-byte header (type, 2 bytes;
// body length, 4 bytes, at offset 2; 2 bytes carried unchanged), all
// little-endian, then the body. The splitter cuts a byte stream delivered
// in pieces back into messages.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  using MessageHandler = std::function<void(const StockMessagePtr&)>;

  /// Hands every complete message to onMessage, in stream order. Returns
  /// false on a header outside the bounds (logged): the rest of the
  /// delivery is discarded.
  bool split(const unsigned char* data, std::size_t n, bool continued, const MessageHandler& onMessage);

  /// The message begun in an earlier continued delivery; its body already
  /// has its full size.
  StockMessagePtr partialMsg_;
  /// Body bytes of partialMsg_ received so far.
  uint32_t partialLen_ = 0;
  /// Header bytes of the stream left at the end of a continued delivery.
  std::array<unsigned char, kStockHeaderSize> partialHeader_{};
  std::size_t partialHeaderLen_ = 0;
};
