#pragma once
// The forwarding rules a channel gets from the server: for data received
// from a source, the peers to pass it on to.
//
// Source 0 stands for the server; 0x10000000 for any source as a source,
// and for every connected group peer as a target.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class P2PRoute : public std::enable_shared_from_this<P2PRoute> {
 public:
  static constexpr uint32_t kServerSource = 0;
  static constexpr uint32_t kAnyPeer = 0x10000000;

  P2PRoute() = default;
  virtual ~P2PRoute() = default;
  P2PRoute(const P2PRoute&) = delete;
  P2PRoute& operator=(const P2PRoute&) = delete;

  /// Appends the rule unless the same one is present.
  void addRoute(uint32_t source, uint32_t target);
  /// Removes the rule if present.
  void delRoute(uint32_t source, uint32_t target);
  void clearRoutes() { routes_.clear(); }

  /// The targets for data from source, in rule order; a target named by two
  /// matching rules comes twice. A matching rule whose target is kAnyPeer
  /// makes the result that one target alone.
  std::vector<uint32_t> getTargets(uint32_t source) const;

  /// (source, target), in insertion order.
  std::vector<std::pair<uint32_t, uint32_t>> routes_;
};
