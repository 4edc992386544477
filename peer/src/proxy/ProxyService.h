#pragma once
// The local SOCKS4 proxy: listens on the loopback address, reads one
// CONNECT request per accepted connection and hands the connection to a
// relay (ports outside the quote-server ranges) or to the data channel.
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "config/PortRange.h"

class BaseProxyConn;

class ProxyService : public std::enable_shared_from_this<ProxyService> {
 public:
  explicit ProxyService(const std::shared_ptr<asio::io_context>& io);
  virtual ~ProxyService();
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  /// Opens, binds (moving the port upward while it is in use) and listens,
  /// then accepts. Throws std::system_error on failure.
  void start(const asio::ip::tcp::endpoint& endpoint);
  /// Listens on 127.0.0.1:port.
  void start(uint16_t port);
  /// Closes the listener and every live connection.
  void stop();

  /// The port actually listened on, host byte order.
  uint16_t listenPort() const { return listenEndpoint_.port(); }

  /// Test seam: how many ports start tries while they are in use (the whole
  /// port space in production).
  void setBindAttemptsForTest(uint32_t attempts) { bindAttempts_ = attempts; }

  std::shared_ptr<asio::io_context> ioService_;
  asio::ip::tcp::acceptor acceptor_;
  std::map<BaseProxyConn*, std::shared_ptr<BaseProxyConn>> conns_;
  PortRangeList portRanges_;
  asio::ip::tcp::endpoint listenEndpoint_;

 private:
  using SocketPtr = std::shared_ptr<asio::ip::tcp::socket>;
  using RequestBuffer = std::shared_ptr<uint8_t[]>;

  void startAccept();
  void handleAccept(const SocketPtr& socket, const std::error_code& ec);
  void readSOCK4Cmd(const SocketPtr& socket);
  void handleReadSOCK4Cmd(const SocketPtr& socket, const RequestBuffer& buffer, const std::error_code& ec,
                          std::size_t n);
  void handleConnStarted(const std::weak_ptr<BaseProxyConn>& conn, const std::error_code& ec);
  void removeConn(const std::shared_ptr<BaseProxyConn>& conn);

  uint32_t bindAttempts_ = 65536;
  // Accepted sockets whose request is still being read; stop closes them
  // too, so that no host is left waiting and no pending read keeps the
  // service alive after the engine has stopped.
  std::set<SocketPtr> requestSockets_;
  bool stopped_ = false;
};
