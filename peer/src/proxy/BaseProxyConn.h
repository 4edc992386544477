#pragma once
// A host connection accepted by the local proxy.
#include <functional>
#include <memory>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

class BaseProxyConn {
 public:
  using ReadyHandler = std::function<void(const std::error_code&)>;
  /// Told once, with the connection, when it has closed.
  using CloseHandler = std::function<void(BaseProxyConn*)>;

  /// onClosed: the connection's owner, told by close.
  BaseProxyConn(asio::io_context& io, const std::shared_ptr<asio::ip::tcp::socket>& socket, CloseHandler onClosed);
  virtual ~BaseProxyConn();
  BaseProxyConn(const BaseProxyConn&) = delete;
  BaseProxyConn& operator=(const BaseProxyConn&) = delete;

  /// Serves the connection for destination; ready is told once the remote
  /// side can take the host's bytes (or that it cannot).
  virtual void start(const asio::ip::tcp::endpoint& destination, const ReadyHandler& ready);
  /// Closes the host socket and runs the close handler once.
  virtual void close();
  /// Told by the listener when its SOCKS4 reply to the host has been
  /// written (or failed): host writes that must follow the reply can start.
  virtual void onReplyWritten(const std::error_code& ec);

  std::shared_ptr<asio::ip::tcp::socket> localSocket_;
  asio::io_context& ioService_;
  asio::ip::tcp::endpoint remoteEndpoint_;

 private:
  CloseHandler closeHandler_;
};
