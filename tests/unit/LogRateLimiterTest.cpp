// The per-call-site log limit: a burst a second, then a count of what was
// left out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "log/Log.h"
#include "log/LogRateLimiter.h"

namespace {

using vlog::Level;
using vlog::LogRateLimiter;
using namespace std::chrono_literals;

/// Admits n lines at now and says how many were written and what the
/// written ones reported as left out before them.
struct Admitted {
  int written = 0;
  std::vector<uint64_t> leftOut;
};
Admitted admit(LogRateLimiter& limiter, LogRateLimiter::Clock::time_point now, int n) {
  Admitted run;
  for (int i = 0; i < n; ++i) {
    const LogRateLimiter::Verdict v = limiter.admit(now);
    if (!v.write) {
      EXPECT_EQ(v.leftOut, 0u);
      continue;
    }
    ++run.written;
    if (v.leftOut > 0) run.leftOut.push_back(v.leftOut);
  }
  return run;
}

TEST(LogRateLimiter, BurstThenOneCountAWindow) {
  LogRateLimiter limiter;
  const LogRateLimiter::Clock::time_point t0{};
  // Up to the burst every line is written, and nothing is told.
  Admitted r = admit(limiter, t0 + 5s, 20);
  EXPECT_EQ(r.written, 20);
  EXPECT_TRUE(r.leftOut.empty());
  // Past it, within the same second, nothing more.
  r = admit(limiter, t0 + 5s + 999ms, 1000);
  EXPECT_EQ(r.written, 0);
  // The first line of the next window is written, told the 1000 first.
  r = admit(limiter, t0 + 6s, 25);
  EXPECT_EQ(r.written, 20);
  EXPECT_EQ(r.leftOut, std::vector<uint64_t>{1000});
  // After a quiet spell the count of the last busy window comes once, then
  // the site writes as if nothing had happened.
  r = admit(limiter, t0 + 60s, 3);
  EXPECT_EQ(r.written, 3);
  EXPECT_EQ(r.leftOut, std::vector<uint64_t>{5});
  r = admit(limiter, t0 + 62s, 20);
  EXPECT_EQ(r.written, 20);
  EXPECT_TRUE(r.leftOut.empty());
}

TEST(LogRateLimiter, SingleEventsAreNeverHeldBack) {
  LogRateLimiter limiter;
  const LogRateLimiter::Clock::time_point t0{};
  for (int i = 0; i < 100; ++i) {
    const Admitted r = admit(limiter, t0 + std::chrono::milliseconds(100 * i), 1);
    EXPECT_EQ(r.written, 1) << i;
    EXPECT_TRUE(r.leftOut.empty()) << i;
  }
}

// Through the facade: each call site has its own limit, and the lines that
// are written are the plain ones.
TEST(LogRateLimiter, LimitedLinesThroughTheFacade) {
  vtest::LogCapture log;
  for (int i = 0; i < 50; ++i) LOG_WARN_LIMITED("Site::one" << "\t" << "n=" << i);
  for (int i = 0; i < 3; ++i) LOG_DEBUG_LIMITED("Site::two" << "\t" << "n=" << i);
  const std::vector<std::string> one = log.lines(Level::Warn, "Site::one\t");
  ASSERT_EQ(one.size(), 20u);
  EXPECT_EQ(one.front(), "Site::one\tn=0");
  EXPECT_EQ(one.back(), "Site::one\tn=19");
  EXPECT_EQ(log.lines(Level::Debug, "Site::two\t"),
            (std::vector<std::string>{"Site::two\tn=0", "Site::two\tn=1", "Site::two\tn=2"}));
  EXPECT_EQ(vlog::leftOutLine("P2PService::executeCommand\tunknow p2p message.", 4711),
            "P2PService::executeCommand\tlines left out=4711");
}

}  // namespace
