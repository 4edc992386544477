#pragma once
// Captures the library's log records for the lifetime of the object.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "log/Log.h"

namespace vtest {

struct LogRecord {
  vlog::Level level;
  std::string text;
  std::chrono::steady_clock::time_point at;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  /// Records of this level whose text begins with prefix.
  std::vector<LogRecord> find(vlog::Level level, const std::string& prefix) const;
  std::vector<LogRecord> all(vlog::Level level) const { return find(level, ""); }
  /// The texts of those records.
  std::vector<std::string> lines(vlog::Level level, const std::string& prefix) const;
  std::size_t count(vlog::Level level, const std::string& prefix) const { return lines(level, prefix).size(); }
  /// Waits until at least n such records were captured.
  bool waitFor(vlog::Level level, const std::string& prefix, std::size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogRecord> records_;
};

}  // namespace vtest
