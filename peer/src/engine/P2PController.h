#pragma once
// Starts and stops the network side: configuration, the engine (io_context
// and its one I/O thread), the manager, the local proxy and the rate counter.
// What one start creates is owned here and released after its loop has run
// out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>

#include "config/ConfigFile.h"
#include "config/PortRange.h"
#include "engine/P2PManager.h"

class ChannelListener;
class ProxyService;

class P2PController {
 public:
  struct Options {
    /// The address the proxy listens on. Tests give an address of no
    /// interface to make start fail in its bind on any system.
    asio::ip::address_v4 listenAddress = asio::ip::address_v4::loopback();
    /// The rate counter's tick (one second; tests make it shorter).
    std::chrono::steady_clock::duration ratePeriod = std::chrono::seconds(1);
    /// The settings before any configuration file is read; a file read at a
    /// start replaces them from then on.
    LibrarySettings settings;
  };

  /// What the library's shell gives a start: who hears of the channels, the
  /// server links' connectors, and what runs on each tick of the rate
  /// counter (on the I/O thread, the rates of the tick just computed).
  struct StartHooks {
    ChannelListener* listener = nullptr;
    P2PManager::ConnectorFactory connectors;
    std::function<void(const P2PManager&)> onTick;
  };

  /// How long close waits for the stopped engine's loop to run out before it
  /// stops the loop (only a handler that keeps re-arming takes that long).
  static constexpr std::chrono::seconds kRunOutLimit{10};

  P2PController();
  explicit P2PController(const Options& options);
  virtual ~P2PController();
  P2PController(const P2PController&) = delete;
  P2PController& operator=(const P2PController&) = delete;

  /// 1 started, 0 already started (nothing done), -1 failed (logged). The
  /// hooks are in place before the I/O thread runs; the listener outlives
  /// the start (until close).
  virtual int start(uint16_t port, const char* configPath, const StartHooks& hooks);
  /// A start without hooks.
  int start(uint16_t port, const char* configPath);
  /// Stops everything in order and returns once the I/O thread has ended.
  virtual void close();
  virtual bool isStarted() const;

  /// The running engine's io_context; null when not started.
  asio::io_context* ioService() const;
  /// The manager of the start (its channels are the I/O thread's); null when
  /// not started.
  P2PManager* manager() const;
  /// The local proxy of the start; null when not started.
  std::shared_ptr<const ProxyService> proxy() const;
  /// The port the proxy listens on; 0 when not started.
  uint16_t listenPort() const;
  /// The process is ending with the client still running and its threads
  /// already ended by the system: what the start created is kept for good
  /// rather than destroyed under them.
  void abandonAtProcessExit();

  /// The paths looked at before the one the next start is given, where
  /// nothing was (the library shell's choice); the start line names them all
  /// when no file could be read.
  void setConfigPathsTried(std::vector<std::string> paths) { configPathsTried_ = std::move(paths); }

 protected:
  // The steps of start that can fail once the listener is open; a test
  // controller overrides them to fail there.
  virtual void startIoThread();
  virtual void startRateCounter();

 private:
  /// Closes and releases whatever a failed start created, in any step.
  void releaseAfterFailedStart();

  struct Running;
  Options options_;
  /// The settings of the last configuration file read (the options' before
  /// the first).
  LibrarySettings settings_;
  std::vector<std::string> configPathsTried_;
  std::unique_ptr<Running> running_;
};
