// The peer datagram service on real UDP sockets. On Linux the program runs
// in a network namespace of its own when it may (as root), so that group
// traffic reaches nobody else; the multicast cases need that and are skipped
// otherwise (on Windows, unless the wine runner made such a network).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>

#if defined(__linux__)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "LinkTestSupport.h"
#include "PrivateNetwork.h"
#include "mesh/P2PService.h"
#include "mesh/PeerDatagramReceiver.h"
#include "wire/LittleEndian.h"
#include "wire/P2PDatagram.h"

namespace {

using namespace linktest;
using asio::ip::tcp;
using asio::ip::udp;
using vlog::Level;
using Bytes = std::vector<unsigned char>;

const tcp::endpoint kLocal(asio::ip::address_v4::loopback(), 40000);
// The quote server whose session the datagrams belong to.
const tcp::endpoint kSession(asio::ip::make_address_v4("192.168.1.2"), 6101);
constexpr uint32_t kIdA = 0x10000001;

#define REQUIRE_PRIVATE_NETWORK()                                                                \
  if (!vtest::inPrivateNetwork())                                                                \
  GTEST_SKIP() << "group traffic is only sent inside a private network namespace, which needs " \
                  "Linux and the privilege to make one"

/// What a session's receiver was given.
struct Received {
  uint16_t type;
  udp::endpoint sender;
  Bytes data;  // from the sender id on
  std::size_t len;
  bool viaMulticast;
};

/// A session's receiver that records each datagram, in order, and can act
/// from inside the call.
class Recorder final : public PeerDatagramReceiver {
 public:
  explicit Recorder(std::vector<Received>& into) : into_(into) {}

  void handleP2PHello(const udp::endpoint& sender, const unsigned char* data, std::size_t len, bool mc) override {
    take(P2P_HELLO, sender, data, len, mc);
  }
  void handleP2PHelloRsp(const udp::endpoint& sender, const unsigned char* data, std::size_t len, bool mc) override {
    take(P2P_HELLORSP, sender, data, len, mc);
  }
  void handleP2PBye(const udp::endpoint& sender, const unsigned char* data, std::size_t len, bool mc) override {
    take(P2P_BYE, sender, data, len, mc);
  }
  void handleP2PData(const udp::endpoint& sender, const unsigned char* data, std::size_t len, bool mc) override {
    take(P2P_DATA, sender, data, len, mc);
  }

  /// Runs inside each call, once the datagram is recorded.
  std::function<void(const Received&)> onDatagram;
  /// Calls that have returned; counted after onDatagram has run.
  int finished = 0;

 private:
  void take(uint16_t type, const udp::endpoint& sender, const unsigned char* data, std::size_t len, bool mc) {
    into_.push_back({type, sender, Bytes(data, data + len), len, mc});
    if (onDatagram) onDatagram(into_.back());
    ++finished;
  }
  std::vector<Received>& into_;
};

class P2PServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* s : {&a_, &b_})
      while ((*s)->startCount() > 0) (*s)->stop();
    runFor(io_, 20ms);
  }

  /// Registers a recorder on the service for kSession.
  void record(P2PService& service, std::vector<Received>& into) {
    service.registerSession(kSession, std::make_shared<Recorder>(into));
  }

  /// Sends raw bytes to the unicast port of a service.
  void sendRaw(const Bytes& bytes, uint16_t port) {
    std::error_code ec;
    raw_.send_to(asio::buffer(bytes), udp::endpoint(asio::ip::address_v4::loopback(), port), 0, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  LogCapture logs_;
  asio::io_context io_;
  std::shared_ptr<P2PService> a_ = std::make_shared<P2PService>(io_);
  std::shared_ptr<P2PService> b_ = std::make_shared<P2PService>(io_);
  udp::socket raw_{io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::vector<Received> gotA_, gotB_;
};

TEST_F(P2PServiceTest, HelloAnswerAndByeByUnicast) {
  ASSERT_TRUE(a_->start(kLocal));
  ASSERT_TRUE(b_->start(kLocal));
  const uint16_t portA = a_->localPort(), portB = b_->localPort();
  EXPECT_GE(portA, P2PService::kFirstPort);
  EXPECT_LE(portA, P2PService::kLastPort);
  EXPECT_NE(portA, portB);
  record(*a_, gotA_);
  record(*b_, gotB_);

  a_->sendP2PHello(kSession, kIdA, 0x7F000001, portB, 0x1122334455667788ULL);
  ASSERT_TRUE(runUntil(io_, [&] { return gotB_.size() == 1; }));
  const Received hello = gotB_[0];
  EXPECT_EQ(hello.type, P2P_HELLO);
  EXPECT_EQ(hello.sender.port(), portA);
  EXPECT_EQ(hello.len, 24u);
  EXPECT_FALSE(hello.viaMulticast);
  EXPECT_EQ(getLe32(&hello.data[0]), kIdA);
  EXPECT_EQ(hello.data[11], 'W');
  EXPECT_EQ(getLe64(&hello.data[16]), 0x1122334455667788ULL);
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PService::sendP2PHello\t"),
            std::vector<std::string>{"P2PService::sendP2PHello\tid=268435457\taddr=127.0.0.1:" + std::to_string(portB)});

  // The answer echoes the hello's tag bytes (data offsets 4 to 11) and stamp.
  b_->sendP2PHelloRsp(&hello.data[4], 0x10000002, 0x7F000001, portA, getLe64(&hello.data[16]));
  b_->sendP2PBye(kSession, 0x10000002, 0x7F000001, portA);
  ASSERT_TRUE(runUntil(io_, [&] { return gotA_.size() == 2; }));
  EXPECT_EQ(gotA_[0].type, P2P_HELLORSP);
  EXPECT_EQ(Bytes(gotA_[0].data.begin() + 4, gotA_[0].data.begin() + 12),
            Bytes(hello.data.begin() + 4, hello.data.begin() + 12));
  EXPECT_EQ(getLe64(&gotA_[0].data[16]), 0x1122334455667788ULL);
  EXPECT_EQ(gotA_[1].type, P2P_BYE);
  EXPECT_EQ(gotA_[1].len, 16u);
  EXPECT_EQ(logs_.count(Level::Debug, "P2PService::sendP2PHelloRsp\tid=268435458\taddr=127.0.0.1:"), 1u);
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PService::sendP2PBye\t"),
            std::vector<std::string>{"P2PService::sendP2PBye\tid=268435458"});
  EXPECT_TRUE(logs_.all(Level::Warn).empty());
}

TEST_F(P2PServiceTest, ASendToAPortNobodyListensOnLeavesTheReceiveLoopAlone) {
  // Windows reports such a send as "connection reset" on the next receive
  // unless the socket is told not to.
  ASSERT_TRUE(a_->start(kLocal));
  ASSERT_TRUE(b_->start(kLocal));
  record(*a_, gotA_);
  const uint16_t nobody = [this] {
    udp::socket probe(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
  }();
  for (int i = 0; i < 3; ++i) a_->sendP2PBye(kSession, kIdA, 0x7F000001, nobody);
  runFor(io_, 50ms);
  b_->sendP2PHello(kSession, 0x10000002, 0x7F000001, a_->localPort(), 5);
  ASSERT_TRUE(runUntil(io_, [&] { return gotA_.size() == 1; }));
  EXPECT_TRUE(logs_.all(Level::Warn).empty());
}

TEST_F(P2PServiceTest, ReceivedDatagramsAreCheckedBeforeDispatch) {
  ASSERT_TRUE(b_->start(kLocal));
  record(*b_, gotB_);
  // A second session: a bye to it marks the end of each case.
  const tcp::endpoint other(asio::ip::make_address_v4("192.168.1.3"), 6101);
  std::vector<Received> gotOther;
  b_->registerSession(other, std::make_shared<Recorder>(gotOther));
  const SessionTag tag = makeSessionTag(0xC0A80102, 6101);
  auto make = [&tag](uint16_t type, std::size_t size, const SessionTag& t) {
    Bytes d(size, 0);
    encodeP2PHeader(d.data(), type, static_cast<uint32_t>(size), 0x10000009, t.data());
    return d;
  };
  Bytes lengthOff = make(P2P_DATA, 40, tag);
  putLe32(&lengthOff[4], 31);
  Bytes badMark = make(P2P_HELLO, 32, tag);
  badMark[18] = 'X';
  Bytes multicastTag = make(P2P_HELLO, 32, makeSessionTag(0xC0A80102, 6101, true));

  struct Case {
    const char* name;
    Bytes datagram;
    std::string warn;  // empty: none
    std::size_t delivered;
    std::size_t toOther = 0;  // to the second session's receiver
  };
  const std::vector<Case> cases = {
      {"shorter than the header", Bytes(23, 0), "P2PService::executeCommand\tp2p message too short. size=23", 0},
      {"unknown type", make(0x8005, 24, tag), "P2PService::executeCommand\tunknow p2p message.", 0},
      {"length field one off", lengthOff, "P2PService::executeCommand\tp2p message length error. type=32771", 0},
      {"bad tag", badMark, "P2PService::executeCommand\tp2p message check session tag error. ", 0},
      {"unknown session", make(P2P_BYE, 24, makeSessionTag(0x0A000001, 6101)),
       "P2PService::executeCommand\tp2p message can't find session event handler. ", 0},
      {"hello without its stamp", make(P2P_HELLO, 31, tag),
       "P2PService::executeCommand\tp2p message too short. type=32769\tsize=31", 0},
      {"data without its packet header", make(P2P_DATA, 29, tag),
       "P2PService::executeCommand\tp2p message too short. type=32771\tsize=29", 0},
      {"the other session", make(P2P_HELLO, 32, makeSessionTag(0xC0A80103, 6101)), "", 0, 1},
      {"unicast tag", make(P2P_HELLO, 32, tag), "", 1},
      {"multicast tag, same session", multicastTag, "", 1},
      {"smallest data", make(P2P_DATA, 30, tag), "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    gotB_.clear();
    gotOther.clear();
    sendRaw(c.datagram, b_->localPort());
    // A bye to the second session after each case: once it has arrived, the
    // case's datagram has been handled.
    sendRaw(make(P2P_BYE, 24, makeSessionTag(0xC0A80103, 6101)), b_->localPort());
    ASSERT_TRUE(runUntil(io_, [&] { return !gotOther.empty() && gotOther.back().type == P2P_BYE; }));
    EXPECT_EQ(gotB_.size(), c.delivered);
    EXPECT_EQ(gotOther.size(), c.toOther + 1);
    EXPECT_EQ(logs_.lines(Level::Warn, ""), c.warn.empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{c.warn});
  }
}

TEST_F(P2PServiceTest, AReceiverRemovingItsSessionInItsCallLivesUntilTheCallReturns) {
  // The service holds the only reference to the receiver, which lets go of
  // its session inside its call and then still counts the call as
  // finished: under AddressSanitizer a receiver freed by its removal shows.
  ASSERT_TRUE(b_->start(kLocal));
  auto recorder = std::make_shared<Recorder>(gotB_);
  const std::weak_ptr<Recorder> watch = recorder;
  bool aliveAfterRemoval = false;
  recorder->onDatagram = [&](const Received&) {
    b_->removeSession(kSession);
    aliveAfterRemoval = !watch.expired();
  };
  b_->registerSession(kSession, std::move(recorder));
  // Two queued together: the second finds its session gone.
  const Bytes bye = buildP2PBye(makeSessionTag(0xC0A80102, 6101), kIdA);
  sendRaw(bye, b_->localPort());
  sendRaw(bye, b_->localPort());
  const std::string unknown = "P2PService::executeCommand\tp2p message can't find session event handler. ";
  ASSERT_TRUE(runUntil(io_, [&] { return logs_.count(Level::Warn, unknown) == 1; }));
  EXPECT_EQ(gotB_.size(), 1u);
  EXPECT_TRUE(aliveAfterRemoval);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(b_->sessionCount(), 0u);
}

TEST_F(P2PServiceTest, StartsAreCountedAndTheLastStopClosesEverything) {
  ASSERT_TRUE(b_->start(kLocal));
  const uint16_t port = b_->localPort();
  const bool multicast = b_->multicastActive();
  ASSERT_TRUE(b_->start(kLocal));
  EXPECT_EQ(b_->localPort(), port);
  EXPECT_EQ(b_->startCount(), 2);
  record(*b_, gotB_);

  b_->stop();
  EXPECT_EQ(b_->localPort(), port);
  EXPECT_EQ(b_->sessionCount(), 1u);
  b_->stop();
  EXPECT_EQ(b_->startCount(), 0);
  EXPECT_EQ(b_->localPort(), 0);
  EXPECT_EQ(b_->sessionCount(), 0u);
  b_->stop();  // one stop too many changes nothing
  EXPECT_EQ(b_->startCount(), 0);

  // The two pending receives end, once each, and are not armed again.
  runFor(io_, 100ms);
  const std::string aborted = std::error_code(asio::error::operation_aborted).message();
  std::vector<std::string> expected{"P2PService::handleReadCommand\t" + aborted};
  if (multicast) expected.push_back("P2PService::handleReadMcCommand\t" + aborted);
  std::vector<std::string> warns = logs_.lines(Level::Warn, "P2PService::handleRead");
  std::sort(warns.begin(), warns.end());
  EXPECT_EQ(warns, expected);

  // Nothing reads what is sent to the old port.
  record(*b_, gotB_);
  sendRaw(buildP2PBye(makeSessionTag(0xC0A80102, 6101), 1), port);
  runFor(io_, 100ms);
  EXPECT_TRUE(gotB_.empty());

  // A new start opens everything again.
  ASSERT_TRUE(b_->start(kLocal));
  EXPECT_NE(b_->localPort(), 0);
}

// A burst of passed-on datagrams must fit the unicast socket's receive
// buffer: it holds at least 1 MiB, or the start says what the system gave.
TEST_F(P2PServiceTest, TheReceiveBufferIsAtLeastOneMebibyteOrTheStartSaysWhatItGot) {
  ASSERT_TRUE(a_->start(kLocal));
  udp::socket::receive_buffer_size got;
  a_->unicastSocket().get_option(got);
  const std::vector<std::string> said =
      logs_.lines(Level::Info, "P2PService::start\treceive buffer below the size asked for. socket=unicast");
  if (got.value() >= 1024 * 1024) {
    EXPECT_TRUE(said.empty());
  } else {
    EXPECT_EQ(said, std::vector<std::string>{"P2PService::start\treceive buffer below the size asked for. "
                                             "socket=unicast\tasked=1048576\tgot=" +
                                             std::to_string(got.value())});
  }
}

TEST_F(P2PServiceTest, AStopAndAStartInOneRoundHandleEachDatagramOnce) {
  // The last channel closes and another one's connect completes in the same
  // round of the loop: the old socket's receive ends as aborted after the
  // new socket has opened with its own receive.
  ASSERT_TRUE(b_->start(kLocal));
  uint16_t port = 0;
  asio::post(io_, [&] {
    b_->stop();
    ASSERT_TRUE(b_->start(kLocal));
    port = b_->localPort();
  });
  runFor(io_, 20ms);
  ASSERT_NE(port, 0);
  record(*b_, gotB_);
  for (uint32_t id = 1; id <= 4; ++id) sendRaw(buildP2PBye(makeSessionTag(0xC0A80102, 6101), id), port);
  runUntil(io_, [&] { return gotB_.size() >= 4; });
  runFor(io_, 50ms);
  std::vector<uint32_t> ids;
  for (const Received& r : gotB_) ids.push_back(getLe32(&r.data[0]));
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(P2PServiceTest, AStopAndAStartInOneRoundHandleEachGroupDatagramOnce) {
  // The group socket's receive of the old round may already hold a
  // datagram when the sockets close and open again: it must reach nobody,
  // and the new round's receive alone reads the group from then on.
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_TRUE(b_->start(kLocal));
  ASSERT_TRUE(b_->multicastActive());
  raw_.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
  const SessionTag tag = makeSessionTag(0xC0A80102, 6101, true);
  auto toGroup = [&](uint32_t id) {
    std::error_code ec;
    raw_.send_to(asio::buffer(buildP2PHello(tag, id, id)), b_->groupEndpoint(), 0, ec);
    ASSERT_FALSE(ec) << ec.message();
  };
  runFor(io_, 20ms);
  asio::post(io_, [&] {
    toGroup(9);
    std::this_thread::sleep_for(20ms);  // the old socket's receive may take it meanwhile
    b_->stop();
    ASSERT_TRUE(b_->start(kLocal));
    record(*b_, gotB_);
  });
  runFor(io_, 20ms);
  ASSERT_TRUE(b_->multicastActive());
  for (uint32_t id = 1; id <= 4; ++id) toGroup(id);
  runUntil(io_, [&] { return gotB_.size() >= 4; });
  runFor(io_, 50ms);
  std::vector<uint32_t> ids;
  for (const Received& r : gotB_) {
    EXPECT_TRUE(r.viaMulticast);
    ids.push_back(getLe32(&r.data[0]));
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(P2PServiceTest, NoFreePortFailsTheStart) {
#if defined(__linux__)
  // Holding the 4000 ports takes as many descriptors.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4500) {
    limit.rlim_cur = limit.rlim_max < 4500 ? limit.rlim_max : 4500;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
  std::vector<std::unique_ptr<udp::socket>> held;
  for (uint32_t port = P2PService::kFirstPort; port <= P2PService::kLastPort; ++port) {
    auto s = std::make_unique<udp::socket>(io_);
    std::error_code ec;
    s->open(udp::v4(), ec);
    if (ec) GTEST_SKIP() << "cannot hold every port: " << ec.message();
    s->bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port)), ec);
    if (!ec) held.push_back(std::move(s));  // taken by someone else otherwise: taken all the same
  }
  EXPECT_FALSE(b_->start(kLocal));
  EXPECT_EQ(logs_.lines(Level::Fatal, "P2PService::start\t"),
            std::vector<std::string>{"P2PService::start\tunable open bind p2p socket port."});
  EXPECT_EQ(b_->startCount(), 0);
  EXPECT_FALSE(b_->unicastSocket().is_open());
  EXPECT_FALSE(b_->groupSocket().is_open());
  held.clear();
  EXPECT_TRUE(b_->start(kLocal));
}

TEST_F(P2PServiceTest, AFailedMulticastStepLeavesUnicastWorking) {
  // An interface address that is on no interface: setting it as the
  // multicast interface fails, and multicast is off for this start.
  const tcp::endpoint nowhere(asio::ip::make_address_v4("192.0.2.1"), 40000);
  ASSERT_TRUE(b_->start(nowhere));
  const std::vector<std::string> fatal = logs_.lines(Level::Fatal, "P2PService::start\t");
  if (fatal.empty()) GTEST_SKIP() << "this system takes a foreign address as the multicast interface";
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].rfind("P2PService::start\tp2pSocket_->set_option(obif, ec) faild, ", 0), 0u) << fatal[0];
  EXPECT_FALSE(b_->groupSocket().is_open());
  EXPECT_FALSE(b_->multicastActive());
  EXPECT_TRUE(b_->unicastSocket().is_open());

  ASSERT_TRUE(a_->start(kLocal));
  record(*b_, gotB_);
  a_->sendP2PHello(kSession, kIdA, 0x7F000001, b_->localPort(), 1);
  ASSERT_TRUE(runUntil(io_, [&] { return gotB_.size() == 1; }));

  // Nothing goes to the group from a service without multicast.
  auto hello = b_->newMessage(kSession, 2, P2P_HELLO, kP2PHelloSize);
  b_->send(hello, kP2PHelloSize, b_->groupEndpoint());
  EXPECT_EQ(hello.use_count(), 1) << "a send to the group was started";
  b_->stop();
  EXPECT_TRUE(b_->start(kLocal));  // the next first start tries the group again
  if (vtest::inPrivateNetwork()) {
    EXPECT_TRUE(b_->multicastActive());
  }
}

TEST_F(P2PServiceTest, MulticastHelloReachesTheGroupUnlessSwitchedOff) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_TRUE(a_->start(kLocal));
  ASSERT_TRUE(b_->start(kLocal));
  ASSERT_TRUE(a_->multicastActive());
  record(*a_, gotA_);
  record(*b_, gotB_);

  auto hello = a_->newMessage(kSession, kIdA, P2P_HELLO, kP2PHelloSize);
  hello[19] = kSessionMulticast;
  putLe64(&hello[24], 99);
  a_->send(hello, kP2PHelloSize, a_->groupEndpoint());
  // Both members of the group get it, the sender too (loopback is on).
  ASSERT_TRUE(runUntil(io_, [&] { return gotA_.size() == 1 && gotB_.size() == 1; }));
  EXPECT_TRUE(gotB_[0].viaMulticast);
  EXPECT_EQ(gotB_[0].data[11], 'M');
  EXPECT_EQ(gotB_[0].sender.port(), a_->localPort());  // sent from the unicast socket
  EXPECT_TRUE(gotA_[0].viaMulticast);

  // Switched off: read from the group and dropped without a word; nothing
  // sent to it either.
  P2PService::Options off;
  off.multicast = false;
  auto c = std::make_shared<P2PService>(io_, off);
  ASSERT_TRUE(c->start(kLocal));
  std::vector<Received> gotC;
  record(*c, gotC);
  gotA_.clear();
  a_->send(hello, kP2PHelloSize, a_->groupEndpoint());
  ASSERT_TRUE(runUntil(io_, [&] { return gotA_.size() == 1; }));
  runFor(io_, 50ms);
  EXPECT_TRUE(gotC.empty());
  EXPECT_TRUE(logs_.all(Level::Warn).empty());
  auto fromC = c->newMessage(kSession, 2, P2P_HELLO, kP2PHelloSize);
  c->send(fromC, kP2PHelloSize, c->groupEndpoint());
  EXPECT_EQ(fromC.use_count(), 1);
  c->stop();
}

// What reaches the group port sent to this host, not to the group, is not
// taken as group traffic: through the group a sender's IP counts for a peer.
TEST_F(P2PServiceTest, OnlyWhatWasSentToTheGroupComesThroughIt) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_TRUE(a_->start(kLocal));
  record(*a_, gotA_);
  auto hello = a_->newMessage(kSession, kIdA, P2P_HELLO, kP2PHelloSize);
  hello[19] = kSessionMulticast;
  const Bytes bytes(hello.get(), hello.get() + kP2PHelloSize);
  std::error_code ec;
  raw_.send_to(asio::buffer(bytes), udp::endpoint(asio::ip::address_v4::loopback(), P2PService::kGroupPort), 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  // A marker through the group behind it: it alone arrives.
  a_->send(hello, kP2PHelloSize, a_->groupEndpoint());
  ASSERT_TRUE(runUntil(io_, [&] { return !gotA_.empty(); }));
  runFor(io_, 50ms);
  ASSERT_EQ(gotA_.size(), 1u);
  EXPECT_EQ(gotA_[0].sender.port(), a_->localPort());
}

/// A socket on every address that collects what the services send to it,
/// in the order it arrives.
class Sink {
 public:
  explicit Sink(asio::io_context& io) : socket_(io, udp::endpoint(asio::ip::address_v4::any(), 0)) {
    socket_.non_blocking(true);
    socket_.set_option(udp::socket::receive_buffer_size(1 << 20));
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  /// The sender ids (the datagrams' bytes 8 to 11) of what has arrived.
  const std::vector<uint32_t>& ids() {
    Bytes buffer(2048);
    std::error_code ec;
    for (;;) {
      udp::endpoint from;
      const std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) break;
      ids_.push_back(n >= 12 ? getLe32(&buffer[8]) : 0);
    }
    return ids_;
  }

 private:
  udp::socket socket_;
  std::vector<uint32_t> ids_;
};

std::vector<uint32_t> idsFrom(uint32_t first, uint32_t last) {
  std::vector<uint32_t> ids;
  for (uint32_t id = first; id < last; ++id) ids.push_back(id);
  return ids;
}

// Sends asked for while queued datagrams are read go out together as the
// read ends. Across reads cut by the bound on a read, and around a send
// made between two reads, every datagram keeps the place it was asked for
// in and its destination.
TEST_F(P2PServiceTest, SendsMadeWhileReadingKeepTheirOrderAcrossReads) {
  ASSERT_TRUE(b_->start(kLocal));
  Sink sink(io_);
  // 127.0.0.1 and 127.0.0.2 by turns, both to the sink's port.
  auto sendId = [&](uint32_t id) {
    auto bye = b_->newMessage(kSession, id, P2P_BYE, 24);
    b_->sendTo(bye, 24, 0x7F000001u + (id & 1u), sink.port());
  };
  constexpr uint32_t kQueued = 150;  // more than two reads take
  auto recorder = std::make_shared<Recorder>(gotB_);
  int handledAtMarker = -1;
  recorder->onDatagram = [&](const Received& r) {
    const uint32_t n = getLe32(&r.data[0]);
    sendId(2 * n);
    sendId(2 * n + 1);
    if (n == 10)
      asio::post(io_, [&] {
        handledAtMarker = recorder->finished;
        sendId(0xFFFF);
      });
  };
  b_->registerSession(kSession, recorder);
  for (uint32_t n = 0; n < kQueued; ++n) sendRaw(buildP2PBye(makeSessionTag(0xC0A80102, 6101), n), b_->localPort());
  ASSERT_TRUE(runUntil(io_, [&] { return sink.ids().size() == 2 * kQueued + 1; }));
  runFor(io_, 20ms);
  ASSERT_GT(handledAtMarker, 10);
  ASSERT_LT(handledAtMarker, static_cast<int>(kQueued)) << "one read took the whole queue";
  std::vector<uint32_t> expected = idsFrom(0, 2 * static_cast<uint32_t>(handledAtMarker));
  expected.push_back(0xFFFF);
  for (uint32_t id : idsFrom(2 * static_cast<uint32_t>(handledAtMarker), 2 * kQueued)) expected.push_back(id);
  EXPECT_EQ(sink.ids(), expected);
  EXPECT_EQ(gotB_.size(), kQueued);
  EXPECT_TRUE(logs_.all(Level::Warn).empty());
}

// What is asked to run after a batch runs once the outermost batch has
// sent what it gathered (inside a read: after the read's sends), and at
// once when no batch is held. Each run here sends a datagram of its own at
// once, so where it ran shows in the order the sink receives in.
TEST_F(P2PServiceTest, WhatRunsAfterABatchFollowsItsSends) {
  ASSERT_TRUE(b_->start(kLocal));
  Sink sink(io_);
  auto sendId = [&](uint32_t id) {
    auto bye = b_->newMessage(kSession, id, P2P_BYE, 24);
    b_->sendTo(bye, 24, 0x7F000001u, sink.port());
  };
  bool ran = false;
  b_->afterBatch([&] { ran = true; });
  EXPECT_TRUE(ran) << "no batch held: at once";
  {
    P2PService::SendBatch outer(*b_);
    {
      P2PService::SendBatch inner(*b_);
      sendId(1);
      b_->afterBatch([&] { sendId(2); });
    }
    sendId(3);
  }
  ASSERT_TRUE(runUntil(io_, [&] { return sink.ids().size() == 3; }));
  EXPECT_EQ(sink.ids(), (std::vector<uint32_t>{1, 3, 2}));

  auto recorder = std::make_shared<Recorder>(gotB_);
  recorder->onDatagram = [&](const Received& r) {
    const uint32_t n = getLe32(&r.data[0]);
    sendId(10 + n);
    b_->afterBatch([&sendId, n] { sendId(20 + n); });
  };
  b_->registerSession(kSession, recorder);
  for (uint32_t n = 0; n < 3; ++n) sendRaw(buildP2PBye(makeSessionTag(0xC0A80102, 6101), n), b_->localPort());
  ASSERT_TRUE(runUntil(io_, [&] { return sink.ids().size() == 9; }));
  EXPECT_EQ(sink.ids(), (std::vector<uint32_t>{1, 3, 2, 10, 11, 12, 20, 21, 22}));
}

// One busy socket does not hold the I/O thread: a datagram for another
// service is handled before the full queue is, and the rest of the queue
// is read to its end with nothing new arriving.
TEST_F(P2PServiceTest, AFullQueueIsReadInTurnsAndToItsEnd) {
  ASSERT_TRUE(a_->start(kLocal));
  ASSERT_TRUE(b_->start(kLocal));
  constexpr std::size_t kQueued = 150;
  auto recorder = std::make_shared<Recorder>(gotA_);
  std::size_t handledByB = 0;
  recorder->onDatagram = [&](const Received&) { handledByB = gotB_.size(); };
  a_->registerSession(kSession, recorder);
  record(*b_, gotB_);
  const Bytes bye = buildP2PBye(makeSessionTag(0xC0A80102, 6101), kIdA);
  for (std::size_t n = 0; n < kQueued; ++n) sendRaw(bye, b_->localPort());
  sendRaw(bye, a_->localPort());
  ASSERT_TRUE(runUntil(io_, [&] { return gotB_.size() == kQueued && gotA_.size() == 1; }));
  EXPECT_LT(handledByB, kQueued);
}

// A send the system refuses (too long for a datagram) costs that datagram
// alone, inside a batch as outside one, with the failed send's log line;
// what was asked for before a stop inside a read still goes out.
TEST_F(P2PServiceTest, ARefusedSendInABatchCostsThatDatagramAlone) {
  ASSERT_TRUE(b_->start(kLocal));
  Sink sink(io_);
  auto sendId = [&](uint32_t id, std::size_t size) {
    auto bye = b_->newMessage(kSession, id, P2P_BYE, size);
    b_->sendTo(bye, size, 0x7F000001u, sink.port());
  };
  constexpr std::size_t kTooLong = 70000;
  auto recorder = std::make_shared<Recorder>(gotB_);
  recorder->onDatagram = [&](const Received& r) {
    if (getLe32(&r.data[0]) == 1) {
      sendId(1, 24);
      sendId(2, kTooLong);
      sendId(3, 24);
    } else {
      sendId(4, 24);
      b_->stop();
    }
  };
  b_->registerSession(kSession, recorder);
  sendRaw(buildP2PBye(makeSessionTag(0xC0A80102, 6101), 1), b_->localPort());
  sendRaw(buildP2PBye(makeSessionTag(0xC0A80102, 6101), 2), b_->localPort());
  ASSERT_TRUE(runUntil(io_, [&] { return sink.ids().size() == 3; }));
  sendId(5, kTooLong);  // stopped: nothing goes, nothing is said
  ASSERT_TRUE(b_->start(kLocal));
  sendId(6, kTooLong);  // outside a batch
  sendId(7, 24);
  ASSERT_TRUE(runUntil(io_, [&] { return sink.ids().size() == 4; }));
  runFor(io_, 20ms);
  EXPECT_EQ(sink.ids(), (std::vector<uint32_t>{1, 3, 4, 7}));
  const std::string refused =
      "P2PService::handleSendMessage\t" + std::error_code(asio::error::message_size).message();
  EXPECT_EQ(logs_.lines(Level::Warn, "P2PService::handleSendMessage"), (std::vector<std::string>{refused, refused}));
}

#if defined(__linux__)
// Several client processes on one machine: each takes its own unicast port,
// all share the group port, and a multicast hello from one reaches every
// other.
TEST(P2PServiceProcesses, EveryProcessHearsTheOthersOnTheGroup) {
  REQUIRE_PRIVATE_NETWORK();
  constexpr int kProcesses = 3;
  int toParent[2], go[kProcesses][2];
  ASSERT_EQ(::pipe(toParent), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_EQ(::pipe(go[i]), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child: report the port, wait for go, send one multicast hello,
      // then count the others' hellos for a bounded time and report.
      asio::io_context io;
      auto service = std::make_shared<P2PService>(io);
      if (!service->start(kLocal)) ::_exit(2);
      std::vector<Received> got;
      std::vector<uint32_t> heard;
      auto recorder = std::make_shared<Recorder>(got);
      recorder->onDatagram = [&heard](const Received& r) {
        if (r.type == P2P_HELLO && r.viaMulticast) heard.push_back(getLe32(&r.data[0]));
      };
      service->registerSession(kSession, recorder);
      const uint16_t port = service->localPort();
      if (::write(toParent[1], &port, sizeof port) != sizeof port) ::_exit(3);
      char byte = 0;
      if (::read(go[i][0], &byte, 1) != 1) ::_exit(4);
      auto hello = service->newMessage(kSession, 0x10000100u + static_cast<uint32_t>(i), P2P_HELLO, kP2PHelloSize);
      hello[19] = kSessionMulticast;
      service->send(hello, kP2PHelloSize, service->groupEndpoint());
      runUntil(io, [&heard] { return heard.size() >= kProcesses; }, 5s);
      uint32_t mask = 0;
      for (uint32_t id : heard) mask |= 1u << (id - 0x10000100u);
      service->stop();
      ::_exit(mask == (1u << kProcesses) - 1 ? 0 : 10 + static_cast<int>(mask));
    }
    children.push_back(pid);
  }
  std::vector<uint16_t> ports;
  for (int i = 0; i < kProcesses; ++i) {
    uint16_t port = 0;
    ASSERT_EQ(::read(toParent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(std::unique(ports.begin(), ports.end()), ports.end()) << "two processes share a unicast port";
  for (int i = 0; i < kProcesses; ++i) ASSERT_EQ(::write(go[i][1], "g", 1), 1);
  for (pid_t pid : children) {
    int status = 0;
    pid_t done = 0;
    for (int t = 0; t < 200 && done == 0; ++t) {
      done = ::waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(50ms);
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "a child did not finish";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + the mask of the hellos a process heard";
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  vtest::enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
