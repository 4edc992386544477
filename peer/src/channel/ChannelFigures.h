#pragma once
// A copy of what the status record and the detail window show of a channel:
// its server link's rates and totals, its counters, its first stream and
// every peer of its table. Taken on the I/O thread, where the tables change,
// and read afterwards by whoever shows it, on any thread.
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/ip/tcp.hpp>

/// One peer of the table.
struct PeerFigures {
  /// The peer object's address: an identity, compared and never
  /// dereferenced (the detail window keeps an item per peer object).
  const void* object = nullptr;
  uint32_t id = 0;
  /// The peer's UDP address; 0 while it is not known.
  uint32_t ip = 0;
  uint16_t port = 0;
  /// Handshake state and kind bits, as P2PPeer names them.
  uint8_t state = 0;
  uint8_t kind = 0;
  /// Bytes a second, and in all, received from and sent to the peer.
  uint32_t downRate = 0;
  uint32_t downTotal = 0;
  uint32_t upRate = 0;
  uint32_t upTotal = 0;
};

/// The stream with the lowest sub-id.
struct StreamFigures {
  uint32_t nextSeq = 0;
  uint32_t maxSeq = 0;
  uint32_t latePackRate = 0;
  /// The repair wait in seconds that the late rate gives.
  uint32_t dataRetryTime = 0;
  /// With fast repair the wait in use, in milliseconds.
  bool fastRepair = false;
  uint32_t repairWaitMs = 0;
};

struct ChannelFigures {
  /// The channel object's address: an identity, as PeerFigures::object.
  const void* object = nullptr;
  /// The channel's own peer id (0 before the first login).
  uint32_t peerId = 0;
  asio::ip::tcp::endpoint server;
  /// The server link, bytes a second and in all.
  uint32_t linkDownRate = 0;
  uint32_t linkDownTotal = 0;
  uint32_t linkUpRate = 0;
  uint32_t linkUpTotal = 0;
  /// Sent to the LAN group, bytes a second and in all.
  uint32_t mcUpRate = 0;
  uint32_t mcUpTotal = 0;
  /// Data packets the streams accepted (late and duplicate ones too), and
  /// the numbers they found missing and queued for repair.
  uint32_t recvPackets = 0;
  uint32_t repairPackets = 0;
  /// None while the channel has no stream.
  std::optional<StreamFigures> firstStream;
  /// In id order, every peer of the table, known address or not.
  std::vector<PeerFigures> peers;
};
