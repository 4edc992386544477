// Where a data packet is passed on to: route rules over the peer table.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "mesh/P2PPassOn.h"
#include "mesh/P2PPeer.h"
#include "mesh/P2PPeerList.h"
#include "mesh/P2PRoute.h"
#include "metrics/RateCounter.h"

namespace {

using How = PassOnTarget::How;
using Step = std::pair<How, uint32_t>;
using Steps = std::vector<Step>;

// Has two meanings by position: as a rule's source it matches any source, as its target it stands
// for all group peers.
constexpr uint32_t kAll = P2PRoute::kAnyPeer;
constexpr uint32_t kNode = 0x00000100;
// Group peers in id order: A and D unicast, B and C behind the LAN group,
// E timed out, F behind the group and not connected yet.
constexpr uint32_t kA = 0x10000001, kB = 0x10000002, kC = 0x10000003, kD = 0x10000004;
constexpr uint32_t kE = 0x10000005, kF = 0x10000006;
// Never added to the peer table, so a rule that names it finds no peer.
constexpr uint32_t kUnlisted = 0x10000099;
constexpr uint32_t kSource = 0x10000007;

constexpr uint8_t kGroup = P2PPeer::kInGroup;
constexpr uint8_t kGroupMc = P2PPeer::kInGroup | P2PPeer::kMulticast;

// The peer table is built once and shared; each case gets its own rules. In the first case A and D
// are sent to directly, B takes the one group send and C is marked as reached by it. E and F are
// left out because they are not connected, the node because it is not in the group.
TEST(PassOn, TargetsOfAPacket) {
  RateCounter rates;
  P2PPeerList peers(rates);
  const struct {
    uint32_t id;
    uint8_t type;
    uint8_t state;
  } rows[] = {
      {kNode, 0, P2PPeer::kConnected},
      {kA, kGroup, P2PPeer::kConnected},
      {kB, kGroupMc, P2PPeer::kConnected},
      {kC, kGroupMc, P2PPeer::kConnected},
      {kD, kGroup, P2PPeer::kConnected},
      {kE, kGroup, P2PPeer::kConnectTimeout},
      {kF, kGroupMc, P2PPeer::kConnecting},
  };
  // The state is set directly, without hello exchanges. Address and port are the same for all
  // rows, since the targets are told apart by id and nothing is sent.
  for (const auto& r : rows) peers.addPeer(r.id, 0x7F000001, 7000, r.type, 0).second->state_ = r.state;

  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> rules;
    uint32_t source;
    // True when the packet itself came through the group: B then turns from a group send into a
    // reached peer, so the packet is not sent to the group again.
    bool viaGroup;
    Steps steps;
  };
  const Case cases[] = {
      {"every connected group peer, one group send at the first behind the group",
       {{kSource, kAll}},
       kSource,
       false,
       {{How::Unicast, kA}, {How::Group, kB}, {How::Reached, kC}, {How::Unicast, kD}}},
      {"came through the group: no group send",
       {{kSource, kAll}},
       kSource,
       true,
       {{How::Unicast, kA}, {How::Reached, kB}, {How::Reached, kC}, {How::Unicast, kD}}},
      {"server data to every group peer",
       {{P2PRoute::kServerSource, kAll}},
       P2PRoute::kServerSource,
       false,
       {{How::Unicast, kA}, {How::Group, kB}, {How::Reached, kC}, {How::Unicast, kD}}},
      {"an all-peers rule among id rules stands alone",
       {{kSource, kA}, {kSource, kAll}, {kSource, kD}},
       kSource,
       false,
       {{How::Unicast, kA}, {How::Group, kB}, {How::Reached, kC}, {How::Unicast, kD}}},
      {"an id rule sends to the listed peer whatever its state and kind",
       {{kSource, kE}, {kSource, kB}, {kSource, kNode}},
       kSource,
       false,
       {{How::Unicast, kE}, {How::Unicast, kB}, {How::Unicast, kNode}}},
      {"a peer named by two rules is sent to twice",
       {{kSource, kA}, {kAll, kA}},
       kSource,
       false,
       {{How::Unicast, kA}, {How::Unicast, kA}}},
      {"any-source rules merged with the source's in rule order",
       {{kAll, kD}, {kSource, kA}, {kAll, kC}},
       kSource,
       false,
       {{How::Unicast, kD}, {How::Unicast, kA}, {How::Unicast, kC}}},
      {"an unlisted target gets nothing", {{kSource, kUnlisted}, {kSource, kA}}, kSource, false, {{How::Unicast, kA}}},
      {"rules of another source do not apply", {{kA, kD}, {kA, kAll}}, kSource, false, {}},
      {"empty table", {}, kSource, false, {}},
  };
  // One vector for every case, as the channel keeps one: each call replaces
  // what the one before left.
  std::vector<PassOnTarget> out;
  // Rules are added in the order written, and the steps are compared in order too, so a merge that
  // grouped any-source rules apart from the source's own would fail.
  for (const Case& c : cases) {
    P2PRoute routes;
    for (const auto& rule : c.rules) routes.addRoute(rule.first, rule.second);
    passOnTargets(routes, peers, c.source, c.viaGroup, out);
    Steps got;
    for (const PassOnTarget& t : out) {
      got.emplace_back(t.how, t.peer->id_);
      // The target must point at the table's own peer object; a copy with the same id would pass
      // the step comparison but not this one.
      EXPECT_EQ(t.peer, peers.findPeer(t.peer->id_).get()) << c.name;
    }
    EXPECT_EQ(got, c.steps) << c.name;
  }
}

}  // namespace
