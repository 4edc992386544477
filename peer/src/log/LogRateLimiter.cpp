/*
 * Caps the lines one log call site may write per window and counts the rest. Each limiter links
 * itself into a global list when built, which lets resetAllForTest() reach them all; admit()
 * counts under the limiter's own mutex, and leftOutLine() words the count it returns.
 */
#include "log/LogRateLimiter.h"

namespace vlog {
namespace {

// Every call site's limiter, for the test seam; sites register once, at
// their first line, and live until the program ends.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
LogRateLimiter*& registryHead() {
  static LogRateLimiter* head = nullptr;
  return head;
}

}  // namespace

LogRateLimiter::LogRateLimiter() {
  std::lock_guard<std::mutex> lock(registryMutex());
  next_ = registryHead();
  registryHead() = this;
}

LogRateLimiter::~LogRateLimiter() {
  std::lock_guard<std::mutex> lock(registryMutex());
  // Walks the links, not the nodes, so unlinking the head and unlinking a later node are the same
  // assignment.
  for (LogRateLimiter** at = &registryHead(); *at != nullptr; at = &(*at)->next_) {
    if (*at == this) {
      *at = next_;
      break;
    }
  }
}

LogRateLimiter::Verdict LogRateLimiter::admit(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Verdict verdict;
  // A window starts with a line, not on a fixed grid. Of 25 lines in one window 20 are written,
  // and the next window's first line carries leftOut 5.
  if (!open_ || now - windowStart_ >= kWindow) {
    verdict.leftOut = leftOut_;
    leftOut_ = 0;
    written_ = 0;
    windowStart_ = now;
    open_ = true;
  }
  if (written_ < kBurst) {
    ++written_;
    verdict.write = true;
  } else {
    ++leftOut_;
    verdict.leftOut = 0;
  }
  return verdict;
}

void LogRateLimiter::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  written_ = 0;
  leftOut_ = 0;
}

void LogRateLimiter::resetAllForTest() {
  std::lock_guard<std::mutex> lock(registryMutex());
  for (LogRateLimiter* l = registryHead(); l != nullptr; l = l->next_) l->reset();
}

std::string leftOutLine(const std::string& line, uint64_t leftOut) {
  return line.substr(0, line.find('\t')) + "\tlines left out=" + std::to_string(leftOut);
}

}  // namespace vlog
