#pragma once
// The local SOCKS4 proxy: listens on the loopback address, reads one
// CONNECT request per accepted connection and hands the connection to a
// relay (ports outside the quote-server ranges) or to the data channel.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "config/PortRange.h"

class BaseProxyConn;
class QuoteChannels;

class ProxyService : public std::enable_shared_from_this<ProxyService> {
 public:
  /// How long an accepted connection may take to send its 9-byte request.
  static constexpr std::chrono::seconds kRequestTimeout{30};
  /// Pause before accepting again after an accept error that may persist
  /// (no descriptor or no memory left), so that it does not spin.
  static constexpr std::chrono::milliseconds kAcceptRetryPause{100};

  /// channels: where the channel-served connections get their channels; it
  /// outlives the service and its connections. ranges: the quote-server
  /// ports, served from a channel (every other port is relayed).
  ProxyService(asio::io_context& io, QuoteChannels& channels, PortRangeList ranges);
  ~ProxyService();
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  /// Opens, binds (moving the port upward while it is in use) and listens,
  /// then accepts. Throws std::system_error on failure.
  void start(const asio::ip::tcp::endpoint& endpoint);
  /// Closes the listener and every live connection.
  void stop();

  /// The port actually listened on, host byte order.
  uint16_t listenPort() const { return listenEndpoint_.port(); }
  const PortRangeList& portRanges() const { return portRanges_; }
  /// Accepted connections whose request is still awaited.
  std::size_t pendingRequestCount() const { return requests_.size(); }

  /// Test seams: how many ports start tries while they are in use (the
  /// whole port space in production), and the request deadline.
  void setBindAttemptsForTest(uint32_t attempts) { bindAttempts_ = attempts; }
  void setRequestTimeoutForTest(std::chrono::steady_clock::duration d) { requestTimeout_ = d; }

  /// The listener is open (from start until stop).
  bool listening() const { return acceptor_.is_open(); }
  /// The live connections, by address (the I/O thread's).
  const std::map<BaseProxyConn*, std::shared_ptr<BaseProxyConn>>& connections() const { return conns_; }

 private:
  asio::io_context& ioService_;
  asio::ip::tcp::acceptor acceptor_;
  std::map<BaseProxyConn*, std::shared_ptr<BaseProxyConn>> conns_;
  asio::ip::tcp::endpoint listenEndpoint_;

  using SocketPtr = std::shared_ptr<asio::ip::tcp::socket>;
  using RequestBuffer = std::shared_ptr<uint8_t[]>;
  /// An accepted socket whose request is being read, with its deadline.
  struct PendingRequest {
    PendingRequest(asio::io_context& io, const SocketPtr& s) : socket(s), deadline(io) {}
    SocketPtr socket;
    asio::steady_timer deadline;
    bool timedOut = false;
    /// The read has completed: a deadline that expired meanwhile is spent.
    bool done = false;
  };
  using PendingPtr = std::shared_ptr<PendingRequest>;

  void startAccept();
  void handleAccept(const SocketPtr& socket, const std::error_code& ec);
  void readSOCK4Cmd(const SocketPtr& socket);
  void handleReadSOCK4Cmd(const PendingPtr& pending, const RequestBuffer& buffer, const std::error_code& ec,
                          std::size_t n);
  void handleConnStarted(const std::weak_ptr<BaseProxyConn>& conn, const std::error_code& ec);
  void handleWriteSOCK4Rsp(const std::weak_ptr<BaseProxyConn>& conn, const std::error_code& ec);
  void removeConn(BaseProxyConn* conn);

  QuoteChannels& channels_;
  const PortRangeList portRanges_;
  uint32_t bindAttempts_ = 65536;
  std::chrono::steady_clock::duration requestTimeout_ = kRequestTimeout;
  asio::steady_timer acceptPause_;
  // Accepted sockets whose request is still being read; stop closes them
  // too, so that no host is left waiting.
  std::map<asio::ip::tcp::socket*, PendingPtr> requests_;
  bool stopped_ = false;
};
