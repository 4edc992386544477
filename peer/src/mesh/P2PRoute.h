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

  /// Every rule (source, target), in insertion order.
  std::vector<std::pair<uint32_t, uint32_t>> rules() const;

 private:
  static uint64_t keyOf(uint32_t source, uint32_t target) { return (uint64_t{source} << 32) | target; }
  bool has(uint32_t source, uint32_t target) const { return order_.count(keyOf(source, target)) != 0; }

  /// Each rule's place in insertion order, by rule.
  std::unordered_map<uint64_t, uint64_t> order_;
  /// The rules of each source: place → target.
  std::unordered_map<uint32_t, std::map<uint64_t, uint32_t>> bySource_;
  uint64_t nextOrder_ = 0;
};
