// Stock message framing: a stream fed as continued deliveries in one piece,
// byte by byte and in pieces whose sizes come from the input must give the
// same messages, end in the same state and fail at the same header; a
// delivery that stands alone, fed in between, must give what it gives on a
// fresh splitter and leave the stream's state alone. Every message is
// within the bounds and is the stream as it came. Each piece is copied into
// a buffer of its own size, so a read past a piece is caught.
//
// Input: byte 0 picks the largest piece, byte 1 how many bytes at the end
// form the delivery that stands alone, byte 2 after which piece it comes;
// then the stream, then that delivery.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "wire/StockMessage.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Collect final : StockSplitter::Sink {
  bool onMessage(const StockMessagePtr& m) override {
    FUZZ_CHECK(m->body.size() == m->len());
    FUZZ_CHECK(m->type() <= kMaxStockType && m->len() <= kMaxStockLen);
    FUZZ_CHECK(stockHeaderValid(m->header.data()));
    if (packEnd) {
      // "pack end" names the message handed on next.
      FUZZ_CHECK(m->len() == packEndLen);
      packEnd = false;
    }
    Bytes whole(m->header.begin(), m->header.end());
    whole.insert(whole.end(), m->body.begin(), m->body.end());
    messages.push_back(std::move(whole));
    return true;
  }
  void onPackEnd(uint32_t len) override {
    FUZZ_CHECK(!packEnd);
    packEnd = true;
    packEndLen = len;
  }
  void onPackStart(uint32_t len) override {
    ++packStarts;
    packStartLen = len;
  }
  void onBadHeader(uint16_t type, uint32_t len) override {
    FUZZ_CHECK(!bad);
    FUZZ_CHECK(type > kMaxStockType || len > kMaxStockLen);
    bad = true;
    badType = type;
    badLen = len;
  }

  std::vector<Bytes> messages;
  bool bad = false;
  uint16_t badType = 0;
  uint32_t badLen = 0;
  bool packEnd = false;
  uint32_t packEndLen = 0;
  std::size_t packStarts = 0;
  uint32_t packStartLen = 0;
};

bool deliver(StockSplitter& s, const uint8_t* data, std::size_t n, bool continued, Collect& c) {
  const Bytes own(data, data + n);
  const std::size_t startsBefore = c.packStarts;
  const bool badBefore = c.bad;
  const bool ok = s.split(own.data(), n, continued, c);
  FUZZ_CHECK(ok == (c.bad == badBefore));
  FUZZ_CHECK(!c.packEnd);
  FUZZ_CHECK(!(s.partialMsg_ && s.partialHeaderLen_ > 0));
  FUZZ_CHECK(s.partialHeaderLen_ < kStockHeaderSize);
  if (s.partialMsg_) {
    FUZZ_CHECK(s.partialLen_ < s.partialMsg_->len());
    FUZZ_CHECK(s.partialMsg_->body.size() == s.partialMsg_->len());
  }
  if (c.packStarts != startsBefore) {
    // Only at the end of a continued delivery, and it is what is pending.
    FUZZ_CHECK(continued && c.packStarts == startsBefore + 1);
    FUZZ_CHECK(s.partialMsg_ && s.partialLen_ == c.packStartLen);
  }
  return ok;
}

struct Outcome {
  std::vector<Bytes> messages;
  bool bad = false;
  uint16_t badType = 0;
  uint32_t badLen = 0;
  // What is held of the next message: header bytes, then body bytes.
  std::size_t held = 0;
  bool operator==(const Outcome& o) const {
    return messages == o.messages && bad == o.bad && badType == o.badType && badLen == o.badLen && held == o.held;
  }
};

struct Standalone {
  const uint8_t* data = nullptr;
  std::size_t n = 0;
  std::size_t after = 0;  // fed after this many pieces
  std::vector<Bytes>* messages = nullptr;
  bool* ok = nullptr;
};

Outcome feed(const uint8_t* stream, const std::vector<std::size_t>& pieces, const Standalone* alone = nullptr) {
  StockSplitter s;
  Collect c;
  std::size_t pos = 0;
  for (std::size_t i = 0; i <= pieces.size(); ++i) {
    if (alone && alone->after == i) {
      const StockMessagePtr pending = s.partialMsg_;
      const uint32_t pendingLen = s.partialLen_;
      const auto header = s.partialHeader_;
      const std::size_t headerLen = s.partialHeaderLen_;
      Collect raw;
      *alone->ok = deliver(s, alone->data, alone->n, false, raw);
      *alone->messages = raw.messages;
      FUZZ_CHECK(raw.packStarts == 0);
      FUZZ_CHECK(s.partialMsg_ == pending && s.partialLen_ == pendingLen);
      FUZZ_CHECK(s.partialHeaderLen_ == headerLen &&
                 std::memcmp(s.partialHeader_.data(), header.data(), headerLen) == 0);
    }
    if (i == pieces.size() || c.bad) continue;  // a failed stream is fed no more, as its connection closes
    deliver(s, stream + pos, pieces[i], true, c);
    pos += pieces[i];
  }
  Outcome out;
  out.messages = std::move(c.messages);
  out.bad = c.bad;
  out.badType = c.badType;
  out.badLen = c.badLen;
  out.held = s.partialMsg_ ? kStockHeaderSize + s.partialLen_ : s.partialHeaderLen_;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t modulus = static_cast<std::size_t>(data[0]) + 1;
  const std::size_t total = size - 3;
  const std::size_t aloneLen = data[1] % (total + 1);
  const uint8_t* stream = data + 3;
  const std::size_t n = total - aloneLen;
  const uint8_t* aloneData = stream + n;

  const Outcome whole = feed(stream, {n});
  FUZZ_CHECK(feed(stream, std::vector<std::size_t>(n, 1)) == whole);
  const std::vector<std::size_t> pieces = fuzz::pieceSizes(stream, n, n, modulus);
  FUZZ_CHECK(feed(stream, pieces) == whole);

  // The stream as it came: the messages, then either the header that failed
  // (nothing after it is used) or what is held of the next message.
  Bytes again;
  for (const Bytes& m : whole.messages) again.insert(again.end(), m.begin(), m.end());
  FUZZ_CHECK(again.size() <= n && (again.empty() || std::memcmp(again.data(), stream, again.size()) == 0));
  if (whole.bad) {
    FUZZ_CHECK(again.size() + kStockHeaderSize <= n && whole.held == 0);
    StockMessage failed;
    std::memcpy(failed.header.data(), stream + again.size(), kStockHeaderSize);
    FUZZ_CHECK(!stockHeaderValid(failed.header.data()));
    FUZZ_CHECK(failed.type() == whole.badType && failed.len() == whole.badLen);
  } else {
    FUZZ_CHECK(again.size() + whole.held == n);
  }

  // A delivery that stands alone: the same on a fresh splitter, and the
  // stream around it is unchanged.
  Collect fresh;
  StockSplitter freshSplitter;
  const bool freshOk = deliver(freshSplitter, aloneData, aloneLen, false, fresh);
  FUZZ_CHECK(!freshSplitter.partialMsg_ && freshSplitter.partialHeaderLen_ == 0);
  std::vector<Bytes> aloneMessages;
  bool aloneOk = false;
  const Standalone alone{aloneData, aloneLen, data[2] % (pieces.size() + 1), &aloneMessages, &aloneOk};
  FUZZ_CHECK(feed(stream, pieces, &alone) == whole);
  FUZZ_CHECK(aloneMessages == fresh.messages && aloneOk == freshOk);
  return 0;
}
