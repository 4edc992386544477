#include "engine/P2PManager.h"

#include "log/Log.h"
#include "channel/P2PChannel.h"
#include "mesh/P2PService.h"

P2PManager::P2PManager() = default;
P2PManager::~P2PManager() = default;

P2PManager& P2PManager::instance() {
  static P2PManager manager;
  return manager;
}

void P2PManager::start(asio::io_context& io) {
  LOG_DEBUG("P2PManager::start" << "\t");
  if (ioService_) return;
  ioService_ = &io;
  p2pService_ = std::make_shared<P2PService>(io);
}

void P2PManager::stop() {
  LOG_DEBUG("P2PManager::stop" << "\t");
  while (!channels_.empty()) {
    std::shared_ptr<P2PChannel> channel = channels_.begin()->second;
    channel->close(true);
    // A forced close always leaves the table; make sure of it so that the
    // loop ends whatever the channel did.
    channels_.erase(channel->endpoint_);
    if (channelEventCallback_) channelEventCallback_(1, channel);
  }
  // Every channel has stopped the service by now; whatever start is still
  // counted must not keep its sockets (and so the engine's loop) alive.
  if (p2pService_) p2pService_->stopAll();
  reset();
}

void P2PManager::reset() {
  p2pService_.reset();
  ioService_ = nullptr;
}

std::shared_ptr<P2PChannel> P2PManager::createChannel(const asio::ip::tcp::endpoint& endpoint) {
  auto it = channels_.find(endpoint);
  if (it != channels_.end()) {
    std::shared_ptr<P2PChannel> old = it->second;
    old->close(true);
    channels_.erase(endpoint);
  }
  auto channel = std::make_shared<P2PChannel>(*ioService_, endpoint);
  // The channel tells its owner when it has closed; it knows nothing more of
  // the manager.
  channel->setClosedHandler([this](const std::shared_ptr<P2PChannel>& closed) { handleChannelClosed(closed); });
  channels_[endpoint] = channel;
  channel->start();
  return channel;
}

void P2PManager::handleChannelClosed(const std::shared_ptr<P2PChannel>& channel) {
  // Only its own entry: a channel that was replaced no longer has one.
  auto it = channels_.find(channel->endpoint_);
  if (it != channels_.end() && it->second == channel) removeChannel(channel->endpoint_);
  if (channelEventCallback_) channelEventCallback_(1, channel);
}

std::size_t P2PManager::removeChannel(const asio::ip::tcp::endpoint& endpoint) { return channels_.erase(endpoint); }
