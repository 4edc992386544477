// The ordering and repair state of one data stream, fed by hand: what it
// delivers, asks for, arms and counts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "channel/DataStream.h"
#include "wire/S2PCodec.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Arm {
  int delay;
  uint32_t from;
  uint32_t to;
  bool operator==(const Arm& o) const { return delay == o.delay && from == o.from && to == o.to; }
};

/// Keeps every request of the stream.
struct Recorder : DataStream::Sink {
  bool deliver(const unsigned char* data, std::size_t n) override {
    delivered.emplace_back(data, data + n);
    return goOn;
  }
  void request(uint32_t seq) override { requests.push_back(seq); }
  void armRetry(std::chrono::seconds delay, uint32_t from, uint32_t to) override {
    arms.push_back({static_cast<int>(delay.count()), from, to});
  }
  void accepted() override { ++accepts; }
  void late() override { ++lates; }
  void queuedForRepair(uint32_t seq) override { queued.push_back(seq); }
  void notHeld(uint32_t seq, std::size_t size, std::size_t heldBytes) override {
    notHelds.push_back({seq, size, heldBytes});
  }
  void protocolFailure(std::size_t payloadSize, uint32_t offset) override { failures.push_back({payloadSize, offset}); }
  void numbersAmbiguous(uint32_t nextSeq, uint32_t maxSeq) override { ambiguous.push_back({nextSeq, maxSeq}); }

  /// The sequence numbers of what was delivered (payloads made by payloadOf).
  std::vector<uint32_t> deliveredSeqs() const {
    std::vector<uint32_t> out;
    for (const Bytes& d : delivered) out.push_back(d.size() == 2 ? static_cast<uint32_t>(d[0] << 8 | d[1]) : 99999);
    return out;
  }

  bool goOn = true;
  std::vector<Bytes> delivered;
  std::vector<uint32_t> requests;
  std::vector<Arm> arms;
  int accepts = 0;
  int lates = 0;
  std::vector<uint32_t> queued;
  struct NotHeld {
    uint32_t seq;
    std::size_t size;
    std::size_t held;
  };
  std::vector<NotHeld> notHelds;
  std::vector<std::pair<std::size_t, uint32_t>> failures;
  std::vector<std::pair<uint32_t, uint32_t>> ambiguous;
};

/// Two bytes that name the packet.
Bytes payloadOf(uint32_t seq) { return {static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq & 0xFF)}; }

/// Without fast repair the stream times nothing: one reading of the clock
/// serves every packet, each from a peer.
const DataStream::Clock::time_point kNow = DataStream::Clock::time_point() + std::chrono::hours(1);

void feed(DataStream& s, Recorder& r, uint32_t seq, const Bytes& payload) {
  s.onPacket(seq, payload.data(), payload.size(), r, kNow, false);
}
void feed(DataStream& s, Recorder& r, uint32_t seq) { feed(s, r, seq, payloadOf(seq)); }

std::vector<uint32_t> keys(const DataStream& s) {
  std::vector<uint32_t> out;
  for (const auto& e : s.pending) out.push_back(e.first);
  return out;
}

TEST(DataStreamTest, PacketsArePutInStreamOrder) {
  struct Case {
    const char* name;
    uint32_t start;
    std::vector<uint32_t> packets;
    std::vector<uint32_t> delivered;
    std::vector<uint32_t> held;
    int accepted;
    int late;
    uint32_t nextSeq;
    std::vector<Arm> arms;
  };
  const std::vector<Case> cases{
      {"5999 then 0", 5998, {5999, 0}, {5999, 0}, {}, 2, 0, 1, {}},
      {"5995 is late for 10", 9, {5995}, {}, {}, 1, 1, 10, {}},
      {"5 is ahead of 5990", 5989, {5}, {}, {5}, 1, 0, 5990, {{1, 5990, 5}}},
      {"102 and 103 wait for 101", 100, {102, 103, 101}, {101, 102, 103}, {}, 3, 0, 104, {{1, 101, 102}}},
      {"a duplicate is late and not delivered again", 100, {101, 101}, {101}, {}, 2, 1, 102, {}},
      {"a duplicate ahead is held once", 100, {102, 102, 101}, {101, 102}, {}, 3, 0, 103, {{1, 101, 102}}},
      {"the start packet's own number is late", 100, {100}, {}, {}, 1, 1, 101, {}},
      {"a number past 5999 is ignored", 100, {6101, 101}, {101}, {}, 1, 0, 102, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldBytes held;
    DataStream s(c.start, 0, held);
    Recorder r;
    for (uint32_t seq : c.packets) feed(s, r, seq);
    EXPECT_EQ(r.deliveredSeqs(), c.delivered);
    EXPECT_EQ(keys(s), c.held);
    EXPECT_EQ(r.accepts, c.accepted);
    EXPECT_EQ(r.lates, c.late);
    EXPECT_EQ(s.NextSeq, c.nextSeq);
    EXPECT_EQ(r.arms, c.arms);
    EXPECT_EQ(s.retryActive, !c.arms.empty());
    EXPECT_EQ(held.used, 2 * c.held.size());
    EXPECT_TRUE(r.requests.empty());
  }
}

TEST(DataStreamTest, StartOffsetSkipsIntoTheFirstPacketOnly) {
  Bytes twenty(20);
  for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<unsigned char>(i);
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<Bytes> delivered;  // of 101, then 102
    bool failure;
  };
  const std::vector<Case> cases{
      {"20 bytes give 13 from byte 7", 20, {Bytes(twenty.begin() + 7, twenty.end()), payloadOf(102)}, false},
      {"exactly the offset gives nothing", 7, {Bytes(), payloadOf(102)}, false},
      {"5 bytes are a protocol failure", 5, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldBytes held;
    DataStream s(100, 7, held);
    Recorder r;
    feed(s, r, 101, Bytes(twenty.begin(), twenty.begin() + static_cast<std::ptrdiff_t>(c.size)));
    if (c.failure) {
      EXPECT_EQ(r.failures, (std::vector<std::pair<std::size_t, uint32_t>>{{5, 7}}));
      EXPECT_TRUE(r.delivered.empty());
      continue;
    }
    EXPECT_TRUE(r.failures.empty());
    EXPECT_EQ(s.startOffset, 0u);
    feed(s, r, 102);
    EXPECT_EQ(r.delivered, c.delivered);
  }
}

TEST(DataStreamTest, RepairTimerQueuesTheGapAndAsksForTheFirstThree) {
  HeldBytes held;
  DataStream s(100, 0, held);
  Recorder r;
  feed(s, r, 110);
  ASSERT_EQ(r.arms, (std::vector<Arm>{{1, 101, 110}}));

  s.onRetryTimer(101, 110, r);
  EXPECT_EQ(r.queued, (std::vector<uint32_t>{101, 102, 103, 104, 105, 106, 107, 108, 109}));
  EXPECT_EQ(r.requests, (std::vector<uint32_t>{101, 102, 103}));
  EXPECT_EQ(s.lastRequested, 103u);
  // The high mark is still 110: not armed again.
  EXPECT_EQ(r.arms.size(), 1u);
  EXPECT_FALSE(s.retryActive);

  // A repaired packet asks for the next number beyond what was asked.
  feed(s, r, 101);
  EXPECT_EQ(r.requests, (std::vector<uint32_t>{101, 102, 103, 104}));
  EXPECT_EQ(s.missing.count(101), 0u);
  // A packet ahead of the queue asks for nothing and arms again.
  feed(s, r, 111);
  EXPECT_EQ(r.requests.size(), 4u);
  EXPECT_EQ(r.arms.back(), (Arm{1, 102, 111}));
  // That expiry queues nothing beyond the first range (110 and 111 are
  // held) and asks for the first three queued again.
  s.onRetryTimer(110, 111, r);
  EXPECT_EQ(r.arms.size(), 2u);
  EXPECT_EQ(r.queued.size(), 9u);

  // Once the gap has closed an expiry does nothing.
  for (uint32_t seq = 102; seq <= 109; ++seq) feed(s, r, seq);
  EXPECT_EQ(s.NextSeq, 112u);
  EXPECT_TRUE(s.missing.empty());
  EXPECT_EQ(held.used, 0u);
  const std::size_t asked = r.requests.size();
  s.onRetryTimer(111, 111, r);
  EXPECT_EQ(r.requests.size(), asked);
  EXPECT_EQ(r.arms.size(), 2u);
}

TEST(DataStreamTest, RetryDelayGrowsWithLatePackets) {
  const std::vector<std::pair<uint32_t, uint32_t>> cases{{0, 1}, {7, 1}, {8, 2}, {31, 4}, {32, 5}, {100000, 5}};
  HeldBytes held;
  DataStream s(0, 0, held);
  for (const auto& c : cases) {
    s.LatePackRate = c.first;
    EXPECT_EQ(s.DataRetryTime(), c.second) << c.first;
  }
}

TEST(DataStreamTest, GapAcrossTheWrapIsAskedForInStreamOrder) {
  // 5998 and 0 to 2 are lost; 5999 and 3 are held. The first request for
  // 5998 goes unanswered.
  HeldBytes held;
  DataStream s(5996, 0, held);
  Recorder r;
  feed(s, r, 5997);
  feed(s, r, 5999);
  feed(s, r, 3);
  ASSERT_EQ(r.arms, (std::vector<Arm>{{1, 5998, 5999}}));
  EXPECT_EQ(s.MaxSeq, 3u);
  s.onRetryTimer(5998, 5999, r);
  EXPECT_EQ(r.requests, (std::vector<uint32_t>{5998}));
  ASSERT_EQ(r.arms.back(), (Arm{1, 5999, 3}));
  s.onRetryTimer(5999, 3, r);
  // From NextSeq on: 5998 before 0, although it is the larger number.
  EXPECT_EQ(r.requests, (std::vector<uint32_t>{5998, 5998, 0, 1}));
  EXPECT_EQ(s.lastRequested, 1u);

  // 5998 arrives: the next number beyond what was asked, 2, is asked for.
  feed(s, r, 5998);
  EXPECT_EQ(r.requests, (std::vector<uint32_t>{5998, 5998, 0, 1, 2}));
  for (uint32_t seq : {0u, 1u, 2u}) feed(s, r, seq);
  EXPECT_EQ(r.requests.size(), 5u);
  EXPECT_EQ(r.deliveredSeqs(), (std::vector<uint32_t>{5997, 5998, 5999, 0, 1, 2, 3}));
  EXPECT_EQ(s.NextSeq, 4u);
  EXPECT_EQ(s.lastRequested, 3u);
  EXPECT_TRUE(s.missing.empty());
  EXPECT_TRUE(s.pending.empty());
}

TEST(DataStreamTest, HeldBytesAreBoundedAcrossStreams) {
  HeldBytes held(10);
  DataStream a(0, 0, held), b(0, 0, held);
  Recorder ra, rb;
  const Bytes six(6, 'x'), one(1, 'y');
  feed(a, ra, 2, six);
  feed(a, ra, 3, six);  // 12 > 10: not held, said once
  feed(a, ra, 4, one);
  feed(a, ra, 5, six);  // not held, same gap: not said again
  EXPECT_EQ(keys(a), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(held.used, 7u);
  ASSERT_EQ(ra.notHelds.size(), 1u);
  EXPECT_EQ(ra.notHelds[0].seq, 3u);
  EXPECT_EQ(ra.notHelds[0].size, 6u);
  EXPECT_EQ(ra.notHelds[0].held, 6u);
  feed(b, rb, 2, Bytes(4, 'z'));  // the other stream shares the bound
  EXPECT_TRUE(b.pending.empty());
  EXPECT_EQ(rb.notHelds.size(), 1u);

  // What was not held is asked for again, the high mark 5 included.
  a.onRetryTimer(1, 2, ra);
  ASSERT_EQ(ra.arms.back(), (Arm{1, 2, 5}));
  a.onRetryTimer(2, 5, ra);
  EXPECT_EQ(ra.queued, (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(ra.requests, (std::vector<uint32_t>{1, 1, 3, 5}));
  for (uint32_t seq : {1u, 3u, 5u}) feed(a, ra, seq, one);
  EXPECT_EQ(ra.delivered.size(), 5u);
  EXPECT_EQ(a.NextSeq, 6u);
  EXPECT_EQ(held.used, 0u);
  // A new gap is said again.
  feed(a, ra, 7, Bytes(11, 'w'));
  EXPECT_EQ(ra.notHelds.size(), 2u);

  // A stream that goes gives its held bytes back.
  {
    DataStream c(0, 0, held);
    Recorder rc;
    feed(c, rc, 5, six);
    EXPECT_EQ(held.used, 6u);
  }
  EXPECT_EQ(held.used, 0u);
}

TEST(DataStreamTest, StopsAtOnceWhenTheSinkSaysSo) {
  HeldBytes held;
  DataStream s(100, 0, held);
  Recorder r;
  feed(s, r, 102);
  feed(s, r, 103);
  r.goOn = false;
  feed(s, r, 101);
  EXPECT_EQ(r.deliveredSeqs(), std::vector<uint32_t>{101});
}

// Numbers compare within half the number space: once the highest number
// seen lies that far past the next one due, a new packet and an old copy
// look alike and the stream says so instead of placing the packet.
TEST(DataStreamTest, HighMarkHalfTheNumberSpaceAheadIsAmbiguous) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ahead;  // each packet's distance past the first NextSeq
    int verdictAt;                // index of the packet said ambiguous, -1 none
    uint32_t held;                // packets held at the end
  };
  const std::vector<Case> cases = {
      {"gap held up to one short of the window", {1000, 2999}, -1, 2},
      {"gap held to the window", {1000, 2999, 3000}, 2, 2},
      {"3001 past the last delivered, no gap before: an old copy", {3000}, -1, 0},
      {"a jump past the window reads as late but is caught", {2000, 3500}, 1, 1},
      {"a jump to most of a turn ahead", {2000, 5000}, 1, 1},
      {"old copies stay late", {100, 5990, 4000}, -1, 1},
      {"delivery moves the window", {0, 1, 2, 3001}, -1, 1},
      {"delivery moves the window, up to it", {0, 1, 2, 1000, 3003}, 4, 1},
  };
  const uint32_t start = 4000;  // the window crosses the wrap from 5999 to 0
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldBytes held;
    DataStream s(start, 0, held);
    Recorder r;
    const uint32_t first = s.NextSeq;
    for (std::size_t i = 0; i < c.ahead.size(); ++i) {
      const uint32_t nextBefore = s.NextSeq;
      const uint32_t seq = (first + c.ahead[i]) % kSeqModulus;
      feed(s, r, seq);
      if (static_cast<int>(i) == c.verdictAt) {
        ASSERT_EQ(r.ambiguous.size(), 1u);
        EXPECT_EQ(r.ambiguous[0], std::make_pair(nextBefore, seq));
        EXPECT_EQ(s.pending.count(seq), 0u);
        break;
      }
      EXPECT_TRUE(r.ambiguous.empty()) << "packet " << i;
    }
    if (c.verdictAt < 0) {
      EXPECT_TRUE(r.ambiguous.empty());
    }
    EXPECT_EQ(s.pending.size(), c.held);
  }
}

}  // namespace
