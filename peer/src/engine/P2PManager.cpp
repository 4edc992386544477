#include "engine/P2PManager.h"

#include <utility>

#include "log/Log.h"
#include "channel/ChannelFigures.h"
#include "channel/P2PChannel.h"
#include "mesh/P2PService.h"

P2PManager::P2PManager(asio::io_context& io, RateCounter& rates) : P2PManager(io, rates, Options()) {}

P2PManager::P2PManager(asio::io_context& io, RateCounter& rates, const Options& options, ConnectorFactory connectors,
                       ChannelListener* listener)
    : ioService_(io),
      p2pService_(std::make_shared<P2PService>(io, options.service)),
      rates_(rates),
      channelOptions_(options.channel),
      connectorFactory_(std::move(connectors)),
      listener_(listener) {
  LOG_DEBUG("P2PManager::start" << "\t");
}

P2PManager::~P2PManager() {
  // A channel may outlive the manager (held by a host connection or a
  // pending handler): none of those still in the table calls it any more.
  // Those no longer in it have closed, or forgot the manager as they left.
  for (const auto& entry : channels_) entry.second->forgetOwner();
}

void P2PManager::stop() {
  LOG_DEBUG("P2PManager::stop" << "\t");
  while (!channels_.empty()) {
    std::shared_ptr<P2PChannel> channel = channels_.begin()->second;
    channel->close(true);
    // A forced close always leaves the table; make sure of it so that the
    // loop ends whatever the channel did.
    removeChannel(channel->server());
    if (listener_) listener_->onChannelEvent(ChannelEvent::Gone, channel);
  }
  // Every channel has stopped the service by now; whatever start is still
  // counted must not keep its sockets (and so the engine's loop) alive.
  if (p2pService_) p2pService_->stopAll();
  p2pService_.reset();
}

std::shared_ptr<P2PChannel> P2PManager::createChannel(const asio::ip::tcp::endpoint& endpoint) {
  // Stopped: the engine is stopping, there is nothing to run a channel on.
  if (!p2pService_) {
    LOG_WARN("P2PManager::createChannel" << "\t" << "not started, no channel for [ " << endpoint << " ]");
    return nullptr;
  }
  auto it = channels_.find(endpoint);
  if (it != channels_.end()) {
    std::shared_ptr<P2PChannel> old = it->second;
    old->close(true);
    removeChannel(endpoint);
  }
  auto channel = std::make_shared<P2PChannel>(ioService_, endpoint, p2pService_, rates_, channelOptions_,
                                              static_cast<ChannelOwner*>(this));
  channels_[endpoint] = channel;
  if (connectorFactory_) channel->setP2SProxyFilter(connectorFactory_());
  channel->start();
  return channel;
}

std::shared_ptr<QuoteChannel> P2PManager::openChannel(const asio::ip::tcp::endpoint& server) {
  return createChannel(server);
}

std::shared_ptr<P2PChannel> P2PManager::channel(const asio::ip::tcp::endpoint& endpoint) const {
  auto found = channels_.find(endpoint);
  return found == channels_.end() ? nullptr : found->second;
}

std::size_t P2PManager::removeChannel(const asio::ip::tcp::endpoint& endpoint) {
  auto found = channels_.find(endpoint);
  if (found == channels_.end()) return 0;
  found->second->forgetOwner();
  channels_.erase(found);
  return 1;
}

void P2PManager::channelLoggedIn(const std::shared_ptr<P2PChannel>& channel) {
  if (listener_) listener_->onChannelEvent(ChannelEvent::LoggedIn, channel);
}

void P2PManager::channelClosed(P2PChannel& channel, const std::shared_ptr<P2PChannel>& self) {
  // A channel drops only its own entry: one that was replaced no longer
  // has one.
  auto found = channels_.find(channel.server());
  if (found == channels_.end() || found->second.get() != &channel) return;
  removeChannel(channel.server());
  if (listener_ && self) listener_->onChannelEvent(ChannelEvent::Gone, self);
}

void P2PManager::figures(std::vector<ChannelFigures>& out) const {
  out.resize(channels_.size());
  std::size_t i = 0;
  for (const auto& entry : channels_) entry.second->figures(out[i++]);
}
