#pragma once
// Helpers of the server link tests: log capture with time stamps and a
// bounded way to run an io_context until something has happened.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "log/Log.h"

namespace linktest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class LogCapture {
 public:
  struct Line {
    vlog::Level level;
    std::string text;
    Clock::time_point at;
  };

  LogCapture() {
    vlog::setCaptureHook([this](vlog::Level level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, text, Clock::now()});
    });
  }
  ~LogCapture() { vlog::setCaptureHook(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Lines of the level whose text begins with prefix.
  std::vector<Line> find(vlog::Level level, const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Line> out;
    for (const Line& l : lines_)
      if (l.level == level && l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }
  std::size_t count(vlog::Level level, const std::string& prefix) const { return find(level, prefix).size(); }
  std::vector<Line> all(vlog::Level level) const { return find(level, ""); }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

/// Runs handlers until done() holds or the timeout passes; returns done().
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done, Clock::duration timeout = 5s) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    if (io.stopped()) io.restart();
    if (io.run_one_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)) == 0 && io.stopped())
      std::this_thread::sleep_for(1ms);  // nothing left to run: wait without spinning
  }
  return true;
}

/// Runs handlers for a fixed time.
inline void runFor(asio::io_context& io, Clock::duration d) {
  runUntil(io, [] { return false; }, d);
}

/// A loopback port with nothing listening on it: connects are refused.
inline asio::ip::tcp::endpoint closedPort(asio::io_context& io) {
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const asio::ip::tcp::endpoint ep = probe.local_endpoint();
  probe.close();
  return ep;
}

}  // namespace linktest
