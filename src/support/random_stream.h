// Reproducible streams of uniform random numbers for simulations, independent
// of R's own generator: one standard MT19937-64 engine per stream.
#pragma once

#include <cstdint>
#include <random>

namespace trellbix {

using SimulationStream = std::mt19937_64;

// A seed is sign-extended to 64 bits, so -1 seeds with 2^64 - 1.
inline SimulationStream make_stream(int seed) {
  return SimulationStream(
      static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)));
}

// Keeps the top 52 bits of one 64-bit output: u = (2k + 1) / 2^53 exactly,
// so a draw is never 0 or 1.
inline double uniform_from_word(std::uint64_t y) {
  return (static_cast<double>(y >> 12) + 0.5) * 2.220446049250313e-16;
}

inline double next_uniform(SimulationStream& stream) {
  return uniform_from_word(stream());
}

}  // namespace trellbix
