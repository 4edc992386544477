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
#include "metrics/RateCounter.h"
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

/// What one start creates. Destroyed in the reverse order: the proxy, the
/// manager (closed by then, it forgets its channels), the engine (whose unrun
/// handlers, destroyed with it, may release the last channels and peers;
/// they unregister from rates), and the rate counter last.
struct P2PController::Running {
  Running(const P2PManager::Options& options, PortRangeList ranges, const StartHooks& hooks)
      : manager(engine.ioService(), rates, options, hooks.connectors, hooks.listener),
        proxy(std::make_shared<ProxyService>(engine.ioService(), manager, std::move(ranges))) {
    if (hooks.onTick) {
      const std::function<void(const P2PManager&)> onTick = hooks.onTick;
      const P2PManager& ticked = manager;
      rates.setTickListener([onTick, &ticked]() { onTick(ticked); });
    }
  }

  RateCounter rates;
  Engine engine;
  P2PManager manager;
  std::shared_ptr<ProxyService> proxy;
};

P2PController::P2PController() = default;
P2PController::P2PController(const Options& options) : options_(options), settings_(options.settings) {}
P2PController::~P2PController() { close(); }

bool P2PController::isStarted() const { return running_ && running_->engine.running(); }

asio::io_context* P2PController::ioService() const { return isStarted() ? &running_->engine.ioService() : nullptr; }

P2PManager* P2PController::manager() const { return running_ ? &running_->manager : nullptr; }

std::shared_ptr<const ProxyService> P2PController::proxy() const { return running_ ? running_->proxy : nullptr; }

uint16_t P2PController::listenPort() const { return isStarted() ? running_->proxy->listenPort() : 0; }

void P2PController::abandonAtProcessExit() { static_cast<void>(running_.release()); }

int P2PController::start(uint16_t port, const char* configPath) { return start(port, configPath, StartHooks()); }

int P2PController::start(uint16_t port, const char* configPath, const StartHooks& hooks) {
  if (isStarted()) return 0;
  if (!configPath) configPath = "./config";

  vlog::configure(configPath);
  LibrarySettings settings = settings_;
  const bool configRead = readConfigFile(configPath, settings);
  if (configRead) settings_ = settings;
  const bool multicast = settings_.multicastEnabled;
  const bool fastRepair = settings_.fastRepair;

  try {
    P2PManager::Options options;
    options.service.multicast = multicast;
    options.service.fastRepair = fastRepair;
    const PortRangeList ranges =
        settings_.portRanges.empty() ? PortRangeList{PortRange{6100, 6199}} : settings_.portRanges;
    running_ = std::make_unique<Running>(options, ranges, hooks);
    ProxyService& proxy = *running_->proxy;
    const uint16_t asked = port != 0 ? port : settings_.proxyPort;
    proxy.start(asio::ip::tcp::endpoint(options_.listenAddress, asked));
    // Read before the I/O thread runs: the listener is its from then on.
    const uint16_t got = proxy.listenPort();
    startIoThread();
    startRateCounter();
    LOG_INFO("P2PController::start" << "\t" << "Velinor " << VELINOR_VERSION_TEXT << " started\t"
                                    << configText(configRead, configPath, configPathsTried_)
                                    << "\tport asked=" << asked << "\tport=" << got
                                    << "\tquote ports=" << rangesText(proxy.portRanges())
                                    << "\tmulticast=" << (multicast ? "on" : "off")
                                    << "\tfast repair=" << (fastRepair ? "on" : "off"));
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

void P2PController::startIoThread() { running_->engine.run(); }

void P2PController::startRateCounter() { running_->rates.start(running_->engine.ioService(), options_.ratePeriod); }

void P2PController::releaseAfterFailedStart() {
  if (!running_) return;
  // The I/O thread, if it was started, is stopped first: what follows then
  // runs on this thread alone. The listener and every other object is closed
  // and released before its engine, so the next start builds a fresh one and
  // nothing keeps a port or a descriptor.
  running_->engine.stop();
  running_->rates.stop();
  running_->proxy->stop();
  running_.reset();
}

void P2PController::close() {
  if (!isStarted()) return;
  Running& running = *running_;
  std::shared_ptr<ProxyService> proxy = running.proxy;
  asio::io_context& io = running.engine.ioService();
  asio::post(io, [&running]() { running.rates.stop(); });
  asio::post(io, [proxy]() { proxy->stop(); });
  asio::post(io, [&running]() { running.manager.stop(); });
  proxy.reset();
  // The stops closed every socket and timer; the loop runs their aborted
  // completions and then runs out.
  if (!running.engine.shutdown(kRunOutLimit))
    LOG_WARN("P2PController::close" << "\t" << "the event loop did not run out: stopped");
  LOG_INFO("P2PController::close" << "\t" << "Server ended!");
  running_.reset();
}
