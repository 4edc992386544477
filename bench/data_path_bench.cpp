// The data path inside one channel, on loopback, on one core.
//
// A sender thread fills a UDP socket's queue (made large) with P2P_DATA
// datagrams of one sequenced stream from a group peer, in order, and stops;
// then one receiver empties it:
//   raw      a plain blocking recvfrom loop, nothing else (the machine's
//            ceiling for one receiving thread);
//   channel  the peer datagram service and a channel on one io_context: the
//            receive, the datagram checks, the channel's handler, the pass-on
//            of each packet to 4 connected group peers (one datagram shared
//            by the 4 unicast sends), the ordering, and the delivery to one
//            local data handler.
//   no-send  the same, with the 4 peers behind the multicast group, which is
//            switched off: every step but the kernel's send, to show how the
//            cost divides between the library and the loopback sends.
// The rate is packets taken in per second between the first and the last
// one (for the channel: delivered to the handler); printed with their ratio,
// and the channel's CPU time per packet.
#include <time.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "BenchLogging.h"
#include "channel/P2PChannel.h"
#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PRoute.h"
#include "mesh/P2PService.h"
#include "metrics/RateCounter.h"
#include "proxy/QuoteChannel.h"
#include "wire/P2PDatagram.h"
#include "wire/P2SCodec.h"
#include "wire/S2PCodec.h"

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kOwnId = 0x10000001;
constexpr uint32_t kSenderId = 0x10000002;
constexpr uint32_t kNodeId = 0x00000100;
constexpr uint16_t kNodePort = 6101;
constexpr uint8_t kSubid = 1;
constexpr std::size_t kPayload = 100;
constexpr int kPeers = 4;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/// The one host connection: counts what reaches it.
class CountingHost final : public HostConnection {
 public:
  explicit CountingHost(std::function<void(std::size_t)> onData) : onData_(std::move(onData)) {}
  void onChannelLogin() override {}
  void handleP2PData(const unsigned char*, std::size_t n, bool) override { onData_(n); }
  void onChannelClosed() override {}

 private:
  std::function<void(std::size_t)> onData_;
};

/// Packet k of the stream (seq k + 1: the start packet is 0), in a datagram
/// from the sending peer.
std::vector<unsigned char> datagram(uint32_t k) {
  std::vector<unsigned char> payload(kPayload, static_cast<unsigned char>('a' + k % 26));
  const ByteVector packet = buildDataPacket(kDataSequenced | kDataPassOn, kSubid, (k + 1) % kSeqModulus,
                                            payload.data(), payload.size());
  std::vector<unsigned char> d(kP2PHeaderSize + packet.size());
  encodeP2PHeader(d.data(), P2P_DATA, static_cast<uint32_t>(d.size()), kSenderId,
                  makeSessionTag(kLoopback, kNodePort).data());
  std::copy(packet.begin(), packet.end(), d.begin() + kP2PHeaderSize);
  return d;
}

/// A receive queue large enough for the whole run (above the system's limit
/// where the process may pass it).
void growQueue(int fd) {
  const int bytes = 512 << 20;
#ifdef SO_RCVBUFFORCE
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
#endif
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

/// The sending peer's socket: the channel lists the peer where it sends
/// from, as its data is taken only from there.
struct Sender {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  uint16_t port() const { return socket.local_endpoint().port(); }
};

/// Sends the n datagrams of the stream to port, in order, from a thread of
/// its own, and waits for it.
void fill(Sender& from, uint16_t port, uint32_t n) {
  std::thread sender([&from, port, n] {
    const udp::endpoint to(asio::ip::address_v4::loopback(), port);
    for (uint32_t k = 0; k < n; ++k) from.socket.send_to(asio::buffer(datagram(k)), to);
  });
  sender.join();
}

struct Rate {
  uint64_t received = 0;
  double perSecond = 0;
  double cpuPerPacket = 0;
};

double rateOf(uint64_t received, Clock::time_point first, Clock::time_point last) {
  return received > 1 ? static_cast<double>(received - 1) / seconds(last - first) : 0;
}

Rate rawReceive(uint32_t n) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int fd = socket.native_handle();
  timeval timeout{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  growQueue(fd);
  Sender sender;
  fill(sender, socket.local_endpoint().port(), n);
  std::vector<unsigned char> buffer(P2PService::kRecvBufferSize);
  Rate r;
  Clock::time_point first{}, last{};
  sockaddr_storage from{};
  const double cpu0 = threadCpu();
  for (;;) {
    socklen_t fromLen = sizeof from;
    const ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) break;  // the queue stayed empty for the timeout
    const Clock::time_point now = Clock::now();
    if (r.received++ == 0) first = now;
    last = now;
  }
  r.perSecond = rateOf(r.received, first, last);
  // The last timeout is idle time, not CPU: it costs nothing here.
  r.cpuPerPacket = r.received ? (threadCpu() - cpu0) / static_cast<double>(r.received) : 0;
  return r;
}

/// unicast: the 4 peers are sent to one by one; otherwise they are reached
/// through the group, which is switched off, so the channel does all its own
/// work and the kernel sends nothing (the library's share of the cost).
Rate channelReceive(uint32_t n, bool unicast) {
  RateCounter rates;
  asio::io_context io;
  P2PService::Options unicastOnly;
  unicastOnly.multicast = false;
  auto service = std::make_shared<P2PService>(io, unicastOnly);
  if (!service->start(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    std::fprintf(stderr, "the peer service did not start\n");
    std::exit(1);
  }
  growQueue(service->unicastSocket().native_handle());
  // The channel is not started: no server link, its tables are filled here
  // as the server's messages would fill them.
  auto channel = std::make_shared<P2PChannel>(
      io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), kNodePort), service, rates);
  channel->protocol().setOwnId(kOwnId);
  std::vector<std::unique_ptr<udp::socket>> peers;
  std::vector<S2PPeerEntry> entries;
  auto add = [&entries](uint32_t id, uint16_t port) {
    S2PPeerEntry e;
    e.id = id;
    e.ip = kLoopback;
    e.port = port;
    entries.push_back(e);
  };
  add(kNodeId, kNodePort);
  Sender from;
  add(kSenderId, from.port());
  for (int i = 0; i < kPeers; ++i) {
    // Destinations nobody reads: what they cannot queue the kernel drops.
    peers.push_back(std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)));
    add(kSenderId + 1 + static_cast<uint32_t>(i), peers.back()->local_endpoint().port());
  }
  const ByteVector list = buildS2PPeerList(0, entries);
  std::vector<unsigned char> body(list.begin() + kPkgHeaderSize, list.end());
  channel->handleS2PPeerList(body.data(), body.size());
  for (int i = 0; i < kPeers; ++i) {
    const std::shared_ptr<P2PPeer> peer = channel->protocol().peers().findPeer(kSenderId + 1 + static_cast<uint32_t>(i));
    peer->state_ = P2PPeer::kConnected;
    if (!unicast) peer->type_ |= P2PPeer::kMulticast;
  }
  channel->protocol().routes().addRoute(P2PRoute::kAnyPeer, P2PRoute::kAnyPeer);
  const unsigned char offset[4] = {0, 0, 0, 0};
  ByteVector start = buildDataPacket(kDataSequenced | kDataStreamStart, kSubid, 0, offset, sizeof offset);
  channel->handleS2PData(start.data(), start.size());

  Rate r;
  uint64_t bytes = 0;
  Clock::time_point first{}, last{};
  auto host = std::make_shared<CountingHost>([&](std::size_t len) {
    const Clock::time_point now = Clock::now();
    if (r.received++ == 0) first = now;
    last = now;
    bytes += len;
  });
  channel->attach(host);
  fill(from, service->localPort(), n);
  // Every 200 ms: stop once a whole period passed with nothing delivered.
  asio::steady_timer timer(io);
  uint64_t seen = 0;
  std::function<void()> check = [&] {
    timer.expires_after(std::chrono::milliseconds(200));
    timer.async_wait([&](const std::error_code&) {
      if (r.received == seen) {
        channel->release(*host);
        service->stop();
        io.stop();  // the hello timers of the listed peers are not waited for
        return;
      }
      seen = r.received;
      check();
    });
  };
  check();
  const double cpu0 = threadCpu();
  io.run();
  r.perSecond = rateOf(r.received, first, last);
  r.cpuPerPacket = r.received ? (threadCpu() - cpu0) / static_cast<double>(r.received) : 0;
  if (bytes != r.received * kPayload) std::fprintf(stderr, "delivered %llu bytes\n", static_cast<unsigned long long>(bytes));
  return r;
}

void print(const char* name, uint32_t sent, const Rate& r) {
  std::printf("  %-8s %9.0f packets/s  %6.2f us CPU per packet  (%llu of %u)\n", name, r.perSecond,
              r.cpuPerPacket * 1e6, static_cast<unsigned long long>(r.received), sent);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  if (argc > 1 && !quick) {
    std::printf("usage: %s [--quick]\n", argv[0]);
    return 0;
  }
  benchLogging("WARN");
  const uint32_t n = quick ? 20000 : 200000;
  std::printf("data path: %u P2P_DATA datagrams of %zu bytes (a %zu-byte payload), queued first, then read; "
              "pass-on to %d peers; WARN logging\n",
              n, kP2PHeaderSize + kDataPacketHeadSize + kPayload, kPayload, kPeers);
  for (int round = 0; round < 2; ++round) {
    const Rate raw = rawReceive(n);
    const Rate unicast = channelReceive(n, true);
    const Rate group = channelReceive(n, false);
    print("raw", n, raw);
    print("channel", n, unicast);
    std::printf("  ratio channel/raw: %.2f  (4 unicast sends per packet)\n",
                raw.perSecond > 0 ? unicast.perSecond / raw.perSecond : 0);
    print("no-send", n, group);
    std::printf("  ratio no-send/raw: %.2f  (the same work, the 4 peers behind the group, which is off: no send)\n",
                raw.perSecond > 0 ? group.perSecond / raw.perSecond : 0);
  }
  return 0;
}
