#pragma once
// Connector through a SOCKS4 proxy: one CONNECT request by address, with an
// empty user id. A destination given by name is resolved here first; the
// proxy only ever sees an IPv4 address.
#include "proxyfilter/BaseProxyFilter.h"

class Sock4ProxyFilter : public BaseProxyFilter {
 public:
  const char* connectorName() const override { return "SOCKS4"; }
  Sock4ProxyFilter();
  ~Sock4ProxyFilter() override;

  void asyncConnectByName(const char* host, unsigned short port, const Handler& handler) override;
  void asyncConnect(const asio::ip::tcp::endpoint& destination, const Handler& handler) override;

 private:
  void connectProxy(const Handler& handler);
  void handleResolved(const std::error_code& ec, const Handler& handler);
  void handleProxyConnect(const std::error_code& ec, const Handler& handler);
};
