/*
 * Resolves first when given a name, then connects to the proxy and hands the request to
 * socks4Exchange, which finishes the job and completes the handler. byName_ is the state to watch:
 * it is true only while a name still waits for its address, and the request step refuses to run
 * while it is set.
 */
#include "proxyfilter/Sock4ProxyFilter.h"

#include <cstring>

#include "proxyfilter/Socks4Exchange.h"
#include "log/Log.h"
#include "wire/Socks4Connect.h"

Sock4ProxyFilter::Sock4ProxyFilter() { buffer_.reset(new unsigned char[kSocks4ConnectRequestSize]()); }

Sock4ProxyFilter::~Sock4ProxyFilter() = default;

void Sock4ProxyFilter::asyncConnectByName(const char* host, unsigned short port, const Handler& handler) {
  byName_ = true;
  targetHost_ = host != nullptr ? host : "";
  target_.port(port);
  const Handler done = handler ? handler : Handler([](const std::error_code&) {});
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  // asyncResolve reads targetHost_ and the port of target_, so both are stored before this call.
  asyncResolve([this, self, done](const std::error_code& ec) { handleResolved(ec, done); });
}

void Sock4ProxyFilter::asyncConnect(const asio::ip::tcp::endpoint& destination, const Handler& handler) {
  target_ = destination;
  byName_ = false;
  connectProxy(handler ? handler : Handler([](const std::error_code&) {}));
}

void Sock4ProxyFilter::handleResolved(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  // Without this reset handleProxyConnect would refuse the request, although the address is known
  // by now.
  byName_ = false;  // target_ holds the first address found
  connectProxy(handler);
}

void Sock4ProxyFilter::connectProxy(const Handler& handler) {
  // Bound to a shared handle when there is one; otherwise the owner's handler
  // inside every operation keeps this connector alive.
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  // Qualified to reach the base's direct connect; the virtual call would come back to this class
  // and loop.
  BaseProxyFilter::asyncConnect(proxyEndpoint_, [this, self, handler](const std::error_code& ec) {
    handleProxyConnect(ec, handler);
  });
}

void Sock4ProxyFilter::handleProxyConnect(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  // Has to precede the to_v4() below, which throws for an IPv6 address. A name may also have been
  // given an IPv6 target_ directly through asyncConnect.
  if (byName_ || target_.address().is_v6()) {
    LOG_DEBUG("Sock4ProxyFilter::handleProxyConnect" << "\t" << "sock4 cann't suppost domain and ipv6.");
    handler(asio::error::connection_refused);
    return;
  }
  std::memset(buffer_.get(), 0, kSocks4ConnectRequestSize);
  const std::size_t length = buildSocks4Connect(target_.address().to_v4().to_uint(), target_.port(), buffer_.get(),
                                                kSocks4ConnectRequestSize);
  // The reply is read into the same buffer, which holds its 8 bytes.
  socks4Exchange(*this, length, "Sock4ProxyFilter::handleProxyResponse", "sock4req", handler);
}
