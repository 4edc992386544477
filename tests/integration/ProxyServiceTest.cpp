// The local SOCKS4 proxy with its direct relay, on loopback sockets.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "LogCapture.h"
#include "Loopback.h"
#include "ProxyHarness.h"
#include "metrics/RateCounter.h"
#include "engine/P2PManager.h"

namespace {

using namespace vtest;
using vlog::Level;

// The log lines carry the socket error's own text, which is the system's:
// strerror on Linux, the Windows message table (wine's own) on Windows. So
// the expected lines are built from the error codes, not from std::errc.
std::error_code addressNotAvailable() {
#if defined(_WIN32)
  return std::error_code(WSAEADDRNOTAVAIL, asio::system_category());
#else
  return std::error_code(EADDRNOTAVAIL, asio::system_category());
#endif
}

class ProxyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { proxy_.start(0); }

  /// Connects through the proxy to the destination and reads the reply.
  void openRelay(Client& client, uint16_t destination, const Bytes& tail = Bytes{0}) {
    ASSERT_TRUE(client.connect(proxy_.port()));
    ASSERT_TRUE(client.send(socks4Request(destination, 0x7F000001, 4, 1, tail)));
    ASSERT_EQ(client.recvExact(8), socks4Granted(destination));
  }

  /// Waits until n relay connections have been destroyed, then tells
  /// whether the proxy's table is empty.
  bool relaysGone(std::size_t n = 1) {
    return log_.waitFor(Level::Debug, "DirectProxyConn::~DirectProxyConn", n) && proxy_.connCount() == 0;
  }

  LogCapture log_;
  ProxyHarness proxy_;
};

TEST_F(ProxyServiceTest, CurlFetchesAPageThroughTheProxy) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs the build machine's curl through a shell; the Windows programs have neither under wine";
#else
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  TestServer web(TestServer::Mode::Http);
  const std::string cmd = "curl --silent --show-error --max-time 10 --noproxy '' --socks4 127.0.0.1:" +
                          std::to_string(proxy_.port()) + " http://127.0.0.1:" + std::to_string(web.port()) +
                          "/ 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int rc = ::pclose(pipe);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, TestServer::httpBody());
  ASSERT_TRUE(web.waitConnections(1));
  const Bytes request = web.received(0);
  EXPECT_EQ(std::string(request.begin(), request.end()).rfind("GET / HTTP/1.1\r\n", 0), 0u);
  // It went through the proxy, not straight to the server.
  EXPECT_EQ(log_.count(Level::Debug, "DirectProxyConn::start\t[ 127.0.0.1:" + std::to_string(web.port()) + " ]"), 1u);
#endif
}

TEST_F(ProxyServiceTest, RelaysBothWaysAfterTheExactReply) {
  TestServer echo(TestServer::Mode::Echo);
  Client client;
  openRelay(client, echo.port());
  ASSERT_TRUE(client.send("ping"));
  EXPECT_EQ(client.recvExact(4), toBytes("ping"));
  ASSERT_TRUE(echo.waitConnections(1));
  EXPECT_EQ(echo.received(0), toBytes("ping"));
  EXPECT_EQ(log_.count(Level::Debug, "DirectProxyConn::start\t[ 127.0.0.1:" + std::to_string(echo.port()) + " ]"), 1u);
}

TEST_F(ProxyServiceTest, LargeWriteReachesTheDestinationUnchanged) {
  TestServer sink;
  Client client;
  openRelay(client, sink.port());
  Bytes data(5000);
  std::mt19937 gen(7);
  for (auto& b : data) b = static_cast<uint8_t>(gen());
  ASSERT_TRUE(client.send(data));
  ASSERT_TRUE(sink.waitReceived(0, data.size()));
  EXPECT_EQ(sink.received(0), data);

  // And back: more than one buffer's worth from the destination.
  TestServer echo(TestServer::Mode::Echo);
  Client second;
  openRelay(second, echo.port());
  ASSERT_TRUE(second.send(data));
  EXPECT_EQ(second.recvExact(data.size()), data);
}

TEST_F(ProxyServiceTest, BytesAfterTheNinthAreTheFirstRelayed) {
  TestServer sink;
  // A user id "user", then what a SOCKS4a client puts after it (a host
  // name), then payload, all in one write: only "u" belongs to the request.
  Bytes tail = toBytes(std::string("user\0quote.example\0", 19) + "payload");
  Client client;
  openRelay(client, sink.port(), tail);
  const Bytes expected(tail.begin() + 1, tail.end());
  ASSERT_TRUE(sink.waitReceived(0, expected.size()));
  EXPECT_EQ(sink.received(0), expected);
}

TEST_F(ProxyServiceTest, OtherVersionIsClosedWithoutReply) {
  TestServer sink;
  Client client(proxy_.port());
  ASSERT_TRUE(client.send(socks4Request(sink.port(), 0x7F000001, 5, 1)));
  Bytes got;
  EXPECT_TRUE(client.waitClosed(kWait, &got));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(sink.connections(), 0u);
}

TEST_F(ProxyServiceTest, OtherCommandIsSkippedAndTheNextNineBytesAreARequest) {
  TestServer echo(TestServer::Mode::Echo);
  BoundPort unused;
  ASSERT_TRUE(unused.bindTo(0));
  Client client(proxy_.port());
  // A BIND for one port, then a CONNECT for the echo server, then payload.
  Bytes bytes = socks4Request(unused.port(), 0x7F000001, 4, 2);
  const Bytes connect = socks4Request(echo.port());
  bytes.insert(bytes.end(), connect.begin(), connect.end());
  ASSERT_TRUE(client.send(bytes));
  EXPECT_EQ(client.recvExact(8), socks4Granted(echo.port()));
  ASSERT_TRUE(client.send("ping"));
  EXPECT_EQ(client.recvExact(4), toBytes("ping"));
  EXPECT_EQ(echo.received(0), toBytes("ping"));
  EXPECT_EQ(log_.count(Level::Debug, "DirectProxyConn::start"), 1u);
}

TEST_F(ProxyServiceTest, EarlyCloseLogsOneWarningAndGetsNoReply) {
  Client client(proxy_.port());
  Bytes partial = socks4Request(80);
  partial.resize(5);
  ASSERT_TRUE(client.send(partial));
  client.shutdownWrite();
  Bytes got;
  EXPECT_TRUE(client.waitClosed(kWait, &got));
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(log_.waitFor(Level::Warn, "ProxyService::handleReadSOCK4Cmd\t"));
  EXPECT_EQ(log_.count(Level::Warn, "ProxyService::handleReadSOCK4Cmd\t"), 1u);
  EXPECT_EQ(log_.count(Level::Debug, "DirectProxyConn::DirectProxyConn"), 0u);
}

TEST_F(ProxyServiceTest, RefusedDestinationClosesWithoutReply) {
  BoundPort refusing;  // bound, not listening
  ASSERT_TRUE(refusing.bindTo(0));
  Client client(proxy_.port());
  ASSERT_TRUE(client.send(socks4Request(refusing.port())));
  Bytes got;
  EXPECT_TRUE(client.waitClosed(kWait, &got));
  EXPECT_TRUE(got.empty());
  const std::vector<std::string> warns = log_.lines(Level::Warn, "DirectProxyConn::handleConnect\t");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "DirectProxyConn::handleConnect\t[ 127.0.0.1:" + std::to_string(refusing.port()) + " ] " +
                          std::error_code(asio::error::connection_refused).message());
  // The connection object is gone, and out of the table.
  EXPECT_TRUE(relaysGone());
}

TEST_F(ProxyServiceTest, DestinationCloseClosesTheHost) {
  TestServer sink;
  Client client;
  openRelay(client, sink.port());
  ASSERT_TRUE(client.send("some bytes"));
  ASSERT_TRUE(sink.waitReceived(0, 10));
  sink.closeConnection(0);
  EXPECT_TRUE(client.waitClosed());
  EXPECT_TRUE(relaysGone());
}

TEST_F(ProxyServiceTest, DestinationCloseWhileTheHostSendsClosesTheHost) {
  TestServer sink;
  Client client;
  openRelay(client, sink.port());
  ASSERT_TRUE(sink.waitConnections(1));
  sink.closeConnection(0);
  // Keep sending until the proxy gives up on the host (bounded).
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) closed = !client.send(Bytes(512, 'x')) || client.waitClosed(milliseconds(5));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(relaysGone());
}

TEST_F(ProxyServiceTest, HostCloseClosesTheDestination) {
  TestServer sink;
  Client client;
  openRelay(client, sink.port());
  client.close();
  EXPECT_TRUE(sink.waitPeerClosed(0));
  EXPECT_TRUE(relaysGone());
}

TEST_F(ProxyServiceTest, StopClosesEveryLiveConnection) {
  TestServer sink;
  Client relayed[3];
  for (Client& c : relayed) openRelay(c, sink.port());
  ASSERT_TRUE(sink.waitConnections(3));
  ASSERT_EQ(proxy_.connCount(), 3u);

  proxy_.stop();
  EXPECT_TRUE(proxy_.proxy()->connections().empty());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(relayed[i].waitClosed()) << i;
    EXPECT_TRUE(sink.waitPeerClosed(i)) << i;
  }
  EXPECT_EQ(log_.count(Level::Debug, "DirectProxyConn::~DirectProxyConn"), 3u);
  // Each relay's two outstanding reads end with the aborted error.
  const std::string aborted = std::error_code(asio::error::operation_aborted).message();
  for (const std::string handler : {"DirectProxyConn::handleReadLocal\t", "DirectProxyConn::handleReadRemote\t"})
    EXPECT_EQ(log_.lines(Level::Warn, handler), std::vector<std::string>(3, handler + aborted));
  EXPECT_EQ(log_.count(Level::Info, "ProxyService::stop\t"), 1u);
  Client late;
  EXPECT_FALSE(late.connect(proxy_.port()));
}

TEST_F(ProxyServiceTest, StopClosesHostsStillSendingTheirRequest) {
  Client silent(proxy_.port());
  Client partial(proxy_.port());
  ASSERT_TRUE(partial.send(Bytes{4, 1, 0}));
  // Both are accepted and waiting for the rest of their request.
  TestServer sink;
  Client relayed;
  openRelay(relayed, sink.port());

  ASSERT_EQ(proxy_.connCount(), 1u);

  std::weak_ptr<ProxyService> service = proxy_.proxy();
  proxy_.stop();
  EXPECT_TRUE(silent.waitClosed());
  EXPECT_TRUE(partial.waitClosed());
  EXPECT_TRUE(relayed.waitClosed());
  // Their aborted reads have run out: nothing but the harness holds the
  // service any more.
  EXPECT_EQ(service.use_count(), 1);
}

// Binds taken (listening) to a loopback port and next to its successor.
bool bindPair(BoundPort& taken, BoundPort& next) {
  for (int i = 0; i < 100; ++i)
    if (taken.bindTo(0, true) && taken.port() != 65535 && next.bindTo(static_cast<uint16_t>(taken.port() + 1)))
      return true;
  return false;
}

TEST(ProxyServiceStart, InUsePortMovesUpward) {
  LogCapture log;
  BoundPort taken, successor;
  ASSERT_TRUE(bindPair(taken, successor));
  const uint16_t next = successor.port();
  successor.release();
  ProxyHarness proxy;
  proxy.start(taken.port());
  EXPECT_EQ(proxy.port(), next);
  EXPECT_EQ(log.lines(Level::Info, "ProxyService::start\t"),
            std::vector<std::string>{"ProxyService::start\tlisten: 127.0.0.1:" + std::to_string(next)});
  Client client;
  EXPECT_TRUE(client.connect(next));
}

TEST(ProxyServiceStart, PortZeroReportsTheChosenPort) {
  LogCapture log;
  ProxyHarness proxy;
  proxy.start(0);
  ASSERT_NE(proxy.port(), 0);
  EXPECT_EQ(log.count(Level::Info, "ProxyService::start\tlisten: 127.0.0.1:" + std::to_string(proxy.port())), 1u);
  Client client;
  EXPECT_TRUE(client.connect(proxy.port()));
}

TEST(ProxyServiceStart, BoundedTriesFailWithAddressInUse) {
  LogCapture log;
  BoundPort first, second;
  ASSERT_TRUE(bindPair(first, second));
  RateCounter rates;
  asio::io_context io;
  P2PManager channels(io, rates);
  auto proxy = std::make_shared<ProxyService>(io, channels, PortRangeList{});
  proxy->setBindAttemptsForTest(2);
  try {
    proxy->start(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), first.port()));
    FAIL() << "start succeeded on a port in use";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::address_in_use);
  }
  // The line names the last port tried.
  EXPECT_EQ(log.lines(Level::Info, "ProxyService::start\t"),
            std::vector<std::string>{"ProxyService::start\tlisten: [127.0.0.1:" + std::to_string(second.port()) + "] " +
                                     std::error_code(asio::error::address_in_use).message()});
  EXPECT_FALSE(proxy->listening());
  // Nothing is left armed on the engine.
  EXPECT_EQ(io.poll(), 0u);
}

TEST(ProxyServiceStart, OtherBindFailureIsLoggedAndThrown) {
  LogCapture log;
  RateCounter rates;
  asio::io_context io;
  P2PManager channels(io, rates);
  auto proxy = std::make_shared<ProxyService>(io, channels, PortRangeList{});
  // A documentation address that is on no interface: bind fails at once.
  const asio::ip::tcp::endpoint foreign(asio::ip::make_address_v4("192.0.2.1"), 0);
  try {
    proxy->start(foreign);
    FAIL() << "bind to a foreign address succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), addressNotAvailable());
  }
  EXPECT_EQ(log.lines(Level::Info, "ProxyService::start\t"),
            std::vector<std::string>{"ProxyService::start\tlisten: [192.0.2.1:0] " + addressNotAvailable().message()});
  EXPECT_EQ(io.poll(), 0u);
}

TEST(ProxyServiceRequest, AnUnfinishedRequestIsClosedAtItsDeadline) {
  EXPECT_EQ(ProxyService::kRequestTimeout, std::chrono::seconds(30));
  LogCapture log;
  ProxyHarness proxy;
  proxy.proxy()->setRequestTimeoutForTest(std::chrono::milliseconds(200));
  proxy.start(0);
  TestServer echo(TestServer::Mode::Echo);

  Client idle(proxy.port());
  Client half(proxy.port());
  ASSERT_TRUE(half.send(Bytes{4, 1, 0x17}));  // three of the nine bytes
  Client served(proxy.port());
  ASSERT_TRUE(served.send(socks4Request(echo.port())));
  ASSERT_EQ(served.recvExact(8), socks4Granted(echo.port()));

  EXPECT_TRUE(idle.waitClosed());
  EXPECT_TRUE(half.waitClosed());
  const std::string timedOut = std::error_code(asio::error::timed_out).message();
  EXPECT_TRUE(log.waitFor(Level::Warn, "ProxyService::handleReadSOCK4Cmd\t", 2));
  EXPECT_EQ(log.lines(Level::Warn, "ProxyService::handleReadSOCK4Cmd\t"),
            (std::vector<std::string>{"ProxyService::handleReadSOCK4Cmd\t" + timedOut,
                                      "ProxyService::handleReadSOCK4Cmd\t" + timedOut}));
  EXPECT_EQ(proxy.onIo([&proxy]() { return proxy.proxy()->pendingRequestCount(); }), 0u);

  // The request that arrived in time is served past the deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(served.send("ping"));
  EXPECT_EQ(served.recvExact(4), toBytes("ping"));
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Linux only, and not under the sanitizers, whose runtimes need descriptors
// of their own: the proxy runs out of descriptors in a child process with a
// lowered RLIMIT_NOFILE.

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// A blocking loopback connect without an io_context of its own (each
// Client has one, which costs descriptors); -1 when no socket can be made.
int rawConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The child's part; its exit code says which step failed.
int acceptThroughDescriptorShortage() {
  LogCapture log;
  ProxyHarness proxy;
  proxy.start(0);
  TestServer echo(TestServer::Mode::Echo);
  Client later;  // made now: its io_context needs descriptors too

  rlimit low{};
  if (::getrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
  low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 16);
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 11;
  const std::string noDescriptors = std::error_code(asio::error::no_descriptors).message();
  std::vector<int> fillers;
  for (int i = 0; i < 64; ++i) {
    const int fd = rawConnect(proxy.port());
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  if (!log.waitFor(Level::Warn, "ProxyService::handleAccept\t" + noDescriptors)) return 12;
  // A lasting shortage is waited out between tries, not spun on.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t warns = log.count(Level::Warn, "ProxyService::handleAccept\t");
  if (warns < 2) return 13;   // it tried again
  if (warns > 20) return 14;  // but not in a loop
  for (int fd : fillers) ::close(fd);

  // Once descriptors are free again, new connections are served.
  if (!later.connect(proxy.port())) return 15;
  if (!later.send(socks4Request(echo.port()))) return 16;
  if (later.recvExact(8, std::chrono::seconds(10)) != socks4Granted(echo.port())) return 17;
  return 0;
}

TEST(ProxyServiceAccept, AcceptsAgainAfterRunningOutOfDescriptors) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(acceptThroughDescriptorShortage());
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 300 && done == 0; ++i) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child did not finish in 30 s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step (see acceptThroughDescriptorShortage)";
}
#endif

}  // namespace
