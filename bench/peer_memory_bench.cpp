// Heap held per peer: the peer object, its table entry and its two rate
// slots, measured as the allocator's in-use bytes before and after adding
// peers to a peer table (and the same for channels, without connecting).
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "BenchLogging.h"
#include "channel/P2PChannel.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PService.h"
#include "metrics/RateCounter.h"

namespace {

std::size_t heapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main() {
  benchLogging("WARN");
  RateCounter rates;
  const uint32_t counts[] = {100, 1000, 10000};
  for (uint32_t n : counts) {
    auto list = std::make_shared<P2PPeerList>(rates);
    const std::size_t before = heapInUse();
    for (uint32_t i = 0; i < n; ++i) list->addPeer(0x10000001 + i, 0x7F000001, static_cast<uint16_t>(5000 + i % 4000), 2, 0);
    const std::size_t after = heapInUse();
    std::printf("  %6u peers: %8zu bytes of heap, %6.0f bytes per peer\n", n, after - before,
                static_cast<double>(after - before) / n);
  }
  asio::io_context io;
  auto service = std::make_shared<P2PService>(io);
  std::vector<std::shared_ptr<P2PChannel>> channels;
  const std::size_t before = heapInUse();
  for (uint16_t i = 0; i < 100; ++i)
    channels.push_back(std::make_shared<P2PChannel>(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 6100 + i), service, rates));
  const std::size_t after = heapInUse();
  std::printf("  100 channels (not started): %6.0f bytes of heap per channel\n", static_cast<double>(after - before) / 100);
  return 0;
}
