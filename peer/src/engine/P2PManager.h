#pragma once
// Owner of what the data channels share: the engine's io_context (by
// reference), the peer datagram service and the table of channels, one per
// quote-server endpoint.
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "channel/ChannelOwner.h"
#include "channel/P2PChannel.h"
#include "engine/ChannelListener.h"
#include "mesh/P2PService.h"
#include "proxy/QuoteChannel.h"

struct ChannelFigures;
class BaseProxyFilter;
class RateCounter;

/// Orders endpoints by address (as a number) and then port.
struct EndpointLess {
  bool operator()(const asio::ip::tcp::endpoint& a, const asio::ip::tcp::endpoint& b) const {
    if (a.address() != b.address()) return a.address() < b.address();
    return a.port() < b.port();
  }
};

class P2PManager final : public QuoteChannels, private ChannelOwner {
 public:
  using ConnectorFactory = std::function<std::shared_ptr<BaseProxyFilter>()>;

  /// What the manager's service and every channel it makes are built with.
  struct Options {
    P2PService::Options service;
    P2PChannel::Options channel;
  };

  /// Runs on io and creates the peer service. rates serves every channel
  /// made; it must outlive them all, even those still held elsewhere when
  /// the manager goes. connectors gives each new channel's server link its
  /// connector (none: direct). listener is told of every channel's login and
  /// departure from the table (none: null); it outlives the manager.
  P2PManager(asio::io_context& io, RateCounter& rates);
  P2PManager(asio::io_context& io, RateCounter& rates, const Options& options,
             ConnectorFactory connectors = ConnectorFactory(), ChannelListener* listener = nullptr);
  ~P2PManager();
  P2PManager(const P2PManager&) = delete;
  P2PManager& operator=(const P2PManager&) = delete;

  /// Closes every channel with force and closes the service; no channel is
  /// made after it.
  void stop();

  /// Replaces any channel of the endpoint by a new, started one.
  std::shared_ptr<P2PChannel> createChannel(const asio::ip::tcp::endpoint& endpoint);
  /// createChannel, for a host connection.
  std::shared_ptr<QuoteChannel> openChannel(const asio::ip::tcp::endpoint& server) override;
  /// Erases the endpoint's entry; returns how many were erased. The channel
  /// erased tells the manager nothing more.
  std::size_t removeChannel(const asio::ip::tcp::endpoint& endpoint);
  /// Every channel's figures, in table order; out's entries are refilled in
  /// place.
  void figures(std::vector<ChannelFigures>& out) const;

  std::size_t channelCount() const { return channels_.size(); }
  /// The endpoint's channel; null when it has none.
  std::shared_ptr<P2PChannel> channel(const asio::ip::tcp::endpoint& endpoint) const;
  asio::io_context& ioService() const { return ioService_; }
  /// The peer service; null once stopped.
  const std::shared_ptr<P2PService>& service() const { return p2pService_; }

 private:
  std::map<asio::ip::tcp::endpoint, std::shared_ptr<P2PChannel>, EndpointLess> channels_;
  asio::io_context& ioService_;
  std::shared_ptr<P2PService> p2pService_;

  void channelLoggedIn(const std::shared_ptr<P2PChannel>& channel) override;
  void channelClosed(P2PChannel& channel, const std::shared_ptr<P2PChannel>& self) override;

  RateCounter& rates_;
  const P2PChannel::Options channelOptions_;
  const ConnectorFactory connectorFactory_;
  ChannelListener* const listener_;
};
