#pragma once
// The rate limit of one log call site. A line that can repeat once per
// received datagram would let anyone who can send datagrams fill the disk
// and hold the I/O thread: past a burst of kBurst lines in a one-second
// window the site's lines are left out and counted, and the first line
// written after the window tells how many were (see LOG_WARN_LIMITED in
// Log.h). A site that logs less than that writes exactly what it did.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace vlog {

class LogRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kBurst = 20;
  static constexpr Clock::duration kWindow = std::chrono::seconds(1);

  struct Verdict {
    /// The line is written.
    bool write = false;
    /// Lines left out before this one, to be told first (only when written).
    uint64_t leftOut = 0;
  };

  /// Registers the limiter for resetForTest.
  LogRateLimiter();
  ~LogRateLimiter();
  LogRateLimiter(const LogRateLimiter&) = delete;
  LogRateLimiter& operator=(const LogRateLimiter&) = delete;

  /// One line at the site at time now.
  Verdict admit(Clock::time_point now);

  /// Test seam: every limiter starts over, so that one test's lines do not
  /// limit the next's.
  static void resetAllForTest();

 private:
  void reset();

  std::mutex mutex_;
  bool open_ = false;
  Clock::time_point windowStart_{};
  uint32_t written_ = 0;
  uint64_t leftOut_ = 0;
  LogRateLimiter* next_ = nullptr;
};

/// The line that tells how many lines of a site were left out: the method
/// name of the site's line (up to its first tab), then the count.
std::string leftOutLine(const std::string& line, uint64_t leftOut);

}  // namespace vlog
