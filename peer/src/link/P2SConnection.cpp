#include "link/P2SConnection.h"

#include <cstring>
#include <limits>
#include <utility>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include "log/Log.h"
#include "net/TcpKeepalive.h"
#include "wire/P2SCodec.h"
#include "proxyfilter/BaseProxyFilter.h"
#include "metrics/RateCounter.h"
#include "net/SocketClose.h"

namespace {

// One read takes what the socket has, up to this much: many server packets
// are cut and handed on per completion.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// At most this many packets are handed on in one turn of the I/O thread;
// the rest of the read follows in a turn of its own. A full read holds
// hundreds of small packets, and the host connections they go to write at
// most 64 messages per completion: without turns, a server faster than the
// host would fill the hosts' queues in a burst the writes never get to run
// between.
constexpr std::size_t kPacketsPerTurn = 64;

// A view of a gather list that the write operation copies instead of the
// list itself, so starting a raw write allocates nothing.
struct BufferListView {
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  const asio::const_buffer* first;
  const asio::const_buffer* last;
  const_iterator begin() const { return first; }
  const_iterator end() const { return last; }
};

}  // namespace

P2SConnection::P2SConnection(asio::io_context& io, RateCounter& rates) : P2SConnection(io, rates, Limits()) {}

P2SConnection::P2SConnection(asio::io_context& io, RateCounter& rates, const Limits& limits)
    : socket_(std::make_shared<asio::ip::tcp::socket>(io)),
      retryTimer_(io),
      connTimer_(io),
      loginTimer_(io),
      rates_(rates),
      limits_(limits) {}

P2SConnection::~P2SConnection() {
  // The rate counter writes into registered slots every second: a slot must
  // never outlive its member.
  rates_.remove(&recvRate_);
  rates_.remove(&sendRate_);
}

void P2SConnection::start(const asio::ip::tcp::endpoint& server, const CompletionHandler& onConnected) {
  LOG_DEBUG("P2SConnection::start" << "\t" << this);
  endpoint_ = server;
  // Every start gets its first attempt and its retry.
  retryCount_ = 0;
  closedByOwner_ = false;
  holdSends_ = true;
  registerRates();
  if (!filter_) filter_ = std::make_shared<BaseProxyFilter>();
  filter_->setSocket(socket_);
  connect(onConnected);
}

void P2SConnection::close() {
  closedByOwner_ = true;
  connecting_ = false;
  // Sends on the closed link fail in their completions, as on any closed
  // socket.
  holdSends_ = false;
  retryTimer_.cancel();
  connTimer_.cancel();
  closeLink();
}

void P2SConnection::closeLink() {
  LOG_DEBUG("P2SConnection::close" << "\t" << this);
  loginTimer_.cancel();
  closeSocket();
  rates_.remove(&recvRate_);
  rates_.remove(&sendRate_);
}

void P2SConnection::registerRates() {
  rates_.add(&recvRate_);
  rates_.add(&sendRate_);
}

void P2SConnection::closeSocket() {
  ++closeCount_;
  cancelAndClose(*socket_);
  // The write in progress ends with the aborted error; what waits behind it
  // ends the same way instead of failing on the closed socket.
  for (Outgoing& item : sendQueue_) item.aborted = true;
  scheduleAbortedSends();
}

asio::ip::tcp::endpoint P2SConnection::localEndpoint() const {
  const asio::ip::tcp::endpoint none(asio::ip::address_v4::any(), 0);
  if (!socket_->is_open()) return none;
  std::error_code ec;
  asio::ip::tcp::endpoint local = socket_->local_endpoint(ec);
  return ec ? none : local;
}

// ---- connecting ------------------------------------------------------------

void P2SConnection::connect(const CompletionHandler& onConnected) {
  const uint32_t attempt = ++connectAttempt_;
  connecting_ = true;
  auto self = shared_from_this();
  filter_->asyncConnect(endpoint_, [self, attempt, onConnected](const std::error_code& ec) {
    self->handleConnect(attempt, onConnected, ec);
  });
  connTimer_.expires_after(limits_.connect);
  connTimer_.async_wait([self, attempt](const std::error_code& ec) { self->handleTimerConnTimeout(attempt, ec); });
}

void P2SConnection::handleTimerConnTimeout(uint32_t attempt, const std::error_code& ec) {
  if (ec) return;  // cancelled: the attempt ended in time
  // An expiry queued just as the attempt completed belongs to no attempt.
  if (!connecting_ || attempt != connectAttempt_) return;
  LOG_DEBUG("P2SConnection::handleTimerConnTimeout" << "\t" << this);
  closeSocket();
}

void P2SConnection::handleConnect(uint32_t attempt, const CompletionHandler& onConnected, const std::error_code& result) {
  // The owner closed the link (and may have started it again since): this
  // attempt is over, and nobody is told of it.
  if (closedByOwner_ || attempt != connectAttempt_) return;
  connecting_ = false;
  connTimer_.cancel();
  std::error_code ec = result;
  // A success whose socket was closed meanwhile (by close or the limit) is
  // the aborted attempt it has become.
  if (!ec && !socket_->is_open()) ec = asio::error::operation_aborted;
  auto self = shared_from_this();
  if (!ec) {
    retryCount_ = 0;
    std::error_code keep = enableTcpKeepalive(*socket_, keepalive_);
    if (keep) LOG_WARN("P2SConnection::handleConnect" << "\t" << "[" << endpoint_ << "] keepalive: " << keep.message());
    // Repair requests and the host's requests are small messages that must
    // not wait for the acknowledgement of what went before.
    std::error_code nodelay;
    socket_->set_option(asio::ip::tcp::no_delay(true), nodelay);
    if (nodelay)
      LOG_WARN("P2SConnection::handleConnect" << "\t" << "[" << endpoint_ << "] no delay: " << nodelay.message());
    // The first attempt's failure removed the slots; a link that works shows
    // its rates.
    registerRates();
    // The connector is done with the socket: what was queued meanwhile goes
    // out first, ahead of anything onConnected sends.
    holdSends_ = false;
    kick();
    const uint32_t closes = closeCount_;
    if (onConnected) onConnected(ec);
    if (closes == closeCount_) {  // unless the owner closed it at once
      decoder_ = PkgStreamDecoder(kMaxPkgBodyLen, &acceptServerPkgHeader);
      readSome();
    }
    return;
  }
  if (filter_ && std::strcmp(filter_->connectorName(), "direct") != 0) {
    // Through a proxy the failure is the proxy's (or its tunnel's): the line
    // names the proxy, and the server it was asked for after it.
    LOG_WARN("P2SConnection::handleConnect" << "\t" << "[" << filter_->proxyEndpoint_ << "] ["
                                            << static_cast<unsigned>(retryCount_) << "] " << ec.message()
                                            << "\tproxy=" << filter_->connectorName() << "\tserver=" << endpoint_);
  } else {
    LOG_WARN("P2SConnection::handleConnect" << "\t" << "[" << endpoint_ << "] [" << static_cast<unsigned>(retryCount_)
                                            << "] " << ec.message());
  }
  closeLink();
  const uint8_t before = retryCount_;
  ++retryCount_;
  if (before >= 1) {
    holdSends_ = false;
    if (onConnected) onConnected(ec);
    return;
  }
  retryTimer_.expires_after(limits_.retry);
  retryTimer_.async_wait([self, onConnected](const std::error_code& e) { self->handleTimerRetry(onConnected, e); });
}

void P2SConnection::handleTimerRetry(const CompletionHandler& onConnected, const std::error_code& ec) {
  if (ec || closedByOwner_) return;
  connect(onConnected);
}

void P2SConnection::handleTimerLogin(uint32_t closes, const std::error_code& ec) {
  // Cancelled (answered, or closed), or an expiry queued just as the link
  // that sent the login closed.
  if (ec || closes != closeCount_) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.login).count();
  LOG_WARN("P2SConnection::handleTimerLogin" << "\t" << "[" << endpoint_ << "] no login answer in " << ms << " ms");
  failLink(asio::error::timed_out);
}

// ---- reading ---------------------------------------------------------------

void P2SConnection::readSome() {
  if (readBuffer_.empty()) readBuffer_.resize(kReadBufferSize);
  const uint32_t closes = closeCount_;
  auto self = shared_from_this();
  socket_->async_read_some(asio::buffer(readBuffer_), [self, closes](const std::error_code& ec, std::size_t n) {
    self->handleRead(closes, ec, n);
  });
}

void P2SConnection::handleRead(uint32_t closes, const std::error_code& ec, std::size_t n) {
  // A completion of a link that has closed since (its data, if any, belongs
  // to no stream the decoder is cutting now).
  if (closes != closeCount_) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Named after the part of the packet the stream ended in.
    if (decoder_.midBody())
      LOG_WARN("P2SConnection::handleReadBody" << "\t" << "[" << endpoint_ << "] " << ec.message());
    else
      LOG_WARN("P2SConnection::handleReadHeader" << "\t" << "[" << endpoint_ << "] " << ec.message());
    failLink(ec);
    return;
  }
  recvTotal_ += static_cast<uint32_t>(n);
  rates_.count(&recvRate_, static_cast<uint32_t>(n));
  readFill_ = n;
  readTaken_ = 0;
  handOn(closes);
}

void P2SConnection::handOn(uint32_t closes) {
  std::size_t handed = 0;
  std::size_t used = 0;
  const std::shared_ptr<ServerLinkReceiver> receiver = receiver_;
  if (receiver) receiver->beginServerTurn();
  const bool whole = decoder_.feed(
      readBuffer_.data() + readTaken_, readFill_ - readTaken_,
      [this, &handed](const PkgHeader& header, const unsigned char* body, std::size_t) {
        return dispatch(header, body) && ++handed < kPacketsPerTurn;
      },
      &used);
  if (receiver) receiver->endServerTurn();
  readTaken_ += used;
  // A dispatch that closed the link ended the loop without a read error.
  if (closes != closeCount_) return;
  if (decoder_.failed()) {
    refuseHeader();
    return;
  }
  if (whole || readTaken_ == readFill_) {
    readSome();
    return;
  }
  auto self = shared_from_this();
  asio::post(socket_->get_executor(), [self, closes]() {
    if (closes == self->closeCount_) self->handOn(closes);
  });
}

void P2SConnection::refuseHeader() {
  const uint16_t type = decoder_.failedHeader().type();
  const uint32_t len = decoder_.failedHeader().len();
  if (decoder_.failure() == PkgFailure::OutOfMemory) {
    LOG_WARN("P2SConnection::readBody" << "\t" << "out of memory: type=" << type << "\tlen=" << len);
    failLink(asio::error::no_memory);
    return;
  }
  LOG_WARN("P2SConnection::readBody" << "\t" << "unknow pack: type=" << type << "\tlen=" << len);
  // The stream cannot be framed past this header: the link has failed as on
  // a read error, and its owner is told.
  failLink(std::error_code());
}

bool P2SConnection::dispatch(const PkgHeader& header, const unsigned char* body) {
  const uint16_t type = header.type();
  const uint32_t len = header.len();
  if (type == S2P_LOGIN) {
    // The answer the login's limit waits for: one the login can be read from.
    S2PLoginBody login;
    if (parseS2PLogin(body, len, login)) loginTimer_.cancel();
  }
  // A reference of its own: the receiver may let go of itself (its owner
  // closing) while it runs, which must not destroy it under its own call.
  const std::shared_ptr<ServerLinkReceiver> receiver = receiver_;
  if (!receiver) return true;
  const uint32_t closes = closeCount_;
  switch (type) {
    case S2P_LOGIN:
      receiver->handleS2PLogin(body, len);
      break;
    case S2P_PEERLIST:
      receiver->handleS2PPeerList(body, len);
      break;
    case S2P_ROUTE:
      receiver->handleS2PRoute(body, len);
      break;
    case S2P_DATA:
      receiver->handleS2PData(body, len);
      break;
    case S2P_RAW:
      receiver->handleS2PRaw(body, len);
      break;
    default:
      // S2P_IGNORED_5/6, and an empty packet of a type outside the range.
      return true;
  }
  // A receiver that closed the link ends the loop without a read error.
  return closes == closeCount_;
}

void P2SConnection::failLink(const std::error_code& ec) {
  closeLink();
  if (const std::shared_ptr<ServerLinkReceiver> receiver = receiver_) receiver->onServerError(ec);
}

// ---- sending ---------------------------------------------------------------

void P2SConnection::sendLogin(unsigned short peerPort) {
  LOG_DEBUG("P2SConnection::sendLogin" << "\t" << "PeerPort=" << peerPort);
  sendMessage(buildP2SLogin(localEndpoint(), peerPort));
  const uint32_t closes = closeCount_;
  auto self = shared_from_this();
  loginTimer_.expires_after(limits_.login);
  loginTimer_.async_wait([self, closes](const std::error_code& ec) { self->handleTimerLogin(closes, ec); });
}

void P2SConnection::sendPeerStatus(const std::vector<PeerStatus>& records) {
  LOG_DEBUG("P2SConnection::sendPeerStatus" << "\t" << "count=" << records.size());
  for (ByteVector& packet : buildP2SPeerStatus(records)) sendMessage(std::move(packet));
}

void P2SConnection::sendP2SData(unsigned long subid, unsigned long seq) {
  LOG_DEBUG("P2SConnection::sendP2SData" << "\t" << "subid=" << subid << "\tseq=" << seq);
  sendMessage(buildP2SData(subid, seq));
}

void P2SConnection::sendP2SRaw(const std::vector<asio::const_buffer>& buffers, const CompletionHandler& onSent) {
  LOG_DEBUG("P2SConnection::sendP2SRaw" << "\t");
  unsigned long long total = 0;
  for (const asio::const_buffer& b : buffers) total += b.size();
  if (total > std::numeric_limits<uint32_t>::max()) {
    // len is 32 bits: such a message cannot be framed.
    LOG_WARN("P2SConnection::sendP2SRaw" << "\t" << "too long: len=" << total);
    if (onSent) asio::post(socket_->get_executor(), [onSent]() { onSent(asio::error::message_size); });
    return;
  }
  Outgoing& item = enqueue();
  item.raw = true;
  item.rawHeader = makeP2SRawHeader(static_cast<uint32_t>(total));
  item.buffers.reserve(buffers.size() + 1);
  item.buffers.push_back(asio::buffer(item.rawHeader.bytes));
  item.buffers.insert(item.buffers.end(), buffers.begin(), buffers.end());
  item.onSent = onSent;
  kick();
}

void P2SConnection::sendMessage(std::vector<unsigned char>&& message) {
  Outgoing& item = enqueue();
  item.message = std::move(message);
  kick();
}

P2SConnection::Outgoing& P2SConnection::enqueue() {
  sendQueue_.emplace_back();
  return sendQueue_.back();
}

void P2SConnection::kick() {
  if (writing_ || sendQueue_.empty()) return;
  if (sendQueue_.front().aborted) {
    scheduleAbortedSends();
    return;
  }
  if (holdSends_) return;
  writing_ = true;
  startWrite();
}

void P2SConnection::scheduleAbortedSends() {
  // An outstanding write ends the aborted ones behind it in its completion.
  if (writing_ || abortedSendsPosted_ || sendQueue_.empty()) return;
  abortedSendsPosted_ = true;
  auto self = shared_from_this();
  asio::post(socket_->get_executor(), [self]() { self->completeAbortedSends(); });
}

void P2SConnection::completeAbortedSends() {
  abortedSendsPosted_ = false;
  if (writing_) return;
  // Set while the completions run, so a send made from inside one only
  // queues.
  writing_ = true;
  popAbortedSends();
  writing_ = false;
  kick();
}

void P2SConnection::popAbortedSends() {
  while (!sendQueue_.empty() && sendQueue_.front().aborted) {
    Outgoing skipped = std::move(sendQueue_.front());
    sendQueue_.pop_front();
    if (skipped.raw && skipped.onSent) skipped.onSent(asio::error::operation_aborted);
  }
}

void P2SConnection::startWrite() {
  const Outgoing& item = sendQueue_.front();
  auto self = shared_from_this();
  auto done = [self](const std::error_code& ec, std::size_t n) { self->handleWrite(ec, n); };
  if (item.raw) {
    const asio::const_buffer* first = item.buffers.data();
    asio::async_write(*socket_, BufferListView{first, first + item.buffers.size()}, std::move(done));
  } else {
    asio::async_write(*socket_, asio::buffer(item.message), std::move(done));
  }
}

void P2SConnection::handleWrite(const std::error_code& ec, std::size_t n) {
  // writing_ stays set while completions run, so a send made from inside one
  // only queues.
  Outgoing done = std::move(sendQueue_.front());
  sendQueue_.pop_front();
  if (done.raw)
    handleSendRaw(done.onSent, ec, n);
  else
    handleSendMessage(ec, n);
  popAbortedSends();
  if (sendQueue_.empty() || holdSends_)
    writing_ = false;
  else
    startWrite();
}

void P2SConnection::handleSendMessage(const std::error_code& ec, std::size_t n) {
  if (!ec) {
    sendTotal_ += static_cast<uint32_t>(n);
    rates_.count(&sendRate_, static_cast<uint32_t>(n));
    return;
  }
  if (ec == asio::error::operation_aborted) return;
  LOG_WARN("P2SConnection::handleSendMessage" << "\t" << "[" << endpoint_ << "] " << ec.message());
  failLink(ec);
}

void P2SConnection::handleSendRaw(const CompletionHandler& onSent, const std::error_code& ec, std::size_t n) {
  if (!ec) {
    sendTotal_ += static_cast<uint32_t>(n);
    rates_.count(&sendRate_, static_cast<uint32_t>(n));
  }
  // A failed raw write is the caller's to handle: no log, no close.
  if (onSent) onSent(ec);
}
