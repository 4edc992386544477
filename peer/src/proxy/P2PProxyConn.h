#pragma once
// A host connection served from the data channel of its destination: every
// message the host sends goes to the mesh server as one P2S_RAW packet, and
// the messages cut from what the channel delivers are written to the host
// in order. The SOCKS4 reply is written once the channel has logged in;
// channel data that comes earlier waits until the reply has been written.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <system_error>

#include "proxy/BaseProxyConn.h"
#include "wire/StockMessage.h"

class P2PChannel;

class P2PProxyConn : public BaseProxyConn, public std::enable_shared_from_this<P2PProxyConn> {
 public:
  /// Queued bytes for the host beyond which a host that does not read is
  /// closed.
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

  P2PProxyConn(asio::io_context& io, const std::shared_ptr<asio::ip::tcp::socket>& socket);
  ~P2PProxyConn() override;

  void start(const asio::ip::tcp::endpoint& destination, const ReadyHandler& ready) override;
  void close() override;

  /// The channel's data callback.
  void handleP2PData(unsigned char* data, std::size_t n, bool continued);

  std::deque<StockMessagePtr> writeQueue_;
  bool writing_ = false;
  StockSplitter splitter_;
  std::shared_ptr<P2PChannel> channel_;
};
