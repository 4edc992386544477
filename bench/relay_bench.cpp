// relay_bench: the local proxy's direct relay next to an independent SOCKS
// proxy (microsocks), side by side on loopback in one run.
//
// Figures, for each proxy:
//   - bulk throughput through one connection: client->destination alone,
//     destination->client alone, and both ways at once;
//   - connections per second over a bounded count, each connection being:
//     connect, SOCKS handshake, one small echo round trip, close;
//   - the proxy's CPU time during each figure, as a share of one core.
//
// Everything runs on 127.0.0.1. The destination is a sink/source/echo server
// inside this program. Our relay runs in-process on its own io_context
// thread; microsocks runs as a child process that is stopped by its pid at
// the end. Every phase has a deadline, so the program always ends by itself.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "proxy/DirectProxyConn.h"
#include "log/Log.h"
#include "engine/P2PManager.h"
#include "metrics/RateCounter.h"
#include "proxy/ProxyService.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr double kMB = 1e6;  // figures use MB = 10^6 bytes

// ---------------------------------------------------------------- options

struct Options {
  uint64_t bulkBytes = 200'000'000;  // per direction
  int connections = 2000;            // per connection-rate figure
  int concurrency = 16;              // connections in flight for the second rate figure
  int repetitions = 3;               // each figure is the median of this many runs
  bool reference = true;             // also measure microsocks
  std::string logConfig;             // log4cxx properties file; empty: errors only
};

void usage(const char* argv0) {
  std::printf(
      "usage: %s [--quick] [--mb N] [--conns N] [--concurrency N] [--reps N] [--no-reference]\n"
      "          [--log-config FILE]\n"
      "  --quick          small sizes for a smoke run (8 MB, 200 connections, 1 repetition)\n"
      "  --mb N           bulk bytes per direction, in MB of 10^6 bytes (default 200, at most 100000)\n"
      "  --conns N        connections per connection-rate figure (default 2000, at most 20000)\n"
      "  --concurrency N  connections in flight for the second rate figure (default 16, at most 256)\n"
      "  --reps N         repetitions per figure, median printed (default 3, at most 20)\n"
      "  --no-reference   measure only our relay\n"
      "  --log-config F   configure logging from F (default: only ERROR and above, to stderr)\n",
      argv0);
}

bool parseCount(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

// Returns 0 to go on, otherwise the exit code.
int parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    long v = 0;
    auto value = [&](long low, long high) {
      if (i + 1 >= argc || !parseCount(argv[i + 1], low, high, v)) {
        std::fprintf(stderr, "relay_bench: %s needs a number from %ld to %ld\n", a.c_str(), low, high);
        return false;
      }
      ++i;
      return true;
    };
    if (a == "--quick") {
      o.bulkBytes = 8'000'000;
      o.connections = 200;
      o.repetitions = 1;
    } else if (a == "--mb") {
      if (!value(1, 100000)) return 2;
      o.bulkBytes = static_cast<uint64_t>(v) * 1'000'000;
    } else if (a == "--conns") {
      if (!value(1, 20000)) return 2;
      o.connections = static_cast<int>(v);
    } else if (a == "--concurrency") {
      if (!value(1, 256)) return 2;
      o.concurrency = static_cast<int>(v);
    } else if (a == "--reps") {
      if (!value(1, 20)) return 2;
      o.repetitions = static_cast<int>(v);
    } else if (a == "--no-reference") {
      o.reference = false;
    } else if (a == "--log-config") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "relay_bench: --log-config needs a file\n");
        return 2;
      }
      o.logConfig = argv[++i];
    } else if (a == "--help" || a == "-h") {
      usage(argv[0]);
      return 1;
    } else {
      std::fprintf(stderr, "relay_bench: unknown option %s\n", a.c_str());
      usage(argv[0]);
      return 2;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- data

// Size of the client's and the destination's own reads and writes: large, so
// that the proxy in the middle is what limits the figures.
constexpr std::size_t kChunk = 256 * 1024;
// Byte i of every bulk stream is i mod 251, so a receiver checks each read
// with one memcmp against a prebuilt run of the pattern.
constexpr std::size_t kPatternPeriod = 251;

class Pattern {
 public:
  Pattern() : bytes_(kChunk + kPatternPeriod) {
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(i % kPatternPeriod);
  }
  // The next n (at most kChunk) bytes of the stream from offset on.
  const uint8_t* at(uint64_t offset) const { return bytes_.data() + offset % kPatternPeriod; }
  bool matches(const uint8_t* data, std::size_t n, uint64_t offset) const {
    return n <= kChunk && std::memcmp(data, at(offset), n) == 0;
  }

 private:
  std::vector<uint8_t> bytes_;
};

const Pattern& pattern() {
  static const Pattern p;
  return p;
}

// First byte a client sends to the destination, choosing the job.
constexpr uint8_t kJobTransfer = 'T';  // then up (8 bytes) and down (8 bytes), host byte order
constexpr uint8_t kJobEcho = 'E';      // then a length byte and that many bytes
constexpr uint8_t kAck = 'K';          // sent by the destination once a transfer is complete
constexpr std::size_t kTransferHeaderSize = 17;
constexpr std::size_t kEchoSize = 32;

// ---------------------------------------------------------------- I/O thread

// An io_context run by a thread of its own until stop.
class IoThread {
 public:
  IoThread() : io_(std::make_shared<asio::io_context>()), guard_(asio::make_work_guard(*io_)) {}
  ~IoThread() { stop(); }

  // name shows in top and perf (at most 15 characters).
  void start(const char* name) {
    auto io = io_;
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    thread_ = std::thread([io, done, name]() {
      pthread_setname_np(pthread_self(), name);
      try {
        io->run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_bench: I/O thread: %s\n", e.what());
      }
      done->set_value();
    });
  }

  // Lets already queued work run for up to grace, then stops the loop.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) {
    if (!thread_.joinable()) return;
    guard_.reset();
    if (finished_.wait_for(grace) != std::future_status::ready) io_->stop();
    thread_.join();
    // Run out the completions of sockets closed on the way down; bounded.
    io_->restart();
    for (int i = 0; i < 100000 && io_->poll_one() > 0; ++i) {
    }
  }

  const std::shared_ptr<asio::io_context>& io() const { return io_; }
  std::thread::native_handle_type nativeHandle() { return thread_.native_handle(); }

 private:
  std::shared_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::future<void> finished_;
};

// ---------------------------------------------------------------- destination

// One connection at the destination: 'T' takes `up` pattern bytes while it
// sends `down` pattern bytes, then sends kAck and closes; 'E' sends the bytes
// back and closes. The destination closes first, so the proxies see the end
// of the stream from the destination side.
class DestSession : public std::enable_shared_from_this<DestSession> {
 public:
  DestSession(tcp::socket socket, std::atomic<uint64_t>& corrupt) : socket_(std::move(socket)), corrupt_(corrupt) {}

  void start() {
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(head_, 1), [self](const std::error_code& ec, std::size_t) {
      if (ec) return self->finish();
      if (self->head_[0] == kJobTransfer) return self->readTransferHeader();
      if (self->head_[0] == kJobEcho) return self->readEcho();
      self->finish();
    });
  }

 private:
  void readTransferHeader() {
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(head_ + 1, kTransferHeaderSize - 1),
                     [self](const std::error_code& ec, std::size_t) {
                       if (ec) return self->finish();
                       std::memcpy(&self->up_, self->head_ + 1, 8);
                       std::memcpy(&self->down_, self->head_ + 9, 8);
                       self->in_.resize(kChunk);
                       self->readMore();
                       self->writeMore();
                     });
  }

  void readMore() {
    if (received_ == up_) {
      upDone_ = true;
      return maybeAck();
    }
    auto self = shared_from_this();
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunk, up_ - received_));
    socket_.async_read_some(asio::buffer(in_.data(), want), [self](const std::error_code& ec, std::size_t n) {
      if (ec) return self->finish();
      if (!pattern().matches(self->in_.data(), n, self->received_)) ++self->corrupt_;
      self->received_ += n;
      self->readMore();
    });
  }

  void writeMore() {
    if (sent_ == down_) {
      downDone_ = true;
      return maybeAck();
    }
    auto self = shared_from_this();
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, down_ - sent_));
    asio::async_write(socket_, asio::buffer(pattern().at(sent_), n), [self](const std::error_code& ec, std::size_t m) {
      if (ec) return self->finish();
      self->sent_ += m;
      self->writeMore();
    });
  }

  void maybeAck() {
    if (!upDone_ || !downDone_) return;
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(&kAck, 1), [self](const std::error_code&, std::size_t) { self->finish(); });
  }

  void readEcho() {
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(head_ + 1, 1), [self](const std::error_code& ec, std::size_t) {
      if (ec) return self->finish();
      self->in_.resize(self->head_[1]);
      asio::async_read(self->socket_, asio::buffer(self->in_), [self](const std::error_code& e, std::size_t) {
        if (e) return self->finish();
        asio::async_write(self->socket_, asio::buffer(self->in_),
                          [self](const std::error_code&, std::size_t) { self->finish(); });
      });
    });
  }

  void finish() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  std::atomic<uint64_t>& corrupt_;
  uint8_t head_[kTransferHeaderSize] = {};
  std::vector<uint8_t> in_;
  uint64_t up_ = 0, down_ = 0, received_ = 0, sent_ = 0;
  bool upDone_ = false, downDone_ = false;
};

class DestServer : public std::enable_shared_from_this<DestServer> {
 public:
  explicit DestServer(asio::io_context& io) : acceptor_(io) {}

  void start() {
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    endpoint_ = acceptor_.local_endpoint();
    accept();
  }

  void stop() {
    std::error_code ignored;
    acceptor_.close(ignored);
  }

  tcp::endpoint endpoint() const { return endpoint_; }
  uint64_t corrupt() const { return corrupt_.load(); }

 private:
  void accept() {
    auto self = shared_from_this();
    acceptor_.async_accept([self](const std::error_code& ec, tcp::socket socket) {
      if (ec) return;  // closed by stop
      std::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<DestSession>(std::move(socket), self->corrupt_)->start();
      self->accept();
    });
  }

  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  std::atomic<uint64_t> corrupt_{0};
};

// ---------------------------------------------------------------- client

enum class Socks { V4, V5 };

struct Proxy {
  std::string name;
  tcp::endpoint endpoint;
  Socks socks = Socks::V4;
  std::function<double()> cpuSeconds;  // CPU time the proxy has used so far
};

// One client connection through a proxy to the destination.
class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  using Done = std::function<void(const std::string& error)>;

  ClientConn(asio::io_context& io, const Proxy& proxy, const tcp::endpoint& dest)
      : socket_(io), proxy_(proxy), dest_(dest) {}

  tcp::socket& socket() { return socket_; }
  void close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  // connect + SOCKS CONNECT to dest; done("") once the proxy granted it.
  void handshake(Done done) {
    auto self = shared_from_this();
    socket_.async_connect(proxy_.endpoint, [self, done](const std::error_code& ec) {
      if (ec) return done("connect to proxy: " + ec.message());
      std::error_code ignored;
      self->socket_.set_option(tcp::no_delay(true), ignored);
      if (self->proxy_.socks == Socks::V4)
        self->socks4(done);
      else
        self->socks5Greeting(done);
    });
  }

  // Sends the 'T' job and streams; done once all down bytes and the ack are
  // in and all up bytes are out.
  void transfer(uint64_t up, uint64_t down, Done done) {
    up_ = up;
    down_ = down;
    done_ = std::move(done);
    in_.resize(kChunk);
    head_[0] = kJobTransfer;
    std::memcpy(head_.data() + 1, &up, 8);
    std::memcpy(head_.data() + 9, &down, 8);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(head_.data(), kTransferHeaderSize),
                      [self](const std::error_code& ec, std::size_t) {
                        if (ec) return self->fail("write job: " + ec.message());
                        self->writeMore();
                        self->readMore();
                      });
  }

  // Sends kEchoSize bytes through the 'E' job, checks they come back, then
  // waits for the close that follows.
  void echo(Done done) {
    done_ = std::move(done);
    head_[0] = kJobEcho;
    head_[1] = static_cast<uint8_t>(kEchoSize);
    std::memcpy(head_.data() + 2, pattern().at(0), kEchoSize);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(head_.data(), 2 + kEchoSize),
                      [self](const std::error_code& ec, std::size_t) {
                        if (ec) return self->fail("write echo: " + ec.message());
                        asio::async_read(self->socket_, asio::buffer(self->reply_.data(), kEchoSize),
                                         [self](const std::error_code& e, std::size_t) {
                                           if (e) return self->fail("read echo: " + e.message());
                                           if (std::memcmp(self->reply_.data(), pattern().at(0), kEchoSize) != 0)
                                             return self->fail("echo came back changed");
                                           self->awaitClose();
                                         });
                      });
  }

 private:
  void socks4(const Done& done) {
    const uint32_t ip = dest_.address().to_v4().to_uint();
    const uint16_t port = dest_.port();
    head_ = {};
    const uint8_t req[9] = {
        4,           1, uint8_t(port >> 8), uint8_t(port), uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8),
        uint8_t(ip), 0};
    std::memcpy(head_.data(), req, sizeof req);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(head_.data(), sizeof req),
                      [self, done](const std::error_code& ec, std::size_t) {
                        if (ec) return done("write SOCKS4 request: " + ec.message());
                        asio::async_read(self->socket_, asio::buffer(self->reply_.data(), 8),
                                         [self, done](const std::error_code& e, std::size_t) {
                                           if (e) return done("read SOCKS4 reply: " + e.message());
                                           if (self->reply_[0] != 0 || self->reply_[1] != 0x5A)
                                             return done("SOCKS4 request not granted");
                                           done("");
                                         });
                      });
  }

  void socks5Greeting(const Done& done) {
    head_ = {};
    head_[0] = 5;  // version
    head_[1] = 1;  // one method offered
    head_[2] = 0;  // no authentication
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(head_.data(), 3), [self, done](const std::error_code& ec, std::size_t) {
      if (ec) return done("write SOCKS5 greeting: " + ec.message());
      asio::async_read(self->socket_, asio::buffer(self->reply_.data(), 2),
                       [self, done](const std::error_code& e, std::size_t) {
                         if (e) return done("read SOCKS5 method: " + e.message());
                         if (self->reply_[0] != 5 || self->reply_[1] != 0) return done("SOCKS5 no-auth method refused");
                         self->socks5Connect(done);
                       });
    });
  }

  void socks5Connect(const Done& done) {
    const uint32_t ip = dest_.address().to_v4().to_uint();
    const uint16_t port = dest_.port();
    // VER CMD=CONNECT RSV ATYP=IPv4 DST.ADDR DST.PORT
    const uint8_t req[10] = {5,
                             1,
                             0,
                             1,
                             uint8_t(ip >> 24),
                             uint8_t(ip >> 16),
                             uint8_t(ip >> 8),
                             uint8_t(ip),
                             uint8_t(port >> 8),
                             uint8_t(port)};
    std::memcpy(head_.data(), req, sizeof req);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(head_.data(), sizeof req),
                      [self, done](const std::error_code& ec, std::size_t) {
                        if (ec) return done("write SOCKS5 request: " + ec.message());
                        // The reply to an IPv4 CONNECT has the same 10-byte shape.
                        asio::async_read(self->socket_, asio::buffer(self->reply_.data(), 10),
                                         [self, done](const std::error_code& e, std::size_t) {
                                           if (e) return done("read SOCKS5 reply: " + e.message());
                                           if (self->reply_[0] != 5 || self->reply_[1] != 0 || self->reply_[3] != 1)
                                             return done("SOCKS5 CONNECT not granted");
                                           done("");
                                         });
                      });
  }

  void writeMore() {
    if (sent_ == up_) {
      writeDone_ = true;
      return maybeDone();
    }
    auto self = shared_from_this();
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, up_ - sent_));
    asio::async_write(socket_, asio::buffer(pattern().at(sent_), n), [self](const std::error_code& ec, std::size_t m) {
      if (ec) return self->fail("write data: " + ec.message());
      self->sent_ += m;
      self->writeMore();
    });
  }

  void readMore() {
    if (received_ == down_ + 1) {
      readDone_ = true;
      return maybeDone();
    }
    auto self = shared_from_this();
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunk, down_ + 1 - received_));
    socket_.async_read_some(asio::buffer(in_.data(), want), [self](const std::error_code& ec, std::size_t n) {
      if (ec) return self->fail("read data: " + ec.message());
      // The stream is down pattern bytes and then the ack.
      const std::size_t data = static_cast<std::size_t>(std::min<uint64_t>(n, self->down_ - self->received_));
      if (!pattern().matches(self->in_.data(), data, self->received_)) return self->fail("data came back changed");
      if (data < n && self->in_[data] != kAck) return self->fail("no ack after the data");
      self->received_ += n;
      self->readMore();
    });
  }

  void maybeDone() {
    if (writeDone_ && readDone_) finish("");
  }

  void awaitClose() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(reply_.data(), 1), [self](const std::error_code& ec, std::size_t) {
      if (ec == asio::error::eof) return self->finish("");
      self->fail(ec ? "await close: " + ec.message() : "unexpected bytes after the echo");
    });
  }

  void fail(const std::string& what) {
    close();
    finish(what);
  }

  void finish(const std::string& error) {
    if (!done_) return;
    Done d = std::move(done_);
    done_ = nullptr;
    d(error);
  }

  tcp::socket socket_;
  Proxy proxy_;
  tcp::endpoint dest_;
  std::array<uint8_t, 64> head_{};
  std::array<uint8_t, 64> reply_{};
  std::vector<uint8_t> in_;
  uint64_t up_ = 0, down_ = 0, sent_ = 0, received_ = 0;
  bool writeDone_ = false, readDone_ = false;
  Done done_;
};

// ---------------------------------------------------------------- measurements

// CPU seconds used so far by the three parties of a figure.
struct CpuClocks {
  double proxy = 0, client = 0, dest = 0;
};

double threadCpuSeconds(pthread_t thread);
pthread_t gDestThread;  // the destination's I/O thread; the client is the main thread

CpuClocks readClocks(const Proxy& proxy) {
  CpuClocks c;
  c.proxy = proxy.cpuSeconds();
  c.client = threadCpuSeconds(pthread_self());
  c.dest = threadCpuSeconds(gDestThread);
  return c;
}

struct Figure {
  bool ok = false;
  double seconds = 0;
  CpuClocks cpu;  // CPU time used during the figure
  std::string error;

  void setCpu(const CpuClocks& before, const CpuClocks& after) {
    cpu.proxy = after.proxy - before.proxy;
    cpu.client = after.client - before.client;
    cpu.dest = after.dest - before.dest;
  }
};

// Runs io until finished() or the deadline; on the deadline closes what is
// still open and drains the aborted completions.
template <typename Finished>
bool runUntil(asio::io_context& io, Finished finished, Seconds limit, const std::function<void()>& abandon) {
  io.restart();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  while (!finished() && Clock::now() < deadline) {
    if (io.run_one_for(std::chrono::milliseconds(100)) == 0 && io.stopped()) {
      // Out of work without being finished: wait out the deadline calmly.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      io.restart();
    }
  }
  const bool ok = finished();
  if (!ok) {
    abandon();
    io.restart();
    io.run_for(std::chrono::seconds(1));
  }
  return ok;
}

// Bulk transfer through one connection; the clock starts after the handshake.
Figure measureBulk(const Proxy& proxy, const tcp::endpoint& dest, uint64_t up, uint64_t down, Seconds limit) {
  asio::io_context io;
  auto conn = std::make_shared<ClientConn>(io, proxy, dest);
  Figure f;
  bool finished = false;
  Clock::time_point t0;
  CpuClocks cpu0;
  conn->handshake([&](const std::string& error) {
    if (!error.empty()) {
      f.error = error;
      finished = true;
      return;
    }
    t0 = Clock::now();
    cpu0 = readClocks(proxy);
    conn->transfer(up, down, [&](const std::string& e) {
      f.seconds = Seconds(Clock::now() - t0).count();
      f.setCpu(cpu0, readClocks(proxy));
      f.error = e;
      f.ok = e.empty();
      finished = true;
    });
  });
  if (!runUntil(
          io, [&] { return finished; }, limit, [&] { conn->close(); }))
    f.error = "timed out";
  conn->close();
  return f;
}

// total connections, at most inFlight at a time, each: connect, handshake,
// echo, close. The first failure stops the figure.
Figure measureConnRate(const Proxy& proxy, const tcp::endpoint& dest, int total, int inFlight, Seconds limit) {
  asio::io_context io;
  Figure f;
  int launched = 0, completed = 0, active = 0;
  std::vector<std::weak_ptr<ClientConn>> open;
  std::function<void()> launch = [&]() {
    if (!f.error.empty() || launched >= total) return;
    ++launched;
    ++active;
    auto conn = std::make_shared<ClientConn>(io, proxy, dest);
    open.push_back(conn);
    auto done = [&, conn](const std::string& error) {
      conn->close();
      --active;
      if (!error.empty()) {
        if (f.error.empty()) f.error = error;
        return;
      }
      ++completed;
      launch();
    };
    conn->handshake([conn, done](const std::string& error) {
      if (!error.empty()) return done(error);
      conn->echo(done);
    });
  };
  const auto t0 = Clock::now();
  const CpuClocks cpu0 = readClocks(proxy);
  for (int i = 0; i < inFlight; ++i) launch();
  const bool ok = runUntil(
      io, [&] { return completed == total || (!f.error.empty() && active == 0); }, limit,
      [&] {
        for (auto& w : open)
          if (auto c = w.lock()) c->close();
      });
  f.seconds = Seconds(Clock::now() - t0).count();
  f.setCpu(cpu0, readClocks(proxy));
  if (!ok) f.error = "timed out after " + std::to_string(completed) + " connections";
  f.ok = ok && completed == total;
  // The completion lambdas capture this frame: drop them with the connections.
  launch = nullptr;
  return f;
}

// ---------------------------------------------------------------- proxies

double threadCpuSeconds(pthread_t thread) {
  clockid_t cid;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &cid) != 0 || clock_gettime(cid, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// utime + stime of a whole process (all its threads, live and ended).
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const std::size_t paren = line.rfind(')');  // the command name may hold blanks
  if (paren == std::string::npos) return 0;
  std::istringstream fields(line.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    const std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// A port that was free a moment ago on 127.0.0.1.
uint16_t freeLoopbackPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool canConnect(const tcp::endpoint& ep) {
  asio::io_context io;
  tcp::socket s(io);
  std::error_code ec;
  s.connect(ep, ec);  // loopback: refused or accepted at once
  return !ec;
}

// microsocks as a child process, stopped by its pid.
class ChildProxy {
 public:
  ~ChildProxy() { stop(); }

  // Starts `path -i 127.0.0.1 -p PORT` on a free port; false if it did not
  // come up (tried on a few ports, each for a bounded time).
  bool start(const std::string& path, std::string& error) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const uint16_t port = freeLoopbackPort();
      const std::string portText = std::to_string(port);
      // Everything the child needs is prepared before the fork.
      char* const args[] = {const_cast<char*>(path.c_str()),     const_cast<char*>("-i"),
                            const_cast<char*>("127.0.0.1"),      const_cast<char*>("-p"),
                            const_cast<char*>(portText.c_str()), nullptr};
      const pid_t parent = getpid();
      const pid_t pid = fork();
      if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
      }
      if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
        if (getppid() != parent) _exit(126);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
          dup2(devnull, 0);
          dup2(devnull, 1);
          dup2(devnull, 2);
        }
        execve(args[0], args, environ);
        _exit(127);
      }
      pid_ = pid;
      endpoint_ = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
      for (int i = 0; i < 200; ++i) {  // up to 5 s
        if (canConnect(endpoint_)) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;  // it ended (port taken meanwhile?): try another port
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      stop();
    }
    error = "did not start listening";
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {  // up to 2 s, then SIGKILL
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  tcp::endpoint endpoint() const { return endpoint_; }

 private:
  pid_t pid_ = -1;
  tcp::endpoint endpoint_;
};

// Sends a SOCKS4 CONNECT and says what came back within a second.
std::string probeSocks4(const tcp::endpoint& proxy, const tcp::endpoint& dest, bool& granted) {
  granted = false;
  asio::io_context io;
  tcp::socket s(io);
  std::error_code ec;
  s.connect(proxy, ec);
  if (ec) return "connect failed: " + ec.message();
  const uint32_t ip = dest.address().to_v4().to_uint();
  const uint16_t port = dest.port();
  const uint8_t req[9] = {
      4, 1, uint8_t(port >> 8), uint8_t(port), uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip), 0};
  asio::write(s, asio::buffer(req), ec);
  if (ec) return "write failed: " + ec.message();
  std::array<uint8_t, 8> reply{};
  std::size_t got = 0;
  std::error_code readError;
  bool done = false;
  asio::async_read(s, asio::buffer(reply), [&](const std::error_code& e, std::size_t n) {
    readError = e;
    got = n;
    done = true;
  });
  io.run_for(std::chrono::seconds(1));
  if (!done) {
    s.close(ec);
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    return "no reply within 1 s";
  }
  if (got == 8 && reply[0] == 0 && reply[1] == 0x5A) {
    granted = true;
    return "granted";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%zu reply bytes (first %02x %02x), then %s", got, got > 0 ? reply[0] : 0,
                got > 1 ? reply[1] : 0, readError ? readError.message().c_str() : "nothing");
  return text;
}

// Logging for the relay: only ERROR and above, to stderr, unless a file is
// given. (An unconfigured log4cxx root logs everything at DEBUG level.)
void configureLogging(const std::string& file) {
  if (!file.empty()) {
    vlog::configure(file.c_str());
    return;
  }
  char path[] = "/tmp/relay_bench_log_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  const std::string props =
      "log4j.rootLogger=ERROR, stderr\n"
      "log4j.appender.stderr=org.apache.log4j.ConsoleAppender\n"
      "log4j.appender.stderr.Target=System.err\n"
      "log4j.appender.stderr.layout=org.apache.log4j.PatternLayout\n"
      "log4j.appender.stderr.layout.ConversionPattern=%p %m%n\n";
  const ssize_t written = write(fd, props.data(), props.size());
  close(fd);
  if (written == static_cast<ssize_t>(props.size())) vlog::configure(path);
  unlink(path);
}

// ---------------------------------------------------------------- report

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Series {
  std::vector<double> rate;                     // MB/s or conn/s
  std::vector<double> cpu, clientCpu, destCpu;  // share of one core
  std::string error;
  void add(const Figure& f, double units) {
    if (!f.ok) {
      if (error.empty()) error = f.error;
      return;
    }
    const double t = std::max(f.seconds, 1e-9);
    rate.push_back(units / t);
    cpu.push_back(f.cpu.proxy / t);
    clientCpu.push_back(f.cpu.client / t);
    destCpu.push_back(f.cpu.dest / t);
  }
  bool ok() const { return error.empty() && !rate.empty(); }
};

struct Row {
  std::string label;
  std::string unit;
  Series ours, theirs;
};

void printRow(const Row& r, bool reference) {
  auto cell = [](const Series& s) {
    char buf[64];
    if (!s.ok())
      std::snprintf(buf, sizeof buf, "%12s", "failed");
    else
      std::snprintf(buf, sizeof buf, "%12.1f", median(s.rate));
    return std::string(buf);
  };
  auto cpu = [](const Series& s) {
    char buf[32];
    if (!s.ok())
      std::snprintf(buf, sizeof buf, "%6s", "-");
    else
      std::snprintf(buf, sizeof buf, "%5.0f%%", 100 * median(s.cpu));
    return std::string(buf);
  };
  std::string ratio = "           -";
  if (reference && r.ours.ok() && r.theirs.ok() && median(r.theirs.rate) > 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%12.2f", median(r.ours.rate) / median(r.theirs.rate));
    ratio = buf;
  }
  std::printf("  %-34s %-7s %s %s %s %s %s\n", r.label.c_str(), r.unit.c_str(), cell(r.ours).c_str(),
              cpu(r.ours).c_str(), reference ? cell(r.theirs).c_str() : "           -",
              reference ? cpu(r.theirs).c_str() : "     -", ratio.c_str());
  if (!r.ours.error.empty()) std::printf("      ours failed: %s\n", r.ours.error.c_str());
  if (reference && !r.theirs.error.empty()) std::printf("      theirs failed: %s\n", r.theirs.error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (const int rc = parseOptions(argc, argv, opt)) return rc == 1 ? 0 : rc;
  signal(SIGPIPE, SIG_IGN);
  configureLogging(opt.logConfig);

  const auto started = Clock::now();
  // Deadlines: generous against the slowest plausible rate (20 MB/s, 200 conn/s).
  const Seconds bulkLimit(10.0 + 2.0 * double(opt.bulkBytes) / (20 * kMB));
  const Seconds connLimit(10.0 + opt.connections / 200.0);

  // Destination.
  IoThread destThread;
  auto dest = std::make_shared<DestServer>(*destThread.io());
  dest->start();
  destThread.start("bench-dest");
  gDestThread = destThread.nativeHandle();

  // Reference proxy (before our threads matter; fork is followed by exec).
  ChildProxy child;
  std::string refNote;
  Proxy theirs;
  bool reference = false;
  if (opt.reference) {
    const std::string path = findInPath("microsocks");
    std::string error;
    if (path.empty()) {
      refNote = "microsocks not found (Debian package microsocks); measuring only our relay";
    } else if (!child.start(path, error)) {
      refNote = "microsocks (" + path + ") " + error + "; measuring only our relay";
    } else {
      reference = true;
      theirs.name = "microsocks";
      theirs.endpoint = child.endpoint();
      const pid_t pid = child.pid();
      theirs.cpuSeconds = [pid]() { return processCpuSeconds(pid); };
      bool granted = false;
      const std::string probe = probeSocks4(theirs.endpoint, dest->endpoint(), granted);
      theirs.socks = granted ? Socks::V4 : Socks::V5;
      refNote = "microsocks (" + path + ", pid " + std::to_string(pid) + ") on " +
                theirs.endpoint.address().to_string() + ":" + std::to_string(theirs.endpoint.port()) +
                ", a process with a thread per connection; SOCKS4 probe: " + probe +
                (granted ? " -> SOCKS4 used"
                         : " -> it speaks SOCKS5 only: client uses SOCKS5 no-auth CONNECT "
                           "(one more round trip per handshake than SOCKS4)");
    }
  } else {
    refNote = "reference proxy not measured (--no-reference)";
  }

  // Our relay, in-process on its own I/O thread, as the library runs it.
  IoThread proxyThread;
  // It makes no channel: the relay serves no quote port.
  RateCounter rates;
  P2PManager channels(*proxyThread.io(), rates);
  auto service = std::make_shared<ProxyService>(*proxyThread.io(), channels, PortRangeList{});
  try {
    service->start(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "relay_bench: our proxy did not start: %s\n", e.what());
    child.stop();
    asio::post(*destThread.io(), [dest] { dest->stop(); });
    return 1;
  }
  proxyThread.start("velinor-io");
  Proxy ours;
  ours.name = "velinor";
  ours.endpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), service->listenPort());
  ours.socks = Socks::V4;
  const pthread_t proxyNative = proxyThread.nativeHandle();
  ours.cpuSeconds = [proxyNative]() { return threadCpuSeconds(proxyNative); };

  std::printf(
      "relay_bench: loopback 127.0.0.1, %.0f MB per direction (MB = 10^6 bytes), %d connections per rate "
      "figure, median of %d run%s\n",
      double(opt.bulkBytes) / kMB, opt.connections, opt.repetitions, opt.repetitions == 1 ? "" : "s");
  std::printf(
      "  ours:   direct relay (ProxyService + DirectProxyConn) in-process on 127.0.0.1:%u, one I/O thread, "
      "%zu-byte buffer per direction; client speaks SOCKS4\n",
      unsigned(ours.endpoint.port()), DirectProxyConn::kBufferSize);
  std::printf("  theirs: %s\n", refNote.c_str());
  std::printf(
      "  destination: in-program sink/source/echo on 127.0.0.1:%u; client and destination move %zu KB per "
      "call\n",
      unsigned(dest->endpoint().port()), kChunk / 1024);
  std::fflush(stdout);

  const uint64_t n = opt.bulkBytes;
  Row rows[5] = {
      {"bulk client->destination", "MB/s", {}, {}},
      {"bulk destination->client", "MB/s", {}, {}},
      {"bulk both ways at once (each way)", "MB/s", {}, {}},
      {"connections, 1 at a time", "conn/s", {}, {}},
      {"connections, " + std::to_string(opt.concurrency) + " in flight", "conn/s", {}, {}},
  };
  const tcp::endpoint destEp = dest->endpoint();
  bool hung[2] = {false, false};  // a proxy that timed out once is not measured again
  for (int rep = 0; rep < opt.repetitions; ++rep) {
    // Ours and theirs alternate, so that drift in the machine's load hits
    // both alike.
    for (int side = 0; side < (reference ? 2 : 1); ++side) {
      const Proxy& p = side == 0 ? ours : theirs;
      auto record = [&](Row& r, const std::function<Figure()>& measure, double units) {
        Series& s = side == 0 ? r.ours : r.theirs;
        if (hung[side]) {
          if (s.error.empty()) s.error = "skipped: an earlier figure timed out";
          return;
        }
        const Figure f = measure();
        if (f.error.rfind("timed out", 0) == 0) hung[side] = true;
        s.add(f, units);
      };
      const double mb = double(n) / kMB;
      record(
          rows[0], [&] { return measureBulk(p, destEp, n, 0, bulkLimit); }, mb);
      record(
          rows[1], [&] { return measureBulk(p, destEp, 0, n, bulkLimit); }, mb);
      record(
          rows[2], [&] { return measureBulk(p, destEp, n, n, bulkLimit); }, mb);
      record(
          rows[3], [&] { return measureConnRate(p, destEp, opt.connections, 1, connLimit); }, opt.connections);
      record(
          rows[4], [&] { return measureConnRate(p, destEp, opt.connections, opt.concurrency, connLimit); },
          opt.connections);
    }
  }

  std::printf("\n  %-34s %-7s %12s %6s %12s %6s %12s\n", "figure", "unit", "ours", "cpu", "theirs", "cpu",
              "ours/theirs");
  for (const Row& r : rows) printRow(r, reference);
  std::printf(
      "  cpu: the proxy's CPU time during the figure, %% of one core (ours: its I/O thread; theirs: the "
      "whole process, 10 ms ticks)\n");
  // When neither the client nor the destination is near a full core, the
  // proxy is what limits the figure.
  std::printf("\n  harness CPU, %% of one core (client thread / destination thread)\n");
  for (const Row& r : rows) {
    auto pair = [](const Series& s) {
      char buf[32];
      if (!s.ok()) return std::string("       -");
      std::snprintf(buf, sizeof buf, "%3.0f%% / %3.0f%%", 100 * median(s.clientCpu), 100 * median(s.destCpu));
      return std::string(buf);
    };
    std::printf("  %-34s ours %s   theirs %s\n", r.label.c_str(), pair(r.ours).c_str(),
                reference ? pair(r.theirs).c_str() : "-");
  }

  bool allOk = true;
  for (const Row& r : rows) allOk = allOk && r.ours.ok() && (!reference || r.theirs.ok());
  if (dest->corrupt() != 0) {
    std::printf("  destination saw %llu reads that differ from the pattern\n",
                static_cast<unsigned long long>(dest->corrupt()));
    allOk = false;
  }

  // Shut down: our service on its own thread, then the destination, then microsocks.
  asio::post(*proxyThread.io(), [service] { service->stop(); });
  proxyThread.stop();
  asio::post(*destThread.io(), [dest] { dest->stop(); });
  destThread.stop();
  child.stop();

  std::printf("  total run time %.1f s\n", Seconds(Clock::now() - started).count());
  return allOk ? 0 : 1;
}
