// Peer datagram service throughput on loopback.
//
// Receive: P2P_DATA datagrams from a sender thread (batched sendmmsg) to one
// UDP socket, taken in by one of two receivers over the same traffic:
//   raw      a plain blocking recvfrom loop, nothing else (the machine's
//            ceiling for one receiving thread);
//   service  P2PService on its io_context: asynchronous receive, a drain of
//            what is already queued, the datagram checks, the session lookup
//            and the call of the session's receiver.
// Two ways:
//   queued   the sender fills the socket's queue (made large) and stops,
//            then the receiver empties it: the receiver's own cost, without
//            the sender taking the CPU or the kernel's time from it;
//   live     the sender runs while the receiver reads: on a machine of two
//            cores the kernel's send path is the slower side, so this shows
//            what the pair reaches, not the receiver's ceiling.
// The rate is datagrams taken in per second between the first and the last
// one.
//
// Send: one buffer from newMessage sent to N destinations (each send holds
// the shared buffer until it completes), beside a fresh buffer per
// destination, as a copying sender would do.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <sys/socket.h>

#include "BenchLogging.h"
#include "log/Log.h"
#include "mesh/P2PService.h"
#include "mesh/PeerDatagramReceiver.h"
#include "wire/P2PDatagram.h"
#include "wire/P2SCodec.h"

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const asio::ip::tcp::endpoint kSession(asio::ip::make_address_v4("127.0.0.1"), 6101);

std::vector<unsigned char> dataDatagram(std::size_t size) {
  std::vector<unsigned char> d(std::max(size, kP2PDataMinSize), 0x5A);
  const SessionTag tag = makeSessionTag(ipv4Number(kSession.address()), kSession.port());
  encodeP2PHeader(d.data(), P2P_DATA, static_cast<uint32_t>(d.size()), 0x10000002, tag.data());
  return d;
}

// Sends the datagram to port as fast as the socket takes it, until stop is
// set or limit datagrams are sent (0: no limit); counts what it handed to
// the kernel.
class Sender {
 public:
  Sender(uint16_t port, std::size_t size, uint64_t limit) : datagram_(dataDatagram(size)), limit_(limit) {
    socket_.open(udp::v4());
    to_ = udp::endpoint(asio::ip::address_v4::loopback(), port);
    thread_ = std::thread([this] { run(); });
  }
  ~Sender() { finish(); }

  /// Stops the sender (a limited one: waits for it to reach its limit).
  uint64_t finish() {
    if (limit_ == 0) stop_ = true;
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  void run() {
    constexpr unsigned kBatch = 32;
    iovec iov{datagram_.data(), datagram_.size()};
    mmsghdr msgs[kBatch];
    std::memset(msgs, 0, sizeof msgs);
    for (auto& m : msgs) {
      m.msg_hdr.msg_name = to_.data();
      m.msg_hdr.msg_namelen = static_cast<socklen_t>(to_.size());
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    const int fd = socket_.native_handle();
    while (!stop_ && (limit_ == 0 || sent_ < limit_)) {
      const unsigned batch = limit_ == 0 ? kBatch : static_cast<unsigned>(std::min<uint64_t>(kBatch, limit_ - sent_));
      const int n = sendmmsg(fd, msgs, batch, 0);
      if (n > 0) sent_ += static_cast<uint64_t>(n);
    }
  }

  std::vector<unsigned char> datagram_;
  const uint64_t limit_;
  asio::io_context io_;
  udp::socket socket_{io_};
  udp::endpoint to_;
  std::atomic<bool> stop_{false};
  uint64_t sent_ = 0;
  std::thread thread_;
};

struct Rate {
  uint64_t received = 0;
  uint64_t sent = 0;
  double perSecond = 0;
};

/// What a run does: fill the queue first (queued datagrams), or send for a
/// time while receiving.
struct Run {
  bool queued;
  uint64_t fill;
  double duration;
};

void print(const char* name, std::size_t size, const Rate& r) {
  const double lost =
      r.sent ? 100.0 * static_cast<double>(r.sent - std::min(r.sent, r.received)) / static_cast<double>(r.sent) : 0;
  std::printf("  %-8s %5zu B  %9.0f datagrams/s  %7.1f MB/s  (%llu received, %.1f%% of those sent dropped)\n", name,
              size, r.perSecond, r.perSecond * static_cast<double>(size) / 1e6,
              static_cast<unsigned long long>(r.received), lost);
}

/// A receive queue large enough for a queued run (above the system's limit
/// where the process may pass it).
void growQueue(int fd) {
  const int bytes = 512 << 20;
#ifdef SO_RCVBUFFORCE
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
#endif
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

Clock::time_point deadline(double duration) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
}

double rateOf(uint64_t received, Clock::time_point first, Clock::time_point last) {
  return received > 1 ? static_cast<double>(received - 1) / seconds(last - first) : 0;
}

Rate rawReceive(std::size_t size, const Run& run) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int fd = socket.native_handle();
  timeval timeout{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (run.queued) growQueue(fd);
  std::vector<unsigned char> buffer(P2PService::kRecvBufferSize);
  Rate r;
  Sender sender(socket.local_endpoint().port(), size, run.queued ? run.fill : 0);
  if (run.queued) r.sent = sender.finish();
  const Clock::time_point end = deadline(run.duration);
  Clock::time_point first{}, last{};
  sockaddr_storage from{};
  for (;;) {
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) break;  // nothing more: the queue stayed empty for the timeout
    const Clock::time_point now = Clock::now();
    if (r.received++ == 0) first = now;
    last = now;
    if (!run.queued && r.sent == 0 && now >= end) r.sent = sender.finish();
  }
  if (r.sent == 0) r.sent = sender.finish();
  r.perSecond = rateOf(r.received, first, last);
  return r;
}

/// The session's receiver: counts the data datagrams and notes the time of
/// the first and the last.
class CountingReceiver final : public PeerDatagramReceiver {
 public:
  explicit CountingReceiver(Rate& rate) : rate_(rate) {}
  void handleP2PHello(const udp::endpoint&, const unsigned char*, std::size_t, bool) override {}
  void handleP2PHelloRsp(const udp::endpoint&, const unsigned char*, std::size_t, bool) override {}
  void handleP2PBye(const udp::endpoint&, const unsigned char*, std::size_t, bool) override {}
  void handleP2PData(const udp::endpoint&, const unsigned char*, std::size_t, bool) override {
    const Clock::time_point now = Clock::now();
    if (rate_.received++ == 0) first = now;
    last = now;
  }
  Clock::time_point first{}, last{};

 private:
  Rate& rate_;
};

Rate serviceReceive(std::size_t size, const Run& run) {
  asio::io_context io;
  auto service = std::make_shared<P2PService>(io);
  if (!service->start(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    std::fprintf(stderr, "the service did not start\n");
    std::exit(1);
  }
  if (run.queued) growQueue(service->unicastSocket().native_handle());
  Rate r;
  const auto counter = std::make_shared<CountingReceiver>(r);
  service->registerSession(kSession, counter);
  auto sender = std::make_unique<Sender>(service->localPort(), size, run.queued ? run.fill : 0);
  if (run.queued) {
    r.sent = sender->finish();
    sender.reset();
  }
  const Clock::time_point end = deadline(run.duration);
  // Every 200 ms: stop the sender once the time is up, and the loop once a
  // whole period passed with nothing received after that.
  asio::steady_timer timer(io);
  uint64_t seen = 0;
  std::function<void()> check = [&] {
    timer.expires_after(std::chrono::milliseconds(200));
    timer.async_wait([&](const std::error_code&) {
      if (sender && Clock::now() >= end) {
        r.sent = sender->finish();
        sender.reset();
      } else if (!sender && r.received == seen) {
        service->stop();
        return;
      }
      seen = r.received;
      check();
    });
  };
  check();
  io.run();
  r.perSecond = rateOf(r.received, counter->first, counter->last);
  return r;
}

void compare(std::size_t size, const Run& run) {
  const Rate raw = rawReceive(size, run);
  const Rate service = serviceReceive(size, run);
  print("raw", size, raw);
  print("service", size, service);
  std::printf("  ratio service/raw at %zu B: %.2f\n", size, raw.perSecond > 0 ? service.perSecond / raw.perSecond : 0);
}

// ns per destination for rounds of one datagram to n destinations.
void sendCost(std::size_t size, std::size_t n, std::size_t totalSends) {
  asio::io_context io;
  auto service = std::make_shared<P2PService>(io);
  if (!service->start(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0))) std::exit(1);
  // Destinations nobody reads: what they cannot queue the kernel drops,
  // which costs the sender nothing more.
  std::vector<std::unique_ptr<udp::socket>> sinks;
  std::vector<udp::endpoint> to;
  for (std::size_t i = 0; i < n; ++i) {
    sinks.push_back(std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)));
    to.push_back(sinks.back()->local_endpoint());
  }
  const std::size_t rounds = std::max<std::size_t>(1, totalSends / n);
  auto measure = [&](bool shared) {
    const Clock::time_point t0 = Clock::now();
    for (std::size_t r = 0; r < rounds; ++r) {
      P2PService::Buffer buffer = service->newMessage(kSession, 0x10000001, P2P_DATA, size);
      for (std::size_t i = 0; i < n; ++i) {
        if (!shared && i > 0) buffer = service->newMessage(kSession, 0x10000001, P2P_DATA, size);
        service->send(buffer, size, to[i]);
      }
      io.poll();
    }
    return seconds(Clock::now() - t0) * 1e9 / static_cast<double>(rounds * n);
  };
  const double sharedNs = measure(true);
  const double copyNs = measure(false);
  std::printf("  %5zu B to %3zu destinations: %7.0f ns per destination shared, %7.0f ns with a buffer each\n", size, n,
              sharedNs, copyNs);
  service->stop();
  io.run();
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  if (argc > 1 && !quick) {
    std::printf("usage: %s [--quick]\n  --quick  smaller runs, a few seconds in all\n", argv[0]);
    return 0;
  }
  benchLogging("WARN");
  const Run queued{true, quick ? 20000u : 100000u, 0};
  const Run live{false, 0, quick ? 0.3 : 2.0};
  std::printf("receive, queued: %llu datagrams queued by the sender, then read\n",
              static_cast<unsigned long long>(queued.fill));
  for (std::size_t size : {std::size_t{100}, std::size_t{1000}}) compare(size, queued);
  std::printf("receive, live: the sender (sendmmsg, 32 a call) running for %.1f s beside the receiver\n", live.duration);
  for (std::size_t size : {std::size_t{100}, std::size_t{1000}}) compare(size, live);
  std::printf("send: one datagram to N destinations\n");
  for (std::size_t size : {std::size_t{100}, std::size_t{1000}})
    for (std::size_t n : {std::size_t{1}, std::size_t{10}, std::size_t{100}}) sendCost(size, n, quick ? 5000 : 50000);
  return 0;
}
