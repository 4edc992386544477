#pragma once
// Connector through an HTTP proxy: connects to the proxy, asks for a tunnel
// with one CONNECT request (Basic credentials when configured), reads the
// answer's head and takes the tunnel when its status code is 200. A name is
// passed to the proxy as it is, never resolved here.
#include <cstddef>

#include "proxyfilter/BaseProxyFilter.h"

class HttpProxyFilter : public BaseProxyFilter {
 public:
  const char* connectorName() const override { return "HTTP CONNECT"; }
  HttpProxyFilter();
  ~HttpProxyFilter() override;

  void asyncConnectByName(const char* host, unsigned short port, const Handler& handler) override;
  void asyncConnect(const asio::ip::tcp::endpoint& destination, const Handler& handler) override;

 private:
  void connectProxy(const Handler& handler);
  void handleProxyConnect(const std::error_code& ec, const Handler& handler);
  void handleRequestSent(const std::error_code& ec, const Handler& handler);
  void handleProxyResponse(const std::error_code& ec, std::size_t received, const Handler& handler);
};
