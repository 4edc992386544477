#pragma once
// A host connection as a channel sees it, doing what the test gives it for
// each call (nothing where it gives nothing).
#include <cstddef>
#include <functional>

#include "proxy/QuoteChannel.h"

namespace vtest {

class FakeHost final : public HostConnection {
 public:
  std::function<void(const unsigned char* data, std::size_t n, bool continued)> data;
  std::function<void()> login;
  std::function<void()> closed;
  std::function<void()> flush;

  void onChannelLogin() override {
    if (login) login();
  }
  void handleP2PData(const unsigned char* d, std::size_t n, bool continued) override {
    if (data) data(d, n, continued);
  }
  void flushToHost() override {
    if (flush) flush();
  }
  void onChannelClosed() override {
    if (closed) closed();
  }
};

}  // namespace vtest
