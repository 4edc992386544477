#pragma once
// What a channel knows of one remote peer: id, UDP address, handshake
// state, kind bits and traffic counters.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/ip/udp.hpp>

#include "wire/PeerIds.h"

class RateCounter;

class P2PPeer {
 public:
  /// Handshake states.
  static constexpr uint8_t kConnecting = 0;
  static constexpr uint8_t kConnected = 1;
  static constexpr uint8_t kConnectTimeout = 2;
  static constexpr uint8_t kKeepaliveTimeout = 3;
  static constexpr uint8_t kDisconnected = 4;
  /// Kind bits; only ever added.
  static constexpr uint8_t kReserved = 1;   // survives every removal without force
  static constexpr uint8_t kInGroup = 2;    // a client peer the server listed
  static constexpr uint8_t kMulticast = 4;  // reached through the LAN group
  /// Ids up to this one are server nodes; as a route target it stands for
  /// every connected group peer.
  static constexpr uint32_t kLastServerId = kLastServerNodeId;

  /// Registers the two rate slots with rates, which must outlive the peer;
  /// nowSeconds (rate counter seconds) starts the receive and report times.
  P2PPeer(uint32_t id, uint32_t ip, uint16_t port, uint8_t type, RateCounter& rates, uint32_t nowSeconds);
  /// Unregisters them (a peer may outlive its table entry: a hello exchange
  /// still under way holds it).
  ~P2PPeer();
  P2PPeer(const P2PPeer&) = delete;
  P2PPeer& operator=(const P2PPeer&) = delete;

  /// A datagram with length field len came from sender: counts the whole
  /// datagram, follows the sender's address when it is known (address and
  /// port both non-zero), and notes the time (rate counter seconds).
  void recordReceive(uint32_t len, const asio::ip::udp::endpoint& sender, uint32_t nowSeconds);
  /// The same without following the sender: counts and notes the time.
  void recordReceive(uint32_t len, uint32_t nowSeconds);
  /// The answer to our hello, echoing timestamp, at now on the hello clock:
  /// the first answer since the hello sets the round trip (modulo 65536 ms);
  /// every one connects.
  void onHelloRsp(uint64_t timestamp, uint64_t now);
  /// The handshake gave up on the peer.
  void helloTimeout();

  uint32_t id_ = 0;
  uint32_t ip_ = 0;
  uint16_t port_ = 0;
  uint16_t rtt_ = 0;
  uint32_t rxPackets_ = 0;
  uint32_t fwdPackets_ = 0;
  uint8_t state_ = kConnecting;
  uint8_t type_ = 0;
  bool helloAnswered_ = false;
  bool statusChanged_ = false;
  uint32_t downTotal_ = 0;
  uint32_t upTotal_ = 0;
  uint32_t downRate_ = 0;
  uint32_t upRate_ = 0;
  uint32_t lastRecvTime_ = 0;
  uint32_t lastReportTime_ = 0;
  /// The address the server listed the peer at, and the one its last
  /// multicast hello came from through the group (0: none yet): where a
  /// hello may move it to while it is connected.
  uint32_t listedIp_ = 0;
  uint32_t groupIp_ = 0;

 private:
  RateCounter& rates_;
};

/// The texts the detail window shows for a state and for the kind bits.
const char* peerStateText(uint8_t state);
std::string peerTypeText(uint8_t type);
