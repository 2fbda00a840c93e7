// Cholesky-based SPD kernels with fixed summation orders.
//
// The factor is computed row by row (L lower triangular, row-major scratch),
// the inverse of L by forward substitution into W = (L^-1)', and the inverse
// of A as W W'. No pivoting: the matrices are information matrices made
// nonsingular by a constant term, and a pivot that has lost all but a
// billionth of its diagonal means a (nearly) disconnected design, which the
// caller handles.
#include "linalg/spd.h"

#include <cfloat>
#include <cmath>
#include <cstddef>

namespace trellbix {

namespace {

inline std::size_t at(int i, int j, int n) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(n) +
         static_cast<std::size_t>(j);
}

inline bool finite_pivot(double p) { return std::fabs(p) <= DBL_MAX; }

// Inverse kernels: a pivot that is not finite, or that is at most 1e-9 of the
// entry's own diagonal, counts as zero.
inline bool inverse_pivot_ok(double p, double diagonal) {
  return finite_pivot(p) && !(p <= 1e-9 * std::fabs(diagonal));
}

// Factor kernels: only a pivot that is not finite or not positive is refused.
inline bool factor_pivot_ok(double p) { return finite_pivot(p) && p > 0; }

// Lower Cholesky factor of `a` (upper triangle read) into `l`, sums by dot8.
template <bool kRelativeTest>
bool factor8(const std::vector<double>& a, int n, std::vector<double>& l,
             double& log_det) {
  for (int i = 0; i < n; ++i) {
    const double* li = &l[at(i, 0, n)];
    const double diagonal = a[at(i, i, n)];
    const double p = diagonal - dot8(li, li, i);
    const bool ok =
        kRelativeTest ? inverse_pivot_ok(p, diagonal) : factor_pivot_ok(p);
    if (!ok) return false;
    const double lii = std::sqrt(p);
    l[at(i, i, n)] = lii;
    log_det = (std::log(lii) + std::log(lii)) + log_det;
    for (int j = i + 1; j < n; ++j) {
      l[at(j, i, n)] = (a[at(i, j, n)] - dot8(&l[at(j, 0, n)], li, i)) / lii;
    }
  }
  return true;
}

}  // namespace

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

bool spd_inverse8(std::vector<double>& a, int n, double& log_det) {
  log_det = 0;
  if (n <= 0) return true;
  const std::size_t size = at(n, 0, n);
  std::vector<double> l(size, 0.0);
  if (!factor8<true>(a, n, l, log_det)) return false;

  std::vector<double> w(size, 0.0);
  for (int r = 0; r < n; ++r) {
    double* wr = &w[at(r, 0, n)];
    wr[r] = 1.0 / l[at(r, r, n)];
    for (int k = 1; k <= n - 1 - r; ++k) {
      const int c = r + k;
      wr[c] = -dot8(&l[at(c, r, n)], &wr[r], k) / l[at(c, c, n)];
    }
  }
  for (int k = 0; k < n; ++k) {
    const double* wk = &w[at(k, k, n)];
    for (int t = 0; t <= k; ++t) {
      const double value = dot8(wk, &w[at(t, k, n)], n - k);
      a[at(t, k, n)] = value;
      a[at(k, t, n)] = value;
    }
  }
  return true;
}

bool spd_inverse(std::vector<double>& a, int n, double& log_det) {
  log_det = 0;
  if (n <= 0) return true;
  const std::size_t size = at(n, 0, n);
  std::vector<double> l(size, 0.0);
  for (int i = 0; i < n; ++i) {
    const double diagonal = a[at(i, i, n)];
    double p = diagonal;
    for (int k = 0; k < i; ++k) p -= l[at(i, k, n)] * l[at(i, k, n)];
    if (!inverse_pivot_ok(p, diagonal)) return false;
    const double lii = std::sqrt(p);
    l[at(i, i, n)] = lii;
    log_det = (std::log(lii) + std::log(lii)) + log_det;
    for (int j = i + 1; j < n; ++j) {
      double s = a[at(i, j, n)];
      for (int k = 0; k < i; ++k) s -= l[at(j, k, n)] * l[at(i, k, n)];
      l[at(j, i, n)] = s / lii;
    }
  }

  std::vector<double> w(size, 0.0);
  for (int r = 0; r < n; ++r) {
    w[at(r, r, n)] = 1.0 / l[at(r, r, n)];
    for (int c = r + 1; c < n; ++c) {
      double s = 0;
      for (int m = r; m < c; ++m) s -= l[at(c, m, n)] * w[at(r, m, n)];
      w[at(r, c, n)] = s / l[at(c, c, n)];
    }
  }
  for (int k = 0; k < n; ++k) {
    for (int t = 0; t <= k; ++t) {
      double s = 0;
      for (int c = k; c < n; ++c) s += w[at(k, c, n)] * w[at(t, c, n)];
      a[at(t, k, n)] = s;
      a[at(k, t, n)] = s;
    }
  }
  return true;
}

bool spd_cholesky8(const std::vector<double>& a, int n, double& log_det) {
  log_det = 0;
  if (n <= 0) return true;
  std::vector<double> l(at(n, 0, n), 0.0);
  return factor8<false>(a, n, l, log_det);
}

bool spd_cholesky(double* a, int n) {
  for (int i = 0; i < n; ++i) {
    double p = a[at(i, i, n)];
    for (int m = 0; m < i; ++m) p -= a[at(m, i, n)] * a[at(m, i, n)];
    if (!factor_pivot_ok(p)) return false;
    const double uii = std::sqrt(p);
    a[at(i, i, n)] = uii;
    for (int l = i + 1; l < n; ++l) {
      double s = a[at(i, l, n)];
      for (int m = 0; m < i; ++m) s -= a[at(m, l, n)] * a[at(m, i, n)];
      a[at(i, l, n)] = s / uii;
    }
  }
  return true;
}

}  // namespace trellbix
