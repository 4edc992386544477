#include "proxy/DirectProxyConn.h"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "log/Log.h"
#include "net/SocketClose.h"

DirectProxyConn::DirectProxyConn(asio::io_context& io, const std::shared_ptr<asio::ip::tcp::socket>& socket)
    : BaseProxyConn(io, socket), remoteSocket_(std::make_shared<asio::ip::tcp::socket>(io)) {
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
  if (ready) ready(ec);
  if (!ec) {
    remoteBuf_.reset(new unsigned char[kBufferSize]);
    localBuf_.reset(new unsigned char[kBufferSize]);
    readLocal();
    readRemote();
    return;
  }
  LOG_WARN("DirectProxyConn::handleConnect" << "\t" << "[ " << remoteEndpoint_ << " ] " << ec.message());
  if (ec != asio::error::operation_aborted) close();
}

void DirectProxyConn::readLocal() {
  auto self = shared_from_this();
  localSocket_->async_read_some(asio::buffer(localBuf_.get(), kBufferSize),
                                [self](const std::error_code& ec, std::size_t n) { self->handleReadLocal(ec, n); });
}

void DirectProxyConn::handleReadLocal(const std::error_code& ec, std::size_t n) {
  if (ec) {
    LOG_WARN("DirectProxyConn::handleReadLocal" << "\t" << ec.message());
    if (ec != asio::error::operation_aborted) close();
    return;
  }
  writeRemote(n);
}

void DirectProxyConn::writeRemote(std::size_t n) {
  if (n < 1 || n > kBufferSize) return;
  auto self = shared_from_this();
  asio::async_write(*remoteSocket_, asio::buffer(localBuf_.get(), n),
                    [self](const std::error_code& ec, std::size_t) { self->handleWriteRemote(ec); });
}

void DirectProxyConn::handleWriteRemote(const std::error_code& ec) {
  if (ec) {
    LOG_WARN("DirectProxyConn::handleWriteRemote" << "\t" << ec.message());
    if (ec != asio::error::operation_aborted) close();
    return;
  }
  readLocal();
}

void DirectProxyConn::readRemote() {
  auto self = shared_from_this();
  remoteSocket_->async_read_some(asio::buffer(remoteBuf_.get(), kBufferSize),
                                 [self](const std::error_code& ec, std::size_t n) { self->handleReadRemote(ec, n); });
}

void DirectProxyConn::handleReadRemote(const std::error_code& ec, std::size_t n) {
  if (ec) {
    LOG_WARN("DirectProxyConn::handleReadRemote" << "\t" << ec.message());
    if (ec != asio::error::operation_aborted) close();
    return;
  }
  writeLocal(n);
}

void DirectProxyConn::writeLocal(std::size_t n) {
  if (n < 1 || n > kBufferSize) return;
  auto self = shared_from_this();
  asio::async_write(*localSocket_, asio::buffer(remoteBuf_.get(), n),
                    [self](const std::error_code& ec, std::size_t) { self->handleWriteLocal(ec); });
}

void DirectProxyConn::handleWriteLocal(const std::error_code& ec) {
  if (ec) {
    LOG_WARN("DirectProxyConn::handleWriteLocal" << "\t" << ec.message());
    if (ec != asio::error::operation_aborted) close();
    return;
  }
  readRemote();
}
