// Cholesky-based inverses and log-determinants of symmetric positive definite
// matrices, with every floating-point sum taken in a fixed order so that a
// design scores the same bits on every run and every machine.
//
// Matrices are flat row-major arrays of order n; only the upper triangle
// (j >= i) is read. A matrix that is not safely positive definite is refused
// with a false result and left as it was (spd_cholesky excepted, which works
// in place). The kernels never throw on a bad matrix.
//
// The kernels are blocked and vectorised for speed, but each sum keeps its
// own order of operations: the results equal those of the plain kernels in
// spd_reference.h bit for bit, on every path (see spd_paths.h).
#pragma once

#include <vector>

namespace trellbix {

// Optional check-in of the O(n^3) kernels, so that a long refresh can be
// interrupted or time-limited. The kernels call keep_going(context) at a
// coarse cadence (between blocks of about 3e7 multiply-adds, never per
// element); a false return abandons the kernel, which then returns false
// exactly as for a refused pivot.
struct KernelCheck {
  bool (*keep_going)(void* context);
  void* context;
};

// Orders from which an inversion runs long enough (a tenth of a second and
// more) to be worth a check-in while it runs. Below it a kernel ends within
// one check-in interval anyway, and is spared the copy that a kernel under a
// check keeps so that stopping leaves its matrix untouched.
constexpr int kCheckedOrder = 1000;

// The check-in to give a kernel of this order: `check` from kCheckedOrder
// on, when it has a context to poll; none otherwise.
inline const KernelCheck* check_for_order(const KernelCheck& check, int order) {
  return check.context != nullptr && order >= kCheckedOrder ? &check : nullptr;
}

// Sum of x[k] * y[k], k = 0 .. m - 1, in eight lanes when m >= 8:
// lane j adds the products 8b + j; the lanes are combined as
// ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)) and the m mod 8 products
// left over are then added one at a time. Below 8 terms, a plain running sum.
double dot8(const double* x, const double* y, int m);

// In-place inverse of the symmetric matrix `a` of order n, with
// log_det = ln det a. Refuses a pivot that is not finite or is at most 1e-9
// of its own diagonal entry. The 8-lane variant sums by dot8, the other term
// by term; they agree to rounding. On refusal (or when `check` says stop) a
// is left untouched and log_det holds a meaningless partial sum.
bool spd_inverse8(std::vector<double>& a, int n, double& log_det,
                  const KernelCheck* check = nullptr);
bool spd_inverse(std::vector<double>& a, int n, double& log_det,
                 const KernelCheck* check = nullptr);

// log_det = ln det a from the Cholesky factor, a unchanged. Refuses only a
// pivot that is not finite or is <= 0.
bool spd_cholesky8(const std::vector<double>& a, int n, double& log_det,
                   const KernelCheck* check = nullptr);

// The upper triangle of a becomes U with a = U'U; the lower triangle is left
// alone. Same pivot test as spd_cholesky8. On refusal at pivot i (or when
// `check` says stop before row i is done) rows 0 .. i - 1 of the upper
// triangle hold the factor and the rest is as given.
bool spd_cholesky(double* a, int n, const KernelCheck* check = nullptr);

}  // namespace trellbix
