#pragma once
// The once-a-second figures the host polls: how many data channels exist,
// how many of their group peers are connected, and what the peers and the
// server links receive per second.
#include <cstdint>

class P2PManager;

struct StatusFigures {
  uint32_t channelCount = 0;
  uint32_t groupPeersConnected = 0;
  uint32_t peerDownRate = 0;
  uint32_t serverDownRate = 0;
};

/// Refreshes figures from the manager's channels (on the I/O thread, where
/// the tables change). With no channel only channelCount changes: the other
/// three keep the values of the last refresh that had channels.
void collectStatus(const P2PManager& manager, StatusFigures& figures);
