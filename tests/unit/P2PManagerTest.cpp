// The manager's channel table: replacing a channel and stopping with two.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "FakeHost.h"
#include "proxyfilter/BaseProxyFilter.h"
#include "channel/P2PChannel.h"
#include "link/P2SConnection.h"
#include "engine/P2PManager.h"
#include "metrics/RateCounter.h"
#include "mesh/P2PService.h"

namespace {

using Endpoint = asio::ip::tcp::endpoint;

Endpoint ep(const char* address, uint16_t port) { return Endpoint(asio::ip::make_address_v4(address), port); }

/// Keeps every channel event, in order.
struct RecordingListener final : ChannelListener {
  void onChannelEvent(ChannelEvent event, const std::shared_ptr<P2PChannel>& channel) override {
    events.emplace_back(event, channel.get());
  }
  std::vector<std::pair<ChannelEvent, P2PChannel*>> events;
};

class P2PManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { manager_.stop(); }

  /// Outlives the loop, whose handlers may still hold channels and peers.
  RateCounter rates_;
  asio::io_context io_;
  RecordingListener listener_;
  std::vector<std::pair<ChannelEvent, P2PChannel*>>& events_ = listener_.events;
  P2PManager manager_{io_, rates_, P2PManager::Options(), P2PManager::ConnectorFactory(), &listener_};
};

TEST_F(P2PManagerTest, TheServiceRunsOnTheManagersEngine) {
  const std::shared_ptr<P2PService> service = manager_.service();
  ASSERT_TRUE(service);
  EXPECT_EQ(&service->ioService(), &io_);
  EXPECT_EQ(&manager_.ioService(), &io_);
}

TEST_F(P2PManagerTest, CreateChannelReplacesTheEndpointsChannel) {
  const Endpoint quote = ep("10.0.0.5", 6101);
  const std::shared_ptr<P2PChannel> first = manager_.createChannel(quote);
  ASSERT_TRUE(first);
  EXPECT_EQ(&first->io(), &io_);
  EXPECT_TRUE(events_.empty());

  const std::shared_ptr<P2PChannel> second = manager_.createChannel(quote);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->started());
  EXPECT_TRUE(second->started());
  EXPECT_EQ(events_, (std::vector<std::pair<ChannelEvent, P2PChannel*>>{{ChannelEvent::Gone, first.get()}}));
  ASSERT_EQ(manager_.channelCount(), 1u);
  EXPECT_EQ(manager_.channel(quote), second);
}

TEST_F(P2PManagerTest, ReplacedChannelTellsItsConnectionsAndTheNewOneGetsAFreshConnector) {
  std::vector<std::shared_ptr<BaseProxyFilter>> made;
  P2PManager manager(io_, rates_, P2PManager::Options(), [&made] {
    made.push_back(std::make_shared<BaseProxyFilter>());
    return made.back();
  });
  const Endpoint quote = ep("10.0.0.5", 6101);
  const std::shared_ptr<P2PChannel> first = manager.createChannel(quote);
  int closed = 0;
  auto host = std::make_shared<vtest::FakeHost>();
  host->closed = [&closed] { ++closed; };
  first->attach(host);

  const std::shared_ptr<P2PChannel> second = manager.createChannel(quote);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(first->link().filter(), made[0]);
  EXPECT_EQ(second->link().filter(), made[1]);
  // The close handler is posted, not called from inside the replacement.
  EXPECT_EQ(closed, 0);
  for (int i = 0; i < 1000 && closed == 0; ++i)
    if (io_.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(first->hostCount(), 0u);
  manager.stop();
}

TEST_F(P2PManagerTest, StopClosesEveryChannelInTableOrder) {
  // Ordered by address as a number, then port: 10.0.0.2 comes after
  // 10.0.0.1 whatever the ports.
  const std::shared_ptr<P2PChannel> high = manager_.createChannel(ep("10.0.0.2", 6100));
  const std::shared_ptr<P2PChannel> lowSecondPort = manager_.createChannel(ep("10.0.0.1", 6150));
  const std::shared_ptr<P2PChannel> low = manager_.createChannel(ep("10.0.0.1", 6101));
  ASSERT_EQ(manager_.channelCount(), 3u);

  manager_.stop();
  // Each channel raises Gone on its forced close, and the manager raises
  // it once more.
  using Event = std::pair<ChannelEvent, P2PChannel*>;
  EXPECT_EQ(events_, (std::vector<Event>{{ChannelEvent::Gone, low.get()},
                                         {ChannelEvent::Gone, low.get()},
                                         {ChannelEvent::Gone, lowSecondPort.get()},
                                         {ChannelEvent::Gone, lowSecondPort.get()},
                                         {ChannelEvent::Gone, high.get()},
                                         {ChannelEvent::Gone, high.get()}}));
  EXPECT_EQ(manager_.channelCount(), 0u);
  EXPECT_FALSE(low->started() || lowSecondPort->started() || high->started());
  EXPECT_FALSE(manager_.service());
}

TEST_F(P2PManagerTest, StopClosesTheServiceWhateverItsCount) {
  const std::shared_ptr<P2PService> service = manager_.service();
  const asio::ip::tcp::endpoint local(asio::ip::address_v4::loopback(), 40000);
  ASSERT_TRUE(service->start(local));
  ASSERT_TRUE(service->start(local));
  manager_.stop();
  EXPECT_EQ(service->startCount(), 0);
  EXPECT_FALSE(service->unicastSocket().is_open());
  EXPECT_FALSE(service->groupSocket().is_open());
}

TEST_F(P2PManagerTest, RemoveChannelReportsWhatItErased) {
  const Endpoint quote = ep("10.0.0.5", 6101);
  const std::shared_ptr<P2PChannel> channel = manager_.createChannel(quote);
  EXPECT_EQ(manager_.removeChannel(quote), 1u);
  EXPECT_EQ(manager_.removeChannel(quote), 0u);
  EXPECT_EQ(manager_.channelCount(), 0u);
  // Out of the table, it is not closed by stop: a started channel holds
  // itself through its server link's handlers until it closes. Its close
  // raises nothing: the manager no longer holds it.
  channel->close(true);
  EXPECT_TRUE(events_.empty());
}

// A host connection that arrives while the engine stops finds no engine to
// run a channel on: no channel, and a WARN line.
TEST(P2PManagerStoppedTest, CreateChannelWithoutAnEngineGivesNone) {
  RateCounter rates;
  asio::io_context io;
  P2PManager manager(io, rates);
  manager.stop();
  EXPECT_EQ(manager.createChannel(Endpoint(asio::ip::make_address_v4("10.0.0.5"), 6101)), nullptr);
  EXPECT_EQ(manager.channelCount(), 0u);
}

TEST(P2PManagerLifetimeTest, ChannelOutlivingItsManagerNoLongerReachesIt) {
  RateCounter rates;
  asio::io_context io;
  RecordingListener listener;
  auto manager =
      std::make_unique<P2PManager>(io, rates, P2PManager::Options(), P2PManager::ConnectorFactory(), &listener);
  // Held elsewhere (by a host connection, say) when the manager goes.
  const std::shared_ptr<P2PChannel> channel = manager->createChannel(ep("10.0.0.5", 6101));
  manager.reset();
  channel->close(true);
  EXPECT_FALSE(channel->started());
  EXPECT_TRUE(listener.events.empty());
}

}  // namespace
