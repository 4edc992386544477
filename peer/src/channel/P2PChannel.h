#pragma once
// The data channel of one quote-server endpoint.
#include <functional>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

class P2PChannel : public std::enable_shared_from_this<P2PChannel> {
 public:
  /// Told once, with the channel, when it has closed for good.
  using ClosedHandler = std::function<void(const std::shared_ptr<P2PChannel>&)>;

  P2PChannel(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint);
  virtual ~P2PChannel();
  P2PChannel(const P2PChannel&) = delete;
  P2PChannel& operator=(const P2PChannel&) = delete;

  void start();
  /// Closes the channel; a forced close (or one that finds no local
  /// connection left) tells the closed handler (the owner drops its entry
  /// and raises event 1).
  void close(bool force);

  void setClosedHandler(ClosedHandler handler) { closedHandler_ = std::move(handler); }

  asio::io_context& ioService_;
  asio::ip::tcp::endpoint endpoint_;
  bool closed_ = false;

 private:
  ClosedHandler closedHandler_;
};
