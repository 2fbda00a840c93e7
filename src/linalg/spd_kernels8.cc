// The 8-lane SPD kernels (spd_inverse8, spd_cholesky8), equal bit for bit
// to the plain ones of spd_reference.cc. Each dot8 sum keeps its eight lane
// accumulators as its state (spd_lanes.h). Sums that share an operand are
// advanced together, in chunks of a few hundred terms so that the operands
// stay in cache, and the state is kept between chunks; each sum is then
// finished on its own: its remaining blocks, the combination of the lanes
// and the tail. Separate from the term-by-term kernels, which share no sum
// with these and are blocked differently.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "linalg/spd_check_in.h"
#include "linalg/spd_detail.h"
#include "linalg/spd_lanes.h"
#include "linalg/spd_paths.h"
#include "linalg/spd_pivots.h"
#include "linalg/spd_scratch.h"

namespace trellbix {
namespace spd_detail {

namespace {

// The 8-lane kernels. L is lower triangular, row-major, as in the plain
// kernel; W = (L^-1)' upper triangular, row-major.

// L_ji = (A_ij - dot8(L_j, L_i, i)) / L_ii for j > i, pivots
// p_j = A_jj - dot8(L_j, L_j, j). The pivots are met in order, and the first
// refused one ends the kernel as in the plain kernel.
//
// By panels of kPanel columns: the lane states of the panel's sums start
// with the blocks left of the panel, all together (advance); then the
// panel's columns are finished in order, each group of eight columns first
// taking on the blocks inside the panel that lie left of it, each column
// then its tail. Rows of the diagonal block depend on each other and go one
// after the other; the rows below are independent and go side by side.
//
// The strictly lower part of row j of L starts at rows(j); the diagonal goes
// to diag[j]. (So L can share its matrix with W, or be packed.)
template <bool kRelative, class Rows>
bool factor8(const InnerLoops& k, const double* a, Index n, Rows rows,
             double* diag, double& log_det, KernelCheckIn& check_in) {
  // Lane states; every one is set (fresh or filled) before it is read.
  Scratch acc(static_cast<std::size_t>(std::min(n, kPanel) * kStates * 8));
  for (Index i0 = 0; i0 < n; i0 += kPanel) {
    const Index i1 = std::min(n, i0 + kPanel);
    const Index bulk = i0 / 8;  // i0 is a multiple of 8
    // Lane states of rows q in [q0, q1) and columns [i0, min(i1, end(q))):
    // the blocks left of the panel.
    const auto start = [&](Index q0, Index q1, auto end) {
      if (bulk == 0) {
        std::fill_n(acc.begin(), (q1 - q0) * kStates * 8, 0.0);
        return;
      }
      for (Index b0 = 0; b0 < bulk; b0 += kChunkBlocks) {
        const Index blocks = std::min(kChunkBlocks, bulk - b0);
        advance(
            k, q0, q1, i0, i0, i1, [&](Index j) { return rows(j) + 8 * b0; },
            [&](Index, Index i) { return rows(i) + 8 * b0; },
            [&](Index) { return blocks; }, end, acc.data(), b0 == 0);
      }
    };
    // The in-panel blocks of row j left of column i (i - i0 a positive
    // multiple of 8) for columns [i, last).
    const auto inner = [&](Index q0, Index j, Index i, Index last) {
      const double* lj = rows(j) + 8 * bulk;
      advance(
          k, j, j + 1, i0, i, last, [&](Index) { return lj; },
          [&](Index, Index p) { return rows(p) + 8 * bulk; },
          [&](Index) { return i / 8 - bulk; }, [&](Index) { return last; },
          acc.data() + (j - q0) * kStates * 8, false);
    };

    // The diagonal block, row after row; column j of row j is its pivot.
    start(i0, i1, [](Index q) { return q + 1; });
    for (Index j = i0; j < i1; ++j) {
      double* lj = rows(j);
      for (Index i = i0; i <= j; ++i) {
        if (i > i0 && i % 8 == 0) inner(i0, j, i, std::min(i + 8, j + 1));
        const double s =
            finish_lanes(acc.data() + ((j - i0) * kStates + (i - i0)) * 8, lj,
                         i == j ? lj : rows(i), 8 * (i / 8), i);
        if (i < j) {
          lj[i] = (a[i * n + j] - s) / diag[i];
          continue;
        }
        const double diagonal = a[j * n + j];
        const double p = diagonal - s;
        const bool ok =
            kRelative ? inverse_pivot_ok(p, diagonal) : factor_pivot_ok(p);
        if (!ok) return false;
        const double ljj = std::sqrt(p);
        diag[j] = ljj;
        log_det = (std::log(ljj) + std::log(ljj)) + log_det;
      }
    }
    if (!check_in.tick(static_cast<double>(i1 - i0) * (i1 - i0) * i1 / 2)) {
      return false;
    }

    // The rows below it, kRowBlock at a time.
    for (Index j0 = i1; j0 < n; j0 += kRowBlock) {
      const Index j1 = std::min(n, j0 + kRowBlock);
      start(j0, j1, [&](Index) { return i1; });
      for (Index i = i0; i < i1; ++i) {
        const double* li = rows(i);
        if (i > i0 && i % 8 == 0) {  // the rows side by side
          const Index last = std::min(i + 8, i1);
          advance(
              k, j0, j1, i0, i, last,
              [&](Index j) { return rows(j) + 8 * bulk; },
              [&](Index, Index p) { return rows(p) + 8 * bulk; },
              [&](Index) { return i / 8 - bulk; }, [&](Index) { return last; },
              acc.data(), false);
        }
        for (Index j = j0; j < j1; ++j) {
          double* lj = rows(j);
          const double s =
              finish_lanes(acc.data() + ((j - j0) * kStates + (i - i0)) * 8, lj,
                           li, 8 * (i / 8), i);
          lj[i] = (a[i * n + j] - s) / diag[i];
        }
      }
      if (!check_in.tick(static_cast<double>(j1 - j0) * (i1 - i0) * i1)) {
        return false;
      }
    }
  }
  return true;
}

// W_rr = 1 / L_rr, W_rc = -dot8(L_c + r, W_r + r, c - r) / L_cc for c > r.
// Each row of W is a chain in c; the rows are independent. lat(c, m) points
// to L_cm (m < c) in row c of L, whose diagonal is in diag; wat(r, m) to
// W_rm (m >= r) in row r of W.
template <class LAt, class WAt>
bool invert_factor8(const InnerLoops& k, LAt lat, WAt wat, const double* diag,
                    Index n, KernelCheckIn& check_in) {
  Scratch acc(static_cast<std::size_t>(std::min(n, kRowBlock) * kStates * 8));
  for (Index c0 = 0; c0 < n; c0 += kPanel) {
    const Index c1 = std::min(n, c0 + kPanel);
    for (Index r = c0; r < c1; ++r) {
      double* wr = wat(r, r);
      wr[0] = 1.0 / diag[r];
      for (Index c = r + 1; c < c1; ++c) {
        wr[c - r] = -lane_dot(k, lat(c, r), wr, c - r) / diag[c];
      }
    }
    for (Index r0 = 0; r0 < c0; r0 += kRowBlock) {
      const Index r1 = std::min(c0, r0 + kRowBlock);
      // Row r's blocks that lie left of the panel: (c0 - r) / 8 of them.
      advance_phased(
          k, r0, r1, c0, c0, c1, wat, lat, c0, [&](Index) { return c1; },
          acc.data());
      // Each row is a chain through the panel's columns, the rows side by
      // side. Row r's blocks start at r: at each column c = r + 8b inside
      // the panel, the eight columns from c take on the blocks left of c.
      // The rows eight apart that do so at column c share their blocks'
      // columns, and go side by side.
      for (Index c = c0; c < c1; ++c) {
        const Index base = r0 + (c - r0) % 8;  // c - base = 8b
        const Index from = base + 8 * ((c0 - base) / 8);
        if (base < r1 && from < c) {
          const Index last = std::min(c + 8, c1);
          const Index count = (c - from) / 8;
          const Index rows = (r1 - base + 7) / 8;
          for (Index p = c; p < last; p += 4) {
            const Index q = std::min(p + 4, last);
            if (rows == 4 && q == p + 4) {
              const double* xs[4];
              double* states[4];
              for (int j = 0; j < 4; ++j) {
                xs[j] = wat(base + 8 * j, from);
                states[j] = acc.data() + (base + 8 * j - r0) * kStates * 8 +
                            (p - c0) * 8;
              }
              const double* ys[4] = {lat(p, from), lat(p + 1, from),
                                     lat(p + 2, from), lat(p + 3, from)};
              k.lanes4x4(xs, ys, count, states, false);
              continue;
            }
            for (Index j = 0; j < rows; ++j) {
              const double* x = wat(base + 8 * j, from);
              double* state =
                  acc.data() + (base + 8 * j - r0) * kStates * 8 + (p - c0) * 8;
              if (q == p + 4) {
                const double* ys[4] = {lat(p, from), lat(p + 1, from),
                                       lat(p + 2, from), lat(p + 3, from)};
                k.lanes4(x, ys, count, state, false);
                continue;
              }
              for (Index t = p; t < q; ++t) {
                k.lanes1(x, lat(t, from), count, state + (t - p) * 8, false);
              }
            }
          }
        }
        const double lcc = diag[c];
        for (Index r = r0; r < r1; ++r) {
          double* wr = wat(r, r);
          const double* lc = lat(c, r);
          const Index m = c - r;
          const double* state = acc.data() + (r - r0) * kStates * 8;
          wr[m] =
              -finish_lanes(state + (c - c0) * 8, lc, wr, 8 * (m / 8), m) / lcc;
        }
      }
      if (!check_in.tick(static_cast<double>(r1 - r0) * (c1 - c0) *
                         (c0 - r0))) {
        return false;
      }
    }
  }
  return true;
}

// A_tk = A_kt = dot8(W_k + k, W_t + k, n - k) for t <= k: all independent.
// wat(r, m) points to W_rm (m >= r) in row r of W. W may lie in the upper
// triangle of `a` itself: A_tk goes to the lower triangle first (t <= k),
// and W_kk, on the diagonal, is read only by the sums of row k, of which
// A_kk is the last to be written.
template <class WAt>
bool inverse_from_w8(const InnerLoops& k, WAt wat, Index n, double* a,
                     KernelCheckIn& check_in) {
  Scratch acc(static_cast<std::size_t>(std::min(n, kRowBlock) * kStates * 8));
  for (Index k0 = 0; k0 < n; k0 += kRowBlock) {
    const Index k1 = std::min(n, k0 + kRowBlock);
    for (Index t0 = 0; t0 < k1; t0 += kPanel) {
      const Index t1 = std::min(k1, t0 + kPanel);
      advance_phased(
          k, k0, k1, t0, t0, t1, wat, wat, n, [&](Index r) { return r + 1; },
          acc.data());
      for (Index r = k0; r < k1; ++r) {
        const Index blocks_r = (n - r) / 8;
        const double* wr = wat(r, r);
        const Index last = std::min(t1, r + 1);
        for (Index t = t0; t < last; ++t) {
          const double value =
              finish_lanes(acc.data() + ((r - k0) * kStates + (t - t0)) * 8, wr,
                           wat(t, r), 8 * blocks_r, n - r);
          a[r * n + t] = value;  // the upper triangle: mirror_lower()
        }
      }
      if (!check_in.tick(static_cast<double>(k1 - k0) * (t1 - t0) * (n - k0))) {
        return false;
      }
    }
  }
  if (!check_in.poll()) return false;
  mirror_lower(a, n);
  return true;
}

}  // namespace

}  // namespace spd_detail

namespace spd_paths {

using spd_detail::factor8;
using spd_detail::Index;
using spd_detail::inner_loops_for;
using spd_detail::InnerLoops;
using spd_detail::inverse_from_w8;
using spd_detail::invert_factor8;
using spd_detail::KernelCheckIn;
using spd_detail::Scratch;

bool inverse8(Path path, std::vector<double>& a, int n, double& log_det,
              const KernelCheck* check, double check_work) {
  log_det = 0;
  if (n <= 0) return true;
  const InnerLoops& k = inner_loops_for(path);
  KernelCheckIn check_in(check, check_work);
  const Index order = n;
  const std::size_t size =
      static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  // L is packed by rows (row j holds its j entries left of the diagonal,
  // which goes to diag). Once the factor is accepted A is no longer read
  // and, with no check that could still abandon the kernel, W (upper
  // triangular, rows of order n) and then the inverse take its place: the
  // one scratch matrix is half of order n, whose fresh pages cost a good
  // part of the arithmetic at the orders where this kernel is used.
  std::vector<double> diag(static_cast<std::size_t>(n));
  Scratch l(static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2);
  const auto rows = [&](Index j) { return l.data() + j * (j - 1) / 2; };
  if (!factor8<true>(k, a.data(), order, rows, diag.data(), log_det,
                     check_in)) {
    return false;
  }
  Scratch result(check == nullptr ? 0 : size);
  double* out = check == nullptr ? a.data() : result.data();
  const auto lat = [&](Index c, Index m) -> const double* {
    return rows(c) + m;
  };
  const auto wat = [&](Index r, Index m) { return out + r * order + m; };
  if (!invert_factor8(k, lat, wat, diag.data(), order, check_in)) return false;
  l = Scratch();
  const auto wread = [&](Index r, Index m) -> const double* {
    return wat(r, m);
  };
  if (!inverse_from_w8(k, wread, order, out, check_in)) return false;
  if (check == nullptr) return true;
  std::copy(result.begin(), result.end(), a.begin());
  return true;
}

bool cholesky8(Path path, const std::vector<double>& a, int n, double& log_det,
               const KernelCheck* check, double check_work) {
  log_det = 0;
  if (n <= 0) return true;
  KernelCheckIn check_in(check, check_work);
  // L packed by rows: row j holds its j entries left of the diagonal.
  const Index order = n;
  Scratch l(static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2);
  std::vector<double> diag(static_cast<std::size_t>(n));
  const auto rows = [&](Index j) { return l.data() + j * (j - 1) / 2; };
  return factor8<false>(inner_loops_for(path), a.data(), order, rows,
                        diag.data(), log_det, check_in);
}

}  // namespace spd_paths
}  // namespace trellbix
