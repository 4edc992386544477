// One data stream's ordering and repair, driven by packets, answers to its
// repair requests and expiries of its repair timer decoded from the input.
// Every packet number has one payload (its length and bytes follow from the
// number), so whatever order the packets come in, what the stream delivers
// must be the stream itself from its start, packet by packet in stream
// order, each once; the held bytes stay within their bound and add up to
// what is held; nothing delivered is asked for again.
//
// Input: start seq (2 bytes, LE), start offset (1), held bound in units of
// 4 bytes (1; 255 the real bound), payload salt (1), then operations:
//   0 d    a packet d (signed byte) numbers from the next one due
//   1 s s  a packet with any number below 7000 (LE16 % 7000)
//   2      the server answers the oldest request not answered yet
//   3      the armed repair timer expires
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "FuzzCheck.h"
#include "channel/DataStream.h"
#include "wire/S2PCodec.h"

namespace {

struct Model : DataStream::Sink {
  Model(uint32_t start, uint32_t offset, uint8_t salt) : expected(seqNext(start)), offset_(offset), salt_(salt) {}

  std::size_t lengthOf(uint32_t seq) const { return (seq * 7 + salt_) % 23; }
  unsigned char byteOf(uint32_t seq, std::size_t i) const {
    return static_cast<unsigned char>((seq * 31 + i * 17 + salt_) & 0xFF);
  }
  std::vector<unsigned char> payloadOf(uint32_t seq) const {
    std::vector<unsigned char> p(lengthOf(seq));
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = byteOf(seq, i);
    return p;
  }

  bool deliver(const unsigned char* data, std::size_t n) override {
    FUZZ_CHECK(!failed);
    // The next packet of the stream, whole (the first without its offset).
    const std::size_t skip = first ? offset_ : 0;
    FUZZ_CHECK(lengthOf(expected) >= skip);
    FUZZ_CHECK(n == lengthOf(expected) - skip);
    for (std::size_t i = 0; i < n; ++i) FUZZ_CHECK(data[i] == byteOf(expected, skip + i));
    first = false;
    expected = seqNext(expected);
    ++delivered;
    return true;
  }
  void request(uint32_t seq) override {
    FUZZ_CHECK(seq < kSeqModulus);
    FUZZ_CHECK(stream != nullptr && !seqBefore(seq, stream->NextSeq));
    FUZZ_CHECK(stream->missing.count(seq) == 1);
    requests.push_back(seq);
  }
  void armRetry(std::chrono::seconds delay, uint32_t from, uint32_t to) override {
    FUZZ_CHECK(!armed);  // one repair timer at a time
    FUZZ_CHECK(delay.count() >= 1 && delay.count() <= 5);
    armed = true;
    armedFrom = from;
    armedTo = to;
  }
  void accepted() override {}
  void late() override {}
  void queuedForRepair(uint32_t seq) override { FUZZ_CHECK(seq < kSeqModulus); }
  void notHeld(uint32_t, std::size_t size, std::size_t heldBytes) override {
    // Said only when the packet would not have fitted.
    FUZZ_CHECK(heldBytes <= limit && size > limit - heldBytes);
  }
  void protocolFailure(std::size_t payloadSize, uint32_t offset) override {
    FUZZ_CHECK(first && payloadSize < offset);
    failed = true;
  }
  void numbersAmbiguous(uint32_t next, uint32_t max) override {
    FUZZ_CHECK(stream != nullptr && next == stream->NextSeq && (max + kSeqModulus - next) % kSeqModulus >= kSeqWindow);
    failed = true;
  }

  DataStream* stream = nullptr;
  uint32_t expected;
  bool first = true;
  bool failed = false;
  std::size_t delivered = 0;
  std::size_t limit = 0;
  std::deque<uint32_t> requests;
  bool armed = false;
  uint32_t armedFrom = 0;
  uint32_t armedTo = 0;

 private:
  uint32_t offset_;
  uint8_t salt_;
};

void checkState(const DataStream& s, const Model& m, const HeldBytes& held) {
  FUZZ_CHECK(held.used <= held.limit);
  std::size_t sum = 0;
  for (const auto& e : s.pending) {
    // Only packets ahead of the next one due are held.
    FUZZ_CHECK(e.first < kSeqModulus && seqBefore(s.NextSeq, e.first));
    FUZZ_CHECK(e.second.second == m.lengthOf(e.first));
    sum += e.second.second;
  }
  FUZZ_CHECK(sum == held.used);
  // The high mark stays within the window past the next one due.
  FUZZ_CHECK(s.MaxSeq == seqPrev(s.NextSeq) || (s.MaxSeq + kSeqModulus - s.NextSeq) % kSeqModulus < kSeqWindow);
  for (uint32_t seq : s.missing) FUZZ_CHECK(seq < kSeqModulus && s.pending.count(seq) == 0);
  FUZZ_CHECK(s.NextSeq == m.expected);
  FUZZ_CHECK(s.retryActive == m.armed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  constexpr std::size_t kHead = 5;
  if (size < kHead) return 0;
  const uint32_t start = static_cast<uint32_t>(data[0] | data[1] << 8) % kSeqModulus;
  const uint32_t offset = data[2] % 16u;
  const std::size_t limit = data[3] == 255 ? HeldBytes::kDefaultLimit : std::size_t{data[3]} * 4;
  HeldBytes held(limit);
  Model model(start, offset, data[4]);
  model.limit = limit;
  {
    DataStream stream(start, offset, held);
    model.stream = &stream;
    // The classic repair reads no clock: one reading serves the whole run.
    const DataStream::Clock::time_point now = DataStream::Clock::time_point() + std::chrono::hours(1);
    auto send = [&](uint32_t seq, bool fromServer) {
      const std::vector<unsigned char> p = model.payloadOf(seq % kSeqModulus);
      stream.onPacket(seq, p.data(), p.size(), model, now, fromServer);
    };
    for (std::size_t at = kHead; at < size && !model.failed;) {
      const uint8_t op = data[at++] % 4;
      if (op == 0) {
        if (at >= size) break;
        const int delta = static_cast<int8_t>(data[at++]);
        const int seq = static_cast<int>(stream.NextSeq) + delta + static_cast<int>(kSeqModulus);
        send(static_cast<uint32_t>(seq) % kSeqModulus, false);
      } else if (op == 1) {
        if (at + 1 >= size) break;
        send(static_cast<uint32_t>(data[at] | data[at + 1] << 8) % 7000u, false);
        at += 2;
      } else if (op == 2) {
        if (model.requests.empty()) continue;
        const uint32_t seq = model.requests.front();
        model.requests.pop_front();
        send(seq, true);
      } else {
        if (!model.armed) continue;
        model.armed = false;
        stream.onRetryTimer(model.armedFrom, model.armedTo, model);
      }
      if (!model.failed) checkState(stream, model, held);
    }
    model.stream = nullptr;
  }
  FUZZ_CHECK(held.used == 0);
  return 0;
}
