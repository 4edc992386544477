/*
 * Keeps each rule in two maps: order_ finds its place by the packed pair, bySource_ lists a
 * source's targets by place. Adding, removing and clearing change both together, because delRoute
 * uses the place found in one to erase from the other. Lookups merge a source's own rules with the
 * any-source ones by place.
 */
#include "mesh/P2PRoute.h"

#include <algorithm>

bool P2PRoute::addRoute(uint32_t source, uint32_t target) {
  const uint64_t key = keyOf(source, target);
  // Tested before the limit, so repeating a rule succeeds even in a full table and keeps its first
  // place.
  if (order_.count(key) != 0) return true;
  if (order_.size() >= kMaxRules) return false;
  const uint64_t place = nextOrder_++;
  order_.emplace(key, place);
  bySource_[source].emplace(place, target);
  return true;
}

void P2PRoute::delRoute(uint32_t source, uint32_t target) {
  auto it = order_.find(keyOf(source, target));
  if (it == order_.end()) return;
  auto rules = bySource_.find(source);
  rules->second.erase(it->second);
  if (rules->second.empty()) bySource_.erase(rules);
  order_.erase(it);
}

void P2PRoute::clearRoutes() {
  order_.clear();
  bySource_.clear();
}

P2PRoute::Matching P2PRoute::matching(uint32_t source) const {
  // The rules for source and those for any source, merged in rule order.
  static const Rules kNone;
  const auto own = bySource_.find(source);
  // For kAnyPeer itself both lists would be the same one, and walk would give each target twice.
  const auto any = source == kAnyPeer ? bySource_.end() : bySource_.find(kAnyPeer);
  Matching m;
  m.own = own == bySource_.end() ? &kNone : &own->second;
  m.any = any == bySource_.end() ? &kNone : &any->second;
  m.anyPeer = has(source, kAnyPeer) || (!m.any->empty() && has(kAnyPeer, kAnyPeer));
  return m;
}

std::vector<uint32_t> P2PRoute::getTargets(uint32_t source) const {
  const Matching m = matching(source);
  std::vector<uint32_t> targets;
  targets.reserve(m.anyPeer ? 1 : m.own->size() + m.any->size());
  auto add = [&targets](uint32_t target) { targets.push_back(target); };
  walk(m, add);
  return targets;
}

std::vector<std::pair<uint32_t, uint32_t>> P2PRoute::rules() const {
  std::vector<std::pair<uint64_t, std::pair<uint32_t, uint32_t>>> placed;
  placed.reserve(order_.size());
  for (const auto& rule : order_)
    placed.push_back({rule.second, {static_cast<uint32_t>(rule.first >> 32), static_cast<uint32_t>(rule.first)}});
  // order_ has no useful iteration order; places are unique, so they alone decide the sort.
  std::sort(placed.begin(), placed.end());
  std::vector<std::pair<uint32_t, uint32_t>> out;
  out.reserve(placed.size());
  for (const auto& p : placed) out.push_back(p.second);
  return out;
}
