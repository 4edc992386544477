#pragma once
// The once-a-second figures the host polls: how many data channels exist,
// how many of their group peers are connected, and what the peers and the
// server links receive per second.
#include <cstdint>
#include <vector>

struct ChannelFigures;

struct StatusFigures {
  uint32_t channelCount = 0;
  uint32_t groupPeersConnected = 0;
  uint32_t peerDownRate = 0;
  uint32_t serverDownRate = 0;
};

/// Refreshes figures from the channels' figures of this tick (one entry per
/// channel). With no channel only channelCount changes: the other three keep
/// the values of the last refresh that had channels.
void collectStatus(const std::vector<ChannelFigures>& channels, StatusFigures& figures);
