#include "ProxyHarness.h"

namespace vtest {

ProxyHarness::ProxyHarness(PortRangeList ranges)
    : io_(std::make_shared<asio::io_context>()), proxy_(std::make_shared<ProxyService>(io_)) {
  proxy_->portRanges_ = std::move(ranges);
}

ProxyHarness::~ProxyHarness() { stop(); }

void ProxyHarness::start(uint16_t port) {
  proxy_->start(port);
  std::shared_ptr<asio::io_context> io = io_;
  thread_ = std::thread([io]() { io->run(); });
}

void ProxyHarness::stop() {
  if (!thread_.joinable()) return;
  std::shared_ptr<ProxyService> proxy = proxy_;
  std::shared_ptr<asio::io_context> io = io_;
  asio::post(*io, [proxy]() { proxy->stop(); });
  asio::post(*io, [io]() { io->stop(); });
  thread_.join();
  // The completions of the closed sockets are queued behind the stop.
  io->restart();
  for (int i = 0; i < 100000 && io->poll_one() > 0; ++i) {
  }
}

}  // namespace vtest
