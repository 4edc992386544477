#pragma once
// Helpers of the server link tests: a bounded way to run an io_context
// until something has happened, and a port that refuses connections.
#include <chrono>
#include <functional>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "LogCapture.h"

namespace linktest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using vtest::LogCapture;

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
