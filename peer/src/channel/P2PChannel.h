#pragma once
// The data channel of one quote-server endpoint.
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

class P2PChannel : public std::enable_shared_from_this<P2PChannel> {
 public:
  P2PChannel(const std::shared_ptr<asio::io_context>& io, const asio::ip::tcp::endpoint& endpoint);
  virtual ~P2PChannel();
  P2PChannel(const P2PChannel&) = delete;
  P2PChannel& operator=(const P2PChannel&) = delete;

  void start();
  /// Closes the channel; a forced close (or one that finds no local
  /// connection left) removes it from the manager's table and raises event 1.
  void close(bool force);

  std::shared_ptr<asio::io_context> ioService_;
  asio::ip::tcp::endpoint endpoint_;
  bool closed_ = false;
};
