// The controller: configuration, port choice, ranges, double start, failed
// starts (in the bind and in the steps after the listener is open) and the
// ordered close.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "Velinor.h"
#include "Loopback.h"
#include "engine/P2PController.h"
#include "engine/P2PManager.h"
#include "mesh/P2PService.h"
#include "proxy/ProxyService.h"
#include "metrics/RateCounter.h"
#include "TempDir.h"

namespace {

using namespace vtest;
using vlog::Level;

std::vector<std::pair<uint16_t, uint16_t>> pairs(const PortRangeList& ranges) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (const PortRange& r : ranges) out.emplace_back(r.low, r.high);
  return out;
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable for everyone: one case reads it with its privileges dropped.
    namespace fs = std::filesystem;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override { ctl_.close(); }
  void writeConfig(const std::string& keys) {
    std::ofstream(config_) << "log4j.rootLogger=OFF\n" << keys;
    namespace fs = std::filesystem;
    fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
  }

  /// After a start of failed that failed in its bind with error: the FATAL
  /// line, the proxy's line for the endpoint, nothing left started; then a
  /// start that works on an engine of its own and relays.
  void expectFailedStartThenFreshStart(const P2PController& failed, int rc, const std::error_code& error,
                                       const std::string& endpoint);
  /// A start works on a fresh engine and relays.
  void expectFreshStartRelays();

  /// Each case begins from the defaults (the settings live in the
  /// controller across its starts).
  P2PController ctl_;
  TempDir dir_{"velinor-ctl"};
  const std::string config_ = dir_.file("config");
  LogCapture log_;
};

uint16_t listening(const P2PController& ctl) { return ctl.listenPort(); }

TEST_F(ControllerTest, PortArgumentComesBeforeTheConfiguredPort) {
  const uint16_t argPort = freePort(), keyPort = freePort();
  ASSERT_NE(argPort, keyPort);
  writeConfig("p2p.proxy.port=" + std::to_string(keyPort) + "\n");

  ASSERT_EQ(ctl_.start(argPort, config_.c_str()), 1);
  EXPECT_EQ(listening(ctl_), argPort);
  EXPECT_TRUE(Client().connect(argPort));
  ctl_.close();

  ASSERT_EQ(ctl_.start(0, config_.c_str()), 1);
  EXPECT_EQ(listening(ctl_), keyPort);
  EXPECT_TRUE(Client().connect(keyPort));
}

TEST_F(ControllerTest, NoPortAnywhereListensOnASystemChosenPort) {
  writeConfig("");
  ASSERT_EQ(ctl_.start(0, config_.c_str()), 1);
  const uint16_t port = listening(ctl_);
  ASSERT_NE(port, 0);
  EXPECT_EQ(log_.count(Level::Info, "ProxyService::start\tlisten: 127.0.0.1:" + std::to_string(port)), 1u);
  EXPECT_TRUE(Client().connect(port));
}

TEST_F(ControllerTest, DefaultRangeOnlyWithoutConfiguredRanges) {
  writeConfig("");
  ASSERT_EQ(ctl_.start(0, config_.c_str()), 1);
  EXPECT_EQ(pairs(ctl_.proxy()->portRanges()), (std::vector<std::pair<uint16_t, uint16_t>>{{6100, 6199}}));
  EXPECT_TRUE(ctl_.manager()->service()->options().multicast);
  EXPECT_FALSE(ctl_.manager()->service()->options().fastRepair);
}

TEST_F(ControllerTest, ConfiguredRangesAndSwitchesReachTheEngine) {
  writeConfig(
      "p2p.server.port=7000,7100\np2p.udp.enablemutlicast=false\np2p.server.port=6100,6100\n"
      "p2p.data.fastrepair=true\n");
  ASSERT_EQ(ctl_.start(0, config_.c_str()), 1);
  EXPECT_EQ(pairs(ctl_.proxy()->portRanges()),
            (std::vector<std::pair<uint16_t, uint16_t>>{{7000, 7100}, {6100, 6100}}));
  ASSERT_TRUE(ctl_.manager() && ctl_.manager()->service());
  EXPECT_FALSE(ctl_.manager()->service()->options().multicast);
  EXPECT_TRUE(ctl_.manager()->service()->options().fastRepair);
}

TEST_F(ControllerTest, MissingConfigurationStillStarts) {
  ASSERT_EQ(ctl_.start(0, dir_.file("absent").c_str()), 1);
  EXPECT_NE(listening(ctl_), 0);
  EXPECT_EQ(pairs(ctl_.proxy()->portRanges()), (std::vector<std::pair<uint16_t, uint16_t>>{{6100, 6199}}));
}

// One INFO line says what the client started with: the version, the file
// read (or every path tried), the port asked for and the one got, the
// quote-server ranges and the two switches.
TEST_F(ControllerTest, StartLineSaysWhatTheClientStartedWith) {
  const uint16_t keyPort = freePort();
  writeConfig("p2p.proxy.port=" + std::to_string(keyPort) +
              "\np2p.server.port=7000,7100\np2p.server.port=6100,6100\np2p.udp.enablemutlicast=false\n"
              "p2p.data.fastrepair=true\n");
  ASSERT_EQ(ctl_.start(0, config_.c_str()), 1);
  const std::string port = std::to_string(listening(ctl_));
  EXPECT_EQ(log_.lines(Level::Info, "P2PController::start\t"),
            std::vector<std::string>{"P2PController::start\tVelinor " VELINOR_VERSION_STRING " started\tconfig=" +
                                     config_ + "\tport asked=" + std::to_string(keyPort) + "\tport=" + port +
                                     "\tquote ports=7000-7100,6100-6100\tmulticast=off\tfast repair=on"});
  ctl_.close();

  // Nothing at the host's path nor at the fallback: both named, once each
  // (a controller of its own, with the default settings).
  log_.clear();
  P2PController fresh;
  fresh.setConfigPathsTried({dir_.file("asked"), dir_.file("asked")});
  ASSERT_EQ(fresh.start(0, dir_.file("absent").c_str()), 1);
  EXPECT_EQ(log_.lines(Level::Info, "P2PController::start\t"),
            std::vector<std::string>{"P2PController::start\tVelinor " VELINOR_VERSION_STRING
                                     " started\tconfig=none\ttried=" +
                                     dir_.file("asked") + ", " + dir_.file("absent") + "\tport asked=0\tport=" +
                                     std::to_string(listening(fresh)) +
                                     "\tquote ports=6100-6199\tmulticast=on\tfast repair=off"});
}

TEST_F(ControllerTest, SecondStartChangesNothing) {
  writeConfig("");
  ASSERT_EQ(ctl_.start(0, config_.c_str()), 1);
  asio::io_context* const io = ctl_.ioService();
  const auto proxy = ctl_.proxy();
  const uint16_t port = listening(ctl_);
  EXPECT_EQ(ctl_.start(freePort(), config_.c_str()), 0);
  EXPECT_EQ(ctl_.ioService(), io);
  EXPECT_EQ(ctl_.proxy(), proxy);
  EXPECT_EQ(listening(ctl_), port);
  EXPECT_EQ(log_.count(Level::Info, "ProxyService::start\t"), 1u);
}

TEST_F(ControllerTest, CloseStopsEverythingInOrderAndReleasesTheEngine) {
  writeConfig("");
  P2PController::Options fastTicks;
  fastTicks.ratePeriod = std::chrono::milliseconds(5);
  P2PController ctl(fastTicks);
  std::mutex tickMutex;
  std::condition_variable ticked;
  int ticks = 0;
  P2PController::StartHooks hooks;
  hooks.onTick = [&](const P2PManager&) {
    std::lock_guard<std::mutex> lock(tickMutex);
    ++ticks;
    ticked.notify_all();
  };
  ASSERT_EQ(ctl.start(0, config_.c_str(), hooks), 1);
  const uint16_t port = listening(ctl);

  TestServer sink;
  Client relayed(port);
  ASSERT_TRUE(relayed.send(socks4Request(sink.port())));
  ASSERT_EQ(relayed.recvExact(8), socks4Granted(sink.port()));
  Client waiting(port);  // still owes its request
  ASSERT_TRUE(waiting.send(Bytes{4, 1}));
  ASSERT_TRUE(sink.waitConnections(1));
  {
    std::unique_lock<std::mutex> lock(tickMutex);
    EXPECT_TRUE(ticked.wait_for(lock, kWait, [&]() { return ticks >= 2; })) << "the rate counter does not tick";
  }

  std::weak_ptr<const ProxyService> proxy = ctl.proxy();
  ctl.close();
  int ticksAtClose = 0;
  {
    std::lock_guard<std::mutex> lock(tickMutex);
    ticksAtClose = ticks;
  }

  EXPECT_FALSE(ctl.isStarted());
  EXPECT_FALSE(ctl.ioService() || ctl.manager() || ctl.proxy());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(tickMutex);
    EXPECT_EQ(ticks, ticksAtClose) << "the rate counter still ticks";
  }
  // Nothing of the engine outlives the close: the completions aborted by the
  // stop have run, and the loop ran out.
  EXPECT_TRUE(proxy.expired());
  EXPECT_EQ(log_.count(Level::Warn, "P2PController::close\t"), 0u);
  EXPECT_TRUE(relayed.waitClosed());
  EXPECT_TRUE(waiting.waitClosed());
  EXPECT_TRUE(sink.waitPeerClosed(0));
  EXPECT_FALSE(Client().connect(port));

  // Proxy, manager, then the end, in that order.
  std::vector<std::string> order;
  for (const LogRecord& r : log_.records())
    if (r.text == "ProxyService::stop\t" || r.text == "P2PManager::stop\t" ||
        r.text == "P2PController::close\tServer ended!")
      order.push_back(r.text);
  EXPECT_EQ(order, (std::vector<std::string>{"ProxyService::stop\t", "P2PManager::stop\t",
                                             "P2PController::close\tServer ended!"}));
  EXPECT_EQ(log_.lines(Level::Info, "P2PController::close\t").size(), 1u);

  ctl.close();  // not started: nothing happens
  EXPECT_EQ(log_.lines(Level::Info, "P2PController::close\t").size(), 1u);
}

void ControllerTest::expectFreshStartRelays() {
  ASSERT_EQ(ctl_.start(0, config_.c_str()), 1);
  ASSERT_TRUE(ctl_.ioService());
  ASSERT_TRUE(ctl_.manager());
  EXPECT_EQ(&ctl_.manager()->ioService(), ctl_.ioService()) << "the manager kept the failed engine";
  EXPECT_EQ(&ctl_.manager()->service()->ioService(), ctl_.ioService());
  TestServer echo(TestServer::Mode::Echo);
  Client client(listening(ctl_));
  ASSERT_TRUE(client.send(socks4Request(echo.port())));
  EXPECT_EQ(client.recvExact(8), socks4Granted(echo.port()));
  ASSERT_TRUE(client.send("ping"));
  EXPECT_EQ(client.recvExact(4), toBytes("ping"));
}

void ControllerTest::expectFailedStartThenFreshStart(const P2PController& failed, int rc, const std::error_code& error,
                                                     const std::string& endpoint) {
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log_.lines(Level::Fatal, "P2PController::start\t"),
            std::vector<std::string>{"P2PController::start\t" + error.message()});
  EXPECT_EQ(log_.lines(Level::Info, "ProxyService::start\t"),
            std::vector<std::string>{"ProxyService::start\tlisten: [" + endpoint + "] " + error.message()});
  EXPECT_FALSE(failed.isStarted());
  EXPECT_FALSE(failed.ioService() || failed.manager() || failed.proxy());
  expectFreshStartRelays();
}

TEST_F(ControllerTest, FailedBindOnAForeignAddressLogsFatalAndTheNextStartUsesAFreshEngine) {
  writeConfig("");
  // A documentation address that is on no interface: the bind fails at once
  // with an error that is not "in use", on Linux and Windows alike, and no
  // packet is sent.
  P2PController::Options foreign;
  foreign.listenAddress = asio::ip::make_address_v4("192.0.2.1");
  P2PController failing(foreign);
  const uint16_t port = freePort();
  const int rc = failing.start(port, config_.c_str());
#if defined(_WIN32)
  const std::error_code notAvailable(WSAEADDRNOTAVAIL, asio::system_category());
#else
  const std::error_code notAvailable(EADDRNOTAVAIL, asio::system_category());
#endif
  expectFailedStartThenFreshStart(failing, rc, notAvailable, "192.0.2.1:" + std::to_string(port));
}

// A start that fails after the listener is open (the I/O thread or the rate
// counter cannot be started) closes everything it opened: the port is free
// again, no thread runs, and the next start works.
class FailingStepController : public P2PController {
 public:
  enum class Step { IoThread, RateCounter };
  explicit FailingStepController(Step step) : step_(step) {}

 protected:
  void startIoThread() override {
    if (step_ == Step::IoThread) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    P2PController::startIoThread();
  }
  void startRateCounter() override {
    if (step_ == Step::RateCounter) throw std::runtime_error("no timer for the rate counter");
    P2PController::startRateCounter();
  }

 private:
  Step step_;
};

TEST_F(ControllerTest, FailureAfterTheListenerIsOpenClosesEverything) {
  writeConfig("");
  struct Case {
    FailingStepController::Step step;
    std::string fatal;
  };
  const Case cases[] = {
      {FailingStepController::Step::IoThread,
       "P2PController::start\t" + std::make_error_code(std::errc::resource_unavailable_try_again).message()},
      {FailingStepController::Step::RateCounter, "P2PController::start\tno timer for the rate counter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fatal);
    log_.clear();
    FailingStepController failing(c.step);
    const uint16_t port = freePort();
    ASSERT_EQ(failing.start(port, config_.c_str()), -1);
    EXPECT_EQ(log_.lines(Level::Fatal, "P2PController::start\t"), std::vector<std::string>{c.fatal});
    EXPECT_EQ(log_.count(Level::Info, "ProxyService::start\tlisten: 127.0.0.1:" + std::to_string(port)), 1u);
    EXPECT_FALSE(failing.isStarted());
    // The rate counter went with the rest.
    EXPECT_FALSE(failing.ioService() || failing.manager() || failing.proxy());
    EXPECT_FALSE(Client().connect(port)) << "the listener was left open";
    BoundPort again;
    EXPECT_TRUE(again.bindTo(port, true)) << "the port is still held";
    again.release();

    expectFreshStartRelays();
    ctl_.close();
  }
}

#if !defined(_WIN32)
// Windows has no privileged ports (and wine runs as the build machine's
// user), so this failure exists on Linux only.
TEST_F(ControllerTest, FailedBindWithoutPrivilegeLogsFatalAndTheNextStartUsesAFreshEngine) {
  writeConfig("");
  // A port below 1024 cannot be bound without privilege: a bind error that
  // is not "in use". Root gives its privilege up for the attempt.
  const bool root = ::geteuid() == 0;
  if (root && ::seteuid(65534) != 0) GTEST_SKIP() << "cannot drop privileges";
  BoundPort probe;
  const bool privileged = probe.bindTo(80);
  probe.release();
  int rc = 0;
  if (!privileged) rc = ctl_.start(80, config_.c_str());
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  if (privileged) GTEST_SKIP() << "low ports can be bound without privilege here";
  expectFailedStartThenFreshStart(ctl_, rc, std::error_code(EACCES, asio::system_category()), "127.0.0.1:80");
}
#endif

}  // namespace
