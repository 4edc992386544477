#pragma once
// Peer ids as the server hands them out.
#include <cstdint>

/// Ids up to and including this one are the mesh server's own nodes; a
/// client peer's id is above it. In a forwarding rule the same value stands
/// for any source, and as a target for every connected group peer.
constexpr uint32_t kLastServerNodeId = 0x10000000;
