#pragma once
// Receiving a UDP datagram together with the address it was sent to. A
// socket bound to a port on every address takes whatever reaches the port;
// Windows cannot bind a socket to a multicast group, so there the group's
// socket takes datagrams sent to this host's port from anywhere, and only
// the destination tells them from what was sent to the group.
#include <cstddef>
#include <functional>
#include <system_error>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

class DestinationReceiver {
 public:
  /// Asks the system to report each datagram's destination on socket (IPv4,
  /// open) and, on Windows, looks up the receive call that reports it.
  /// After an error receive() fails.
  std::error_code enable(asio::ip::udp::socket& socket);

#if !defined(_WIN32)
  /// enable() succeeded.
  bool enabled() const { return enabled_; }
  /// The destination a received message's control data reports (IP_PKTINFO);
  /// any when it reports none. The batched receive reads it from each
  /// message recvmmsg fills.
  static asio::ip::address_v4 destinationOf(const msghdr& msg);
#endif

#if defined(_WIN32)
  /// Takes one queued datagram without waiting: its size (what fitted in
  /// size bytes), with its sender and the address it was sent to (any when
  /// the system reported none). would_block when nothing is queued.
  std::size_t receive(asio::ip::udp::socket& socket, unsigned char* buffer, std::size_t size,
                      asio::ip::udp::endpoint& sender, asio::ip::address_v4& destination, std::error_code& ec);

  /// (error, size, sender, destination)
  using Completion = std::function<void(const std::error_code& ec, std::size_t n,
                                        const asio::ip::udp::endpoint& sender, asio::ip::address_v4 destination)>;
  /// Starts one overlapped receive into buffer, which must outlive it; done
  /// runs on the socket's I/O thread (aborted when the socket is cancelled).
  /// Windows only: there waiting until a datagram socket is readable takes
  /// a thread of asio's own running select(), this takes the completion
  /// port that every other receive uses.
  void asyncReceive(asio::ip::udp::socket& socket, unsigned char* buffer, std::size_t size, Completion done);
#endif

 private:
#if defined(_WIN32)
  /// WSARecvMsg, which the system hands out only through a lookup.
  void* recvMsg_ = nullptr;
#else
  bool enabled_ = false;
#endif
};
