#pragma once
// A peer-list entry as the server sends it, for the tests that list peers.
#include <cstdint>

#include "wire/S2PCodec.h"

namespace vtest {

/// op: 0 add, 1 remove, 2 add reserved; ip as a number (127.0.0.1 unless given).
inline S2PPeerEntry entry(uint8_t op, uint32_t id, uint16_t port, uint32_t ip = 0x7F000001) {
  S2PPeerEntry e;
  e.op = op;
  e.id = id;
  e.ip = ip;
  e.port = port;
  return e;
}

}  // namespace vtest
