#pragma once
// Connector through a SOCKS5 proxy: the greeting offering no authentication
// and user name/password, the user name/password exchange when the proxy
// asks for it and credentials are configured, then one CONNECT request by
// IPv4 or IPv6 address or by name (resolved by the proxy, never here).
#include <cstddef>

#include "proxyfilter/BaseProxyFilter.h"

class Sock5ProxyFilter : public BaseProxyFilter {
 public:
  const char* connectorName() const override { return "SOCKS5"; }
  Sock5ProxyFilter();
  ~Sock5ProxyFilter() override;

  void asyncConnectByName(const char* host, unsigned short port, const Handler& handler) override;
  void asyncConnect(const asio::ip::tcp::endpoint& destination, const Handler& handler) override;

 private:
  void connectProxy(const Handler& handler);
  void handleProxyConnect(const std::error_code& ec, const Handler& handler);
  void handleGreetingSent(const std::error_code& ec, const Handler& handler);
  void handleProxyResponse1(const std::error_code& ec, const Handler& handler);
  void sendAuthRequest(const Handler& handler);
  void handleAuthRequestSent(const std::error_code& ec, const Handler& handler);
  void handleAuthorResponse(const std::error_code& ec, const Handler& handler);
  void sendConnectRequest(const Handler& handler);
  void handleConnectRequestSent(const std::error_code& ec, const Handler& handler);
  void handleProxyResponse2(const std::error_code& ec, std::size_t received, const Handler& handler);
  /// Writes the first length bytes of buffer_, then calls next.
  void writeBuffer(std::size_t length, void (Sock5ProxyFilter::*next)(const std::error_code&, const Handler&),
                   const Handler& handler);
  /// Reads a two-byte answer into buffer_, then calls next.
  void readPair(void (Sock5ProxyFilter::*next)(const std::error_code&, const Handler&), const Handler& handler);
};
