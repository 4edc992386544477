#include "engine/P2PController.h"

#include <exception>

#include <asio/post.hpp>
#include <system_error>

#include "config/ConfigFile.h"
#include "log/Log.h"
#include "engine/P2PManager.h"
#include "mesh/P2PService.h"
#include "proxy/ProxyService.h"
#include "metrics/RateCounter.h"

namespace {

// The I/O thread's event loop. A handler that throws must not end the
// thread (and with it the host process): log and go on.
void runEngine(const std::shared_ptr<asio::io_context>& io) {
  for (;;) {
    try {
      io->run();
      return;
    } catch (const std::exception& e) {
      LOG_FATAL("P2PController::run" << "\t" << e.what());
    } catch (...) {
      LOG_FATAL("P2PController::run" << "\t" << "unknow exception.");
    }
  }
}

// The stop left the aborted completions of the closed sockets and timers
// queued behind it. They hold the objects they belong to, and those hold the
// io_context, so they are run out here, on the closing thread now that the
// I/O thread has ended; none of them starts new work. The bound keeps a
// misbehaving handler from turning this into a loop.
void drainAfterStop(asio::io_context& io) {
  constexpr int kDrainLimit = 1000000;
  io.restart();
  for (int i = 0; i < kDrainLimit && io.poll_one() > 0; ++i) {
  }
}

}  // namespace

P2PController::P2PController() = default;
P2PController::~P2PController() = default;

P2PController& P2PController::instance() {
  static P2PController controller;
  return controller;
}

bool P2PController::isStarted() const { return ioService_ && ioThread_ && proxyService_; }

int P2PController::start(uint16_t port, const char* configPath) {
  if (isStarted()) return 0;
  if (!configPath) configPath = "./config";

  vlog::configure(configPath);
  LibrarySettings settings;
  settings.proxyPort = proxyPort_;
  settings.multicastEnabled = multicastEnabled_;
  settings.portRanges = portRanges_;
  if (readConfigFile(configPath, settings)) {
    proxyPort_ = settings.proxyPort;
    multicastEnabled_ = settings.multicastEnabled;
    portRanges_ = settings.portRanges;
  }

  try {
    ioService_ = std::make_shared<asio::io_context>();
    P2PManager& manager = P2PManager::instance();
    manager.start(ioService_);
    proxyService_ = std::make_shared<ProxyService>(ioService_);
    if (manager.p2pService_) manager.p2pService_->multicastEnabled_ = multicastEnabled_;
    if (!portRanges_.empty())
      proxyService_->portRanges_.insert(proxyService_->portRanges_.end(), portRanges_.begin(), portRanges_.end());
    else
      proxyService_->portRanges_.push_back(PortRange{6100, 6199});
    proxyService_->start(asio::ip::tcp::endpoint(listenAddress_, port != 0 ? port : proxyPort_));
    std::shared_ptr<asio::io_context> io = ioService_;
    ioThread_ = std::make_shared<std::thread>([io]() { runEngine(io); });
    RateCounter::instance().start(ioService_);
    return 1;
  } catch (const std::system_error& e) {
    LOG_FATAL("P2PController::start" << "\t" << e.code().message());
  } catch (const std::exception& e) {
    LOG_FATAL("P2PController::start" << "\t" << e.what());
  } catch (...) {
    LOG_FATAL("P2PController::start" << "\t" << "unknow exception.");
  }
  releaseAfterFailedStart();
  return -1;
}

void P2PController::releaseAfterFailedStart() {
  // No thread ever ran this engine: release it all so that the next start
  // builds a fresh one.
  proxyService_.reset();
  if (ioThread_) {
    ioService_->stop();
    ioThread_->join();
    ioThread_.reset();
  }
  P2PManager& manager = P2PManager::instance();
  if (manager.ioService_ == ioService_) manager.reset();
  ioService_.reset();
}

void P2PController::close() {
  if (!isStarted()) return;
  std::shared_ptr<ProxyService> proxy = proxyService_;
  std::shared_ptr<asio::io_context> io = ioService_;
  asio::post(*io, []() { RateCounter::instance().stop(); });
  asio::post(*io, [proxy]() { proxy->stop(); });
  asio::post(*io, []() { P2PManager::instance().stop(); });
  asio::post(*io, [io]() { io->stop(); });
  if (ioThread_->joinable()) ioThread_->join();
  drainAfterStop(*io);
  LOG_INFO("P2PController::close" << "\t" << "Server ended!");
  proxyService_.reset();
  ioThread_.reset();
  ioService_.reset();
}
