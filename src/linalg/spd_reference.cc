// The plain SPD kernels, kept as the definition of every result of the fast
// kernels (spd_kernels8.cc, spd_terms.cc): the factor row by row (L lower
// triangular, row-major scratch), the inverse of L by forward substitution
// into W = (L^-1)', and the inverse of A as W W', each sum taken alone in
// its fixed order.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "linalg/spd_reference.h"

#include <cmath>
#include <cstddef>

#include "linalg/spd.h"
#include "linalg/spd_pivots.h"

namespace trellbix {
namespace reference {

namespace {

using spd_detail::factor_pivot_ok;
using spd_detail::inverse_pivot_ok;

inline std::size_t at(int i, int j, int n) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(n) +
         static_cast<std::size_t>(j);
}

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

}  // namespace reference
}  // namespace trellbix
