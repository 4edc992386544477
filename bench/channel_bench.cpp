// The host-facing path of the data channel on loopback.
//
// The library's side runs as in the product: the local proxy and the
// manager on one io_context, run by one I/O thread. A stand-in mesh server
// (plain blocking sockets, on threads of its own) answers each server link's
// login and then:
//   server to host  streams S2P_RAW packets, each one host message of an
//                   8-byte header and a 100-byte body; the host clients read
//                   until every message has arrived;
//   host to server  the host clients write their messages; the server
//                   counts the P2S_RAW packets it reads.
// With one host connection, and with ten (one quote endpoint each, so ten
// channels and ten server links). Printed: messages per second, MB/s of
// host bytes, and the I/O thread's CPU time per message (its thread clock
// over the run, divided by the messages moved).
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "engine/P2PManager.h"
#include "metrics/RateCounter.h"
#include "BenchLogging.h"
#include "log/Log.h"
#include "proxy/ProxyService.h"
#include "wire/LittleEndian.h"
#include "wire/P2SCodec.h"
#include "wire/PkgHeader.h"
#include "wire/S2PCodec.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBody = 100;
constexpr std::size_t kMessage = 8 + kBody;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

ByteVector hostMessage(uint32_t n) {
  ByteVector m(kMessage, static_cast<unsigned char>('a' + n % 26));
  putLe16(m.data(), 3);
  putLe32(m.data() + 2, kBody);
  m[6] = m[7] = 0;
  return m;
}

/// One stand-in server endpoint: accepts one link, answers the login, then
/// sends or counts.
class FakeServer {
 public:
  FakeServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  /// Runs in its own thread: toHost messages are sent after the login;
  /// otherwise fromHost messages are counted.
  void serve(uint64_t toHost, uint64_t fromHost) {
    thread_ = std::thread([this, toHost, fromHost] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      s.set_option(tcp::no_delay(true));
      readPacket(s);  // P2S_LOGIN
      ByteVector login = buildS2PLogin(0, 0x10000001);
      asio::write(s, asio::buffer(login));
      loggedIn_ = true;
      if (toHost > 0) {
        // Packets in batches of 256, written whole.
        ByteVector one = buildS2PRaw(hostMessage(0).data(), kMessage);
        ByteVector batch;
        for (int i = 0; i < 256; ++i) batch.insert(batch.end(), one.begin(), one.end());
        for (uint64_t sent = 0; sent < toHost; sent += 256) {
          const uint64_t k = std::min<uint64_t>(256, toHost - sent);
          asio::write(s, asio::buffer(batch.data(), k * one.size()));
        }
      }
      for (uint64_t got = 0; got < fromHost; ++got)
        if (readPacket(s) != P2S_RAW) break;
      counted_ = fromHost;
      std::error_code ignored;
      // Held open until the host side is done, so the channel stays.
      while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      s.close(ignored);
    });
  }
  void finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~FakeServer() { finish(); }

  std::atomic<bool> loggedIn_{false};
  std::atomic<uint64_t> counted_{0};

 private:
  uint16_t readPacket(tcp::socket& s) {
    unsigned char h[kPkgHeaderSize];
    asio::read(s, asio::buffer(h));
    const uint32_t len = getLe32(h + 4);
    body_.resize(len);
    if (len) asio::read(s, asio::buffer(body_));
    return getLe16(h + 1);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  ByteVector body_;
};

/// The library's side: manager and proxy on one I/O thread.
class Library {
 public:
  explicit Library(const std::vector<uint16_t>& quotePorts) {
    PortRangeList ranges;
    for (uint16_t p : quotePorts) ranges.push_back(PortRange{p, p});
    proxy_ = std::make_shared<ProxyService>(io_, manager_, ranges);
    proxy_->start(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    guard_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Library() {
    asio::post(io_, [this] {
      proxy_->stop();
      manager_.stop();
    });
    guard_.reset();
    thread_.join();
  }
  uint16_t proxyPort() const { return proxy_->listenPort(); }
  double threadCpu() {
    clockid_t id;
    pthread_getcpuclockid(thread_.native_handle(), &id);
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }

 private:
  /// Outlives the loop, whose handlers may still hold channels and peers.
  RateCounter rates_;
  asio::io_context io_;
  P2PManager manager_{io_, rates_};
  std::shared_ptr<ProxyService> proxy_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

/// A host client: SOCKS4 CONNECT through the proxy to the quote port.
tcp::socket hostConnect(asio::io_context& io, uint16_t proxyPort, uint16_t quotePort) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxyPort));
  s.set_option(tcp::no_delay(true));
  unsigned char req[9] = {4, 1, 0, 0, 127, 0, 0, 1, 0};
  req[2] = static_cast<unsigned char>(quotePort >> 8);
  req[3] = static_cast<unsigned char>(quotePort & 0xFF);
  asio::write(s, asio::buffer(req));
  unsigned char reply[8];
  asio::read(s, asio::buffer(reply));
  if (reply[1] != 0x5A) {
    std::fprintf(stderr, "SOCKS4 request refused\n");
    std::exit(1);
  }
  return s;
}

void run(const char* direction, std::size_t connections, uint64_t perConn, bool toHost) {
  std::vector<std::unique_ptr<FakeServer>> servers;
  std::vector<uint16_t> ports;
  for (std::size_t i = 0; i < connections; ++i) {
    servers.push_back(std::make_unique<FakeServer>());
    ports.push_back(servers.back()->port());
  }
  Library lib(ports);
  for (auto& s : servers) s->serve(toHost ? perConn : 0, toHost ? 0 : perConn);

  asio::io_context io;
  std::vector<tcp::socket> hosts;
  for (uint16_t p : ports) hosts.push_back(hostConnect(io, lib.proxyPort(), p));

  const double cpu0 = lib.threadCpu();
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> workers;
  for (auto& h : hosts) {
    workers.emplace_back([&h, perConn, toHost] {
      if (toHost) {
        std::vector<unsigned char> buf(64 * 1024);
        uint64_t want = perConn * kMessage;
        while (want > 0) {
          const std::size_t n = h.read_some(asio::buffer(buf.data(), std::min<uint64_t>(buf.size(), want)));
          want -= n;
        }
      } else {
        ByteVector batch;
        for (int i = 0; i < 256; ++i) {
          ByteVector m = hostMessage(static_cast<uint32_t>(i));
          batch.insert(batch.end(), m.begin(), m.end());
        }
        for (uint64_t sent = 0; sent < perConn; sent += 256) {
          const uint64_t k = std::min<uint64_t>(256, perConn - sent);
          asio::write(h, asio::buffer(batch.data(), k * kMessage));
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  if (!toHost)
    for (auto& s : servers)
      while (s->counted_ < perConn) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double elapsed = seconds(Clock::now() - t0);
  const double cpu = lib.threadCpu() - cpu0;
  const double total = static_cast<double>(perConn * connections);
  std::printf("  %-14s %2zu conn  %9.0f msg/s  %6.1f MB/s  I/O thread %5.2f us/msg (%.0f%% busy)\n", direction,
              connections, total / elapsed, total * kMessage / elapsed / 1e6, cpu / total * 1e6, 100 * cpu / elapsed);
  for (auto& s : servers) s->finish();
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  if (argc > 1 && !quick) {
    std::printf("usage: %s [--quick]\n", argv[0]);
    return 0;
  }
  benchLogging("WARN");
  const uint64_t n = quick ? 20000 : 400000;
  std::printf("host messages of %zu bytes (8-byte header, %zu-byte body), loopback, WARN logging\n", kMessage, kBody);
  run("server to host", 1, n, true);
  run("server to host", 10, n / 10, true);
  run("host to server", 1, n, false);
  run("host to server", 10, n / 10, false);
  return 0;
}
