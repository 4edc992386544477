#include "proxy/BaseProxyConn.h"

#include <utility>

#include "net/SocketClose.h"

BaseProxyConn::BaseProxyConn(asio::io_context& io, const std::shared_ptr<asio::ip::tcp::socket>& socket,
                             CloseHandler onClosed)
    : localSocket_(socket), ioService_(io), remoteEndpoint_(asio::ip::address_v4(), 0),
      closeHandler_(std::move(onClosed)) {}

BaseProxyConn::~BaseProxyConn() = default;

void BaseProxyConn::start(const asio::ip::tcp::endpoint&, const ReadyHandler&) {}

void BaseProxyConn::onReplyWritten(const std::error_code&) {}

void BaseProxyConn::close() {
  if (localSocket_) cancelAndClose(*localSocket_);
  if (closeHandler_) {
    // Running the handler may drop the last reference to this connection;
    // the handler is moved out first so that it is emptied before it runs
    // and destroyed only after it has returned.
    CloseHandler handler = std::move(closeHandler_);
    closeHandler_ = nullptr;
    handler(this);
  }
}
