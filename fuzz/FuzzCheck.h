#pragma once
// What the fuzz entry points share: the check that stops a run on a broken
// property, and the cut of one input into pieces for the stream parsers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

/// A property that must hold for every input; a failure aborts, which both
/// libFuzzer and the replay report as a crash with this line.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);       \
      std::fflush(stderr);                                                                \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace fuzz {

/// Sizes of pieces that add up to total, taken from the seed bytes in turn
/// (byte b gives b % modulus bytes, so empty feeds are exercised too, but
/// never two in a row); past the seed the sizes repeat.
inline std::vector<std::size_t> pieceSizes(const uint8_t* seed, std::size_t seedLen, std::size_t total,
                                           std::size_t modulus) {
  std::vector<std::size_t> sizes;
  std::size_t left = total;
  for (std::size_t i = 0; left > 0; ++i) {
    std::size_t n = seedLen == 0 ? 1 : static_cast<std::size_t>(seed[i % seedLen]) % modulus;
    if (n == 0 && !sizes.empty() && sizes.back() == 0) n = 1;
    if (n > left) n = left;
    sizes.push_back(n);
    left -= n;
  }
  return sizes;
}

}  // namespace fuzz
