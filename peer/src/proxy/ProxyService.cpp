#include "proxy/ProxyService.h"

#include <utility>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "proxy/DirectProxyConn.h"
#include "proxy/P2PProxyConn.h"
#include "log/Log.h"
#include "net/SocketClose.h"
#include "wire/Socks4Codec.h"

namespace {
// The request is read into a small buffer of its own; only the first nine
// bytes are used.
constexpr std::size_t kRequestBufferSize = 64;
// The largest backlog the system allows; the system clamps it to its limit.
constexpr int kMaxBacklog = 0x7FFFFFFF;
}  // namespace

ProxyService::ProxyService(asio::io_context& io, QuoteChannels& channels, PortRangeList ranges)
    : ioService_(io),
      acceptor_(io),
      listenEndpoint_(asio::ip::address_v4(), 0),
      channels_(channels),
      portRanges_(std::move(ranges)),
      acceptPause_(io) {}

ProxyService::~ProxyService() = default;

void ProxyService::start(const asio::ip::tcp::endpoint& endpoint) {
  listenEndpoint_ = endpoint;
  acceptor_.open(endpoint.protocol());

  // While the port is in use the next one is tried; after the last try
  // listenEndpoint_ still names the port that failed.
  std::error_code ec;
  for (uint32_t attempt = 1;; ++attempt) {
    acceptor_.bind(listenEndpoint_, ec);
    if (ec != asio::error::address_in_use || attempt >= bindAttempts_) break;
    listenEndpoint_.port(static_cast<uint16_t>(listenEndpoint_.port() + 1));
  }
  if (ec) {
    LOG_INFO("ProxyService::start" << "\t" << "listen: [" << listenEndpoint_ << "] " << ec.message());
    std::error_code ignored;
    acceptor_.close(ignored);
    throw std::system_error(ec);
  }
  // With port 0 the system chose the port: report the one really bound.
  listenEndpoint_ = acceptor_.local_endpoint();

  acceptor_.listen(kMaxBacklog);
  startAccept();
  LOG_INFO("ProxyService::start" << "\t" << "listen: " << listenEndpoint_);
}

void ProxyService::stop() {
  LOG_INFO("ProxyService::stop" << "\t");
  stopped_ = true;
  cancelAndClose(acceptor_);
  acceptPause_.cancel();
  std::map<asio::ip::tcp::socket*, PendingPtr> waiting;
  waiting.swap(requests_);
  for (const auto& entry : waiting) {
    entry.second->deadline.cancel();
    cancelAndClose(*entry.second->socket);
  }
  while (!conns_.empty()) {
    std::shared_ptr<BaseProxyConn> conn = conns_.begin()->second;
    conn->close();
    // A connection whose close handler was already spent cannot remove
    // itself; drop it here so that the loop ends.
    conns_.erase(conn.get());
  }
  conns_.clear();
}

void ProxyService::startAccept() {
  auto socket = std::make_shared<asio::ip::tcp::socket>(ioService_);
  auto self = shared_from_this();
  acceptor_.async_accept(*socket, [self, socket](const std::error_code& ec) { self->handleAccept(socket, ec); });
}

void ProxyService::handleAccept(const SocketPtr& socket, const std::error_code& ec) {
  if (ec) {
    LOG_WARN("ProxyService::handleAccept" << "\t" << ec.message());
    if (ec == asio::error::operation_aborted || stopped_) return;
    // The listener goes on: a host must not lose its proxy because one
    // accept failed. A client that left before it was accepted is no reason
    // to wait; any other error (no descriptor or memory left, above all) may
    // last, and is waited out before the next try.
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) {
      startAccept();
      return;
    }
    auto self = shared_from_this();
    acceptPause_.expires_after(kAcceptRetryPause);
    acceptPause_.async_wait([self](const std::error_code& e) {
      if (!e && !self->stopped_) self->startAccept();
    });
    return;
  }
  if (stopped_) {
    // Accepted just before the stop: not served.
    std::error_code ignored;
    socket->close(ignored);
    return;
  }
  readSOCK4Cmd(socket);
  startAccept();
}

void ProxyService::readSOCK4Cmd(const SocketPtr& socket) {
  RequestBuffer buffer(new uint8_t[kRequestBufferSize]);
  auto pending = std::make_shared<PendingRequest>(ioService_, socket);
  requests_[socket.get()] = pending;
  auto self = shared_from_this();
  // A host that connects and never completes its request would hold a
  // descriptor for good: past the deadline the socket is closed, and the
  // read ends as a failed one.
  pending->deadline.expires_after(requestTimeout_);
  pending->deadline.async_wait([pending](const std::error_code& ec) {
    if (ec || pending->done) return;
    pending->timedOut = true;
    cancelAndClose(*pending->socket);
  });
  asio::async_read(*socket, asio::buffer(buffer.get(), kSocks4RequestSize),
                   [self, pending, buffer](const std::error_code& ec, std::size_t n) {
                     self->handleReadSOCK4Cmd(pending, buffer, ec, n);
                   });
}

void ProxyService::handleReadSOCK4Cmd(const PendingPtr& pending, const RequestBuffer& buffer,
                                      const std::error_code& result, std::size_t n) {
  requests_.erase(pending->socket.get());
  pending->done = true;
  pending->deadline.cancel();
  const SocketPtr& socket = pending->socket;
  const std::error_code ec = pending->timedOut ? std::error_code(asio::error::timed_out) : result;
  std::error_code ignored;
  Socks4Request request;
  if (ec || !parseSocks4Request(buffer.get(), n, request)) {
    LOG_WARN("ProxyService::handleReadSOCK4Cmd" << "\t" << (ec ? ec : asio::error::eof).message());
    socket->close(ignored);
    return;
  }
  if (stopped_) {
    // The request arrived just before the stop: nothing new is started.
    socket->close(ignored);
    return;
  }
  if (request.version != 4) {
    socket->close(ignored);
    return;
  }
  if (request.command != 1) {
    // Not a CONNECT: nothing is answered and the next nine bytes are read
    // as a new request.
    readSOCK4Cmd(socket);
    return;
  }

  const asio::ip::tcp::endpoint destination = socks4Destination(request);
  // Quote-server ports are served from the data channel of the
  // destination; every other port is relayed straight to it.
  auto self = shared_from_this();
  // Held weakly: the table holds the connection, which must not hold its
  // owner in turn.
  std::weak_ptr<ProxyService> owner = self;
  BaseProxyConn::CloseHandler onClosed = [owner](BaseProxyConn* closed) {
    if (std::shared_ptr<ProxyService> service = owner.lock()) service->removeConn(closed);
  };
  std::shared_ptr<BaseProxyConn> conn;
  if (findPortRange(portRanges_, request.port))
    conn = std::make_shared<P2PProxyConn>(ioService_, socket, channels_, std::move(onClosed));
  else
    conn = std::make_shared<DirectProxyConn>(ioService_, socket, std::move(onClosed));
  conns_[conn.get()] = conn;
  std::weak_ptr<BaseProxyConn> weak = conn;
  conn->start(destination, [self, weak](const std::error_code& e) { self->handleConnStarted(weak, e); });
}

void ProxyService::handleConnStarted(const std::weak_ptr<BaseProxyConn>& weak, const std::error_code& ec) {
  if (ec) return;
  std::shared_ptr<BaseProxyConn> conn = weak.lock();
  if (!conn || !conn->localSocket_) return;
  auto reply = std::make_shared<std::array<uint8_t, kSocks4ReplySize>>(makeSocks4Granted(conn->remoteEndpoint_));
  auto self = shared_from_this();
  asio::async_write(*conn->localSocket_, asio::buffer(*reply),
                    [self, weak, reply](const std::error_code& e, std::size_t) { self->handleWriteSOCK4Rsp(weak, e); });
}

void ProxyService::handleWriteSOCK4Rsp(const std::weak_ptr<BaseProxyConn>& weak, const std::error_code& ec) {
  // A failed reply is not acted on here: the connection finds the broken
  // socket on its own reads and writes.
  if (std::shared_ptr<BaseProxyConn> conn = weak.lock()) conn->onReplyWritten(ec);
}

void ProxyService::removeConn(BaseProxyConn* conn) { conns_.erase(conn); }
