#pragma once
// Who hears of the manager's channels: each login, and each channel that
// has left the table.
#include <memory>

#include "channel/ChannelEvent.h"

class P2PChannel;

class ChannelListener {
 public:
  /// On the I/O thread.
  virtual void onChannelEvent(ChannelEvent event, const std::shared_ptr<P2PChannel>& channel) = 0;

 protected:
  ~ChannelListener() = default;
};
