// What a DEBUG line costs while DEBUG is off: the facade's answer from the
// levels it keeps, beside the backend asked on every call (its root-logger
// look-up and level check; what each line cost before the levels were
// kept), with the root logger at WARN. ns per call and their ratio, per
// round and as min/median/max.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BenchLogging.h"
#include "log/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kCalls = 20000000;
volatile long sink = 0;  // what a line would have printed, so the loop stays

double nsPerCall(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(kCalls);
}

double cached() {
  const Clock::time_point start = Clock::now();
  for (long i = 0; i < kCalls; ++i) LOG_DEBUG("P2PService::handleReceive" << "\t" << "len=" << i);
  return nsPerCall(start);
}

// The same line with the question put to the backend each time.
double asked() {
  const Clock::time_point start = Clock::now();
  for (long i = 0; i < kCalls; ++i)
    if (vlog::detail::backendEnabled(vlog::Level::Debug)) sink = sink + i;
  return nsPerCall(start);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  benchLogging("WARN");
  if (vlog::enabled(vlog::Level::Debug)) {
    std::fprintf(stderr, "DEBUG is on: the logging configuration did not take\n");
    return 1;
  }
  const int rounds = quick ? 1 : 5;
  std::printf("a DEBUG line with DEBUG off (root logger at WARN), %ld calls a round\n", kCalls);
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const double before = asked();
    const double after = cached();
    ratios.push_back(after / before);
    std::printf("  backend asked %6.2f ns a call, kept levels %6.2f ns a call, ratio kept/asked %.3f\n", before, after,
                after / before);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio kept/asked min/median/max: %.3f/%.3f/%.3f\n", ratios.front(), ratios[ratios.size() / 2],
              ratios.back());
  return 0;
}
