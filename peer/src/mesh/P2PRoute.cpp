#include "mesh/P2PRoute.h"

#include <algorithm>

void P2PRoute::addRoute(uint32_t source, uint32_t target) {
  const std::pair<uint32_t, uint32_t> rule(source, target);
  if (std::find(routes_.begin(), routes_.end(), rule) == routes_.end()) routes_.push_back(rule);
}

void P2PRoute::delRoute(uint32_t source, uint32_t target) {
  const std::pair<uint32_t, uint32_t> rule(source, target);
  auto it = std::find(routes_.begin(), routes_.end(), rule);
  if (it != routes_.end()) routes_.erase(it);
}

std::vector<uint32_t> P2PRoute::getTargets(uint32_t source) const {
  std::vector<uint32_t> targets;
  for (const auto& rule : routes_) {
    if (rule.first != source && rule.first != kAnyPeer) continue;
    if (rule.second == kAnyPeer) return {kAnyPeer};
    targets.push_back(rule.second);
  }
  return targets;
}
