/*
 * Connects to the destination, then runs two independent read and write loops, one for each
 * direction, over a shared pair of sockets. Each loop has one operation outstanding at a time and
 * alternates between its read and write handlers. An error other than an abort in either loop
 * closes both sockets, which ends the other loop too. Pending operations hold a shared pointer to
 * the connection, so it must be owned by a shared_ptr before start is called.
 */
#include "proxy/DirectProxyConn.h"

#include <utility>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "log/Log.h"
#include "net/SocketClose.h"

DirectProxyConn::DirectProxyConn(asio::io_context& io, const std::shared_ptr<asio::ip::tcp::socket>& socket,
                                 CloseHandler onClosed)
    : BaseProxyConn(io, socket, std::move(onClosed)), remoteSocket_(std::make_shared<asio::ip::tcp::socket>(io)) {
  LOG_DEBUG("DirectProxyConn::DirectProxyConn" << "\t" << this);
}

DirectProxyConn::~DirectProxyConn() { LOG_DEBUG("DirectProxyConn::~DirectProxyConn" << "\t" << this); }

void DirectProxyConn::start(const asio::ip::tcp::endpoint& destination, const ReadyHandler& ready) {
  LOG_DEBUG("DirectProxyConn::start" << "\t" << "[ " << destination << " ]");
  remoteEndpoint_ = destination;
  auto self = shared_from_this();
  remoteSocket_->async_connect(destination, [self, ready](const std::error_code& ec) { self->handleConnect(ready, ec); });
}

void DirectProxyConn::close() {
  auto self = shared_from_this();  // the close handler may hold the last reference
  cancelAndClose(*remoteSocket_);
  BaseProxyConn::close();
}

void DirectProxyConn::handleConnect(const ReadyHandler& ready, const std::error_code& ec) {
  // Told before the result is examined, so on a failed connect ready runs while the host socket
  // has not yet been closed by the call below.
  if (ready) ready(ec);
  if (!ec) {
    up_.from = localSocket_.get();
    up_.to = remoteSocket_.get();
    down_.from = remoteSocket_.get();
    down_.to = localSocket_.get();
    down_.buffer.reset(new unsigned char[kBufferSize]);
    up_.buffer.reset(new unsigned char[kBufferSize]);
    read(up_);
    read(down_);
    return;
  }
  LOG_WARN("DirectProxyConn::handleConnect" << "\t" << "[ " << remoteEndpoint_ << " ] " << ec.message());
  if (ec != asio::error::operation_aborted) close();
}

void DirectProxyConn::read(RelayHalf& half) {
  // Held by the handler, this also keeps half valid, since half is a member of the connection and
  // is captured by reference.
  auto self = shared_from_this();
  half.from->async_read_some(asio::buffer(half.buffer.get(), kBufferSize),
                             [self, &half](const std::error_code& ec, std::size_t n) { self->handleRead(half, ec, n); });
}

void DirectProxyConn::handleRead(RelayHalf& half, const std::error_code& ec, std::size_t n) {
  if (ec) {
    LOG_WARN(half.readName << "\t" << ec.message());
    // End of file arrives here as an error as well, so either side finishing ends the whole relay.
    // The operations that close cancels come back as aborted and must not close again.
    if (ec != asio::error::operation_aborted) close();
    return;
  }
  write(half, n);
}

void DirectProxyConn::write(RelayHalf& half, std::size_t n) {
  if (n < 1 || n > kBufferSize) return;
  auto self = shared_from_this();
  asio::async_write(*half.to, asio::buffer(half.buffer.get(), n),
                    [self, &half](const std::error_code& ec, std::size_t) { self->handleWrite(half, ec); });
}

void DirectProxyConn::handleWrite(RelayHalf& half, const std::error_code& ec) {
  if (ec) {
    LOG_WARN(half.writeName << "\t" << ec.message());
    if (ec != asio::error::operation_aborted) close();
    return;
  }
  // Only now is the buffer free: an earlier read would overwrite bytes still being sent. A slow
  // receiver thereby holds back the sender.
  read(half);
}
