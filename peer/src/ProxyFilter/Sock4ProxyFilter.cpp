/*
 * Connects to a proxy over TCP and has it reach an IPv4 target with a SOCKS4 connect request. One
 * attempt runs as a chain of completions: the name is resolved when one was given, the proxy is
 * connected, the request written and the reply read, and the caller's handler travels along until
 * the first error or the proxy's verdict ends the chain. The steps share target_, byName_ and
 * buffer_, so an object carries one attempt at a time.
 */
#include "ProxyFilter/Sock4ProxyFilter.h"

#include <cstring>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "log/Log.h"
#include "wire/Socks4Connect.h"

Sock4ProxyFilter::Sock4ProxyFilter() { buffer_.reset(new unsigned char[kSocks4ConnectRequestSize]()); }

Sock4ProxyFilter::~Sock4ProxyFilter() = default;

void Sock4ProxyFilter::asyncConnectByName(const char* host, unsigned short port, const Handler& handler) {
  byName_ = true;
  targetHost_ = host != nullptr ? host : "";
  target_.port(port);
  // An empty handler becomes one that does nothing, so the later steps call it without a check.
  const Handler done = handler ? handler : Handler([](const std::error_code&) {});
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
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
  byName_ = false;  // target_ holds the first address found
  connectProxy(handler);
}

void Sock4ProxyFilter::connectProxy(const Handler& handler) {
  // Bound to a shared handle when there is one; otherwise the owner's handler
  // inside every operation keeps this connector alive.
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  BaseProxyFilter::asyncConnect(proxyEndpoint_, [this, self, handler](const std::error_code& ec) {
    handleProxyConnect(ec, handler);
  });
}

void Sock4ProxyFilter::handleProxyConnect(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  // The request is built from an IPv4 address, and to_v4() below throws on an IPv6 one, so both
  // cases end here, with the proxy already connected.
  if (byName_ || target_.address().is_v6()) {
    LOG_DEBUG("Sock4ProxyFilter::handleProxyConnect" << "\t" << "sock4 cann't suppost domain and ipv6.");
    handler(asio::error::connection_refused);
    return;
  }
  std::memset(buffer_.get(), 0, kSocks4ConnectRequestSize);
  const std::size_t length = buildSocks4Connect(target_.address().to_v4().to_uint(), target_.port(), buffer_.get(),
                                                kSocks4ConnectRequestSize);
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  // The write does not copy the bytes: buffer_ has to stay untouched until it completes, which is
  // why the reply is read into it only from handleRequestSent.
  asio::async_write(*socket_, asio::buffer(buffer_.get(), length),
                    [this, self, handler](const std::error_code& wec, std::size_t) {
                      handleRequestSent(wec, handler);
                    });
}

void Sock4ProxyFilter::handleRequestSent(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  std::shared_ptr<BaseProxyFilter> self = weak_from_this().lock();
  // Completes without an error only once the whole reply is in, so the parser is not given a
  // partial one.
  asio::async_read(*socket_, asio::buffer(buffer_.get(), kSocks4ConnectReplySize),
                   [this, self, handler](const std::error_code& rec, std::size_t) {
                     handleProxyResponse(rec, handler);
                   });
}

void Sock4ProxyFilter::handleProxyResponse(const std::error_code& ec, const Handler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  Socks4ConnectReply reply;
  parseSocks4ConnectReply(buffer_.get(), kSocks4ConnectReplySize, reply);
  if (socks4ConnectGranted(reply)) {
    handler(std::error_code());
    return;
  }
  LOG_DEBUG("Sock4ProxyFilter::handleProxyResponse" << "\t" << "sock4req faild. Ver=" << unsigned{reply.version}
                                                     << "\tCD=" << unsigned{reply.code});
  handler(asio::error::connection_refused);
}
