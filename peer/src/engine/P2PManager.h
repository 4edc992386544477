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
#include "engine/ChannelListener.h"
#include "proxy/QuoteChannel.h"

struct ChannelFigures;
class P2PChannel;
class P2PService;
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

  P2PManager();
  ~P2PManager();
  P2PManager(const P2PManager&) = delete;
  P2PManager& operator=(const P2PManager&) = delete;

  /// The process-wide manager.
  static P2PManager& instance();

  /// Keeps io and rates and creates the peer service (once; a second start
  /// keeps all three). rates serves every channel made until the stop or
  /// reset; it must outlive them all, even those still held elsewhere then.
  void start(asio::io_context& io, RateCounter& rates);
  /// Closes every channel with force, then releases the service and io.
  void stop();
  /// Releases the service, io and rates without closing any channel (after
  /// a start that failed).
  void reset();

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

  /// Told of every channel's login and departure from the table (none:
  /// null). It outlives the manager, or is replaced before it goes.
  void setListener(ChannelListener* listener) { listener_ = listener; }

  std::map<asio::ip::tcp::endpoint, std::shared_ptr<P2PChannel>, EndpointLess> channels_;
  /// The engine's io_context while started.
  asio::io_context* ioService_ = nullptr;
  std::shared_ptr<P2PService> p2pService_;
  ConnectorFactory connectorFactory_;

 private:
  void channelLoggedIn(const std::shared_ptr<P2PChannel>& channel) override;
  void channelClosed(P2PChannel& channel, const std::shared_ptr<P2PChannel>& self) override;

  RateCounter* rates_ = nullptr;
  ChannelListener* listener_ = nullptr;
};
