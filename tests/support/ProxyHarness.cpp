#include "ProxyHarness.h"

namespace vtest {

ProxyHarness::ProxyHarness(PortRangeList ranges)
    : proxy_(std::make_shared<ProxyService>(engine_.ioService(), manager_)) {
  proxy_->portRanges_ = std::move(ranges);
}

ProxyHarness::~ProxyHarness() { stop(); }

void ProxyHarness::start(uint16_t port) {
  proxy_->start(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  engine_.run();
}

bool ProxyHarness::stop() {
  if (!engine_.running()) return true;
  std::shared_ptr<ProxyService> proxy = proxy_;
  asio::post(engine_.ioService(), [proxy]() { proxy->stop(); });
  return engine_.shutdown(std::chrono::seconds(10));
}

}  // namespace vtest
