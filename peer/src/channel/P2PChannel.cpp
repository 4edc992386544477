#include "channel/P2PChannel.h"

#include <asio/post.hpp>

#include "link/P2SConnection.h"
#include "log/Log.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PRoute.h"
#include "mesh/P2PService.h"
#include "metrics/RateCounter.h"
#include "wire/P2SCodec.h"
#include "wire/PkgHeader.h"

P2PChannel::P2PChannel(asio::io_context& io, const asio::ip::tcp::endpoint& server, std::shared_ptr<P2PService> service)
    : p2sConn_(std::make_shared<P2SConnection>(io)),
      peerList_(std::make_shared<P2PPeerList>()),
      route_(std::make_shared<P2PRoute>()),
      serverEndpoint_(server),
      sessionEndpoint_(server),
      ioService_(io),
      tickTimer_(io),
      service_(std::move(service)) {
  LOG_INFO("P2PChannel::P2PChannel" << "\t" << this);
}

P2PChannel::~P2PChannel() {
  LOG_INFO("P2PChannel::~P2PChannel" << "\t" << this);
  // Nothing holds the channel any more, the owner's table included (it may
  // be erasing this very entry): the owner is not called from here.
  removeFromOwner_ = nullptr;
  eventHandler_ = nullptr;
  close(true);
}

void P2PChannel::start() {
  if (started_) return;
  LOG_DEBUG("P2PChannel::start" << "\t" << this);
  auto self = shared_from_this();
  auto& h = p2sConn_->handlers_;
  h[S2P_LOGIN - kFirstServerType] = [self](unsigned char* b, std::size_t n) { return self->handleS2PLogin(b, n); };
  h[S2P_PEERLIST - kFirstServerType] = [self](unsigned char* b, std::size_t n) { return self->handleS2PPeerList(b, n); };
  h[S2P_ROUTE - kFirstServerType] = [self](unsigned char* b, std::size_t n) { return self->handleS2PRoute(b, n); };
  h[S2P_DATA - kFirstServerType] = [self](unsigned char* b, std::size_t n) { return self->handleS2PData(b, n); };
  // What these two carry is not settled: accepted and ignored.
  h[0x4005 - kFirstServerType] = [](unsigned char*, std::size_t) { return 0; };
  h[0x4006 - kFirstServerType] = [](unsigned char*, std::size_t) { return 0; };
  h[S2P_RAW - kFirstServerType] = [self](unsigned char* b, std::size_t n) { return self->handleS2PRaw(b, n); };
  p2sConn_->errorHandler_ = [self](const std::error_code&) { self->close(true); };
  p2sConn_->start(serverEndpoint_, [self](const std::error_code& ec) { self->onServerConnected(ec); });
  RateCounter::instance().add(&mcUpRate_, &mcUpRate_);
  started_ = true;
}

void P2PChannel::onServerConnected(const std::error_code& ec) {
  if (!started_) return;
  if (ec) {
    close(true);
    return;
  }
  if (!service_ || !service_->start(p2sConn_->localEndpoint())) {
    close(true);
    return;
  }
  serviceStarted_ = true;
  p2sConn_->sendLogin(service_->localPort());
}

void P2PChannel::close(bool force) {
  if (!started_) return;
  if (!force && !localConns_.empty()) return;
  LOG_DEBUG("P2PChannel::close" << "\t" << this);
  // During destruction no shared reference can be made any more.
  std::shared_ptr<P2PChannel> self = weak_from_this().lock();
  p2sConn_->handlers_.fill(nullptr);
  p2sConn_->errorHandler_ = nullptr;
  if (service_) {
    service_->removeSession(sessionEndpoint_);
    if (serviceStarted_) service_->stop();
  }
  serviceStarted_ = false;
  if (removeFromOwner_ && removeFromOwner_(serverEndpoint_) > 0 && eventHandler_ && self) eventHandler_(1, self);
  RateCounter::instance().remove(&mcUpRate_);
  p2sConn_->close();
  tickTimer_.cancel();
  for (auto& entry : localConns_)
    if (entry.second.onClose) asio::post(ioService_, entry.second.onClose);
  localConns_.clear();
  started_ = false;
}

void P2PChannel::setP2SProxyFilter(const std::shared_ptr<BaseProxyFilter>& filter) {
  LOG_DEBUG("P2PChannel::setP2SProxyFilter" << "\t" << this);
  p2sConn_->filter_ = filter;
}

void P2PChannel::setLocalCloseHandler(P2PProxyConn* conn, CloseHandler handler) {
  localConns_[conn].onClose = std::move(handler);
}

void P2PChannel::setLocalDataHandler(P2PProxyConn* conn, DataHandler handler) {
  localConns_[conn].onData = std::move(handler);
}

void P2PChannel::removeLocal(P2PProxyConn* conn) { localConns_.erase(conn); }

void P2PChannel::deliverLocal(const unsigned char* data, std::size_t n, bool continued) {
  if (n == 0) return;
  // A handler may remove its own entry (a header error posts the close,
  // but a connection may also leave at once): walk a copy of the handlers.
  std::vector<DataHandler> handlers;
  handlers.reserve(localConns_.size());
  for (auto& entry : localConns_)
    if (entry.second.onData) handlers.push_back(entry.second.onData);
  for (auto& handler : handlers) handler(const_cast<unsigned char*>(data), n, continued);
}

int P2PChannel::handleS2PLogin(unsigned char* body, std::size_t len) {
  S2PLoginBody login;
  if (!parseS2PLogin(body, len, login)) return 0;
  LOG_DEBUG("P2PChannel::handleS2PLogin" << "\t" << this << "\tid=" << login.id
                                         << "\tretCode=" << static_cast<unsigned>(login.retCode));
  peerId_ = login.id;
  std::function<void()> handler = std::move(loginHandler_);
  loginHandler_ = nullptr;
  if (handler) handler();
  std::shared_ptr<P2PChannel> self = shared_from_this();
  if (eventHandler_) eventHandler_(0, self);
  return 0;
}

int P2PChannel::handleS2PPeerList(unsigned char*, std::size_t) { return 0; }
int P2PChannel::handleS2PRoute(unsigned char*, std::size_t) { return 0; }
int P2PChannel::handleS2PData(unsigned char*, std::size_t) { return 0; }

int P2PChannel::handleS2PRaw(unsigned char* body, std::size_t len) {
  LOG_DEBUG("P2PChannel::handleS2PRaw" << "\t" << this);
  deliverLocal(body, len, false);
  return 0;
}

int P2PChannel::handleP2PHello(const asio::ip::udp::endpoint&, unsigned char*, std::size_t, bool) { return 0; }
int P2PChannel::handleP2PHelloRsp(const asio::ip::udp::endpoint&, unsigned char*, std::size_t, bool) { return 0; }
int P2PChannel::handleP2PBye(const asio::ip::udp::endpoint&, unsigned char*, std::size_t, bool) { return 0; }
int P2PChannel::handleP2PData(const asio::ip::udp::endpoint&, unsigned char*, std::size_t, bool) { return 0; }
void P2PChannel::doRecvData(unsigned char*, std::size_t, uint32_t, bool, bool) {}
void P2PChannel::peerHello(const std::shared_ptr<P2PPeer>&, bool, const std::shared_ptr<asio::steady_timer>&, int) {}
void P2PChannel::sendMCHello() {}
