#pragma once
// What the peer datagram service hands a session's datagrams to, once they
// have passed its checks (a known type, the length field, the session tag,
// the type's smallest size). One receiver takes all four types of its
// session.
//
// data points into the service's receive buffer from the datagram's byte 8
// on (the sender id), len is the datagram's length field; the next datagram
// overwrites the buffer, so a receiver copies what it keeps. viaGroup: the
// datagram came in on the LAN group's socket.
#include <cstddef>

#include <asio/ip/udp.hpp>

class PeerDatagramReceiver {
 public:
  // Named as the channel's entry points, so that its overrides are them.
  virtual void handleP2PHello(const asio::ip::udp::endpoint& sender, const unsigned char* data, std::size_t len,
                              bool viaGroup) = 0;
  virtual void handleP2PHelloRsp(const asio::ip::udp::endpoint& sender, const unsigned char* data, std::size_t len,
                                 bool viaGroup) = 0;
  virtual void handleP2PBye(const asio::ip::udp::endpoint& sender, const unsigned char* data, std::size_t len,
                            bool viaGroup) = 0;
  virtual void handleP2PData(const asio::ip::udp::endpoint& sender, const unsigned char* data, std::size_t len,
                             bool viaGroup) = 0;

 protected:
  ~PeerDatagramReceiver() = default;
};
