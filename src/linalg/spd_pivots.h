// Which pivots the SPD kernels refuse. The plain kernels and the fast ones
// must refuse the same matrices at the same pivot, so the tests live here
// once for both.
#pragma once

#include <cfloat>
#include <cmath>

namespace trellbix {
namespace spd_detail {

inline bool finite_pivot(double p) { return std::fabs(p) <= DBL_MAX; }

// Inverse kernels: a pivot that is not finite, or that is at most 1e-9 of the
// entry's own diagonal, counts as zero.
inline bool inverse_pivot_ok(double p, double diagonal) {
  return finite_pivot(p) && !(p <= 1e-9 * std::fabs(diagonal));
}

// Factor kernels: only a pivot that is not finite or not positive is refused.
inline bool factor_pivot_ok(double p) { return finite_pivot(p) && p > 0; }

}  // namespace spd_detail
}  // namespace trellbix
