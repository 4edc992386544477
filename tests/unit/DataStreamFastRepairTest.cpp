// Fast repair of one data stream, with the time passed in: the learned wait
// before the server is asked, the re-ask time, the per-expiry bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "channel/DataStream.h"
#include "wire/S2PCodec.h"

namespace {

using std::chrono::milliseconds;
using Clock = DataStream::Clock;

struct Arm {
  long long ms;
  uint32_t round;
};

/// Keeps what the stream asks; the repair timer's last arm is the one in
/// force.
struct Sink : DataStream::Sink {
  bool deliver(const unsigned char*, std::size_t) override {
    ++deliveries;
    return true;
  }
  void request(uint32_t seq) override { requests.push_back(seq); }
  void armRetry(std::chrono::seconds, uint32_t, uint32_t) override { ++secondArms; }
  void armRepair(milliseconds delay, uint32_t round) override { arms.push_back({delay.count(), round}); }
  void accepted() override {}
  void late() override {}
  void queuedForRepair(uint32_t) override { ++queued; }
  void notHeld(uint32_t, std::size_t, std::size_t) override {}
  void protocolFailure(std::size_t, uint32_t) override {}
  void numbersAmbiguous(uint32_t, uint32_t) override { ++ambiguous; }

  int deliveries = 0;
  int ambiguous = 0;
  int secondArms = 0;
  int queued = 0;
  std::vector<uint32_t> requests;
  std::vector<Arm> arms;
};

/// A stream with fast repair on, begun at 100, and a clock in milliseconds
/// from t0.
struct Fixture {
  explicit Fixture(uint32_t start = 100) : stream(start, 0, held) { stream.enableFastRepair(); }
  Clock::time_point at(long long ms) const { return t0 + milliseconds(ms); }
  void peer(uint32_t seq, long long ms) {
    const unsigned char byte = 0;
    stream.onPacket(seq, &byte, 1, sink, at(ms), false);
  }
  void server(uint32_t seq, long long ms) {
    const unsigned char byte = 0;
    stream.onPacket(seq, &byte, 1, sink, at(ms), true);
  }
  /// The armed timer expires at ms.
  void expire(long long ms) {
    ASSERT_FALSE(sink.arms.empty());
    stream.onRepairTimer(sink.arms.back().round, at(ms), sink);
  }
  /// Number `seq` found missing at ms by a later packet and filled after
  /// `fill` ms by a peer; the stream has caught up after it and its timer
  /// has run out with nothing to ask.
  void fillGap(uint32_t seq, long long ms, long long fill) {
    peer(seq + 1, ms);
    peer(seq, ms + fill);
    expire(ms + fill);
  }

  Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  HeldBytes held;
  DataStream stream;
  Sink sink;
};

long long us(std::chrono::microseconds d) { return d.count(); }

TEST(DataStreamFastRepairTest, WaitFollowsTheFillTimesOfPeers) {
  struct Case {
    const char* name;
    std::vector<long long> fills;  // ms
    long long smoothedUs;
    long long variationUs;
    long long waitMs;
  };
  const std::vector<Case> cases{
      {"before any fill: the first wait", {}, 0, 0, 100},
      {"one fill sets the mean and half of it as the variation", {40}, 40000, 20000, 120},
      {"a shorter fill moves the mean an eighth, the variation a quarter", {40, 20}, 37500, 20000, 118},
      // A fill every 31 ms, a round the timeout (90 ms at first): the
      // deviation comes down a quarter at each fill (15000 * (3/4)^k), the
      // variation once in these eight, a quarter of the way to the largest
      // deviation of the round before (6329).
      {"steady fills narrow the variation", {30, 30, 30, 30, 30, 30, 30, 30}, 30000, 12833, 82},
      {"fills of no time stop at the floor", {0, 0, 0, 0}, 0, 0, 10},
      {"a slow peer stops at the ceiling: DataRetryTime seconds", {3000}, 3000000, 1500000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    long long t = 0;
    uint32_t seq = 101;
    for (long long fill : c.fills) {
      f.fillGap(seq, t, fill);
      seq += 2;
      t += fill + 1;
    }
    EXPECT_EQ(f.stream.gaps.size(), 0u);
    EXPECT_EQ(us(f.stream.gapFill.smoothed), c.smoothedUs);
    EXPECT_EQ(us(f.stream.gapFill.variation), c.variationUs);
    EXPECT_EQ(f.stream.repairWait().count(), c.waitMs);
    // Filled by peers in time: nothing was asked of the server.
    EXPECT_TRUE(f.sink.requests.empty());
    EXPECT_EQ(f.sink.secondArms, 0);
  }
}

TEST(DataStreamFastRepairTest, VariationHoldsTheLargestDeviationOfARound) {
  Fixture f;
  f.peer(110, 0);  // 101 to 109 missing
  for (uint32_t seq = 101; seq < 110; ++seq) f.peer(seq, 40);
  // Nine fills of 40 ms within one round: the deviation comes down a
  // quarter eight times, the variation keeps the round's largest.
  EXPECT_EQ(us(f.stream.gapFill.smoothed), 40000);
  EXPECT_EQ(us(f.stream.gapFill.deviation), 2004);
  EXPECT_EQ(us(f.stream.gapFill.variation), 20000);
  EXPECT_EQ(f.stream.repairWait().count(), 120);
  // The next round (a round is the timeout, 120 ms): the one before
  // peaked at 20 ms, nothing comes down.
  f.fillGap(111, 200, 40);
  EXPECT_EQ(us(f.stream.gapFill.deviation), 1503);
  EXPECT_EQ(us(f.stream.gapFill.variation), 20000);
  // The round after: a quarter of the way down to that round's 1.503 ms.
  f.fillGap(113, 400, 40);
  EXPECT_EQ(us(f.stream.gapFill.deviation), 1128);
  EXPECT_EQ(us(f.stream.gapFill.variation), 20000 - (20000 - 1503) / 4);
  // A slow fill raises it at once.
  f.fillGap(115, 600, 140);
  EXPECT_EQ(us(f.stream.gapFill.deviation), 1128 + (100000 - 1128) / 4);
  EXPECT_EQ(us(f.stream.gapFill.variation), 1128 + (100000 - 1128) / 4);
}

TEST(DataStreamFastRepairTest, CeilingFollowsDataRetryTime) {
  Fixture f;
  f.stream.LatePackRate = 40;  // 40 / 8 + 1 = 6: DataRetryTime stops at 5
  f.fillGap(101, 0, 9000);
  EXPECT_EQ(f.stream.repairWait().count(), 5000);
  EXPECT_EQ(f.stream.reaskTime().count(), 1000);
}

TEST(DataStreamFastRepairTest, DuplicatesAndLateCopiesDoNotFeedTheEstimate) {
  Fixture f;
  f.fillGap(101, 0, 40);
  f.peer(101, 500);  // late: delivered already
  f.peer(104, 600);  // ahead: 103 found missing
  f.peer(104, 650);  // duplicate of a held packet
  f.peer(103, 700);  // fill of 100 ms
  f.peer(103, 900);  // late
  EXPECT_EQ(us(f.stream.gapFill.smoothed), (7 * 40000 + 100000) / 8);
  EXPECT_EQ(us(f.stream.gapFill.variation), (3 * 20000 + 60000) / 4);
  EXPECT_EQ(f.sink.deliveries, 4);
}

TEST(DataStreamFastRepairTest, FirstGapIsAskedAfterTheFirstWaitAndNotBefore) {
  Fixture f;
  f.peer(102, 0);
  ASSERT_EQ(f.sink.arms.size(), 1u);
  EXPECT_EQ(f.sink.arms[0].ms, 100);
  // A later gap due later leaves the timer as it is.
  f.peer(104, 30);
  EXPECT_EQ(f.sink.arms.size(), 1u);
  // An expiry early (a timer armed over since) asks nothing and re-arms.
  f.expire(60);
  EXPECT_TRUE(f.sink.requests.empty());
  ASSERT_EQ(f.sink.arms.size(), 2u);
  EXPECT_EQ(f.sink.arms[1].ms, 40);
  // A round armed over does nothing.
  f.stream.onRepairTimer(f.sink.arms[0].round, f.at(200), f.sink);
  EXPECT_TRUE(f.sink.requests.empty());
  f.expire(100);
  EXPECT_EQ(f.sink.requests, (std::vector<uint32_t>{101}));
  EXPECT_EQ(f.sink.queued, 1);
  // 103 is due at 130; 101's re-ask (1 s, no answer timed yet) later.
  EXPECT_EQ(f.sink.arms.back().ms, 30);
  f.expire(130);
  EXPECT_EQ(f.sink.requests, (std::vector<uint32_t>{101, 103}));
  EXPECT_EQ(f.sink.arms.back().ms, 970);
  // The default timer of whole seconds is never armed.
  EXPECT_EQ(f.sink.secondArms, 0);
}

TEST(DataStreamFastRepairTest, NumberWaitsTheWaitInUseAtTheExpiry) {
  Fixture f;
  f.fillGap(101, 0, 10);  // wait 10 + 4 * 5 = 30 ms
  ASSERT_EQ(f.stream.repairWait().count(), 30);
  f.peer(104, 100);  // 103 found missing, due at 130 under that wait
  f.peer(106, 105);  // 105 too
  f.peer(105, 125);  // a fill of 20 ms: the wait is 37 ms now
  ASSERT_EQ(f.stream.repairWait().count(), 37);
  f.expire(130);
  EXPECT_TRUE(f.sink.requests.empty());
  EXPECT_EQ(f.sink.arms.back().ms, 7);
  f.expire(137);
  EXPECT_EQ(f.sink.requests, (std::vector<uint32_t>{103}));
}

TEST(DataStreamFastRepairTest, ReaskTimeIsLearnedFromTheServerAndNothingIsAskedSooner) {
  Fixture f;
  // The server answers 101, asked once, after 30 ms: re-ask time 30 + 4 * 15.
  f.peer(102, 0);
  f.expire(100);
  f.server(101, 130);
  EXPECT_EQ(us(f.stream.serverAnswer.smoothed), 30000);
  EXPECT_EQ(f.stream.reaskTime().count(), 90);
  // The server's answer times no fill by peers.
  EXPECT_FALSE(f.stream.gapFill.sampled);

  f.peer(104, 200);  // 103 found missing, asked at 300
  f.expire(300);
  ASSERT_EQ(f.sink.requests, (std::vector<uint32_t>{101, 103}));
  EXPECT_EQ(f.sink.arms.back().ms, 90);
  f.expire(389);  // early: nothing asked
  EXPECT_EQ(f.sink.requests.size(), 2u);
  f.expire(390);  // the re-ask time
  EXPECT_EQ(f.sink.requests, (std::vector<uint32_t>{101, 103, 103}));
  // Each re-ask waits twice as long as the one before.
  EXPECT_EQ(f.sink.arms.back().ms, 180);
  f.expire(570);
  EXPECT_EQ(f.sink.arms.back().ms, 360);
  // Asked three times: its answer could answer any of them and times
  // nothing.
  f.server(103, 600);
  EXPECT_EQ(us(f.stream.serverAnswer.smoothed), 30000);
  EXPECT_EQ(f.sink.queued, 2);
  EXPECT_TRUE(f.stream.gaps.empty());
  EXPECT_TRUE(f.stream.missing.empty());
}

TEST(DataStreamFastRepairTest, OneExpiryAsksAtMostItsBoundInStreamOrder) {
  Fixture f;
  f.peer(201, 0);  // 101 to 200 missing
  f.expire(100);
  ASSERT_EQ(f.sink.requests.size(), DataStream::kFastRequestsPerExpiry);
  for (std::size_t i = 0; i < f.sink.requests.size(); ++i) EXPECT_EQ(f.sink.requests[i], 101 + i);
  // The rest after the floor.
  EXPECT_EQ(f.sink.arms.back().ms, DataStream::kMinRepairWait.count());
  f.expire(110);
  ASSERT_EQ(f.sink.requests.size(), 100u);
  EXPECT_EQ(f.sink.requests.back(), 200u);
  EXPECT_EQ(f.sink.queued, 100);
}

TEST(DataStreamFastRepairTest, GapAcrossTheWrapIsAskedInStreamOrder) {
  Fixture f(5996);
  f.peer(1, 0);  // 5997 to 0 missing
  f.peer(5998, 20);
  EXPECT_EQ(us(f.stream.gapFill.smoothed), 20000);
  f.expire(100);
  EXPECT_EQ(f.sink.requests, (std::vector<uint32_t>{5997, 5999, 0}));
  f.server(5997, 130);
  f.server(5999, 131);
  f.server(0, 132);
  EXPECT_EQ(f.stream.NextSeq, 2u);
  EXPECT_EQ(f.sink.deliveries, 5);
  EXPECT_EQ(us(f.stream.gapFill.smoothed), 20000);
  // Answers of 30, 31 and 32 ms.
  EXPECT_EQ(us(f.stream.serverAnswer.smoothed), 30359);
}

TEST(DataStreamFastRepairTest, HighMarkHalfTheSpaceAheadFindsNoGapsAndArmsNothing) {
  Fixture f;
  f.peer(111, 0);  // 101 to 110 missing
  ASSERT_EQ(f.stream.gaps.size(), 10u);
  ASSERT_EQ(f.sink.arms.size(), 1u);
  f.peer(101 + kSeqWindow, 10);
  EXPECT_EQ(f.sink.ambiguous, 1);
  // The numbers up to it were not found missing, and no timer was armed.
  EXPECT_EQ(f.stream.gaps.size(), 10u);
  EXPECT_EQ(f.sink.arms.size(), 1u);
}

TEST(DataStreamFastRepairTest, StreamFedOnlyByPeersLearnsAndRepairs) {
  Fixture f;
  // Fills by peers of 20 to 40 ms, then a number no peer has.
  long long t = 0;
  for (uint32_t seq = 101; seq < 121; seq += 2, t += 50) f.fillGap(seq, t, 20 + (seq % 3) * 10);
  const long long wait = f.stream.repairWait().count();
  // Beyond the slowest fill, far below the whole second.
  EXPECT_GT(wait, 40);
  EXPECT_LT(wait, 200);
  f.peer(122, t);
  EXPECT_EQ(f.sink.arms.back().ms, wait);
  f.expire(t + wait);
  EXPECT_EQ(f.sink.requests, (std::vector<uint32_t>{121}));
  // A peer copy after the request still times a fill.
  f.peer(121, t + wait + 5);
  EXPECT_EQ(f.stream.NextSeq, 123u);
  EXPECT_TRUE(f.stream.gaps.empty());
}

TEST(DataStreamFastRepairTest, WithoutTheKeyTheTimedPathIsTheSecondsPath) {
  HeldBytes held;
  DataStream s(100, 0, held);
  Sink sink;
  const unsigned char byte = 0;
  s.onPacket(102, &byte, 1, sink, Clock::now(), false);
  EXPECT_EQ(sink.secondArms, 1);
  EXPECT_TRUE(sink.arms.empty());
  EXPECT_TRUE(s.gaps.empty());
  EXPECT_EQ(s.repairWait().count(), 1000);
}

}  // namespace
