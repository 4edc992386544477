#pragma once
// A client peer stand-in for tests: one UDP socket on loopback that speaks
// the peer datagram protocol. It answers every P2P_HELLO with a P2P_HELLORSP
// carrying the hello's tag and timestamp (unless told not to), sends hellos,
// byes and data datagrams under its own id and session tag, and records
// every datagram it receives.
//
// It runs on the caller's io_context, like the mesh server simulator beside it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "wire/P2PDatagram.h"

namespace meshsim {

/// A datagram the stand-in received.
struct Datagram {
  asio::ip::udp::endpoint from;
  /// What the receiver's checks say; the fields below are set when Ok.
  P2PCheck check = P2PCheck::Ok;
  uint16_t type = 0;
  uint32_t senderId = 0;
  SessionTag tag{};
  std::vector<unsigned char> body;   // from byte 24 on
  std::vector<unsigned char> bytes;  // the whole datagram
};

class PeerStandIn : public std::enable_shared_from_this<PeerStandIn> {
 public:
  /// id and tag go into every datagram it sends (answers carry the hello's tag).
  PeerStandIn(asio::io_context& io, uint32_t id, const SessionTag& tag);
  ~PeerStandIn();
  PeerStandIn(const PeerStandIn&) = delete;
  PeerStandIn& operator=(const PeerStandIn&) = delete;

  /// Binds 127.0.0.1:port (0 picks a free port) and starts receiving.
  std::error_code open(uint16_t port = 0);
  asio::ip::udp::endpoint endpoint() const;
  void close();

  void setId(uint32_t id) { id_ = id; }
  void setTag(const SessionTag& tag) { tag_ = tag; }
  /// On by default.
  void answerHellos(bool on) { answerHellos_ = on; }

  void sendHello(const asio::ip::udp::endpoint& to, uint64_t timestamp);
  void sendBye(const asio::ip::udp::endpoint& to);
  /// P2P_DATA around a data packet (flags, subid, seq, payload).
  void sendData(const asio::ip::udp::endpoint& to, const std::vector<unsigned char>& packet);
  /// Any bytes, for malformed datagrams.
  void sendBytes(const asio::ip::udp::endpoint& to, std::vector<unsigned char> bytes);

  /// Every datagram received, in order.
  std::vector<Datagram> received_;
  /// Called for each datagram as it arrives (after any answer was sent).
  std::function<void(const Datagram&)> onDatagram_;
  /// Sends that failed (the datagram is lost).
  std::size_t sendErrors_ = 0;

 private:
  void receive();
  void handleReceive(const std::error_code& ec, std::size_t n);

  asio::ip::udp::socket socket_;
  uint32_t id_;
  SessionTag tag_;
  bool answerHellos_ = true;
  asio::ip::udp::endpoint sender_;
  // Room for the largest UDP datagram: nothing arrives cut short.
  std::vector<unsigned char> buf_ = std::vector<unsigned char>(65536);
};

}  // namespace meshsim
