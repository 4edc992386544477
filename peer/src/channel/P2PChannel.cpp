#include "channel/P2PChannel.h"

#include "log/Log.h"
#include "engine/P2PManager.h"

P2PChannel::P2PChannel(const std::shared_ptr<asio::io_context>& io, const asio::ip::tcp::endpoint& endpoint)
    : ioService_(io), endpoint_(endpoint) {}

P2PChannel::~P2PChannel() = default;

void P2PChannel::start() {}

void P2PChannel::close(bool) {
  if (closed_) return;
  closed_ = true;
  auto self = shared_from_this();
  P2PManager& manager = P2PManager::instance();
  manager.removeChannel(endpoint_);
  if (manager.channelEventCallback_) manager.channelEventCallback_(1, self);
}
