// The rate counter: ticks are driven directly, except for the start/stop
// case, which runs the real timer with a short period.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <vector>

#include "metrics/RateCounter.h"

namespace {

std::vector<uint32_t> tickAndRead(RateCounter& rc, const uint32_t& slot, int ticks, uint32_t perTick = 0,
                                  uint32_t* key = nullptr) {
  std::vector<uint32_t> out;
  for (int i = 0; i < ticks; ++i) {
    if (perTick) rc.count(key, perTick);
    rc.tick();
    out.push_back(slot);
  }
  return out;
}

TEST(RateCounter, OneCountPublishesItsFifthForFiveTicks) {
  RateCounter rc;
  uint32_t rate = 77;
  rc.add(&rate);
  rc.count(&rate, 500);
  EXPECT_EQ(tickAndRead(rc, rate, 7), (std::vector<uint32_t>{100, 100, 100, 100, 100, 0, 0}));
}

TEST(RateCounter, SteadyFlowRampsUpToItsRate) {
  RateCounter rc;
  uint32_t rate = 0;
  rc.add(&rate);
  EXPECT_EQ(tickAndRead(rc, rate, 7, 1000, &rate), (std::vector<uint32_t>{200, 400, 600, 800, 1000, 1000, 1000}));
}

TEST(RateCounter, SumWrapsAt32Bits) {
  RateCounter rc;
  uint32_t rate = 0;
  rc.add(&rate);
  rc.count(&rate, 0xFFFFFFFFu);
  rc.tick();
  EXPECT_EQ(rate, 0xFFFFFFFFu / 5);
  rc.count(&rate, 6);  // 6 + 0xFFFFFFFF wraps to 5
  rc.tick();
  EXPECT_EQ(rate, 1u);
}

TEST(RateCounter, CountOnUnregisteredKeyDoesNothing) {
  RateCounter rc;
  uint32_t rate = 5;
  rc.count(&rate, 500);
  EXPECT_EQ(rc.slotCount(), 0u);
  rc.tick();
  EXPECT_EQ(rate, 5u);
  // Counted before registration: not remembered either.
  rc.add(&rate);
  rc.tick();
  EXPECT_EQ(rate, 0u);
}

TEST(RateCounter, AddTwiceKeepsOneSlotAndItsCounts) {
  RateCounter rc;
  uint32_t rate = 0;
  rc.add(&rate);
  rc.count(&rate, 500);
  rc.tick();
  rc.count(&rate, 500);
  rc.add(&rate);  // already registered: nothing changes
  EXPECT_EQ(rc.slotCount(), 1u);
  rc.tick();
  EXPECT_EQ(rate, 200u);
}

TEST(RateCounter, RemovedSlotRestartsFromZeroHistory) {
  RateCounter rc;
  uint32_t rate = 0;
  rc.add(&rate);
  rc.count(&rate, 5000);
  rc.tick();
  ASSERT_EQ(rate, 1000u);
  rc.remove(&rate);
  rc.remove(&rate);  // a second remove finds nothing
  rc.tick();
  EXPECT_EQ(rate, 1000u);  // no longer written
  rc.add(&rate);
  rc.count(&rate, 50);
  rc.tick();
  EXPECT_EQ(rate, 10u);
}

TEST(RateCounter, TicksWithoutSlotsAdvanceTheClockAndRunTheCallback) {
  RateCounter rc;
  int calls = 0;
  rc.setTickListener([&]() { ++calls; });
  const uint32_t before = rc.seconds();
  rc.tick();
  rc.tick();
  rc.tick();
  EXPECT_EQ(rc.seconds(), before + 3);
  EXPECT_EQ(calls, 3);
}

TEST(RateCounter, CallbackSeesThisTicksRates) {
  RateCounter rc;
  uint32_t rate = 0;
  uint32_t seen = 1;
  rc.add(&rate);
  rc.setTickListener([&]() { seen = rate; });
  rc.count(&rate, 250);
  rc.tick();
  EXPECT_EQ(seen, 50u);
}

TEST(RateCounter, TimerTicksUntilStopThenNothingMore) {
  auto io = std::make_shared<asio::io_context>();
  RateCounter rc;
  uint32_t rate = 0;
  rc.add(&rate);
  rc.count(&rate, 500);
  int calls = 0;
  // Stop is posted after the third tick, as the controller's close posts it.
  rc.setTickListener([&]() {
    if (++calls == 3) asio::post(*io, [&]() { rc.stop(); });
  });
  rc.start(*io, std::chrono::milliseconds(5));
  rc.start(*io, std::chrono::milliseconds(5));  // already ticking: no second timer
  ASSERT_TRUE(rc.isTicking());

  // The loop runs out of work only if the stop left no wait armed.
  io->run_for(std::chrono::seconds(5));
  ASSERT_TRUE(io->stopped()) << "the timer was still armed after stop";
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(rc.seconds(), 3u);
  EXPECT_FALSE(rc.isTicking());
  EXPECT_EQ(rc.slotCount(), 0u);
  EXPECT_EQ(rate, 100u);  // the last published value stays

  // The clock keeps counting across a new start.
  io->restart();
  rc.setTickListener([&]() { asio::post(*io, [&]() { rc.stop(); }); });
  rc.start(*io, std::chrono::milliseconds(5));
  io->run_for(std::chrono::seconds(5));
  ASSERT_TRUE(io->stopped());
  EXPECT_EQ(rc.seconds(), 4u);
}

}  // namespace
