#pragma once
// The forwarding rules a channel gets from the server: for data received
// from a source, the peers to pass it on to.
//
// Source 0 stands for the server; kAnyPeer for any source as a source,
// and for every connected group peer as a target.
//
// The server decides how many rules it sends: the table holds at most
// kMaxRules, and adding, removing and finding a rule cost the same however
// many there are. Every packet is passed on by getTargets, whose cost is
// that of the rules for its source (and for any source).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wire/PeerIds.h"

class P2PRoute {
 public:
  static constexpr uint32_t kServerSource = 0;
  static constexpr uint32_t kAnyPeer = kLastServerNodeId;
  static constexpr std::size_t kMaxRules = 4096;

  P2PRoute() = default;
  ~P2PRoute() = default;
  P2PRoute(const P2PRoute&) = delete;
  P2PRoute& operator=(const P2PRoute&) = delete;

  /// Appends the rule unless the same one is present. False when it is new
  /// and the table already holds kMaxRules (nothing changes then).
  bool addRoute(uint32_t source, uint32_t target);
  /// Removes the rule if present.
  void delRoute(uint32_t source, uint32_t target);
  void clearRoutes();
  std::size_t size() const { return order_.size(); }

  /// The targets for data from source, in rule order; a target named by two
  /// matching rules comes twice. A matching rule whose target is kAnyPeer
  /// makes the result that one target alone.
  std::vector<uint32_t> getTargets(uint32_t source) const;
  /// Calls f(target) for each target getTargets lists, in its order,
  /// without building the list.
  template <typename F>
  void forEachTarget(uint32_t source, F&& f) const {
    walk(matching(source), f);
  }

  /// Every rule (source, target), in insertion order.
  std::vector<std::pair<uint32_t, uint32_t>> rules() const;

 private:
  static uint64_t keyOf(uint32_t source, uint32_t target) { return (uint64_t{source} << 32) | target; }
  bool has(uint32_t source, uint32_t target) const { return order_.count(keyOf(source, target)) != 0; }

  using Rules = std::map<uint64_t, uint32_t>;
  /// The rules that apply to data from a source: its own and those for any
  /// source (each possibly empty), or kAnyPeer alone when one of them
  /// targets it.
  struct Matching {
    const Rules* own;
    const Rules* any;
    bool anyPeer;
  };
  Matching matching(uint32_t source) const;
  /// The two rule lists merged in rule order.
  template <typename F>
  static void walk(const Matching& m, F& f) {
    if (m.anyPeer) {
      f(kAnyPeer);
      return;
    }
    auto i = m.own->begin();
    auto j = m.any->begin();
    while (i != m.own->end() || j != m.any->end()) {
      if (j == m.any->end() || (i != m.own->end() && i->first < j->first))
        f((i++)->second);
      else
        f((j++)->second);
    }
  }

  /// Each rule's place in insertion order, by rule.
  std::unordered_map<uint64_t, uint64_t> order_;
  /// The rules of each source: place → target.
  std::unordered_map<uint32_t, Rules> bySource_;
  uint64_t nextOrder_ = 0;
};
