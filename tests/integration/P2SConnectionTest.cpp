// The server link on loopback: against the mesh server simulator and
// against plain sockets.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "LinkTestSupport.h"
#include "MeshSim.h"
#include "RecordingLinkReceiver.h"
#include "proxyfilter/BaseProxyFilter.h"
#include "wire/P2SCodec.h"
#include "link/P2SConnection.h"
#include "metrics/RateCounter.h"

namespace {

using namespace linktest;
using asio::ip::tcp;
using vlog::Level;
using vtest::RecordingLinkReceiver;

const tcp::endpoint kAnyLoopback(asio::ip::address_v4::loopback(), 0);

std::string endpointText(const tcp::endpoint& ep) {
  std::ostringstream s;
  s << ep;
  return s.str();
}

/// A link with the given limits; the rest production values.
P2SConnection::Limits limits(std::chrono::steady_clock::duration retry,
                             std::chrono::steady_clock::duration connect = P2SConnection::kConnectTimeout,
                             std::chrono::steady_clock::duration login = P2SConnection::kLoginTimeout) {
  P2SConnection::Limits l;
  l.connect = connect;
  l.retry = retry;
  l.login = login;
  return l;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { conn->setReceiver(receiver); }
  /// Replaces the fixture's link (not yet started) by one with these limits.
  void relink(const P2SConnection::Limits& l) {
    conn = std::make_shared<P2SConnection>(*io, rates, l);
    conn->setReceiver(receiver);
  }
  void TearDown() override {
    conn->setReceiver(nullptr);
    conn->close();
    if (sim) sim->stop();
    runFor(*io, 20ms);
  }

  std::vector<meshsim::Record> simRecords(meshsim::Record::Event event, uint16_t type = 0) const {
    std::vector<meshsim::Record> out;
    for (const auto& r : sim->records_)
      if (r.event == event && (event != meshsim::Record::Event::Recv || r.type == type)) out.push_back(r);
    return out;
  }

  void startSim(meshsim::Scenario scenario = {}) {
    sim = std::make_shared<meshsim::MeshSim>(*io, std::move(scenario));
    ASSERT_FALSE(sim->listen(kAnyLoopback));
  }

  /// A scenario that runs the given actions after answering the login.
  static meshsim::Scenario afterLogin(const std::string& actions) {
    meshsim::Scenario s;
    meshsim::Rule rule;
    rule.trigger.kind = meshsim::Trigger::Kind::Login;
    std::string error;
    EXPECT_TRUE(meshsim::parseActions(actions, rule.actions, error)) << error;
    s.rules.push_back(rule);
    return s;
  }

  void start(const tcp::endpoint& server) {
    conn->start(server, [this](const std::error_code& ec) {
      ++connectCalls;
      connectResult = ec;
    });
  }

  /// Starts against the simulator, logs in and waits for the connect.
  void startAndLogin() {
    conn->start(sim->endpoint(), [this](const std::error_code& ec) {
      ++connectCalls;
      connectResult = ec;
      if (!ec) conn->sendLogin(5000);
    });
    ASSERT_TRUE(runUntil(*io, [this] { return connectCalls == 1; }));
    ASSERT_FALSE(connectResult) << connectResult.message();
  }

  bool simSawClose() const { return !simRecords(meshsim::Record::Event::Close).empty(); }

  LogCapture logs;
  /// Outlives the link and whatever the loop's handlers still hold of it.
  RateCounter rates;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::shared_ptr<P2SConnection> conn = std::make_shared<P2SConnection>(*io, rates);
  /// What conn hands on (set as its receiver by SetUp).
  std::shared_ptr<RecordingLinkReceiver> receiver = std::make_shared<RecordingLinkReceiver>();
  std::shared_ptr<meshsim::MeshSim> sim;
  int connectCalls = 0;
  std::error_code connectResult;
};

// ---- connecting ------------------------------------------------------------

TEST_F(LinkTest, ProductionTimerValues) {
  EXPECT_EQ(P2SConnection::kConnectTimeout, std::chrono::seconds(5));
  EXPECT_EQ(P2SConnection::kRetryDelay, std::chrono::seconds(1));
  EXPECT_EQ(conn->limits().connect, std::chrono::seconds(5));
  EXPECT_EQ(conn->limits().retry, std::chrono::seconds(1));
  EXPECT_EQ(P2SConnection::kLoginTimeout, std::chrono::seconds(30));
  EXPECT_EQ(conn->limits().login, std::chrono::seconds(30));
  EXPECT_EQ(conn->retryCount(), 0);
  EXPECT_EQ(conn->keepalive().idle, std::chrono::seconds(30));
  EXPECT_EQ(conn->keepalive().interval, std::chrono::seconds(10));
  EXPECT_EQ(conn->keepalive().probes, 3);
}

// A server that vanishes without closing (its host gone, a NAT that forgot
// the connection) must fail the link: an established link probes. Its small
// requests (repairs) leave at once, not after the last acknowledgement.
TEST_F(LinkTest, AnEstablishedLinkHasKeepaliveOnAndNoDelay) {
  startSim();
  startAndLogin();
  asio::socket_base::keep_alive on;
  conn->socket()->get_option(on);
  EXPECT_TRUE(on.value());
  asio::ip::tcp::no_delay noDelay;
  conn->socket()->get_option(noDelay);
  EXPECT_TRUE(noDelay.value());
#if !defined(_WIN32)
  auto get = [this](int name) {
    int v = -1;
    socklen_t n = sizeof v;
    EXPECT_EQ(::getsockopt(conn->socket()->native_handle(), IPPROTO_TCP, name, &v, &n), 0);
    return v;
  };
  EXPECT_EQ(get(TCP_KEEPIDLE), 30);
  EXPECT_EQ(get(TCP_KEEPINTVL), 10);
  EXPECT_EQ(get(TCP_KEEPCNT), 3);
#endif
}

TEST_F(LinkTest, RefusedTwiceReportsTheSecondErrorAfterOneRetry) {
  // Production retry wait: the two attempts are about a second apart.
  const tcp::endpoint server = closedPort(*io);
  start(server);
  ASSERT_TRUE(runUntil(*io, [this] { return connectCalls == 1; }, 10s));
  EXPECT_EQ(connectResult, asio::error::connection_refused);

  const std::string prefix = "P2SConnection::handleConnect\t[" + endpointText(server) + "] ";
  const std::string refused = std::error_code(asio::error::connection_refused).message();
  const auto warns = logs.find(Level::Warn, "P2SConnection::handleConnect");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].text, prefix + "[0] " + refused);
  EXPECT_EQ(warns[1].text, prefix + "[1] " + refused);
  const auto gap = warns[1].at - warns[0].at;
  EXPECT_GE(gap, 950ms);
  // Only a sanity bound, loose for a loaded machine: well below the connect
  // limit (5 s), which a wrong wait would show.
  EXPECT_LT(gap, 4s);

  // No third attempt.
  runFor(*io, 1300ms);
  EXPECT_EQ(connectCalls, 1);
  EXPECT_EQ(logs.count(Level::Warn, "P2SConnection::handleConnect"), 2u);
  EXPECT_EQ(logs.count(Level::Debug, "BaseProxyFilter::asyncConnect"), 2u);
  EXPECT_EQ(conn->retryCount(), 2);
  EXPECT_FALSE(rates.hasSlot(&conn->recvRate()));
}

TEST_F(LinkTest, RefusedOnceThenAcceptedOnTheRetry) {
  relink(limits(300ms));
  // Bound but not listening: the first attempt is refused.
  tcp::acceptor acceptor(*io);
  acceptor.open(tcp::v4());
  acceptor.bind(kAnyLoopback);
  start(acceptor.local_endpoint());
  ASSERT_TRUE(runUntil(*io, [this] { return logs.count(Level::Warn, "P2SConnection::handleConnect") == 1; }));
  EXPECT_FALSE(rates.hasSlot(&conn->recvRate()));  // the failed attempt closed the link
  acceptor.listen();
  tcp::socket accepted(*io);
  acceptor.async_accept(accepted, [](const std::error_code&) {});

  ASSERT_TRUE(runUntil(*io, [this] { return connectCalls == 1; }));
  EXPECT_FALSE(connectResult) << connectResult.message();
  EXPECT_EQ(conn->retryCount(), 0);
  // The link that connected on its retry shows its rates again.
  EXPECT_TRUE(rates.hasSlot(&conn->recvRate()));
  EXPECT_TRUE(rates.hasSlot(&conn->sendRate()));

  // And it carries the login with its own local endpoint.
  conn->sendLogin(6000);
  ByteVector got(16);
  ASSERT_TRUE(runUntil(*io, [&accepted] { return accepted.is_open(); }));
  asio::read(accepted, asio::buffer(got));
  EXPECT_EQ(got, buildP2SLogin(conn->localEndpoint(), 6000));
  EXPECT_EQ(logs.count(Level::Warn, "P2SConnection::handleConnect"), 1u);
  runFor(*io, 50ms);
  EXPECT_EQ(connectCalls, 1);
}

TEST_F(LinkTest, HangingConnectTimesOutAndIsRetriedWithItsOwnLimit) {
  relink(limits(200ms, 300ms));
  // A listener whose accept queue is full: further connects hang.
  tcp::acceptor acceptor(*io);
  acceptor.open(tcp::v4());
  acceptor.bind(kAnyLoopback);
  acceptor.listen(0);
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    auto s = std::make_unique<tcp::socket>(*io);
    bool done = false;
    s->async_connect(acceptor.local_endpoint(), [&done](const std::error_code&) { done = true; });
    full = !runUntil(*io, [&done] { return done; }, 150ms);
    fillers.push_back(std::move(s));
  }
  if (!full) GTEST_SKIP() << "the accept queue never filled up on this system";

  const Clock::time_point began = Clock::now();
  start(acceptor.local_endpoint());
  ASSERT_TRUE(runUntil(*io, [this] { return connectCalls == 1; }, 5s));
  EXPECT_EQ(connectResult, asio::error::operation_aborted);

  const auto timeouts = logs.find(Level::Debug, "P2SConnection::handleTimerConnTimeout");
  ASSERT_EQ(timeouts.size(), 2u);
  std::ostringstream self;
  self << "P2SConnection::handleTimerConnTimeout\t" << conn.get();
  EXPECT_EQ(timeouts[0].text, self.str());
  const auto warns = logs.find(Level::Warn, "P2SConnection::handleConnect");
  ASSERT_EQ(warns.size(), 2u);
  const std::string aborted = std::error_code(asio::error::operation_aborted).message();
  const std::string prefix = "P2SConnection::handleConnect\t[" + endpointText(acceptor.local_endpoint()) + "] ";
  EXPECT_EQ(warns[0].text, prefix + "[0] " + aborted);
  EXPECT_EQ(warns[1].text, prefix + "[1] " + aborted);
  EXPECT_GE(warns[0].at - began, 300ms);
  EXPECT_GE(warns[1].at - warns[0].at, 500ms);  // retry wait plus the second limit
  for (auto& s : fillers) s->close();
}

TEST_F(LinkTest, OwnersCloseEndsAPendingConnectForGood) {
  // A short retry wait, so that a retry, if one were armed, falls inside
  // the quiet period below.
  relink(limits(100ms));
  startSim();
  start(sim->endpoint());
  conn->close();  // before the connect has completed
  runFor(*io, 600ms);
  EXPECT_EQ(connectCalls, 0) << "the closed link came back";
  EXPECT_LE(simRecords(meshsim::Record::Event::Accept).size(), 1u);
  EXPECT_TRUE(simRecords(meshsim::Record::Event::Recv, P2S_LOGIN).empty());
  EXPECT_EQ(logs.count(Level::Debug, "BaseProxyFilter::asyncConnect"), 1u);
  EXPECT_TRUE(logs.all(Level::Warn).empty());
  EXPECT_FALSE(conn->socket()->is_open());

  // The next start connects as usual.
  start(sim->endpoint());
  ASSERT_TRUE(runUntil(*io, [this] { return connectCalls == 1; }));
  EXPECT_FALSE(connectResult) << connectResult.message();
}

TEST_F(LinkTest, OwnersCloseDuringTheRetryWaitCancelsTheRetry) {
  relink(limits(200ms));
  start(closedPort(*io));
  ASSERT_TRUE(runUntil(*io, [this] { return logs.count(Level::Warn, "P2SConnection::handleConnect") == 1; }));
  conn->close();
  runFor(*io, 500ms);
  EXPECT_EQ(connectCalls, 0);
  EXPECT_EQ(logs.count(Level::Warn, "P2SConnection::handleConnect"), 1u);
  EXPECT_EQ(logs.count(Level::Debug, "BaseProxyFilter::asyncConnect"), 1u);
}

// ---- reading ---------------------------------------------------------------

// The framing itself is the stream decoder's, with its table of cases in the
// codec tests; here, what the link does with each outcome: a packet of no
// known type skipped, the largest body gathered whole, and a refused or
// oversized header failing the link with its WARN.

struct FramingCase {
  const char* name;
  const char* actions;  // the simulator's actions after the login answer
  bool staysOpen;
  const char* warn;     // the readBody WARN when the link closes
  int dataCalls;        // calls of the S2P_DATA handler
  uint32_t dataLen;
};

class FramingTest : public LinkTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, HeadersAreCheckedBeforeBodiesAreRead) {
  const FramingCase& c = GetParam();
  startSim(afterLogin(c.actions));
  startAndLogin();
  ASSERT_TRUE(runUntil(*io, [&] { return !receiver->of(S2P_RAW).empty() || simSawClose(); }, 10s));
  std::vector<std::string> raws;
  for (const auto& m : receiver->of(S2P_RAW)) raws.emplace_back(m.body.begin(), m.body.end());
  std::vector<std::pair<bool, std::size_t>> data;  // (null body, len)
  for (const auto& m : receiver->of(S2P_DATA)) data.emplace_back(m.nullBody, m.body.size());

  EXPECT_EQ(static_cast<int>(data.size()), c.dataCalls);
  if (c.dataCalls > 0) {
    EXPECT_EQ(data[0].first, c.dataLen == 0);
    EXPECT_EQ(data[0].second, c.dataLen);
  }
  // A rejected header fails the link: its owner is told, once.
  EXPECT_EQ(receiver->errors.size(), c.staysOpen ? 0u : 1u);
  if (c.staysOpen) {
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(raws[0], "ok");
    EXPECT_TRUE(conn->socket()->is_open());
    EXPECT_TRUE(logs.all(Level::Warn).empty());
  } else {
    EXPECT_TRUE(raws.empty());
    EXPECT_FALSE(conn->socket()->is_open());
    const auto warns = logs.all(Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].text, c.warn);
  }
}

INSTANTIATE_TEST_SUITE_P(
    P2SConnection, FramingTest,
    ::testing::Values(
        FramingCase{"UnknownTypeWithoutBodyIsSkipped", "header 0x4010 0 ; send 0x4007 6f6b", true, "", 0, 0},
        FramingCase{"LargestBodyIsAccepted", "header 0x4004 10485768 ; zeros 10485768 ; send 0x4007 6f6b", true, "", 1,
                    10485768},
        FramingCase{"UnknownTypeWithBodyCloses", "header 0x4010 4 ; bytes 01020304 ; send 0x4007 6f6b", false,
                    "P2SConnection::readBody\tunknow pack: type=16400\tlen=4", 0, 0},
        FramingCase{"OversizedLengthCloses", "header 0x4004 10485769 ; send 0x4007 6f6b", false,
                    "P2SConnection::readBody\tunknow pack: type=16388\tlen=10485769", 0, 0}),
    [](const ::testing::TestParamInfo<FramingCase>& paramInfo) { return std::string(paramInfo.param.name); });

// The server's answer to the login has a limit: a link without one fails
// (its owner told, as on a read error) once the limit has passed.
TEST_F(LinkTest, LoginAnswerHasALimit) {
  struct Case {
    const char* name;
    bool answered;          // the simulator's own answer
    const char* afterLogin; // actions after the login arrived
    bool fails;
  };
  const Case cases[] = {
      {"answered", true, "", false},
      {"never answered", false, "", true},
      {"answered with a short body", false, "send 0x4001 0001", true},
      {"other packets are no answer", false, "send 0x4007 6f6b ; send 0x4003 0000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // the link and the simulator of the case before
    logs.clear();
    conn = std::make_shared<P2SConnection>(*io, rates,
                                           limits(P2SConnection::kRetryDelay, P2SConnection::kConnectTimeout, 300ms));
    receiver = std::make_shared<RecordingLinkReceiver>();
    conn->setReceiver(receiver);
    connectCalls = 0;
    meshsim::Scenario scenario = *c.afterLogin ? afterLogin(c.afterLogin) : meshsim::Scenario{};
    scenario.answerLogin = c.answered;
    startSim(scenario);
    const std::vector<std::error_code>& errors = receiver->errors;
    startAndLogin();
    runUntil(*io, [&] { return !errors.empty(); }, c.fails ? 2s : 600ms);
    runFor(*io, 50ms);
    const std::string warn = "P2SConnection::handleTimerLogin\t[" + endpointText(sim->endpoint()) +
                             "] no login answer in 300 ms";
    if (c.fails) {
      EXPECT_EQ(errors, std::vector<std::error_code>{asio::error::timed_out});
      EXPECT_FALSE(conn->socket()->is_open());
      EXPECT_EQ(logs.lines(Level::Warn, ""), std::vector<std::string>{warn});
      EXPECT_TRUE(runUntil(*io, [this] { return simSawClose(); }));
    } else {
      EXPECT_TRUE(errors.empty());
      EXPECT_TRUE(conn->socket()->is_open());
      EXPECT_TRUE(logs.all(Level::Warn).empty());
    }
  }
}

TEST_F(LinkTest, LoginRoundTripThroughTheSimulator) {
  startSim();
  std::vector<S2PLoginBody> logins;
  receiver->onMessage = [&logins](const RecordingLinkReceiver::Message& m) {
    S2PLoginBody b;
    if (m.type != S2P_LOGIN) return;
    EXPECT_TRUE(parseS2PLogin(m.body.data(), m.body.size(), b));
    logins.push_back(b);
  };
  startAndLogin();
  ASSERT_TRUE(runUntil(*io, [&] { return !logins.empty(); }));
  EXPECT_EQ(logins[0].id, 0x10000001u);
  EXPECT_EQ(logins[0].retCode, 0);

  const auto got = simRecords(meshsim::Record::Event::Recv, P2S_LOGIN);
  ASSERT_EQ(got.size(), 1u);
  P2SLoginBody body;
  ASSERT_TRUE(parseP2SLogin(got[0].body.data(), got[0].body.size(), body));
  EXPECT_EQ(body.localIp, 0x7F000001u);
  EXPECT_EQ(body.localTcpPort, conn->localEndpoint().port());
  EXPECT_EQ(body.peerPort, 5000);
  EXPECT_EQ(logs.count(Level::Debug, "P2SConnection::sendLogin\tPeerPort=5000"), 1u);

  // Bytes of both directions are counted on the totals and the rate slots:
  // received, every byte the server wrote (the login answer, 13 bytes, and
  // the peer list behind it), counted as it is read.
  const uint64_t written = sim->streamStats().bytesSent;
  EXPECT_GT(written, 13u);
  ASSERT_TRUE(runUntil(*io, [&] { return conn->recvTotal() == written; }));
  EXPECT_EQ(conn->sendTotal(), 16u);
  EXPECT_EQ(rates.currentCount(&conn->sendRate()), 16u);
  EXPECT_EQ(rates.currentCount(&conn->recvRate()), written);

  // A second link gets the next id.
  auto second = std::make_shared<P2SConnection>(*io, rates);
  auto secondReceiver = std::make_shared<RecordingLinkReceiver>();
  uint32_t secondId = 0;
  secondReceiver->onMessage = [&secondId](const RecordingLinkReceiver::Message& m) {
    S2PLoginBody b;
    if (m.type == S2P_LOGIN && parseS2PLogin(m.body.data(), m.body.size(), b)) secondId = b.id;
  };
  second->setReceiver(secondReceiver);
  second->start(sim->endpoint(), [second](const std::error_code& ec) {
    if (!ec) second->sendLogin(5001);
  });
  ASSERT_TRUE(runUntil(*io, [&] { return secondId != 0; }));
  EXPECT_EQ(secondId, 0x10000002u);
  second->setReceiver(nullptr);
  second->close();
}

TEST_F(LinkTest, AFullReadIsHandedOnSixtyFourPacketsATurn) {
  // 200 packets in one write, so that most of them come in one read: the
  // rest of the I/O thread's work (the host connections' writes) must get
  // turns between every 64 of them, and every packet comes, in order.
  tcp::acceptor acceptor(*io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket server(*io);
  bool accepted = false;
  acceptor.async_accept(server, [&](const std::error_code& ec) { accepted = !ec; });
  start(acceptor.local_endpoint());
  ASSERT_TRUE(runUntil(*io, [&] { return connectCalls == 1 && accepted; }));
  ByteVector burst;
  for (unsigned i = 0; i < 200; ++i) {
    const unsigned char body[2] = {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)};
    const ByteVector packet = buildS2PRaw(body, sizeof body);
    burst.insert(burst.end(), packet.begin(), packet.end());
  }
  int turn = 0;
  std::vector<int> turnOf;
  std::function<void()> nextTurn = [&] {
    if (++turn < 100000) asio::post(*io, nextTurn);
  };
  receiver->onMessage = [&](const RecordingLinkReceiver::Message&) { turnOf.push_back(turn); };
  asio::write(server, asio::buffer(burst));
  asio::post(*io, nextTurn);
  ASSERT_TRUE(runUntil(*io, [&] { return receiver->of(S2P_RAW).size() == 200; }));
  std::map<int, int> perTurn;
  for (int t : turnOf) ++perTurn[t];
  for (const auto& [t, count] : perTurn) EXPECT_LE(count, 64) << "turn " << t;
  for (unsigned i = 0; i < 200; ++i)
    EXPECT_EQ(receiver->of(S2P_RAW)[i].body, (ByteVector{static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)}));
  turn = 100000;  // the turns end
  runFor(*io, 5ms);
}

TEST_F(LinkTest, AReceiverThatClosesTheLinkGetsNothingMoreFromIt) {
  // Both packets come in one read: the second is cut from the same buffer
  // after the first closed the link, and must not be handed on.
  startSim(afterLogin("send 0x4007 01 ; send 0x4007 02"));
  receiver->onMessage = [this](const RecordingLinkReceiver::Message& m) {
    if (m.type == S2P_RAW) conn->close();
  };
  startAndLogin();
  ASSERT_TRUE(runUntil(*io, [&] { return !receiver->of(S2P_RAW).empty(); }));
  ASSERT_TRUE(runUntil(*io, [this] { return simSawClose(); }));
  runFor(*io, 50ms);
  ASSERT_EQ(receiver->of(S2P_RAW).size(), 1u);
  EXPECT_EQ(receiver->of(S2P_RAW)[0].body, ByteVector{1});
  EXPECT_TRUE(receiver->errors.empty());
  EXPECT_TRUE(logs.all(Level::Warn).empty());
}

TEST_F(LinkTest, AReceiverThatLetsGoOfItselfInsideItsCallLivesUntilItReturns) {
  // The owner's close from inside a call, the link holding the receiver's
  // last reference: the receiver must survive until its call returns (a
  // sanitizer build catches a use after free).
  startSim(afterLogin("send 0x4007 01 ; send 0x4007 02"));
  int calls = 0;
  auto held = std::make_shared<RecordingLinkReceiver>();
  std::weak_ptr<RecordingLinkReceiver> watch = held;
  auto* link = conn.get();
  auto* self = held.get();
  held->onMessage = [link, self, &calls](const RecordingLinkReceiver::Message&) {
    link->setReceiver(nullptr);
    link->close();
    calls += 7 * static_cast<int>(self->messages.size());  // the receiver is still alive here
  };
  conn->setReceiver(held);
  held.reset();
  startAndLogin();
  ASSERT_TRUE(runUntil(*io, [&] { return calls != 0; }));
  ASSERT_TRUE(runUntil(*io, [this] { return simSawClose(); }));
  runFor(*io, 50ms);
  EXPECT_EQ(calls, 7);           // one message, and no failure told to anyone
  EXPECT_TRUE(watch.expired());  // the link's reference went with the call
  // The read loop of the closed link ended quietly.
  EXPECT_TRUE(logs.all(Level::Warn).empty());
}

TEST_F(LinkTest, ServerClosingTheLinkTellsTheOwner) {
  startSim(afterLogin("close"));
  const std::vector<std::error_code>& errors = receiver->errors;
  startAndLogin();
  ASSERT_TRUE(runUntil(*io, [&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], asio::error::eof);
  const auto warns = logs.all(Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].text, "P2SConnection::handleReadHeader\t[" + endpointText(sim->endpoint()) + "] " +
                               std::error_code(asio::error::eof).message());
  EXPECT_FALSE(rates.hasSlot(&conn->recvRate()));
}

TEST_F(LinkTest, ServerClosingInsideABodyTellsTheOwner) {
  startSim(afterLogin("header 0x4007 10 ; bytes 0102 ; close"));
  const std::vector<std::error_code>& errors = receiver->errors;
  startAndLogin();
  ASSERT_TRUE(runUntil(*io, [&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], asio::error::eof);
  EXPECT_EQ(logs.count(Level::Warn, "P2SConnection::handleReadBody\t[" + endpointText(sim->endpoint()) + "] "), 1u);
}

TEST_F(LinkTest, CloseWhileConnectedEndsTheReadLoopSilently) {
  startSim();
  const std::vector<std::error_code>& errors = receiver->errors;
  startAndLogin();
  ASSERT_TRUE(runUntil(*io, [this] { return !simRecords(meshsim::Record::Event::Recv, P2S_LOGIN).empty(); }));
  runFor(*io, 20ms);  // the login answer is read, the next header read is pending
  conn->close();
  std::weak_ptr<P2SConnection> watch = conn;
  conn.reset();
  ASSERT_TRUE(runUntil(*io, [this] { return simSawClose(); }));
  ASSERT_TRUE(runUntil(*io, [&] { return watch.expired(); }));  // no operation left pending
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(logs.all(Level::Warn).empty());
  conn = std::make_shared<P2SConnection>(*io, rates);  // for TearDown
}

// ---- sending ---------------------------------------------------------------

TEST_F(LinkTest, RawSendGathersHeaderAndBuffersIntoOnePacket) {
  meshsim::Scenario s;
  s.echoRaw = false;
  startSim(s);
  startAndLogin();
  ASSERT_TRUE(runUntil(*io, [this] { return conn->sendTotal() == 16; }));

  const std::string a = "ABCDEFGH", b = "0123456789abcdefghij";
  std::vector<std::error_code> sent;
  conn->sendP2SRaw({asio::buffer(a), asio::buffer(b)}, [&sent](const std::error_code& ec) { sent.push_back(ec); });
  ASSERT_TRUE(runUntil(*io, [&] { return !sent.empty(); }));
  ASSERT_TRUE(runUntil(*io, [this] { return !simRecords(meshsim::Record::Event::Recv, P2S_RAW).empty(); }));
  runFor(*io, 20ms);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0]);
  const auto raws = simRecords(meshsim::Record::Event::Recv, P2S_RAW);
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0].len, 28u);
  EXPECT_EQ(std::string(raws[0].body.begin(), raws[0].body.end()), a + b);
  EXPECT_EQ(conn->sendTotal(), 16u + 36u);
  EXPECT_EQ(rates.currentCount(&conn->sendRate()), 16u + 36u);
  EXPECT_EQ(logs.count(Level::Debug, "P2SConnection::sendP2SRaw\t"), 1u);
}

TEST_F(LinkTest, SendsLeaveInCallOrderWithoutInterleaving) {
  meshsim::Scenario s;
  s.echoRaw = false;
  startSim(s);
  startAndLogin();

  // Large raw payloads take many socket writes each; framed messages called
  // in between must wait for them.
  ByteVector big1(3 * 1024 * 1024), big2(1024 * 1024 + 7);
  for (std::size_t i = 0; i < big1.size(); ++i) big1[i] = static_cast<unsigned char>(i * 13);
  for (std::size_t i = 0; i < big2.size(); ++i) big2[i] = static_cast<unsigned char>(i * 17 + 1);
  std::vector<int> done;
  conn->sendP2SRaw({asio::buffer(big1)}, [&done](const std::error_code& ec) { done.push_back(ec ? -1 : 1); });
  conn->sendP2SData(0x105, 77);
  std::vector<PeerStatus> status(300);
  for (std::size_t i = 0; i < status.size(); ++i) status[i].peerId = static_cast<uint32_t>(i);
  conn->sendPeerStatus(status);
  conn->sendP2SRaw({asio::buffer(big2.data(), 100), asio::buffer(big2.data() + 100, big2.size() - 100)},
                   [&done](const std::error_code& ec) { done.push_back(ec ? -2 : 2); });
  conn->sendLogin(7);

  ASSERT_TRUE(runUntil(*io, [this] { return sim->records_.size() >= 2 + 6; }, 10s));
  std::vector<meshsim::Record> recv;
  for (const auto& r : sim->records_)
    if (r.event == meshsim::Record::Event::Recv) recv.push_back(r);
  ASSERT_EQ(recv.size(), 7u);
  EXPECT_EQ(recv[0].type, P2S_LOGIN);
  EXPECT_EQ(recv[1].type, P2S_RAW);
  EXPECT_TRUE(recv[1].body == big1);
  EXPECT_EQ(recv[2].type, P2S_DATA);
  EXPECT_EQ(recv[2].body, ByteVector({0x05, 77, 0, 0, 0}));
  EXPECT_EQ(recv[3].type, P2S_PEERSTATUS);
  EXPECT_EQ(recv[3].body[0], 255);
  EXPECT_EQ(recv[4].type, P2S_PEERSTATUS);
  EXPECT_EQ(recv[4].body[0], 45);
  EXPECT_EQ(recv[5].type, P2S_RAW);
  EXPECT_TRUE(recv[5].body == big2);
  EXPECT_EQ(recv[6].type, P2S_LOGIN);
  EXPECT_EQ(done, std::vector<int>({1, 2}));
  EXPECT_EQ(logs.count(Level::Debug, "P2SConnection::sendPeerStatus\tcount=300"), 1u);
  EXPECT_EQ(logs.count(Level::Debug, "P2SConnection::sendP2SData\tsubid=261\tseq=77"), 1u);
}

// ---- sends while the connector runs -----------------------------------------

// A connector whose handshake the test holds: it connects the socket, writes
// its own handshake bytes, and completes only when the test says so.
class HeldConnector : public BaseProxyFilter {
 public:
  static constexpr char kHandshake[] = "HANDSHAKE";

  void asyncConnect(const tcp::endpoint& destination, const Handler& handler) override {
    pending_ = handler;
    BaseProxyFilter::asyncConnect(destination, [this](const std::error_code& ec) {
      if (ec) return finish(ec);
      asio::async_write(*socket_, asio::buffer(kHandshake, sizeof kHandshake - 1),
                        [this](const std::error_code& e, std::size_t) {
                          if (e) return finish(e);
                          ++handshakes;
                          if (!holding) finish(result);
                        });
    });
  }
  /// Completes the held handshake with ec.
  void finish(const std::error_code& ec) {
    Handler h;
    h.swap(pending_);
    if (h) h(ec);
  }

  bool holding = true;
  std::error_code result;  // what an attempt that is not held completes with
  int handshakes = 0;

 private:
  Handler pending_;
};

class HeldConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn->setFilter(connector);
    acceptor.listen();
    acceptNext();
    conn->setReceiver(receiver);
  }
  void TearDown() override {
    conn->setReceiver(nullptr);
    conn->close();
    acceptor.close();
    for (auto& s : accepted) s->close();
    runFor(*io, 20ms);
  }

  // Every connection is read to its end; what each received is kept.
  void acceptNext() {
    auto s = std::make_shared<tcp::socket>(*io);
    acceptor.async_accept(*s, [this, s](const std::error_code& ec) {
      if (ec) return;
      accepted.push_back(s);
      received.emplace_back();
      readFrom(s, received.size() - 1);
      acceptNext();
    });
  }
  void readFrom(const std::shared_ptr<tcp::socket>& s, std::size_t index) {
    auto buf = std::make_shared<std::array<char, 4096>>();
    s->async_read_some(asio::buffer(*buf), [this, s, buf, index](const std::error_code& ec, std::size_t n) {
      received[index].append(buf->data(), n);
      if (!ec) readFrom(s, index);
    });
  }

  void start() {
    conn->start(acceptor.local_endpoint(), [this](const std::error_code& ec) {
      connectResults.push_back(ec);
      // What the server had when the connect completed.
      seenAtConnect = received.empty() ? "" : received.back();
      if (!ec) conn->sendLogin(5000);
    });
  }

  LogCapture logs;
  /// Outlives the link and whatever the loop's handlers still hold of it.
  RateCounter rates;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::shared_ptr<P2SConnection> conn = std::make_shared<P2SConnection>(*io, rates, limits(50ms));
  std::shared_ptr<HeldConnector> connector = std::make_shared<HeldConnector>();
  tcp::acceptor acceptor{*io, kAnyLoopback};
  std::vector<std::shared_ptr<tcp::socket>> accepted;
  std::vector<std::string> received;
  std::vector<std::error_code> connectResults;
  std::string seenAtConnect;
  std::shared_ptr<RecordingLinkReceiver> receiver = std::make_shared<RecordingLinkReceiver>();
};

TEST_F(HeldConnectTest, SendsWaitForTheHandshakeAndLeaveInCallOrder) {
  start();
  ASSERT_TRUE(runUntil(*io, [this] { return connector->handshakes == 1; }));
  const std::string payload = "quote";
  std::vector<std::error_code> sent;
  conn->sendP2SData(3, 9);
  conn->sendP2SRaw({asio::buffer(payload)}, [&sent](const std::error_code& ec) { sent.push_back(ec); });
  runFor(*io, 100ms);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], HeldConnector::kHandshake);
  EXPECT_TRUE(sent.empty());

  connector->finish(std::error_code());
  const std::string login = [this] {
    const ByteVector b = buildP2SLogin(conn->localEndpoint(), 5000);
    return std::string(b.begin(), b.end());
  }();
  const ByteVector data = buildP2SData(3, 9);
  const PkgHeader rawHeader = makeP2SRawHeader(static_cast<uint32_t>(payload.size()));
  const std::string expected = std::string(HeldConnector::kHandshake) + std::string(data.begin(), data.end()) +
                               std::string(rawHeader.bytes.begin(), rawHeader.bytes.end()) + payload + login;
  ASSERT_TRUE(runUntil(*io, [&] { return received[0].size() >= expected.size(); }));
  EXPECT_EQ(seenAtConnect, HeldConnector::kHandshake);  // not a byte before the completion
  EXPECT_EQ(received[0], expected);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0]);
  // The server may read the last bytes before the link's own write
  // completion has run and counted them.
  const std::size_t linkBytes = expected.size() - (sizeof HeldConnector::kHandshake - 1);
  runUntil(*io, [&] { return conn->sendTotal() >= linkBytes; });
  EXPECT_EQ(conn->sendTotal(), linkBytes);
}

TEST_F(HeldConnectTest, AFailedConnectEndsTheQueuedSendsAsAborted) {
  connector->result = asio::error::connection_refused;
  start();
  ASSERT_TRUE(runUntil(*io, [this] { return connector->handshakes == 1; }));
  std::vector<std::string> sent;
  auto record = [&sent](const char* what) {
    return [&sent, what](const std::error_code& ec) { sent.push_back(std::string(what) + ":" + ec.message()); };
  };
  const std::string payload = "quote";
  conn->sendP2SRaw({asio::buffer(payload)}, record("first"));
  conn->sendLogin(1);
  connector->holding = false;  // the retry fails at once
  connector->finish(asio::error::connection_refused);
  // Queued during the retry wait: held for the retry, ended by its failure.
  conn->sendP2SRaw({asio::buffer(payload)}, record("second"));

  ASSERT_TRUE(runUntil(*io, [&] { return connectResults.size() == 1 && sent.size() == 2; }));
  runFor(*io, 50ms);
  EXPECT_EQ(connectResults[0], asio::error::connection_refused);
  const std::string aborted = std::error_code(asio::error::operation_aborted).message();
  EXPECT_EQ(sent, (std::vector<std::string>{"first:" + aborted, "second:" + aborted}));
  ASSERT_EQ(received.size(), 2u);  // the first attempt and the retry
  EXPECT_EQ(received[0], HeldConnector::kHandshake);
  EXPECT_EQ(received[1], HeldConnector::kHandshake);
  EXPECT_EQ(conn->sendTotal(), 0u);
  EXPECT_TRUE(receiver->errors.empty());
  EXPECT_EQ(logs.count(Level::Warn, "P2SConnection::handleSendMessage"), 0u);
  EXPECT_EQ(logs.count(Level::Warn, "P2SConnection::handleConnect"), 2u);
}

TEST_F(LinkTest, SendOnAClosedLink) {
  startSim();
  const std::vector<std::error_code>& errors = receiver->errors;
  startAndLogin();
  conn->close();

  // Framed: the write fails in its completion, WARN, close, error callback.
  conn->sendP2SData(1, 2);
  ASSERT_TRUE(runUntil(*io, [&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], asio::error::bad_descriptor);
  const auto warns = logs.all(Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].text, "P2SConnection::handleSendMessage\t[" + endpointText(sim->endpoint()) + "] " +
                               std::error_code(asio::error::bad_descriptor).message());

  // Raw: only the caller's completion hears of it.
  const std::string payload = "xyz";
  std::vector<std::error_code> sent;
  conn->sendP2SRaw({asio::buffer(payload)}, [&sent](const std::error_code& ec) { sent.push_back(ec); });
  ASSERT_TRUE(runUntil(*io, [&] { return !sent.empty(); }));
  runFor(*io, 20ms);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], asio::error::bad_descriptor);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(logs.all(Level::Warn).size(), 1u);
  EXPECT_EQ(conn->sendTotal(), 16u);
}

TEST_F(LinkTest, SendsQueuedWhenTheLinkClosesEndQuietly) {
  meshsim::Scenario s;
  s.echoRaw = false;
  startSim(s);
  const std::vector<std::error_code>& errors = receiver->errors;
  startAndLogin();
  ByteVector big(8 * 1024 * 1024, 0x55);
  std::vector<std::error_code> sent;
  conn->sendP2SRaw({asio::buffer(big)}, [&sent](const std::error_code& ec) { sent.push_back(ec); });
  conn->sendP2SData(1, 1);
  conn->sendP2SRaw({asio::buffer(big.data(), 10)}, [&sent](const std::error_code& ec) { sent.push_back(ec); });
  conn->close();
  ASSERT_TRUE(runUntil(*io, [&] { return sent.size() == 2; }));
  runFor(*io, 20ms);
  // Whatever the first write had done, the queued ones never reach the socket.
  EXPECT_EQ(sent[1], asio::error::operation_aborted);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(logs.all(Level::Warn).empty());
}

}  // namespace
