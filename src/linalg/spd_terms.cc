// The term-by-term SPD kernels (spd_inverse, spd_cholesky), equal bit for
// bit to the plain ones of spd_reference.cc. Their sums are products of
// triangular matrices summed in index order; they are computed as blocked
// matrix products whose inner loop runs over the summation index in order,
// with independent sums side by side in vector registers. The factor is
// kept as U = L' and the inverse factor as V = L^-1, so that the side by
// side sums are contiguous in memory. Separate from the 8-lane kernels,
// whose sums are ordered by lanes instead.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "linalg/spd_check_in.h"
#include "linalg/spd_detail.h"
#include "linalg/spd_paths.h"
#include "linalg/spd_pivots.h"
#include "linalg/spd_scratch.h"

namespace trellbix {
namespace spd_detail {

namespace {

// t[i * ldt + j] -= (or +=) the sum over m of x[m * ld + x0 + i] *
// y[m * ld + y0 + j], m ascending from m_begin to m_end, for i < rows and
// j < cols. Structural zeros: with `from_column` the sum of column j starts
// at m = y0 + j (the terms before are zero and may be included, since a sum
// that starts at +0 stays +0 under zero terms); with `from_row` the sum of
// row i starts at m = x0 + i exactly (there the other factor need not be
// finite, so no term is added that the plain kernel does not add).
struct OrderedProduct {
  const double* x;
  const double* y;
  Index ld;
  Index x0;
  Index y0;
  Index rows;
  Index cols;
  Index m_begin;
  Index m_end;
  bool subtract;
  bool from_column;
  bool from_row;
  double* t;
  Index ldt;
};

void product_edge(const OrderedProduct& p, Index i, Index j, Index ri, Index cj,
                  Index m_from, Index m_to) {
  for (Index ii = 0; ii < ri; ++ii) {
    Index m0 = m_from;
    if (p.from_row) m0 = std::max(m0, p.x0 + i + ii);
    for (Index jj = 0; jj < cj; ++jj) {
      double* target = p.t + (i + ii) * p.ldt + j + jj;
      double s = *target;
      for (Index m = m0; m < m_to; ++m) {
        const double term =
            p.x[m * p.ld + p.x0 + i + ii] * p.y[m * p.ld + p.y0 + j + jj];
        s = p.subtract ? s - term : s + term;
      }
      *target = s;
    }
  }
}

bool ordered_product(const InnerLoops& k, const OrderedProduct& p,
                     KernelCheckIn& check_in) {
  const Index kr = k.tile_rows;
  const Index kj = k.tile_cols;
  for (Index jc = 0; jc < p.cols; jc += kColumnChunk) {
    const Index jce = std::min(p.cols, jc + kColumnChunk);
    for (Index mc = p.m_begin; mc < p.m_end; mc += kStepChunk) {
      const Index mce = std::min(p.m_end, mc + kStepChunk);
      for (Index i = 0; i < p.rows; i += kr) {
        const Index ri = std::min(kr, p.rows - i);
        for (Index j = jc; j < jce; j += kj) {
          const Index cj = std::min(kj, jce - j);
          Index mb = mc;
          if (p.from_column) mb = std::max(mb, p.y0 + j);
          if (p.from_row) {
            // The triangle where only some rows of the tile have begun.
            mb = std::max(mb, p.x0 + i);
            const Index full = std::min(mce, p.x0 + i + ri - 1);
            if (mb < full) {
              product_edge(p, i, j, ri, cj, mb, full);
              mb = full;
            }
          }
          if (mb >= mce) continue;
          if (ri == kr && cj == kj) {
            const double* xp = p.x + mb * p.ld + p.x0 + i;
            const double* yp = p.y + mb * p.ld + p.y0 + j;
            double* tp = p.t + i * p.ldt + j;
            if (p.subtract) {
              k.gemm_subtract(xp, yp, p.ld, mce - mb, tp, p.ldt);
            } else {
              k.gemm_add(xp, yp, p.ld, mce - mb, tp, p.ldt);
            }
          } else {
            product_edge(p, i, j, ri, cj, mb, mce);
          }
        }
      }
      if (!check_in.tick(static_cast<double>(p.rows) * (jce - jc) *
                         (mce - mc))) {
        return false;
      }
    }
  }
  return true;
}

// U = L' row by row, upper triangle of u: U_ij = (A_ij - sum_m U_mi U_mj) /
// U_ii with the pivot U_ii^2 = A_ii - sum_m U_mi U_mi, m = 0 .. i - 1 in order.
// Row i of u is written only once its pivot is accepted, so that u may be a
// itself (spd_cholesky): on refusal the rows above hold the factor and the
// rest is as given.
template <bool kRelative>
bool factor_plain(const InnerLoops& k, const double* a, Index n, double* u,
                  double* log_det, KernelCheckIn& check_in) {
  Scratch t(static_cast<std::size_t>(std::min(n, kPanel) * n));
  for (Index i0 = 0; i0 < n; i0 += kPanel) {
    const Index i1 = std::min(n, i0 + kPanel);
    for (Index i = i0; i < i1; ++i) {
      double* ti = t.data() + (i - i0) * n;
      std::fill(ti + i0, ti + i, 0.0);
      std::copy(a + i * n + i, a + i * n + n, ti + i);
    }
    OrderedProduct bulk{u, u,  n,    i0,    i0,    i1 - i0,       n - i0,
                        0, i0, true, false, false, t.data() + i0, n};
    if (!ordered_product(k, bulk, check_in)) return false;
    for (Index i = i0; i < i1; ++i) {
      double* ti = t.data() + (i - i0) * n;
      for (Index m = i0; m < i; ++m) {
        k.row_update(ti + i, u + m * n + i, u[m * n + i], n - i);
      }
      const double diagonal = a[i * n + i];
      const double p = ti[i];
      const bool ok =
          kRelative ? inverse_pivot_ok(p, diagonal) : factor_pivot_ok(p);
      if (!ok) return false;
      const double uii = std::sqrt(p);
      if (log_det != nullptr) {
        *log_det = (std::log(uii) + std::log(uii)) + *log_det;
      }
      double* ui = u + i * n;
      ui[i] = uii;
      for (Index j = i + 1; j < n; ++j) ui[j] = ti[j] / uii;
    }
    const double inside = static_cast<double>(i1 - i0) * (i1 - i0) * (n - i0);
    if (i1 < n && !check_in.tick(inside / 2)) return false;
  }
  return true;
}

// V = L^-1, lower triangular, row-major (row c of V is column c of W):
// V_cc = 1 / L_cc, V_cr = (0 - sum_m L_cm V_mr) / L_cc, m = r .. c - 1 in
// order, with L_cm = U_mc.
bool invert_factor_plain(const InnerLoops& k, const double* u, Index n,
                         double* v, KernelCheckIn& check_in) {
  Scratch t(static_cast<std::size_t>(std::min(n, kPanel) * n));
  for (Index c0 = 0; c0 < n; c0 += kPanel) {
    const Index c1 = std::min(n, c0 + kPanel);
    std::fill(t.begin(), t.end(), 0.0);
    OrderedProduct bulk{u, v,  n,    c0,   0,     c1 - c0,  c0,
                        0, c0, true, true, false, t.data(), n};
    if (!ordered_product(k, bulk, check_in)) return false;
    for (Index c = c0; c < c1; ++c) {
      double* tc = t.data() + (c - c0) * n;
      for (Index m = c0; m < c; ++m) {
        k.row_update(tc, v + m * n, u[m * n + c], m + 1);
      }
      const double lcc = u[c * n + c];
      double* vc = v + c * n;
      for (Index r = 0; r < c; ++r) vc[r] = tc[r] / lcc;
      vc[c] = 1.0 / lcc;
    }
  }
  return true;
}

// A_tk = A_kt = (0 + V_kk V_kt) + V_{k+1,k} V_{k+1,t} + ... for t <= k.
bool inverse_from_v_plain(const InnerLoops& k, const double* v, Index n,
                          double* a, KernelCheckIn& check_in) {
  Scratch t(static_cast<std::size_t>(std::min(n, kPanel) * n));
  for (Index k0 = 0; k0 < n; k0 += kPanel) {
    const Index k1 = std::min(n, k0 + kPanel);
    std::fill(t.begin(), t.end(), 0.0);
    OrderedProduct product{v,  v, n,     k0,    0,    k1 - k0,  k1,
                           k0, n, false, false, true, t.data(), n};
    if (!ordered_product(k, product, check_in)) return false;
    for (Index r = k0; r < k1; ++r) {
      const double* tr = t.data() + (r - k0) * n;
      std::copy(tr, tr + r + 1, a + r * n);  // the upper: mirror_lower()
    }
  }
  mirror_lower(a, n);
  return true;
}

}  // namespace

}  // namespace spd_detail

namespace spd_paths {

using spd_detail::factor_plain;
using spd_detail::Index;
using spd_detail::inner_loops_for;
using spd_detail::InnerLoops;
using spd_detail::inverse_from_v_plain;
using spd_detail::invert_factor_plain;
using spd_detail::KernelCheckIn;
using spd_detail::Scratch;

bool inverse(Path path, std::vector<double>& a, int n, double& log_det,
             const KernelCheck* check, double check_work) {
  log_det = 0;
  if (n <= 0) return true;
  const InnerLoops& k = inner_loops_for(path);
  KernelCheckIn check_in(check, check_work);
  const Index order = n;
  const std::size_t size =
      static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  // Only the upper triangle of U is read; V = L^-1 is read above its
  // diagonal too (as zeros), so it starts zero-filled.
  Scratch u(size);
  if (!factor_plain<true>(k, a.data(), order, u.data(), &log_det, check_in)) {
    return false;
  }
  std::vector<double> v(size, 0.0);
  if (!invert_factor_plain(k, u.data(), order, v.data(), check_in))
    return false;
  u = Scratch();
  if (check == nullptr) {
    return inverse_from_v_plain(k, v.data(), order, a.data(), check_in);
  }
  Scratch result(size);
  if (!inverse_from_v_plain(k, v.data(), order, result.data(), check_in)) {
    return false;
  }
  std::copy(result.begin(), result.end(), a.begin());
  return true;
}

bool cholesky(Path path, double* a, int n, const KernelCheck* check,
              double check_work) {
  if (n <= 0) return true;
  KernelCheckIn check_in(check, check_work);
  return factor_plain<false>(inner_loops_for(path), a, n, a, nullptr, check_in);
}

}  // namespace spd_paths
}  // namespace trellbix
