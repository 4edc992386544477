#include "proxyfilter/Sock4AProxyFilter.h"

#include "proxyfilter/Socks4Exchange.h"
#include "log/Log.h"
#include "wire/Socks4Connect.h"

Sock4AProxyFilter::Sock4AProxyFilter() { buffer_.reset(new unsigned char[kSocks4aBufferSize]()); }

Sock4AProxyFilter::~Sock4AProxyFilter() = default;

void Sock4AProxyFilter::asyncConnectByName(const char* host, unsigned short port, const Handler& handler) {
  byName_ = true;
  targetHost_ = host != nullptr ? host : "";
  target_.port(port);
  connectProxy(handler ? handler : Handler([](const std::error_code&) {}));
}

void Sock4AProxyFilter::asyncConnect(const asio::ip::tcp::endpoint& destination, const Handler& handler) {
  target_ = destination;
  byName_ = false;
  connectProxy(handler ? handler : Handler([](const std::error_code&) {}));
}

void Sock4AProxyFilter::connectProxy(const Handler& handler) {
  // Bound to a shared handle when there is one; otherwise the owner's handler
  // inside every operation keeps this connector alive.
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  BaseProxyFilter::asyncConnect(proxyEndpoint_, [this, self, handler](const std::error_code& ec) {
    handleProxyConnect(ec, handler);
  });
}

void Sock4AProxyFilter::handleProxyConnect(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  // Only the port of target_ counts when the name travels.
  if (!byName_ && target_.address().is_v6()) {
    LOG_DEBUG("Sock4AProxyFilter::handleProxyConnect" << "\t" << "sock4a cann't suppost ipv6.");
    handler(asio::error::connection_refused);
    return;
  }
  std::size_t length = 0;
  if (byName_) {
    length = buildSocks4aConnect(targetHost_, target_.port(), buffer_.get(), kSocks4aBufferSize);
    if (length == 0) {
      LOG_DEBUG("Sock4AProxyFilter::handleProxyConnect" << "\t" << "sock4a host name too long. len="
                                                         << targetHost_.size());
      handler(asio::error::connection_refused);
      return;
    }
  } else {
    length = buildSocks4Connect(target_.address().to_v4().to_uint(), target_.port(), buffer_.get(),
                                kSocks4aBufferSize);
  }
  // The reply is read into the same buffer, which holds its 8 bytes.
  socks4Exchange(*this, length, "Sock4AProxyFilter::handleProxyResponse", "sock4areq", handler);
}
