// The mesh server simulator against plain clients on loopback: its own
// bounds (the echoes a client does not read are queued up to a limit, then
// its link is closed), the peer lists, route rules and data streams it sends
// to several clients, the peer status reports it records; and the client
// peer stand-in against a plain UDP socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "LinkTestSupport.h"
#include "MeshSim.h"
#include "PeerStandIn.h"
#include "wire/LittleEndian.h"
#include "wire/P2PDatagram.h"
#include "wire/P2SCodec.h"
#include "wire/PkgStreamDecoder.h"
#include "wire/S2PCodec.h"

namespace {

using asio::ip::tcp;
using linktest::runUntil;
using namespace std::chrono_literals;

constexpr std::size_t kLimit = 1u << 20;  // the simulator's queue limit in these tests

// Packets of 1 KiB each, back to back.
ByteVector packets(uint16_t type, std::size_t count) {
  const ByteVector body(1024 - kPkgHeaderSize, 0x5A);
  ByteVector out;
  for (std::size_t i = 0; i < count; ++i) {
    const ByteVector packet = buildPacket(type, body.data(), body.size());
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

class MeshSimQueue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim->listen(tcp::endpoint(asio::ip::address_v4::loopback(), 0))); }
  void TearDown() override {
    std::error_code ignored;
    client.close(ignored);
    sim->stop();
    linktest::runFor(io, 20ms);
  }

  // receiveBuffer: the client socket's (0 for the system's).
  void connect(int receiveBuffer = 0) {
    client.open(tcp::v4());
    if (receiveBuffer != 0) client.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    client.connect(sim->endpoint());
  }

  // Sends out_ again and again, until a send fails or `until` bytes have gone.
  void sendRepeatedly(std::size_t until) {
    if (sent_ >= until) return;
    asio::async_write(client, asio::buffer(out_), [this, until](const std::error_code& ec, std::size_t n) {
      sent_ += n;
      if (ec) sendError_ = ec;
      else sendRepeatedly(until);
    });
  }

  std::vector<meshsim::Record> closes() const {
    std::vector<meshsim::Record> out;
    for (const auto& r : sim->records_)
      if (r.event == meshsim::Record::Event::Close) out.push_back(r);
    return out;
  }

  asio::io_context io;
  std::shared_ptr<meshsim::MeshSim> sim = std::make_shared<meshsim::MeshSim>(io, meshsim::Scenario{}, kLimit);
  tcp::socket client{io};
  // The client's buffers and results live as long as its handlers may run.
  ByteVector out_, in_;
  std::size_t sent_ = 0, received_ = 0;
  std::error_code sendError_, receiveError_;
};

}  // namespace

TEST(MeshSimListen, AnAddressOtherThanLoopbackOnlyWithTheOptIn) {
  asio::io_context io;
  auto sim = std::make_shared<meshsim::MeshSim>(io, meshsim::Scenario{});
  // 192.0.2.1 (documentation range) is no address of this machine: with the
  // opt-in the bind itself fails, so nothing listens anywhere.
  const tcp::endpoint elsewhere(asio::ip::make_address("192.0.2.1"), 0);
  EXPECT_EQ(sim->listen(elsewhere), asio::error::access_denied);
  sim->anyAddress_ = true;
  const std::error_code ec = sim->listen(elsewhere);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, asio::error::access_denied);
  EXPECT_FALSE(sim->listen(tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
  sim->stop();
}

TEST_F(MeshSimQueue, AClientThatDoesNotReadIsClosedAtTheLimit) {
  // Raw packets without reading the echoes, until the link fails or 64 MiB
  // have gone (far beyond the limit and the sockets' buffers). A small
  // receive buffer, so that the echoes pile up in the simulator soon.
  connect(4096);
  out_ = packets(P2S_RAW, 64);
  const std::size_t most = 64u << 20;
  sendRepeatedly(most);
  runUntil(io, [&] { return !closes().empty() || sent_ >= most || sendError_; }, 30s);
  const std::vector<meshsim::Record> c = closes();
  ASSERT_EQ(c.size(), 1u) << sent_ << " bytes sent";
  EXPECT_EQ(c[0].link, 1u);
  EXPECT_EQ(c[0].detail, "send queue over 1048576 bytes");
  const std::string line = meshsim::formatRecord(c[0], 16);
  EXPECT_EQ(line.substr(line.find(' ')), " 1 close send queue over 1048576 bytes");
  EXPECT_TRUE(sim->links().empty());
  // The client learns it: its sending fails.
  EXPECT_TRUE(runUntil(io, [&] { return bool(sendError_); }, 10s)) << sent_ << " bytes sent";
}

TEST_F(MeshSimQueue, AClientThatReadsItsEchoesStaysOpen) {
  // Four times the limit in all, never more than half of it waiting.
  connect();
  out_ = packets(P2S_RAW, 512);
  const ByteVector expected = packets(S2P_RAW, 512);
  in_.resize(expected.size());
  for (int round = 1; round <= 8; ++round) {
    const std::size_t total = out_.size() * static_cast<std::size_t>(round);
    sendRepeatedly(total);
    asio::async_read(client, asio::buffer(in_), [this](const std::error_code& ec, std::size_t n) {
      received_ += n;
      if (ec) receiveError_ = ec;
    });
    ASSERT_TRUE(runUntil(io, [&] { return (sent_ == total && received_ == total) || sendError_ || receiveError_; }, 10s))
        << "round " << round;
    ASSERT_FALSE(sendError_ || receiveError_) << "round " << round;
    EXPECT_TRUE(in_ == expected) << "round " << round;
  }
  EXPECT_TRUE(closes().empty());
  EXPECT_EQ(sim->links(), std::vector<uint32_t>{1});
}

// ---- several clients -------------------------------------------------------

namespace {

using asio::ip::udp;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kFirstId = 0x10000001;

struct Packet {
  uint16_t type = 0;
  ByteVector body;
  linktest::Clock::time_point at;
};

// A client of the simulator on a plain socket: sends what it is given and
// cuts what arrives into packets.
class SimClient {
 public:
  explicit SimClient(asio::io_context& io) : socket_(io) {}

  void connect(const tcp::endpoint& to) {
    socket_.connect(to);
    read();
  }
  void send(ByteVector bytes) {
    auto buffer = std::make_shared<ByteVector>(std::move(bytes));
    asio::async_write(socket_, asio::buffer(*buffer), [buffer](const std::error_code&, std::size_t) {});
  }
  void close() {
    std::error_code ignored;
    socket_.close(ignored);
  }
  std::vector<Packet> of(uint16_t type) const {
    std::vector<Packet> out;
    for (const Packet& p : packets)
      if (p.type == type) out.push_back(p);
    return out;
  }

  std::vector<Packet> packets;

 private:
  void read() {
    socket_.async_read_some(asio::buffer(buf_), [this](const std::error_code& ec, std::size_t n) {
      if (ec) return;
      decoder_.feed(buf_, n, [this](const PkgHeader& h, const unsigned char* body, std::size_t len) {
        packets.push_back(Packet{h.type(), ByteVector(body, body + len), linktest::Clock::now()});
        return true;
      });
      read();
    });
  }

  tcp::socket socket_;
  PkgStreamDecoder decoder_;
  unsigned char buf_[4096];
};

std::string ipText(uint32_t ip) { return asio::ip::address_v4(ip).to_string(); }

std::string peerListText(const ByteVector& body) {
  S2PPeerListBody list;
  if (!parseS2PPeerList(body.data(), body.size(), list)) return "unparsable";
  std::ostringstream out;
  out << "action " << unsigned{list.action};
  for (const S2PPeerEntry& e : list.entries)
    out << " | " << unsigned{e.op} << " 0x" << std::hex << e.id << std::dec << " " << ipText(e.ip) << ":" << e.port;
  if (list.entries.size() != list.count || list.leftover != 0) out << " | malformed";
  return out.str();
}

std::string routeText(const ByteVector& body) {
  S2PRouteBody routes;
  if (!parseS2PRoute(body.data(), body.size(), routes)) return "unparsable";
  std::ostringstream out;
  out << "action " << unsigned{routes.action} << std::hex;
  for (const S2PRouteEntry& e : routes.entries)
    out << " | " << unsigned{e.op} << " 0x" << e.source << " 0x" << e.target;
  if (routes.entries.size() != routes.count || routes.leftover != 0) out << " | malformed";
  return out.str();
}

class MeshSimClients : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& c : clients) c->close();
    if (sim) sim->stop();
    linktest::runFor(io, 20ms);
  }

  void start(const std::string& scenarioText) {
    std::istringstream in(scenarioText);
    meshsim::Scenario scenario;
    std::string error;
    ASSERT_TRUE(meshsim::parseScenario(in, scenario, error)) << error;
    sim = std::make_shared<meshsim::MeshSim>(io, std::move(scenario));
    ASSERT_FALSE(sim->listen(tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
  }

  SimClient& connect() {
    clients.push_back(std::make_unique<SimClient>(io));
    clients.back()->connect(sim->endpoint());
    return *clients.back();
  }

  /// Connects, logs in and waits until the packets of `types` have come.
  SimClient& login(uint32_t localIp, uint16_t udpPort, std::vector<uint16_t> types = {S2P_LOGIN, S2P_PEERLIST}) {
    SimClient& c = connect();
    c.send(buildP2SLogin(localIp, 1234, udpPort));
    EXPECT_TRUE(waitFor(c, types));
    return c;
  }

  /// Waits until the client has at least the packets of `types`, in that order, from its first one.
  bool waitFor(SimClient& c, const std::vector<uint16_t>& types) {
    const bool done = runUntil(io, [&] { return c.packets.size() >= types.size(); });
    for (std::size_t i = 0; done && i < types.size(); ++i)
      if (c.packets[i].type != types[i]) return false;
    return done;
  }

  /// A P2S_RAW round trip: what the simulator sent before its echo has arrived.
  void roundTrip(SimClient& c) {
    const std::size_t echoes = c.of(S2P_RAW).size();
    c.send(buildPacket(P2S_RAW, reinterpret_cast<const unsigned char*>("?"), 1));
    ASSERT_TRUE(runUntil(io, [&] { return c.of(S2P_RAW).size() > echoes; }));
  }

  std::string serverNode() const {
    return "0 0x10000000 127.0.0.1:" + std::to_string(sim->endpoint().port());
  }

  asio::io_context io;
  std::shared_ptr<meshsim::MeshSim> sim;
  std::vector<std::unique_ptr<SimClient>> clients;
};

}  // namespace

TEST_F(MeshSimClients, EachLoginGetsTheServerNodeAndTheOthersWhoHearOfArrivalsAndDepartures) {
  start("reserved 0x10000002\n");
  // The first gives no local address: the link's remote end stands in.
  SimClient& first = login(0, 7001);
  EXPECT_EQ(peerListText(first.packets[1].body), "action 0 | " + serverNode());

  SimClient& second = login(0x7F000002, 7002);
  EXPECT_EQ(peerListText(second.packets[1].body), "action 0 | " + serverNode() + " | 0 0x10000001 127.0.0.1:7001");
  ASSERT_TRUE(runUntil(io, [&] { return first.of(S2P_PEERLIST).size() == 2; }));
  EXPECT_EQ(peerListText(first.of(S2P_PEERLIST)[1].body), "action 0 | 2 0x10000002 127.0.0.2:7002");

  second.close();
  ASSERT_TRUE(runUntil(io, [&] { return first.of(S2P_PEERLIST).size() == 3; }));
  EXPECT_EQ(peerListText(first.of(S2P_PEERLIST)[2].body), "action 0 | 1 0x10000002 127.0.0.2:7002");

  // A third arrives after the second left: it hears of the first only.
  SimClient& third = login(kLoopback, 7003);
  EXPECT_EQ(peerListText(third.packets[1].body), "action 0 | " + serverNode() + " | 0 0x10000001 127.0.0.1:7001");
}

TEST_F(MeshSimClients, WithPeerAddressLinkClientsAreListedWhereTheirLinksComeFrom) {
  // As behind a NAT: each claims a private address the others cannot reach.
  start("peer-address link\n");
  SimClient& first = login(0xC0A80102, 7001);  // 192.168.1.2
  SimClient& second = login(0xC0A80102, 7002);
  EXPECT_EQ(peerListText(second.packets[1].body), "action 0 | " + serverNode() + " | 0 0x10000001 127.0.0.1:7001");
  ASSERT_TRUE(runUntil(io, [&] { return first.of(S2P_PEERLIST).size() == 2; }));
  EXPECT_EQ(peerListText(first.of(S2P_PEERLIST)[1].body), "action 0 | 0 0x10000002 127.0.0.1:7002");
}

TEST_F(MeshSimClients, ADelayedAddReachesOnlyThoseLoggedInBeforeTheNewcomer) {
  start("peer-add-delay 150\n");
  SimClient& first = login(kLoopback, 7001);
  SimClient& second = login(kLoopback, 7002);
  const auto loggedIn = linktest::Clock::now();
  // The third, logging in while the second's add waits, has the second in its first list.
  SimClient& third = login(kLoopback, 7003);
  EXPECT_EQ(peerListText(third.packets[1].body),
            "action 0 | " + serverNode() + " | 0 0x10000001 127.0.0.1:7001 | 0 0x10000002 127.0.0.1:7002");
  ASSERT_TRUE(runUntil(io, [&] { return first.of(S2P_PEERLIST).size() == 3; }));
  const std::vector<Packet> lists = first.of(S2P_PEERLIST);
  EXPECT_EQ(peerListText(lists[1].body), "action 0 | 0 0x10000002 127.0.0.1:7002");
  EXPECT_GE(lists[1].at - loggedIn, 140ms);
  EXPECT_EQ(peerListText(lists[2].body), "action 0 | 0 0x10000003 127.0.0.1:7003");
  ASSERT_TRUE(runUntil(io, [&] { return second.of(S2P_PEERLIST).size() == 2; }));
  linktest::runFor(io, 200ms);
  EXPECT_EQ(third.of(S2P_PEERLIST).size(), 1u);  // told of nobody twice
  // A newcomer gone before its add is due is never added.
  SimClient& fourth = login(kLoopback, 7004);
  fourth.close();
  linktest::runFor(io, 250ms);
  for (const Packet& p : first.of(S2P_PEERLIST)) EXPECT_EQ(peerListText(p.body).find("0 0x10000004"), std::string::npos);
}

TEST_F(MeshSimClients, ASecondLoginOnOneLinkReplacesItsIdForTheOthers) {
  start("");
  SimClient& first = login(kLoopback, 7001);
  SimClient& second = login(kLoopback, 7002);
  second.send(buildP2SLogin(kLoopback, 1234, 7012));
  ASSERT_TRUE(runUntil(io, [&] { return first.of(S2P_PEERLIST).size() == 3; }));
  EXPECT_EQ(peerListText(first.of(S2P_PEERLIST)[2].body),
            "action 0 | 1 0x10000002 127.0.0.1:7002 | 0 0x10000003 127.0.0.1:7012");
}

struct FirstListCase {
  const char* name;
  const char* scenario;
  const char* list;  // the first client's first list, "" for none; PORT stands for the simulator's
};

class MeshSimFirstList : public MeshSimClients, public ::testing::WithParamInterface<FirstListCase> {};

TEST_P(MeshSimFirstList, ScenarioShapesIt) {
  start(GetParam().scenario);
  SimClient& c = login(kLoopback, 7001, {});
  roundTrip(c);
  std::string expected = GetParam().list;
  const std::size_t port = expected.find("PORT");
  if (port != std::string::npos) expected.replace(port, 4, std::to_string(sim->endpoint().port()));
  const std::vector<Packet> lists = c.of(S2P_PEERLIST);
  if (expected.empty()) {
    EXPECT_TRUE(lists.empty());
  } else {
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(c.packets[0].type, S2P_LOGIN);
    EXPECT_EQ(c.packets[1].type, S2P_PEERLIST);
    EXPECT_EQ(peerListText(lists[0].body), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, MeshSimFirstList,
    ::testing::Values(FirstListCase{"Default", "", "action 0 | 0 0x10000000 127.0.0.1:PORT"},
                      FirstListCase{"Full", "peerlist full", "action 1 | 0 0x10000000 127.0.0.1:PORT"},
                      FirstListCase{"OtherServerNode", "server-node 0x200 127.0.0.5:6100",
                                    "action 0 | 0 0x200 127.0.0.5:6100"},
                      FirstListCase{"ReservedServerNode", "reserved 0x10000000",
                                    "action 0 | 2 0x10000000 127.0.0.1:PORT"},
                      FirstListCase{"Off", "peerlist off", ""},
                      FirstListCase{"NoLoginNoList", "login off", ""}),
    [](const ::testing::TestParamInfo<FirstListCase>& param) { return std::string(param.param.name); });

TEST_F(MeshSimClients, OffListsTellNobodyOfOthers) {
  start("peerlist off\n");
  SimClient& first = login(kLoopback, 7001, {S2P_LOGIN});
  SimClient& second = login(kLoopback, 7002, {S2P_LOGIN});
  second.close();
  roundTrip(first);
  EXPECT_TRUE(first.of(S2P_PEERLIST).empty());
}

TEST_F(MeshSimClients, RouteRulesFollowTheListAndComeOnRequest) {
  start("route 0 0x10000000\nroute 0x10000000 0x10000002 0x10000003 0x10000004\nroute-action 1\n");
  SimClient& c = login(kLoopback, 7001, {S2P_LOGIN, S2P_PEERLIST, S2P_ROUTE});
  EXPECT_EQ(routeText(c.packets[2].body), "action 1 | 0 0x0 0x10000000 | 0 0x10000000 0x10000002 | 0 0x10000003 0x10000004");

  std::vector<meshsim::Action> actions;
  std::string error;
  ASSERT_TRUE(meshsim::parseActions("unroute 0 0x10000000 ; route 5 6 ; routes", actions, error)) << error;
  sim->run(sim->links().front(), actions);
  ASSERT_TRUE(runUntil(io, [&] { return c.of(S2P_ROUTE).size() == 4; }));
  EXPECT_EQ(routeText(c.of(S2P_ROUTE)[1].body), "action 0 | 1 0x0 0x10000000");
  EXPECT_EQ(routeText(c.of(S2P_ROUTE)[2].body), "action 0 | 0 0x5 0x6");
  EXPECT_EQ(routeText(c.of(S2P_ROUTE)[3].body), routeText(c.packets[2].body));
}

TEST_F(MeshSimClients, WithoutRulesNoRouteMessage) {
  start("peerlist off\n");
  SimClient& c = login(kLoopback, 7001, {S2P_LOGIN});
  roundTrip(c);
  EXPECT_TRUE(c.of(S2P_ROUTE).empty());
}

TEST_F(MeshSimClients, StreamsOfUnsequencedData) {
  // After the login: 5 packets of 100 bytes 10 ms apart, then 2 of fixed bytes.
  start("peerlist off\nstream 5 size 100 every 10 subid 7\nstream 2 bytes 616263\n");
  SimClient& c = login(kLoopback, 7001, {S2P_LOGIN});
  ASSERT_TRUE(runUntil(io, [&] { return c.of(S2P_DATA).size() == 7; }));
  const std::vector<Packet> data = c.of(S2P_DATA);
  for (uint32_t k = 0; k < data.size(); ++k) {
    DataPacketView view;
    ASSERT_TRUE(parseDataPacket(data[k].body.data(), data[k].body.size(), view)) << k;
    EXPECT_EQ(view.flags, 0) << k;
    if (k < 5) {
      EXPECT_EQ(view.subid, 7) << k;
      ASSERT_EQ(view.payloadSize, 100u) << k;
      // Packet k carries (k + i) & 0xFF at byte i.
      for (std::size_t i = 0; i < view.payloadSize; ++i) ASSERT_EQ(view.payload[i], (k + i) & 0xFF) << k << " " << i;
    } else {
      EXPECT_EQ(ByteVector(view.payload, view.payload + view.payloadSize), ByteVector({'a', 'b', 'c'})) << k;
    }
  }
  // Four periods between the first packet and the fifth; timers are never early.
  EXPECT_GE(data[4].at - data[0].at, 35ms);

  // On request, and what follows a stream waits for its end.
  std::vector<meshsim::Action> actions;
  std::string error;
  ASSERT_TRUE(meshsim::parseActions("stream 3 size 0 every 5 ; send 0x4007 21", actions, error)) << error;
  sim->run(sim->links().front(), actions);
  ASSERT_TRUE(runUntil(io, [&] { return c.of(S2P_RAW).size() == 1; }));
  ASSERT_EQ(c.packets.size(), 1u + 7u + 3u + 1u);
  for (std::size_t i = 8; i < 11; ++i) EXPECT_EQ(c.packets[i].body.size(), kDataPacketHeadSize) << i;
}

TEST_F(MeshSimClients, PeerStatusReportsAreRecordedDecoded) {
  start("peerlist off\n");
  SimClient& c = login(kLoopback, 7001, {S2P_LOGIN});
  const std::vector<PeerStatus> sent = {{0x10000002, 1, 3, 20, 5, 0}, {0x10000003, 5, 65535, 0xFFFFFFFF, 7, 9}};
  c.send(buildP2SPeerStatus(sent).front());
  c.send(buildP2SPeerStatus({}).front());
  const unsigned char shortBody[] = {2, 1, 2, 3};
  c.send(buildPacket(P2S_PEERSTATUS, shortBody, sizeof shortBody));
  roundTrip(c);

  std::vector<meshsim::Record> reports;
  for (const auto& r : sim->records_)
    if (r.event == meshsim::Record::Event::Recv && r.type == P2S_PEERSTATUS) reports.push_back(r);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].client, kFirstId);
  ASSERT_EQ(reports[0].status.size(), 2u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const PeerStatus& got = reports[0].status[i];
    EXPECT_EQ(got.peerId, sent[i].peerId);
    EXPECT_EQ(got.state, sent[i].state);
    EXPECT_EQ(got.rtt, sent[i].rtt);
    EXPECT_EQ(got.interval, sent[i].interval);
    EXPECT_EQ(got.recvPackets, sent[i].recvPackets);
    EXPECT_EQ(got.forwardPackets, sent[i].forwardPackets);
  }
  const std::string line = meshsim::formatRecord(reports[0], 0);
  EXPECT_EQ(line.substr(line.find(" recv")),
            " recv 0x0002 39 ... peer=0x10000002 state=1 rtt=3 interval=20 recv=5 forward=0"
            " peer=0x10000003 state=5 rtt=65535 interval=4294967295 recv=7 forward=9");
  EXPECT_TRUE(reports[1].status.empty());
  EXPECT_FALSE(reports[1].statusMalformed);
  EXPECT_TRUE(reports[2].statusMalformed);
  const std::string bad = meshsim::formatRecord(reports[2], 16);
  EXPECT_EQ(bad.substr(bad.find(" recv")), " recv 0x0002 4 02010203 malformed");
}

// ---- the shared sequenced stream ----------------------------------------------

namespace {

DataPacketView dataOf(const Packet& p) {
  DataPacketView view;
  EXPECT_TRUE(parseDataPacket(p.body.data(), p.body.size(), view));
  return view;
}

// The stream packets (not the start) a client got: seq -> the packet.
std::map<uint32_t, DataPacketView> streamPackets(const SimClient& c) {
  std::map<uint32_t, DataPacketView> out;
  for (const Packet& p : c.packets) {
    if (p.type != S2P_DATA) continue;
    const DataPacketView view = dataOf(p);
    if (!view.streamStart()) out[view.seq] = view;
  }
  return out;
}

}  // namespace

TEST_F(MeshSimClients, OneSequencedStreamReachesEachClientThroughItsFanOut) {
  // Published only on request; numbers wrap after the second packet.
  start("peerlist off\nsequenced 0 size 40 fanout 2 first-seq 5998\n");
  SimClient* c[3];
  for (auto& client : c) client = &login(kLoopback, 7001, {S2P_LOGIN, S2P_DATA});
  for (SimClient* client : c) {
    const DataPacketView start = dataOf(client->packets[1]);
    EXPECT_EQ(start.flags, kDataSequenced | kDataStreamStart);
    EXPECT_EQ(start.seq, 5997u);  // the number before the first packet's
    EXPECT_EQ(start.startOffset, 0u);
  }

  sim->publish(3);
  for (SimClient* client : c) roundTrip(*client);
  // In turn: packet 0 to the first two, 1 to the third and the first, 2 to the second and third.
  const std::vector<std::vector<uint32_t>> expected = {{5998, 5999}, {5998, 0}, {5999, 0}};
  const uint64_t masks[] = {0b011, 0b101, 0b110};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto got = streamPackets(*c[i]);
    std::vector<uint32_t> seqs;
    for (const auto& e : got) seqs.push_back(e.first);
    std::sort(seqs.begin(), seqs.end(), [](uint32_t a, uint32_t b) { return seqBefore(a, b); });
    EXPECT_EQ(seqs, expected[i]) << i;
    for (const auto& e : got) {
      const DataPacketView& v = e.second;
      EXPECT_EQ(v.flags, kDataSequenced | kDataPassOn);
      // One host message of 40 bytes: type 2, its counter, a publish time, the fan-out, filler.
      ASSERT_EQ(v.payloadSize, 40u);
      EXPECT_EQ(getLe16(v.payload), 2);
      EXPECT_EQ(getLe32(v.payload + 2), 32u);
      const uint64_t counter = (v.seq + 6000 - 5998) % 6000;
      EXPECT_EQ(getLe64(v.payload + 8), counter);
      EXPECT_LE(getLe64(v.payload + 16), meshsim::steadyMicros());
      EXPECT_EQ(getLe64(v.payload + 24), masks[counter]);
      for (uint32_t b = 24; b < 32; ++b) EXPECT_EQ(v.payload[8 + b], (counter + b) & 0xFF);
    }
  }

  // A late joiner starts after the last packet published.
  SimClient& late = login(kLoopback, 7004, {S2P_LOGIN, S2P_DATA});
  EXPECT_EQ(dataOf(late.packets[1]).seq, 0u);
  const meshsim::StreamStats stats = sim->streamStats();
  EXPECT_EQ(stats.published, 3u);
  EXPECT_EQ(stats.nextSeq, 1u);
  ASSERT_EQ(stats.clients.size(), 4u);
  EXPECT_EQ(stats.clients[0].direct, 2u);
  EXPECT_EQ(stats.clients[3].firstCounter, 3u);
  EXPECT_EQ(stats.clients[3].startSeq, 0u);
}

TEST_F(MeshSimClients, RepairRequestsAreAnsweredFromTheHeldPacketsAndCounted) {
  start("peerlist off\nsequenced 0 size 32 keep 3 subid 4\n");
  SimClient& c = login(kLoopback, 7001, {S2P_LOGIN, S2P_DATA});
  sim->publish(5);  // seq 0 to 4; 2 to 4 held
  roundTrip(c);
  const std::size_t before = c.packets.size();
  const unsigned char shortBody[] = {4, 3, 0, 0};
  for (const ByteVector& ask : {buildP2SData(4, 3), buildP2SData(4, 2), buildP2SData(4, 1), buildP2SData(4, 5),
                                buildP2SData(5, 3), buildP2SData(4, 6003), buildPacket(P2S_DATA, shortBody, 4)})
    c.send(ask);
  roundTrip(c);

  // Two answers, in the order asked, the pass-on bit clear: they go to the asker only.
  std::vector<uint32_t> repaired;
  for (std::size_t i = before; i < c.packets.size(); ++i) {
    if (c.packets[i].type != S2P_DATA) continue;
    const DataPacketView v = dataOf(c.packets[i]);
    EXPECT_EQ(v.flags, kDataSequenced);
    EXPECT_EQ(v.subid, 4);
    EXPECT_EQ(getLe64(v.payload + 8), v.seq);
    repaired.push_back(v.seq);
  }
  EXPECT_EQ(repaired, (std::vector<uint32_t>{3, 2}));

  std::vector<std::string> lines;
  for (const auto& r : sim->records_)
    if (r.event == meshsim::Record::Event::Recv && r.type == P2S_DATA) {
      const std::string line = meshsim::formatRecord(r, 16);
      lines.push_back(line.substr(line.find(" recv")));
    }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       " recv 0x0003 5 0403000000 repair subid=4 seq=3 sent",
                       " recv 0x0003 5 0402000000 repair subid=4 seq=2 sent",
                       " recv 0x0003 5 0401000000 repair subid=4 seq=1 gone",   // out of the window
                       " recv 0x0003 5 0405000000 repair subid=4 seq=5 gone",   // not published yet
                       " recv 0x0003 5 0503000000 repair subid=5 seq=3 gone",   // another stream
                       " recv 0x0003 5 0473170000 repair subid=4 seq=6003 gone",
                       " recv 0x0003 4 04030000 repair malformed",
                   }));
  const meshsim::StreamStats stats = sim->streamStats();
  ASSERT_EQ(stats.clients.size(), 1u);
  EXPECT_EQ(stats.clients[0].repairRequests, 7u);
  EXPECT_EQ(stats.clients[0].repairsSent, 2u);
  EXPECT_EQ(stats.clients[0].repairsGone, 5u);
  const uint64_t packet = kPkgHeaderSize + kDataPacketHeadSize + 32;
  EXPECT_EQ(stats.repairBytes, 2 * packet);
  EXPECT_EQ(stats.dataBytes, kPkgHeaderSize + kDataStartHeadSize + 5 * packet);
  // Besides: the login answer, the echoes of the two round trips.
  EXPECT_EQ(stats.bytesSent, stats.dataBytes + stats.repairBytes + kPkgHeaderSize + 5 + 2 * (kPkgHeaderSize + 1));
}

TEST_F(MeshSimClients, TheRateStartsWithTheLoginsAndEndsAfterItsCount) {
  // 400 a second from the second login, 20 of them, 3 more at once every 20 ms.
  start("peerlist off\nsequenced 400 size 32 count 20 fanout 0 from-logins 2 burst 3 every 20\n");
  SimClient& a = login(kLoopback, 7001, {S2P_LOGIN, S2P_DATA});
  linktest::runFor(io, 30ms);
  EXPECT_EQ(sim->streamStats().published, 0u);
  SimClient& b = login(kLoopback, 7002, {S2P_LOGIN, S2P_DATA});
  // Bursts at 20 and 40 ms; the 20th packet is due at 47.5 ms.
  ASSERT_TRUE(runUntil(io, [&] { return streamPackets(b).size() == 26; }));
  linktest::runFor(io, 60ms);
  EXPECT_EQ(sim->streamStats().published, 26u);
  EXPECT_EQ(streamPackets(a).size(), 26u);
  const std::vector<Packet> data = b.of(S2P_DATA);
  // 47.5 ms at the rate; a timer may fire a millisecond or two early where
  // its clock is coarse (wine).
  EXPECT_GE(data.back().at - data[1].at, 42ms);
}

TEST_F(MeshSimClients, WithBurstsTheLastPacketStillGoesToEveryClient) {
  // 10 at the rate over 9 ms, fan-out 1, and 4 more at once at 3, 6 and 9 ms:
  // 22 packets, the last of them to both clients, the others to one each.
  start("peerlist off\nsequenced 1000 size 32 count 10 fanout 1 from-logins 2 burst 4 every 3\n");
  SimClient& a = login(kLoopback, 7001, {S2P_LOGIN, S2P_DATA});
  SimClient& b = login(kLoopback, 7002, {S2P_LOGIN, S2P_DATA});
  ASSERT_TRUE(runUntil(io, [&] { return streamPackets(a).size() + streamPackets(b).size() == 23; }));
  linktest::runFor(io, 30ms);
  EXPECT_EQ(sim->streamStats().published, 22u);
  for (SimClient* c : {&a, &b}) {
    uint64_t highest = 0;
    for (const auto& e : streamPackets(*c)) highest = std::max(highest, getLe64(e.second.payload + 8));
    EXPECT_EQ(highest, 21u);
  }
}

// ---- the client peer stand-in ------------------------------------------------

namespace {

// A plain UDP socket on loopback that keeps what it receives.
class UdpProbe {
 public:
  explicit UdpProbe(asio::io_context& io) : socket_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)) { read(); }
  ~UdpProbe() {
    std::error_code ignored;
    socket_.close(ignored);
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  void send(const ByteVector& bytes, const udp::endpoint& to) { socket_.send_to(asio::buffer(bytes), to); }

  std::vector<ByteVector> got;

 private:
  void read() {
    socket_.async_receive_from(asio::buffer(buf_), from_, [this](const std::error_code& ec, std::size_t n) {
      if (ec) return;
      got.emplace_back(buf_, buf_ + n);
      read();
    });
  }

  udp::socket socket_;
  udp::endpoint from_;
  unsigned char buf_[65536];
};

constexpr uint32_t kStandInId = 0x10000042;
const SessionTag kStandInTag = makeSessionTag(kLoopback, 6101);

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(standIn->open()); }
  void TearDown() override {
    standIn->close();
    linktest::runFor(io, 20ms);
  }

  asio::io_context io;
  std::shared_ptr<meshsim::PeerStandIn> standIn = std::make_shared<meshsim::PeerStandIn>(io, kStandInId, kStandInTag);
  UdpProbe probe{io};
};

}  // namespace

TEST_F(StandInTest, AHelloIsAnsweredWithItsTagAndTimestamp) {
  // A group hello's tag ends in 'M' and belongs to another session: the answer carries it all the same.
  const SessionTag tag = makeSessionTag(0x7F000009, 6199, true);
  const uint64_t timestamp = 0x0102030405060708ull;
  probe.send(buildP2PHello(tag, 77, timestamp), standIn->endpoint());
  ASSERT_TRUE(runUntil(io, [&] { return !probe.got.empty(); }));

  P2PDatagramView view;
  ASSERT_EQ(checkP2PDatagram(probe.got[0].data(), probe.got[0].size(), view), P2PCheck::Ok);
  EXPECT_EQ(view.type, P2P_HELLORSP);
  EXPECT_EQ(probe.got[0].size(), kP2PHelloSize);
  EXPECT_EQ(view.senderId, kStandInId);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), view.tag));
  EXPECT_EQ(getLe64(view.body), timestamp);

  ASSERT_EQ(standIn->received_.size(), 1u);
  const meshsim::Datagram& d = standIn->received_[0];
  EXPECT_EQ(d.check, P2PCheck::Ok);
  EXPECT_EQ(d.type, P2P_HELLO);
  EXPECT_EQ(d.senderId, 77u);
  EXPECT_EQ(d.tag, tag);
  EXPECT_EQ(getLe64(d.body.data()), timestamp);
  EXPECT_EQ(d.from, probe.endpoint());
}

TEST_F(StandInTest, WithAnswersOffOrABadDatagramNothingIsSentBack) {
  standIn->answerHellos(false);
  probe.send(buildP2PHello(kStandInTag, 77, 1), standIn->endpoint());
  ByteVector cut = buildP2PHello(kStandInTag, 77, 1);
  cut.resize(20);
  probe.send(cut, standIn->endpoint());
  ASSERT_TRUE(runUntil(io, [&] { return standIn->received_.size() == 2; }));
  EXPECT_EQ(standIn->received_[1].check, P2PCheck::TooShort);
  EXPECT_EQ(standIn->received_[1].bytes, cut);
  // Loopback keeps order: a bye sent now is the first thing the probe hears.
  standIn->sendBye(probe.endpoint());
  ASSERT_TRUE(runUntil(io, [&] { return !probe.got.empty(); }));
  EXPECT_EQ(getLe16(probe.got[0].data() + 1), P2P_BYE);

  standIn->answerHellos(true);
  probe.send(cut, standIn->endpoint());  // still unanswered: not a whole hello
  probe.send(buildP2PHello(kStandInTag, 77, 2), standIn->endpoint());
  ASSERT_TRUE(runUntil(io, [&] { return probe.got.size() == 2; }));
  EXPECT_EQ(getLe16(probe.got[1].data() + 1), P2P_HELLORSP);
  linktest::runFor(io, 20ms);
  EXPECT_EQ(probe.got.size(), 2u);
}

TEST_F(StandInTest, WhatItSendsPassesTheDatagramChecks) {
  const ByteVector packet = buildDataPacket(kDataSequenced | kDataPassOn, 3, 5999, reinterpret_cast<const unsigned char*>("quote"), 5);
  standIn->sendHello(probe.endpoint(), 0xAABBCCDDEEFF0011ull);
  standIn->sendBye(probe.endpoint());
  standIn->sendData(probe.endpoint(), packet);
  ASSERT_TRUE(runUntil(io, [&] { return probe.got.size() == 3; }));

  struct Expect {
    uint16_t type;
    std::size_t size;
    ByteVector body;
  };
  ByteVector stamp(8);
  putLe64(stamp.data(), 0xAABBCCDDEEFF0011ull);
  const Expect expected[] = {{P2P_HELLO, kP2PHelloSize, stamp}, {P2P_BYE, kP2PByeSize, {}},
                             {P2P_DATA, kP2PHeaderSize + packet.size(), packet}};
  for (std::size_t i = 0; i < 3; ++i) {
    P2PDatagramView view;
    ASSERT_EQ(checkP2PDatagram(probe.got[i].data(), probe.got[i].size(), view), P2PCheck::Ok) << i;
    EXPECT_EQ(view.type, expected[i].type) << i;
    EXPECT_EQ(probe.got[i].size(), expected[i].size) << i;
    EXPECT_TRUE(p2pBodyLongEnough(view.type, probe.got[i].size())) << i;
    EXPECT_EQ(view.senderId, kStandInId) << i;
    EXPECT_TRUE(std::equal(kStandInTag.begin(), kStandInTag.end(), view.tag)) << i;
    EXPECT_EQ(ByteVector(view.body, view.body + view.bodySize), expected[i].body) << i;
    EXPECT_EQ(getLe32(probe.got[i].data() + 20), 0u) << i;
  }
}
