#include "engine/P2PController.h"

#include <exception>
#include <system_error>

#include <asio/post.hpp>

#include "config/ConfigFile.h"
#include "engine/Engine.h"
#include "engine/P2PManager.h"
#include "log/Log.h"
#include "mesh/P2PService.h"
#include "metrics/RateCounter.h"
#include "proxy/ProxyService.h"

P2PController::P2PController() = default;
P2PController::P2PController(const Options& options) : options_(options) {}
P2PController::~P2PController() { close(); }

P2PController& P2PController::instance() {
  static P2PController controller;
  return controller;
}

bool P2PController::isStarted() const { return engine_ && engine_->running() && proxyService_; }

asio::io_context* P2PController::ioService() const { return isStarted() ? &engine_->ioService() : nullptr; }

int P2PController::start(uint16_t port, const char* configPath) {
  if (isStarted()) return 0;
  if (!configPath) configPath = "./config";

  vlog::configure(configPath);
  LibrarySettings settings;
  settings.proxyPort = proxyPort_;
  settings.multicastEnabled = multicastEnabled_;
  settings.fastRepair = fastRepair_;
  settings.portRanges = portRanges_;
  if (readConfigFile(configPath, settings)) {
    proxyPort_ = settings.proxyPort;
    multicastEnabled_ = settings.multicastEnabled;
    fastRepair_ = settings.fastRepair;
    portRanges_ = settings.portRanges;
  }

  try {
    engine_ = std::make_unique<Engine>();
    asio::io_context& io = engine_->ioService();
    P2PManager& manager = P2PManager::instance();
    manager.start(io);
    proxyService_ = std::make_shared<ProxyService>(io);
    if (manager.p2pService_) {
      manager.p2pService_->multicastEnabled_ = multicastEnabled_;
      manager.p2pService_->fastRepair_ = fastRepair_;
    }
    if (!portRanges_.empty())
      proxyService_->portRanges_.insert(proxyService_->portRanges_.end(), portRanges_.begin(), portRanges_.end());
    else
      proxyService_->portRanges_.push_back(PortRange{6100, 6199});
    proxyService_->start(asio::ip::tcp::endpoint(options_.listenAddress, port != 0 ? port : proxyPort_));
    startIoThread();
    startRateCounter();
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

void P2PController::startIoThread() { engine_->run(); }

void P2PController::startRateCounter() {
  RateCounter::instance().start(engine_->ioService(), options_.ratePeriod);
}

void P2PController::releaseAfterFailedStart() {
  // The I/O thread, if it was started, is stopped first: what follows then
  // runs on this thread alone. The listener and every other object is closed
  // and released before its engine, so the next start builds a fresh one and
  // nothing keeps a port or a descriptor.
  if (engine_) engine_->stop();
  RateCounter::instance().stop();
  if (proxyService_) proxyService_->stop();
  proxyService_.reset();
  P2PManager& manager = P2PManager::instance();
  if (engine_ && manager.ioService_ == &engine_->ioService()) manager.reset();
  engine_.reset();
}

void P2PController::close() {
  if (!isStarted()) return;
  std::shared_ptr<ProxyService> proxy = proxyService_;
  asio::io_context& io = engine_->ioService();
  asio::post(io, []() { RateCounter::instance().stop(); });
  asio::post(io, [proxy]() { proxy->stop(); });
  asio::post(io, []() { P2PManager::instance().stop(); });
  proxy.reset();
  // The stops closed every socket and timer; the loop runs their aborted
  // completions and then runs out.
  if (!engine_->shutdown(kRunOutLimit))
    LOG_WARN("P2PController::close" << "\t" << "the event loop did not run out: stopped");
  LOG_INFO("P2PController::close" << "\t" << "Server ended!");
  proxyService_.reset();
  engine_.reset();
}
