// The direct upstream connector, by address and by name, on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "LinkTestSupport.h"
#include "Loopback.h"
#include "link/P2SConnection.h"
#include "metrics/RateCounter.h"
#include "proxyfilter/BaseProxyFilter.h"
#include "proxyfilter/Sock5ProxyFilter.h"

namespace {

using namespace linktest;
using asio::ip::tcp;
using vlog::Level;

class DirectConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override { filter->setSocket(socket); }

  BaseProxyFilter::Handler record() {
    return [this](const std::error_code& ec) { results.push_back(ec); };
  }

  LogCapture logs;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::shared_ptr<tcp::socket> socket = std::make_shared<tcp::socket>(*io);
  std::shared_ptr<BaseProxyFilter> filter = std::make_shared<BaseProxyFilter>();
  std::vector<std::error_code> results;
};

TEST_F(DirectConnectorTest, ConnectsByAddressAndPassesErrorsUnchanged) {
  tcp::acceptor acceptor(*io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  filter->asyncConnect(acceptor.local_endpoint(), record());
  ASSERT_TRUE(runUntil(*io, [this] { return !results.empty(); }));
  EXPECT_FALSE(results[0]) << results[0].message();
  EXPECT_EQ(socket->remote_endpoint(), acceptor.local_endpoint());
  std::ostringstream self;
  self << "BaseProxyFilter::asyncConnect\t" << filter.get();
  ASSERT_EQ(logs.count(Level::Debug, "BaseProxyFilter::asyncConnect"), 1u);
  EXPECT_EQ(logs.find(Level::Debug, "BaseProxyFilter::asyncConnect")[0].text, self.str());

  // Refused: the socket's error as it came, nothing logged, socket left to the caller.
  socket->close();
  results.clear();
  filter->asyncConnect(closedPort(*io), record());
  ASSERT_TRUE(runUntil(*io, [this] { return !results.empty(); }));
  EXPECT_EQ(results[0], asio::error::connection_refused);
  EXPECT_TRUE(logs.all(Level::Warn).empty());
  EXPECT_TRUE(logs.all(Level::Fatal).empty());
}

TEST_F(DirectConnectorTest, NameThatDoesNotResolveIsNeverConnected) {
  // A 64-character label cannot be put into a DNS query, so the lookup
  // fails on this machine without asking any name server.
  const std::string name = std::string(64, 'a') + ".invalid";
  filter->asyncConnectByName(name.c_str(), 4000, record());
  ASSERT_TRUE(runUntil(*io, [this] { return !results.empty(); }, 10s));
  runFor(*io, 20ms);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(filter->byName_);
  EXPECT_EQ(filter->targetHost_, name);
  EXPECT_EQ(filter->target_.port(), 4000);
  EXPECT_FALSE(socket->is_open());  // no connect was attempted
  EXPECT_EQ(logs.count(Level::Debug, "BaseProxyFilter::handleAsyncConnect"), 0u);
  EXPECT_EQ(logs.count(Level::Debug, "BaseProxyFilter::asyncConnect"), 0u);
}

TEST_F(DirectConnectorTest, LocalhostResolvesToLoopbackAndConnects) {
  tcp::acceptor acceptor(*io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  filter->asyncConnectByName("localhost", port, record());
  ASSERT_TRUE(runUntil(*io, [this] { return !results.empty(); }, 10s));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]) << results[0].message();
  EXPECT_EQ(filter->target_, acceptor.local_endpoint());
  EXPECT_EQ(socket->remote_endpoint(), acceptor.local_endpoint());
  EXPECT_EQ(logs.count(Level::Debug, "BaseProxyFilter::handleAsyncConnect"), 1u);
  EXPECT_EQ(logs.count(Level::Debug, "BaseProxyFilter::asyncConnect"), 1u);
}

#ifndef _WIN32
// Linux only: these cases make opening a socket fail by exhausting the
// process's descriptors under a lowered RLIMIT_NOFILE, which Windows sockets
// have no counterpart of (and wine's sockets would hit the limit inside the
// wine server, not in the program).
//
// Runs the body with no free file descriptor, so that opening a socket fails.
// The sanitizer runtime needs descriptors of its own for its checks (it
// probes memory through a pipe), so sanitizer builds skip these cases.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_DESCRIPTORS() GTEST_SKIP() << "the sanitizer runtime needs free descriptors"
#else
#define SKIP_WITHOUT_DESCRIPTORS() (void)0
#endif

template <typename Body>
void withoutDescriptors(Body body) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int i = 0; i < 128; ++i) {
    const int fd = dup(0);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  body();
  for (int fd : taken) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
}

TEST_F(DirectConnectorTest, FailureToStartAConnectCompletesOnceWithTheError) {
  SKIP_WITHOUT_DESCRIPTORS();
  withoutDescriptors([this] {
    filter->asyncConnect(tcp::endpoint(asio::ip::address_v4::loopback(), 9), record());
    EXPECT_TRUE(results.empty());  // posted, not called inline
    runFor(*io, 50ms);
  });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], asio::error::no_descriptors);
  const auto fatal = logs.all(Level::Fatal);
  ASSERT_EQ(fatal.size(), 1u);
  std::ostringstream expected;
  expected << "BaseProxyFilter::asyncConnect\t" << filter.get()
           << std::error_code(asio::error::no_descriptors).message();
  EXPECT_EQ(fatal[0].text, expected.str());
  EXPECT_FALSE(socket->is_open());
}

TEST(P2SConnectionStart, HearsAConnectorThatCouldNotStart) {
  SKIP_WITHOUT_DESCRIPTORS();
  LogCapture logs;
  RateCounter rates;
  auto io = std::make_shared<asio::io_context>();
  P2SConnection::Limits limits;
  limits.retry = 50ms;
  auto conn = std::make_shared<P2SConnection>(*io, rates, limits);
  std::vector<std::error_code> results;
  withoutDescriptors([&] {
    conn->start(tcp::endpoint(asio::ip::address_v4::loopback(), 9),
                [&results](const std::error_code& ec) { results.push_back(ec); });
    runUntil(*io, [&] { return !results.empty(); }, 2s);
  });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], asio::error::no_descriptors);
  EXPECT_EQ(logs.count(Level::Fatal, "BaseProxyFilter::asyncConnect"), 2u);  // the attempt and its retry
  EXPECT_EQ(logs.count(Level::Warn, "P2SConnection::handleConnect"), 2u);
}
#endif

// A link through a proxy that cannot be reached names the proxy in its
// lines, and the server it was meant for after it.
TEST(P2SConnectionStart, AFailedProxyConnectionNamesTheProxy) {
  LogCapture logs;
  RateCounter rates;
  auto io = std::make_shared<asio::io_context>();
  P2SConnection::Limits limits;
  limits.retry = 50ms;
  auto conn = std::make_shared<P2SConnection>(*io, rates, limits);
  const tcp::endpoint proxy(asio::ip::address_v4::loopback(), vtest::freePort());  // nobody listens there
  const tcp::endpoint server(asio::ip::make_address_v4("192.0.2.7"), 6101);
  auto filter = std::make_shared<Sock5ProxyFilter>();
  filter->setProxyEndpoint(proxy);
  conn->setFilter(filter);
  std::vector<std::error_code> results;
  conn->start(server, [&results](const std::error_code& ec) { results.push_back(ec); });
  runUntil(*io, [&] { return !results.empty(); }, 5s);
  ASSERT_EQ(results.size(), 1u);
  const std::string refused = std::error_code(asio::error::connection_refused).message();
  const std::string p = "127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_EQ(logs.lines(Level::Warn, "P2SConnection::handleConnect"),
            (std::vector<std::string>{
                "P2SConnection::handleConnect\t[" + p + "] [0] " + refused + "\tproxy=SOCKS5\tserver=192.0.2.7:6101",
                "P2SConnection::handleConnect\t[" + p + "] [1] " + refused + "\tproxy=SOCKS5\tserver=192.0.2.7:6101"}));
}

}  // namespace
