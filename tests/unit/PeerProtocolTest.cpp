// The peer protocol without I/O: server tables, peer datagrams built by the
// wire codecs and a simulated clock go in; what it asks its sink for comes
// out, in order. Two protocols are wired together where an exchange needs
// both ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "LogCapture.h"
#include "PeerListEntry.h"
#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerProtocol.h"
#include "metrics/RateCounter.h"
#include "wire/LittleEndian.h"
#include "wire/P2PDatagram.h"
#include "wire/S2PCodec.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using vlog::Level;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kOwnId = 0x10000001;
constexpr uint32_t kNode = 0x00000100;
constexpr uint32_t kA = 0x10000005, kB = 0x10000006, kC = 0x10000007;

udp::endpoint at(uint32_t ip, uint16_t port) { return udp::endpoint(asio::ip::address_v4(ip), port); }

using vtest::entry;

/// One call the protocol made on its sink.
struct Sent {
  enum Kind { Hello, GroupHello, Answer, Bye, Report, Session };
  Kind kind;
  udp::endpoint to;  // hellos, answers, byes
  tcp::endpoint session;
  uint64_t timestamp = 0;
  Bytes tag;  // answers: the tag of the hello answered
  std::vector<PeerStatus> records;
  Clock::duration when{};  // the simulated time of the call
};

/// The simulated time: the steady clock, the rate counter's seconds and the
/// hello clock advance together from their starts.
struct SimClock {
  MeshNow now() const {
    MeshNow n;
    n.at = Clock::time_point(1h) + elapsed;
    n.seconds = 1000 + static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    n.helloMillis = 5000000 + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return n;
  }
  Clock::duration elapsed{};
};

class RecordingSink : public P2PPeerProtocol::Sink {
 public:
  explicit RecordingSink(const SimClock& clock) : clock_(clock) {}
  void sendHello(const tcp::endpoint& session, uint32_t ip, uint16_t port, uint64_t timestamp) override {
    add({Sent::Hello, at(ip, port), session, timestamp, {}, {}});
  }
  void sendGroupHello(const tcp::endpoint& session, uint64_t timestamp) override {
    add({Sent::GroupHello, {}, session, timestamp, {}, {}});
  }
  void sendHelloAnswer(const unsigned char* helloTag, uint32_t ip, uint16_t port, uint64_t timestamp) override {
    add({Sent::Answer, at(ip, port), {}, timestamp, Bytes(helloTag, helloTag + kSessionTagSize), {}});
  }
  void sendBye(const tcp::endpoint& session, uint32_t ip, uint16_t port) override {
    add({Sent::Bye, at(ip, port), session, 0, {}, {}});
  }
  void reportStatus(const std::vector<PeerStatus>& records) override { add({Sent::Report, {}, {}, 0, {}, records}); }
  void sessionListed(const tcp::endpoint& session) override { add({Sent::Session, {}, session, 0, {}, {}}); }

  std::vector<Sent> take() {
    std::vector<Sent> out;
    out.swap(sent);
    return out;
  }
  std::vector<Sent> sent;

 private:
  void add(Sent s) {
    s.when = clock_.elapsed;
    sent.push_back(std::move(s));
  }
  const SimClock& clock_;
};

std::vector<Sent::Kind> kinds(const std::vector<Sent>& sent) {
  std::vector<Sent::Kind> out;
  for (const Sent& s : sent) out.push_back(s.kind);
  return out;
}
/// The simulated times of the hellos to one address, in whole milliseconds.
std::vector<long> helloTimes(const std::vector<Sent>& sent, const udp::endpoint& to) {
  std::vector<long> out;
  for (const Sent& s : sent)
    if (s.kind == Sent::Hello && s.to == to)
      out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(s.when).count()));
  return out;
}

/// One protocol with its sink and its simulated clock, logged in as kOwnId
/// at time 0 (the tick due at 20 s).
struct Node {
  explicit Node(uint32_t id, const udp::endpoint& where, P2PPeerProtocol::Timing timing = {})
      : address(where), protocol(this, server, rates, timing) {
    protocol.setOwnId(id);
    protocol.restartTick(clock.now());
  }
  MeshNow now() const { return clock.now(); }
  /// Runs the protocol's waits until time t (each at its due time).
  void runUntil(Clock::duration t) {
    for (;;) {
      const auto due = protocol.nextWake();
      if (!due || *due - Clock::time_point(1h) > t) break;
      clock.elapsed = *due - Clock::time_point(1h);
      protocol.onWake(now(), sink);
    }
    clock.elapsed = t;
  }
  void peerList(uint8_t action, const std::vector<S2PPeerEntry>& entries) {
    S2PPeerListBody list;
    list.action = action;
    list.count = static_cast<uint8_t>(entries.size());
    list.entries = entries;
    protocol.onPeerList(list, now(), sink);
  }
  static P2PPeerProtocol::Datagram datagram(const Bytes& d, const udp::endpoint& from, bool viaGroup) {
    return P2PPeerProtocol::Datagram{from, d.data() + kP2PSenderIdOffset, d.size() - kP2PSenderIdOffset, viaGroup};
  }
  /// A hello in the current session from id at from.
  void hello(uint32_t id, const udp::endpoint& from, bool viaGroup = false, uint64_t timestamp = 9) {
    const tcp::endpoint& s = protocol.session();
    const Bytes d = buildP2PHello(makeSessionTag(ipv4Number(s.address()), s.port(), viaGroup), id, timestamp);
    protocol.onHello(datagram(d, from, viaGroup), now(), sink);
  }
  void answer(uint32_t id, const udp::endpoint& from, uint64_t timestamp = 1) {
    const Bytes d = buildP2PHelloRsp(makeSessionTag(kLoopback, 1).data(), id, timestamp);
    protocol.onHelloAnswer(datagram(d, from, false), now());
  }
  void bye(uint32_t id, const udp::endpoint& from) {
    const Bytes d = buildP2PBye(makeSessionTag(kLoopback, 1), id);
    protocol.onBye(datagram(d, from, false));
  }
  P2PPeer* data(uint32_t id, const udp::endpoint& from, bool viaGroup = false) {
    const Bytes payload{'d'};
    const Bytes packet = buildDataPacket(0, 3, 1, payload.data(), payload.size());
    Bytes d(kP2PHeaderSize + packet.size());
    encodeP2PHeader(d.data(), P2P_DATA, static_cast<uint32_t>(d.size()), id, makeSessionTag(kLoopback, 1).data());
    std::copy(packet.begin(), packet.end(), d.begin() + kP2PHeaderSize);
    return protocol.onData(datagram(d, from, viaGroup), now());
  }
  std::shared_ptr<P2PPeer> peer(uint32_t id) const { return protocol.peers().findPeer(id); }

  const tcp::endpoint server{asio::ip::address_v4::loopback(), 6100};
  udp::endpoint address;
  /// Where the listed peers count their rates; it outlives them.
  RateCounter rates;
  SimClock clock;
  RecordingSink sink{clock};
  P2PPeerProtocol protocol;
};

std::string addressText(const void* p) {
  std::ostringstream s;
  s << p;
  return s.str();
}

class PeerProtocolTest : public ::testing::Test {
 protected:
  vtest::LogCapture logs_;
  Node me_{kOwnId, at(kLoopback, 5000)};
  const std::string address_ = addressText(&me_);
  const udp::endpoint a_ = at(kLoopback, 6001), b_ = at(kLoopback, 6002), c_ = at(kLoopback, 6003);
  const udp::endpoint node_ = at(kLoopback, 6100);
};

// ---- hello exchanges -------------------------------------------------------

TEST_F(PeerProtocolTest, UnansweredExchangeSendsSixHellosThenTimesOut) {
  me_.peerList(0, {entry(0, kA, a_.port())});
  const std::shared_ptr<P2PPeer> pa = me_.peer(kA);
  // The first hello at once, and the group hello for the peer added.
  EXPECT_EQ(kinds(me_.sink.sent), (std::vector<Sent::Kind>{Sent::Hello, Sent::GroupHello}));
  me_.runUntil(8s);
  EXPECT_EQ(pa->state_, P2PPeer::kConnecting);
  me_.runUntil(19s);
  const std::vector<Sent> sent = me_.sink.take();
  EXPECT_EQ(helloTimes(sent, a_), (std::vector<long>{0, 1000, 2000, 3000, 5000, 7000}));
  for (const Sent& s : sent) {
    if (s.kind != Sent::Hello) continue;
    EXPECT_EQ(s.session, me_.server);
    EXPECT_EQ(s.timestamp, 5000000u + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(s.when).count()));
  }
  // Given up at 9 s; nothing is due before the tick.
  EXPECT_EQ(pa->state_, P2PPeer::kConnectTimeout);
  EXPECT_TRUE(pa->statusChanged_);
  EXPECT_EQ(logs_.lines(Level::Warn, ""), std::vector<std::string>{"P2PPeer::helloTimeout\tid=268435461"});
  EXPECT_EQ(*me_.protocol.nextWake(), Clock::time_point(1h) + 20s);
}

// Two protocols on one simulated net: A lists B, B does not list A. B's
// side loses A's first two hellos and answers the third; A's exchange ends
// there, while the node's goes on.
TEST_F(PeerProtocolTest, AnswerBetweenTheThirdAndFourthHelloEndsTheExchange) {
  Node b(kB, b_);
  me_.peerList(2, {entry(0, kNode, node_.port()), entry(0, kB, b_.port())});
  me_.runUntil(2s);
  std::vector<Sent> sent = me_.sink.take();
  EXPECT_EQ(helloTimes(sent, b_), (std::vector<long>{0, 1000, 2000}));
  EXPECT_EQ(helloTimes(sent, node_), (std::vector<long>{0, 1000, 2000}));
  const Sent& third = sent.back();
  ASSERT_EQ(third.kind, Sent::Hello);
  ASSERT_EQ(third.to, b_);

  // The third reaches B 40 ms after it left: B answers it, echoing tag and
  // timestamp, and its answer comes back to us 40 ms later.
  b.clock.elapsed = 2040ms;
  const tcp::endpoint& s = third.session;
  const Bytes hello = buildP2PHello(makeSessionTag(ipv4Number(s.address()), s.port()), kOwnId, third.timestamp);
  b.protocol.onHello(Node::datagram(hello, me_.address, false), b.now(), b.sink);
  ASSERT_EQ(b.sink.sent.size(), 1u);
  const Sent answer = b.sink.take()[0];
  ASSERT_EQ(answer.kind, Sent::Answer);
  EXPECT_EQ(answer.to, me_.address);
  EXPECT_TRUE(b.protocol.remembersHelloFrom(kOwnId));
  me_.runUntil(2080ms);
  const Bytes rsp = buildP2PHelloRsp(answer.tag.data(), kB, answer.timestamp);
  me_.protocol.onHelloAnswer(Node::datagram(rsp, b_, false), me_.now());
  const std::shared_ptr<P2PPeer> pb = me_.peer(kB);
  EXPECT_EQ(pb->state_, P2PPeer::kConnected);
  EXPECT_TRUE(pb->helloAnswered_);
  EXPECT_TRUE(pb->statusChanged_);
  EXPECT_EQ(pb->rtt_, 80);
  EXPECT_EQ(pb->type_ & P2PPeer::kMulticast, 0);

  // The fourth hello goes to the node only; B's exchange has ended.
  me_.runUntil(19s);
  sent = me_.sink.take();
  EXPECT_TRUE(helloTimes(sent, b_).empty());
  EXPECT_EQ(helloTimes(sent, node_), (std::vector<long>{3000, 5000, 7000}));
  EXPECT_EQ(logs_.lines(Level::Warn, ""), std::vector<std::string>{"P2PPeer::helloTimeout\tid=256"});
}

TEST_F(PeerProtocolTest, HellosAreAnsweredFromEveryIdButOurOwn) {
  me_.peerList(2, {entry(0, kNode, node_.port()), entry(0, kA, a_.port())});
  me_.sink.take();
  me_.clock.elapsed = 100s;
  // A known peer from a new address: it follows the address and counts the
  // datagram, and, not being connected, is greeted back there; an unknown
  // id is answered too; our own id is not.
  me_.hello(kA, b_, false, 0x0102030405060708ULL);
  me_.hello(kOwnId, c_, false, 8);
  me_.hello(0x10000099, c_, false, 7);
  const std::shared_ptr<P2PPeer> pa = me_.peer(kA);
  EXPECT_EQ(pa->port_, b_.port());
  EXPECT_EQ(pa->downTotal_, kP2PHelloSize);
  EXPECT_EQ(pa->lastRecvTime_, 1100u);
  EXPECT_EQ(pa->type_, P2PPeer::kInGroup);
  const std::vector<Sent> sent = me_.sink.take();
  ASSERT_EQ(kinds(sent), (std::vector<Sent::Kind>{Sent::Answer, Sent::Hello, Sent::Answer}));
  const SessionTag tag = makeSessionTag(kLoopback, node_.port());
  EXPECT_EQ(sent[0].to, b_);
  EXPECT_EQ(sent[0].tag, Bytes(tag.begin(), tag.end()));
  EXPECT_EQ(sent[0].timestamp, 0x0102030405060708ULL);
  EXPECT_EQ(sent[1].to, b_);
  EXPECT_EQ(sent[1].timestamp, me_.now().helloMillis);
  EXPECT_EQ(sent[2].to, c_);
  EXPECT_EQ(sent[2].timestamp, 7u);
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PChannel::handleP2PHello\t"),
            (std::vector<std::string>{
                "P2PChannel::handleP2PHello\t" + address_ + "\tid=268435461\taddr=127.0.0.1:6002\ttype=0",
                "P2PChannel::handleP2PHello\t" + address_ + "\tid=268435609\taddr=127.0.0.1:6003\ttype=0"}));
  EXPECT_EQ(logs_.count(Level::Debug, "P2PChannel::greetBack\t" + address_), 1u);
}

// Behind a NAT that gives every flow a port of its own, the server lists a
// client at its link's address with the port of its login, where nothing
// reaches it; it is reached where its hellos come from.
TEST_F(PeerProtocolTest, NatNewcomerIsReachedWhereItsHellosComeFrom) {
  me_.peerList(2, {entry(0, kNode, node_.port())});
  me_.sink.take();
  me_.clock.elapsed = 1000s;
  // The newcomer greets first; the listing comes a moment later with the
  // wrong port: the hellos go where the newcomer's came from.
  me_.hello(kA, a_);
  EXPECT_EQ(kinds(me_.sink.take()), std::vector<Sent::Kind>{Sent::Answer});
  me_.clock.elapsed = 1030s;
  me_.peerList(1, {entry(0, kA, c_.port())});
  EXPECT_EQ(me_.peer(kA)->port_, a_.port());
  EXPECT_EQ(helloTimes(me_.sink.take(), a_).size(), 1u);
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PChannel::takeSeenAddress\t"),
            std::vector<std::string>{"P2PChannel::takeSeenAddress\t" + address_ +
                                     "\tid=268435461\tlisted=6003\tseen=127.0.0.1:6001"});

  // Kept for 30 s only, and only for the listed address; without a hello
  // first the listed port stands, as for every peer without NAT.
  struct Case {
    const char* what;
    std::chrono::seconds age;
    uint32_t listedIp;
    bool seen;
  };
  const std::vector<Case> cases{{"stale", 31s, kLoopback, false},
                                {"another address", 1s, 0x7F000002, false},
                                {"fresh", 1s, kLoopback, true}};
  uint32_t id = kB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    me_.hello(id, b_);
    me_.clock.elapsed += c.age;
    me_.peerList(1, {entry(0, id, c_.port(), c.listedIp)});
    EXPECT_EQ(me_.peer(id)->port_, c.seen ? b_.port() : c_.port());
    ++id;
  }
  me_.peerList(1, {entry(0, 0x10000020, c_.port())});
  EXPECT_EQ(me_.peer(0x10000020)->port_, c_.port());
  EXPECT_EQ(me_.protocol.unlistedHelloCount(), 0u);

  // Remembered ids are bounded: the oldest goes first.
  for (uint32_t i = 0; i < P2PPeerProtocol::kMaxUnlistedHellos + 10; ++i) {
    me_.clock.elapsed = std::chrono::seconds(2000 + i);
    me_.hello(0x10001000 + i, c_);
  }
  EXPECT_EQ(me_.protocol.unlistedHelloCount(), P2PPeerProtocol::kMaxUnlistedHellos);
  EXPECT_FALSE(me_.protocol.remembersHelloFrom(0x10001000));
  EXPECT_TRUE(me_.protocol.remembersHelloFrom(0x10001000 + P2PPeerProtocol::kMaxUnlistedHellos + 9));
}

// Listed where nothing reaches it (its local address behind a NAT), found
// and connected through its first hello; then its NAT gives the flow a new
// port on the same public address. Its hellos from there move it, and the
// keepalive and the data follow; another address takes nothing over.
TEST_F(PeerProtocolTest, ConnectedNatPeerFollowsItsNewPortOnTheSameAddress) {
  const udp::endpoint other = at(0x7F000002, 6009);
  me_.peerList(2, {entry(0, kNode, node_.port()), entry(0, kA, a_.port(), 0xC0A80102)});
  const std::shared_ptr<P2PPeer> pa = me_.peer(kA);
  me_.sink.take();
  me_.hello(kA, a_);
  EXPECT_EQ(kinds(me_.sink.take()), (std::vector<Sent::Kind>{Sent::Answer, Sent::Hello}));
  me_.answer(kA, a_);
  ASSERT_EQ(pa->state_, P2PPeer::kConnected);

  me_.hello(kA, other);
  EXPECT_TRUE(me_.sink.take().empty());
  EXPECT_EQ(pa->port_, a_.port());
  me_.hello(kA, b_);
  EXPECT_EQ(kinds(me_.sink.take()), std::vector<Sent::Kind>{Sent::Answer});
  EXPECT_EQ(pa->port_, b_.port());
  EXPECT_EQ(pa->state_, P2PPeer::kConnected);
  // The keepalive goes to the new port; data counts from there only.
  me_.runUntil(20s);
  EXPECT_EQ(helloTimes(me_.sink.sent, b_), std::vector<long>{20000});
  EXPECT_TRUE(helloTimes(me_.sink.sent, a_).empty());
  EXPECT_EQ(me_.data(kA, a_), nullptr);
  EXPECT_EQ(me_.data(kA, b_), pa.get());
  EXPECT_EQ(pa->rxPackets_, 1u);
  EXPECT_EQ(me_.protocol.refusedDatagrams(), 2u);
}

TEST_F(PeerProtocolTest, ByeDisconnectsAndMarksTheChangeOnce) {
  me_.peerList(0, {entry(0, kA, a_.port())});
  const std::shared_ptr<P2PPeer> pa = me_.peer(kA);
  pa->state_ = P2PPeer::kConnected;
  me_.sink.take();
  me_.bye(kA, a_);
  EXPECT_EQ(pa->state_, P2PPeer::kDisconnected);
  EXPECT_TRUE(pa->statusChanged_);
  pa->statusChanged_ = false;
  me_.bye(kA, a_);
  EXPECT_FALSE(pa->statusChanged_);
  // The retry that finds the peer gone ends the exchange without a hello.
  me_.runUntil(19s);
  EXPECT_TRUE(me_.sink.take().empty());
  EXPECT_EQ(*me_.protocol.nextWake(), Clock::time_point(1h) + 20s);
  // A bye with our own id is ignored (no line); one from an unknown id logs only.
  me_.bye(kOwnId, a_);
  me_.bye(kB, a_);
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PChannel::handleP2PBye\t"),
            (std::vector<std::string>{"P2PChannel::handleP2PBye\t" + address_ + "\tid=268435461",
                                      "P2PChannel::handleP2PBye\t" + address_ + "\tid=268435461",
                                      "P2PChannel::handleP2PBye\t" + address_ + "\tid=268435462"}));
}

TEST_F(PeerProtocolTest, PeerWithoutAddressGetsNoHello) {
  me_.peerList(0, {entry(0, kA, 0), entry(0, kB, b_.port(), 0)});
  EXPECT_EQ(kinds(me_.sink.take()), std::vector<Sent::Kind>{Sent::GroupHello});
  EXPECT_EQ(*me_.protocol.nextWake(), Clock::time_point(1h) + 20s);
  EXPECT_EQ(logs_.lines(Level::Warn, ""),
            (std::vector<std::string>{"P2PChannel::peerHello\t" + address_ + "\tZERO id=268435461\tip=2130706433\tport=0",
                                      "P2PChannel::peerHello\t" + address_ + "\tZERO id=268435462\tip=0\tport=6002"}));
}

// The listing came first: our hellos went to the listed port and the
// exchange gave up. The peer's own hello from its NAT port then gets a
// hello back there; a connected peer only has its address followed.
TEST_F(PeerProtocolTest, NatPeerListedFirstIsGreetedBackWhereItsHelloCameFrom) {
  me_.peerList(2, {entry(0, kNode, node_.port()), entry(0, kA, c_.port())});
  const std::shared_ptr<P2PPeer> pa = me_.peer(kA);
  pa->state_ = P2PPeer::kConnectTimeout;
  pa->helloAnswered_ = true;
  me_.sink.take();
  me_.hello(kA, a_, false, 5);
  EXPECT_EQ(pa->port_, a_.port());
  EXPECT_FALSE(pa->helloAnswered_);
  std::vector<Sent> sent = me_.sink.take();
  ASSERT_EQ(kinds(sent), (std::vector<Sent::Kind>{Sent::Answer, Sent::Hello}));
  EXPECT_EQ(sent[0].to, a_);
  EXPECT_EQ(sent[1].to, a_);
  EXPECT_EQ(logs_.count(Level::Debug, "P2PChannel::greetBack\t"), 1u);
  // Its answer connects it.
  me_.answer(kA, a_);
  EXPECT_EQ(pa->state_, P2PPeer::kConnected);

  // Again from the same address, or connected from a new one: answered only.
  me_.hello(kA, b_, false, 5);
  EXPECT_EQ(pa->port_, b_.port());
  EXPECT_EQ(kinds(me_.sink.take()), std::vector<Sent::Kind>{Sent::Answer});
  pa->state_ = P2PPeer::kKeepaliveTimeout;
  me_.hello(kA, b_, false, 5);
  EXPECT_EQ(kinds(me_.sink.take()), std::vector<Sent::Kind>{Sent::Answer});
  EXPECT_EQ(logs_.count(Level::Debug, "P2PChannel::greetBack\t"), 1u);
}

// Who may act for a listed peer, by datagram type and where it comes from.
// A sits at 127.0.0.1:6001 (as listed), its group hello came from 127.0.0.3;
// the senders are that address, the listed IP with another port, the group's
// address, and an address that is neither (through the group a hello from
// there vouches for it); a listing at an address nothing reaches (a server
// may list a NATed client at its local address) is found through the peer's
// first hello, unless a connected peer would move. A refusal changes nothing,
// sends nothing, and is counted with a DEBUG line.
TEST_F(PeerProtocolTest, SendersThatMayActForAListedPeer) {
  const udp::endpoint current = a_, listedIp = b_, lan = at(0x7F000003, 6020), neither = at(0x7F000002, 6021);
  enum Type { Data, GroupData, Bye, Hello, GroupHello, Answer };
  enum From { Current, ListedIp, Lan, Neither };
  struct Case {
    Type type;
    From from;
    bool connected;
    bool unreachableListing;
    bool accepted;
  };
  const std::vector<Case> cases{
      {Data, Current, true, false, true},         {Data, ListedIp, true, false, false},
      {Data, Lan, true, false, false},            {Data, Neither, true, false, false},
      {Data, Neither, false, false, false},       {Data, Current, true, true, false},
      {GroupData, Lan, true, false, true},        {GroupData, Current, true, false, true},
      {GroupData, Neither, true, false, false},   {Bye, Current, true, false, true},
      {Bye, ListedIp, true, false, false},        {Bye, Lan, true, false, false},
      {Bye, Neither, true, false, false},         {Bye, Neither, false, false, false},
      {Bye, Current, false, true, false},         {Hello, Current, true, false, true},
      {Hello, ListedIp, true, false, true},       {Hello, Lan, true, false, true},
      {Hello, Neither, true, false, false},       {Hello, Neither, false, false, true},
      {Hello, Current, false, true, true},        {Hello, Current, true, true, false},
      {GroupHello, Neither, true, false, true},   {Answer, Current, true, false, true},
      {Answer, ListedIp, false, false, true},     {Answer, Lan, false, false, true},
      {Answer, Neither, true, false, false},      {Answer, Neither, false, false, false},
      {Answer, Current, false, true, false},
  };
  // The type each refusal's DEBUG line names, in order.
  const char* const typeNames[] = {"data", "data", "bye", "hello", "hello", "hello answer"};
  std::vector<std::string> refusedTypes;
  me_.peerList(2, {entry(0, kNode, node_.port())});
  const uint32_t unreachable = 0x0AFF0001;  // 10.255.0.1
  uint32_t id = 0x10000100;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(&c - cases.data()));
    ++id;
    me_.peerList(0, {entry(0, id, current.port(), c.unreachableListing ? unreachable : kLoopback)});
    const std::shared_ptr<P2PPeer> p = me_.peer(id);
    p->groupIp_ = 0x7F000003;
    p->state_ = c.connected ? P2PPeer::kConnected : P2PPeer::kConnectTimeout;
    p->helloAnswered_ = true;
    p->statusChanged_ = false;
    me_.sink.take();
    const udp::endpoint& sender = c.from == Current ? current : c.from == ListedIp ? listedIp : c.from == Lan ? lan : neither;
    const uint32_t ipBefore = p->ip_;
    const uint16_t portBefore = p->port_;
    const uint32_t downBefore = p->downTotal_;
    const uint8_t stateBefore = p->state_;
    const uint64_t refusedBefore = me_.protocol.refusedDatagrams();
    switch (c.type) {
      case Data:
      case GroupData:
        // Taken: the protocol hands the peer on to the data path.
        EXPECT_EQ(me_.data(id, sender, c.type == GroupData) == p.get(), c.accepted);
        EXPECT_EQ(p->downTotal_ > downBefore, c.accepted);
        break;
      case Bye:
        me_.bye(id, sender);
        EXPECT_EQ(p->state_ == P2PPeer::kDisconnected, c.accepted);
        break;
      case Hello:
      case GroupHello: {
        me_.hello(id, sender, c.type == GroupHello);
        const std::vector<Sent> answered = me_.sink.take();
        if (c.accepted) {
          ASSERT_FALSE(answered.empty());
          EXPECT_EQ(answered[0].kind, Sent::Answer);
          EXPECT_EQ(answered[0].to, sender);
        } else {
          EXPECT_TRUE(answered.empty());
        }
        break;
      }
      case Answer:
        me_.answer(id, sender);
        EXPECT_EQ(p->state_ == P2PPeer::kConnected, c.accepted || c.connected);
        break;
    }
    // Only an accepted hello moves the peer, to where it came from; one
    // through the group vouches for its IP from then on.
    const bool moves = (c.type == Hello || c.type == GroupHello) && c.accepted;
    EXPECT_EQ(p->ip_, moves ? ipv4Number(sender.address()) : ipBefore);
    EXPECT_EQ(p->port_, moves ? sender.port() : portBefore);
    if (c.type == GroupHello) {
      EXPECT_EQ(p->groupIp_, ipv4Number(sender.address()));
    }
    EXPECT_EQ(me_.protocol.refusedDatagrams() - refusedBefore, c.accepted ? 0u : 1u);
    if (!c.accepted) {
      // Refused: nothing changed, nothing sent anywhere.
      refusedTypes.push_back(typeNames[c.type]);
      EXPECT_EQ(p->state_, stateBefore);
      EXPECT_FALSE(p->statusChanged_);
      EXPECT_EQ(p->downTotal_, downBefore);
      EXPECT_TRUE(me_.sink.sent.empty());
    }
  }
  // Each refusal has its line, naming what was refused.
  std::vector<std::string> lineTypes;
  for (const std::string& line : logs_.lines(Level::Debug, "P2PChannel::refuse\t" + address_ + "\t")) {
    const std::size_t from = line.find('\t', line.find('\t') + 1) + 1;
    lineTypes.push_back(line.substr(from, line.find('\t', from) - from));
  }
  EXPECT_EQ(lineTypes, refusedTypes);
  EXPECT_EQ(logs_.count(Level::Warn, "P2PChannel::"), 0u);
}

// A server lists at most a few thousand peers and route rules: past that each
// entry is refused, counted, and one line per message says how many.
TEST_F(PeerProtocolTest, TablesHoldAtMostTheirBound) {
  std::vector<S2PPeerEntry> peers;
  S2PRouteBody rules;
  for (uint32_t i = 0; i < 255; ++i) {
    peers.push_back(entry(0, 0x10000100 + i, 0, 0));
    S2PRouteEntry r;
    r.source = 0x10000100 + i;
    r.target = 7;
    rules.entries.push_back(r);
  }
  rules.count = 255;
  // 16 messages of 255 fill the tables to 4080; the 17th adds 16 and refuses 239.
  for (uint32_t m = 0; m < 17; ++m) {
    for (uint32_t i = 0; i < 255; ++i) {
      peers[i].id = 0x10000100 + m * 255 + i;
      rules.entries[i].source = peers[i].id;
    }
    me_.peerList(0, peers);
    me_.protocol.onRoutes(rules);
  }
  EXPECT_EQ(me_.protocol.peers().size(), P2PPeerList::kMaxPeers);
  EXPECT_EQ(me_.protocol.routes().size(), P2PRoute::kMaxRules);
  EXPECT_EQ(me_.protocol.refusedPeerEntries(), 17u * 255 - 4096);
  EXPECT_EQ(me_.protocol.refusedRouteEntries(), 17u * 255 - 4096);
  EXPECT_EQ(logs_.lines(Level::Warn, "P2PChannel::handleS2P"),
            (std::vector<std::string>{
                "P2PChannel::handleS2PPeerList\t" + address_ + "\tpeers at their bound, entries refused=239\tlimit=4096",
                "P2PChannel::handleS2PRoute\t" + address_ + "\troutes at their bound, entries refused=239\tlimit=4096"}));
  // A listed peer is still updated, and a rule already there still stands.
  me_.peerList(0, {entry(0, 0x10000100, 0, 0), entry(0, 0x10009999, 0, 0)});
  EXPECT_EQ(me_.protocol.refusedPeerEntries(), 17u * 255 - 4096 + 1);
  EXPECT_EQ(me_.peer(0x10009999), nullptr);
  // Once there is room again, entries are taken.
  me_.peerList(0, {entry(kS2POpRemove, 0x10000100, 0, 0), entry(0, 0x10009999, 0, 0)});
  EXPECT_NE(me_.peer(0x10009999), nullptr);
}

// Exchanges belong to the peer object, not its id, and equal due times run
// in the order they were armed.
TEST_F(PeerProtocolTest, ExchangesRunPerPeerObjectInArmOrder) {
  // B listed before A: at every step B's hello goes first, not in id order.
  me_.peerList(0, {entry(0, kB, b_.port()), entry(0, kA, a_.port())});
  // Listed again half a second later: a second exchange beside the first.
  me_.clock.elapsed = 500ms;
  me_.peerList(0, {entry(0, kB, b_.port())});
  // Removed by a full list at 1.5 s and listed again at 2.5 s: the old
  // object's exchange goes on to its end with the new object's beside it.
  me_.runUntil(1500ms);
  const std::shared_ptr<P2PPeer> oldA = me_.peer(kA);
  me_.peerList(1, {entry(0, kB, b_.port())});
  EXPECT_EQ(me_.peer(kA), nullptr);
  me_.runUntil(2500ms);
  me_.peerList(0, {entry(0, kA, a_.port())});
  EXPECT_NE(me_.peer(kA), oldA);
  me_.runUntil(19s);
  const std::vector<Sent> sent = me_.sink.take();
  EXPECT_EQ(helloTimes(sent, a_),
            (std::vector<long>{0, 1000, 2000, 2500, 3000, 3500, 4500, 5000, 5500, 7000, 7500, 9500}));
  // The listing at 1.5 s is B's third exchange.
  EXPECT_EQ(helloTimes(sent, b_),
            (std::vector<long>{0, 500, 1000, 1500, 1500, 2000, 2500, 2500, 3000, 3500, 3500, 4500, 5000, 5500, 6500,
                               7000, 7500, 8500}));
  std::vector<uint32_t> atOneSecond;
  for (const Sent& s : sent)
    if (s.kind == Sent::Hello && s.when == 1s) atOneSecond.push_back(s.to.port());
  EXPECT_EQ(atOneSecond, (std::vector<uint32_t>{b_.port(), a_.port()}));
  // Each exchange that ran out timed its peer out: the orphan, the new A
  // and B's three.
  EXPECT_EQ(logs_.count(Level::Warn, "P2PPeer::helloTimeout\tid=268435461"), 2u);
  EXPECT_EQ(logs_.count(Level::Warn, "P2PPeer::helloTimeout\tid=268435462"), 3u);
}

// A wake that comes late (a busy loop) runs what was due, and the next step
// is due from when it ran, not from when it was due.
TEST_F(PeerProtocolTest, WaitsAreDueFromWhenTheyRan) {
  me_.peerList(0, {entry(0, kA, a_.port())});
  me_.sink.take();
  me_.clock.elapsed = 1400ms;
  me_.protocol.onWake(me_.now(), me_.sink);
  EXPECT_EQ(helloTimes(me_.sink.take(), a_), std::vector<long>{1400});
  EXPECT_EQ(*me_.protocol.nextWake(), Clock::time_point(1h) + 2400ms);
  me_.peer(kA)->helloAnswered_ = true;
  me_.clock.elapsed = 20500ms;
  me_.protocol.onWake(me_.now(), me_.sink);
  EXPECT_EQ(*me_.protocol.nextTick(), Clock::time_point(1h) + 40500ms);
}

// ---- the tick ----------------------------------------------------------------

TEST_F(PeerProtocolTest, TickReportsChangedClientPeersOnceAndResetsTheirCounters) {
  me_.peerList(0, {entry(0, kNode, node_.port()), entry(0, kA, a_.port()), entry(0, kB, b_.port()),
                   entry(0, kC, c_.port())});
  const std::shared_ptr<P2PPeer> pa = me_.peer(kA), pb = me_.peer(kB), pc = me_.peer(kC), node = me_.peer(kNode);
  // Answered: the exchanges end quietly at their first retry.
  for (const auto& p : {pa, pb, pc, node}) p->helloAnswered_ = true;
  pa->state_ = P2PPeer::kConnectTimeout;
  pa->rtt_ = 17;
  pa->rxPackets_ = 3;
  pa->fwdPackets_ = 4;
  pa->statusChanged_ = true;
  // Reached through the group and not given up on: reported as 5.
  pb->type_ |= P2PPeer::kMulticast;
  pb->statusChanged_ = true;
  node->statusChanged_ = true;
  me_.runUntil(19s);
  me_.sink.take();

  me_.runUntil(20s);
  const std::vector<Sent> sent = me_.sink.take();
  ASSERT_EQ(kinds(sent), std::vector<Sent::Kind>{Sent::Report});
  const std::vector<PeerStatus>& records = sent[0].records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].peerId, kA);
  EXPECT_EQ(records[0].state, P2PPeer::kConnectTimeout);
  EXPECT_EQ(records[0].rtt, 17);
  EXPECT_EQ(records[0].interval, 20u);
  EXPECT_EQ(records[0].recvPackets, 3u);
  EXPECT_EQ(records[0].forwardPackets, 4u);
  EXPECT_EQ(records[1].peerId, kB);
  EXPECT_EQ(records[1].state, 5);
  EXPECT_EQ(pa->rxPackets_ + pa->fwdPackets_, 0u);
  EXPECT_EQ(pa->lastReportTime_, 1020u);
  EXPECT_FALSE(pa->statusChanged_ || pb->statusChanged_ || pc->statusChanged_);
  EXPECT_TRUE(node->statusChanged_);  // server nodes are never reported
  EXPECT_EQ(*me_.protocol.nextWake(), Clock::time_point(1h) + 40s);

  // Nothing changed since: the next tick reports nothing.
  me_.runUntil(40s);
  EXPECT_TRUE(me_.sink.take().empty());
  EXPECT_EQ(*me_.protocol.nextWake(), Clock::time_point(1h) + 60s);
}

TEST_F(PeerProtocolTest, TickExpiresSilentPeersAndKeepsConnectedOnesAlive) {
  // At the tick (1020 s) A is silent 601 s, B 600 s, R is reserved, K is
  // connected.
  constexpr uint32_t kR = 0x10000010, kK = 0x10000011;
  const udp::endpoint r = at(kLoopback, 6010), k = at(kLoopback, 6011);
  me_.peerList(0, {entry(0, kA, a_.port()), entry(0, kB, b_.port()), entry(2, kR, r.port()), entry(0, kK, k.port())});
  for (uint32_t id : {kA, kB, kR, kK}) me_.peer(id)->helloAnswered_ = true;
  for (uint32_t id : {kA, kB, kR}) me_.peer(id)->state_ = P2PPeer::kConnectTimeout;
  me_.peer(kK)->state_ = P2PPeer::kConnected;
  for (uint32_t id : {kA, kR, kK}) me_.peer(id)->lastRecvTime_ = 419;
  me_.peer(kB)->lastRecvTime_ = 420;
  me_.runUntil(19s);
  me_.sink.take();

  me_.runUntil(20s);
  EXPECT_EQ(me_.peer(kA), nullptr);
  for (uint32_t id : {kB, kR, kK}) EXPECT_NE(me_.peer(id), nullptr) << id;
  EXPECT_EQ(logs_.count(Level::Debug, "P2PPeerList::delPeer\t268435461"), 1u);
  // No bye for the expired peer; a keepalive hello for the connected one.
  std::vector<Sent> sent = me_.sink.take();
  ASSERT_EQ(kinds(sent), std::vector<Sent::Kind>{Sent::Hello});
  EXPECT_EQ(sent[0].to, k);
  // Its retry finds it still connected and ends the keepalive quietly.
  me_.runUntil(39s);
  EXPECT_TRUE(me_.sink.take().empty());
  EXPECT_EQ(me_.peer(kK)->state_, P2PPeer::kConnected);
  EXPECT_EQ(logs_.count(Level::Warn, ""), 0u);
}

TEST_F(PeerProtocolTest, LoginRestartsTheTickRound) {
  me_.peerList(0, {entry(0, kA, a_.port())});
  me_.peer(kA)->helloAnswered_ = true;
  me_.peer(kA)->statusChanged_ = true;
  me_.runUntil(5s);
  me_.protocol.restartTick(me_.now());
  me_.runUntil(12s);
  me_.protocol.restartTick(me_.now());
  me_.sink.take();
  EXPECT_EQ(*me_.protocol.nextWake(), Clock::time_point(1h) + 32s);
  // Wakes before then (where the earlier rounds were due) change nothing.
  for (Clock::duration t : {20s, 25s, 31s}) {
    me_.clock.elapsed = t;
    me_.protocol.onWake(me_.now(), me_.sink);
  }
  EXPECT_TRUE(me_.sink.sent.empty());
  EXPECT_TRUE(me_.peer(kA)->statusChanged_);
  me_.runUntil(32s);
  EXPECT_EQ(kinds(me_.sink.take()), std::vector<Sent::Kind>{Sent::Report});
  EXPECT_FALSE(me_.peer(kA)->statusChanged_);
  EXPECT_EQ(*me_.protocol.nextWake(), Clock::time_point(1h) + 52s);
}

// ---- server tables, the group hello and close ---------------------------------------

TEST_F(PeerProtocolTest, PeerListsGreetTheirPeersAndTheGroupOncePerNewPeer) {
  // Server nodes give the session (the last one tags what follows), client
  // peers join the group kind; op 2 reserves; op 1 says bye to what it removes.
  me_.peerList(0, {entry(0, kNode, node_.port()), entry(2, kA, a_.port())});
  const tcp::endpoint session(asio::ip::address_v4::loopback(), node_.port());
  std::vector<Sent> sent = me_.sink.take();
  ASSERT_EQ(kinds(sent),
            (std::vector<Sent::Kind>{Sent::Session, Sent::Hello, Sent::Hello, Sent::GroupHello}));
  for (const Sent& s : sent) EXPECT_EQ(s.session, session);
  EXPECT_EQ(me_.protocol.session(), session);
  EXPECT_EQ(me_.peer(kA)->type_, P2PPeer::kReserved | P2PPeer::kInGroup);
  EXPECT_EQ(me_.peer(kNode)->type_, 0);
  // Listed again: a hello, no group hello.
  me_.peerList(0, {entry(0, kA, b_.port())});
  sent = me_.sink.take();
  ASSERT_EQ(kinds(sent), std::vector<Sent::Kind>{Sent::Hello});
  EXPECT_EQ(sent[0].to, b_);
  me_.peerList(0, {entry(1, kA, 0), entry(1, kB, 0)});
  sent = me_.sink.take();
  ASSERT_EQ(kinds(sent), std::vector<Sent::Kind>{Sent::Bye});
  EXPECT_EQ(sent[0].to, b_);
  EXPECT_EQ(sent[0].session, session);
}

TEST_F(PeerProtocolTest, CloseForgetsEveryWaitAndKeepsTheTables) {
  me_.peerList(0, {entry(0, kA, a_.port())});
  me_.hello(kB, b_);
  me_.sink.take();
  me_.protocol.close();
  EXPECT_FALSE(me_.protocol.nextWake());
  EXPECT_EQ(me_.protocol.unlistedHelloCount(), 0u);
  me_.clock.elapsed = 1h;
  me_.protocol.onWake(me_.now(), me_.sink);
  EXPECT_TRUE(me_.sink.sent.empty());
  EXPECT_NE(me_.peer(kA), nullptr);
  EXPECT_EQ(logs_.count(Level::Warn, ""), 0u);
}

}  // namespace
