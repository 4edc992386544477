#include "channel/P2PChannel.h"

#include "log/Log.h"

P2PChannel::P2PChannel(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint)
    : ioService_(io), endpoint_(endpoint) {}

P2PChannel::~P2PChannel() = default;

void P2PChannel::start() {}

void P2PChannel::close(bool) {
  if (closed_) return;
  closed_ = true;
  auto self = shared_from_this();
  // Moved out: the owner may drop the last other reference while it runs.
  ClosedHandler handler = std::move(closedHandler_);
  closedHandler_ = nullptr;
  if (handler) handler(self);
}
