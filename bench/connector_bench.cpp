// Connect time the upstream connectors add on loopback, against real proxy
// servers (tinyproxy for HTTP CONNECT, danted for SOCKS4 and SOCKS5,
// microsocks for SOCKS5), beside the time the same proxy takes for a plain
// client (curl through it) in the same run.
//
// For each proxy: the median over --connects connects (default 200) of the
// time from asyncConnect to its completion (socket connected and the proxy
// handshake done), minus the median of the direct connector to the same
// destination; and the median over --curl runs (default 20) of curl's
// time_pretransfer through the proxy (the tunnel is up, the request not yet
// sent), minus that of curl straight to the destination. A proxy whose
// program is not installed is skipped.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "BenchLogging.h"
#include "ProxyFilterFactory.h"
#include "ProxyProcess.h"
#include "proxyfilter/BaseProxyFilter.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using vtest::ProxyProcess;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The destination: accepts and closes at once (curl's request after the
// tunnel then gets an empty reply, which does not change its timings).
class Destination {
 public:
  Destination() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Destination() {
    asio::post(io_, [this] { acceptor_.close(); });
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](const std::error_code& ec, tcp::socket s) {
      if (ec) return;
      std::error_code ignored;
      s.close(ignored);
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Median microseconds of one connect through the connector that make()
// returns, or -1 when a connect fails.
double connectorMedian(const std::function<std::shared_ptr<BaseProxyFilter>()>& make, uint16_t port, int runs) {
  asio::io_context io;
  const tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto socket = std::make_shared<tcp::socket>(io);
    std::shared_ptr<BaseProxyFilter> connector = make();
    connector->setSocket(socket);
    bool done = false;
    std::error_code result;
    const Clock::time_point t0 = Clock::now();
    connector->asyncConnect(target, [&](const std::error_code& ec) {
      result = ec;
      done = true;
    });
    io.restart();
    const Clock::time_point deadline = t0 + std::chrono::seconds(5);
    while (!done && Clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    std::error_code ignored;
    socket->close(ignored);
    io.restart();
    io.poll();
    if (!done || result) {
      std::fprintf(stderr, "connect %d failed: %s\n", i, done ? result.message().c_str() : "timed out");
      return -1;
    }
    times.push_back(us);
  }
  return median(times);
}

// Median microseconds of curl's time_pretransfer with the given proxy
// arguments, or -1 when curl cannot be run.
double curlMedian(const std::string& proxyArgs, uint16_t port, int runs) {
  std::vector<double> times;
  const std::string command = "curl -s -o /dev/null --max-time 5 -w '%{time_pretransfer}\\n' " + proxyArgs +
                              " http://127.0.0.1:" + std::to_string(port) + "/ 2>/dev/null";
  for (int i = 0; i < runs; ++i) {
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return -1;
    double s = -1;
    if (std::fscanf(out, "%lf", &s) != 1) s = -1;
    ::pclose(out);
    if (s <= 0) return -1;
    times.push_back(s * 1e6);
  }
  return median(times);
}

struct Proxy {
  const char* name;
  uint32_t connectType;
  std::vector<std::string> programs;
  std::string curlArgs;  // %p is the proxy's port
};

}  // namespace

int main(int argc, char** argv) {
  int connects = 200;
  int curlRuns = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--connects" && i + 1 < argc) {
      connects = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--curl" && i + 1 < argc) {
      curlRuns = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--quick") {
      connects = 20;
      curlRuns = 5;
    } else {
      std::printf("usage: %s [--connects N] [--curl N] [--quick]\n", argv[0]);
      return a == "--help" ? 0 : 2;
    }
  }
  benchLogging("INFO");

  char dirTemplate[] = "/tmp/velinor-connector-bench.XXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  if (!dir) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string d = dir;
  Destination destination;

  const double direct = connectorMedian([] { return std::make_shared<BaseProxyFilter>(); }, destination.port(), connects);
  const bool haveCurl = ::access("/usr/bin/curl", X_OK) == 0;
  const double curlDirect = haveCurl ? curlMedian("--noproxy '*'", destination.port(), curlRuns) : -1;
  std::printf("connects: %d per connector, curl runs: %d per proxy; medians in microseconds\n", connects, curlRuns);
  std::printf("direct connector %.1f us, curl direct %.1f us\n\n", direct, curlDirect);
  std::printf("%-22s %14s %14s %14s %14s\n", "proxy", "connector", "extra", "curl", "curl extra");

  const Proxy proxies[] = {
      {"tinyproxy HTTP", 1, {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}, "-p -x http://127.0.0.1:%p"},
      {"danted SOCKS4", 2, {"/usr/sbin/danted", "/usr/sbin/sockd"}, "--socks4 127.0.0.1:%p"},
      {"danted SOCKS5", 4, {"/usr/sbin/danted", "/usr/sbin/sockd"}, "--socks5 127.0.0.1:%p"},
      {"microsocks SOCKS5", 4, {"/usr/bin/microsocks"}, "--socks5 127.0.0.1:%p"},
  };
  for (const Proxy& p : proxies) {
    const std::string program = ProxyProcess::findProgram(p.programs);
    if (program.empty()) {
      std::printf("%-22s skipped: not installed\n", p.name);
      continue;
    }
    const uint16_t port = ProxyProcess::freePort();
    std::vector<std::string> args;
    const std::string conf = d + "/proxy.conf";
    if (program.find("tinyproxy") != std::string::npos) {
      std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 100\nAllow 127.0.0.1\n"
                          << "LogLevel Error\n";
      args = {program, "-d", "-c", conf};
    } else if (program.find("microsocks") != std::string::npos) {
      args = {program, "-i", "127.0.0.1", "-p", std::to_string(port)};
    } else {
      std::ofstream(conf) << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
                          << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                          << "user.privileged: root\nuser.unprivileged: nobody\n"
                          << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                          << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
      args = {program, "-f", conf, "-p", d + "/danted.pid"};
    }
    ProxyProcess server;
    if (!server.start(args, d + "/proxy.log", port)) {
      std::printf("%-22s skipped: %s\n", p.name, server.reason().c_str());
      continue;
    }
    const tcp::endpoint proxyAt(asio::ip::address_v4::loopback(), port);
    const double through = connectorMedian(
        [&] {
          std::shared_ptr<BaseProxyFilter> c = makeProxyConnector(p.connectType);
          c->setProxyEndpoint(proxyAt);
          return c;
        },
        destination.port(), connects);
    std::string curlArgs = p.curlArgs;
    curlArgs.replace(curlArgs.find("%p"), 2, std::to_string(port));
    const double curl = haveCurl ? curlMedian(curlArgs, destination.port(), curlRuns) : -1;
    server.stop();
    std::printf("%-22s %14.1f %14.1f %14.1f %14.1f\n", p.name, through, through < 0 ? -1 : through - direct, curl,
                curl < 0 || curlDirect < 0 ? -1 : curl - curlDirect);
  }
  std::remove((d + "/proxy.conf").c_str());
  std::remove((d + "/proxy.log").c_str());
  std::remove((d + "/danted.pid").c_str());
  ::rmdir(dir);
  return 0;
}
