#pragma once
// Starts and stops the network side: configuration, io_context with its one
// I/O thread, the manager, the local proxy and the rate counter.
#include <cstdint>
#include <memory>
#include <thread>

#include <asio/io_context.hpp>

#include "PortRange.h"

class ProxyService;

class P2PController {
 public:
  P2PController();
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

  std::shared_ptr<asio::io_context> ioService_;
  std::shared_ptr<std::thread> ioThread_;
  std::shared_ptr<ProxyService> proxyService_;
  uint16_t proxyPort_ = 0;
  bool multicastEnabled_ = true;
  PortRangeList portRanges_;

 private:
  void releaseAfterFailedStart();
};
