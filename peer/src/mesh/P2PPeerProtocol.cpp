#include "mesh/P2PPeerProtocol.h"

#include <algorithm>

#include "log/Log.h"
#include "mesh/P2PSenderCheck.h"
#include "wire/LittleEndian.h"
#include "wire/P2PDatagram.h"
#include "wire/P2SCodec.h"

P2PPeerProtocol::P2PPeerProtocol(const void* logId, const asio::ip::tcp::endpoint& server, RateCounter& rates,
                                 const Timing& timing)
    : logId_(logId), timing_(timing), session_(server), peers_(rates) {
  // A wake runs what is due at its time: a period of zero would be due again
  // at once, for ever.
  timing_.tickPeriod = std::max<std::chrono::steady_clock::duration>(timing_.tickPeriod, std::chrono::milliseconds(1));
}

// ---- server tables -----------------------------------------------------------

void P2PPeerProtocol::onPeerList(const S2PPeerListBody& list, const MeshNow& now, Sink& sink) {
  if (list.action == kS2PActionFull) peers_.clearUnreserved();
  bool added = false;
  std::size_t refused = 0;
  for (const S2PPeerEntry& entry : list.entries) {
    if (entry.op == kS2POpRemove) {
      const std::shared_ptr<P2PPeer> gone = peers_.delPeer(entry.id, true);
      if (gone) sink.sendBye(session_, gone->ip_, gone->port_);
      continue;
    }
    uint8_t type = entry.op == kS2POpAddReserved ? P2PPeer::kReserved : 0;
    if (entry.id > P2PPeer::kLastServerId) {
      type = static_cast<uint8_t>(type | P2PPeer::kInGroup);
    } else {
      // A server node: its address and port tag this channel's datagrams.
      session_ = asio::ip::tcp::endpoint(asio::ip::address_v4(entry.ip), entry.port);
      sink.sessionListed(session_);
    }
    const auto result = peers_.addPeer(entry.id, entry.ip, entry.port, type, now.seconds);
    const std::shared_ptr<P2PPeer>& peer = result.second;
    if (!peer) {
      ++refused;
      continue;
    }
    if (result.first) {
      added = true;
    } else {
      peer->type_ = static_cast<uint8_t>(peer->type_ | type);
      if (peer->ip_ != entry.ip || peer->port_ != entry.port) {
        peer->ip_ = entry.ip;
        peer->port_ = entry.port;
      }
      peer->listedIp_ = entry.ip;
      if (peer->state_ > P2PPeer::kConnected) peer->state_ = P2PPeer::kConnecting;
    }
    if (entry.id > P2PPeer::kLastServerId) takeSeenAddress(*peer, now);
    hello(peer, 0, now, sink);
  }
  if (refused > 0) {
    refusedPeerEntries_ += refused;
    LOG_WARN("P2PChannel::handleS2PPeerList" << "\t" << logId_ << "\tpeers at their bound, entries refused="
                                             << refused << "\tlimit=" << P2PPeerList::kMaxPeers);
  }
  if (added) sink.sendGroupHello(session_, now.helloMillis);
}

void P2PPeerProtocol::restartTick(const MeshNow& now) { tickDue_ = dueIn(timing_.tickPeriod, now); }

void P2PPeerProtocol::onRoutes(const S2PRouteBody& table) {
  if (table.action == kS2PActionFull) routes_.clearRoutes();
  std::size_t refused = 0;
  for (const S2PRouteEntry& entry : table.entries) {
    if (entry.op == kS2POpRemove)
      routes_.delRoute(entry.source, entry.target);
    else if (!routes_.addRoute(entry.source, entry.target))
      ++refused;
  }
  if (refused > 0) {
    refusedRouteEntries_ += refused;
    LOG_WARN("P2PChannel::handleS2PRoute" << "\t" << logId_ << "\troutes at their bound, entries refused=" << refused
                                          << "\tlimit=" << P2PRoute::kMaxRules);
  }
}

// ---- peer datagrams ----------------------------------------------------------
//
// data starts at datagram byte 8: sender id (0-3), session tag (4-11), 4
// zero bytes (12-15), then the body (16-). The service delivers only
// datagrams long enough for their type; the checks below keep a direct
// caller from making the protocol read past the end all the same.

namespace {

constexpr std::size_t kIdSize = 4;
constexpr std::size_t kTagAt = kP2PTagOffset - kP2PSenderIdOffset;    // 4
constexpr std::size_t kBodyAt = kP2PBodyOffset - kP2PSenderIdOffset;  // 16
static_assert(kBodyAt == P2PPeerProtocol::kDataAt, "data datagrams carry their packet after the padding");
/// Sender id, tag, padding and the 8-byte timestamp.
constexpr std::size_t kHelloLen = kP2PHelloSize - kP2PSenderIdOffset;  // 24
/// The last tag byte: 'M' for a multicast hello and its answer.
constexpr std::size_t kTagKindAt = kTagAt + kSessionTagSize - 1;  // 11

P2PWhere whereOf(const P2PPeer& peer) {
  P2PWhere where;
  where.ip = peer.ip_;
  where.port = peer.port_;
  where.listedIp = peer.listedIp_;
  where.groupIp = peer.groupIp_;
  where.connected = peer.state_ == P2PPeer::kConnected;
  return where;
}

P2PSource sourceOf(const asio::ip::udp::endpoint& sender, bool viaMulticast) {
  P2PSource source;
  source.ip = ipv4Number(sender.address());
  source.port = sender.port();
  source.viaGroup = viaMulticast;
  return source;
}

}  // namespace

void P2PPeerProtocol::onHello(const Datagram& d, const MeshNow& now, Sink& sink) {
  const asio::ip::udp::endpoint& sender = d.from;
  if (d.len < kHelloLen) {
    LOG_WARN_LIMITED("P2PChannel::handleP2PHello" << "\t" << logId_ << "\tshort datagram. len=" << d.len);
    return;
  }
  const uint32_t id = getLe32(d.data);
  // Our own multicast hello, looped back by the group.
  if (id == ownId_) return;
  const uint8_t kind = d.viaGroup ? P2PPeer::kMulticast : 0;
  LOG_DEBUG("P2PChannel::handleP2PHello" << "\t" << logId_ << "\tid=" << id << "\taddr=" << sender
                                         << "\ttype=" << static_cast<unsigned>(kind));
  const std::shared_ptr<P2PPeer> peer = peers_.findPeer(id);
  // A peer we are not connected to, greeting from an address our hellos
  // did not go to (a NAT's port for this flow): it is greeted back there.
  bool greetBack = false;
  if (peer) {
    if (!P2PSenderCheck::mayMove(whereOf(*peer), sourceOf(sender, d.viaGroup))) {
      refuse("hello", *peer, d);
      return;
    }
    if (d.viaGroup) peer->groupIp_ = ipv4Number(sender.address());
    greetBack = !d.viaGroup && peer->state_ != P2PPeer::kConnected &&
                (peer->ip_ != ipv4Number(sender.address()) || peer->port_ != sender.port());
    peer->recordReceive(static_cast<uint32_t>(d.len), sender, now.seconds);
    peer->type_ = static_cast<uint8_t>(peer->type_ | kind);
  } else if (!d.viaGroup) {
    rememberUnlistedHello(id, sender, now);
  }
  sink.sendHelloAnswer(d.data + kTagAt, ipv4Number(sender.address()), sender.port(), getLe64(d.data + kBodyAt));
  if (greetBack && peer->ip_ != 0 && peer->port_ != 0) {
    LOG_DEBUG("P2PChannel::greetBack" << "\t" << logId_ << "\tid=" << id << "\taddr=" << sender);
    peer->helloAnswered_ = false;
    sink.sendHello(session_, peer->ip_, peer->port_, now.helloMillis);
  }
}

void P2PPeerProtocol::refuse(const char* type, const P2PPeer& peer, const Datagram& d) {
  ++refusedDatagrams_;
  LOG_DEBUG_LIMITED("P2PChannel::refuse" << "\t" << logId_ << "\t" << type << "\tid=" << peer.id_
                                         << "\taddr=" << d.from << (d.viaGroup ? "\tMC" : "") << "\tpeer="
                                         << asio::ip::udp::endpoint(asio::ip::address_v4(peer.ip_), peer.port_)
                                         << "\trefused=" << refusedDatagrams_);
}

void P2PPeerProtocol::rememberUnlistedHello(uint32_t id, const asio::ip::udp::endpoint& from, const MeshNow& now) {
  if (unlistedHellos_.size() >= kMaxUnlistedHellos && unlistedHellos_.count(id) == 0) {
    // Full: the oldest goes (one pass over a bounded map, only when full).
    unlistedHellos_.erase(std::min_element(
        unlistedHellos_.begin(), unlistedHellos_.end(),
        [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
  }
  unlistedHellos_[id] = SeenHello{from, now.seconds};
}

void P2PPeerProtocol::takeSeenAddress(P2PPeer& peer, const MeshNow& now) {
  auto seen = unlistedHellos_.find(peer.id_);
  if (seen == unlistedHellos_.end()) return;
  const SeenHello hello = seen->second;
  unlistedHellos_.erase(seen);
  // Only the port is taken, and only from the listed address: the server
  // saw the peer there.
  if (now.seconds - hello.at > kUnlistedHelloSeconds || ipv4Number(hello.from.address()) != peer.ip_ ||
      hello.from.port() == 0 || hello.from.port() == peer.port_)
    return;
  LOG_DEBUG("P2PChannel::takeSeenAddress" << "\t" << logId_ << "\tid=" << peer.id_ << "\tlisted=" << peer.port_
                                          << "\tseen=" << hello.from);
  peer.port_ = hello.from.port();
}

void P2PPeerProtocol::onHelloAnswer(const Datagram& d, const MeshNow& now) {
  if (d.len < kHelloLen) {
    LOG_WARN_LIMITED("P2PChannel::handleP2PHelloRsp" << "\t" << logId_ << "\tshort datagram. len=" << d.len);
    return;
  }
  const uint32_t id = getLe32(d.data);
  if (id == ownId_) return;
  const uint8_t kind = d.data[kTagKindAt] == kSessionMulticast ? P2PPeer::kMulticast : 0;
  LOG_DEBUG("P2PChannel::handleP2PHelloRsp" << "\t" << logId_ << "\tid=" << id
                                            << "\ttype=" << static_cast<unsigned>(kind) << "\taddr=" << d.from);
  // An answer is no traffic: the peer's address and receive time stay.
  if (const std::shared_ptr<P2PPeer> peer = peers_.findPeer(id)) {
    if (!P2PSenderCheck::mayAnswerFor(whereOf(*peer), sourceOf(d.from, d.viaGroup))) {
      refuse("hello answer", *peer, d);
      return;
    }
    peer->statusChanged_ = true;
    peer->type_ = static_cast<uint8_t>(peer->type_ | kind);
    peer->onHelloRsp(getLe64(d.data + kBodyAt), now.helloMillis);
  }
}

void P2PPeerProtocol::onBye(const Datagram& d) {
  if (d.len < kIdSize) {
    LOG_WARN_LIMITED("P2PChannel::handleP2PBye" << "\t" << logId_ << "\tshort datagram. len=" << d.len);
    return;
  }
  const uint32_t id = getLe32(d.data);
  if (id == ownId_) return;
  LOG_DEBUG("P2PChannel::handleP2PBye" << "\t" << logId_ << "\tid=" << id);
  if (const std::shared_ptr<P2PPeer> peer = peers_.findPeer(id)) {
    if (!P2PSenderCheck::mayActFor(whereOf(*peer), sourceOf(d.from, d.viaGroup))) {
      refuse("bye", *peer, d);
      return;
    }
    if (peer->state_ < P2PPeer::kDisconnected) peer->statusChanged_ = true;
    peer->state_ = P2PPeer::kDisconnected;
  }
}

P2PPeer* P2PPeerProtocol::onData(const Datagram& d, const MeshNow& now) {
  if (d.len < kBodyAt + kDataPacketHeadSize) {
    LOG_WARN_LIMITED("P2PChannel::handleP2PData" << "\t" << logId_ << "\tshort datagram. len=" << d.len);
    return nullptr;
  }
  const uint32_t id = getLe32(d.data);
  if (id == ownId_) return nullptr;
  // Data is taken from group peers only.
  const std::shared_ptr<P2PPeer> peer = peers_.findPeer(id);
  if (!peer || (peer->type_ & P2PPeer::kInGroup) == 0) return nullptr;
  // From where the peer is only; data never moves it.
  if (!P2PSenderCheck::mayActFor(whereOf(*peer), sourceOf(d.from, d.viaGroup))) {
    refuse("data", *peer, d);
    return nullptr;
  }
  const unsigned char* packet = d.data + kBodyAt;
  LOG_DEBUG("P2PChannel::handleP2PData" << "\t" << logId_ << "\tsubid=" << static_cast<unsigned>(packet[1])
                                        << "\tflags=" << static_cast<unsigned>(packet[0])
                                        << "\tseq=" << getLe32(packet + 2) << (d.viaGroup ? "\tMC" : " "));
  ++peer->rxPackets_;
  peer->recordReceive(static_cast<uint32_t>(d.len), now.seconds);
  // Held by the table: valid until the table next changes.
  return peer.get();
}

// ---- hello exchanges and the tick ------------------------------------------------

void P2PPeerProtocol::hello(const std::shared_ptr<P2PPeer>& peer, int count, const MeshNow& now, Sink& sink) {
  if (peer->port_ == 0 || peer->ip_ == 0) {
    LOG_WARN("P2PChannel::peerHello" << "\t" << logId_ << "\tZERO id=" << peer->id_ << "\tip=" << peer->ip_
                                     << "\tport=" << peer->port_);
    return;
  }
  const int n = count + 1;
  if (count > 0) {
    // A retry ends the exchange once the peer is connected or answered.
    if (peer->state_ == P2PPeer::kConnected || peer->helloAnswered_ || peer->state_ >= P2PPeer::kDisconnected)
      return;
    if (n > kMaxHellos) {
      peer->helloTimeout();
      return;
    }
  }
  peer->helloAnswered_ = false;
  sink.sendHello(session_, peer->ip_, peer->port_, now.helloMillis);
  // 1 s after the first three hellos, 2 s after the next three: hellos at
  // 0, 1, 2, 3, 5 and 7 s, and the exchange gives up at 9 s. Each is due
  // from the hello just sent.
  exchanges_.emplace(dueIn(std::chrono::seconds(1 << (n / 4)), now), Exchange{peer, n});
}

void P2PPeerProtocol::tick(const MeshNow& now, Sink& sink) {
  std::vector<PeerStatus> records;
  std::vector<uint32_t> expired;
  for (const std::shared_ptr<P2PPeer>& peer : peers_.allPeers()) {
    if (peer->statusChanged_ && peer->id_ > P2PPeer::kLastServerId) {
      PeerStatus status;
      status.peerId = peer->id_;
      // A peer reached through the LAN group and not given up on reports 5.
      const bool lan = (peer->type_ & P2PPeer::kMulticast) != 0 && peer->state_ <= P2PPeer::kConnected;
      status.state = lan ? 5 : peer->state_;
      status.rtt = peer->rtt_;
      status.interval = now.seconds - peer->lastReportTime_;
      status.recvPackets = peer->rxPackets_;
      status.forwardPackets = peer->fwdPackets_;
      records.push_back(status);
      peer->lastReportTime_ = now.seconds;
      peer->rxPackets_ = 0;
      peer->fwdPackets_ = 0;
      peer->statusChanged_ = false;
    }
    if (peer->state_ == P2PPeer::kConnected)
      hello(peer, 0, now, sink);
    else if ((peer->type_ & P2PPeer::kReserved) == 0 && now.seconds - peer->lastRecvTime_ > kPeerExpirySeconds)
      expired.push_back(peer->id_);
  }
  if (!records.empty()) sink.reportStatus(records);
  for (uint32_t id : expired) peers_.delPeer(id, true);
  // The next round is due a period after this one ran.
  tickDue_ = dueIn(timing_.tickPeriod, now);
}

std::optional<std::chrono::steady_clock::time_point> P2PPeerProtocol::nextWake() const {
  std::optional<std::chrono::steady_clock::time_point> at;
  if (!exchanges_.empty()) at = exchanges_.begin()->first.first;
  if (tickDue_ && (!at || tickDue_->first < *at)) at = tickDue_->first;
  return at;
}

void P2PPeerProtocol::onWake(const MeshNow& now, Sink& sink) {
  // What a step arms is due at least a second (or a period) later: the loop
  // ends with the waits that were due.
  for (;;) {
    const bool exchangeFirst = !exchanges_.empty() && (!tickDue_ || exchanges_.begin()->first < *tickDue_);
    if (exchangeFirst && exchanges_.begin()->first.first <= now.at) {
      const Exchange step = std::move(exchanges_.begin()->second);
      exchanges_.erase(exchanges_.begin());
      hello(step.peer, step.sent, now, sink);
    } else if (!exchangeFirst && tickDue_ && tickDue_->first <= now.at) {
      tickDue_.reset();
      tick(now, sink);
    } else {
      return;
    }
  }
}

void P2PPeerProtocol::close() {
  exchanges_.clear();
  tickDue_.reset();
  unlistedHellos_.clear();
}
