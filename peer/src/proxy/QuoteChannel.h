#pragma once
// What a channel-served host connection and the data channel that feeds it
// see of each other, and where such a connection gets its channel. These
// are the proxy layer's own interfaces: the channel and the manager above
// implement them, so that nothing here looks up.
//
// Everything runs on the engine's I/O thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

/// A host connection served from a data channel, as the channel sees it.
class HostConnection {
 public:
  /// The channel has logged in: told once, to the connection that asked
  /// last before the login (QuoteChannel::onLogin).
  virtual void onChannelLogin() = 0;
  /// Data for the host. continued is false for data that begins a new
  /// message (raw messages, unsequenced packets) and true for a stream's
  /// data, which may continue a message begun in the delivery before.
  virtual void handleP2PData(const unsigned char* data, std::size_t n, bool continued) = 0;
  /// What the deliveries since the last call gave the host may be written
  /// now: told after the sends of the read that brought them (a connection
  /// that writes at once has nothing to do).
  virtual void flushToHost() {}
  /// The channel has closed; told from a posted call, never inside one of
  /// the channel's own.
  virtual void onChannelClosed() = 0;

 protected:
  ~HostConnection() = default;
};

/// The data channel of a quote server, as a host connection sees it.
class QuoteChannel {
 public:
  using SentHandler = std::function<void(const std::error_code&)>;

  /// Feeds host from now on, until it is released or the channel closes
  /// (the channel holds it meanwhile). Hosts are fed in the order of their
  /// addresses.
  virtual void attach(const std::shared_ptr<HostConnection>& host) = 0;
  /// Tells host of the login. One waits at a time: a later call takes the
  /// place of an earlier one, and the login tells the one waiting then.
  virtual void onLogin(const std::shared_ptr<HostConnection>& host) = 0;
  /// Stops feeding host, then closes the channel unless another host is
  /// still attached.
  virtual void release(HostConnection& host) = 0;
  /// Sends the buffers to the server as one P2S_RAW packet. The bytes are
  /// not copied: they must stay valid until onSent is told.
  virtual void sendToServer(const std::vector<asio::const_buffer>& buffers, const SentHandler& onSent) = 0;

 protected:
  ~QuoteChannel() = default;
};

/// Where a host connection gets its channel.
class QuoteChannels {
 public:
  /// A new, started channel for server, in place of any the endpoint had;
  /// null while stopping (or before the start).
  virtual std::shared_ptr<QuoteChannel> openChannel(const asio::ip::tcp::endpoint& server) = 0;

 protected:
  ~QuoteChannels() = default;
};
