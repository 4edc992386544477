#pragma once
// A host connection served from the data channel of its destination: every
// message the host sends goes to the mesh server as one P2S_RAW packet, and
// the messages cut from what the channel delivers are written to the host
// in order. The SOCKS4 reply is written once the channel has logged in;
// channel data that comes earlier waits until the reply has been written.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>
#include <memory>
#include <system_error>

#include <asio/buffer.hpp>

#include "proxy/BaseProxyConn.h"
#include "proxy/QuoteChannel.h"
#include "wire/StockMessage.h"

class P2PProxyConn final : public BaseProxyConn,
                           public HostConnection,
                           public std::enable_shared_from_this<P2PProxyConn> {
 public:
  /// Memory queued for the host (queuedCost of each message) beyond which a
  /// host that does not read is closed.
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
  /// What a message waiting for the host takes: its queue slot, the block
  /// make_shared allocates (the shared count and the message with its
  /// header) and the body's, each as the allocator rounds it. An 8-byte
  /// message costs ten times its bytes, so the bound counts this, not the
  /// payload.
  static std::size_t queuedCost(const StockMessage& message);

  /// channels: where start gets the destination's channel; it outlives the
  /// connection.
  P2PProxyConn(asio::io_context& io, const std::shared_ptr<asio::ip::tcp::socket>& socket, QuoteChannels& channels,
               CloseHandler onClosed);
  ~P2PProxyConn() override;

  /// Obtains the destination's channel and waits for its login; nothing is
  /// read from or written to the host here.
  void start(const asio::ip::tcp::endpoint& destination, const ReadyHandler& ready) override;
  void close() override;
  /// The listener's SOCKS4 reply is on its way: what the channel delivered
  /// meanwhile can follow it.
  void onReplyWritten(const std::error_code& ec) override;

  // ---- what the channel tells ----------------------------------------------
  void onChannelLogin() override;
  void handleP2PData(const unsigned char* data, std::size_t n, bool continued) override;
  void flushToHost() override;
  void onChannelClosed() override;

  /// queuedCost of the messages taken for the host and not yet written.
  std::size_t queuedBytes() const { return queuedBytes_; }
  /// Test seam: the queue bound (kMaxQueuedBytes in production).
  void setMaxQueuedBytesForTest(std::size_t bytes) { maxQueuedBytes_ = bytes; }

  std::deque<StockMessagePtr> writeQueue_;
  bool writing_ = false;
  StockSplitter splitter_;
  std::shared_ptr<QuoteChannel> channel_;

 private:
  enum class State { Created, WaitingLogin, Serving, Closed };
  class HostSink;

  /// Closes from a posted call: never inside the channel's delivery.
  void postClose();

  void readLocalHeader();
  void handleReadLocalHeader(const StockMessagePtr& message, const std::error_code& ec, std::size_t n);
  void readLocalBody(const StockMessagePtr& message);
  void handleReadLocalBody(const StockMessagePtr& message, const std::error_code& ec, std::size_t n);
  void writeRemote(const StockMessagePtr& message);
  void handleWriteRemote(const StockMessagePtr& message, const std::error_code& ec);

  /// Takes a message cut from channel data for the host; false when the
  /// queue bound is passed (the close is then posted).
  bool deliverToHost(const StockMessagePtr& message);
  /// Messages written to the host together, and their gather list.
  struct WriteBatch {
    std::vector<StockMessagePtr> messages;
    std::vector<asio::const_buffer> buffers;
  };
  /// Queued messages that go out with the one written.
  static constexpr std::size_t kWriteBatch = 64;
  /// Buffers one write of the system takes at most through the socket's
  /// write_some (asio passes no more to one call).
  static constexpr std::size_t kGatherBuffers = 64;
  void writeLocal(const StockMessagePtr& message, std::size_t skip = 0);
  void handleWriteLocal(const std::shared_ptr<WriteBatch>& batch, const std::error_code& ec);

  QuoteChannels& channels_;
  /// What start was given, told once the channel has logged in.
  ReadyHandler ready_;
  State state_ = State::Created;
  /// The SOCKS4 reply has gone out: host writes may start.
  bool replyWritten_ = false;
  bool closePosted_ = false;
  std::size_t queuedBytes_ = 0;
  std::size_t maxQueuedBytes_ = kMaxQueuedBytes;
  /// The gather list of flushToHost's writes, kept for its capacity.
  std::vector<asio::const_buffer> writeBuffers_;
};
