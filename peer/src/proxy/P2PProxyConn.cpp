#include "proxy/P2PProxyConn.h"

#include <array>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "log/Log.h"

// What one delivery's split finds, handed to the connection as it is found.
class P2PProxyConn::HostSink final : public StockSplitter::Sink {
 public:
  explicit HostSink(P2PProxyConn& conn) : conn_(conn) {}

  bool onMessage(const StockMessagePtr& message) override { return conn_.deliverToHost(message); }
  void onPackEnd(uint32_t len) override {
    LOG_DEBUG("P2PProxyConn::handleP2PData" << "\t" << "pack end\tlen=" << len);
  }
  void onPackStart(uint32_t len) override {
    LOG_DEBUG("P2PProxyConn::handleP2PData" << "\t" << "pack start\tlen=" << len);
  }
  void onBadHeader(uint16_t type, uint32_t len) override {
    LOG_WARN("P2PProxyConn::handleP2PData" << "\t" << "error stock pack header. type=" << type << "\tlen=" << len);
  }

 private:
  P2PProxyConn& conn_;
};

P2PProxyConn::P2PProxyConn(asio::io_context& io, const std::shared_ptr<asio::ip::tcp::socket>& socket,
                           QuoteChannels& channels, CloseHandler onClosed)
    : BaseProxyConn(io, socket, std::move(onClosed)), channels_(channels) {
  LOG_DEBUG("P2PProxyConn::P2PProxyConn" << "\t" << this);
}

P2PProxyConn::~P2PProxyConn() { LOG_DEBUG("P2PProxyConn::~P2PProxyConn" << "\t" << this); }

void P2PProxyConn::start(const asio::ip::tcp::endpoint& destination, const ReadyHandler& ready) {
  LOG_DEBUG("P2PProxyConn::start" << "\t" << this << "\t[ " << destination << " ]");
  remoteEndpoint_ = destination;
  // The manager replaces any channel it holds for the endpoint: a second
  // host connection to the same quote server takes the channel over, and
  // the first one hears its channel close.
  channel_ = channels_.openChannel(destination);
  if (!channel_) {
    // The engine is stopping: the host gets no reply and its socket closes.
    close();
    return;
  }
  state_ = State::WaitingLogin;
  ready_ = ready;
  auto self = shared_from_this();
  channel_->attach(self);
  channel_->onLogin(self);
}

void P2PProxyConn::onChannelLogin() {
  if (state_ != State::WaitingLogin) return;
  state_ = State::Serving;
  const ReadyHandler ready = std::move(ready_);
  ready_ = nullptr;
  if (ready) {
    // The listener writes the SOCKS4 reply and tells onReplyWritten.
    ready(std::error_code());
  } else {
    onReplyWritten(std::error_code());
  }
  if (state_ == State::Serving) readLocalHeader();
}

void P2PProxyConn::onReplyWritten(const std::error_code& ec) {
  // A reply that failed leaves a broken socket, which the host read loop
  // finds on its own; nothing may follow a reply that did not go out.
  if (ec || state_ == State::Closed || replyWritten_) return;
  replyWritten_ = true;
  flushToHost();
}

void P2PProxyConn::onChannelClosed() {
  // The channel is closing (this runs posted, after its close): it must not
  // be called back.
  channel_.reset();
  close();
}

void P2PProxyConn::close() {
  if (state_ == State::Closed) return;
  LOG_DEBUG("P2PProxyConn::close" << "\t" << this);
  // The close handler may hold the last reference.
  auto self = shared_from_this();
  state_ = State::Closed;
  ready_ = nullptr;
  if (std::shared_ptr<QuoteChannel> channel = std::move(channel_)) {
    channel_.reset();
    // Closes the channel unless another host connection still uses it.
    channel->release(*this);
  }
  // What waits for the host is of no use any more; a write in progress
  // keeps its own message until it ends.
  for (const StockMessagePtr& message : writeQueue_) queuedBytes_ -= queuedCost(*message);
  writeQueue_.clear();
  BaseProxyConn::close();
}

void P2PProxyConn::postClose() {
  if (closePosted_ || state_ == State::Closed) return;
  closePosted_ = true;
  auto self = shared_from_this();
  asio::post(ioService_, [self]() { self->close(); });
}

// ---- host to server ----------------------------------------------------------

void P2PProxyConn::readLocalHeader() {
  auto message = std::make_shared<StockMessage>();
  auto self = shared_from_this();
  asio::async_read(*localSocket_, asio::buffer(message->header),
                   [self, message](const std::error_code& ec, std::size_t n) {
                     self->handleReadLocalHeader(message, ec, n);
                   });
}

void P2PProxyConn::handleReadLocalHeader(const StockMessagePtr& message, const std::error_code& ec, std::size_t) {
  if (ec) {
    LOG_WARN("P2PProxyConn::handleReadLocalHeader" << "\t" << ec.message());
    if (ec != asio::error::operation_aborted) close();
    return;
  }
  if (state_ == State::Closed) return;
  // The host's messages are otherwise passed on as they come, but a body
  // length is memory to allocate: the bound of channel data holds here too.
  if (message->len() > kMaxStockLen) {
    LOG_WARN("P2PProxyConn::handleReadLocalHeader" << "\t" << "stock pack too long. type=" << message->type()
                                                   << "\tlen=" << message->len());
    close();
    return;
  }
  readLocalBody(message);
}

void P2PProxyConn::readLocalBody(const StockMessagePtr& message) {
  const uint32_t len = message->len();
  if (len == 0) {
    writeRemote(message);
    return;
  }
  message->body.resize(len);
  auto self = shared_from_this();
  asio::async_read(*localSocket_, asio::buffer(message->body),
                   [self, message](const std::error_code& ec, std::size_t n) {
                     self->handleReadLocalBody(message, ec, n);
                   });
}

void P2PProxyConn::handleReadLocalBody(const StockMessagePtr& message, const std::error_code& ec, std::size_t) {
  if (ec) {
    LOG_WARN("P2PProxyConn::handleReadLocalBody" << "\t" << ec.message());
    if (ec != asio::error::operation_aborted) close();
    return;
  }
  if (state_ == State::Closed) return;
  writeRemote(message);
}

void P2PProxyConn::writeRemote(const StockMessagePtr& message) {
  // Without a channel the connection is closing: the message is dropped and
  // the read loop ends.
  if (!channel_) return;
  LOG_DEBUG("P2PProxyConn::writeRemote" << "\t" << "type=" << message->type() << "\tlen=" << message->len());
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(2);
  buffers.push_back(asio::buffer(message->header));
  if (!message->body.empty()) buffers.push_back(asio::buffer(message->body));
  auto self = shared_from_this();
  // The message rides in the completion: the link sends from its bytes
  // without copying them.
  channel_->sendToServer(buffers, [self, message](const std::error_code& ec) { self->handleWriteRemote(message, ec); });
}

void P2PProxyConn::handleWriteRemote(const StockMessagePtr&, const std::error_code& ec) {
  if (ec) {
    LOG_WARN("P2PProxyConn::handleWriteRemote" << "\t" << ec.message());
    if (ec != asio::error::operation_aborted) close();
    return;
  }
  if (state_ == State::Closed) return;
  // One message at a time: the next header is read only now, so a host
  // that sends faster than the server link takes is held back by TCP.
  readLocalHeader();
}

// ---- channel to host ---------------------------------------------------------

void P2PProxyConn::handleP2PData(const unsigned char* data, std::size_t n, bool continued) {
  if (state_ == State::Closed || closePosted_) return;
  HostSink sink(*this);
  if (!splitter_.split(data, n, continued, sink)) {
    // A bad header, or the queue bound: the rest of the delivery is of no
    // use. The close is posted, as this runs inside the channel's delivery
    // to its local connections.
    postClose();
  }
}

namespace {
// A heap block as malloc hands it out: the request and one header word,
// rounded up to steps of two words (glibc, and the Windows heap on 32-bit).
std::size_t allocated(std::size_t n) {
  if (n == 0) return 0;
  constexpr std::size_t kStep = 2 * sizeof(void*);
  return (n + sizeof(void*) + kStep - 1) / kStep * kStep;
}
}  // namespace

std::size_t P2PProxyConn::queuedCost(const StockMessage& message) {
  // make_shared's block: the count object (its table pointer and the two
  // counts) and the message in it.
  constexpr std::size_t kSharedBlock = sizeof(void*) + 2 * sizeof(int) + sizeof(StockMessage);
  return sizeof(StockMessagePtr) + allocated(kSharedBlock) + allocated(message.body.capacity());
}

bool P2PProxyConn::deliverToHost(const StockMessagePtr& message) {
  // A host that stops reading would make the queue grow for as long as the
  // quote stream runs: past the bound the host is given up.
  queuedBytes_ += queuedCost(*message);
  if (queuedBytes_ > maxQueuedBytes_) {
    LOG_WARN("P2PProxyConn::handleP2PData" << "\t" << "write queue over " << maxQueuedBytes_ << " bytes");
    queuedBytes_ -= queuedCost(*message);
    return false;
  }
  // The message waits for flushToHost (the end of the channel's read), and
  // until the SOCKS4 reply has been written (the host must not see quote
  // bytes before it) or while a write is outstanding.
  writeQueue_.push_back(message);
  return true;
}

void P2PProxyConn::flushToHost() {
  if (state_ == State::Closed || writing_ || !replyWritten_ || writeQueue_.empty()) return;
  // Nothing outstanding: the queue goes out now, in gathered writes that do
  // not wait (kGatherBuffers buffers each, what one call takes). What the
  // socket does not take at once is left to the asynchronous path, which
  // keeps the order; unlike a write begun asynchronously, a write that goes
  // whole here costs no completion.
  std::error_code ec;
  if (!localSocket_->non_blocking()) localSocket_->non_blocking(true, ec);
  if (ec) {
    StockMessagePtr first = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    writing_ = true;
    writeLocal(first);
    return;
  }
  while (!writeQueue_.empty()) {
    writeBuffers_.clear();
    std::size_t count = 0;
    for (auto it = writeQueue_.begin(); it != writeQueue_.end() && writeBuffers_.size() + 2 <= kGatherBuffers;
         ++it, ++count) {
      writeBuffers_.push_back(asio::buffer((*it)->header));
      if (!(*it)->body.empty()) writeBuffers_.push_back(asio::buffer((*it)->body));
    }
    std::size_t written = localSocket_->write_some(writeBuffers_, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      written = 0;
    }
    if (ec) {
      // writing_ is set: later messages only queue until the close, which
      // is posted (this runs at the end of the channel's read).
      writing_ = true;
      LOG_WARN("P2PProxyConn::handleWriteLocal" << "\t" << ec.message());
      postClose();
      return;
    }
    // The messages that went whole leave the queue.
    while (!writeQueue_.empty()) {
      const StockMessage& m = *writeQueue_.front();
      const std::size_t size = m.header.size() + m.body.size();
      if (written < size) break;
      written -= size;
      LOG_DEBUG("P2PProxyConn::writeLocal" << "\t" << this << "\ttype=" << m.type() << "\tlen=" << m.len());
      queuedBytes_ -= queuedCost(m);
      writeQueue_.pop_front();
      --count;
    }
    if (count == 0) continue;
    // The socket took part of the gather: the rest, from the first byte it
    // did not take, is written asynchronously.
    StockMessagePtr first = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    writing_ = true;
    writeLocal(first, written);
    return;
  }
}

void P2PProxyConn::writeLocal(const StockMessagePtr& message, std::size_t skip) {
  if (!message) return;
  // The message, and behind it what has queued meanwhile (up to a bound),
  // go out in one gathered write: still one write outstanding and the
  // bytes in order, but one system call for a burst of quotes rather than
  // one each. skip: the message's bytes already written.
  auto batch = std::make_shared<WriteBatch>();
  batch->messages.push_back(message);
  while (!writeQueue_.empty() && batch->messages.size() < kWriteBatch) {
    batch->messages.push_back(std::move(writeQueue_.front()));
    writeQueue_.pop_front();
  }
  batch->buffers.reserve(2 * batch->messages.size());
  for (const StockMessagePtr& m : batch->messages) {
    LOG_DEBUG("P2PProxyConn::writeLocal" << "\t" << this << "\ttype=" << m->type() << "\tlen=" << m->len());
    batch->buffers.push_back(asio::buffer(m->header));
    if (!m->body.empty()) batch->buffers.push_back(asio::buffer(m->body));
  }
  for (asio::const_buffer& b : batch->buffers) {
    const std::size_t step = skip < b.size() ? skip : b.size();
    b += step;
    skip -= step;
  }
  auto self = shared_from_this();
  asio::async_write(*localSocket_, batch->buffers, [self, batch](const std::error_code& ec, std::size_t) {
    self->handleWriteLocal(batch, ec);
  });
}

void P2PProxyConn::handleWriteLocal(const std::shared_ptr<WriteBatch>& batch, const std::error_code& ec) {
  for (const StockMessagePtr& m : batch->messages) queuedBytes_ -= queuedCost(*m);
  if (ec) {
    // writing_ stays set: later messages only queue.
    LOG_WARN("P2PProxyConn::handleWriteLocal" << "\t" << ec.message());
    if (ec != asio::error::operation_aborted) close();
    return;
  }
  if (state_ == State::Closed || writeQueue_.empty()) {
    writing_ = false;
    return;
  }
  StockMessagePtr next = std::move(writeQueue_.front());
  writeQueue_.pop_front();
  writeLocal(next);
}
