#pragma once
// The UDP datagram service shared by every data channel.
#include <memory>

#include <asio/io_context.hpp>

class P2PService : public std::enable_shared_from_this<P2PService> {
 public:
  explicit P2PService(asio::io_context& io);
  virtual ~P2PService();
  P2PService(const P2PService&) = delete;
  P2PService& operator=(const P2PService&) = delete;

  asio::io_context& ioService_;
  /// When false, multicast datagrams are neither sent nor processed.
  bool multicastEnabled_ = true;
};
