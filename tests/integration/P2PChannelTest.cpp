// The data channel against the mesh server simulator (its server link and
// login) and a real peer datagram service on loopback; peers are plain UDP
// sockets whose addresses the server messages list. What the peer protocol
// decides, and when, is PeerProtocolTest's; here its wiring: what reaches the
// sockets, the server and the host side, on the channel's real timers.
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

#include "FakeHost.h"
#include "LinkTestSupport.h"
#include "MeshSim.h"
#include "PeerListEntry.h"
#include "PrivateNetwork.h"
#include "channel/ChannelEvent.h"
#include "channel/ChannelFigures.h"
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

using vtest::entry;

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

/// What the channel tells its owner, in order.
struct RecordingOwner final : ChannelOwner {
  void channelLoggedIn(const std::shared_ptr<P2PChannel>&) override { events.push_back(ChannelEvent::LoggedIn); }
  void channelClosed(P2PChannel&, const std::shared_ptr<P2PChannel>&) override {
    events.push_back(ChannelEvent::Gone);
  }
  std::vector<ChannelEvent> events;
};

class P2PChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    P2PService::Options serviceOptions;
    serviceOptions.multicast = multicast_;
    serviceOptions.fastRepair = fastRepair_;
    service_ = std::make_shared<P2PService>(io_, serviceOptions);
    // The tests hand the channel its peer lists themselves.
    meshsim::Scenario scenario;
    scenario.peerLists = meshsim::Scenario::PeerLists::Off;
    sim_ = std::make_shared<meshsim::MeshSim>(io_, scenario);
    ASSERT_FALSE(sim_->listen(tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    P2PChannel::Options options;
    options.tickPeriod = tickPeriod_;
    channel_ = std::make_shared<P2PChannel>(io_, sim_->endpoint(), service_, rates_, options, &owner_);
    host_->data = [this](const unsigned char* d, std::size_t n, bool continued) {
      delivered_.push_back({Bytes(d, d + n), continued});
    };
    channel_->attach(host_);
    channel_->start();
    ASSERT_TRUE(pump([this] { return channel_->protocol().ownId() == kOwnId; }));
    // The login started the tick.
    ASSERT_TRUE(channel_->protocol().nextTick());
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

  /// What the channel shows of itself now.
  ChannelFigures figures() const {
    ChannelFigures f;
    channel_->figures(f);
    return f;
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
    channel_->link().sendP2SData(0xEE, 5999);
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
  bool fastRepair_ = false;
  std::chrono::steady_clock::duration tickPeriod_ = std::chrono::seconds(20);
  LogCapture logs_;
  /// Outlives the channel and whatever the loop's handlers still hold of it.
  RateCounter rates_;
  RecordingOwner owner_;
  asio::io_context io_;
  std::shared_ptr<P2PService> service_;
  std::shared_ptr<meshsim::MeshSim> sim_;
  std::shared_ptr<P2PChannel> channel_;
  std::shared_ptr<vtest::FakeHost> host_ = std::make_shared<vtest::FakeHost>();
  std::vector<Delivered> delivered_;
  std::string address_;
  PeerSocket node_{io_}, a_{io_}, b_{io_}, c_{io_};
};

// ---- hello exchanges -------------------------------------------------------

TEST_F(P2PChannelTest, ListedPeerIsGreetedWithOurIdAndSessionTag) {
  peerList(0, {entry(0, kA, a_.port())});
  const std::vector<Bytes> got = sentTo(a_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(typeOf(got[0]), P2P_HELLO);
  EXPECT_EQ(got[0].size(), kP2PHelloSize);
  EXPECT_EQ(senderOf(got[0]), kOwnId);
  EXPECT_EQ(tagOf(got[0]), sessionTag());
  EXPECT_EQ(peer(kA)->state_, P2PPeer::kConnecting);
}

TEST_F(P2PChannelTest, AnswerThroughTheServiceConnectsThePeer) {
  join({entry(0, kA, a_.port())});
  const std::vector<Bytes> hellos = sentTo(a_);
  ASSERT_EQ(hellos.size(), 1u);
  // A answers through the service: the session of the listed server node
  // leads it to the channel.
  const Bytes& hello = hellos.back();
  a_.sendTo(buildP2PHelloRsp(&hello[kP2PTagOffset], kA, getLe64(&hello[kP2PBodyOffset])), service_->localPort());
  const std::shared_ptr<P2PPeer> pa = peer(kA);
  ASSERT_TRUE(pump([&] { return pa->state_ == P2PPeer::kConnected; }));
  EXPECT_TRUE(pa->helloAnswered_);
  EXPECT_TRUE(pa->statusChanged_);
  EXPECT_LT(pa->rtt_, 5000);
  EXPECT_EQ(pa->type_ & P2PPeer::kMulticast, 0);
  EXPECT_EQ(logs_.count(Level::Warn, ""), 0u);
}

TEST_F(P2PChannelTest, HellosAreAnsweredFromEveryIdButOurOwn) {
  join({entry(0, kA, a_.port())});
  sentTo(a_);
  const std::shared_ptr<P2PPeer> pa = peer(kA);
  // A known peer from a new address: it follows the address and counts the
  // datagram, and, not being connected, is greeted back there; an unknown id
  // is answered too; our own id is not.
  b_.sendTo(buildP2PHello(makeSessionTag(kLoopback, node_.port()), kA, 0x0102030405060708ULL), service_->localPort());
  ASSERT_TRUE(pump([&] { return pa->port_ == b_.port(); }));
  EXPECT_EQ(pa->downTotal_, kP2PHelloSize);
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

// ---- the tick ----------------------------------------------------------------

// A short tick: its report of a changed peer reaches the server.
class P2PChannelTickTest : public P2PChannelTest {
 protected:
  void SetUp() override {
    tickPeriod_ = std::chrono::milliseconds(50);
    P2PChannelTest::SetUp();
  }
};

TEST_F(P2PChannelTickTest, TickReachesTheServer) {
  join({entry(0, kA, a_.port())});
  peer(kA)->statusChanged_ = true;
  const auto reported = [this] {
    for (const meshsim::Record& r : sim_->records_)
      if (r.event == meshsim::Record::Event::Recv && r.type == P2S_PEERSTATUS) return true;
    return false;
  };
  ASSERT_TRUE(pump(reported));
  const std::vector<Bytes> reports = serverGot(P2S_PEERSTATUS);
  ASSERT_EQ(reports.size(), 1u);
  std::vector<PeerStatus> records;
  ASSERT_TRUE(parseP2SPeerStatus(reports[0].data(), reports[0].size(), records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].peerId, kA);
  EXPECT_FALSE(peer(kA)->statusChanged_);
}

TEST_F(P2PChannelTest, SecondLoginTakesTheIdAndRestartsTheTick) {
  int logins = 0;
  std::vector<ChannelEvent>& events = owner_.events;
  events.clear();
  host_->login = [&] { ++logins; };
  channel_->onLogin(host_);
  const Clock::time_point before = Clock::now();
  for (uint32_t id : {0x10000042u, 0x10000043u}) {
    Bytes login = bodyOf(buildS2PLogin(3, id));
    channel_->handleS2PLogin(login.data(), login.size());
  }
  EXPECT_EQ(channel_->protocol().ownId(), 0x10000043u);
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(events, (std::vector<ChannelEvent>{ChannelEvent::LoggedIn, ChannelEvent::LoggedIn}));
  EXPECT_EQ(logs_.count(Level::Debug, "P2PChannel::handleS2PLogin\t" + address_ + "\tid=268435523\tretCode=3"), 1u);
  // The tick of the simulator's login was replaced: the round starts over.
  ASSERT_TRUE(channel_->protocol().nextTick());
  EXPECT_GE(*channel_->protocol().nextTick(), before + std::chrono::seconds(20));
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
  const auto tickDue = channel_->protocol().nextTick();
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
  // The short logins restarted no tick round.
  EXPECT_EQ(channel_->protocol().nextTick(), tickDue);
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
  ASSERT_TRUE(service_->start(channel_->link().localEndpoint()));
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
  EXPECT_EQ(channel_->streams().at(9).NextSeq, 104u);
  EXPECT_EQ(channel_->streams().at(9).MaxSeq, 103u);
  EXPECT_EQ(figures().recvPackets, 3u);
  EXPECT_EQ(channel_->heldBytes(), 0u);
  EXPECT_EQ(logs_.count(Level::Warn, ""), 0u);
}

TEST_F(P2PChannelTest, GapInAStreamFedByPeersIsAskedForFromTheServer) {
  join({entry(0, kA, a_.port())});
  const Bytes offset{0, 0, 0, 0};
  const Bytes p101{'1'}, p102{'2'}, p103{'3'};
  const Clock::time_point fed = Clock::now();
  fromPeer(kA, buildDataPacket(kDataSequenced | kDataStreamStart, 2, 100, offset.data(), offset.size()));
  fromPeer(kA, buildDataPacket(kDataSequenced, 2, 103, p103.data(), p103.size()));
  fromPeer(kA, buildDataPacket(kDataSequenced, 2, 102, p102.data(), p102.size()));
  EXPECT_EQ(channel_->streams().at(2).MaxSeq, 103u);
  // The stream's repair wait of a second, on the channel's timer (its
  // logic is DataStreamTest's).
  EXPECT_EQ(figures().repairPackets, 0u);
  ASSERT_TRUE(pump([this] { return figures().repairPackets == 1; }));
  EXPECT_GE(Clock::now() - fed, std::chrono::seconds(1));
  const std::vector<Bytes> asked = serverGot(P2S_DATA);
  ASSERT_EQ(asked.size(), 1u);
  P2SDataBody request;
  ASSERT_TRUE(parseP2SData(asked[0].data(), asked[0].size(), request));
  EXPECT_EQ(request.subid, 2);
  EXPECT_EQ(request.seq, 101u);

  fromServer(buildDataPacket(kDataSequenced, 2, 101, p101.data(), p101.size()));
  EXPECT_EQ(deliveredData(), (std::vector<Bytes>{p101, p102, p103}));
  EXPECT_EQ(channel_->streams().at(2).NextSeq, 104u);
  EXPECT_EQ(figures().recvPackets, 3u);
}

// The library's fast-repair key on.
class P2PChannelFastRepairTest : public P2PChannelTest {
 protected:
  void SetUp() override {
    fastRepair_ = true;
    P2PChannelTest::SetUp();
  }
};

TEST_F(P2PChannelFastRepairTest, FastRepairAsksTheServerAfterMillisecondsAndTimesItsAnswer) {
  join({entry(0, kA, a_.port())});
  const Bytes offset{0, 0, 0, 0};
  const Bytes p101{'1'}, p102{'2'};
  const Clock::time_point fed = Clock::now();
  fromPeer(kA, buildDataPacket(kDataSequenced | kDataStreamStart, 2, 100, offset.data(), offset.size()));
  fromPeer(kA, buildDataPacket(kDataSequenced, 2, 102, p102.data(), p102.size()));
  ASSERT_TRUE(channel_->streams().at(2).fastRepair());
  // No wait of whole seconds: the stream's own timer asks after its first
  // wait, milliseconds later.
  const auto asked = [this] { return figures().repairPackets == 1; };
  ASSERT_TRUE(pump(asked));
  EXPECT_LT(Clock::now() - fed, std::chrono::seconds(1));
  const std::vector<Bytes> requests = serverGot(P2S_DATA);
  ASSERT_EQ(requests.size(), 1u);
  P2SDataBody request;
  ASSERT_TRUE(parseP2SData(requests[0].data(), requests[0].size(), request));
  EXPECT_EQ(request.seq, 101u);

  fromServer(buildDataPacket(kDataSequenced, 2, 101, p101.data(), p101.size()));
  EXPECT_EQ(deliveredData(), (std::vector<Bytes>{p101, p102}));
  EXPECT_TRUE(channel_->streams().at(2).serverAnswer.sampled);
  EXPECT_FALSE(channel_->streams().at(2).gapFill.sampled);
}

TEST_F(P2PChannelTest, StartOffsetBeyondThePayloadClosesTheChannel) {
  const Bytes offset{7, 0, 0, 0}, five{1, 2, 3, 4, 5};
  int closed = 0;
  host_->closed = [&] { ++closed; };
  fromServer(buildDataPacket(kDataSequenced | kDataStreamStart, 1, 100, offset.data(), offset.size()));
  fromServer(buildDataPacket(kDataSequenced, 1, 101, five.data(), five.size()));
  EXPECT_EQ(logs_.lines(Level::Debug, "P2PChannel::doRecvData\t"),
            std::vector<std::string>{"P2PChannel::doRecvData\t" + address_ + "\toffset > bodylen bodylen=5 offset=7"});
  EXPECT_FALSE(channel_->started());
  EXPECT_TRUE(channel_->streams().empty());
  EXPECT_TRUE(delivered_.empty());
  EXPECT_TRUE(pump([&] { return closed == 1; }));
}

// A gap held until the numbers arriving are half the number space past it:
// what comes next cannot be placed, so the channel closes (the host
// reconnects) instead of delivering numbers that alias.
TEST_F(P2PChannelTest, HighMarkHalfTheNumberSpacePastAGapClosesTheChannel) {
  const Bytes offset{0, 0, 0, 0}, p{'p'};
  int closed = 0;
  host_->closed = [&] { ++closed; };
  fromServer(buildDataPacket(kDataSequenced | kDataStreamStart, 4, 5000, offset.data(), offset.size()));
  // 5001 is missing; 5002 and 1999 (2999 past it, across the wrap) are held.
  fromServer(buildDataPacket(kDataSequenced, 4, 5002, p.data(), p.size()));
  fromServer(buildDataPacket(kDataSequenced, 4, 1999, p.data(), p.size()));
  EXPECT_TRUE(channel_->started());
  EXPECT_EQ(logs_.count(Level::Warn, ""), 0u);
  fromServer(buildDataPacket(kDataSequenced, 4, 2001, p.data(), p.size()));
  EXPECT_EQ(logs_.lines(Level::Warn, ""),
            std::vector<std::string>{"P2PChannel::doRecvData\t" + address_ +
                                     "\tstream too far behind, numbers ambiguous. subid=4\tnext=5001\tmax=2001"
                                     "\twindow=3000"});
  EXPECT_FALSE(channel_->started());
  EXPECT_TRUE(channel_->streams().empty());
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(channel_->heldBytes(), 0u);
  EXPECT_TRUE(pump([&] { return closed == 1; }));
}

// A close inside a server turn: what the turn delivered before it reaches
// the host first (the turn's own flush finds no host any more).
TEST_F(P2PChannelTest, WhatATurnDeliveredBeforeACloseIsFlushedToTheHostFirst) {
  const Bytes offset{0, 0, 0, 0}, p{'p'};
  std::vector<std::string> events;
  host_->data = [&](const unsigned char*, std::size_t, bool) { events.push_back("data"); };
  host_->flush = [&] { events.push_back("flush"); };
  host_->closed = [&] { events.push_back("closed"); };
  ServerLinkReceiver& link = *channel_;
  link.beginServerTurn();
  fromServer(buildDataPacket(kDataSequenced | kDataStreamStart, 4, 5000, offset.data(), offset.size()));
  fromServer(buildDataPacket(kDataSequenced, 4, 5001, p.data(), p.size()));
  // 5002 is missing; 5003 and 2000 are held, 2003 is 3001 past it.
  for (uint32_t seq : {5003u, 2000u, 2003u}) fromServer(buildDataPacket(kDataSequenced, 4, seq, p.data(), p.size()));
  link.endServerTurn();
  EXPECT_FALSE(channel_->started());
  EXPECT_TRUE(pump([&] { return !events.empty() && events.back() == "closed"; }));
  EXPECT_EQ(events, (std::vector<std::string>{"data", "flush", "closed"}));
}

TEST_F(P2PChannelTest, HostConnectionLeavingDuringADeliveryEndsTheStream) {
  const Bytes offset{0, 0, 0, 0}, p{'p'};
  host_->data = [this](const unsigned char* d, std::size_t n, bool continued) {
    delivered_.push_back({Bytes(d, d + n), continued});
    channel_->release(*host_);
  };
  fromServer(buildDataPacket(kDataSequenced | kDataStreamStart, 1, 100, offset.data(), offset.size()));
  for (uint32_t seq : {102u, 103u, 101u}) fromServer(buildDataPacket(kDataSequenced, 1, seq, p.data(), p.size()));
  EXPECT_EQ(delivered_.size(), 1u);
  EXPECT_FALSE(channel_->started());
  EXPECT_EQ(channel_->heldBytes(), 0u);
}

// One host waits for the login at a time, the last that asked; data goes
// to every attached host, and the channel stays until the last one leaves.
TEST_F(P2PChannelTest, LoginTellsTheLastHostThatAskedAndDataReachesEveryHost) {
  auto other = std::make_shared<vtest::FakeHost>();
  int logins = 0, otherLogins = 0;
  std::vector<Bytes> otherGot;
  host_->login = [&] { ++logins; };
  other->login = [&] { ++otherLogins; };
  other->data = [&](const unsigned char* d, std::size_t n, bool) { otherGot.emplace_back(d, d + n); };
  channel_->attach(other);
  channel_->onLogin(host_);
  channel_->onLogin(other);
  for (uint32_t id : {0x10000042u, 0x10000043u}) {
    Bytes login = bodyOf(buildS2PLogin(0, id));
    channel_->handleS2PLogin(login.data(), login.size());
  }
  EXPECT_EQ(logins, 0);
  EXPECT_EQ(otherLogins, 1);

  Bytes raw{1, 2, 3};
  channel_->handleS2PRaw(raw.data(), raw.size());
  EXPECT_EQ(deliveredData(), std::vector<Bytes>{raw});
  EXPECT_EQ(otherGot, std::vector<Bytes>{raw});
  channel_->release(*other);
  EXPECT_TRUE(channel_->started());
  channel_->handleS2PRaw(raw.data(), raw.size());
  EXPECT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(otherGot.size(), 1u);
  channel_->release(*host_);
  EXPECT_FALSE(channel_->started());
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
  EXPECT_EQ(figures().mcUpTotal, size);
  EXPECT_EQ(peer(kC)->upTotal_, size);
  EXPECT_EQ(peer(kA)->upTotal_ + peer(kB)->upTotal_, 0u);
  for (uint32_t id : {kA, kB, kC}) EXPECT_EQ(peer(id)->fwdPackets_, 1u) << id;

  // Come through the group: the group has it, C gets it by unicast.
  fromPeer(kA, packet, true);
  EXPECT_EQ(sentTo(c_), std::vector<Bytes>{passedOn(packet)});
  EXPECT_EQ(figures().mcUpTotal, size);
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
  EXPECT_EQ(figures().recvPackets, 2u);
  EXPECT_EQ(rates_.currentCount(&channel_->streams().at(6).LatePackRate), 1u);

  // Data from a server node is neither taken nor passed on.
  fromPeer(kNode, early);
  EXPECT_TRUE(sentTo(a_).empty());
  EXPECT_EQ(figures().recvPackets, 2u);
}

// ---- close -------------------------------------------------------------------------

TEST_F(P2PChannelTest, CloseForgetsStreamsAndEndsPendingExchangesTicksAndRepairs) {
  join({entry(0, kA, a_.port())});
  sentTo(a_);
  const Bytes offset{0, 0, 0, 0}, payload{'h', 'e', 'l', 'd'};
  fromServer(buildDataPacket(kDataSequenced | kDataStreamStart, 4, 100, offset.data(), offset.size()));
  fromServer(buildDataPacket(kDataSequenced, 4, 102, payload.data(), payload.size()));
  ASSERT_EQ(channel_->streams().size(), 1u);
  const uint32_t* const slot = &channel_->streams().at(4).LatePackRate;
  EXPECT_TRUE(rates_.hasSlot(slot));
  EXPECT_EQ(channel_->heldBytes(), payload.size());
  ASSERT_TRUE(channel_->protocol().nextWake());
  int closed = 0;
  host_->closed = [&] { ++closed; };

  channel_->close(true);
  EXPECT_TRUE(channel_->streams().empty());
  EXPECT_EQ(channel_->heldBytes(), 0u);
  EXPECT_FALSE(rates_.hasSlot(slot));
  EXPECT_EQ(closed, 0);  // posted, not called inside close
  ASSERT_TRUE(pump([&] { return closed == 1; }));
  // The protocol waits for nothing more (the timers' end is the next case's).
  EXPECT_FALSE(channel_->protocol().nextWake());
  EXPECT_EQ(logs_.count(Level::Debug, "P2PService::sendP2PHello"), 2u);  // the node's and A's first
  EXPECT_EQ(logs_.count(Level::Debug, "P2SConnection::sendP2SData"), 0u);
  EXPECT_EQ(logs_.count(Level::Warn, "P2PPeer::helloTimeout"), 0u);
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(P2PChannelTest, CloseEndsEveryTimerAndTheLoopRunsOutAtOnce) {
  // The hello exchanges of the node and of a peer that never answers, a
  // stream's repair wait and the next tick, all on real timers.
  join({entry(0, kA, a_.port())});
  const Bytes offset{0, 0, 0, 0}, payload{'x'};
  fromServer(buildDataPacket(kDataSequenced | kDataStreamStart, 4, 100, offset.data(), offset.size()));
  fromServer(buildDataPacket(kDataSequenced, 4, 102, payload.data(), payload.size()));
  ASSERT_TRUE(channel_->started());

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
    group_.set_option(asio::ip::multicast::join_group(service_->groupEndpoint().address().to_v4(),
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
  a_.socket.send_to(asio::buffer(hello), service_->groupEndpoint());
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

// A hello naming a connected peer, sent from an address nothing vouches for
// to this host's group port (on Windows the group's socket takes it), is not
// group traffic: the peer stays, the forger hears nothing. A hello that did
// come through the group moves the peer as before. (Wine sends what its
// sockets bound to 127.0.0.3 or .4 send from 127.0.0.1: so A is listed and
// connected at 127.0.0.2, which neither sends from.)
TEST_F(P2PChannelMulticastTest, AHelloToTheGroupPortButNotToTheGroupMovesNoConnectedPeer) {
  const uint32_t listed = 0x7F000002;
  join({entry(0, kA, a_.port(), listed)});
  groupGot(1);  // our group hello
  group_.close();  // so that nothing else on the group port takes the forger's hello
  const std::shared_ptr<P2PPeer> pa = peer(kA);
  pa->state_ = P2PPeer::kConnected;
  PeerSocket forger(io_, asio::ip::make_address_v4("127.0.0.4")), lan(io_, asio::ip::make_address_v4("127.0.0.3"));
  const Bytes hello = buildP2PHello(makeSessionTag(kLoopback, node_.port(), true), kA, 11);
  forger.socket.send_to(asio::buffer(hello), udp::endpoint(asio::ip::address_v4::loopback(), P2PService::kGroupPort));
  lan.socket.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
  lan.socket.send_to(asio::buffer(hello), service_->groupEndpoint());
  const std::vector<Bytes> answer = receive(lan, 1);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(typeOf(answer[0]), P2P_HELLORSP);
  EXPECT_EQ(pa->port_, lan.port());
  EXPECT_NE(pa->ip_, listed);
  EXPECT_EQ(pa->groupIp_, pa->ip_);
  forger.poll();
  EXPECT_TRUE(forger.got.empty());
  EXPECT_EQ(logs_.count(Level::Debug, "P2PChannel::handleP2PHello\t"), 1u);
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
  service_->send(marker, kP2PHeaderSize, service_->groupEndpoint());
  const Bytes markerBytes(marker.get(), marker.get() + kP2PHeaderSize);
  EXPECT_EQ(groupGot(3), (std::vector<Bytes>{passedOn(packet), passedOn(packet), markerBytes}));
  for (uint32_t id : {kA, kB, kC}) EXPECT_EQ(peer(id)->fwdPackets_, 3u) << id;
}

}  // namespace

int main(int argc, char** argv) {
  vtest::enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
