// The detail window's model: the texts, the rows, and the tree kept in step
// with the channels' figures and their peers.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "FakeDetailView.h"
#include "channel/ChannelFigures.h"
#include "mesh/P2PPeer.h"
#include "status/DetailTexts.h"
#include "status/DetailTree.h"

namespace {

TEST(DetailTextsTest, SizesSavingRatesStatesAndKinds) {
  const struct {
    uint32_t n;
    const char* suffix;
    const char* text;
  } sizes[] = {{0, "", "0 B"},           {1023, "", "1023 B"},        {1024, "", "1.00 K"},
               {1536, "/s", "1.50 K/s"}, {1048575, "", "1024.00 K"},  {1048576, "", "1.00 M"},
               {1073741824, "", "1.00 G"}, {0xFFFFFFFFu, "/s", "4.00 G/s"}};
  for (const auto& c : sizes) EXPECT_EQ(detailSizeText(c.n, c.suffix), c.text) << c.n;

  const struct {
    uint32_t p2p, p2s;
    const char* text;
  } savings[] = {{0, 0, "0%"},     {0, 500, "0%"},      {7, 0, "100%"},
                 {300, 100, "75.00%"}, {1, 2, "33.33%"},
                 // A sum past 32 bits neither wraps nor divides by zero.
                 {0xFFFFFFFFu, 0xFFFFFFFFu, "50.00%"}, {0xFFFFFFFFu, 1, "100.00%"}};
  for (const auto& c : savings) EXPECT_EQ(detailSavingRateText(c.p2p, c.p2s), c.text) << c.p2p << "/" << c.p2s;

  EXPECT_STREQ(peerStateText(0), "连接中");
  EXPECT_STREQ(peerStateText(3), "KEEPALIVE 超时");
  EXPECT_STREQ(peerStateText(4), "已断开");
  EXPECT_STREQ(peerStateText(9), "");
  EXPECT_EQ(peerTypeText(0), "普通");
  EXPECT_EQ(peerTypeText(1), "保留");
  EXPECT_EQ(peerTypeText(6), "组内 | 多播");
  EXPECT_EQ(peerTypeText(7), "保留 | 组内 | 多播");
  EXPECT_EQ(peerTypeText(8), "普通");
  EXPECT_EQ(detailAddressText(0xC0A80A05, 6101), "192.168.10.5:6101");
}

class DetailTreeTest : public ::testing::Test {
 protected:
  // The figures of a channel as each tick takes them, its item made as at
  // its login. The refresh gets every channel's figures in the order made.
  ChannelFigures& loggedIn(uint16_t port, uint32_t id) {
    ChannelFigures& ch = withoutItem(port);
    ch.peerId = id;
    DetailTree::addChannel(view_, DetailTree::channelRecord(ch));
    return ch;
  }
  ChannelFigures& withoutItem(uint16_t port) {
    ChannelFigures& ch = channels_.emplace_back();
    ch.object = identity();
    ch.server = asio::ip::tcp::endpoint(asio::ip::make_address_v4("192.0.2.1"), port);
    return ch;
  }
  // A connected group peer at the end of ch's table; its index there.
  std::size_t peer(ChannelFigures& ch, uint32_t id, uint32_t ip, uint16_t port, uint32_t downRate = 0,
                   uint32_t upRate = 0) {
    PeerFigures p;
    p.object = identity();
    p.id = id;
    p.ip = ip;
    p.port = port;
    p.kind = P2PPeer::kInGroup;
    p.state = P2PPeer::kConnected;
    p.downRate = downRate;
    p.downTotal = downRate * 10;
    p.upRate = upRate;
    p.upTotal = upRate * 10;
    ch.peers.push_back(p);
    return ch.peers.size() - 1;
  }
  // A channel's or a peer's object: only its address counts.
  const void* identity() { return &identities_.emplace_back(); }
  FakeDetailView::Node* root(std::size_t i = 0) { return view_.node(view_.roots().at(i)); }
  std::vector<FakeDetailView::Node*> kids(std::size_t i = 0) {
    std::vector<FakeDetailView::Node*> nodes;
    for (auto item : view_.children(view_.roots().at(i))) nodes.push_back(view_.node(item));
    return nodes;
  }
  void refresh() {
    DetailTree::refresh(std::vector<ChannelFigures>(channels_.begin(), channels_.end()), view_);
    DetailTree::refillSelection(view_);
  }

  std::deque<ChannelFigures> channels_;
  std::deque<char> identities_;
  FakeDetailView view_;
};

TEST_F(DetailTreeTest, ChannelItemAndItsNineteenRows) {
  ChannelFigures& ch = loggedIn(6101, 0x10000042);
  ASSERT_EQ(view_.roots().size(), 1u);
  EXPECT_EQ(root()->text, "[192.0.2.1:6101]");
  EXPECT_EQ(root()->image, 3);

  ch.linkDownRate = 100;
  ch.linkDownTotal = 2048;
  ch.linkUpRate = 1536;
  ch.linkUpTotal = 1048576;
  ch.recvPackets = 77;
  ch.repairPackets = 3;
  ch.mcUpRate = 5;
  ch.mcUpTotal = 1073741824;
  StreamFigures& stream = ch.firstStream.emplace();
  stream.nextSeq = 120;
  stream.maxSeq = 123;
  stream.latePackRate = 17;
  stream.dataRetryTime = 3;
  peer(ch, 0x10000050, 0x7F000002, 5001, 300, 40);

  view_.select(view_.roots()[0]);
  DetailTree::showSelection(view_);
  refresh();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"节点 ID", "268435522"},      {"连接地址", "192.0.2.1:6101"}, {"节点数", "1"},
      {"接收包数", "77"},             {"补包数", "3"},                {"实时节省率", "75.00%"},
      {"总节省率", "59.43%"},         {"P2S 下载速度", "100 B/s"},    {"P2S 上传速度", "1.50 K/s"},
      {"P2S 下载总量", "2.00 K"},     {"P2S 上传总量", "1.00 M"},     {"P2P 下载速度", "300 B/s"},
      {"P2P 上传速度", "40 B/s"},     {"P2P 下载总量", "2.93 K"},     {"P2P 上传总量", "400 B"},
      {"多播上传速度", "5 B/s"},      {"多播上传总量", "1.00 G"},     {"NextSeq/MaxSeq", "120/123"},
      {"LatePackRate/DataRetryTime", "17/3"}};
  ASSERT_EQ(view_.rows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(view_.rows[i].label, expected[i].first) << i;
    EXPECT_EQ(view_.rows[i].value, expected[i].second) << i;
  }
  // Colours are 0x00BBGGRR: the identity rows, then counts, server, peers, stream.
  EXPECT_EQ(view_.rows[0].colour, 0xB4FFFFu);
  EXPECT_EQ(view_.rows[2].colour, 0xFFB4B4u);
  EXPECT_EQ(view_.rows[7].colour, 0xFFFFB4u);
  EXPECT_EQ(view_.rows[11].colour, 0xB4B4B4u);
  EXPECT_EQ(view_.rows[18].colour, 0xB4FFB4u);

  stream.latePackRate = 80;  // the stream's retry time stops at 5 s
  stream.dataRetryTime = 5;
  refresh();
  EXPECT_EQ(view_.value("LatePackRate/DataRetryTime"), "80/5");

  // Fast repair: the wait in use, in milliseconds (the first wait, then
  // the learned one).
  stream.fastRepair = true;
  stream.repairWaitMs = 100;
  refresh();
  EXPECT_EQ(view_.value("LatePackRate/DataRetryTime"), "80/100ms");
  stream.repairWaitMs = 36;
  refresh();
  EXPECT_EQ(view_.value("LatePackRate/DataRetryTime"), "80/36ms");
}

TEST_F(DetailTreeTest, PeerItemsFollowThePeerTable) {
  ChannelFigures& ch = loggedIn(6101, 0x10000001);
  const std::size_t server = peer(ch, 0x00000100, 0x7F000001, 7000, 10);
  const std::size_t lastServerNode = peer(ch, 0x10000000, 0x7F000001, 7001);
  const std::size_t client = peer(ch, 0x10000010, 0x7F000002, 5000, 20, 5);
  peer(ch, 0x10000011, 0, 5000, 1000);            // known by id only
  peer(ch, 0x10000012, 0x7F000003, 0, 1000);      // no port yet
  refresh();

  // Items in id order; 0x10000000 is the last id of a server node.
  auto items = kids();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->text, "[127.0.0.1:7000]");
  EXPECT_EQ(items[0]->image, 0);
  EXPECT_EQ(items[1]->text, "[127.0.0.1:7001]");
  EXPECT_EQ(items[1]->image, 0);
  EXPECT_EQ(items[2]->text, "[127.0.0.2:5000]");
  EXPECT_EQ(items[2]->image, 1);
  items.erase(items.begin() + 1);
  ch.peers[lastServerNode].state = P2PPeer::kDisconnected;
  const ChannelStats& stats = root()->record->channelStats;
  EXPECT_EQ(stats.peerCount, 5u);  // counted, shown or not
  EXPECT_EQ(stats.p2pDownRate, 30u);
  EXPECT_EQ(stats.p2pUpRate, 5u);
  EXPECT_EQ(stats.p2pDownTotal, 300u);

  // Timed out: the client's image changes, the server node's never does;
  // a new address keeps the item and changes its text only.
  ch.peers[client].state = P2PPeer::kKeepaliveTimeout;
  ch.peers[server].state = P2PPeer::kKeepaliveTimeout;
  ch.peers[client].ip = 0x0A000009;
  ch.peers[client].port = 5010;
  refresh();
  items = kids();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1]->image, 0);
  items.erase(items.begin() + 1);
  EXPECT_EQ(items[0]->image, 0);
  EXPECT_EQ(items[1]->image, 2);
  EXPECT_EQ(items[1]->text, "[10.0.0.9:5010]");
  EXPECT_EQ(items[1]->record->address, "10.0.0.9:5010");

  view_.select(items[1]);
  DetailTree::showSelection(view_);
  ASSERT_EQ(view_.rows.size(), 8u);
  EXPECT_EQ(view_.value("节点 ID"), "268435472");
  EXPECT_EQ(view_.value("节点状态"), "KEEPALIVE 超时");
  EXPECT_EQ(view_.value("节点类型"), "组内");
  EXPECT_EQ(view_.value("下载总量"), "200 B");
  view_.select(items[0]);
  DetailTree::showSelection(view_);
  EXPECT_EQ(view_.value("节点 ID"), "256 (服务器节点)");
  view_.select(kids()[1]);
  DetailTree::showSelection(view_);
  EXPECT_EQ(view_.value("节点 ID"), "268435456 (服务器节点)");

  // A steady table makes no tree changes at all.
  const unsigned before = view_.operations;
  refresh();
  EXPECT_EQ(view_.operations, before);

  ch.peers[client].state = P2PPeer::kConnected;
  refresh();
  EXPECT_EQ(kids()[2]->image, 1);
}

TEST_F(DetailTreeTest, LastPeerLeavingTheSelectedChannel) {
  ChannelFigures& ch = loggedIn(6101, 0x10000001);
  peer(ch, 0x10000010, 0x7F000002, 5000, 2048, 1024);
  refresh();
  view_.select(view_.roots()[0]);
  DetailTree::showSelection(view_);
  EXPECT_EQ(view_.value("P2P 下载速度"), "2.00 K/s");

  ch.peers.clear();  // the peer left the table
  refresh();
  EXPECT_TRUE(kids().empty());
  EXPECT_EQ(view_.value("节点数"), "0");
  EXPECT_EQ(view_.value("P2P 下载速度"), "0 B/s");
  EXPECT_EQ(view_.value("P2P 上传总量"), "0 B");
  EXPECT_EQ(view_.value("实时节省率"), "0%");
}

TEST_F(DetailTreeTest, APeerWithANewIdAtTheSameObjectGetsAFreshItem) {
  ChannelFigures& ch = loggedIn(6101, 0x10000001);
  const std::size_t p = peer(ch, 0x10000010, 0x7F000002, 5000);
  refresh();
  FakeDetailView::Node* first = kids().at(0);
  // A peer made where a dropped one was (same address in memory) is
  // another peer, even with nothing else changed.
  ch.peers[p].id = 0x00000020;
  refresh();
  ASSERT_EQ(kids().size(), 1u);
  EXPECT_EQ(kids()[0]->record->id, 0x20u);
  EXPECT_EQ(kids()[0]->image, 0);
  EXPECT_NE(kids()[0], first);
}

TEST_F(DetailTreeTest, ChannelsComeAndGo) {
  ChannelFigures& a = loggedIn(6101, 0x10000001);
  ChannelFigures& b = loggedIn(6102, 0x10000002);
  peer(a, 0x10000010, 0x7F000002, 5000);
  peer(b, 0x10000011, 0x7F000003, 5000);
  refresh();
  ASSERT_EQ(view_.roots().size(), 2u);

  // A second login keeps the one item and takes the new id.
  a.peerId = 0x10000077;
  DetailTree::addChannel(view_, DetailTree::channelRecord(a));
  ASSERT_EQ(view_.roots().size(), 2u);
  EXPECT_EQ(root(0)->record->id, 0x10000077u);

  // A channel without an item is left alone by the refresh.
  peer(withoutItem(6103), 0x10000012, 0x7F000004, 5000);
  refresh();
  EXPECT_EQ(view_.roots().size(), 2u);

  view_.select(view_.roots()[1]);
  DetailTree::showSelection(view_);
  DetailTree::removeChannel(view_, a.object);
  ASSERT_EQ(view_.roots().size(), 1u);
  EXPECT_EQ(root()->text, "[192.0.2.1:6102]");
  EXPECT_EQ(view_.rows.size(), 19u);  // another item stays selected

  DetailTree::removeChannel(view_, &view_);  // no such channel
  DetailTree::removeChannel(view_, b.object);
  EXPECT_TRUE(view_.roots().empty());
  EXPECT_TRUE(view_.rows.empty());
}

TEST_F(DetailTreeTest, AFailedInsertKeepsNothing) {
  ChannelFigures& ch = loggedIn(6101, 0x10000001);
  peer(ch, 0x10000010, 0x7F000002, 5000);
  view_.failInserts = true;
  refresh();
  DetailTree::addChannel(view_, DetailTree::channelRecord(loggedIn(6102, 2)));
  EXPECT_TRUE(kids().empty());
  EXPECT_EQ(view_.roots().size(), 1u);
  view_.failInserts = false;
  refresh();
  EXPECT_EQ(kids().size(), 1u);
}

}  // namespace
