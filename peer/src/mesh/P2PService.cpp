#include "mesh/P2PService.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>

#if defined(_WIN32)
#include <mstcpip.h>
#include <winsock2.h>
#endif

#include "log/Log.h"
#include "net/SocketClose.h"
#include "wire/P2SCodec.h"

namespace {

using asio::ip::udp;

asio::ip::address_v4 addressOf(uint32_t ip) { return asio::ip::address_v4(ip); }

SessionTag tagOf(const asio::ip::tcp::endpoint& session) {
  return makeSessionTag(ipv4Number(session.address()), session.port());
}

/// The IPv4 interface of a link's local endpoint; any for an address that
/// has no IPv4 form, so that the system chooses.
asio::ip::address_v4 interfaceOf(const asio::ip::tcp::endpoint& local) {
  return asio::ip::address_v4(ipv4Number(local.address()));
}

std::string text(const udp::endpoint& ep) {
  std::ostringstream s;
  s << ep;
  return s.str();
}

#if defined(_WIN32)
// A Windows UDP socket reports "connection reset" on its next receive after
// a send to a port where nobody listens. On a mesh, peers come and go all
// the time: the report carries nothing useful and would end a receive with
// an error for every vanished peer, so it is switched off.
void ignoreConnectionReset(udp::socket& socket) {
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
             nullptr);
}
#endif

// Asks for kSocketRecvBuffer; the system may grant less (Linux: up to
// net.core.rmem_max), and then what it granted is logged. Linux reports
// twice the size asked for (its bookkeeping share included), Windows the
// size itself: either way a report below the size asked for is short.
void askRecvBuffer(udp::socket& socket, const char* which) {
  std::error_code ec;
  socket.set_option(udp::socket::receive_buffer_size(P2PService::kSocketRecvBuffer), ec);
  udp::socket::receive_buffer_size got;
  std::error_code readEc;
  socket.get_option(got, readEc);
  if (ec || readEc || got.value() < P2PService::kSocketRecvBuffer)
    LOG_INFO("P2PService::start" << "\t" << "receive buffer below the size asked for. socket=" << which
                                 << "\tasked=" << P2PService::kSocketRecvBuffer
                                 << "\tgot=" << (readEc ? -1 : got.value())
                                 << (ec ? "\terror=" + ec.message() : std::string()));
}

}  // namespace

P2PService::P2PService(asio::io_context& io) : P2PService(io, Options()) {}

P2PService::P2PService(asio::io_context& io, const Options& options)
    : ioService_(io),
      p2pSocket_(std::make_shared<udp::socket>(io)),
      mcSocket_(std::make_shared<udp::socket>(io)),
      mcGroup_(asio::ip::make_address_v4(kGroupAddress), kGroupPort),
      options_(options) {}

P2PService::~P2PService() {
  if (startCount_ > 0) closeSockets();
}

bool P2PService::start(const asio::ip::tcp::endpoint& local) {
  if (startCount_ > 0) {
    ++startCount_;
    return true;
  }
  if (!openUnicast()) return false;
  multicastUp_ = openMulticast(interfaceOf(local));
  if (!multicastUp_) cancelAndClose(*mcSocket_);
  ++startCount_;
  readCommand();
  if (multicastUp_) readMcCommand();
  return true;
}

bool P2PService::openUnicast() {
  std::error_code ec;
  p2pSocket_->open(udp::v4(), ec);
  if (ec) {
    LOG_FATAL("P2PService::start" << "\t" << "unable open udp socket.");
    return false;
  }
  bool bound = false;
  for (uint32_t port = kFirstPort; port <= kLastPort && !bound; ++port) {
    p2pSocket_->bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port)), ec);
    bound = !ec;
  }
  if (!bound) {
    LOG_FATAL("P2PService::start" << "\t" << "unable open bind p2p socket port.");
    cancelAndClose(*p2pSocket_);
    return false;
  }
#if defined(_WIN32)
  ignoreConnectionReset(*p2pSocket_);
#endif
  askRecvBuffer(*p2pSocket_, "unicast");
  // The receive loop drains queued datagrams without waiting.
  p2pSocket_->non_blocking(true, ec);
  return true;
}

bool P2PService::openMulticast(const asio::ip::address_v4& interface) {
  std::error_code ec;
  mcSocket_->open(udp::v4(), ec);
  if (ec) {
    LOG_FATAL("P2PService::start" << "\t" << "unable open mutlicast socket.");
    return false;
  }
  // Every client process on the machine binds the group port.
  mcSocket_->set_option(udp::socket::reuse_address(true), ec);
  if (ec) {
    LOG_FATAL("P2PService::start" << "\t" << "mcSocket_->set_option faild, " << ec.message());
    return false;
  }
  // Where the system allows it the socket is bound to the group itself, so
  // that it takes only what was sent to the group: what it receives counts
  // as coming from the LAN, and a datagram sent to this port from anywhere
  // must not. Windows binds no multicast address; there it is any-address.
#if defined(_WIN32)
  const asio::ip::address_v4 groupBind = asio::ip::address_v4::any();
#else
  const asio::ip::address_v4 groupBind = mcGroup_.address().to_v4();
#endif
  mcSocket_->bind(udp::endpoint(groupBind, kGroupPort), ec);
  if (ec) {
    LOG_FATAL("P2PService::start" << "\t" << "unable to bind udp address.");
    return false;
  }
  // Each datagram's destination tells the group's from any other, where the
  // bind does not (Windows).
  ec = mcReceiver_.enable(*mcSocket_);
  if (ec) {
    LOG_FATAL("P2PService::start" << "\t" << "mcSocket_->set_option(pktinfo, ec) faild, " << ec.message());
    return false;
  }
  p2pSocket_->set_option(asio::ip::multicast::outbound_interface(interface), ec);
  if (ec) {
    LOG_FATAL("P2PService::start" << "\t" << "p2pSocket_->set_option(obif, ec) faild, " << ec.message());
    return false;
  }
  mcSocket_->set_option(asio::ip::multicast::outbound_interface(interface), ec);
  if (ec) {
    LOG_FATAL("P2PService::start" << "\t" << "mcSocket_->set_option(obif, ec) faild, " << ec.message());
    return false;
  }
  mcSocket_->set_option(asio::ip::multicast::join_group(mcGroup_.address().to_v4(), interface), ec);
  if (ec) {
    LOG_FATAL("P2PService::start" << "\t" << "mcSocket_->set_option(jg, ec) faild, " << ec.message());
    return false;
  }
  mcSocket_->set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (ec) {
    LOG_FATAL("P2PService::start" << "\t"
                                  << "mcSocket_->set_option(asio::ip::multicast::enable_loopback(true), ec) faild, "
                                  << ec.message());
    return false;
  }
#if defined(_WIN32)
  ignoreConnectionReset(*mcSocket_);
#endif
  askRecvBuffer(*mcSocket_, "multicast");
  mcSocket_->non_blocking(true, ec);
  return true;
}

void P2PService::stop() {
  if (startCount_ <= 0) return;
  if (--startCount_ > 0) return;
  closeSockets();
}

void P2PService::stopAll() {
  if (startCount_ > 0) closeSockets();
}

void P2PService::closeSockets() {
  // What was asked for before the close goes out first.
  flushSends();
  cancelAndClose(*p2pSocket_);
  cancelAndClose(*mcSocket_);
  sessions_.clear();
  startCount_ = 0;
  multicastUp_ = false;
  ++openRound_;
}

uint16_t P2PService::localPort() const {
  std::error_code ec;
  const udp::endpoint local = p2pSocket_->local_endpoint(ec);
  return ec ? 0 : local.port();
}

bool P2PService::multicastActive() const { return options_.multicast && multicastUp_ && startCount_ > 0; }

// ---- sessions --------------------------------------------------------------

void P2PService::registerSession(const asio::ip::tcp::endpoint& session,
                                 std::shared_ptr<PeerDatagramReceiver> receiver) {
  const SessionKey key = sessionKeyOf(tagOf(session).data());
  if (receiver)
    sessions_[key] = std::move(receiver);
  else
    sessions_.erase(key);
}

void P2PService::removeSession(const asio::ip::tcp::endpoint& session) {
  sessions_.erase(sessionKeyOf(tagOf(session).data()));
}

// ---- receiving -------------------------------------------------------------

void P2PService::readCommand() {
  auto self = shared_from_this();
  const uint32_t round = openRound_;
#if defined(_WIN32)
  p2pSocket_->async_receive_from(
      asio::buffer(p2pIn_.data(0), kRecvBufferSize), p2pSender_,
      [self, round](const std::error_code& ec, std::size_t n) { self->handleRead(false, round, ec, n); });
#else
  p2pSocket_->async_wait(udp::socket::wait_read,
                         [self, round](const std::error_code& ec) { self->handleRead(false, round, ec, 0); });
#endif
}

void P2PService::readMcCommand() {
  auto self = shared_from_this();
  const uint32_t round = openRound_;
#if defined(_WIN32)
  // The completion brings the first datagram; the queue behind it is read
  // as the unicast socket's is.
  mcReceiver_.asyncReceive(*mcSocket_, mcIn_.data(0), kRecvBufferSize,
                           [self, round](const std::error_code& ec, std::size_t n, const udp::endpoint& sender,
                                         asio::ip::address_v4 destination) {
                             SendBatch batch(*self);
                             if (!ec && round == self->openRound_)
                               self->takeGroupDatagram(self->mcIn_.data(0), n, sender, destination);
                             self->handleRead(true, round, ec, 0);
                           });
#else
  mcSocket_->async_wait(udp::socket::wait_read,
                        [self, round](const std::error_code& ec) { self->handleRead(true, round, ec, 0); });
#endif
}

void P2PService::handleRead(bool group, uint32_t round, const std::error_code& ec, std::size_t n) {
  bool more = false;
  if (ec) {
    logReadError(group, ec);
  } else if (round == openRound_) {
    SendBatch batch(*this);
#if defined(_WIN32)
    // The unicast receive brought its first datagram (the group's
    // completion ran its own).
    if (!group) executeCommand(p2pSender_, p2pIn_.data(0), n, false);
    more = drain(round, group, kRecvBatch);
#else
    (void)n;
    more = drain(round, group, kRecvBatch + 1);
#endif
  }
  // Only the receive of the sockets open now goes on, and not after an abort.
  const udp::socket& socket = group ? *mcSocket_ : *p2pSocket_;
  if (round != openRound_ || ec == asio::error::operation_aborted || startCount_ < 1 || !socket.is_open()) return;
#if !defined(_WIN32)
  // The rest of a full queue is read in the next turn, after what else is
  // ready, without arming a wait (each arming costs the reactor a system
  // call, and the queue is known not to be empty).
  if (more) {
    auto self = shared_from_this();
    asio::post(ioService_, [self, group, round] { self->handleRead(group, round, std::error_code(), 0); });
    return;
  }
#endif
  (void)more;
  if (group)
    readMcCommand();
  else
    readCommand();
}

void P2PService::logReadError(bool group, const std::error_code& ec) {
  // Two lines, each limited on its own: a failing socket does not hide the
  // other's errors.
  if (group)
    LOG_WARN_LIMITED("P2PService::handleReadMcCommand" << "\t" << ec.message());
  else
    LOG_WARN_LIMITED("P2PService::handleReadCommand" << "\t" << ec.message());
}

bool P2PService::drain(uint32_t round, bool group, int budget) {
  udp::socket& socket = group ? *mcSocket_ : *p2pSocket_;
  BatchReceiver& in = group ? mcIn_ : p2pIn_;
  while (budget > 0) {
    // A handler may have stopped the service, and a start since may have
    // armed a receive of its own on the buffers.
    if (round != openRound_ || startCount_ < 1 || !socket.is_open()) return false;
    const std::size_t asked = std::min(static_cast<std::size_t>(budget), in.slots());
    std::error_code ec;
    const std::size_t got = in.receive(socket, asked, group ? &mcReceiver_ : nullptr, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec) {
      logReadError(group, ec);
      return false;
    }
    for (std::size_t i = 0; i < got; ++i) {
      if (round != openRound_ || startCount_ < 1 || !socket.is_open()) return false;
      if (group)
        takeGroupDatagram(in.data(i), in.size(i), in.sender(i), in.destination(i));
      else
        executeCommand(in.sender(i), in.data(i), in.size(i), false);
    }
    budget -= static_cast<int>(got);
    // Fewer than asked for: the queue was empty.
    if (got < asked) return false;
  }
  return true;
}

void P2PService::takeGroupDatagram(unsigned char* data, std::size_t n, const udp::endpoint& sender,
                                   const asio::ip::address_v4& destination) {
  // Through the group a sender's IP counts for a peer, so a datagram sent
  // to this host's group port from anywhere (Windows' group socket, bound
  // to every address, takes it too) must not pass as group traffic. No
  // peer sends there; it is dropped as it is where the socket is bound to
  // the group and never sees it.
  if (destination != mcGroup_.address().to_v4()) return;
  if (!options_.multicast) return;
  executeCommand(sender, data, n, true);
}

void P2PService::executeCommand(const udp::endpoint& sender, unsigned char* data, std::size_t n, bool viaMulticast) {
  P2PDatagramView view;
  switch (checkP2PDatagram(data, n, view)) {
    case P2PCheck::TooShort:
      LOG_WARN_LIMITED("P2PService::executeCommand" << "\t" << "p2p message too short. size=" << n);
      return;
    case P2PCheck::UnknownType:
      LOG_WARN_LIMITED("P2PService::executeCommand" << "\t" << "unknow p2p message.");
      return;
    case P2PCheck::LengthError:
      LOG_WARN_LIMITED("P2PService::executeCommand" << "\t" << "p2p message length error. type=" << getLe16(data + 1));
      return;
    case P2PCheck::BadTag:
      LOG_WARN_LIMITED("P2PService::executeCommand" << "\t" << "p2p message check session tag error. ");
      return;
    case P2PCheck::Ok:
      break;
  }
  auto it = sessions_.find(sessionKeyOf(view.tag));
  if (it == sessions_.end()) {
    LOG_WARN_LIMITED("P2PService::executeCommand" << "\t" << "p2p message can't find session event handler. ");
    return;
  }
  if (!p2pBodyLongEnough(view.type, n)) {
    LOG_WARN_LIMITED("P2PService::executeCommand" << "\t" << "p2p message too short. type=" << view.type
                                                  << "\tsize=" << n);
    return;
  }
  // Held: the receiver may remove its session (or every session, and with
  // it the last other reference to itself) as it runs.
  const std::shared_ptr<PeerDatagramReceiver> receiver = it->second;
  const unsigned char* body = data + kP2PSenderIdOffset;
  switch (view.type) {
    case P2P_HELLO:
      receiver->handleP2PHello(sender, body, view.len, viaMulticast);
      break;
    case P2P_BYE:
      receiver->handleP2PBye(sender, body, view.len, viaMulticast);
      break;
    case P2P_DATA:
      receiver->handleP2PData(sender, body, view.len, viaMulticast);
      break;
    case P2P_HELLORSP:
      receiver->handleP2PHelloRsp(sender, body, view.len, viaMulticast);
      break;
    default:
      break;
  }
}

// ---- sending ---------------------------------------------------------------

P2PService::Buffer P2PService::newMessage(const asio::ip::tcp::endpoint& session, uint32_t senderId, uint16_t type,
                                          std::size_t size) {
  if (size < kP2PHeaderSize) size = kP2PHeaderSize;
  Buffer buffer(new unsigned char[size]());
  encodeP2PHeader(buffer.get(), type, static_cast<uint32_t>(size), senderId, tagOf(session).data());
  return buffer;
}

void P2PService::send(const Buffer& buffer, std::size_t size, const udp::endpoint& to) {
  if (!buffer || !p2pSocket_->is_open()) return;
  if (to.address().is_multicast() && !multicastActive()) return;
  pending_.push_back({buffer, size, to});
  if (batchDepth_ == 0 || pending_.size() >= BatchSender::kMaxBatch) flushSends();
}

void P2PService::endBatch() {
  if (--batchDepth_ > 0) return;
  flushSends();
  // A call may hold a batch of its own (and add to the list): the list is
  // taken whole first.
  while (!afterBatch_.empty()) {
    std::vector<std::function<void()>> runs;
    runs.swap(afterBatch_);
    for (const std::function<void()>& run : runs) run();
    // The list's storage serves the next batch.
    runs.clear();
    if (afterBatch_.empty()) afterBatch_.swap(runs);
  }
}

void P2PService::afterBatch(std::function<void()> run) {
  if (batchDepth_ == 0) {
    run();
    return;
  }
  afterBatch_.push_back(std::move(run));
}

void P2PService::flushSends() {
  std::size_t next = 0;
  while (next < pending_.size() && p2pSocket_->is_open()) {
    if (asyncSends_ > 0) {
      sendLater(pending_[next++]);
      continue;
    }
    std::error_code ec;
    const std::size_t sent = sender_.send(*p2pSocket_, pending_.data() + next, pending_.size() - next, ec);
    next += sent;
    if (sent > 0) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again)
      sendLater(pending_[next++]);
    else
      handleSendMessage(pending_[next++].buffer, ec);
  }
  // What is left was asked for on sockets that have closed since: it goes
  // nowhere, as a send on closed sockets does.
  pending_.clear();
}

void P2PService::sendLater(const BatchSender::Datagram& datagram) {
  auto self = shared_from_this();
  ++asyncSends_;
  const Buffer& buffer = datagram.buffer;
  p2pSocket_->async_send_to(asio::buffer(buffer.get(), datagram.size), datagram.to,
                            [self, buffer](const std::error_code& ec, std::size_t) {
                              --self->asyncSends_;
                              self->handleSendMessage(buffer, ec);
                            });
}

void P2PService::sendTo(const Buffer& buffer, std::size_t size, uint32_t ip, uint16_t port) {
  send(buffer, size, udp::endpoint(addressOf(ip), port));
}

void P2PService::handleSendMessage(const Buffer&, const std::error_code& ec) {
  if (ec) LOG_WARN_LIMITED("P2PService::handleSendMessage" << "\t" << ec.message());
}

void P2PService::sendBytes(const std::vector<unsigned char>& datagram, const udp::endpoint& to) {
  Buffer buffer(new unsigned char[datagram.size()]);
  std::memcpy(buffer.get(), datagram.data(), datagram.size());
  send(buffer, datagram.size(), to);
}

void P2PService::sendBytes(const std::vector<unsigned char>& datagram, uint32_t ip, uint16_t port) {
  sendBytes(datagram, udp::endpoint(addressOf(ip), port));
}

void P2PService::sendP2PHello(const asio::ip::tcp::endpoint& session, uint32_t id, uint32_t ip, uint16_t port,
                              uint64_t timestamp) {
  LOG_DEBUG("P2PService::sendP2PHello" << "\t" << "id=" << id << "\taddr=" << text(udp::endpoint(addressOf(ip), port)));
  sendBytes(buildP2PHello(tagOf(session), id, timestamp), ip, port);
}

void P2PService::sendP2PGroupHello(const asio::ip::tcp::endpoint& session, uint32_t id, uint64_t timestamp) {
  if (!options_.multicast) return;
  const SessionTag tag = makeSessionTag(ipv4Number(session.address()), session.port(), true);
  sendBytes(buildP2PHello(tag, id, timestamp), mcGroup_);
}

void P2PService::sendP2PHelloRsp(const unsigned char* helloTag, uint32_t id, uint32_t ip, uint16_t port,
                                 uint64_t timestamp) {
  LOG_DEBUG("P2PService::sendP2PHelloRsp" << "\t" << "id=" << id
                                          << "\taddr=" << text(udp::endpoint(addressOf(ip), port)));
  sendBytes(buildP2PHelloRsp(helloTag, id, timestamp), ip, port);
}

void P2PService::sendP2PBye(const asio::ip::tcp::endpoint& session, uint32_t id, uint32_t ip, uint16_t port) {
  LOG_DEBUG("P2PService::sendP2PBye" << "\t" << "id=" << id);
  sendBytes(buildP2PBye(tagOf(session), id), ip, port);
}
