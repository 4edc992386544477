#pragma once
// Runs a ProxyService the way the controller does: created and started on
// the test's thread, then served by an engine's I/O thread; stopped by
// posting its stop and letting the engine's loop run out. Its channel-served
// connections get their channels from a manager of the harness's own.
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "config/PortRange.h"
#include "engine/Engine.h"
#include "engine/P2PManager.h"
#include "metrics/RateCounter.h"
#include "proxy/ProxyService.h"

namespace vtest {

class ProxyHarness {
 public:
  /// What the manager and the proxy are built with.
  struct Setup {
    PortRangeList ranges{PortRange{6100, 6199}};
    P2PManager::Options manager;
    P2PManager::ConnectorFactory connectors;
  };

  ProxyHarness();
  explicit ProxyHarness(PortRangeList ranges);
  ~ProxyHarness();
  ProxyHarness(const ProxyHarness&) = delete;
  ProxyHarness& operator=(const ProxyHarness&) = delete;

  /// Before start: a manager and a proxy built with setup replace those
  /// built so far.
  void rebuild(const Setup& setup);
  /// Starts listening on 127.0.0.1:port and starts the I/O thread.
  void start(uint16_t port = 0);
  /// ProxyService::stop on the I/O thread; waits until the loop has run
  /// out and its thread has ended. False when it did not run out in time.
  bool stop();

  uint16_t port() const { return proxy_->listenPort(); }
  const std::shared_ptr<ProxyService>& proxy() const { return proxy_; }
  asio::io_context& io() { return engine_.ioService(); }
  P2PManager& manager() { return *manager_; }

  /// Runs f on the I/O thread and returns its result (bounded wait).
  template <typename F>
  auto onIo(F f) -> decltype(f()) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = task->get_future();
    asio::post(io(), [task]() { (*task)(); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      throw std::runtime_error("the I/O thread did not run the task in time");
    return result.get();
  }

  std::size_t connCount() {
    return onIo([this]() { return proxy_->connections().size(); });
  }

 private:
  /// Outlives the engine, whose unrun handlers may still hold channels and
  /// peers as they are destroyed.
  RateCounter rates_;
  Engine engine_;
  std::unique_ptr<P2PManager> manager_;
  std::shared_ptr<ProxyService> proxy_;
};

}  // namespace vtest
