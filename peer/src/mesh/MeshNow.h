#pragma once
// The time a call into the peer protocol happens at, in the three clocks it
// uses: the steady clock its waits are due by, the rate counter's seconds
// (peer ages and report intervals) and the hello clock (the timestamps
// hellos carry, and round trips). The caller reads them once per call, so
// the protocol itself reads no clock and its tests choose the time.
#include <chrono>
#include <cstdint>

struct MeshNow {
  std::chrono::steady_clock::time_point at;
  uint32_t seconds = 0;
  uint64_t helloMillis = 0;
};
