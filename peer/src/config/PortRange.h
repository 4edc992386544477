#pragma once
#include <cstdint>
#include <vector>

/// A pair of ports, both ends inclusive, in host byte order.
struct PortRange {
  uint16_t low;
  uint16_t high;
};

using PortRangeList = std::vector<PortRange>;

/// The first range of the list that holds the port, or nullptr.
inline const PortRange* findPortRange(const PortRangeList& ranges, uint16_t port) {
  for (const PortRange& r : ranges)
    if (r.low <= port && port <= r.high) return &r;
  return nullptr;
}
