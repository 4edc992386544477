/*
 * Cuts deliveries of a byte stream into messages and keeps what a continued delivery leaves
 * unfinished. split first completes the carried-over header or pending body, then walks whole
 * headers in a loop, handing each to takeMessage, which moves the read position past the body and
 * tells the loop whether to go on. At most one partial state, header or message, is held between
 * calls, so continued deliveries must come in stream order.
 */
#include "wire/StockMessage.h"

#include <algorithm>
#include <cstring>

#include "wire/LittleEndian.h"

uint16_t StockMessage::type() const { return getLe16(header.data()); }

uint32_t StockMessage::len() const { return getLe32(header.data() + 2); }

// Both bounds are inclusive and a length of 0 passes; bytes 6 and 7 are not looked at.
bool stockHeaderValid(const unsigned char* header) {
  return getLe16(header) <= kMaxStockType && getLe32(header + 2) <= kMaxStockLen;
}

bool StockSplitter::split(const unsigned char* data, std::size_t n, bool continued, Sink& sink) {
  if (n == 0) return true;
  const unsigned char* p = data;
  std::size_t left = n;

  if (continued && partialHeaderLen_ > 0) {
    // A header cut by the end of the previous delivery: complete it first.
    const std::size_t take = std::min(left, kStockHeaderSize - partialHeaderLen_);
    std::memcpy(partialHeader_.data() + partialHeaderLen_, p, take);
    p += take;
    left -= take;
    partialHeaderLen_ += take;
    if (partialHeaderLen_ < kStockHeaderSize) return true;
    // Cleared first, since takeMessage may leave a pending message and the two partial states must
    // not coexist.
    partialHeaderLen_ = 0;
    const Step step = takeMessage(partialHeader_.data(), p, left, continued, sink);
    if (step != Step::More) return step == Step::Done;
  } else if (continued && partialMsg_) {
    StockMessage& pending = *partialMsg_;
    const uint32_t need = pending.len() - partialLen_;
    // The minimum is taken in size_t, so a large left is not truncated; the result never exceeds
    // need and fits 32 bits.
    const uint32_t take = static_cast<uint32_t>(std::min<std::size_t>(left, need));
    std::memcpy(pending.body.data() + partialLen_, p, take);
    p += take;
    left -= take;
    partialLen_ += take;
    if (partialLen_ < pending.len()) return true;
    sink.onPackEnd(partialLen_);
    // The pending state is emptied before onMessage, so a sink that stops the split leaves no
    // finished message behind.
    const StockMessagePtr done = std::move(partialMsg_);
    partialMsg_.reset();
    partialLen_ = 0;
    if (!sink.onMessage(done)) return false;
  }

  while (left >= kStockHeaderSize) {
    const unsigned char* header = p;
    p += kStockHeaderSize;
    left -= kStockHeaderSize;
    const Step step = takeMessage(header, p, left, continued, sink);
    if (step != Step::More) return step == Step::Done;
  }
  if (continued && left > 0) {
    // The start of the next header; the next continued delivery brings the rest.
    std::memcpy(partialHeader_.data(), p, left);
    partialHeaderLen_ = left;
  }
  return true;
}

StockSplitter::Step StockSplitter::takeMessage(const unsigned char* header, const unsigned char*& data,
                                               std::size_t& left, bool continued, Sink& sink) {
  const uint16_t type = getLe16(header);
  const uint32_t len = getLe32(header + 2);
  if (!stockHeaderValid(header)) {
    sink.onBadHeader(type, len);
    return Step::Failed;
  }
  auto message = std::make_shared<StockMessage>();
  std::memcpy(message->header.data(), header, kStockHeaderSize);
  if (len > left) {
    // The body goes on in the next delivery of the stream; a delivery that
    // stands alone has no next one, and its unfinished message is dropped.
    if (continued) {
      // Sized in full now, so later deliveries copy in at partialLen_: with len 100 and left 30,
      // 70 bytes are still needed.
      message->body.resize(len);
      if (left > 0) std::memcpy(message->body.data(), data, left);
      partialLen_ = static_cast<uint32_t>(left);
      partialMsg_ = std::move(message);
      sink.onPackStart(partialLen_);
    }
    data += left;
    left = 0;
    return Step::Done;
  }
  message->body.assign(data, data + len);
  data += len;
  left -= len;
  return sink.onMessage(message) ? Step::More : Step::Failed;
}
