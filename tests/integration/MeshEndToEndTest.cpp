// Two clients of one quote endpoint, each a channel with its own datagram
// service, against the mesh server simulator: they log in, learn each other
// from the simulator's peer lists, greet each other over UDP on loopback,
// and report each other in the tick's peer status; the simulator's
// unsequenced data reaches both.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "FakeHost.h"
#include "LinkTestSupport.h"
#include "MeshSim.h"
#include "channel/P2PChannel.h"
#include "link/P2SConnection.h"
#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PService.h"
#include "metrics/RateCounter.h"

namespace {

using namespace linktest;

struct Client {
  Client(asio::io_context& io, RateCounter& rates, const asio::ip::tcp::endpoint& server)
      : service(std::make_shared<P2PService>(io, unicastOnly())),
        channel(std::make_shared<P2PChannel>(io, server, service, rates, options())) {
    host->data = [this](const unsigned char* data, std::size_t n, bool continued) {
      EXPECT_FALSE(continued);
      delivered.insert(delivered.end(), data, data + n);
    };
    channel->attach(host);
  }
  /// Unicast only: this test runs outside a private network, where group
  /// traffic would reach the other tests' services on this machine.
  static P2PService::Options unicastOnly() {
    P2PService::Options o;
    o.multicast = false;
    return o;
  }
  /// A short tick, so that its report comes within the test.
  static P2PChannel::Options options() {
    P2PChannel::Options o;
    o.tickPeriod = std::chrono::milliseconds(100);
    return o;
  }
  bool connectedTo(uint32_t id) const {
    auto peer = channel->protocol().peers().findPeer(id);
    return peer && peer->state_ == P2PPeer::kConnected;
  }

  std::shared_ptr<P2PService> service;
  std::shared_ptr<P2PChannel> channel;
  std::shared_ptr<vtest::FakeHost> host = std::make_shared<vtest::FakeHost>();
  std::vector<unsigned char> delivered;
};

TEST(MeshEndToEnd, TwoClientsGreetEachOtherAndReportThePeer) {
  // The counter outlives the loop, whose handlers may hold the channels.
  RateCounter rates;
  asio::io_context io;
  meshsim::Scenario scenario;
  // Once both are in: three unsequenced packets of 4 bytes to each.
  meshsim::Rule rule;
  rule.trigger.kind = meshsim::Trigger::Kind::Login;
  std::string error;
  ASSERT_TRUE(meshsim::parseActions("stream 3 bytes 01020304", rule.actions, error)) << error;
  scenario.rules.push_back(rule);
  auto sim = std::make_shared<meshsim::MeshSim>(io, scenario);
  ASSERT_FALSE(sim->listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)));

  Client a(io, rates, sim->endpoint()), b(io, rates, sim->endpoint());
  a.channel->start();
  ASSERT_TRUE(runUntil(io, [&] { return a.channel->protocol().ownId() != 0; }));
  b.channel->start();
  ASSERT_TRUE(runUntil(io, [&] { return b.channel->protocol().ownId() != 0; }));
  const uint32_t idA = a.channel->protocol().ownId(), idB = b.channel->protocol().ownId();
  EXPECT_NE(idA, idB);

  // Each learns the other (b from its first list, a from the add) and the
  // hello exchange connects both ways.
  ASSERT_TRUE(runUntil(io, [&] { return a.connectedTo(idB) && b.connectedTo(idA); }));
  EXPECT_EQ(a.channel->protocol().peers().findPeer(idB)->type_ & P2PPeer::kInGroup, P2PPeer::kInGroup);
  EXPECT_EQ(a.channel->protocol().session(), sim->endpoint());

  // The data of both logins' streams reached each channel's host side.
  const std::vector<unsigned char> three = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4};
  ASSERT_TRUE(runUntil(io, [&] { return a.delivered.size() >= 12 && b.delivered.size() >= 12; }));
  EXPECT_EQ(b.delivered, three);

  // The tick reports the connected peer to the server.
  auto reported = [&] {
    for (const auto& r : sim->records_)
      if (r.event == meshsim::Record::Event::Recv && r.type == P2S_PEERSTATUS && r.client == idA) return &r;
    return static_cast<const meshsim::Record*>(nullptr);
  };
  ASSERT_TRUE(runUntil(io, [&] { return reported() != nullptr; }));
  const meshsim::Record& report = *reported();
  ASSERT_EQ(report.status.size(), 1u);  // the server node is never reported
  EXPECT_EQ(report.status[0].peerId, idB);
  EXPECT_EQ(report.status[0].state, P2PPeer::kConnected);

  a.channel->close(true);
  b.channel->close(true);
  sim->stop();
  runFor(io, std::chrono::milliseconds(20));
}

}  // namespace
