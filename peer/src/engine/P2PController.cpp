#include "engine/P2PController.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <string>
#include <system_error>

#include <asio/post.hpp>

#include "config/ConfigFile.h"
#include "engine/Engine.h"
#include "engine/P2PManager.h"
#include "log/Log.h"
#include "mesh/P2PService.h"
#include "proxy/ProxyService.h"

namespace {

/// The start line's account of the configuration: the file read, or every
/// path tried (each once) when none could be read.
std::string configText(bool read, const char* path, const std::vector<std::string>& tried) {
  if (read) return std::string("config=") + path;
  std::vector<std::string> paths;
  for (const std::string& p : tried)
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  std::string text = "config=none\ttried=";
  for (std::size_t i = 0; i < paths.size(); ++i) text += (i > 0 ? ", " : "") + paths[i];
  return text;
}

std::string rangesText(const PortRangeList& ranges) {
  std::ostringstream s;
  for (std::size_t i = 0; i < ranges.size(); ++i) s << (i > 0 ? "," : "") << ranges[i].low << "-" << ranges[i].high;
  return s.str();
}

}  // namespace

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
  const bool configRead = readConfigFile(configPath, settings);
  if (configRead) {
    proxyPort_ = settings.proxyPort;
    multicastEnabled_ = settings.multicastEnabled;
    fastRepair_ = settings.fastRepair;
    portRanges_ = settings.portRanges;
  }

  try {
    engine_ = std::make_unique<Engine>();
    asio::io_context& io = engine_->ioService();
    P2PManager& manager = P2PManager::instance();
    manager.start(io, rates_);
    proxyService_ = std::make_shared<ProxyService>(io, manager);
    if (manager.p2pService_) {
      manager.p2pService_->multicastEnabled_ = multicastEnabled_;
      manager.p2pService_->fastRepair_ = fastRepair_;
    }
    if (!portRanges_.empty())
      proxyService_->portRanges_.insert(proxyService_->portRanges_.end(), portRanges_.begin(), portRanges_.end());
    else
      proxyService_->portRanges_.push_back(PortRange{6100, 6199});
    const uint16_t asked = port != 0 ? port : proxyPort_;
    proxyService_->start(asio::ip::tcp::endpoint(options_.listenAddress, asked));
    // Read before the I/O thread runs: the listener is its from then on.
    const uint16_t got = proxyService_->listenPort();
    startIoThread();
    startRateCounter();
    LOG_INFO("P2PController::start" << "\t" << "Velinor " << VELINOR_VERSION_TEXT << " started\t"
                                    << configText(configRead, configPath, configPathsTried_)
                                    << "\tport asked=" << asked << "\tport=" << got
                                    << "\tquote ports=" << rangesText(proxyService_->portRanges_)
                                    << "\tmulticast=" << (multicastEnabled_ ? "on" : "off")
                                    << "\tfast repair=" << (fastRepair_ ? "on" : "off"));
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
  rates_.start(engine_->ioService(), options_.ratePeriod);
}

void P2PController::releaseAfterFailedStart() {
  // The I/O thread, if it was started, is stopped first: what follows then
  // runs on this thread alone. The listener and every other object is closed
  // and released before its engine, so the next start builds a fresh one and
  // nothing keeps a port or a descriptor.
  if (engine_) engine_->stop();
  rates_.stop();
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
  asio::post(io, [this]() { rates_.stop(); });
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
