// What the two halves of BlockSpace share: the equireplicate state
// (block_space.cc) and the state with a replication per treatment
// (block_space_unequal.cc) index, poll and update alike. Included only by
// those two files, after support/fp_contract.h, so the update below keeps
// the same bits in both.
#ifndef TRELLBIX_BLOCKS_BLOCK_SPACE_INTERNAL_H_
#define TRELLBIX_BLOCKS_BLOCK_SPACE_INTERNAL_H_

#include <cstddef>
#include <limits>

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
inline void woodbury_update(double* inverse, const double* y, const double* z,
                            int b, double ey, double gz, double f) {
  for (int i = 0; i < b; ++i) {
    double* row = &inverse[at(i, 0, b)];
    const double yi = y[i];
    const double zi = z[i];
    for (int j = 0; j < b; ++j) {
      row[j] = ((y[j] * ey) * yi +
                (((z[j] * gz) * zi) + ((y[j] * zi + z[j] * yi) * f))) +
               row[j];
    }
  }
}

}  // namespace block_space_internal
}  // namespace trellbix

#endif  // TRELLBIX_BLOCKS_BLOCK_SPACE_INTERNAL_H_
