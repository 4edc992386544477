#pragma once
// Starts and stops the network side: configuration, the engine (io_context
// and its one I/O thread), the manager, the local proxy and the rate counter.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>

#include "config/PortRange.h"
#include "metrics/RateCounter.h"

class Engine;
class ProxyService;

class P2PController {
 public:
  struct Options {
    /// The address the proxy listens on. Tests give an address of no
    /// interface to make start fail in its bind on any system.
    asio::ip::address_v4 listenAddress = asio::ip::address_v4::loopback();
    /// The rate counter's tick (one second; tests make it shorter).
    std::chrono::steady_clock::duration ratePeriod = std::chrono::seconds(1);
  };

  /// How long close waits for the stopped engine's loop to run out before it
  /// stops the loop (only a handler that keeps re-arming takes that long).
  static constexpr std::chrono::seconds kRunOutLimit{10};

  P2PController();
  explicit P2PController(const Options& options);
  virtual ~P2PController();
  P2PController(const P2PController&) = delete;
  P2PController& operator=(const P2PController&) = delete;

  /// The process-wide controller.
  static P2PController& instance();

  /// 1 started, 0 already started (nothing done), -1 failed (logged).
  virtual int start(uint16_t port, const char* configPath);
  /// Stops everything in order and returns once the I/O thread has ended.
  virtual void close();
  virtual bool isStarted() const;

  /// The running engine's io_context; null when not started.
  asio::io_context* ioService() const;
  /// The rate counter of the channels, their links and peers (it ticks on
  /// the I/O thread while started; its tick listener is set there).
  RateCounter& rates() { return rates_; }

 private:
  /// Declared before the engine, so that it outlives it: the engine's unrun
  /// handlers, destroyed with it, may release the last channels and peers,
  /// which unregister their slots here.
  RateCounter rates_;

 public:
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<ProxyService> proxyService_;
  uint16_t proxyPort_ = 0;
  bool multicastEnabled_ = true;
  bool fastRepair_ = false;
  PortRangeList portRanges_;
  /// The paths looked at before the one start is given, where nothing was
  /// (the library shell's choice); the start line names them all when no
  /// file could be read.
  std::vector<std::string> configPathsTried_;

 protected:
  // The steps of start that can fail once the listener is open; a test
  // controller overrides them to fail there.
  virtual void startIoThread();
  virtual void startRateCounter();

 private:
  /// Closes and releases whatever a failed start created, in any step.
  void releaseAfterFailedStart();

  Options options_;
};
