#pragma once
// Starts and stops the network side: configuration, io_context with its one
// I/O thread, the manager, the local proxy and the rate counter.
#include <cstdint>
#include <memory>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>

#include "config/PortRange.h"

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

  /// Test seam: the address the proxy listens on (127.0.0.1 in production).
  /// An address of no interface makes start fail in its bind on any system.
  void setListenAddressForTest(const asio::ip::address_v4& address) { listenAddress_ = address; }

  std::shared_ptr<asio::io_context> ioService_;
  std::shared_ptr<std::thread> ioThread_;
  std::shared_ptr<ProxyService> proxyService_;
  uint16_t proxyPort_ = 0;
  bool multicastEnabled_ = true;
  PortRangeList portRanges_;

 private:
  void releaseAfterFailedStart();

  asio::ip::address_v4 listenAddress_ = asio::ip::address_v4::loopback();
};
