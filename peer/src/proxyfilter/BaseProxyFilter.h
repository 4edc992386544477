#pragma once
// An upstream connector: opens a server link's socket to its destination.
// This class is both the interface and the direct connector (no proxy);
// the proxy connectors derive from it, connect to their proxy first with
// the base asyncConnect and then ask the proxy for a tunnel.
//
// Whatever it runs, a connect request completes its handler exactly once:
// with success when the socket carries the server protocol end to end, or
// with an error.
#include <functional>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>

class BaseProxyFilter : public std::enable_shared_from_this<BaseProxyFilter> {
 public:
  using Handler = std::function<void(const std::error_code&)>;

  BaseProxyFilter();
  virtual ~BaseProxyFilter();
  BaseProxyFilter(const BaseProxyFilter&) = delete;
  BaseProxyFilter& operator=(const BaseProxyFilter&) = delete;

  /// Connects to a destination given by name: resolves it (IPv4), then
  /// connects to the first address found.
  virtual void asyncConnectByName(const char* host, unsigned short port, const Handler& handler);
  /// Connects socket_ straight to the destination.
  virtual void asyncConnect(const asio::ip::tcp::endpoint& destination, const Handler& handler);

  /// The connector's kind for log lines: "direct", or the proxy protocol.
  virtual const char* connectorName() const { return "direct"; }

  void setProxyEndpoint(const asio::ip::tcp::endpoint& endpoint);
  void setSocket(const std::shared_ptr<asio::ip::tcp::socket>& socket);
  void setUserAuth(const char* user, const char* password);
  /// Resolves targetHost_ and the port of target_ into target_.
  void asyncResolve(const Handler& handler);

  std::shared_ptr<asio::ip::tcp::socket> socket_;
  asio::ip::tcp::endpoint proxyEndpoint_{asio::ip::address_v4::any(), 0};
  bool useAuth_ = false;
  std::string userName_;
  std::string password_;
  asio::ip::tcp::endpoint target_{asio::ip::address_v4::any(), 0};
  std::string targetHost_;
  bool byName_ = false;
  /// Request and reply buffer of the proxy connectors (none here).
  std::shared_ptr<unsigned char[]> buffer_;

 protected:
  void handleAsyncConnect(const std::error_code& ec, const Handler& handler);
  void handleResolve(const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results,
                     const Handler& handler);
  /// Completes handler once, later on the socket's executor (or at once when
  /// there is no socket to take an executor from).
  void postResult(const Handler& handler, const std::error_code& ec);
};
