/*
 * Builds a manager and a proxy on one engine's I/O service, has the proxy listen before the engine
 * runs, and stops it through a posted handler.
 */
#include "ProxyHarness.h"

namespace vtest {

ProxyHarness::ProxyHarness() { rebuild(Setup()); }

ProxyHarness::ProxyHarness(PortRangeList ranges) {
  Setup setup;
  setup.ranges = std::move(ranges);
  rebuild(setup);
}

void ProxyHarness::rebuild(const Setup& setup) {
  // The proxy is built on *manager_, so this reference to it goes before the manager is replaced.
  proxy_.reset();
  manager_ = std::make_unique<P2PManager>(engine_.ioService(), rates_, setup.manager, setup.connectors);
  proxy_ = std::make_shared<ProxyService>(engine_.ioService(), *manager_, setup.ranges);
}

ProxyHarness::~ProxyHarness() { stop(); }

void ProxyHarness::start(uint16_t port) {
  proxy_->start(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  engine_.run();
}

bool ProxyHarness::stop() {
  if (!engine_.running()) return true;
  // The handler's own copy keeps the proxy alive until it has run.
  std::shared_ptr<ProxyService> proxy = proxy_;
  asio::post(engine_.ioService(), [proxy]() { proxy->stop(); });
  return engine_.shutdown(std::chrono::seconds(10));
}

}  // namespace vtest
