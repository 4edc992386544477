#pragma once
// What a data channel tells its owner (the manager's table) about its life.
#include <memory>

class P2PChannel;

class ChannelOwner {
 public:
  /// The server accepted the channel's login.
  virtual void channelLoggedIn(const std::shared_ptr<P2PChannel>& channel) = 0;
  /// The channel has closed. The owner drops its entry if that still holds
  /// this channel, and only then tells that the channel is gone. self is
  /// the channel as shared, or empty while it is being destroyed.
  virtual void channelClosed(P2PChannel& channel, const std::shared_ptr<P2PChannel>& self) = 0;

 protected:
  ~ChannelOwner() = default;
};
