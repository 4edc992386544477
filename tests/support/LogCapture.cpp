/*
 * Gathers log records through the logging capture hook into one vector. The hook and the queries
 * take the same mutex, so records may arrive from other threads while a test looks at them, and
 * queries hand out copies. Each new record also wakes the waiters.
 */
#include "LogCapture.h"

namespace vtest {

LogCapture::LogCapture() {
  // Each capture sees its own lines whole: the rate limits start over.
  vlog::LogRateLimiter::resetAllForTest();
  vlog::setCaptureHook([this](vlog::Level level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(LogRecord{level, text, std::chrono::steady_clock::now()});
    changed_.notify_all();
  });
}

// Clears the hook rather than putting an earlier one back, so captures should not be nested.
LogCapture::~LogCapture() { vlog::setCaptureHook(nullptr); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<LogRecord> LogCapture::find(vlog::Level level, const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LogRecord> out;
  for (const LogRecord& r : records_)
    if (r.level == level && r.text.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
  return out;
}

std::vector<std::string> LogCapture::lines(vlog::Level level, const std::string& prefix) const {
  std::vector<std::string> out;
  // find() takes the lock; holding it here as well would deadlock, since the mutex is not
  // recursive.
  for (const LogRecord& r : find(level, prefix)) out.push_back(r.text);
  return out;
}

bool LogCapture::waitFor(vlog::Level level, const std::string& prefix, std::size_t n,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts in place because the mutex is already held while the predicate runs. Records captured
  // before the call count too.
  return changed_.wait_for(lock, timeout, [&]() {
    std::size_t found = 0;
    for (const LogRecord& r : records_)
      if (r.level == level && r.text.compare(0, prefix.size(), prefix) == 0) ++found;
    return found >= n;
  });
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

}  // namespace vtest
