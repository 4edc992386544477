/*
 * Tracks the address, handshake state and traffic of one remote peer. The constructor registers
 * two rate slots with the RateCounter and the destructor takes them out; in between, received
 * datagrams update the counts and the last receive time, while hello answers and timeouts move the
 * state. Two helpers turn state and kind bits into display text.
 */
#include "mesh/P2PPeer.h"

#include "log/Log.h"
#include "metrics/RateCounter.h"
#include "wire/P2SCodec.h"

P2PPeer::P2PPeer(uint32_t id, uint32_t ip, uint16_t port, uint8_t type, RateCounter& rates, uint32_t nowSeconds)
    : id_(id),
      ip_(ip),
      port_(port),
      type_(type),
      lastRecvTime_(nowSeconds),
      lastReportTime_(nowSeconds),
      listedIp_(ip),
      rates_(rates) {
  rates_.add(&downRate_);
  rates_.add(&upRate_);
}

P2PPeer::~P2PPeer() {
  // The counter writes into the slots every second: they must not outlive
  // their members.
  rates_.remove(&downRate_);
  rates_.remove(&upRate_);
}

void P2PPeer::recordReceive(uint32_t len, const asio::ip::udp::endpoint& sender, uint32_t nowSeconds) {
  recordReceive(len, nowSeconds);
  const uint32_t ip = ipv4Number(sender.address());
  if (ip != 0 && sender.port() != 0) {
    ip_ = ip;
    port_ = sender.port();
  }
}

void P2PPeer::recordReceive(uint32_t len, uint32_t nowSeconds) {
  // len leaves out the 8 bytes in front of the sender id, so a len of 100 counts as 108.
  const uint32_t whole = len + 8;
  downTotal_ += whole;
  rates_.count(&downRate_, whole);
  lastRecvTime_ = nowSeconds;
}

void P2PPeer::onHelloRsp(uint64_t timestamp, uint64_t now) {
  if (!helloAnswered_) {
    // The cast keeps the low 16 bits: 70000 ms is stored as 4464.
    rtt_ = static_cast<uint16_t>(now - timestamp);
    helloAnswered_ = true;
  }
  state_ = kConnected;
}

void P2PPeer::helloTimeout() {
  LOG_WARN("P2PPeer::helloTimeout" << "\t" << "id=" << id_);
  rtt_ = 0;
  state_ = state_ == kConnecting ? kConnectTimeout : kKeepaliveTimeout;
  // Makes the protocol's next tick include a client peer in its status report.
  statusChanged_ = true;
}

const char* peerStateText(uint8_t state) {
  switch (state) {
    case P2PPeer::kConnecting:
      return "连接中";
    case P2PPeer::kConnected:
      return "已连接";
    case P2PPeer::kConnectTimeout:
      return "连接超时";
    case P2PPeer::kKeepaliveTimeout:
      return "KEEPALIVE 超时";
    case P2PPeer::kDisconnected:
      return "已断开";
    default:
      return "";
  }
}

// Joins the texts in table order: type 6 gives 组内 | 多播, and a type with none of the bits gives 普通.
std::string peerTypeText(uint8_t type) {
  static const struct {
    uint8_t bit;
    const char* text;
  } kBits[] = {{P2PPeer::kReserved, "保留"}, {P2PPeer::kInGroup, "组内"}, {P2PPeer::kMulticast, "多播"}};
  std::string text;
  for (const auto& b : kBits) {
    if ((type & b.bit) == 0) continue;
    if (!text.empty()) text += " | ";
    text += b.text;
  }
  return text.empty() ? "普通" : text;
}
