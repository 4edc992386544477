// The channel-served host connection on loopback: a host speaking SOCKS4
// and stock messages through the real proxy, the manager and a data
// channel whose server is the mesh server simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "LogCapture.h"
#include "Loopback.h"
#include "MeshSim.h"
#include "proxyfilter/BaseProxyFilter.h"
#include "ProxyHarness.h"
#include "channel/P2PChannel.h"
#include "engine/P2PManager.h"
#include "link/P2SConnection.h"
#include "proxy/P2PProxyConn.h"
#include "wire/P2SCodec.h"

namespace {

using namespace vtest;
using namespace std::chrono_literals;
using vlog::Level;
using meshsim::Record;

// Lays the fields out low byte first: two bytes of type, four of length, then two fixed filler
// bytes, 8 in all. header(9000, 0) begins 28 23 00 00 00 00 in hex. len is written as given and
// need not match what follows, which the bad-length tests use.
Bytes header(uint16_t type, uint32_t len) {
  return Bytes{static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(len),
               static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24),
               0xA5, 0x5A};
}

// Header plus len body bytes that step by 13 modulo 256, so a lost, repeated or shifted byte shows
// up in a comparison. message(7, 5) has the body 1, 14, 27, 40, 53. Different seeds tell messages
// of equal type and length apart.
Bytes message(uint16_t type, std::size_t len, uint8_t seed = 1) {
  Bytes out = header(type, static_cast<uint32_t>(len));
  for (std::size_t i = 0; i < len; ++i) out.push_back(static_cast<uint8_t>(seed + i * 13));
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// For a packet the simulator frames itself. The body of an S2P_RAW packet may hold several stock
// messages back to back.
meshsim::Action send(uint16_t type, const Bytes& body) {
  meshsim::Action a;
  a.kind = meshsim::Action::Kind::Send;
  a.type = type;
  a.bytes = body;
  return a;
}

// For bytes that go out as they are: a packet already framed, such as a login answer, or the body
// that follows a bare Header action.
meshsim::Action rawBytes(const Bytes& bytes) {
  meshsim::Action a;
  a.kind = meshsim::Action::Kind::Bytes;
  a.bytes = bytes;
  return a;
}

meshsim::Action closeLink() {
  meshsim::Action a;
  a.kind = meshsim::Action::Kind::Close;
  return a;
}

/// Polls until pred holds; bounded.
template <typename Pred>
bool eventually(Pred pred, milliseconds timeout = kWait) {
  // The predicate is tried before the clock is looked at, so a condition that already holds
  // succeeds whatever the timeout. It runs on the test's thread, so state owned by another thread
  // has to be read through on or onIo inside it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The simulator on an io_context and thread of its own, so that a test can
// hold it still: while held it reads nothing from its links.
class SimThread {
 public:
  // Port 0 lets the system choose a free port, which port() then reports. The thread starts after
  // listen, so the simulator is set up before a second thread can touch it. The work guard keeps
  // run() from returning while there is nothing to do.
  explicit SimThread(meshsim::Scenario scenario)
      : work_(asio::make_work_guard(io_)), sim_(std::make_shared<meshsim::MeshSim>(io_, std::move(scenario))) {
    EXPECT_FALSE(sim_->listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    thread_ = std::thread([this]() { io_.run(); });
  }
  ~SimThread() {
    // Must come first: while the thread sits in hold, the stop task posted next could not run.
    release();
    on([this]() { sim_->stop(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return sim_->endpoint().port(); }

  // Runs f on the simulator's thread and hands back its result, or rethrows what it threw. The
  // task is shared with the posted handler, so it stays alive even if this wait times out and
  // throws. Calling it from the simulator's own thread would wait for itself, and while held it
  // gets no answer until release.
  template <typename F>
  auto on(F f) -> decltype(f()) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    asio::post(io_, [task]() { (*task)(); });
    if (result.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("the simulator did not answer");
    return result.get();
  }

  void run(const std::vector<meshsim::Action>& actions, uint32_t link = 0) {
    on([this, actions, link]() { sim_->run(link, actions); });
  }
  // The type filter applies to Recv alone; for other events, such as Accept or Close, type is
  // ignored. The records are copied out on the simulator's thread, so the caller can examine them
  // while the simulator goes on.
  std::vector<Record> records(Record::Event event, uint16_t type = 0) {
    return on([this, event, type]() {
      std::vector<Record> out;
      for (const Record& r : sim_->records_)
        if (r.event == event && (event != Record::Event::Recv || r.type == type)) out.push_back(r);
      return out;
    });
  }
  std::vector<uint32_t> links() {
    return on([this]() { return sim_->links(); });
  }

  /// Blocks the simulator's thread until release (at most kWait).
  void hold() {
    // Two promises work in opposite directions: holding tells the caller that the simulator's
    // thread has really stopped, and gate_ lets it go on. Without the first, the test could send
    // data while the simulator was still reading.
    gate_ = std::make_shared<std::promise<void>>();
    auto holding = std::make_shared<std::promise<void>>();
    std::future<void> held = holding->get_future();
    std::shared_future<void> open = gate_->get_future().share();
    asio::post(io_, [open, holding]() {
      holding->set_value();
      open.wait_for(kWait);
    });
    held.wait_for(kWait);
  }
  void release() {
    // Dropping the gate after opening it makes a second call do nothing. The destructor relies on
    // that when a test has released already, since setting a promise twice throws.
    if (gate_) gate_->set_value();
    gate_.reset();
  }

 private:
  // Declared first because work_ and sim_ are built from it, and so destroyed after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<meshsim::MeshSim> sim_;
  std::shared_ptr<std::promise<void>> gate_;
  std::thread thread_;
};

// Three threads meet here: the test's, the proxy's and the simulator's. Tests reach connection and
// manager state through proxy_.onIo and simulator state through SimThread::on, and they use log
// lines to learn that an asynchronous step has happened.
class P2PProxyConnTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A null sim_ means startAll was not called, so there is nothing to stop. Otherwise the proxy
    // and the manager stop on their own thread before the simulator goes, so their links are
    // closed from this side.
    if (!sim_) return;
    proxy_.onIo([this]() {
      proxy_.proxy()->stop();
      proxy_.manager().stop();
      return 0;
    });
    EXPECT_TRUE(proxy_.stop());
    sim_.reset();
  }

  /// The simulator, then the manager and the proxy as the controller
  /// starts them, with extra ranges beside the simulator's port (and the
  /// manager's settings and connectors of setup).
  void startAll(meshsim::Scenario scenario = {}, PortRangeList ranges = {}, ProxyHarness::Setup setup = {}) {
    // The simulator has to exist first, because its port is known once it listens and the ranges
    // are built from it.
    sim_ = std::make_unique<SimThread>(std::move(scenario));
    // A range of exactly one port, placed after the caller's. The next line replaces any ranges
    // already in setup.
    ranges.push_back(PortRange{sim_->port(), sim_->port()});
    setup.ranges = ranges;
    proxy_.rebuild(setup);
    proxy_.start(0);
  }

  /// Connects and sends the request for the simulator's endpoint.
  void request(Client& host) {
    ASSERT_TRUE(host.connect(proxy_.port()));
    ASSERT_TRUE(host.send(socks4Request(sim_->port())));
  }

  /// A host connection that has its reply: the channel has logged in.
  void openHost(Client& host) {
    // A failed ASSERT in a helper leaves the helper, not the test that called it.
    request(host);
    ASSERT_EQ(host.recvExact(8), socks4Granted(sim_->port()));
  }

  /// The host connections served from a channel, in table order.
  std::vector<std::shared_ptr<P2PProxyConn>> conns() {
    // The table is walked on the proxy's thread, and the cast leaves out relayed connections. The
    // pointers returned share ownership, so a test that waits for a connection's destructor has to
    // drop its own pointer first.
    return proxy_.onIo([this]() {
      std::vector<std::shared_ptr<P2PProxyConn>> out;
      for (const auto& entry : proxy_.proxy()->connections())
        if (auto c = std::dynamic_pointer_cast<P2PProxyConn>(entry.second)) out.push_back(c);
      return out;
    });
  }
  std::shared_ptr<P2PProxyConn> onlyConn() {
    auto all = conns();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? nullptr : all.front();
  }
  std::size_t channelCount() {
    return proxy_.onIo([this]() { return proxy_.manager().channelCount(); });
  }
  // Waits for the destructor's log line, which shows that the last reference is gone and not
  // merely that the socket closed. Lines logged earlier count too, unless the log was cleared.
  bool connGone(std::size_t n = 1) { return log_.waitFor(Level::Debug, "P2PProxyConn::~P2PProxyConn", n); }
  void serverDropsTheLink(bool loggedIn);

  LogCapture log_;
  ProxyHarness proxy_;
  std::unique_ptr<SimThread> sim_;
};

TEST_F(P2PProxyConnTest, RangesChooseTheChannelOrTheRelay) {
  BoundPort outside;
  ASSERT_TRUE(outside.bindTo(0));
  // The list becomes 1 to 2 followed by the simulator's port, so serving the first host takes a
  // match beyond the first range.
  startAll({}, PortRangeList{PortRange{1, 2}});
  Client served;
  openHost(served);
  const std::string start = "P2PProxyConn::start\t";
  const auto lines = log_.lines(Level::Debug, start);
  ASSERT_EQ(lines.size(), 1u);
  const std::string tail = "\t[ 127.0.0.1:" + std::to_string(sim_->port()) + " ]";
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
  EXPECT_EQ(sim_->records(Record::Event::Recv, P2S_LOGIN).size(), 1u);
  EXPECT_EQ(log_.count(Level::Debug, "DirectProxyConn::DirectProxyConn"), 0u);

  Client relayed(proxy_.port());
  ASSERT_TRUE(relayed.send(socks4Request(outside.port())));
  EXPECT_TRUE(relayed.waitClosed());
  EXPECT_EQ(log_.count(Level::Debug, "DirectProxyConn::start\t[ 127.0.0.1:" + std::to_string(outside.port()) + " ]"),
            1u);
  // Still the one link of the served host: the relayed request opened none to the simulator.
  EXPECT_EQ(sim_->records(Record::Event::Accept).size(), 1u);
}

TEST_F(P2PProxyConnTest, NothingReachesTheHostBeforeTheReply) {
  meshsim::Scenario scenario;
  scenario.answerLogin = false;
  startAll(scenario);
  Client host;
  request(host);
  ASSERT_TRUE(eventually([this]() { return sim_->records(Record::Event::Recv, P2S_LOGIN).size() == 1; }));

  // Quote data before the login answer: held back, like the reply.
  const Bytes early = message(7, 5) + message(8, 0);
  sim_->run({send(S2P_RAW, early)});
  // Proves that the packet has reached the channel, so the silence checked next means it was held
  // back and not that it was still on its way.
  ASSERT_TRUE(log_.waitFor(Level::Debug, "P2PChannel::handleS2PRaw"));
  EXPECT_TRUE(host.recvExact(1, 100ms).empty());

  sim_->run({rawBytes(buildS2PLogin(0, 0x10000009))});
  EXPECT_EQ(host.recvExact(8), socks4Granted(sim_->port()));
  // Both early messages follow the 8-byte reply, 13 + 8 = 21 bytes, unchanged.
  EXPECT_EQ(host.recvExact(early.size()), early);
}

/// A direct connector that gives the socket it connects a fixed send buffer
/// of 64 KiB.
class SmallSendBufferConnector final : public BaseProxyFilter {
 public:
  void asyncConnect(const asio::ip::tcp::endpoint& destination, const Handler& handler) override {
    // The handler's copy keeps the socket alive until the connect completes. The option is set
    // before the handler is called, so it is in force before whoever waits for the connect can
    // write.
    std::shared_ptr<asio::ip::tcp::socket> socket = socket_;
    BaseProxyFilter::asyncConnect(destination, [socket, handler](const std::error_code& ec) {
      std::error_code ignored;
      if (!ec) socket->set_option(asio::socket_base::send_buffer_size(64 * 1024), ignored);
      handler(ec);
    });
  }
};

TEST_F(P2PProxyConnTest, EachHostMessageIsOneRawPacketAndTheNextIsReadAfterItsSend) {
  meshsim::Scenario scenario;
  // Without echoes no quote data flows back to this host, which does not read after its reply.
  scenario.echoRaw = false;
  // A fixed send buffer on the server link, far below the largest message,
  // and a simulator that reads nothing: that message's send cannot
  // complete.
  ProxyHarness::Setup setup;
  setup.connectors = [] { return std::make_shared<SmallSendBufferConnector>(); };
  startAll(scenario, {}, setup);
  Client host;
  openHost(host);
  // Held only after openHost, because the login needs the simulator's answer.
  sim_->hold();
  const Bytes largest = message(3, kMaxStockLen);
  const Bytes quote = message(3, 20);
  const Bytes empty = message(4, 0);
  ASSERT_TRUE(host.send(largest + quote + empty));
  ASSERT_TRUE(log_.waitFor(Level::Debug, "P2PProxyConn::writeRemote\ttype=3\tlen=10485760"));
  // Leaves time for the second message to be read by mistake. Its writeRemote line would then
  // raise the count to 2 while the first send is still pending.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_.count(Level::Debug, "P2PProxyConn::writeRemote"), 1u);
  sim_->release();

  ASSERT_TRUE(eventually([this]() { return sim_->records(Record::Event::Recv, P2S_RAW).size() == 3; }));
  const auto raw = sim_->records(Record::Event::Recv, P2S_RAW);
  // Compared inside EXPECT_TRUE so that a failure does not print 10 MiB of bytes.
  EXPECT_TRUE(raw[0].body == largest);
  EXPECT_EQ(raw[1].body, quote);
  // The packet's length covers the stock header as well: 8 + 20 = 28.
  EXPECT_EQ(raw[1].len, 28u);
  EXPECT_EQ(raw[2].body, empty);
  EXPECT_EQ(log_.lines(Level::Debug, "P2PProxyConn::writeRemote"),
            (std::vector<std::string>{"P2PProxyConn::writeRemote\ttype=3\tlen=10485760",
                                      "P2PProxyConn::writeRemote\ttype=3\tlen=20",
                                      "P2PProxyConn::writeRemote\ttype=4\tlen=0"}));
}

TEST_F(P2PProxyConnTest, MessagesOfOneDeliveryReachTheHostInOrder) {
  startAll();
  Client host;
  openHost(host);
  // 308 + 8 + 25 = 341 bytes in one packet, with an empty message in the middle. Type 8999 is
  // accepted, while BadHeaderClosesTheHostAfterTheMessagesBeforeIt shows 9000 refused.
  const Bytes three = message(1, 300) + message(2, 0) + message(8999, 17);
  sim_->run({send(S2P_RAW, three)});
  EXPECT_EQ(host.recvExact(three.size()), three);
  const auto conn = onlyConn();
  ASSERT_TRUE(conn);
  // Polled, since the host can have the bytes before the write's completion has run on the proxy's
  // thread. The byte count must come back to 0, or later messages would be charged for ones
  // already written.
  const auto idle = [this, conn]() {
    return proxy_.onIo([conn]() { return !conn->writing_ && conn->writeQueue_.empty() && conn->queuedBytes() == 0; });
  };
  EXPECT_TRUE(eventually(idle));
  std::vector<std::string> written;
  for (const std::string& line : log_.lines(Level::Debug, "P2PProxyConn::writeLocal\t"))
    written.push_back(line.substr(line.find("\ttype=")));
  EXPECT_EQ(written, (std::vector<std::string>{"\ttype=1\tlen=300", "\ttype=2\tlen=0", "\ttype=8999\tlen=17"}));
}

TEST_F(P2PProxyConnTest, MessageSplitAcrossContinuedDeliveriesReachesTheHostOnceWhole) {
  startAll();
  Client host;
  openHost(host);
  const auto conn = onlyConn();
  ASSERT_TRUE(conn);
  const Bytes split = message(5, 12);
  const Bytes next = message(6, 3);
  // The cut falls inside the body: 8 header and 5 body bytes first, then the remaining 7 with the
  // whole next message of 11. Calling the connection directly fixes where the cut lies, and
  // flushToHost is called by hand after each delivery.
  Bytes first(split.begin(), split.begin() + 8 + 5);
  Bytes second = Bytes(split.begin() + 8 + 5, split.end()) + next;
  proxy_.onIo([&]() {
    conn->handleP2PData(first.data(), first.size(), true);
    conn->flushToHost();
    return 0;
  });
  EXPECT_TRUE(host.recvExact(1, 100ms).empty());
  proxy_.onIo([&]() {
    conn->handleP2PData(second.data(), second.size(), true);
    conn->flushToHost();
    return 0;
  });
  EXPECT_EQ(host.recvExact(split.size() + next.size()), split + next);
  // The start line gives the body bytes held so far, 5, and the end line the full body, 12. The
  // second message arrived whole and logs neither.
  EXPECT_EQ(log_.lines(Level::Debug, "P2PProxyConn::handleP2PData"),
            (std::vector<std::string>{"P2PProxyConn::handleP2PData\tpack start\tlen=5",
                                      "P2PProxyConn::handleP2PData\tpack end\tlen=12"}));
}

// A gathered write the host's socket takes only in part (here in the
// middle of a message) is finished by the asynchronous path, from the
// first byte not taken, every message once and in order.
TEST_F(P2PProxyConnTest, AWriteTheSocketTakesInPartIsFinishedInOrder) {
  startAll();
  Client host;
  openHost(host);
  const auto conn = onlyConn();
  ASSERT_TRUE(conn);
  Bytes burst;
  for (int i = 0; i < 300; ++i) {
    // Body sizes run unevenly from 8000 to 16999 (8000, 11701, 15402, 10103 and so on), so a
    // partial write is likely to end inside a message. The burst exceeds 2.4 MB in total.
    const Bytes m = message(3, 8000 + static_cast<std::size_t>(i) * 3701 % 9000, static_cast<uint8_t>(i));
    burst.insert(burst.end(), m.begin(), m.end());
  }
  // Delivery, flush and the look at writing_ share one task on the proxy's thread, so no
  // completion handler can run in between and clear the flag.
  const bool leftToTheAsyncPath = proxy_.onIo([conn, &burst]() {
    conn->localSocket_->set_option(asio::socket_base::send_buffer_size(4096));
    conn->handleP2PData(burst.data(), burst.size(), false);
    conn->flushToHost();
    return conn->writing_;
  });
  EXPECT_TRUE(leftToTheAsyncPath) << "the socket took the whole burst at once";
  EXPECT_EQ(host.recvExact(burst.size()), burst);
  EXPECT_TRUE(eventually([this, conn]() {
    return proxy_.onIo([conn]() { return !conn->writing_ && conn->writeQueue_.empty() && conn->queuedBytes() == 0; });
  }));
}

TEST_F(P2PProxyConnTest, BadHeaderClosesTheHostAfterTheMessagesBeforeIt) {
  startAll();
  Client host;
  openHost(host);
  const Bytes good = message(1, 10) + message(2, 4);
  // The message after the bad header is well formed; its absence from got shows that parsing stops
  // at the header. The 18 + 12 = 30 good bytes must still be written before the close.
  sim_->run({send(S2P_RAW, good + header(9000, 0) + message(3, 2))});
  Bytes got;
  EXPECT_TRUE(host.waitClosed(kWait, &got));
  EXPECT_EQ(got, good);
  EXPECT_EQ(log_.lines(Level::Warn, "P2PProxyConn::handleP2PData"),
            std::vector<std::string>{"P2PProxyConn::handleP2PData\terror stock pack header. type=9000\tlen=0"});
  EXPECT_TRUE(connGone());
}

TEST_F(P2PProxyConnTest, SecondHostForTheEndpointClosesTheFirst) {
  startAll();
  Client first;
  openHost(first);
  Client second;
  openHost(second);
  EXPECT_TRUE(first.waitClosed());
  // The first channel's link is gone; the second one carries a round trip
  // (the simulator echoes the raw packet).
  EXPECT_TRUE(eventually([this]() { return sim_->links().size() == 1; }));
  const Bytes quote = message(3, 20);
  ASSERT_TRUE(second.send(quote));
  // The echo passes through the channel and back, so the link that remains is the second host's.
  EXPECT_EQ(second.recvExact(quote.size()), quote);
  EXPECT_EQ(channelCount(), 1u);
  // One destructor line is enough here: it is the first connection's, as the second is still open.
  EXPECT_TRUE(connGone());
}

TEST_F(P2PProxyConnTest, LastHostClosingClosesTheChannelAndItsLink) {
  startAll();
  Client host;
  openHost(host);
  ASSERT_EQ(channelCount(), 1u);
  host.close();
  EXPECT_TRUE(connGone());
  EXPECT_TRUE(eventually([this]() { return sim_->records(Record::Event::Close).size() == 1; }));
  // Read without polling, because the destructor line and the simulator's Close record have been
  // waited for first.
  EXPECT_EQ(channelCount(), 0u);
  EXPECT_EQ(proxy_.connCount(), 0u);
  EXPECT_EQ(log_.count(Level::Debug, "P2PChannel::close"), 1u);
}

// The simulator drops the server link: the host connection closes, with no
// reply when the login had not been answered yet.
void P2PProxyConnTest::serverDropsTheLink(bool loggedIn) {
  meshsim::Scenario scenario;
  scenario.answerLogin = loggedIn;
  startAll(scenario);
  Client host;
  if (loggedIn) {
    openHost(host);
  } else {
    request(host);
    // Makes sure the link is up and the login sent before the drop, so the close meets a
    // connection that is waiting for its answer.
    ASSERT_TRUE(eventually([this]() { return sim_->records(Record::Event::Recv, P2S_LOGIN).size() == 1; }));
  }
  sim_->run({closeLink()});
  Bytes got;
  EXPECT_TRUE(host.waitClosed(kWait, &got));
  // When logged in, openHost has already taken the 8-byte reply, so this means nothing more came.
  // Otherwise it means the host was closed without any reply.
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(connGone());
  EXPECT_EQ(channelCount(), 0u);
}

TEST_F(P2PProxyConnTest, ServerDroppingTheLinkClosesTheHost) { serverDropsTheLink(true); }
TEST_F(P2PProxyConnTest, ServerDroppingTheLinkBeforeTheLoginClosesTheHostWithoutReply) { serverDropsTheLink(false); }

// A server packet the link rejects (a type it does not know with a body, a
// length over the bound) fails the link as a read error does: the channel
// goes, and with it the host connection.
TEST_F(P2PProxyConnTest, RejectedServerPacketClosesTheChannelAndTheHost) {
  // 0x4010 is 16400. The second length, 10485769, is one over a bound of 10485768, which is the
  // largest stock message, 10485760, plus its 8-byte header.
  struct Case {
    uint16_t type;
    uint32_t len;
    std::string warn;
  };
  const Case cases[] = {
      {0x4010, 4, "P2SConnection::readBody\tunknow pack: type=16400\tlen=4"},
      {S2P_DATA, kMaxPkgBodyLen + 1, "P2SConnection::readBody\tunknow pack: type=16388\tlen=10485769"},
  };
  // One proxy serves both cases, so the second also shows that a new host is accepted after a
  // failed link.
  startAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warn);
    // Without this, the first case's destructor line would satisfy connGone in the second, and its
    // warning would appear among the lines compared.
    log_.clear();
    Client host;
    openHost(host);
    ASSERT_EQ(channelCount(), 1u);
    meshsim::Action rejected;
    rejected.kind = meshsim::Action::Kind::Header;
    rejected.type = c.type;
    rejected.len = c.len;
    // Four body bytes follow either header. They complete the first packet, but for the second
    // they are far short of the announced length, so that rejection cannot depend on the body
    // having arrived.
    sim_->run({rejected, rawBytes(Bytes{1, 2, 3, 4})});
    Bytes got;
    EXPECT_TRUE(host.waitClosed(kWait, &got));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(connGone());
    EXPECT_EQ(channelCount(), 0u);
    EXPECT_EQ(log_.lines(Level::Warn, "P2SConnection::readBody"), std::vector<std::string>{c.warn});
  }
}

TEST_F(P2PProxyConnTest, ServerThatNeverAnswersTheLoginClosesTheHostWithoutReply) {
  meshsim::Scenario scenario;
  scenario.answerLogin = false;
  ProxyHarness::Setup setup;
  // The limit for the login answer; the expected warning below repeats it as 300 ms.
  setup.manager.channel.link.login = 300ms;
  startAll(scenario, {}, setup);
  Client host;
  request(host);
  Bytes got;
  EXPECT_TRUE(host.waitClosed(kWait, &got));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(connGone());
  EXPECT_EQ(channelCount(), 0u);
  // A single login record shows that the timeout ends the attempt instead of sending the login
  // again.
  EXPECT_EQ(sim_->records(Record::Event::Recv, P2S_LOGIN).size(), 1u);
  EXPECT_EQ(log_.lines(Level::Warn, "P2SConnection::handleTimerLogin"),
            std::vector<std::string>{"P2SConnection::handleTimerLogin\t[127.0.0.1:" + std::to_string(sim_->port()) +
                                     "] no login answer in 300 ms"});
}

TEST_F(P2PProxyConnTest, HostMessageOverTheBoundClosesTheHost) {
  startAll();
  Client host;
  openHost(host);
  // Just the header is sent, so the length alone must cause the close. One byte less, 10485760, is
  // accepted in EachHostMessageIsOneRawPacketAndTheNextIsReadAfterItsSend.
  ASSERT_TRUE(host.send(header(3, kMaxStockLen + 1)));
  EXPECT_TRUE(host.waitClosed());
  EXPECT_EQ(log_.lines(Level::Warn, "P2PProxyConn::handleReadLocalHeader"),
            std::vector<std::string>{"P2PProxyConn::handleReadLocalHeader\tstock pack too long. type=3\tlen=10485761"});
  EXPECT_TRUE(connGone());
  EXPECT_TRUE(sim_->records(Record::Event::Recv, P2S_RAW).empty());
}

TEST_F(P2PProxyConnTest, HostThatDoesNotReadIsClosedPastTheQueueBound) {
  startAll();
  Client host;
  openHost(host);
  std::shared_ptr<P2PProxyConn> conn = onlyConn();
  ASSERT_TRUE(conn);
  constexpr std::size_t kBound = 256 * 1024;
  // Done on the proxy's thread, which owns the connection. The small send buffer makes data pile
  // up in the connection's queue instead of in the socket.
  proxy_.onIo([conn]() {
    conn->setMaxQueuedBytesForTest(kBound);
    conn->localSocket_->set_option(asio::socket_base::send_buffer_size(4096));
    return 0;
  });
  // The test's reference would keep the destructor from running, and connGone below would time
  // out.
  conn.reset();
  // 4 MiB in packets of one 64 KiB message each, far beyond what the
  // sockets hold and the bound.
  Bytes stream;
  std::vector<meshsim::Action> packets;
  for (int i = 0; i < 64; ++i) {
    const Bytes m = message(9, 64 * 1024, static_cast<uint8_t>(i));
    packets.push_back(send(S2P_RAW, m));
    stream.insert(stream.end(), m.begin(), m.end());
  }
  sim_->run(packets);
  ASSERT_TRUE(log_.waitFor(Level::Warn, "P2PProxyConn::handleP2PData"));
  EXPECT_EQ(log_.lines(Level::Warn, "P2PProxyConn::handleP2PData"),
            std::vector<std::string>{"P2PProxyConn::handleP2PData\twrite queue over 262144 bytes"});
  EXPECT_TRUE(connGone());
  Bytes got;
  EXPECT_TRUE(host.waitClosed(kWait, &got));
  EXPECT_LT(got.size(), stream.size());
  // What did arrive must be a prefix of the stream, possibly cut inside a message, with nothing
  // skipped or out of order.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin()));
}

// The bound counts what a queued message costs, not its payload: a stream
// of 8-byte messages trips it after bound / cost messages, where a count of
// payload bytes would have let ten times as many queue.
TEST_F(P2PProxyConnTest, QueueBoundCountsWhatSmallMessagesCost) {
  startAll();
  Client host;
  openHost(host);
  std::shared_ptr<P2PProxyConn> conn = onlyConn();
  ASSERT_TRUE(conn);
  // The cost of a message with no body, the unit from which the bound below is built.
  const std::size_t cost = P2PProxyConn::queuedCost(StockMessage{});
  EXPECT_GE(cost, kStockHeaderSize + sizeof(StockMessagePtr) + sizeof(StockMessage));
  // A body is charged more than its size: 100 bytes add 112 where pointers have 8 bytes and 104
  // elsewhere.
  EXPECT_EQ(P2PProxyConn::queuedCost(StockMessage{{}, Bytes(100)}) - cost, sizeof(void*) == 8 ? 112u : 104u);
  constexpr std::size_t kFit = 1000;
  // Exactly 1000 empty messages reach the bound. A total equal to it is still accepted and message
  // 1001 trips it, so the 50 extra ones are more than enough.
  const std::size_t bound = kFit * cost;
  Bytes burst;
  for (std::size_t i = 0; i < kFit + 50; ++i) burst = burst + header(4, 0);
  // One delivery: every message is taken before the first write completes.
  const std::size_t taken = proxy_.onIo([conn, bound, burst]() mutable {
    conn->setMaxQueuedBytesForTest(bound);
    conn->handleP2PData(burst.data(), burst.size(), false);
    // A message already handed to a write is counted beside those still queued, so taken covers
    // every message accepted.
    return conn->writeQueue_.size() + (conn->writing_ ? 1u : 0u);
  });
  EXPECT_EQ(taken, kFit);
  EXPECT_EQ(log_.lines(Level::Warn, "P2PProxyConn::handleP2PData"),
            std::vector<std::string>{"P2PProxyConn::handleP2PData\twrite queue over " + std::to_string(bound) +
                                     " bytes"});
  conn.reset();
  EXPECT_TRUE(host.waitClosed());
  EXPECT_TRUE(connGone());
}

}  // namespace
