// The data channel against the mesh server simulator (its server link and
// login) and a real peer datagram service on loopback; peers are plain UDP
// sockets whose addresses the server messages list. The hello and tick
// waits go through the channel's wait hook, so the tests fire them by hand.
//
// On Linux the program moves into a network namespace of its own when it
// may; the multicast cases need that and are skipped otherwise. Everything
// else runs anywhere, with multicast switched off.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>

#include "LinkTestSupport.h"
#include "MeshSim.h"
#include "PrivateNetwork.h"
#include "channel/P2PChannel.h"
#include "link/P2SConnection.h"
#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PRoute.h"
#include "mesh/P2PService.h"
#include "metrics/RateCounter.h"
#include "wire/LittleEndian.h"
#include "wire/P2PDatagram.h"
#include "wire/P2SCodec.h"
#include "wire/S2PCodec.h"

namespace {

using namespace linktest;
using asio::ip::tcp;
using asio::ip::udp;
using vlog::Level;
using Bytes = std::vector<unsigned char>;
using WaitKind = P2PChannel::WaitKind;

constexpr uint32_t kLoopback = 0x7F000001;
/// The id the simulator gives the channel at login.
constexpr uint32_t kOwnId = 0x10000001;
constexpr uint32_t kNode = 0x00000100;  // a server node
constexpr uint32_t kNode2 = 0x10000000;  // the highest server node id
constexpr uint32_t kA = 0x10000005, kB = 0x10000006, kC = 0x10000007;
constexpr uint16_t kMarkerType = 0xFFFF;

#define REQUIRE_PRIVATE_NETWORK()                                                                \
  if (!vtest::inPrivateNetwork())                                                                \
  GTEST_SKIP() << "group traffic is only sent inside a private network namespace, which needs " \
                  "Linux and the privilege to make one"

uint16_t typeOf(const Bytes& d) { return getLe16(&d[1]); }
uint32_t senderOf(const Bytes& d) { return getLe32(&d[kP2PSenderIdOffset]); }
Bytes tagOf(const Bytes& d) { return Bytes(d.begin() + kP2PTagOffset, d.begin() + kP2PTagOffset + kSessionTagSize); }
Bytes tagBytes(const tcp::endpoint& session, bool multicast = false) {
  const SessionTag tag = makeSessionTag(ipv4Number(session.address()), session.port(), multicast);
  return Bytes(tag.begin(), tag.end());
}
Bytes bodyOf(const ByteVector& packet) { return Bytes(packet.begin() + kPkgHeaderSize, packet.end()); }

S2PPeerEntry entry(uint8_t op, uint32_t id, uint16_t port, uint32_t ip = kLoopback) {
  S2PPeerEntry e;
  e.op = op;
  e.id = id;
  e.ip = ip;
  e.port = port;
  return e;
}

/// A peer: a UDP socket on loopback that keeps what reaches it.
struct PeerSocket {
  explicit PeerSocket(asio::io_context& io, asio::ip::address_v4 ip = asio::ip::address_v4::loopback())
      : socket(io, udp::endpoint(ip, 0)) {
    socket.non_blocking(true);
  }
  uint16_t port() const { return socket.local_endpoint().port(); }
  udp::endpoint endpoint() const { return socket.local_endpoint(); }
  void poll() {
    for (;;) {
      std::array<unsigned char, 2048> buf{};
      udp::endpoint from;
      std::error_code ec;
      const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  void sendTo(const Bytes& d, uint16_t port) {
    socket.send_to(asio::buffer(d), udp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  udp::socket socket;
  std::vector<Bytes> got;
};

/// Every hello and tick wait the channel asked for, in order.
struct Waits {
  struct Entry {
    WaitKind kind;
    std::chrono::seconds delay;
    P2PChannel::WaitCompletion done;
  };
  P2PChannel::WaitHook hook() {
    return [this](WaitKind kind, std::chrono::seconds delay, P2PChannel::WaitCompletion done) {
      all.push_back({kind, delay, std::move(done)});
    };
  }
  std::vector<int> delays(WaitKind kind) const {
    std::vector<int> out;
    for (const Entry& e : all)
      if (e.kind == kind) out.push_back(static_cast<int>(e.delay.count()));
    return out;
  }
  std::vector<std::size_t> pending(WaitKind kind) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].kind == kind && all[i].done) out.push_back(i);
    return out;
  }
  /// Runs wait i's completion as its timer would at expiry.
  void fire(std::size_t i) {
    P2PChannel::WaitCompletion done = std::move(all[i].done);
    all[i].done = nullptr;
    ASSERT_TRUE(done) << "wait " << i << " already fired";
    done(std::error_code());
  }
  /// Fires every hello wait pending now (one step of every exchange).
  void helloRound() {
    for (std::size_t i : pending(WaitKind::Hello)) fire(i);
  }
  std::vector<Entry> all;
};

class P2PChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_->multicastEnabled_ = multicast_;
    // The tests hand the channel its peer lists themselves.
    meshsim::Scenario scenario;
    scenario.peerLists = meshsim::Scenario::PeerLists::Off;
    sim_ = std::make_shared<meshsim::MeshSim>(io_, scenario);
    ASSERT_FALSE(sim_->listen(tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    RateCounter::instance().seconds_ = 1000;
    channel_ = std::make_shared<P2PChannel>(io_, sim_->endpoint(), service_);
    channel_->setWaitHookForTest(waits_.hook());
    channel_->setLocalDataHandler(conn(), [this](unsigned char* d, std::size_t n, bool continued) {
      delivered_.push_back({Bytes(d, d + n), continued});
    });
    channel_->start();
    ASSERT_TRUE(pump([this] { return channel_->protocol().ownId() == kOwnId; }));
    ASSERT_EQ(waits_.delays(WaitKind::Tick), std::vector<int>{20});
    address_ = addressText(channel_.get());
    logs_.clear();
  }

  void TearDown() override {
    if (!channel_) return;  // skipped before it was made
    channel_->close(true);
    sim_->stop();
    pump([] { return false; }, 20ms);
  }

  static std::string addressText(const void* p) {
    std::ostringstream s;
    s << p;
    return s.str();
  }
  P2PProxyConn* conn() { return reinterpret_cast<P2PProxyConn*>(&connKey_); }

  /// Runs ready handlers until done() holds or the time is up.
  bool pump(const std::function<bool()>& done, Clock::duration timeout = 5s) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      if (io_.stopped()) io_.restart();
      if (io_.poll() == 0) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  /// What the channel's service has sent to peer since the last call: a
  /// marker sent after it from the same socket arrives behind all of it.
  std::vector<Bytes> sentTo(PeerSocket& peer) {
    P2PService::Buffer marker(new unsigned char[kP2PHeaderSize]());
    putLe16(&marker[1], kMarkerType);
    service_->send(marker, kP2PHeaderSize, peer.endpoint());
    std::vector<Bytes> out;
    EXPECT_TRUE(pump([&] {
      peer.poll();
      return std::any_of(peer.got.begin(), peer.got.end(), [](const Bytes& d) { return typeOf(d) == kMarkerType; });
    }));
    for (const Bytes& d : peer.got) {
      if (typeOf(d) == kMarkerType) break;
      out.push_back(d);
    }
    peer.got.clear();
    return out;
  }
  /// Waits for n datagrams at peer (answers to what it sent) and takes them.
  std::vector<Bytes> receive(PeerSocket& peer, std::size_t n) {
    EXPECT_TRUE(pump([&] {
      peer.poll();
      return peer.got.size() >= n;
    }));
    std::vector<Bytes> out;
    out.swap(peer.got);
    return out;
  }
  std::vector<uint16_t> typesSentTo(PeerSocket& peer) {
    std::vector<uint16_t> out;
    for (const Bytes& d : sentTo(peer)) out.push_back(typeOf(d));
    return out;
  }

  /// Server packets the simulator has received of a type; a P2S_DATA sent
  /// behind whatever the channel queued marks the end of it.
  std::vector<Bytes> serverGot(uint16_t type) {
    const Bytes marker = bodyOf(buildP2SData(0xEE, 5999));
    const auto isMarker = [&marker](const meshsim::Record& r) {
      return r.event == meshsim::Record::Event::Recv && r.type == P2S_DATA && r.body == marker;
    };
    const auto markers = [&] { return std::count_if(sim_->records_.begin(), sim_->records_.end(), isMarker); };
    const auto before = markers();
    channel_->p2sConn_->sendP2SData(0xEE, 5999);
    EXPECT_TRUE(pump([&] { return markers() > before; }));
    std::vector<Bytes> out;
    for (const meshsim::Record& r : sim_->records_)
      if (r.event == meshsim::Record::Event::Recv && r.type == type && !isMarker(r)) out.push_back(r.body);
    return out;
  }

  void peerList(uint8_t action, const std::vector<S2PPeerEntry>& entries) {
    Bytes body = bodyOf(buildS2PPeerList(action, entries));
    channel_->handleS2PPeerList(body.data(), body.size());
  }
  void routes(uint8_t action, const std::vector<S2PRouteEntry>& entries) {
    Bytes body = bodyOf(buildS2PRoute(action, entries));
    channel_->handleS2PRoute(body.data(), body.size());
  }
  std::shared_ptr<P2PPeer> peer(uint32_t id) const { return channel_->protocol().peers().findPeer(id); }
  std::vector<uint32_t> peerIds() const {
    std::vector<uint32_t> out;
    for (const auto& p : channel_->protocol().peers().allPeers()) out.push_back(p->id_);
    return out;
  }
  /// Lists the server node (its session takes the channel's peer
  /// datagrams) and the given peers.
  void join(std::vector<S2PPeerEntry> peers = {}) {
    peers.insert(peers.begin(), entry(0, kNode, node_.port()));
    peerList(2, peers);
  }
  udp::endpoint serviceEndpoint() const {
    return udp::endpoint(asio::ip::address_v4::loopback(), service_->localPort());
  }
  Bytes sessionTag() const { return tagBytes(channel_->protocol().session()); }
  /// A peer datagram as the service hands it to its receiver.
  template <typename Handler>
  void call(Handler handler, Bytes d, bool viaMulticast = false, udp::endpoint from = udp::endpoint()) {
    if (from.port() == 0) from = udp::endpoint(asio::ip::address_v4::loopback(), 7777);
    ((*channel_).*handler)(from, d.data() + kP2PSenderIdOffset, d.size() - kP2PSenderIdOffset, viaMulticast);
  }

  /// A P2P_DATA datagram from sender in the listed node's session.
  Bytes p2pData(uint32_t sender, const Bytes& packet) const {
    Bytes d(kP2PHeaderSize + packet.size());
    encodeP2PHeader(d.data(), P2P_DATA, static_cast<uint32_t>(d.size()), sender,
                    makeSessionTag(kLoopback, node_.port()).data());
    std::copy(packet.begin(), packet.end(), d.begin() + kP2PHeaderSize);
    return d;
  }
  /// From where the listed peer is.
  void fromPeer(uint32_t sender, const Bytes& packet, bool viaMulticast = false) {
    call(&P2PChannel::handleP2PData, p2pData(sender, packet), viaMulticast, at(sender));
  }
  udp::endpoint at(uint32_t id) const {
    const std::shared_ptr<P2PPeer> p = peer(id);
    return p ? udp::endpoint(asio::ip::address_v4(p->ip_), p->port_) : udp::endpoint();
  }
  void fromServer(Bytes packet) { channel_->handleS2PData(packet.data(), packet.size()); }
  /// The datagram the channel passes packet on in.
  Bytes passedOn(const Bytes& packet) const {
    Bytes d(kP2PHeaderSize + packet.size());
    encodeP2PHeader(d.data(), P2P_DATA, static_cast<uint32_t>(d.size()), kOwnId, sessionTag().data());
    std::copy(packet.begin(), packet.end(), d.begin() + kP2PHeaderSize);
    return d;
  }
  std::vector<Bytes> deliveredData() const {
    std::vector<Bytes> out;
    for (const auto& d : delivered_) out.push_back(d.data);
    return out;
  }
  void connectGroupPeers(const std::vector<uint32_t>& ids) {
    for (uint32_t id : ids) peer(id)->state_ = P2PPeer::kConnected;
  }
  /// A, B and C connected, A and B reached through the group too, and every
  /// packet passed on to all group peers.
  void passOnToAllWithTwoGroupPeers() {
    connectGroupPeers({kA, kB, kC});
    peer(kA)->type_ |= P2PPeer::kMulticast;
    peer(kB)->type_ |= P2PPeer::kMulticast;
    S2PRouteEntry any;
    any.source = P2PRoute::kAnyPeer;
    any.target = P2PRoute::kAnyPeer;
    routes(0, {any});
  }

  struct Delivered {
    Bytes data;
    bool continued;
  };

  bool multicast_ = false;
  LogCapture logs_;
  asio::io_context io_;
  std::shared_ptr<P2PService> service_ = std::make_shared<P2PService>(io_);
  std::shared_ptr<meshsim::MeshSim> sim_;
  std::shared_ptr<P2PChannel> channel_;
  Waits waits_;
  int connKey_ = 0;
  std::vector<Delivered> delivered_;
  std::string address_;
  PeerSocket node_{io_}, a_{io_}, b_{io_}, c_{io_};
};

// ---- hello exchanges -------------------------------------------------------

TEST_F(P2PChannelTest, UnansweredExchangeSendsSixHellosThenTimesOut) {
  peerList(0, {entry(0, kA, a_.port())});
  const std::shared_ptr<P2PPeer> pa = peer(kA);
  ASSERT_TRUE(pa);
  for (int hello = 1; hello <= 6; ++hello) {
    SCOPED_TRACE(hello);
    const std::vector<Bytes> got = sentTo(a_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(typeOf(got[0]), P2P_HELLO);
    EXPECT_EQ(got[0].size(), kP2PHelloSize);
    EXPECT_EQ(senderOf(got[0]), kOwnId);
    EXPECT_EQ(tagOf(got[0]), sessionTag());
    EXPECT_EQ(pa->state_, P2PPeer::kConnecting);
    waits_.helloRound();
  }
  // Waits of 1, 1, 1, 2, 2 s between the hellos (0, 1, 2, 3, 5, 7 s), and
  // 2 s more to the timeout at 9 s.
  EXPECT_EQ(waits_.delays(WaitKind::Hello), (std::vector<int>{1, 1, 1, 2, 2, 2}));
  EXPECT_TRUE(sentTo(a_).empty());
  EXPECT_TRUE(waits_.pending(WaitKind::Hello).empty());
  EXPECT_EQ(pa->state_, P2PPeer::kConnectTimeout);
  EXPECT_TRUE(pa->statusChanged_);
  EXPECT_EQ(logs_.lines(Level::Warn, ""), std::vector<std::string>{"P2PPeer::helloTimeout\tid=268435461"});
}

TEST_F(P2PChannelTest, AnswerBetweenTheThirdAndFourthHelloEndsTheExchange) {
  join({entry(0, kA, a_.port())});
  waits_.helloRound();
  waits_.helloRound();
  std::vector<Bytes> hellos = sentTo(a_);
  ASSERT_EQ(hellos.size(), 3u);
  EXPECT_EQ(sentTo(node_).size(), 3u);

  // A answers the third hello through the service: the session of the
  // listed server node leads it to the channel.
  const Bytes& third = hellos.back();
  a_.sendTo(buildP2PHelloRsp(&third[kP2PTagOffset], kA, getLe64(&third[kP2PBodyOffset])), service_->localPort());
  const std::shared_ptr<P2PPeer> pa = peer(kA);
  ASSERT_TRUE(pump([&] { return pa->state_ == P2PPeer::kConnected; }));
  EXPECT_TRUE(pa->helloAnswered_);
  EXPECT_TRUE(pa->statusChanged_);
  EXPECT_LT(pa->rtt_, 5000);
  EXPECT_EQ(pa->type_ & P2PPeer::kMulticast, 0);

  // The fourth hello goes to the node only; A's exchange has ended.
  waits_.helloRound();
  EXPECT_TRUE(sentTo(a_).empty());
  EXPECT_EQ(sentTo(node_).size(), 1u);
  EXPECT_EQ(waits_.pending(WaitKind::Hello).size(), 1u);
  EXPECT_EQ(logs_.count(Level::Warn, ""), 0u);
}

TEST_F(P2PChannelTest, HellosAreAnsweredFromEveryIdButOurOwn) {
  join({entry(0, kA, a_.port())});
  sentTo(a_);
  const std::shared_ptr<P2PPeer> pa = peer(kA);
  RateCounter::instance().seconds_ = 1100;
  // A known peer from a new address: it follows the address and counts the
  // datagram, and, not being connected, is greeted back there; an unknown id
  // is answered too; our own id is not.
  b_.sendTo(buildP2PHello(makeSessionTag(kLoopback, node_.port()), kA, 0x0102030405060708ULL), service_->localPort());
  ASSERT_TRUE(pump([&] { return pa->port_ == b_.port(); }));
  EXPECT_EQ(pa->downTotal_, kP2PHelloSize);
  EXPECT_EQ(pa->lastRecvTime_, 1100u);
  EXPECT_EQ(pa->type_, P2PPeer::kInGroup);
  const std::vector<Bytes> toB = receive(b_, 2);
  ASSERT_EQ(toB.size(), 2u);
  EXPECT_EQ(typeOf(toB[1]), P2P_HELLO);
  EXPECT_EQ(typeOf(toB[0]), P2P_HELLORSP);
  EXPECT_EQ(senderOf(toB[0]), kOwnId);
  EXPECT_EQ(tagOf(toB[0]), tagBytes(channel_->protocol().session()));
  EXPECT_EQ(getLe64(&toB[0][kP2PBodyOffset]), 0x0102030405060708ULL);
  // Ours goes first: once the other is handled, ours has been passed over.
  c_.sendTo(buildP2PHello(makeSessionTag(kLoopback, node_.port()), kOwnId, 8), service_->localPort());
  c_.sendTo(buildP2PHello(makeSessionTag(kLoopback, node_.port()), 0x10000099, 7), service_->localPort());
  ASSERT_TRUE(pump([&] { return logs_.count(Level::Debug, "P2PChannel::handleP2PHello\t") == 2; }));
  const std::vector<Bytes> toC = sentTo(c_);
  ASSERT_EQ(toC.size(), 1u);
  EXPECT_EQ(getLe64(&toC[0][kP2PBodyOffset]), 7u);
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PChannel::handleP2PHello\t"),
            (std::vector<std::string>{
                "P2PChannel::handleP2PHello\t" + address_ + "\tid=268435461\taddr=127.0.0.1:" +
                    std::to_string(b_.port()) + "\ttype=0",
                "P2PChannel::handleP2PHello\t" + address_ + "\tid=268435609\taddr=127.0.0.1:" +
                    std::to_string(c_.port()) + "\ttype=0"}));
}

// Behind a NAT that gives every flow a port of its own, the server lists a
// client at its link's address with the port of its login, where nothing
// reaches it; it is reached where its hellos come from.
TEST_F(P2PChannelTest, NatNewcomerIsReachedWhereItsHellosComeFrom) {
  join();
  sentTo(node_);
  RateCounter::instance().seconds_ = 2000;
  const auto helloFrom = [&](uint32_t id, const udp::endpoint& from) {
    call(&P2PChannel::handleP2PHello, buildP2PHello(makeSessionTag(kLoopback, node_.port()), id, 9), false, from);
  };

  // The newcomer greets first; the listing comes a moment later with the
  // wrong port: the hellos go where the newcomer's came from.
  helloFrom(kA, a_.endpoint());
  EXPECT_EQ(typesSentTo(a_), std::vector<uint16_t>{P2P_HELLORSP});
  RateCounter::instance().seconds_ = 2030;
  peerList(1, {entry(0, kA, c_.port())});
  EXPECT_EQ(peer(kA)->port_, a_.port());
  EXPECT_EQ(typesSentTo(a_), std::vector<uint16_t>{P2P_HELLO});
  EXPECT_TRUE(typesSentTo(c_).empty());
  EXPECT_EQ(logs_.count(Level::Debug, "P2PChannel::takeSeenAddress\t"), 1u);

  // Kept for 30 s only, and only for the listed address; without a hello
  // first the listed port stands, as for every peer without NAT.
  struct Case {
    const char* what;
    uint32_t age;
    uint32_t listedIp;
    bool seen;
  };
  const std::vector<Case> cases{{"stale", 31, kLoopback, false},
                                {"another address", 1, 0x7F000002, false},
                                {"fresh", 1, kLoopback, true}};
  uint32_t id = kB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    helloFrom(id, b_.endpoint());
    sentTo(b_);
    RateCounter::instance().seconds_ += c.age;
    peerList(1, {entry(0, id, c_.port(), c.listedIp)});
    EXPECT_EQ(peer(id)->port_, c.seen ? b_.port() : c_.port());
    ++id;
  }
  peerList(1, {entry(0, 0x10000020, c_.port())});
  EXPECT_EQ(peer(0x10000020)->port_, c_.port());
  EXPECT_EQ(channel_->protocol().unlistedHelloCount(), 0u);

  // Remembered ids are bounded: the oldest goes first.
  for (uint32_t i = 0; i < P2PPeerProtocol::kMaxUnlistedHellos + 10; ++i) {
    RateCounter::instance().seconds_ = 3000 + i;
    helloFrom(0x10001000 + i, c_.endpoint());
  }
  EXPECT_EQ(channel_->protocol().unlistedHelloCount(), P2PPeerProtocol::kMaxUnlistedHellos);
  EXPECT_FALSE(channel_->protocol().remembersHelloFrom(0x10001000));
  EXPECT_TRUE(channel_->protocol().remembersHelloFrom(0x10001000 + P2PPeerProtocol::kMaxUnlistedHellos + 9));
}

// The listing came first: our hellos went to the listed port and the
// exchange gave up. The peer's own hello from its NAT port then gets a
// hello back there; a connected peer only has its address followed.
TEST_F(P2PChannelTest, NatPeerListedFirstIsGreetedBackWhereItsHelloCameFrom) {
  join({entry(0, kA, c_.port())});
  sentTo(c_);
  const std::shared_ptr<P2PPeer> pa = peer(kA);
  pa->state_ = P2PPeer::kConnectTimeout;
  pa->helloAnswered_ = true;
  const Bytes hello = buildP2PHello(makeSessionTag(kLoopback, node_.port()), kA, 5);
  call(&P2PChannel::handleP2PHello, hello, false, a_.endpoint());
  EXPECT_EQ(pa->port_, a_.port());
  EXPECT_FALSE(pa->helloAnswered_);
  EXPECT_EQ(typesSentTo(a_), (std::vector<uint16_t>{P2P_HELLORSP, P2P_HELLO}));
  EXPECT_EQ(logs_.count(Level::Debug, "P2PChannel::greetBack\t"), 1u);
  // Its answer connects it.
  call(&P2PChannel::handleP2PHelloRsp, buildP2PHelloRsp(makeSessionTag(kLoopback, node_.port()).data(), kA, 1), false,
       a_.endpoint());
  EXPECT_EQ(pa->state_, P2PPeer::kConnected);

  // Again from the same address, or connected from a new one: answered only.
  call(&P2PChannel::handleP2PHello, hello, false, b_.endpoint());
  EXPECT_EQ(pa->port_, b_.port());
  EXPECT_EQ(typesSentTo(b_), std::vector<uint16_t>{P2P_HELLORSP});
  pa->state_ = P2PPeer::kKeepaliveTimeout;
  call(&P2PChannel::handleP2PHello, hello, false, b_.endpoint());
  EXPECT_EQ(typesSentTo(b_), std::vector<uint16_t>{P2P_HELLORSP});
  EXPECT_EQ(logs_.count(Level::Debug, "P2PChannel::greetBack\t"), 1u);
}

// Listed where nothing reaches it (its local address behind a NAT), found
// and connected through its first hello; then its NAT gives the flow a new
// port on the same public address (the mapping expired or was replaced).
// Its hellos from there move it: were they refused, unanswered, our
// keepalive would go on to the dead port and each side would time the other
// out, and neither greets a peer it is not connected to: lost for good.
// Another address still takes nothing over.
TEST_F(P2PChannelTest, ConnectedNatPeerFollowsItsNewPortOnTheSameAddress) {
  PeerSocket other(io_, asio::ip::make_address_v4("127.0.0.2"));
  join({entry(0, kA, a_.port(), 0xC0A80102)});
  const std::shared_ptr<P2PPeer> pa = peer(kA);
  const SessionTag tag = makeSessionTag(kLoopback, node_.port());
  const Bytes hello = buildP2PHello(tag, kA, 9);
  call(&P2PChannel::handleP2PHello, hello, false, a_.endpoint());
  EXPECT_EQ(typesSentTo(a_), (std::vector<uint16_t>{P2P_HELLORSP, P2P_HELLO}));
  call(&P2PChannel::handleP2PHelloRsp, buildP2PHelloRsp(tag.data(), kA, 1), false, a_.endpoint());
  ASSERT_EQ(pa->state_, P2PPeer::kConnected);

  call(&P2PChannel::handleP2PHello, hello, false, other.endpoint());
  EXPECT_TRUE(typesSentTo(other).empty());
  EXPECT_EQ(pa->port_, a_.port());

  call(&P2PChannel::handleP2PHello, hello, false, b_.endpoint());
  EXPECT_EQ(typesSentTo(b_), std::vector<uint16_t>{P2P_HELLORSP});
  EXPECT_EQ(at(kA), b_.endpoint());
  EXPECT_EQ(pa->state_, P2PPeer::kConnected);
  // The keepalive goes to the new port; data counts from there only.
  waits_.fire(waits_.pending(WaitKind::Tick).at(0));
  EXPECT_EQ(typesSentTo(b_), std::vector<uint16_t>{P2P_HELLO});
  EXPECT_TRUE(sentTo(a_).empty());
  const Bytes payload{'n'};
  const Bytes data = p2pData(kA, buildDataPacket(0, 3, 1, payload.data(), payload.size()));
  call(&P2PChannel::handleP2PData, data, false, a_.endpoint());
  EXPECT_TRUE(delivered_.empty());
  call(&P2PChannel::handleP2PData, data, false, b_.endpoint());
  EXPECT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(channel_->protocol().refusedDatagrams(), 2u);
}

TEST_F(P2PChannelTest, ByeDisconnectsAndMarksTheChangeOnce) {
  peerList(0, {entry(0, kA, a_.port())});
  const std::shared_ptr<P2PPeer> pa = peer(kA);
  pa->state_ = P2PPeer::kConnected;
  const Bytes bye = buildP2PBye(makeSessionTag(kLoopback, 1), kA);
  call(&P2PChannel::handleP2PBye, bye, false, a_.endpoint());
  EXPECT_EQ(pa->state_, P2PPeer::kDisconnected);
  EXPECT_TRUE(pa->statusChanged_);
  pa->statusChanged_ = false;
  call(&P2PChannel::handleP2PBye, bye, false, a_.endpoint());
  EXPECT_EQ(pa->state_, P2PPeer::kDisconnected);
  EXPECT_FALSE(pa->statusChanged_);
  // A retry that finds the peer gone ends the exchange without a hello.
  sentTo(a_);
  waits_.helloRound();
  EXPECT_TRUE(sentTo(a_).empty());
  EXPECT_TRUE(waits_.pending(WaitKind::Hello).empty());
  // A bye with our own id is ignored (no line); one from an unknown id logs only.
  call(&P2PChannel::handleP2PBye, buildP2PBye(makeSessionTag(kLoopback, 1), kOwnId));
  call(&P2PChannel::handleP2PBye, buildP2PBye(makeSessionTag(kLoopback, 1), kB));
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PChannel::handleP2PBye\t"),
            (std::vector<std::string>{"P2PChannel::handleP2PBye\t" + address_ + "\tid=268435461",
                                      "P2PChannel::handleP2PBye\t" + address_ + "\tid=268435461",
                                      "P2PChannel::handleP2PBye\t" + address_ + "\tid=268435462"}));
}

// Who may act for a listed peer, by datagram type and where it comes from.
// A sits at a_ (127.0.0.1, as listed), its group hello came from 127.0.0.3;
// the senders are a_ itself, the listed IP with another port, the group's
// address, and an address that is neither (through the group a hello from
// there vouches for it); a listing at an address nothing reaches (a server
// may list a NATed client at its local address) is found through the peer's
// first hello, unless a connected peer would move. A refusal changes nothing,
// sends nothing, and is counted with a DEBUG line.
TEST_F(P2PChannelTest, SendersThatMayActForAListedPeer) {
  PeerSocket lan(io_, asio::ip::make_address_v4("127.0.0.3")), other(io_, asio::ip::make_address_v4("127.0.0.2"));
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
  join();
  sentTo(node_);
  const Bytes payload{'f'};
  const Bytes packet = buildDataPacket(0, 3, 1, payload.data(), payload.size());
  const SessionTag tag = makeSessionTag(kLoopback, node_.port());
  const uint32_t unreachable = 0x0AFF0001;  // 10.255.0.1
  uint32_t id = 0x10000100;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(&c - cases.data()));
    ++id;
    peerList(0, {entry(0, id, a_.port(), c.unreachableListing ? unreachable : kLoopback)});
    const std::shared_ptr<P2PPeer> p = peer(id);
    p->groupIp_ = 0x7F000003;
    p->state_ = c.connected ? P2PPeer::kConnected : P2PPeer::kConnectTimeout;
    p->helloAnswered_ = true;
    p->statusChanged_ = false;
    for (PeerSocket* s : {&a_, &b_, &lan, &other}) sentTo(*s);
    PeerSocket& sender = c.from == Current ? a_ : c.from == ListedIp ? b_ : c.from == Lan ? lan : other;
    const uint32_t ipBefore = p->ip_;
    const uint16_t portBefore = p->port_;
    const uint32_t downBefore = p->downTotal_;
    const uint8_t stateBefore = p->state_;
    const std::size_t deliveredBefore = delivered_.size();
    const uint64_t refusedBefore = channel_->protocol().refusedDatagrams();
    switch (c.type) {
      case Data:
      case GroupData:
        call(&P2PChannel::handleP2PData, p2pData(id, packet), c.type == GroupData, sender.endpoint());
        EXPECT_EQ(delivered_.size() - deliveredBefore, c.accepted ? 1u : 0u);
        EXPECT_EQ(p->downTotal_ > downBefore, c.accepted);
        break;
      case Bye:
        call(&P2PChannel::handleP2PBye, buildP2PBye(tag, id), false, sender.endpoint());
        EXPECT_EQ(p->state_ == P2PPeer::kDisconnected, c.accepted);
        break;
      case Hello:
      case GroupHello: {
        call(&P2PChannel::handleP2PHello, buildP2PHello(tag, id, 9), c.type == GroupHello, sender.endpoint());
        const std::vector<uint16_t> answered = typesSentTo(sender);
        if (c.accepted) {
          ASSERT_FALSE(answered.empty());
          EXPECT_EQ(answered[0], P2P_HELLORSP);
        } else {
          EXPECT_TRUE(answered.empty());
        }
        break;
      }
      case Answer:
        call(&P2PChannel::handleP2PHelloRsp, buildP2PHelloRsp(tag.data(), id, 1), false, sender.endpoint());
        EXPECT_EQ(p->state_ == P2PPeer::kConnected, c.accepted || c.connected);
        break;
    }
    // Only an accepted hello moves the peer, to where it came from; one
    // through the group vouches for its IP from then on.
    const bool moves = (c.type == Hello || c.type == GroupHello) && c.accepted;
    EXPECT_EQ(p->ip_, moves ? ipv4Number(sender.endpoint().address()) : ipBefore);
    EXPECT_EQ(p->port_, moves ? sender.port() : portBefore);
    if (c.type == GroupHello) {
      EXPECT_EQ(p->groupIp_, ipv4Number(sender.endpoint().address()));
    }
    EXPECT_EQ(channel_->protocol().refusedDatagrams() - refusedBefore, c.accepted ? 0u : 1u);
    if (!c.accepted) {
      // Refused: nothing changed, nothing sent anywhere.
      refusedTypes.push_back(typeNames[c.type]);
      EXPECT_EQ(p->state_, stateBefore);
      EXPECT_FALSE(p->statusChanged_);
      EXPECT_EQ(p->downTotal_, downBefore);
      for (PeerSocket* s : {&a_, &b_, &lan, &other}) EXPECT_TRUE(typesSentTo(*s).empty());
    }
  }
  // Each refusal has its line, naming what was refused (well below the
  // rate limit here).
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
TEST_F(P2PChannelTest, TablesHoldAtMostTheirBound) {
  std::vector<S2PPeerEntry> peers;
  std::vector<S2PRouteEntry> rules;
  for (uint32_t i = 0; i < 255; ++i) {
    peers.push_back(entry(0, 0x10000100 + i, 0, 0));
    S2PRouteEntry r;
    r.source = 0x10000100 + i;
    r.target = 7;
    rules.push_back(r);
  }
  // 16 messages of 255 fill the tables to 4080; the 17th adds 16 and refuses 239.
  for (uint32_t m = 0; m < 17; ++m) {
    for (uint32_t i = 0; i < 255; ++i) {
      peers[i].id = 0x10000100 + m * 255 + i;
      rules[i].source = peers[i].id;
    }
    peerList(0, peers);
    routes(0, rules);
  }
  EXPECT_EQ(channel_->protocol().peers().size(), P2PPeerList::kMaxPeers);
  EXPECT_EQ(channel_->protocol().routes().size(), P2PRoute::kMaxRules);
  EXPECT_EQ(channel_->protocol().refusedPeerEntries(), 17u * 255 - 4096);
  EXPECT_EQ(channel_->protocol().refusedRouteEntries(), 17u * 255 - 4096);
  EXPECT_EQ(logs_.lines(Level::Warn, "P2PChannel::handleS2P"),
            (std::vector<std::string>{
                "P2PChannel::handleS2PPeerList\t" + address_ + "\tpeers at their bound, entries refused=239\tlimit=4096",
                "P2PChannel::handleS2PRoute\t" + address_ + "\troutes at their bound, entries refused=239\tlimit=4096"}));
  // A listed peer is still updated, and a rule already there still stands.
  peerList(0, {entry(0, 0x10000100, 0, 0), entry(0, 0x10009999, 0, 0)});
  EXPECT_EQ(channel_->protocol().refusedPeerEntries(), 17u * 255 - 4096 + 1);
  EXPECT_EQ(peer(0x10009999), nullptr);
  // Once there is room again, entries are taken.
  peerList(0, {entry(kS2POpRemove, 0x10000100, 0, 0), entry(0, 0x10009999, 0, 0)});
  EXPECT_NE(peer(0x10009999), nullptr);
}

TEST_F(P2PChannelTest, PeerWithoutAddressGetsNoHello) {
  peerList(0, {entry(0, kA, 0), entry(0, kB, b_.port(), 0)});
  EXPECT_TRUE(waits_.pending(WaitKind::Hello).empty());
  EXPECT_EQ(logs_.lines(Level::Warn, ""),
            (std::vector<std::string>{"P2PChannel::peerHello\t" + address_ + "\tZERO id=268435461\tip=2130706433\tport=0",
                                      "P2PChannel::peerHello\t" + address_ + "\tZERO id=268435462\tip=0\tport=" +
                                          std::to_string(b_.port())}));
}

// ---- the tick ----------------------------------------------------------------

TEST_F(P2PChannelTest, TickReportsChangedClientPeersOnceAndResetsTheirCounters) {
  join({entry(0, kA, a_.port()), entry(0, kB, b_.port()), entry(0, kC, c_.port())});
  const std::shared_ptr<P2PPeer> pa = peer(kA), pb = peer(kB), pc = peer(kC), node = peer(kNode);
  pa->state_ = P2PPeer::kConnectTimeout;
  pa->rtt_ = 17;
  pa->rxPackets_ = 3;
  pa->fwdPackets_ = 4;
  pa->statusChanged_ = true;
  // Reached through the group and not given up on: reported as 5.
  pb->type_ |= P2PPeer::kMulticast;
  pb->statusChanged_ = true;
  node->statusChanged_ = true;
  RateCounter::instance().seconds_ = 1045;

  waits_.fire(waits_.pending(WaitKind::Tick).at(0));
  const std::vector<Bytes> reports = serverGot(P2S_PEERSTATUS);
  ASSERT_EQ(reports.size(), 1u);
  std::vector<PeerStatus> records;
  ASSERT_TRUE(parseP2SPeerStatus(reports[0].data(), reports[0].size(), records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].peerId, kA);
  EXPECT_EQ(records[0].state, P2PPeer::kConnectTimeout);
  EXPECT_EQ(records[0].rtt, 17);
  EXPECT_EQ(records[0].interval, 45u);
  EXPECT_EQ(records[0].recvPackets, 3u);
  EXPECT_EQ(records[0].forwardPackets, 4u);
  EXPECT_EQ(records[1].peerId, kB);
  EXPECT_EQ(records[1].state, 5);
  EXPECT_EQ(pa->rxPackets_ + pa->fwdPackets_, 0u);
  EXPECT_EQ(pa->lastReportTime_, 1045u);
  EXPECT_FALSE(pa->statusChanged_ || pb->statusChanged_);
  EXPECT_FALSE(pc->statusChanged_);
  EXPECT_TRUE(node->statusChanged_);  // server nodes are never reported
  EXPECT_EQ(waits_.delays(WaitKind::Tick), (std::vector<int>{20, 20}));

  // Nothing changed since: the next tick reports nothing.
  RateCounter::instance().seconds_ = 1065;
  waits_.fire(waits_.pending(WaitKind::Tick).at(0));
  EXPECT_EQ(serverGot(P2S_PEERSTATUS).size(), 1u);
  EXPECT_EQ(waits_.delays(WaitKind::Tick), (std::vector<int>{20, 20, 20}));
}

TEST_F(P2PChannelTest, TickExpiresSilentPeersAndKeepsConnectedOnesAlive) {
  // A is silent 601 s, B 600 s, R is reserved, K is connected.
  constexpr uint32_t kR = 0x10000010, kK = 0x10000011;
  PeerSocket r(io_), k(io_);
  peerList(0, {entry(0, kA, a_.port()), entry(0, kB, b_.port()), entry(2, kR, r.port()), entry(0, kK, k.port())});
  for (PeerSocket* s : {&a_, &b_, &r, &k}) sentTo(*s);
  for (uint32_t id : {kA, kB, kR}) peer(id)->state_ = P2PPeer::kConnectTimeout;
  peer(kK)->state_ = P2PPeer::kConnected;
  peer(kB)->lastRecvTime_ = 401;
  RateCounter::instance().seconds_ = 1001;
  peer(kA)->lastRecvTime_ = 400;
  peer(kR)->lastRecvTime_ = 400;
  peer(kK)->lastRecvTime_ = 400;

  waits_.fire(waits_.pending(WaitKind::Tick).at(0));
  EXPECT_EQ(peerIds(), (std::vector<uint32_t>{kB, kR, kK}));
  EXPECT_EQ(logs_.count(Level::Debug, "P2PPeerList::delPeer\t268435461"), 1u);
  // No bye for the expired peer; a keepalive hello for the connected one.
  for (PeerSocket* s : {&a_, &b_, &r}) EXPECT_TRUE(sentTo(*s).empty());
  EXPECT_EQ(typesSentTo(k), std::vector<uint16_t>{P2P_HELLO});
  // Its retry finds it still connected and ends the keepalive quietly.
  waits_.fire(waits_.pending(WaitKind::Hello).back());
  EXPECT_TRUE(sentTo(k).empty());
  EXPECT_EQ(peer(kK)->state_, P2PPeer::kConnected);
  EXPECT_EQ(logs_.count(Level::Warn, ""), 0u);
}

TEST_F(P2PChannelTest, SecondLoginTakesTheIdAndRestartsTheTick) {
  int logins = 0;
  std::vector<ChannelEvent> events;
  channel_->eventHandler_ = [&](ChannelEvent event, const std::shared_ptr<P2PChannel>&) { events.push_back(event); };
  channel_->loginHandler_ = [&] { ++logins; };
  for (uint32_t id : {0x10000042u, 0x10000043u}) {
    Bytes login = bodyOf(buildS2PLogin(3, id));
    channel_->handleS2PLogin(login.data(), login.size());
  }
  EXPECT_EQ(channel_->protocol().ownId(), 0x10000043u);
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(events, (std::vector<ChannelEvent>{ChannelEvent::LoggedIn, ChannelEvent::LoggedIn}));
  EXPECT_EQ(logs_.count(Level::Debug, "P2PChannel::handleS2PLogin\t" + address_ + "\tid=268435523\tretCode=3"), 1u);
  // The sim's login and these two each asked for a 20 s wait; the first two
  // were replaced and do nothing when they fire.
  ASSERT_EQ(waits_.delays(WaitKind::Tick), (std::vector<int>{20, 20, 20}));
  peerList(0, {entry(0, kA, a_.port())});
  peer(kA)->statusChanged_ = true;
  waits_.fire(0);
  waits_.fire(1);
  EXPECT_EQ(waits_.all.size(), 4u);  // the three ticks and A's hello
  EXPECT_TRUE(peer(kA)->statusChanged_);
  waits_.fire(2);
  EXPECT_FALSE(peer(kA)->statusChanged_);
  EXPECT_EQ(waits_.delays(WaitKind::Tick), (std::vector<int>{20, 20, 20, 20}));
}

// ---- server messages -----------------------------------------------------------

TEST_F(P2PChannelTest, ShortAndTruncatedBodiesKeepOnlyTheirCompleteEntries) {
  const Bytes peerList2 = bodyOf(buildS2PPeerList(1, {entry(0, kB, b_.port()), entry(0, kC, c_.port())}));
  S2PRouteEntry r1, r2;
  r1.source = 5;
  r1.target = 7;
  r2.source = 5;
  r2.target = 9;
  const Bytes route2 = bodyOf(buildS2PRoute(0, {r1, r2}));
  const Bytes offset{0, 0, 0, 0};
  const Bytes start = buildDataPacket(kDataSequenced | kDataStreamStart, 1, 100, offset.data(), offset.size());
  const Bytes unsequenced = buildDataPacket(0, 1, 100, nullptr, 0);
  const Bytes outOfRange = buildDataPacket(kDataSequenced, 1, 6000, nullptr, 0);

  using Handler = void (P2PChannel::*)(const unsigned char*, std::size_t);
  struct Case {
    const char* name;
    Handler handler;
    Bytes body;
    std::size_t len;
    std::string warn;  // after the method name and the channel's address
    std::vector<uint32_t> peers;
    std::vector<std::pair<uint32_t, uint32_t>> routes;
  };
  const std::vector<uint32_t> onlyA{kA};
  const std::vector<Case> cases{
      {"login empty", &P2PChannel::handleS2PLogin, {}, 0, "P2PChannel::handleS2PLogin\t#\tshort body. len=0", onlyA, {}},
      {"login 4 of 5", &P2PChannel::handleS2PLogin, bodyOf(buildS2PLogin(0, 0x10000077)), 4,
       "P2PChannel::handleS2PLogin\t#\tshort body. len=4", onlyA, {}},
      {"peer list without count", &P2PChannel::handleS2PPeerList, peerList2, 1,
       "P2PChannel::handleS2PPeerList\t#\tshort body. len=1", onlyA, {}},
      {"peer list head only", &P2PChannel::handleS2PPeerList, peerList2, 2,
       "P2PChannel::handleS2PPeerList\t#\tshort body. len=2\tcount=2\tentries=0", {}, {}},
      {"peer list ends in the second entry", &P2PChannel::handleS2PPeerList, peerList2, 2 + 11 + 10,
       "P2PChannel::handleS2PPeerList\t#\tshort body. len=23\tcount=2\tentries=1", {kB}, {}},
      {"route without count", &P2PChannel::handleS2PRoute, route2, 1, "P2PChannel::handleS2PRoute\t#\tshort body. len=1",
       onlyA, {}},
      {"route ends in the second entry", &P2PChannel::handleS2PRoute, route2, 2 + 9 + 1,
       "P2PChannel::handleS2PRoute\t#\tshort body. len=12\tcount=2\tentries=1", onlyA, {{5, 7}}},
      {"data shorter than its head", &P2PChannel::handleS2PData, unsequenced, 5,
       "P2PChannel::doRecvData\t#\tshort packet. len=5\tsource=0", onlyA, {}},
      {"start packet without its offset", &P2PChannel::handleS2PData, start, 9,
       "P2PChannel::doRecvData\t#\tshort packet. len=9\tsource=0", onlyA, {}},
      {"sequence number past 5999", &P2PChannel::handleS2PData, outOfRange, 6,
       "P2PChannel::doRecvData\t#\tseq out of range. subid=1\tseq=6000\tsource=0", onlyA, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel_->protocol().peers().peers_.clear();
    peerList(0, {entry(0, kA, a_.port())});
    channel_->protocol().routes().clearRoutes();
    logs_.clear();
    Bytes body(c.body.begin(), c.body.begin() + static_cast<std::ptrdiff_t>(c.len));
    ((*channel_).*c.handler)(body.data(), body.size());
    std::string warn = c.warn;
    warn.replace(warn.find('#'), 1, address_);
    EXPECT_EQ(logs_.lines(Level::Warn, ""), std::vector<std::string>{warn});
    EXPECT_EQ(peerIds(), c.peers);
    EXPECT_EQ(channel_->protocol().routes().rules(), c.routes);
    EXPECT_EQ(channel_->protocol().ownId(), kOwnId);
    EXPECT_TRUE(delivered_.empty());
  }
  EXPECT_EQ(waits_.delays(WaitKind::Tick), std::vector<int>{20});
}

TEST_F(P2PChannelTest, ShortPeerDatagramsAreDropped) {
  peerList(0, {entry(0, kA, a_.port())});
  const SessionTag tag = makeSessionTag(kLoopback, 1);
  using Handler = void (P2PChannel::*)(const udp::endpoint&, const unsigned char*, std::size_t, bool);
  struct Case {
    const char* method;
    Handler handler;
    Bytes datagram;
    std::size_t len;
  };
  const Bytes hello = buildP2PHello(tag, kA, 1);
  Bytes data(kP2PHeaderSize + kDataPacketHeadSize);
  encodeP2PHeader(data.data(), P2P_DATA, static_cast<uint32_t>(data.size()), kA, tag.data());
  const std::vector<Case> cases{
      {"P2PChannel::handleP2PHello", &P2PChannel::handleP2PHello, hello, 23},
      {"P2PChannel::handleP2PHelloRsp", &P2PChannel::handleP2PHelloRsp, buildP2PHelloRsp(tag.data(), kA, 1), 23},
      {"P2PChannel::handleP2PBye", &P2PChannel::handleP2PBye, buildP2PBye(tag, kA), 3},
      {"P2PChannel::handleP2PData", &P2PChannel::handleP2PData, data, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    logs_.clear();
    Bytes d = c.datagram;
    const udp::endpoint from(asio::ip::address_v4::loopback(), 7777);
    ((*channel_).*c.handler)(from, d.data() + kP2PSenderIdOffset, c.len, false);
    EXPECT_EQ(logs_.lines(Level::Warn, ""),
              std::vector<std::string>{std::string(c.method) + "\t" + address_ + "\tshort datagram. len=" +
                                       std::to_string(c.len)});
  }
  EXPECT_EQ(peer(kA)->state_, P2PPeer::kConnecting);
  EXPECT_EQ(peer(kA)->port_, a_.port());
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(P2PChannelTest, FullAndIncrementalPeerLists) {
  constexpr uint32_t kR = 0x10000010;
  PeerSocket r(io_), node2(io_);
  // Through the server link: R reserved, A, the node, the last node id
  // reserved. Kinds: client peers are in the group, op 2 reserves.
  const ByteVector first = buildS2PPeerList(
      0, {entry(2, kR, r.port()), entry(0, kA, a_.port()), entry(0, kNode, node_.port()), entry(2, kNode2, node2.port())});
  sim_->run(0, {meshsim::Action{meshsim::Action::Kind::Send, S2P_PEERLIST, 0, bodyOf(first), {}}});
  ASSERT_TRUE(pump([this] { return channel_->protocol().peers().size() == 4; }));
  EXPECT_EQ(peer(kR)->type_, P2PPeer::kReserved | P2PPeer::kInGroup);
  EXPECT_EQ(peer(kA)->type_, P2PPeer::kInGroup);
  EXPECT_EQ(peer(kNode)->type_, 0);
  EXPECT_EQ(peer(kNode2)->type_, P2PPeer::kReserved);
  for (PeerSocket* s : {&r, &a_, &node_, &node2}) EXPECT_EQ(typesSentTo(*s), std::vector<uint16_t>{P2P_HELLO});
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PChannel::handleS2PPeerList\t"),
            std::vector<std::string>{"P2PChannel::handleS2PPeerList\t" + address_ + "\tcount=4\taction=0"});
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PChannel::sendMCHello\t"),
            std::vector<std::string>{"P2PChannel::sendMCHello\t" + address_});

  // A full list drops the unreserved peers without a bye, then adds B.
  peerList(1, {entry(0, kB, b_.port())});
  EXPECT_EQ(peerIds(), (std::vector<uint32_t>{kNode2, kB, kR}));
  EXPECT_TRUE(sentTo(a_).empty());
  EXPECT_TRUE(sentTo(node_).empty());
  EXPECT_EQ(typesSentTo(b_), std::vector<uint16_t>{P2P_HELLO});
  // An empty full list only drops the unreserved ones.
  peerList(1, {});
  EXPECT_EQ(peerIds(), (std::vector<uint32_t>{kNode2, kR}));
  EXPECT_EQ(logs_.count(Level::Debug, "P2PChannel::sendMCHello\t"), 2u);
  EXPECT_EQ(logs_.count(Level::Debug, "P2PService::sendP2PBye\t"), 0u);
}

TEST_F(P2PChannelTest, KnownPeerListedAgainTakesTheNewAddressAndStartsOver) {
  peerList(0, {entry(0, kA, a_.port())});
  const std::shared_ptr<P2PPeer> pa = peer(kA);
  sentTo(a_);
  logs_.clear();
  // Listed again from b_, then c_, and so on: a timeout or a bye goes back to
  // connecting, a connected peer stays connected; each gets a new hello.
  struct Case {
    uint8_t before;
    uint8_t after;
  };
  const std::vector<Case> cases{{P2PPeer::kConnected, P2PPeer::kConnected},
                                {P2PPeer::kConnectTimeout, P2PPeer::kConnecting},
                                {P2PPeer::kKeepaliveTimeout, P2PPeer::kConnecting},
                                {P2PPeer::kDisconnected, P2PPeer::kConnecting}};
  PeerSocket* sockets[] = {&b_, &c_, &a_, &b_};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    pa->state_ = cases[i].before;
    PeerSocket& to = *sockets[i];
    peerList(0, {entry(2, kA, to.port())});
    EXPECT_EQ(pa->port_, to.port());
    EXPECT_EQ(pa->state_, cases[i].after);
    EXPECT_EQ(pa->type_, P2PPeer::kReserved | P2PPeer::kInGroup);
    EXPECT_EQ(typesSentTo(to), std::vector<uint16_t>{P2P_HELLO});
  }
  EXPECT_EQ(channel_->protocol().peers().size(), 1u);
  EXPECT_EQ(logs_.count(Level::Debug, "P2PChannel::sendMCHello"), 0u);
}

TEST_F(P2PChannelTest, RemoveSaysByeToWhatItRemoved) {
  constexpr uint32_t kR = 0x10000010;
  PeerSocket r(io_);
  join({entry(2, kR, r.port())});
  sentTo(r);
  peerList(0, {entry(1, kR, 0), entry(1, 0x10000999, 0)});
  EXPECT_EQ(peerIds(), std::vector<uint32_t>{kNode});
  const std::vector<Bytes> got = sentTo(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(typeOf(got[0]), P2P_BYE);
  EXPECT_EQ(got[0].size(), kP2PByeSize);
  EXPECT_EQ(senderOf(got[0]), kOwnId);
  EXPECT_EQ(tagOf(got[0]), tagBytes(tcp::endpoint(asio::ip::address_v4::loopback(), node_.port())));
  EXPECT_EQ(logs_.count(Level::Debug, "P2PService::sendP2PBye\t"), 1u);
}

TEST_F(P2PChannelTest, EveryServerNodeRegistersASessionAndTheLastTagsOurDatagrams) {
  PeerSocket node2(io_);
  peerList(0, {entry(0, kNode, node_.port()), entry(0, kNode2, node2.port())});
  const tcp::endpoint first(asio::ip::address_v4::loopback(), node_.port());
  const tcp::endpoint last(asio::ip::address_v4::loopback(), node2.port());
  EXPECT_EQ(channel_->protocol().session(), last);
  EXPECT_EQ(service_->sessionCount(), 2u);
  // A hello in either session is answered, with that session's tag.
  for (const tcp::endpoint& session : {first, last}) {
    a_.sendTo(buildP2PHello(makeSessionTag(kLoopback, session.port()), kA, 5), service_->localPort());
    const std::vector<Bytes> got = receive(a_, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(tagOf(got[0]), tagBytes(session));
  }
  // The first node's own hello went out before the second node took the tag.
  EXPECT_EQ(tagOf(sentTo(node_).at(0)), tagBytes(first));
  EXPECT_EQ(tagOf(sentTo(node2).at(0)), tagBytes(last));

  // Closed while the service stays open for another channel: neither
  // session is left behind.
  ASSERT_TRUE(service_->start(channel_->p2sConn_->localEndpoint()));
  channel_->close(true);
  EXPECT_EQ(service_->sessionCount(), 0u);
  EXPECT_EQ(service_->startCount(), 1);
  service_->stop();
}

TEST_F(P2PChannelTest, RouteMessagesEditTheTable) {
  auto rule = [](uint8_t op, uint32_t source, uint32_t target) {
    S2PRouteEntry e;
    e.op = op;
    e.source = source;
    e.target = target;
    return e;
  };
  using Rules = std::vector<std::pair<uint32_t, uint32_t>>;
  routes(0, {rule(0, 5, 7), rule(3, 5, 9), rule(0, 0x10000000, 7), rule(0, 5, 7)});
  EXPECT_EQ(channel_->protocol().routes().rules(), (Rules{{5, 7}, {5, 9}, {0x10000000, 7}}));
  routes(0, {rule(1, 5, 9), rule(1, 8, 8)});
  EXPECT_EQ(channel_->protocol().routes().rules(), (Rules{{5, 7}, {0x10000000, 7}}));
  routes(1, {rule(0, 0, 8)});
  EXPECT_EQ(channel_->protocol().routes().rules(), (Rules{{0, 8}}));
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PChannel::handleS2PRoute\t").back(),
            "P2PChannel::handleS2PRoute\t" + address_ + "\taction=1\tcount=1");
}

// ---- data ------------------------------------------------------------------------

TEST_F(P2PChannelTest, UnsequencedDataIsDeliveredFromTheServerAndGroupPeers) {
  join({entry(0, kA, a_.port())});
  const Bytes payload{'q', 'u', 'o', 't', 'e'};
  Bytes packet = buildDataPacket(0, 3, 77, payload.data(), payload.size());
  Bytes fromServer = packet;
  channel_->handleS2PData(fromServer.data(), fromServer.size());
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].data, payload);
  EXPECT_FALSE(delivered_[0].continued);
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PChannel::handleS2PData\t"),
            std::vector<std::string>{"P2PChannel::handleS2PData\t" + address_ + "\tsubid=3\tseq=77"});
  // Sequenced packets are not delivered this way.
  Bytes sequenced = buildDataPacket(kDataSequenced, 3, 78, payload.data(), payload.size());
  channel_->handleS2PData(sequenced.data(), sequenced.size());
  EXPECT_EQ(delivered_.size(), 1u);

  // From peers, through the service: only the group peer's is taken.
  auto datagram = [&](uint32_t sender) {
    Bytes d(kP2PHeaderSize + packet.size());
    encodeP2PHeader(d.data(), P2P_DATA, static_cast<uint32_t>(d.size()), sender,
                    makeSessionTag(kLoopback, node_.port()).data());
    std::copy(packet.begin(), packet.end(), d.begin() + kP2PHeaderSize);
    return d;
  };
  for (uint32_t sender : {kNode, kOwnId, 0x10000999u, kA}) a_.sendTo(datagram(sender), service_->localPort());
  const std::shared_ptr<P2PPeer> pa = peer(kA);
  ASSERT_TRUE(pump([&] { return delivered_.size() == 2; }));
  EXPECT_EQ(delivered_[1].data, payload);
  EXPECT_FALSE(delivered_[1].continued);
  EXPECT_EQ(pa->rxPackets_, 1u);
  EXPECT_EQ(pa->downTotal_, kP2PHeaderSize + packet.size());
  EXPECT_EQ(pa->port_, a_.port());
  EXPECT_EQ(peer(kNode)->rxPackets_, 0u);
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PChannel::handleP2PData\t"),
            std::vector<std::string>{"P2PChannel::handleP2PData\t" + address_ + "\tsubid=3\tflags=0\tseq=77 "});
  EXPECT_EQ(logs_.count(Level::Warn, ""), 0u);
}

TEST_F(P2PChannelTest, SequencedStreamFromTheServerIsDeliveredInOrder) {
  // Through the server link: a start with offset 2, then 102 before 101.
  const Bytes offset{2, 0, 0, 0};
  auto send = [](uint32_t seq, const std::string& text) {
    const Bytes packet = buildDataPacket(kDataSequenced, 9, seq, reinterpret_cast<const unsigned char*>(text.data()),
                                         text.size());
    return meshsim::Action{meshsim::Action::Kind::Send, S2P_DATA, 0, packet, {}};
  };
  sim_->run(0, {meshsim::Action{meshsim::Action::Kind::Send, S2P_DATA, 0,
                                buildDataPacket(kDataSequenced | kDataStreamStart, 9, 100, offset.data(), offset.size()),
                                {}},
                send(102, "CD"), send(101, "xxAB"), send(103, "EF")});
  ASSERT_TRUE(pump([this] { return delivered_.size() == 3; }));
  EXPECT_EQ(deliveredData(), (std::vector<Bytes>{{'A', 'B'}, {'C', 'D'}, {'E', 'F'}}));
  for (const Delivered& d : delivered_) EXPECT_TRUE(d.continued);
  EXPECT_EQ(channel_->streams_.at(9).NextSeq, 104u);
  EXPECT_EQ(channel_->streams_.at(9).MaxSeq, 103u);
  EXPECT_EQ(channel_->recvPackets_, 3u);
  EXPECT_EQ(channel_->heldBytes_.used, 0u);
  EXPECT_EQ(logs_.count(Level::Warn, ""), 0u);
}

TEST_F(P2PChannelTest, GapInAStreamFedByPeersIsAskedForFromTheServer) {
  join({entry(0, kA, a_.port())});
  const Bytes offset{0, 0, 0, 0};
  const Bytes p101{'1'}, p102{'2'}, p103{'3'};
  fromPeer(kA, buildDataPacket(kDataSequenced | kDataStreamStart, 2, 100, offset.data(), offset.size()));
  fromPeer(kA, buildDataPacket(kDataSequenced, 2, 103, p103.data(), p103.size()));
  fromPeer(kA, buildDataPacket(kDataSequenced, 2, 102, p102.data(), p102.size()));
  EXPECT_EQ(channel_->streams_.at(2).MaxSeq, 103u);
  ASSERT_EQ(waits_.delays(WaitKind::Retry), std::vector<int>{1});

  waits_.fire(waits_.pending(WaitKind::Retry).at(0));
  EXPECT_EQ(channel_->repairPackets_, 1u);
  const std::vector<Bytes> asked = serverGot(P2S_DATA);
  ASSERT_EQ(asked.size(), 1u);
  P2SDataBody request;
  ASSERT_TRUE(parseP2SData(asked[0].data(), asked[0].size(), request));
  EXPECT_EQ(request.subid, 2);
  EXPECT_EQ(request.seq, 101u);
  EXPECT_TRUE(waits_.pending(WaitKind::Retry).empty());  // nothing beyond 103 yet

  fromServer(buildDataPacket(kDataSequenced, 2, 101, p101.data(), p101.size()));
  EXPECT_EQ(deliveredData(), (std::vector<Bytes>{p101, p102, p103}));
  EXPECT_EQ(channel_->streams_.at(2).NextSeq, 104u);
  EXPECT_EQ(channel_->recvPackets_, 3u);
}

TEST_F(P2PChannelTest, FastRepairAsksTheServerAfterMillisecondsAndTimesItsAnswer) {
  service_->fastRepair_ = true;
  join({entry(0, kA, a_.port())});
  const Bytes offset{0, 0, 0, 0};
  const Bytes p101{'1'}, p102{'2'};
  fromPeer(kA, buildDataPacket(kDataSequenced | kDataStreamStart, 2, 100, offset.data(), offset.size()));
  fromPeer(kA, buildDataPacket(kDataSequenced, 2, 102, p102.data(), p102.size()));
  ASSERT_TRUE(channel_->streams_.at(2).fastRepair());
  // No wait of whole seconds: the stream's own timer asks after its first
  // wait.
  EXPECT_TRUE(waits_.delays(WaitKind::Retry).empty());
  const auto asked = [this] { return channel_->repairPackets_ == 1; };
  ASSERT_TRUE(pump(asked));
  const std::vector<Bytes> requests = serverGot(P2S_DATA);
  ASSERT_EQ(requests.size(), 1u);
  P2SDataBody request;
  ASSERT_TRUE(parseP2SData(requests[0].data(), requests[0].size(), request));
  EXPECT_EQ(request.seq, 101u);

  fromServer(buildDataPacket(kDataSequenced, 2, 101, p101.data(), p101.size()));
  EXPECT_EQ(deliveredData(), (std::vector<Bytes>{p101, p102}));
  EXPECT_TRUE(channel_->streams_.at(2).serverAnswer.sampled);
  EXPECT_FALSE(channel_->streams_.at(2).gapFill.sampled);
}

TEST_F(P2PChannelTest, StartOffsetBeyondThePayloadClosesTheChannel) {
  const Bytes offset{7, 0, 0, 0}, five{1, 2, 3, 4, 5};
  int closed = 0;
  channel_->setLocalCloseHandler(conn(), [&] { ++closed; });
  fromServer(buildDataPacket(kDataSequenced | kDataStreamStart, 1, 100, offset.data(), offset.size()));
  fromServer(buildDataPacket(kDataSequenced, 1, 101, five.data(), five.size()));
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PChannel::doRecvData\t"),
            std::vector<std::string>{"P2PChannel::doRecvData\t" + address_ + "\toffset > bodylen bodylen=5 offset=7"});
  EXPECT_FALSE(channel_->started_);
  EXPECT_TRUE(channel_->streams_.empty());
  EXPECT_TRUE(delivered_.empty());
  EXPECT_TRUE(pump([&] { return closed == 1; }));
}

// A gap held until the numbers arriving are half the number space past it:
// what comes next cannot be placed, so the channel closes (the host
// reconnects) instead of delivering numbers that alias.
TEST_F(P2PChannelTest, HighMarkHalfTheNumberSpacePastAGapClosesTheChannel) {
  const Bytes offset{0, 0, 0, 0}, p{'p'};
  int closed = 0;
  channel_->setLocalCloseHandler(conn(), [&] { ++closed; });
  fromServer(buildDataPacket(kDataSequenced | kDataStreamStart, 4, 5000, offset.data(), offset.size()));
  // 5001 is missing; 5002 and 1999 (2999 past it, across the wrap) are held.
  fromServer(buildDataPacket(kDataSequenced, 4, 5002, p.data(), p.size()));
  fromServer(buildDataPacket(kDataSequenced, 4, 1999, p.data(), p.size()));
  EXPECT_TRUE(channel_->started_);
  EXPECT_EQ(logs_.count(Level::Warn, ""), 0u);
  fromServer(buildDataPacket(kDataSequenced, 4, 2001, p.data(), p.size()));
  EXPECT_EQ(logs_.lines(Level::Warn, ""),
            std::vector<std::string>{"P2PChannel::doRecvData\t" + address_ +
                                     "\tstream too far behind, numbers ambiguous. subid=4\tnext=5001\tmax=2001"
                                     "\twindow=3000"});
  EXPECT_FALSE(channel_->started_);
  EXPECT_TRUE(channel_->streams_.empty());
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(channel_->heldBytes_.used, 0u);
  EXPECT_TRUE(pump([&] { return closed == 1; }));
}

TEST_F(P2PChannelTest, HostConnectionLeavingDuringADeliveryEndsTheStream) {
  const Bytes offset{0, 0, 0, 0}, p{'p'};
  channel_->setLocalDataHandler(conn(), [this](unsigned char* d, std::size_t n, bool continued) {
    delivered_.push_back({Bytes(d, d + n), continued});
    channel_->removeLocal(conn());
    channel_->close(false);
  });
  fromServer(buildDataPacket(kDataSequenced | kDataStreamStart, 1, 100, offset.data(), offset.size()));
  for (uint32_t seq : {102u, 103u, 101u}) fromServer(buildDataPacket(kDataSequenced, 1, seq, p.data(), p.size()));
  EXPECT_EQ(delivered_.size(), 1u);
  EXPECT_FALSE(channel_->started_);
  EXPECT_EQ(channel_->heldBytes_.used, 0u);
}

TEST_F(P2PChannelTest, PassOnToAllGroupPeers) {
  // A and B are reached through the group, C only by unicast.
  join({entry(0, kA, a_.port()), entry(0, kB, b_.port()), entry(0, kC, c_.port())});
  for (PeerSocket* s : {&node_, &a_, &b_, &c_}) sentTo(*s);
  passOnToAllWithTwoGroupPeers();
  const Bytes payload{'q'};
  const Bytes packet = buildDataPacket(kDataPassOn, 1, 5, payload.data(), payload.size());
  const uint32_t size = static_cast<uint32_t>(kP2PHeaderSize + packet.size());

  fromServer(packet);
  EXPECT_EQ(sentTo(c_), std::vector<Bytes>{passedOn(packet)});
  EXPECT_TRUE(sentTo(a_).empty());
  EXPECT_TRUE(sentTo(b_).empty());
  EXPECT_EQ(channel_->mcUpTotal_, size);
  EXPECT_EQ(peer(kC)->upTotal_, size);
  EXPECT_EQ(peer(kA)->upTotal_ + peer(kB)->upTotal_, 0u);
  for (uint32_t id : {kA, kB, kC}) EXPECT_EQ(peer(id)->fwdPackets_, 1u) << id;

  // Come through the group: the group has it, C gets it by unicast.
  fromPeer(kA, packet, true);
  EXPECT_EQ(sentTo(c_), std::vector<Bytes>{passedOn(packet)});
  EXPECT_EQ(channel_->mcUpTotal_, size);
  for (uint32_t id : {kA, kB, kC}) EXPECT_EQ(peer(id)->fwdPackets_, 2u) << id;
  EXPECT_EQ(delivered_.size(), 2u);
  // A peer that has timed out is not among them.
  peer(kC)->state_ = P2PPeer::kConnectTimeout;
  fromServer(packet);
  EXPECT_TRUE(sentTo(c_).empty());
  EXPECT_EQ(peer(kC)->fwdPackets_, 2u);
}

TEST_F(P2PChannelTest, PassOnToPeersByIdBeforeAnyOrderCheck) {
  join({entry(0, kA, a_.port()), entry(0, kB, b_.port())});
  for (PeerSocket* s : {&node_, &a_, &b_}) sentTo(*s);
  auto rule = [](uint32_t source, uint32_t target) {
    S2PRouteEntry e;
    e.source = source;
    e.target = target;
    return e;
  };
  // Server data goes to A twice (two rules name it), not to an unknown id;
  // B's rule is for data from B.
  routes(0, {rule(0, kA), rule(0, 0x10000999), rule(P2PRoute::kAnyPeer, kA), rule(kB, kB)});
  const Bytes offset{0, 0, 0, 0}, payload{'d'};
  const uint8_t flags = kDataSequenced | kDataPassOn;
  const Bytes early = buildDataPacket(flags, 6, 101, payload.data(), payload.size());
  const Bytes start =
      buildDataPacket(static_cast<uint8_t>(flags | kDataStreamStart), 6, 100, offset.data(), offset.size());
  // Before its start, then the start, then twice: each is passed on.
  for (const Bytes* packet : {&early, &start, &early, &early}) {
    fromServer(*packet);
    EXPECT_EQ(sentTo(a_), (std::vector<Bytes>{passedOn(*packet), passedOn(*packet)}));
  }
  EXPECT_TRUE(sentTo(b_).empty());
  EXPECT_EQ(peer(kA)->fwdPackets_, 8u);
  EXPECT_EQ(peer(kA)->upTotal_, 6 * (kP2PHeaderSize + early.size()) + 2 * (kP2PHeaderSize + start.size()));
  EXPECT_EQ(deliveredData(), std::vector<Bytes>{payload});
  EXPECT_EQ(channel_->recvPackets_, 2u);
  EXPECT_EQ(RateCounter::instance().slots_.at(&channel_->streams_.at(6).LatePackRate).current, 1u);

  // Data from a server node is neither taken nor passed on.
  fromPeer(kNode, early);
  EXPECT_TRUE(sentTo(a_).empty());
  EXPECT_EQ(channel_->recvPackets_, 2u);
}

// ---- close -------------------------------------------------------------------------

TEST_F(P2PChannelTest, CloseForgetsStreamsAndEndsPendingExchangesTicksAndRepairs) {
  join({entry(0, kA, a_.port())});
  sentTo(a_);
  const Bytes offset{0, 0, 0, 0}, payload{'h', 'e', 'l', 'd'};
  fromServer(buildDataPacket(kDataSequenced | kDataStreamStart, 4, 100, offset.data(), offset.size()));
  fromServer(buildDataPacket(kDataSequenced, 4, 102, payload.data(), payload.size()));
  ASSERT_EQ(channel_->streams_.size(), 1u);
  uint32_t* const slot = &channel_->streams_.at(4).LatePackRate;
  EXPECT_EQ(RateCounter::instance().slots_.count(slot), 1u);
  EXPECT_EQ(channel_->heldBytes_.used, payload.size());
  ASSERT_EQ(waits_.pending(WaitKind::Retry).size(), 1u);
  int closed = 0;
  channel_->setLocalCloseHandler(conn(), [&] { ++closed; });

  channel_->close(true);
  EXPECT_TRUE(channel_->streams_.empty());
  EXPECT_EQ(channel_->heldBytes_.used, 0u);
  EXPECT_EQ(RateCounter::instance().slots_.count(slot), 0u);
  EXPECT_EQ(closed, 0);  // posted, not called inside close
  ASSERT_TRUE(pump([&] { return closed == 1; }));
  // The waits still pending find the channel stopped.
  for (WaitKind kind : {WaitKind::Hello, WaitKind::Tick, WaitKind::Retry}) {
    for (std::size_t i : waits_.pending(kind)) waits_.fire(i);
    EXPECT_TRUE(waits_.pending(kind).empty());
  }
  EXPECT_EQ(logs_.count(Level::Debug, "P2PService::sendP2PHello"), 2u);  // the node's and A's first
  EXPECT_EQ(logs_.count(Level::Debug, "P2SConnection::sendP2SData"), 0u);
  EXPECT_EQ(logs_.count(Level::Warn, "P2PPeer::helloTimeout"), 0u);
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(P2PChannelTest, CloseEndsEveryTimerAndTheLoopRunsOutAtOnce) {
  // Real timers from here on: the hello exchanges of the node and of a peer
  // that never answers, a stream's repair wait and the next tick.
  channel_->setWaitHookForTest(nullptr);
  join({entry(0, kA, a_.port())});
  const Bytes offset{0, 0, 0, 0}, payload{'x'};
  fromServer(buildDataPacket(kDataSequenced | kDataStreamStart, 4, 100, offset.data(), offset.size()));
  fromServer(buildDataPacket(kDataSequenced, 4, 102, payload.data(), payload.size()));
  waits_.fire(waits_.pending(WaitKind::Tick).at(0));
  ASSERT_TRUE(channel_->started_);

  channel_->close(true);
  sim_->stop();
  // Nothing is left waiting: the aborted completions run and the loop ends,
  // long before the first of those timers (1 s) would have expired.
  io_.restart();
  io_.run_for(500ms);
  EXPECT_TRUE(io_.stopped()) << "a wait of the closed channel is still pending";
  EXPECT_EQ(logs_.count(Level::Debug, "P2SConnection::sendP2SData"), 0u);
}

// ---- multicast (private network only) -------------------------------------------

class P2PChannelMulticastTest : public P2PChannelTest {
 protected:
  void SetUp() override {
    if (!vtest::inPrivateNetwork()) GTEST_SKIP() << "group traffic needs a private network namespace";
    multicast_ = true;
    P2PChannelTest::SetUp();
    if (!service_->multicastActive()) GTEST_SKIP() << "the group cannot be joined on loopback here";
    // The peer's member socket on the group.
    group_.open(udp::v4());
    group_.set_option(udp::socket::reuse_address(true));
    group_.bind(udp::endpoint(asio::ip::address_v4::any(), P2PService::kGroupPort));
    group_.set_option(asio::ip::multicast::join_group(service_->mcGroup_.address().to_v4(),
                                                      asio::ip::address_v4::loopback()));
    group_.non_blocking(true);
  }
  /// Waits for n datagrams on the peer's group socket.
  std::vector<Bytes> groupGot(std::size_t n) {
    std::vector<Bytes> got;
    pump([&] {
      for (;;) {
        std::array<unsigned char, 2048> buf{};
        udp::endpoint from;
        std::error_code ec;
        const std::size_t len = group_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
      }
      return got.size() >= n;
    });
    return got;
  }
  udp::socket group_{io_};
};

TEST_F(P2PChannelMulticastTest, GroupHellosGiveTheMulticastBitAndOursIsIgnored) {
  // A is listed at c_'s port; it lives at a_ and also on the group.
  join({entry(0, kA, c_.port())});
  const std::vector<Bytes> mc = groupGot(1);
  ASSERT_EQ(mc.size(), 1u);
  EXPECT_EQ(typeOf(mc[0]), P2P_HELLO);
  EXPECT_EQ(senderOf(mc[0]), kOwnId);
  EXPECT_EQ(tagOf(mc[0]), tagBytes(channel_->protocol().session(), true));

  // A answers our group hello by unicast: connected, multicast, address kept.
  a_.sendTo(buildP2PHelloRsp(&mc[0][kP2PTagOffset], kA, getLe64(&mc[0][kP2PBodyOffset])), service_->localPort());
  const std::shared_ptr<P2PPeer> pa = peer(kA);
  ASSERT_TRUE(pump([&] { return pa->state_ == P2PPeer::kConnected; }));
  EXPECT_EQ(pa->type_, P2PPeer::kInGroup | P2PPeer::kMulticast);
  EXPECT_EQ(pa->port_, c_.port());

  // A's own hello to the group: its address follows, and the answer by
  // unicast carries "M".
  Bytes hello = buildP2PHello(makeSessionTag(kLoopback, node_.port(), true), kA, 11);
  a_.socket.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
  a_.socket.send_to(asio::buffer(hello), service_->mcGroup_);
  const std::vector<Bytes> answer = [&] {
    std::vector<Bytes> got;
    pump([&] {
      a_.poll();
      return !a_.got.empty();
    });
    got.swap(a_.got);
    return got;
  }();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(typeOf(answer[0]), P2P_HELLORSP);
  EXPECT_EQ(answer[0][kP2PTagOffset + kSessionTagSize - 1], kSessionMulticast);
  EXPECT_EQ(pa->port_, a_.port());
  EXPECT_EQ(pa->groupIp_, kLoopback);  // vouched for by the group from now on
  // Our own group hello came back before A's and was passed over: A's is the
  // only one handled and answered.
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PChannel::handleP2PHello\t"),
            std::vector<std::string>{"P2PChannel::handleP2PHello\t" + address_ + "\tid=268435461\taddr=127.0.0.1:" +
                                     std::to_string(a_.port()) + "\ttype=4"});
  EXPECT_EQ(logs_.count(Level::Debug, "P2PService::sendP2PHelloRsp\t"), 1u);
}

TEST_F(P2PChannelMulticastTest, PassOnSendsOnceToTheGroup) {
  join({entry(0, kA, a_.port()), entry(0, kB, b_.port()), entry(0, kC, c_.port())});
  groupGot(1);  // our group hello
  passOnToAllWithTwoGroupPeers();
  const Bytes payload{'m'};
  const Bytes packet = buildDataPacket(kDataPassOn, 1, 5, payload.data(), payload.size());
  fromServer(packet);
  fromPeer(kA, packet, true);  // came through the group: not sent there again
  fromServer(packet);
  // A marker sent to the group behind them arrives behind all of them.
  P2PService::Buffer marker(new unsigned char[kP2PHeaderSize]());
  putLe16(&marker[1], kMarkerType);
  service_->send(marker, kP2PHeaderSize, service_->mcGroup_);
  const Bytes markerBytes(marker.get(), marker.get() + kP2PHeaderSize);
  EXPECT_EQ(groupGot(3), (std::vector<Bytes>{passedOn(packet), passedOn(packet), markerBytes}));
  for (uint32_t id : {kA, kB, kC}) EXPECT_EQ(peer(id)->fwdPackets_, 3u) << id;
}

TEST_F(P2PChannelMulticastTest, SwitchedOffSendsNoGroupHello) {
  service_->multicastEnabled_ = false;
  peerList(0, {entry(0, kA, a_.port())});
  // Sent behind it with the switch on, and told apart by its sender id:
  // whatever the first call sent would reach the group first.
  service_->multicastEnabled_ = true;
  channel_->protocol().setOwnId(kC);
  channel_->sendMCHello(MeshNow());
  const std::vector<Bytes> got = groupGot(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(senderOf(got[0]), kC);
  EXPECT_EQ(logs_.count(Level::Debug, "P2PChannel::sendMCHello\t"), 2u);
}

}  // namespace

int main(int argc, char** argv) {
  vtest::enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
