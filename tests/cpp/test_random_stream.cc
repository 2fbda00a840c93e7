// Simulation streams: the standard MT19937-64 sequence and the map to (0, 1).
#include <gtest/gtest.h>

#include <cstdint>

#include "support/random_stream.h"

namespace trellbix {
namespace {

TEST(RandomStream, StandardCheckValues) {
  SimulationStream s = make_stream(5489);
  EXPECT_EQ(s(), UINT64_C(14514284786278117030));
  // One word is already drawn, so skipping 9998 makes the next the 10000th, the output the C++
  // standard fixes for this default seed.
  s.discard(9998);
  EXPECT_EQ(s(), UINT64_C(9981545732273789042));
}

TEST(RandomStream, UniformKeepsTheTop52BitsAndAvoidsTheEnds) {
  // (2k + 1) / 2^53 exactly.
  EXPECT_EQ(uniform_from_word(0), 0x1p-53);
  EXPECT_EQ(uniform_from_word(UINT64_MAX), 1.0 - 0x1p-53);
  EXPECT_EQ(uniform_from_word(UINT64_C(0xFFF)), 0x1p-53);  // low bits dropped
  // Dropping 12 bits leaves k = 2^51, so (2^52 + 1) / 2^53 lands just above one half.
  EXPECT_EQ(uniform_from_word(UINT64_C(1) << 63), 0.5 + 0x1p-53);
  SimulationStream s = make_stream(5489);
  EXPECT_EQ(next_uniform(s), 0.7868209548678019);
}

TEST(RandomStream, NegativeSeedsAreSignExtended) {
  SimulationStream a = make_stream(-1);
  // Sign extension turns -1 into 64 one bits; zero-extending a 32-bit -1 would seed 2^32 - 1
  // instead.
  SimulationStream b(UINT64_MAX);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a(), b());
}

}  // namespace
}  // namespace trellbix
