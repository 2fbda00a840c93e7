// Cholesky-based inverses and log-determinants of symmetric positive definite
// matrices, with every floating-point sum taken in a fixed order so that a
// design scores the same bits on every run and every machine.
//
// Matrices are flat row-major arrays of order n; only the upper triangle
// (j >= i) is read. A matrix that is not safely positive definite is refused
// with a false result and left as it was (spd_cholesky excepted, which works
// in place). The kernels never throw on a bad matrix.
#pragma once

#include <vector>

namespace trellbix {

// Sum of x[k] * y[k], k = 0 .. m - 1, in eight lanes when m >= 8:
// lane j adds the products 8b + j; the lanes are combined as
// ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)) and the m mod 8 products
// left over are then added one at a time. Below 8 terms, a plain running sum.
double dot8(const double* x, const double* y, int m);

// In-place inverse of the symmetric matrix `a` of order n, with
// log_det = ln det a. Refuses a pivot that is not finite or is at most 1e-9
// of its own diagonal entry. The 8-lane variant sums by dot8, the other term
// by term; they agree to rounding.
bool spd_inverse8(std::vector<double>& a, int n, double& log_det);
bool spd_inverse(std::vector<double>& a, int n, double& log_det);

// log_det = ln det a from the Cholesky factor, a unchanged. Refuses only a
// pivot that is not finite or is <= 0.
bool spd_cholesky8(const std::vector<double>& a, int n, double& log_det);

// The upper triangle of a becomes U with a = U'U; the lower triangle is left
// alone. Same pivot test as spd_cholesky8.
bool spd_cholesky(double* a, int n);

}  // namespace trellbix
