// The route table's cost against a plain list of rules searched from the
// start on every add and walked on every lookup: per rule added and per
// packet's lookup at 256 and at 4096 rules (the table's bound), and a server
// that sends 510,000 distinct rules (2000 full messages), of which the table
// takes 4096 and refuses the rest.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "mesh/P2PRoute.h"

namespace {

using Clock = std::chrono::steady_clock;

/// The baseline: rules in insertion order, each add a search of the whole list.
struct RuleList {
  std::vector<std::pair<uint32_t, uint32_t>> rules;
  void add(uint32_t source, uint32_t target) {
    const std::pair<uint32_t, uint32_t> rule(source, target);
    if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(rule);
  }
  std::vector<uint32_t> targets(uint32_t source) const {
    std::vector<uint32_t> out;
    for (const auto& rule : rules) {
      if (rule.first != source && rule.first != P2PRoute::kAnyPeer) continue;
      if (rule.second == P2PRoute::kAnyPeer) return {P2PRoute::kAnyPeer};
      out.push_back(rule.second);
    }
    return out;
  }
};

/// Two rules per source, as a server gives each peer its next hops.
std::pair<uint32_t, uint32_t> ruleAt(uint32_t i) { return {0x10000100 + i / 2, 0x10000100 + (i * 7 + 1) % 5000}; }

double nsSince(Clock::time_point t0, double per) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / per;
}

/// Nanoseconds per add (filling to n rules) and per lookup (every source,
/// several times), for one table kind.
template <typename Add, typename Lookup>
std::pair<double, double> measure(uint32_t n, Add add, Lookup lookup) {
  Clock::time_point t0 = Clock::now();
  for (uint32_t i = 0; i < n; ++i) add(ruleAt(i));
  const double perAdd = nsSince(t0, n);
  const uint32_t rounds = 20;
  std::size_t found = 0;
  t0 = Clock::now();
  for (uint32_t r = 0; r < rounds; ++r)
    for (uint32_t i = 0; i < n; i += 2) found += lookup(ruleAt(i).first);
  const double perLookup = nsSince(t0, static_cast<double>(rounds) * (n / 2));
  if (found == 0) std::printf("(nothing found)\n");
  return {perAdd, perLookup};
}

}  // namespace

int main() {
  std::printf("route table: ns per rule added and per packet's lookup (2 rules a source)\n");
  for (uint32_t n : {256u, static_cast<uint32_t>(P2PRoute::kMaxRules)}) {
    P2PRoute table;
    RuleList list;
    const auto own = measure(
        n, [&](std::pair<uint32_t, uint32_t> r) { table.addRoute(r.first, r.second); },
        [&](uint32_t s) { return table.getTargets(s).size(); });
    const auto base = measure(
        n, [&](std::pair<uint32_t, uint32_t> r) { list.add(r.first, r.second); },
        [&](uint32_t s) { return list.targets(s).size(); });
    std::printf("  %5u rules: add %7.1f ns (list %9.1f, x%.2f)   lookup %6.1f ns (list %9.1f, x%.2f)\n", n, own.first,
                base.first, own.first / base.first, own.second, base.second, own.second / base.second);
  }
  // A server sending 510,000 distinct rules: 4096 taken, the rest refused.
  P2PRoute table;
  std::size_t refused = 0;
  const Clock::time_point t0 = Clock::now();
  for (uint32_t i = 0; i < 510000; ++i) {
    const auto r = ruleAt(i);
    if (!table.addRoute(r.first, r.second)) ++refused;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("  510000 rules sent: %zu held, %zu refused, %.1f ms in all\n", table.size(), refused, ms);
  return 0;
}
