// The SPD kernels as the engines call them, and dot8, the sum that defines
// the 8-lane results. Small orders go to the plain kernels of
// spd_reference.cc, larger ones to the blocked kernels on the best
// instruction path: the 8-lane kernels of spd_kernels8.cc and the
// term-by-term ones of spd_terms.cc, whose inner loops spd_paths.cc
// instantiates for each path. All of them give the same bits.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "linalg/spd.h"

#include <vector>

#include "linalg/spd_paths.h"
#include "linalg/spd_reference.h"

namespace trellbix {

double dot8(const double* x, const double* y, int m) {
  if (m < 8) {
    double s = 0;
    for (int k = 0; k < m; ++k) s += x[k] * y[k];
    return s;
  }
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
  const int blocks = m / 8;
  for (int b = 0; b < blocks; ++b) {
    const double* xb = x + 8 * b;
    const double* yb = y + 8 * b;
    s0 += xb[0] * yb[0];
    s1 += xb[1] * yb[1];
    s2 += xb[2] * yb[2];
    s3 += xb[3] * yb[3];
    s4 += xb[4] * yb[4];
    s5 += xb[5] * yb[5];
    s6 += xb[6] * yb[6];
    s7 += xb[7] * yb[7];
  }
  double s = ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
  for (int k = 8 * blocks; k < m; ++k) s += x[k] * y[k];
  return s;
}

// Below this order the set-up of the blocked kernels costs more than it
// saves, and the plain kernels give the same bits anyway.
constexpr int kBlockedFrom = 64;

bool spd_inverse8(std::vector<double>& a, int n, double& log_det,
                  const KernelCheck* check) {
  if (n < kBlockedFrom) return reference::spd_inverse8(a, n, log_det);
  return spd_paths::inverse8(spd_paths::best(), a, n, log_det, check);
}

bool spd_inverse(std::vector<double>& a, int n, double& log_det,
                 const KernelCheck* check) {
  if (n < kBlockedFrom) return reference::spd_inverse(a, n, log_det);
  return spd_paths::inverse(spd_paths::best(), a, n, log_det, check);
}

bool spd_cholesky8(const std::vector<double>& a, int n, double& log_det,
                   const KernelCheck* check) {
  if (n < kBlockedFrom) return reference::spd_cholesky8(a, n, log_det);
  return spd_paths::cholesky8(spd_paths::best(), a, n, log_det, check);
}

bool spd_cholesky(double* a, int n, const KernelCheck* check) {
  if (n < kBlockedFrom) return reference::spd_cholesky(a, n);
  return spd_paths::cholesky(spd_paths::best(), a, n, check);
}

}  // namespace trellbix
