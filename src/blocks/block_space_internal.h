// What the two halves of BlockSpace share: the equireplicate state
// (block_space.cc) and the state with a replication per treatment
// (block_space_unequal.cc) index, poll and update alike. Included only by
// those two files, after support/fp_contract.h, so the update below keeps
// the same bits in both.
#ifndef TRELLBIX_BLOCKS_BLOCK_SPACE_INTERNAL_H_
#define TRELLBIX_BLOCKS_BLOCK_SPACE_INTERNAL_H_

#include <cstddef>
#include <limits>

#include "blocks/block_space.h"
#include "linalg/rank_updates.h"
#include "support/budget.h"

namespace trellbix {
namespace block_space_internal {

inline std::size_t at(int i, int j, int cols) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) +
         static_cast<std::size_t>(j);
}

// Running maximum that passes over NaN entries (a NaN fails the comparison).
inline void raise_to(double& worst, double e) {
  if (e > worst) worst = e;
}

// One step of a long loop: polls the pacer, if any, at its cadence.
inline bool go_on(Pacer* pacer, double units) {
  return pacer == nullptr || pacer->tick(units);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The work units of one access that misses the cache, as the symmetric
// fills of a refresh make them: at b in the thousands a fill of b^2 such
// accesses runs for most of a second, and counted as one unit each it would
// meet the pacer only once or twice.
constexpr double kStridedUnits = 16;

// The b x b inverse after an accepted exchange (Woodbury for the rank-2
// change): M += ey y y' + gz z z' + f (y z' + z y'), each entry summed in
// this order.
// (The loop runs on the processor's widest vectors: it streams b^2 doubles.)
inline void woodbury_update(double* inverse, const double* y, const double* z,
                            int b, double ey, double gz, double f) {
  rank2_symmetric_update(inverse, y, z, b, ey, gz, f);
}

// Treatment t's blocks are treatment_blocks[list_begin(t) ..
// list_begin(t + 1) - 1], whichever the replication.
inline int list_begin(const BlockSpace& s, int t) {
  return s.unequal ? s.first[t] : t * s.r;
}
inline int replication_of(const BlockSpace& s, int t) {
  return s.unequal ? s.replication[t] : s.r;
}

// g and g_own from the inverse: g at (x, t) is the sum of M at (x_s, x)
// over t's blocks x_s, in list order from zero, divided by r_t. Runs after
// a new inverse is in place, so only an interrupt can end it.
void rebuild_cache(BlockSpace& s);

// The largest |g - (what rebuild_cache would compute)|; NaN when the pacer
// stops it.
double cache_drift(const BlockSpace& s, Pacer* pacer);

// The cache after an accepted exchange of t1 in b1 with t2 in b2, once the
// inverse is updated: g at (x, i) += z_x cz_i + y_x cy_i (cz and cy in the
// space's scratch, filled by the caller from the cache as it was), then g at
// (x, t1) += d_x / r1 and at (x, t2) -= d_x / r2, d_x = M(b2, x) - M(b1, x)
// of the new inverse, and g_own alike. Call before the lists change and
// follow with own_after_exchange once they have.
void update_cache(BlockSpace& s, int t1, int b1, int t2, int b2, int r1, int r2,
                  const double* z, const double* y);
void own_after_exchange(BlockSpace& s, int t1, int t2);

}  // namespace block_space_internal
}  // namespace trellbix

#endif  // TRELLBIX_BLOCKS_BLOCK_SPACE_INTERNAL_H_
