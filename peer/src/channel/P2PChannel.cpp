/*
 * Ties a server link, a shared UDP service, the peer protocol and the local host connections into
 * one channel. Data packets from the server and from peers meet in doRecvData, which passes them
 * on to other peers and feeds the sequenced ones to a DataStream per sub-id; the stream answers
 * through StreamEvents with bytes for the hosts, requests to the server and timers to arm. start()
 * sets up the references that keep the channel alive and close() drops them, and late completions
 * check started_ to end quietly. No lock guards this state, so the calls belong on the I/O thread.
 */
#include "channel/P2PChannel.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include <asio/post.hpp>

#include "channel/ChannelFigures.h"
#include "link/P2SConnection.h"
#include "log/Log.h"
#include "mesh/P2PPassOn.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PRoute.h"
#include "mesh/P2PService.h"
#include "metrics/RateCounter.h"
#include "mesh/MillisecondClock.h"
#include "mesh/P2PPeer.h"
#include "wire/LittleEndian.h"
#include "wire/P2PDatagram.h"
#include "wire/P2SCodec.h"
#include "wire/PkgHeader.h"
#include "wire/S2PCodec.h"

P2PChannel::P2PChannel(asio::io_context& io, const asio::ip::tcp::endpoint& server, std::shared_ptr<P2PService> service,
                       RateCounter& rates, ChannelOwner* owner)
    : P2PChannel(io, server, std::move(service), rates, Options(), owner) {}

P2PChannel::P2PChannel(asio::io_context& io, const asio::ip::tcp::endpoint& server, std::shared_ptr<P2PService> service,
                       RateCounter& rates, const Options& options, ChannelOwner* owner)
    : p2sConn_(std::make_shared<P2SConnection>(io, rates, options.link)),
      serverEndpoint_(server),
      ioService_(io),
      wake_(io),
      service_(std::move(service)),
      owner_(owner),
      rates_(rates),
      protocol_(this, server, rates, P2PPeerProtocol::Timing{options.tickPeriod}) {
  LOG_INFO("P2PChannel::P2PChannel" << "\t" << this);
}

P2PChannel::~P2PChannel() {
  LOG_INFO("P2PChannel::~P2PChannel" << "\t" << this);
  // Nothing holds the channel any more, the owner's table included (it may
  // be erasing this very entry): the owner is not called from here.
  forgetOwner();
  // Does nothing when the channel was never started or is closed already.
  close(true);
}

// Reads the three clocks together, so that one call into the protocol works with one moment
// throughout.
MeshNow P2PChannel::now() const {
  MeshNow at;
  at.at = std::chrono::steady_clock::now();
  at.seconds = rates_.seconds();
  at.helloMillis = millisecondClock();
  return at;
}

// Needs a channel already owned by a shared_ptr, as shared_from_this() throws otherwise. A second
// call while started does nothing.
void P2PChannel::start() {
  if (started_) return;
  LOG_DEBUG("P2PChannel::start" << "\t" << this);
  auto self = shared_from_this();
  // Released at close: the channel and its link hold each other until then.
  p2sConn_->setReceiver(self);
  p2sConn_->start(serverEndpoint_, [self](const std::error_code& ec) { self->onServerConnected(ec); });
  rates_.add(&mcUpRate_);
  // Set after the connect has been issued: onServerConnected does nothing while this is false, so
  // its completion has to come from the event loop and not from inside p2sConn_->start.
  started_ = true;
}

void P2PChannel::onServerConnected(const std::error_code& ec) {
  // The channel may have been closed while the connect was under way.
  if (!started_) return;
  if (ec) {
    close(true);
    return;
  }
  // The service starts before the login because the login tells the server the service's local
  // port.
  if (!service_ || !service_->start(p2sConn_->localEndpoint())) {
    close(true);
    return;
  }
  // The service is shared, so close stops it only when this channel's own start succeeded.
  serviceStarted_ = true;
  p2sConn_->sendLogin(service_->localPort());
}

// Unforced, it goes ahead only when no host is attached, which is how release ends a channel with
// its last host. The order matters: outside references and registrations go first, then the
// timers, then the hosts and streams they could still have reached.
void P2PChannel::close(bool force) {
  if (!started_) return;
  if (!force && !localConns_.empty()) return;
  LOG_DEBUG("P2PChannel::close" << "\t" << this);
  // During destruction no shared reference can be made any more.
  std::shared_ptr<P2PChannel> self = weak_from_this().lock();
  p2sConn_->setReceiver(nullptr);
  if (service_) {
    // Every session, not only the current one: a handler left behind would
    // keep this closed channel alive inside the shared service, answering
    // hellos for it.
    service_->removeSession(protocol_.session());
    for (const auto& session : sessions_) service_->removeSession(session);
    if (serviceStarted_) service_->stop();
  }
  sessions_.clear();
  protocol_.close();
  serviceStarted_ = false;
  // The link and the service have let go of the channel by now, and the owner may erase its entry
  // in this call; self keeps the object alive for the rest of the function.
  if (owner_) owner_->channelClosed(*this, self);
  rates_.remove(&mcUpRate_);
  p2sConn_->close();
  wake_.cancel();
  wakeAt_.reset();
  // cancel() cannot recall a wait that has already expired: its completion is queued without an
  // error. The new generation makes onWake ignore it.
  ++wakeGeneration_;
  // The list holds weak references, so a timer that has finished and been freed is skipped.
  // Cancelling completes the waits with an error, and their handlers then release the channel they
  // hold.
  for (const std::weak_ptr<asio::steady_timer>& held : timers_)
    if (const std::shared_ptr<asio::steady_timer> timer = held.lock()) timer->cancel();
  timers_.clear();
  // What this read or turn delivered before the close waits for the
  // flush at its end, which will find no host: it goes now, as far as each
  // socket takes it at once, ahead of the posted close.
  for (auto& entry : localConns_) {
    std::shared_ptr<HostConnection> host = entry.second;
    host->flushToHost();
    // Posted, because this close may come from inside a call to that same host. The captured
    // pointer keeps the host alive after the table is cleared.
    asio::post(ioService_, [host]() { host->onChannelClosed(); });
  }
  localConns_.clear();
  // The rate counter was given the address of each stream's slot, so the slots are taken out
  // before the streams can be freed.
  for (auto& entry : streams_) rates_.remove(&entry.second.LatePackRate);
  // Inside a data-path call the stream being fed is still on the stack: its
  // node moves aside (a map keeps its elements in place) and goes when the
  // call ends. Otherwise every held packet is freed here.
  if (dataDepth_ > 0) closedStreams_.merge(streams_);
  streams_.clear();
  // Cancelled above with the other timers.
  repairTimers_.clear();
  started_ = false;
}

void P2PChannel::setP2SProxyFilter(const std::shared_ptr<BaseProxyFilter>& filter) {
  LOG_DEBUG("P2PChannel::setP2SProxyFilter" << "\t" << this);
  p2sConn_->setFilter(filter);
}

void P2PChannel::figures(ChannelFigures& out) const {
  out.object = this;
  out.peerId = protocol_.ownId();
  out.server = serverEndpoint_;
  out.linkDownRate = p2sConn_->recvRate();
  out.linkDownTotal = p2sConn_->recvTotal();
  out.linkUpRate = p2sConn_->sendRate();
  out.linkUpTotal = p2sConn_->sendTotal();
  out.mcUpRate = mcUpRate_;
  out.mcUpTotal = mcUpTotal_;
  out.recvPackets = recvPackets_;
  out.repairPackets = repairPackets_;
  // The caller may pass a record filled before, so an absent stream is cleared explicitly.
  if (streams_.empty()) {
    out.firstStream.reset();
  } else {
    const DataStream& stream = streams_.begin()->second;
    StreamFigures& first = out.firstStream.emplace();
    first.nextSeq = stream.NextSeq;
    first.maxSeq = stream.MaxSeq;
    first.latePackRate = stream.LatePackRate;
    first.dataRetryTime = stream.DataRetryTime();
    first.fastRepair = stream.fastRepair();
    // Without fast repair this is dataRetryTime in milliseconds: a late rate of 20 gives 20 / 8 +
    // 1 = 3 seconds, so 3000 here.
    first.repairWaitMs = static_cast<uint32_t>(stream.repairWait().count());
  }
  out.peers.clear();
  const P2PPeerList& table = protocol_.peers();
  out.peers.reserve(table.size());
  for (const auto& entry : table.peers_) {
    const P2PPeer& peer = *entry.second;
    // Filled by position: the order must follow the fields of PeerFigures. Rates and totals are
    // plain integers there, so two swapped values would still compile.
    out.peers.push_back(PeerFigures{&peer, peer.id_, peer.ip_, peer.port_, peer.state_, peer.type_, peer.downRate_,
                                    peer.downTotal_, peer.upRate_, peer.upTotal_});
  }
}

// Keyed by the host's address, so that release finds the entry from a plain reference; the shared
// pointer in the entry keeps the host alive while it is attached.
void P2PChannel::attach(const std::shared_ptr<HostConnection>& host) { localConns_[host.get()] = host; }

// One waiter at a time: a later call replaces the one before. The reference is weak, so a host
// that leaves before the login is not kept for it.
void P2PChannel::onLogin(const std::shared_ptr<HostConnection>& host) { loginWaiter_ = host; }

void P2PChannel::release(HostConnection& host) {
  localConns_.erase(&host);
  close(false);
}

void P2PChannel::sendToServer(const std::vector<asio::const_buffer>& buffers, const SentHandler& onSent) {
  p2sConn_->sendP2SRaw(buffers, onSent);
}

template <class Call>
void P2PChannel::forEachHost(const Call& call) {
  // A host may leave inside its call (a header error posts the close, but a
  // connection may also leave at once): the calls go to hosts held here.
  // One host is the usual case, and every delivered packet comes here: it
  // is held alone, without a list.
  if (localConns_.size() == 1) {
    const std::shared_ptr<HostConnection> host = localConns_.begin()->second;
    call(*host);
    return;
  }
  std::vector<std::shared_ptr<HostConnection>> hosts;
  hosts.reserve(localConns_.size());
  for (auto& entry : localConns_) hosts.push_back(entry.second);
  for (const auto& host : hosts) call(*host);
}

// Gives the bytes to every attached host and sees to one flush after them. continued is true for
// bytes of a sequenced stream, which may go on with a message begun in an earlier packet, and
// false for unsequenced packets and raw server messages.
void P2PChannel::deliverLocal(const unsigned char* data, std::size_t n, bool continued) {
  if (n == 0) return;
  forEachHost([&](HostConnection& host) { host.handleP2PData(data, n, continued); });
  flushHostsAfterBatch();
}

// Deliveries within one batch share a single flush: the first one registers it and sets
// hostFlushPending_, the others find the flag and return. Without a service there is no batch to
// wait for, so the hosts are flushed at once.
void P2PChannel::flushHostsAfterBatch() {
  if (hostFlushPending_ || localConns_.empty()) return;
  if (!service_) {
    flushHosts();
    return;
  }
  hostFlushPending_ = true;
  auto self = shared_from_this();
  service_->afterBatch([self] {
    // Cleared before the flush, so that a delivery made during it can register the next one.
    self->hostFlushPending_ = false;
    self->flushHosts();
  });
}

void P2PChannel::flushHosts() {
  forEachHost([](HostConnection& host) { host.flushToHost(); });
}

// ---- server messages ---------------------------------------------------------

void P2PChannel::onServerError(const std::error_code&) { close(true); }

void P2PChannel::beginServerTurn() {
  // The service is held for the whole turn, so that endBatch goes to the same object as beginBatch
  // even if the channel is closed in between.
  turnService_ = service_;
  if (turnService_) turnService_->beginBatch();
}

void P2PChannel::endServerTurn() {
  const std::shared_ptr<P2PService> service = std::move(turnService_);
  // Emptied before endBatch, so that whatever the end of the batch sets off finds the turn over.
  turnService_.reset();
  if (service) service->endBatch();
}

void P2PChannel::handleS2PLogin(const unsigned char* body, std::size_t len) {
  S2PLoginBody login;
  if (!parseS2PLogin(body, len, login)) {
    LOG_WARN("P2PChannel::handleS2PLogin" << "\t" << this << "\tshort body. len=" << len);
    return;
  }
  LOG_DEBUG("P2PChannel::handleS2PLogin" << "\t" << this << "\tid=" << login.id
                                         << "\tretCode=" << static_cast<unsigned>(login.retCode));
  // Set before the waiter and the owner are told, since what they send in response may already
  // need the id.
  protocol_.setOwnId(login.id);
  const std::shared_ptr<HostConnection> waiter = loginWaiter_.lock();
  // The waiter is told once: a further login answer finds none unless onLogin was called again.
  // The owner is told at each.
  loginWaiter_.reset();
  if (waiter) waiter->onChannelLogin();
  std::shared_ptr<P2PChannel> self = shared_from_this();
  if (owner_) owner_->channelLoggedIn(self);
  // The handlers above may have closed the channel: a closed one keeps no tick.
  if (started_) {
    protocol_.restartTick(now());
    rearmWake();
  }
}

void P2PChannel::handleS2PPeerList(const unsigned char* body, std::size_t len) {
  S2PPeerListBody list;
  if (!parseS2PPeerList(body, len, list)) {
    LOG_WARN("P2PChannel::handleS2PPeerList" << "\t" << this << "\tshort body. len=" << len);
    return;
  }
  LOG_DEBUG("P2PChannel::handleS2PPeerList" << "\t" << this << "\tcount=" << static_cast<unsigned>(list.count)
                                            << "\taction=" << static_cast<unsigned>(list.action));
  // A body that ends inside an entry: the complete entries still count.
  if (list.entries.size() < list.count)
    LOG_WARN("P2PChannel::handleS2PPeerList" << "\t" << this << "\tshort body. len=" << len
                                             << "\tcount=" << static_cast<unsigned>(list.count)
                                             << "\tentries=" << list.entries.size());
  // The protocol sends nothing itself: it calls back into this object, whose send methods below
  // reach the service and the link. Its next due time may have changed afterwards, hence the
  // rearm.
  protocol_.onPeerList(list, now(), *this);
  rearmWake();
}

void P2PChannel::sessionListed(const asio::ip::tcp::endpoint& session) { registerSession(session); }

void P2PChannel::registerSession(const asio::ip::tcp::endpoint& session) {
  if (!service_) return;
  // This hands the service a shared reference to the channel. Each session is noted in sessions_
  // so that close can take every one of these back.
  service_->registerSession(session, shared_from_this());
  sessions_.insert(session);
}

void P2PChannel::handleS2PRoute(const unsigned char* body, std::size_t len) {
  S2PRouteBody table;
  if (!parseS2PRoute(body, len, table)) {
    LOG_WARN("P2PChannel::handleS2PRoute" << "\t" << this << "\tshort body. len=" << len);
    return;
  }
  LOG_DEBUG("P2PChannel::handleS2PRoute" << "\t" << this << "\taction=" << static_cast<unsigned>(table.action)
                                         << "\tcount=" << static_cast<unsigned>(table.count));
  if (table.entries.size() < table.count)
    LOG_WARN("P2PChannel::handleS2PRoute" << "\t" << this << "\tshort body. len=" << len
                                          << "\tcount=" << static_cast<unsigned>(table.count)
                                          << "\tentries=" << table.entries.size());
  protocol_.onRoutes(table);
}

void P2PChannel::handleS2PData(const unsigned char* body, std::size_t len) {
  // A body shorter than the packet head is reported by doRecvData.
  if (len >= kDataPacketHeadSize)
    LOG_DEBUG("P2PChannel::handleS2PData" << "\t" << this << "\tsubid=" << static_cast<unsigned>(body[1])
                                          << "\tseq=" << getLe32(body + 2));
  doRecvData(body, len, P2PRoute::kServerSource, false);
}

// A raw message has no data packet head, so it skips the streams and the pass-on and goes to the
// hosts as it came.
void P2PChannel::handleS2PRaw(const unsigned char* body, std::size_t len) {
  LOG_DEBUG("P2PChannel::handleS2PRaw" << "\t" << this);
  deliverLocal(body, len, false);
}

// ---- peer datagrams (the protocol's) and what the protocol sends -----------

void P2PChannel::handleP2PHello(const asio::ip::udp::endpoint& sender, const unsigned char* data, std::size_t len,
                                bool viaMulticast) {
  protocol_.onHello(P2PPeerProtocol::Datagram{sender, data, len, viaMulticast}, now(), *this);
}

void P2PChannel::handleP2PHelloRsp(const asio::ip::udp::endpoint& sender, const unsigned char* data, std::size_t len,
                                   bool viaMulticast) {
  protocol_.onHelloAnswer(P2PPeerProtocol::Datagram{sender, data, len, viaMulticast}, now());
}

void P2PChannel::handleP2PBye(const asio::ip::udp::endpoint& sender, const unsigned char* data, std::size_t len,
                              bool viaMulticast) {
  protocol_.onBye(P2PPeerProtocol::Datagram{sender, data, len, viaMulticast});
}

void P2PChannel::handleP2PData(const asio::ip::udp::endpoint& sender, const unsigned char* data, std::size_t len,
                               bool viaMulticast) {
  const P2PPeer* peer = protocol_.onData(P2PPeerProtocol::Datagram{sender, data, len, viaMulticast}, now());
  // The packet starts kDataAt bytes into the datagram, and the unsigned subtraction needs len to
  // be at least that much; it is made only for a datagram the protocol has accepted by returning
  // its peer. The peer's id becomes the source from which the pass-on targets are chosen.
  if (peer)
    doRecvData(data + P2PPeerProtocol::kDataAt, len - P2PPeerProtocol::kDataAt, peer->id_, viaMulticast);
}

// This and the three sends after it add the channel's own id to what the protocol asks for, and
// drop the message when there is no service.
void P2PChannel::sendHello(const asio::ip::tcp::endpoint& session, uint32_t ip, uint16_t port, uint64_t timestamp) {
  if (service_) service_->sendP2PHello(session, protocol_.ownId(), ip, port, timestamp);
}

void P2PChannel::sendGroupHello(const asio::ip::tcp::endpoint& session, uint64_t timestamp) {
  LOG_DEBUG("P2PChannel::sendMCHello" << "\t" << this);
  if (service_) service_->sendP2PGroupHello(session, protocol_.ownId(), timestamp);
}

void P2PChannel::sendHelloAnswer(const unsigned char* helloTag, uint32_t ip, uint16_t port, uint64_t timestamp) {
  if (service_) service_->sendP2PHelloRsp(helloTag, protocol_.ownId(), ip, port, timestamp);
}

void P2PChannel::sendBye(const asio::ip::tcp::endpoint& session, uint32_t ip, uint16_t port) {
  if (service_) service_->sendP2PBye(session, protocol_.ownId(), ip, port);
}

// Unlike the messages above, the status records travel over the server link and need no service.
void P2PChannel::reportStatus(const std::vector<PeerStatus>& records) { p2sConn_->sendPeerStatus(records); }

// ---- data path -------------------------------------------------------------------

/// A stream's requests carried out by its channel, for one call into the
/// stream.
class P2PChannel::StreamEvents : public DataStream::Sink {
 public:
  // Built on the stack for one call into the stream, so plain references are enough. timer is the
  // expired retry timer when the call comes from onRetryTimer, to be armed again; on the packet
  // path it is null and armRetry makes a new one.
  StreamEvents(P2PChannel& channel, uint8_t subid, DataStream& stream,
               std::shared_ptr<asio::steady_timer> timer = nullptr)
      : channel_(channel), subid_(subid), stream_(stream), timer_(std::move(timer)) {}

  bool deliver(const unsigned char* data, std::size_t n) override {
    channel_.deliverLocal(data, n, true);
    // A host may close the channel while it takes the bytes. The false returned then makes the
    // stream leave at once, and closedStreams_ keeps its memory valid until it has.
    return channel_.started_;
  }
  void request(uint32_t seq) override { channel_.p2sConn_->sendP2SData(subid_, seq); }
  void armRetry(std::chrono::seconds delay, uint32_t from, uint32_t to) override {
    channel_.armRetry(subid_, delay, from, to, timer_);
  }
  void armRepair(std::chrono::milliseconds delay, uint32_t round) override { channel_.armRepair(subid_, delay, round); }
  void accepted() override { ++channel_.recvPackets_; }
  // The count feeds back into the repair: the stream derives DataRetryTime from this rate, so many
  // late packets lengthen its wait.
  void late() override { channel_.rates_.count(&stream_.LatePackRate, 1); }
  void queuedForRepair(uint32_t) override { ++channel_.repairPackets_; }
  void notHeld(uint32_t seq, std::size_t size, std::size_t heldBytes) override {
    LOG_WARN_LIMITED("P2PChannel::doRecvData" << "\t" << &channel_
                                              << "\theld bytes at their bound, packet not held. subid="
                                              << static_cast<unsigned>(subid_) << "\tseq=" << seq << "\tsize=" << size
                                              << "\theld=" << heldBytes << "\tlimit=" << channel_.heldBytes_.limit);
  }
  void protocolFailure(std::size_t payloadSize, uint32_t offset) override {
    LOG_DEBUG("P2PChannel::doRecvData" << "\t" << &channel_ << "\toffset > bodylen bodylen=" << payloadSize
                                       << " offset=" << offset);
    channel_.close(true);
  }
  void numbersAmbiguous(uint32_t nextSeq, uint32_t maxSeq) override {
    LOG_WARN("P2PChannel::doRecvData" << "\t" << &channel_ << "\tstream too far behind, numbers ambiguous. subid="
                                      << static_cast<unsigned>(subid_) << "\tnext=" << nextSeq << "\tmax=" << maxSeq
                                      << "\twindow=" << kSeqWindow);
    channel_.close(true);
  }

 private:
  P2PChannel& channel_;
  uint8_t subid_;
  DataStream& stream_;
  std::shared_ptr<asio::steady_timer> timer_;
};

// Takes every data packet, from the server or a peer, through the same steps: parse, pass on, then
// either straight to the hosts when it is unsequenced or into the stream of its sub-id.
void P2PChannel::doRecvData(const unsigned char* packet, std::size_t len, uint32_t source, bool viaMulticast) {
  DataPacketView view;
  if (!parseDataPacket(packet, len, view)) {
    LOG_WARN_LIMITED("P2PChannel::doRecvData" << "\t" << this << "\tshort packet. len=" << len
                                              << "\tsource=" << source);
    return;
  }
  // Passed on before any check below: duplicates and late copies too.
  if (view.passOn()) passOn(packet, len, source, viaMulticast);
  if (!view.sequenced()) {
    deliverLocal(view.payload, view.payloadSize, false);
    return;
  }
  // Checked before a stream can be created: the DataStream constructor reduces its number modulo
  // 6000, so a start packet numbered 6001 would otherwise open a stream at 1.
  if (view.seq >= kSeqModulus) {
    LOG_WARN_LIMITED("P2PChannel::doRecvData" << "\t" << this << "\tseq out of range. subid="
                                              << static_cast<unsigned>(view.subid) << "\tseq=" << view.seq
                                              << "\tsource=" << source);
    return;
  }
  auto found = streams_.find(view.subid);
  if (found == streams_.end()) {
    // Until its start packet has come, a stream's packets are only passed on.
    if (view.streamStart()) {
      // Built inside the map node, because a DataStream can be neither copied nor moved.
      // heldBytes_ is passed by reference: the channel's streams share one bound on held memory.
      auto made = streams_.emplace(std::piecewise_construct, std::forward_as_tuple(view.subid),
                                   std::forward_as_tuple(view.seq, view.startOffset, heldBytes_));
      // The rate counter keeps this address. Map nodes stay in place, and close removes the slot
      // before the node is freed.
      uint32_t* slot = &made.first->second.LatePackRate;
      rates_.add(slot);
      if (service_ && service_->options().fastRepair) made.first->second.enableFastRepair();
    }
    // Nothing of a start packet is delivered: it only sets the position. One numbered 5999 makes 0
    // the first number the hosts get bytes from.
    return;
  }
  // A repeated start packet must not reset a stream already under way.
  if (view.streamStart()) return;
  const unsigned char* payload = view.payload;
  // A depth and not a flag, since a delivery may lead back into the data path; only the outermost
  // call frees the streams that a close moved aside.
  ++dataDepth_;
  DataStream& stream = found->second;
  StreamEvents events(*this, view.subid, stream);
  // The clock is read only where the stream times its fills.
  const DataStream::Clock::time_point now =
      stream.fastRepair() ? DataStream::Clock::now() : DataStream::Clock::time_point();
  // The last argument lets fast repair tell the server's answer to a request from a gap that a
  // peer filled.
  stream.onPacket(view.seq, payload, view.payloadSize, events, now, source == P2PRoute::kServerSource);
  if (--dataDepth_ == 0) closedStreams_.clear();
}

void P2PChannel::passOn(const unsigned char* packet, std::size_t len, uint32_t source, bool viaMulticast) {
  if (!service_) return;
  // Fills a member list that is reused from packet to packet, which spares an allocation for each.
  passOnTargets(protocol_.routes(), protocol_.peers(), source, viaMulticast, passOnTargets_);
  if (passOnTargets_.empty()) return;
  const std::size_t size = kP2PHeaderSize + len;
  // The datagram is built once, header first and the packet unchanged behind it, and the same
  // buffer goes to each target.
  P2PService::Buffer datagram = service_->newMessage(protocol_.session(), protocol_.ownId(), P2P_DATA, size);
  std::memcpy(datagram.get() + kP2PHeaderSize, packet, len);
  const uint32_t counted = static_cast<uint32_t>(size);
  // A packet from the server goes to its targets in one batch of sends;
  // inside a read of peer datagrams it joins that read's batch.
  P2PService::SendBatch sends(*service_);
  for (const PassOnTarget& target : passOnTargets_) {
    P2PPeer& peer = *target.peer;
    switch (target.how) {
      case PassOnTarget::How::Group:
        if (service_->options().multicast) service_->send(datagram, size, service_->groupEndpoint());
        // Group bytes are counted on the channel, as they belong to no single peer; unicast bytes
        // are counted on the peer they went to.
        mcUpTotal_ += counted;
        rates_.count(&mcUpRate_, counted);
        break;
      case PassOnTarget::How::Unicast:
        service_->sendTo(datagram, size, peer.ip_, peer.port_);
        rates_.count(&peer.upRate_, counted);
        peer.upTotal_ += counted;
        break;
      // Nothing is sent to this peer here, yet it still counts below as one the packet was
      // forwarded to.
      case PassOnTarget::How::Reached:
        break;
    }
    ++peer.fwdPackets_;
  }
}

void P2PChannel::armRetry(uint8_t subid, std::chrono::seconds delay, uint32_t from, uint32_t to,
                          std::shared_ptr<asio::steady_timer> timer) {
  // A closed channel waits for nothing: its close has ended every wait.
  if (!started_) return;
  // Retry expiries pass their own timer back in, so a gap that stays open keeps using one timer.
  if (!timer) timer = newTimer();
  timer->expires_after(delay);
  auto self = shared_from_this();
  // timers_ holds the timer only weakly, so the handler's copy is what keeps it alive while it
  // waits. The range travels in the handler too, and the stream gets it back at expiry.
  timer->async_wait([self, timer, subid, from, to](const std::error_code& ec) {
    self->onRetryTimer(ec, timer, subid, from, to);
  });
}

void P2PChannel::onRetryTimer(const std::error_code& ec, const std::shared_ptr<asio::steady_timer>& timer,
                              uint8_t subid, uint32_t from, uint32_t to) {
  // After a close the stream is gone and the expiry ends here.
  if (ec || !started_) return;
  auto found = streams_.find(subid);
  if (found == streams_.end()) return;
  ++dataDepth_;
  StreamEvents events(*this, subid, found->second, timer);
  found->second.onRetryTimer(from, to, events);
  if (--dataDepth_ == 0) closedStreams_.clear();
}

void P2PChannel::armRepair(uint8_t subid, std::chrono::milliseconds delay, uint32_t round) {
  // A closed channel waits for nothing, as in armRetry.
  if (!started_) return;
  // One timer for each sub-id, owned by this map; the handler below therefore does not need to
  // hold it.
  std::shared_ptr<asio::steady_timer>& timer = repairTimers_[subid];
  if (!timer) timer = newTimer();
  // Arming again cancels the wait before: its completion sees the error.
  timer->expires_after(delay);
  auto self = shared_from_this();
  // An expiry already queued when the timer is armed again still arrives without an error. It
  // carries the older round, which the stream compares with its own and ignores.
  timer->async_wait([self, subid, round](const std::error_code& ec) { self->onRepairTimer(ec, subid, round); });
}

void P2PChannel::onRepairTimer(const std::error_code& ec, uint8_t subid, uint32_t round) {
  if (ec || !started_) return;
  auto found = streams_.find(subid);
  if (found == streams_.end()) return;
  ++dataDepth_;
  StreamEvents events(*this, subid, found->second);
  found->second.onRepairTimer(round, DataStream::Clock::now(), events);
  if (--dataDepth_ == 0) closedStreams_.clear();
}

std::shared_ptr<asio::steady_timer> P2PChannel::newTimer() {
  // Dead entries are swept only when the list has grown to the mark, and the mark is then set to
  // twice what is left, at least 64: a sweep that leaves 40 sets it to 80, one that leaves 10 to
  // 64. This keeps the cost of sweeping low per timer made.
  if (timers_.size() >= timersSweepAt_) {
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [](const std::weak_ptr<asio::steady_timer>& t) { return t.expired(); }),
                  timers_.end());
    timersSweepAt_ = std::max<std::size_t>(64, 2 * timers_.size());
  }
  auto timer = std::make_shared<asio::steady_timer>(ioService_);
  timers_.push_back(timer);
  return timer;
}

// ---- the protocol's wake ----------------------------------------------------------

void P2PChannel::rearmWake() {
  if (!started_) return;
  const std::optional<std::chrono::steady_clock::time_point> due = protocol_.nextWake();
  // The wait in place already fits, or none is wanted and none is armed. Callers can therefore
  // come here after each protocol call at little cost.
  if (due == wakeAt_) return;
  wakeAt_ = due;
  // Raised even when nothing is armed next, so that an expiry of the former wait that is already
  // queued is ignored.
  const uint64_t generation = ++wakeGeneration_;
  if (!due) {
    wake_.cancel();
    return;
  }
  // Arming again cancels the wait before: its completion sees the error.
  wake_.expires_at(*due);
  auto self = shared_from_this();
  wake_.async_wait([self, generation](const std::error_code& ec) { self->onWake(ec, generation); });
}

void P2PChannel::onWake(const std::error_code& ec, uint64_t generation) {
  if (ec || generation != wakeGeneration_ || !started_) return;
  // This wait is spent. If its time stayed here and the protocol asked for the same time again,
  // rearmWake would take it for armed and no wake would follow.
  wakeAt_.reset();
  protocol_.onWake(now(), *this);
  // The protocol's work may have led to a close; rearmWake then finds started_ false and arms
  // nothing.
  rearmWake();
}
