#pragma once
// Connector through a SOCKS4a proxy: one CONNECT request with an empty user
// id, by address, or by name with the 4a convention (address 0.0.0.1 and
// the name after the user id), so that the proxy resolves the name.
#include "proxyfilter/BaseProxyFilter.h"

class Sock4AProxyFilter : public BaseProxyFilter {
 public:
  const char* connectorName() const override { return "SOCKS4a"; }
  Sock4AProxyFilter();
  ~Sock4AProxyFilter() override;

  void asyncConnectByName(const char* host, unsigned short port, const Handler& handler) override;
  void asyncConnect(const asio::ip::tcp::endpoint& destination, const Handler& handler) override;

 private:
  void connectProxy(const Handler& handler);
  void handleProxyConnect(const std::error_code& ec, const Handler& handler);
};
