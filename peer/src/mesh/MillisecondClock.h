#pragma once
// The clock of the peer hellos: UTC system time in milliseconds since
// 1980-04-29 01:00:00. Peers only ever compare two readings of their own.
#include <chrono>
#include <cstdint>

/// 1980-04-29 01:00:00 UTC in milliseconds since 1970-01-01 00:00:00 UTC.
constexpr uint64_t kMillisecondClockEpoch = 325818000000ULL;

inline uint64_t millisecondClock() {
  const auto sinceUnix =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<uint64_t>(sinceUnix.count()) - kMillisecondClockEpoch;
}
