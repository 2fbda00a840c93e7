// Tests of CrossedSpace against dense references built in this file from the
// definitions of W, S and P (long double, Gaussian elimination with partial
// pivoting), never from the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "crossed/crossed_space.h"

namespace trellbix {
namespace {

using Real = long double;
using Matrix = std::vector<Real>;  // row-major, square unless said otherwise

// ---------------------------------------------------------------------------
// Fixtures: row-column layouts.

// r replicates, each a grid of rows x cols plots (v = rows * cols). Plot p of
// replicate q sits at row (p - q v) / cols and column (p - q v) % cols. Row
// blocks are numbered q * rows + row; columns follow them, r * rows + q * cols
// + col. Every replicate holds a random permutation of the treatments.
struct Layout {
  int v = 0;
  int r = 0;
  int rows = 0;
  int cols = 0;
  std::vector<int> joint;     // 2 labels per plot: row block, column
  std::vector<int> row_only;  // 1 label per plot: row block
  std::vector<int> design;

  int labels(int d) const { return d == 2 ? r * (rows + cols) : r * rows; }
  const std::vector<int>& plot_labels(int d) const {
    return d == 2 ? joint : row_only;
  }
};

Layout row_column_layout(int reps, int rows, int cols, std::uint64_t seed) {
  Layout layout;
  layout.v = rows * cols;
  layout.r = reps;
  layout.rows = rows;
  layout.cols = cols;
  std::mt19937_64 rng(seed);
  for (int q = 0; q < reps; ++q) {
    std::vector<int> perm(layout.v);
    for (int t = 0; t < layout.v; ++t) perm[t] = t;
    for (int t = layout.v - 1; t > 0; --t) {
      std::swap(perm[t], perm[rng() % static_cast<std::uint64_t>(t + 1)]);
    }
    for (int x = 0; x < layout.v; ++x) {
      const int row = x / cols;
      const int col = x % cols;
      layout.joint.push_back(q * rows + row);
      layout.joint.push_back(reps * rows + q * cols + col);
      layout.row_only.push_back(q * rows + row);
      layout.design.push_back(perm[x]);
    }
  }
  return layout;
}

CrossedSpace make_space(const Layout& layout, int d, double ridge, bool allow) {
  return CrossedSpace(layout.v, layout.r, layout.labels(d), d,
                      layout.plot_labels(d), layout.design, ridge, allow);
}

// A random pair of plots in one replicate (so their treatments differ).
struct Pair {
  int i;
  int j;
};

Pair random_pair(const Layout& layout, std::mt19937_64& rng) {
  const int q = static_cast<int>(rng() % static_cast<std::uint64_t>(layout.r));
  const int a = static_cast<int>(rng() % static_cast<std::uint64_t>(layout.v));
  int b = static_cast<int>(rng() % static_cast<std::uint64_t>(layout.v - 1));
  if (b >= a) b += 1;
  return {q * layout.v + a, q * layout.v + b};
}

// ---------------------------------------------------------------------------
// Dense reference from the definitions.

struct Reference {
  int v;
  int r;
  int labels;
  int d;
  Real gamma;
  std::vector<Real> counts;  // v x labels: incidences of t at label j
  std::vector<Real> size;    // k_j

  Reference(const std::vector<int>& plot_labels, int d_,
            const std::vector<int>& design, int v_, int r_, int labels_,
            double ridge)
      : v(v_),
        r(r_),
        labels(labels_),
        d(d_),
        gamma(1 + static_cast<Real>(ridge)),
        counts(static_cast<std::size_t>(v_) * labels_, 0),
        size(labels_, 0) {
    for (std::size_t p = 0; p < design.size(); ++p) {
      for (int f = 0; f < d; ++f) {
        const int j = plot_labels[p * d + f];
        counts[static_cast<std::size_t>(design[p]) * labels + j] += 1;
        size[j] += 1;
      }
    }
  }

  Real q(int j) const { return size[j] > 0 ? 1 / std::sqrt(size[j]) : 0; }
  Real s(int j) const { return std::sqrt(size[j]); }
  Real nn(int t, int j) const {
    return counts[static_cast<std::size_t>(t) * labels + j];
  }

  // W = gamma I + s s'/n - P'P / r.
  Matrix w() const {
    const Real n = static_cast<Real>(v) * r;
    Matrix out(static_cast<std::size_t>(labels) * labels, 0);
    for (int a = 0; a < labels; ++a) {
      for (int b = 0; b < labels; ++b) {
        Real pp = 0;
        for (int t = 0; t < v; ++t) pp += nn(t, a) * q(a) * nn(t, b) * q(b);
        out[a * labels + b] = (a == b ? gamma : 0) + s(a) * s(b) / n - pp / r;
      }
    }
    return out;
  }

  // S = gamma I + (d/v) J - N diag(1/k) N' / r.
  Matrix s_matrix() const {
    Matrix out(static_cast<std::size_t>(v) * v, 0);
    for (int t = 0; t < v; ++t) {
      for (int u = 0; u < v; ++u) {
        Real sum = 0;
        for (int j = 0; j < labels; ++j) {
          if (size[j] > 0) sum += nn(t, j) * nn(u, j) / size[j];
        }
        out[t * v + u] =
            (t == u ? gamma : 0) + static_cast<Real>(d) / v - sum / r;
      }
    }
    return out;
  }

  // P = N diag(q), v x labels.
  Matrix p() const {
    Matrix out(static_cast<std::size_t>(v) * labels, 0);
    for (int t = 0; t < v; ++t) {
      for (int j = 0; j < labels; ++j) out[t * labels + j] = nn(t, j) * q(j);
    }
    return out;
  }
};

Reference reference_of(const Layout& layout, int d,
                       const std::vector<int>& design, double ridge) {
  return Reference(layout.plot_labels(d), d, design, layout.v, layout.r,
                   layout.labels(d), ridge);
}

// Determinant by Gaussian elimination with partial pivoting.
Real determinant(Matrix a, int n) {
  Real det = 1;
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int i = c + 1; i < n; ++i) {
      if (std::fabs(a[i * n + c]) > std::fabs(a[pivot * n + c])) pivot = i;
    }
    if (a[pivot * n + c] == 0) return 0;
    if (pivot != c) {
      for (int k = 0; k < n; ++k) std::swap(a[c * n + k], a[pivot * n + k]);
      det = -det;
    }
    det *= a[c * n + c];
    for (int i = c + 1; i < n; ++i) {
      const Real f = a[i * n + c] / a[c * n + c];
      for (int k = c; k < n; ++k) a[i * n + k] -= f * a[c * n + k];
    }
  }
  return det;
}

// Inverse by Gauss-Jordan elimination with partial pivoting.
Matrix inverse_of(Matrix a, int n) {
  Matrix inv(static_cast<std::size_t>(n) * n, 0);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int i = c + 1; i < n; ++i) {
      if (std::fabs(a[i * n + c]) > std::fabs(a[pivot * n + c])) pivot = i;
    }
    for (int k = 0; k < n; ++k) {
      std::swap(a[c * n + k], a[pivot * n + k]);
      std::swap(inv[c * n + k], inv[pivot * n + k]);
    }
    const Real piv = a[c * n + c];
    for (int k = 0; k < n; ++k) {
      a[c * n + k] /= piv;
      inv[c * n + k] /= piv;
    }
    for (int i = 0; i < n; ++i) {
      if (i == c) continue;
      const Real f = a[i * n + c];
      if (f == 0) continue;
      for (int k = 0; k < n; ++k) {
        a[i * n + k] -= f * a[c * n + k];
        inv[i * n + k] -= f * inv[c * n + k];
      }
    }
  }
  return inv;
}

// (rows x inner) times (inner x cols).
Matrix multiply(const Matrix& a, const Matrix& b, int rows, int inner,
                int cols) {
  Matrix out(static_cast<std::size_t>(rows) * cols, 0);
  for (int i = 0; i < rows; ++i) {
    for (int k = 0; k < inner; ++k) {
      const Real x = a[i * inner + k];
      for (int j = 0; j < cols; ++j) out[i * cols + j] += x * b[k * cols + j];
    }
  }
  return out;
}

Matrix to_real(const std::vector<double>& x) {
  return Matrix(x.begin(), x.end());
}

Real trace_of(const Matrix& a, int n) {
  Real t = 0;
  for (int i = 0; i < n; ++i) t += a[i * n + i];
  return t;
}

double max_abs(const Matrix& a) {
  Real m = 0;
  for (Real x : a) m = std::max(m, std::fabs(x));
  return static_cast<double>(m);
}

double max_abs_diff(const std::vector<double>& a, const Matrix& b) {
  EXPECT_EQ(a.size(), b.size());
  Real m = 0;
  for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
    m = std::max(m, std::fabs(static_cast<Real>(a[k]) - b[k]));
  }
  return static_cast<double>(m);
}

double max_abs_diff(const std::vector<double>& a,
                    const std::vector<double>& b) {
  return max_abs_diff(a, to_real(b));
}

// Each treatment's label list as a sorted multiset.
std::vector<int> sorted_lists(const std::vector<int>& lists, int v, int len) {
  std::vector<int> out = lists;
  for (int t = 0; t < v; ++t) {
    std::sort(out.begin() + t * len, out.begin() + (t + 1) * len);
  }
  return out;
}

struct Case {
  int reps;
  int rows;
  int cols;
  int d;
  double ridge;
  bool allow_treatment_form;
  std::uint64_t seed;
};

// Joint (d = 2) and rows-only (d = 1) spaces, label and treatment form.
const Case kCases[] = {
    {3, 2, 3, 2, 0.0, false, 11}, {3, 2, 3, 2, 0.0, true, 11},
    {2, 3, 4, 2, 0.25, true, 12}, {2, 3, 4, 2, 0.0, false, 13},
    {2, 3, 4, 1, 0.0, false, 14}, {4, 2, 2, 1, 0.0, true, 15},
    {4, 2, 3, 2, 0.5, true, 16},  {3, 3, 3, 1, 1e-3, true, 17},
};

// Long runs of rank-2 updates without a refresh. The error an update adds
// grows with the magnitude of the two terms whose difference is the ratio
// (last_scale), which is why the search refreshes after swaps whose scale
// passes 1000. The smallest joint grids above (two or three replicates of
// 2 x 3 or 3 x 4) keep only a few treatment degrees of freedom per replicate
// and reach scales of 1e4, so the runs use layouts with more information per
// replicate, whose scales stay within a few hundred.
const Case kLongRunCases[] = {
    {3, 4, 4, 2, 0.0, false, 71}, {3, 4, 4, 2, 0.0, true, 72},
    {2, 5, 5, 2, 0.0, false, 73}, {3, 3, 4, 2, 0.25, true, 74},
    {2, 3, 4, 1, 0.0, false, 75}, {4, 2, 2, 1, 0.0, true, 76},
};

std::string describe(const Case& c) {
  return "reps " + std::to_string(c.reps) + ", grid " + std::to_string(c.rows) +
         "x" + std::to_string(c.cols) + ", d " + std::to_string(c.d) +
         ", ridge " + std::to_string(c.ridge) + ", treatment form allowed " +
         std::to_string(c.allow_treatment_form);
}

// ---------------------------------------------------------------------------
// Refresh.

// Tolerances: a fresh refresh is a backward-stable Cholesky inversion of a
// well-conditioned matrix of order <= 20, so entries agree with the long
// double reference to 1e-12 relative to the largest entry, log-determinants
// to 1e-11 absolute.
TEST(CrossedSpaceRefresh, MatchesDenseDefinition) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(describe(c));
    const Layout layout = row_column_layout(c.reps, c.rows, c.cols, c.seed);
    CrossedSpace s = make_space(layout, c.d, c.ridge, c.allow_treatment_form);
    const int m = layout.labels(c.d);
    EXPECT_EQ(s.treatment_form, c.allow_treatment_form && layout.v < m);

    const Reference ref = reference_of(layout, c.d, layout.design, c.ridge);
    const Matrix w = ref.w();
    const Real det_w = determinant(w, m);
    ASSERT_GT(det_w, 1e-6L) << "fixture design must be nonsingular";
    const Matrix w_inv = inverse_of(w, m);
    const Matrix g_ref = multiply(ref.p(), w_inv, layout.v, m, m);
    const Matrix s_ref = ref.s_matrix();
    const Real ln_gamma = std::log(ref.gamma);

    ASSERT_TRUE(s.refresh());
    const double scale = std::max(1.0, max_abs(w_inv));
    EXPECT_LE(max_abs_diff(s.inverse, w_inv), 1e-12 * scale);
    EXPECT_LE(max_abs_diff(s.g, g_ref), 1e-12 * scale);
    EXPECT_NEAR(s.log_det, static_cast<double>(std::log(det_w)), 1e-11);
    // det W = gamma^(labels - v) det S.
    EXPECT_NEAR(s.log_det,
                static_cast<double>(std::log(determinant(s_ref, layout.v)) +
                                    (m - layout.v) * ln_gamma),
                1e-11);
    // trace G = trace S^-1 + (labels - v) / gamma.
    EXPECT_NEAR(
        s.trace(),
        static_cast<double>(trace_of(inverse_of(s_ref, layout.v), layout.v) +
                            (m - layout.v) / ref.gamma),
        1e-11 * scale);

    double fresh = 0;
    ASSERT_TRUE(s.log_det_fresh(fresh));
    EXPECT_NEAR(fresh, static_cast<double>(std::log(det_w)), 1e-11);

    // Directly after a refresh the drift measures are at rounding level.
    EXPECT_LE(s.drift(), 1e-12);
    EXPECT_LE(s.drift_cache(), 1e-12);

    std::vector<double> built;
    s.build_what(s.treatment_labels, built, 1 + c.ridge);
    EXPECT_LE(max_abs_diff(built, w), 1e-14);
    std::vector<int> members;
    s.build_s(s.treatment_labels, built, 1 + c.ridge, &members);
    EXPECT_LE(max_abs_diff(built, s_ref), 1e-14);

    // The members of each label: its treatments, increasing, with
    // multiplicity.
    std::vector<int> expected_members;
    for (int j = 0; j < m; ++j) {
      for (int t = 0; t < layout.v; ++t) {
        for (int x = 0; x < static_cast<int>(ref.nn(t, j)); ++x) {
          expected_members.push_back(t);
        }
      }
    }
    EXPECT_EQ(members, expected_members);
  }
}

// Tolerance: 1e-12 relative to the largest entry of G (two different
// summation paths through matrices with condition numbers up to ~100).
TEST(CrossedSpaceRefresh, TreatmentAndLabelFormsAgree) {
  int compared = 0;
  for (const Case& c : kCases) {
    const Layout layout = row_column_layout(c.reps, c.rows, c.cols, c.seed);
    if (layout.v >= layout.labels(c.d)) continue;  // no treatment form possible
    SCOPED_TRACE(describe(c));
    CrossedSpace by_labels = make_space(layout, c.d, c.ridge, false);
    CrossedSpace by_treatments = make_space(layout, c.d, c.ridge, true);
    ASSERT_FALSE(by_labels.treatment_form);
    ASSERT_TRUE(by_treatments.treatment_form);
    ASSERT_TRUE(by_labels.refresh());
    ASSERT_TRUE(by_treatments.refresh());
    const double scale = std::max(1.0, max_abs(to_real(by_labels.inverse)));
    EXPECT_LE(max_abs_diff(by_treatments.inverse, by_labels.inverse),
              1e-12 * scale);
    EXPECT_LE(max_abs_diff(by_treatments.g, by_labels.g), 1e-12 * scale);
    EXPECT_NEAR(by_treatments.log_det, by_labels.log_det, 1e-12);
    double a = 0;
    double b = 0;
    ASSERT_TRUE(by_treatments.log_det_fresh(a));
    ASSERT_TRUE(by_labels.log_det_fresh(b));
    EXPECT_NEAR(a, b, 1e-12);
    ++compared;
  }
  EXPECT_GE(compared, 4);
}

// A label that no plot uses has q = s = 0: row and column of W are gamma e_j,
// so G holds 1/gamma on its diagonal and zeros elsewhere in that row, and
// ln det W grows by ln gamma.
TEST(CrossedSpaceRefresh, UnusedLabelIsAFill) {
  const Layout layout = row_column_layout(3, 2, 3, 21);
  const int unused =
      layout.r * layout.rows;  // between the row blocks and the columns
  std::vector<int> shifted = layout.joint;
  for (std::size_t k = 1; k < shifted.size(); k += 2) shifted[k] += 1;
  const int m = layout.labels(2) + 1;
  for (double ridge : {0.0, 0.5}) {
    for (bool allow : {false, true}) {
      SCOPED_TRACE("ridge " + std::to_string(ridge) + ", treatment form " +
                   std::to_string(allow));
      CrossedSpace s(layout.v, layout.r, m, 2, shifted, layout.design, ridge,
                     allow);
      EXPECT_EQ(s.treatment_form, allow);
      EXPECT_EQ(s.inv_sqrt_size[unused], 0.0);
      EXPECT_EQ(s.sqrt_size[unused], 0.0);
      ASSERT_TRUE(s.refresh());
      const double gamma = 1 + ridge;
      EXPECT_NEAR(s.inverse[unused * m + unused], 1 / gamma, 1e-15);
      for (int c = 0; c < m; ++c) {
        if (c == unused) continue;
        EXPECT_LE(std::fabs(s.inverse[unused * m + c]), 1e-15);
        EXPECT_LE(std::fabs(s.inverse[c * m + unused]), 1e-15);
      }
      for (int t = 0; t < layout.v; ++t) {
        EXPECT_LE(std::fabs(s.g[t * m + unused]), 1e-15);
      }

      const Reference ref(shifted, 2, layout.design, layout.v, layout.r, m,
                          ridge);
      const Matrix w = ref.w();
      EXPECT_LE(max_abs_diff(s.inverse, inverse_of(w, m)), 1e-12);
      EXPECT_NEAR(s.log_det, static_cast<double>(std::log(determinant(w, m))),
                  1e-11);

      CrossedSpace without = make_space(layout, 2, ridge, allow);
      ASSERT_TRUE(without.refresh());
      EXPECT_NEAR(s.log_det - without.log_det, std::log(gamma), 1e-12);
    }
  }
}

// v = 4, r = 2, d = 1, labels {0, 1}, {0, 1}, {2, 3}, {2, 3}: two separate
// halves. The optional fifth label is unused and lets the treatment form run.
struct Disconnected {
  std::vector<int> plot_labels{0, 0, 1, 1, 2, 2, 3, 3};
  std::vector<int> design{0, 1, 0, 1, 2, 3, 2, 3};
};

TEST(CrossedSpaceRefresh, DisconnectedDesignNeedsRidge) {
  const Disconnected x;
  for (int labels : {4, 5}) {
    SCOPED_TRACE("labels " + std::to_string(labels));
    CrossedSpace plain(4, 2, labels, 1, x.plot_labels, x.design, 0.0, true);
    EXPECT_EQ(plain.treatment_form, labels == 5);
    EXPECT_FALSE(plain.refresh());
    EXPECT_TRUE(std::isnan(plain.log_det));
    EXPECT_EQ(plain.inverse, std::vector<double>(labels * labels, 0.0));
    EXPECT_EQ(plain.g, std::vector<double>(4 * labels, 0.0));
    EXPECT_FALSE(plain.full_rank());

    CrossedSpace ridged(4, 2, labels, 1, x.plot_labels, x.design, 1e-6, true);
    ASSERT_TRUE(ridged.refresh());
    const Reference ref(x.plot_labels, 1, x.design, 4, 2, labels, 1e-6);
    const Matrix w = ref.w();
    const Matrix w_inv = inverse_of(w, labels);
    // W has an eigenvalue of 1e-6: allow for a condition number of 1e6.
    EXPECT_LE(max_abs_diff(ridged.inverse, w_inv), 1e-9 * max_abs(w_inv));
    EXPECT_NEAR(ridged.log_det,
                static_cast<double>(std::log(determinant(w, labels))), 1e-9);
    EXPECT_FALSE(ridged.full_rank());

    // A failed refresh leaves the state as it was.
    const CrossedSpace before = ridged;
    ridged.ridge = 0;
    EXPECT_FALSE(ridged.refresh());
    EXPECT_EQ(ridged.inverse, before.inverse);
    EXPECT_EQ(ridged.g, before.g);
    EXPECT_EQ(ridged.log_det, before.log_det);
    ridged.ridge = 1e-6;

    // Swapping treatment 1 (plot 1, label 0) with treatment 2 (plot 4,
    // label 2) joins the halves into the cycle 0-2-3-1-0: efficiency factors
    // 1/2, 1/2 and 1.
    EXPECT_TRUE(ridged.full_rank_after(1, 4));
    std::vector<int> joined = x.design;
    std::swap(joined[1], joined[4]);
    const Reference ref_joined(x.plot_labels, 1, joined, 4, 2, labels, 1e-6);
    double after_ld = 0;
    ASSERT_TRUE(ridged.log_det_after(1, 4, after_ld));
    EXPECT_NEAR(
        after_ld,
        static_cast<double>(std::log(determinant(ref_joined.w(), labels))),
        1e-9);

    // Without a ridge the joined design refreshes, and the reverse swap,
    // which disconnects it again, has a ratio of 0 up to rounding.
    CrossedSpace cycle(4, 2, labels, 1, x.plot_labels, joined, 0.0, true);
    ASSERT_TRUE(cycle.refresh());
    EXPECT_NEAR(cycle.log_det, std::log(0.5 * 0.5 * 1.0), 1e-12);
    EXPECT_NEAR(cycle.ratio(1, 4), 0.0, 1e-12);
    double back = 0;
    double trace = 0;
    cycle.after(1, 4, back, trace);  // refused, or accepted with a ratio ~0
    EXPECT_NEAR(back, 0.0, 1e-12);
    EXPECT_FALSE(cycle.full_rank_after(1, 4));
  }
}

// ---------------------------------------------------------------------------
// Swaps.

// Tolerances: ratios agree with the long double determinant ratio to 1e-11
// relative, traces to 1e-10 relative.
TEST(CrossedSpaceSwap, RatioAndAfterMatchFreshDeterminants) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(describe(c));
    const Layout layout = row_column_layout(c.reps, c.rows, c.cols, c.seed);
    CrossedSpace s = make_space(layout, c.d, c.ridge, c.allow_treatment_form);
    ASSERT_TRUE(s.refresh());
    const int m = layout.labels(c.d);
    const Real det_w =
        determinant(reference_of(layout, c.d, layout.design, c.ridge).w(), m);
    std::mt19937_64 rng(c.seed + 100);
    for (int trial = 0; trial < 40; ++trial) {
      const Pair pr = random_pair(layout, rng);
      std::vector<int> swapped = layout.design;
      std::swap(swapped[pr.i], swapped[pr.j]);
      const Matrix w2 = reference_of(layout, c.d, swapped, c.ridge).w();
      const Real det_w2 = determinant(w2, m);
      const double expected = static_cast<double>(det_w2 / det_w);
      const double tol = 1e-11 * std::max(1.0, std::fabs(expected));

      const double fast = s.ratio(pr.i, pr.j);
      EXPECT_NEAR(fast, expected, tol) << "plots " << pr.i << ", " << pr.j;
      EXPECT_EQ(fast, s.last_square - s.last_product);
      EXPECT_EQ(s.last_scale(), std::max({1.0, std::fabs(s.last_square),
                                          std::fabs(s.last_product)}));

      double slow = 0;
      double trace_after = 0;
      const bool ok = s.after(pr.i, pr.j, slow, trace_after);
      EXPECT_NEAR(slow, expected, tol);
      EXPECT_EQ(ok, slow > 0);
      if (expected > 1e-6) {
        ASSERT_TRUE(ok);
        const Real t2 = trace_of(inverse_of(w2, m), m);
        EXPECT_NEAR(trace_after, static_cast<double>(t2),
                    1e-10 * std::max<double>(1, static_cast<double>(t2)));
        double ld = 0;
        ASSERT_TRUE(s.log_det_after(pr.i, pr.j, ld));
        EXPECT_NEAR(ld, static_cast<double>(std::log(det_w2)), 1e-11);
      }
    }
  }
}

// A long run of applied swaps: the incremental state must stay equal to a
// fresh refresh of the swapped design. Swaps with a ratio below 0.25 are
// skipped so that the run does not wander into nearly singular designs.
// Tolerances: 1e-10 relative to the largest entry of G after up to 400
// rank-2 updates; log_det 1e-10 absolute.
TEST(CrossedSpaceSwap, ApplyTracksFreshRefreshOverLongRuns) {
  for (const Case& c : kLongRunCases) {
    SCOPED_TRACE(describe(c));
    const Layout layout = row_column_layout(c.reps, c.rows, c.cols, c.seed);
    CrossedSpace s = make_space(layout, c.d, c.ridge, c.allow_treatment_form);
    ASSERT_TRUE(s.refresh());
    const int m = layout.labels(c.d);
    const int len = layout.r * c.d;
    std::vector<int> design = layout.design;
    std::mt19937_64 rng(c.seed + 200);
    int applied = 0;
    for (int step = 1; step <= 400; ++step) {
      const Pair pr = random_pair(layout, rng);
      const double w = s.ratio(pr.i, pr.j);
      if (!(w > 0.25)) continue;
      s.apply(pr.i, pr.j, w);
      std::swap(design[pr.i], design[pr.j]);
      ++applied;
      if (step % 50 != 0 && step != 400) continue;

      SCOPED_TRACE("step " + std::to_string(step));
      ASSERT_EQ(s.treatment_of, design);
      CrossedSpace fresh(layout.v, layout.r, m, c.d, layout.plot_labels(c.d),
                         design, c.ridge, c.allow_treatment_form);
      ASSERT_TRUE(fresh.refresh());
      EXPECT_EQ(sorted_lists(s.treatment_labels, layout.v, len),
                sorted_lists(fresh.treatment_labels, layout.v, len));
      const double scale = std::max(1.0, max_abs(to_real(fresh.inverse)));
      EXPECT_LE(max_abs_diff(s.inverse, fresh.inverse), 1e-10 * scale);
      EXPECT_LE(max_abs_diff(s.g, fresh.g), 1e-10 * scale);
      EXPECT_NEAR(s.log_det, fresh.log_det, 1e-10);
    }
    EXPECT_GE(applied, 200);

    // And against the dense definition at the end of the run.
    const Matrix w = reference_of(layout, c.d, design, c.ridge).w();
    const Matrix w_inv = inverse_of(w, m);
    const double scale = std::max(1.0, max_abs(w_inv));
    EXPECT_LE(max_abs_diff(s.inverse, w_inv), 1e-10 * scale);
    EXPECT_LE(max_abs_diff(
                  s.g, multiply(reference_of(layout, c.d, design, c.ridge).p(),
                                w_inv, layout.v, m, m)),
              1e-10 * scale);
    EXPECT_NEAR(s.log_det, static_cast<double>(std::log(determinant(w, m))),
                1e-10);
  }
}

// A non-binary block design (d = 1): treatments repeat inside labels, so a
// swap must move exactly one occurrence of a label between the two lists.
// Every swap of two different treatments in different labels is evaluated
// and, on a copy, applied. Tolerances as for the row-column swaps.
TEST(CrossedSpaceSwap, NonBinaryLabelsMoveOneOccurrence) {
  const std::vector<int> plot_labels{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
  const std::vector<int> design{0, 0, 1, 1, 1, 2, 2, 2, 0, 0, 1, 2};
  const int v = 3;
  const int r = 4;
  const int m = 4;
  for (bool allow : {false, true}) {
    SCOPED_TRACE("treatment form " + std::to_string(allow));
    CrossedSpace s(v, r, m, 1, plot_labels, design, 0.0, allow);
    EXPECT_EQ(s.treatment_form, allow);
    ASSERT_TRUE(s.refresh());
    const Reference ref(plot_labels, 1, design, v, r, m, 0.0);
    const Real det_w = determinant(ref.w(), m);
    int swaps = 0;
    for (int i = 0; i < 12; ++i) {
      for (int j = 0; j < 12; ++j) {
        if (i == j || design[i] == design[j] ||
            plot_labels[i] == plot_labels[j]) {
          continue;
        }
        SCOPED_TRACE("plots " + std::to_string(i) + ", " + std::to_string(j));
        std::vector<int> swapped = design;
        std::swap(swapped[i], swapped[j]);
        const Reference ref2(plot_labels, 1, swapped, v, r, m, 0.0);
        const Matrix w2 = ref2.w();
        const Real det_w2 = determinant(w2, m);
        const double expected = static_cast<double>(det_w2 / det_w);
        EXPECT_NEAR(s.ratio(i, j), expected, 1e-12);
        double slow = 0;
        double trace = 0;
        s.after(i, j, slow, trace);
        EXPECT_NEAR(slow, expected, 1e-12);
        if (expected < 1e-6) continue;  // the swap disconnects the design
        const Matrix w2_inv = inverse_of(w2, m);
        EXPECT_NEAR(trace, static_cast<double>(trace_of(w2_inv, m)), 1e-11);
        double ld = 0;
        ASSERT_TRUE(s.log_det_after(i, j, ld));
        EXPECT_NEAR(ld, static_cast<double>(std::log(det_w2)), 1e-12);

        CrossedSpace moved = s;
        moved.apply(i, j, s.ratio(i, j));
        EXPECT_LE(max_abs_diff(moved.inverse, w2_inv), 1e-12);
        EXPECT_LE(max_abs_diff(moved.g, multiply(ref2.p(), w2_inv, v, m, m)),
                  1e-12);
        EXPECT_NEAR(moved.log_det, static_cast<double>(std::log(det_w2)),
                    1e-12);
        CrossedSpace fresh(v, r, m, 1, plot_labels, swapped, 0.0, allow);
        EXPECT_EQ(sorted_lists(moved.treatment_labels, v, r),
                  sorted_lists(fresh.treatment_labels, v, r));
        ++swaps;
      }
    }
    EXPECT_GE(swaps, 20);
  }
}

// Two plots in the same row of a rows-only space carry the same labels: the
// exchange vector is empty and the swap changes nothing but the design.
TEST(CrossedSpaceSwap, IdenticalLabelsGiveRatioOne) {
  const Layout layout = row_column_layout(3, 2, 3, 31);
  for (bool allow : {false, true}) {
    CrossedSpace s = make_space(layout, 1, 0.0, allow);
    ASSERT_TRUE(s.refresh());
    const int i = layout.v + 3;  // replicate 1, row 1, columns 0 and 2
    const int j = layout.v + 5;
    ASSERT_NE(s.treatment_of[i], s.treatment_of[j]);
    EXPECT_EQ(s.u_sparse(i, j), 0);
    EXPECT_EQ(s.ratio(i, j), 1.0);
    EXPECT_EQ(s.last_square, 1.0);
    EXPECT_EQ(s.last_product, 0.0);
    EXPECT_EQ(s.last_scale(), 1.0);
    double w = 0;
    double t = 0;
    EXPECT_TRUE(s.after(i, j, w, t));
    EXPECT_EQ(w, 1.0);
    EXPECT_EQ(t, s.trace());
    EXPECT_EQ(s.ratio_error_bound(i, j, true, 1e-3, 1e-3), 0.0);
    EXPECT_EQ(s.ratio_error_bound(i, j, false, 1e-3, 1e-3), 0.0);

    const CrossedSpace before = s;
    s.apply(i, j, 1.0);
    EXPECT_EQ(s.inverse, before.inverse);
    EXPECT_EQ(s.g, before.g);
    EXPECT_EQ(s.treatment_labels, before.treatment_labels);
    EXPECT_EQ(s.log_det, before.log_det);
    EXPECT_EQ(s.treatment_of[i], before.treatment_of[j]);
    EXPECT_EQ(s.treatment_of[j], before.treatment_of[i]);
  }
}

// ---------------------------------------------------------------------------
// Measures.

// r complete blocks with d = 1: W = I exactly, every efficiency factor is 1.
TEST(CrossedSpaceMeasures, CompleteBlocksHaveUnitEfficiency) {
  struct Size {
    int v;
    int r;
  };
  for (Size z : {Size{5, 3}, Size{2, 4}, Size{7, 2}}) {
    SCOPED_TRACE("v " + std::to_string(z.v) + ", r " + std::to_string(z.r));
    std::vector<int> plot_labels;
    std::vector<int> design;
    for (int q = 0; q < z.r; ++q) {
      for (int t = 0; t < z.v; ++t) {
        plot_labels.push_back(q);
        design.push_back((t + q) % z.v);
      }
    }
    CrossedSpace s(z.v, z.r, z.r, 1, plot_labels, design, 0.0, true);
    EXPECT_EQ(s.treatment_form, z.v < z.r);
    ASSERT_TRUE(s.refresh());
    Matrix identity(z.r * z.r, 0);
    for (int k = 0; k < z.r; ++k) identity[k * z.r + k] = 1;
    EXPECT_LE(max_abs_diff(s.inverse, identity), 1e-14);
    EXPECT_NEAR(s.log_det, 0.0, 1e-14);
    EXPECT_NEAR(s.trace(), z.r, 1e-13);
    EXPECT_NEAR(s.d_efficiency(), 1.0, 1e-14);
    EXPECT_NEAR(s.a_efficiency(), 1.0, 1e-13);
  }
}

// With ridge 0, log_det is the sum of the logs of the efficiency factors and
// trace(G) - labels + v - 1 the sum of their reciprocals; the dense S has the
// efficiency factors and a 1 for the overall mean.
TEST(CrossedSpaceMeasures, EfficienciesMatchDenseEigenSums) {
  int checked = 0;
  for (const Case& c : kCases) {
    if (c.ridge != 0) continue;
    SCOPED_TRACE(describe(c));
    const Layout layout = row_column_layout(c.reps, c.rows, c.cols, c.seed);
    CrossedSpace s = make_space(layout, c.d, 0.0, c.allow_treatment_form);
    ASSERT_TRUE(s.refresh());
    const Matrix s_ref =
        reference_of(layout, c.d, layout.design, 0.0).s_matrix();
    const Real sum_log = std::log(determinant(s_ref, layout.v));
    const Real sum_inv = trace_of(inverse_of(s_ref, layout.v), layout.v) - 1;
    EXPECT_NEAR(s.d_efficiency(),
                static_cast<double>(std::exp(sum_log / (layout.v - 1))), 1e-12);
    EXPECT_NEAR(s.a_efficiency(), static_cast<double>((layout.v - 1) / sum_inv),
                1e-12);
    EXPECT_LE(s.a_efficiency(), s.d_efficiency() + 1e-15);
    ++checked;
  }
  EXPECT_GE(checked, 5);
}

// drift() is max |W G - I| and drift_cache() max |g - P G| for whatever G and
// g hold; perturb both and compare with the dense residuals.
TEST(CrossedSpaceMeasures, DriftMeasuresDenseResiduals) {
  for (bool allow : {false, true}) {
    const Layout layout = row_column_layout(3, 2, 3, 41);
    CrossedSpace s = make_space(layout, 2, 0.25, allow);
    ASSERT_TRUE(s.refresh());
    const int m = layout.labels(2);
    s.inverse[3 * m + 7] += 2e-7;
    s.inverse[7 * m + 3] += 2e-7;
    s.inverse[5 * m + 5] -= 1e-6;
    s.g[2 * m + 9] += 3e-6;

    const Reference ref = reference_of(layout, 2, layout.design, 0.25);
    const Matrix g_now = to_real(s.inverse);
    Matrix residual = multiply(ref.w(), g_now, m, m, m);
    for (int k = 0; k < m; ++k) residual[k * m + k] -= 1;
    EXPECT_NEAR(s.drift(), max_abs(residual), 1e-14);
    EXPECT_GT(s.drift(), 1e-7);

    const Matrix pg = multiply(ref.p(), g_now, layout.v, m, m);
    EXPECT_NEAR(s.drift_cache(), max_abs_diff(s.g, pg), 1e-14);
    EXPECT_GT(s.drift_cache(), 1e-7);

    // A NaN in G is passed over by the maxima instead of poisoning them.
    double largest = 0;
    for (int k = 1; k < m; ++k)
      largest = std::max(largest, s.inverse[k * m + k]);
    s.inverse[0] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(s.max_diag(), largest);
    EXPECT_FALSE(std::isnan(s.drift()));
  }
}

// The rounding-error bound of a swap ratio must cover the real error of the
// fast ratio (cache) and of after() (inverse only), given error inputs that
// really bound the errors of G and g.
//
// Error inputs, derived from the drift measures: with E = W G - I (each
// entry at most drift()), W^-1 - G = -G E (I + E)^-1, so every entry of G is
// within md R / (1 - R) of W^-1, md the largest diagonal of G and R a bound
// on the norm of E that adds the rounding of computing the residual itself.
// The cache error adds the rounding of forming P G over r d list entries to
// drift_cache().
//
// Returns the largest ratio of real error to bound over `trials` random
// swaps, after checking each.
double check_error_bound(const CrossedSpace& s, const Layout& layout,
                         const Case& c, const std::vector<int>& design,
                         std::mt19937_64& rng, int trials) {
  const double eps = 1.1102230246251565e-16;
  const int m = layout.labels(c.d);
  const int len = layout.r * c.d;
  const double md = s.max_diag();
  const double big = std::max(md, 1.0);
  const double rr = m * ((m + len + layout.v + 3) * 5 * eps * big + s.drift());
  EXPECT_LT(rr, 0.5);
  const double g_error = md * rr / (1 - rr);
  const double cache_error = (len + 1) * len * eps * big + s.drift_cache();

  const Reference ref = reference_of(layout, c.d, design, c.ridge);
  const Matrix w_mat = ref.w();
  // The bound is only as good as its inputs: g_error must really bound the
  // entries of G - W^-1.
  EXPECT_LE(max_abs_diff(s.inverse, inverse_of(w_mat, m)), g_error);
  const Real det_w = determinant(w_mat, m);

  double worst = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const Pair pr = random_pair(layout, rng);
    std::vector<int> swapped = design;
    std::swap(swapped[pr.i], swapped[pr.j]);
    const Real exact =
        determinant(reference_of(layout, c.d, swapped, c.ridge).w(), m) / det_w;

    const double fast = s.ratio(pr.i, pr.j);
    const double bound_cache =
        s.ratio_error_bound(pr.i, pr.j, true, g_error, cache_error);
    const double err_fast =
        static_cast<double>(std::fabs(static_cast<Real>(fast) - exact));
    EXPECT_LE(err_fast, bound_cache) << "plots " << pr.i << ", " << pr.j;

    double slow = 0;
    double trace = 0;
    s.after(pr.i, pr.j, slow, trace);
    const double bound_inverse =
        s.ratio_error_bound(pr.i, pr.j, false, g_error, cache_error);
    const double err_slow =
        static_cast<double>(std::fabs(static_cast<Real>(slow) - exact));
    EXPECT_LE(err_slow, bound_inverse) << "plots " << pr.i << ", " << pr.j;

    // A bound, not an excuse: it stays within a few hundred times the error
    // inputs (ratios here are O(1)).
    EXPECT_LT(bound_cache, 1e-13 + 1e3 * (g_error + cache_error));
    EXPECT_LT(bound_inverse, 1e-13 + 1e3 * g_error);
    if (bound_cache > 0) worst = std::max(worst, err_fast / bound_cache);
    if (bound_inverse > 0) worst = std::max(worst, err_slow / bound_inverse);
  }
  return worst;
}

TEST(CrossedSpaceMeasures, RatioErrorBoundCoversRealError) {
  for (const Case& c : kLongRunCases) {
    SCOPED_TRACE(describe(c));
    const Layout layout = row_column_layout(c.reps, c.rows, c.cols, c.seed);
    CrossedSpace s = make_space(layout, c.d, c.ridge, c.allow_treatment_form);
    ASSERT_TRUE(s.refresh());
    const int m = layout.labels(c.d);
    std::vector<int> design = layout.design;
    std::mt19937_64 rng(c.seed + 300);
    // Hundreds of rank-2 updates without a refresh.
    for (int step = 0; step < 500; ++step) {
      const Pair pr = random_pair(layout, rng);
      const double w = s.ratio(pr.i, pr.j);
      if (!(w > 0.25)) continue;
      s.apply(pr.i, pr.j, w);
      std::swap(design[pr.i], design[pr.j]);
    }
    const double rounding = check_error_bound(s, layout, c, design, rng, 150);

    // Errors far above rounding: disturb G (symmetrically) and g by up to
    // 1e-9, so the propagated terms of the bound carry the weight.
    std::uniform_real_distribution<double> noise(-1e-9, 1e-9);
    for (int a = 0; a < m; ++a) {
      for (int b = 0; b <= a; ++b) {
        const double x = noise(rng);
        s.inverse[a * m + b] += x;
        if (b != a) s.inverse[b * m + a] += x;
      }
    }
    for (double& x : s.g) x += noise(rng);
    const double disturbed = check_error_bound(s, layout, c, design, rng, 150);
    RecordProperty("worst_error_over_bound", std::to_string(rounding) + " / " +
                                                 std::to_string(disturbed));
  }
}

// A hand-worked bound. Two complete blocks of two treatments (v = r = 2,
// d = 1): W = I, so G = I and g = P with every entry q = 1/sqrt(2). Swapping
// plot 0 (treatment 0, label 0) with plot 3 (treatment 1, label 1) gives
// u = q (e0 - e1): K = 2, U = 2q, and both lists are {0, 1}, so Q = 4q,
// alpha = 1, beta = gamma' = 0 (equal profiles), x = 1, B = 1 and F = 2^-50.
// With L = 2, h = 1 and error inputs a (G) and b (g):
//   E (cache) = Q a + 2 b, E (inverse) = Q a,
//   E_alpha = 5 eps U^2 + U^2 a, E_beta = U E + 8 eps U Q,
//   E_gamma = 10 eps Q^2 + E Q,
//   bound = E_beta + E_beta^2 / 4 + E_alpha + E_gamma / 4
//           + E_alpha E_gamma / 4 + F.
TEST(CrossedSpaceMeasures, RatioErrorBoundOfAHandWorkedSwap) {
  const std::vector<int> plot_labels{0, 0, 1, 1};
  const std::vector<int> design{0, 1, 0, 1};
  CrossedSpace s(2, 2, 2, 1, plot_labels, design, 0.0, false);
  ASSERT_TRUE(s.refresh());
  const Real eps = 1.1102230246251565e-16L;
  const Real q = 1 / std::sqrt(2.0L);
  const Real u = 2 * q;
  const Real big_q = 4 * q;
  const Real f = 8.881784197001252e-16L;
  struct Inputs {
    double a;
    double b;
  };
  for (Inputs in : {Inputs{1e-6, 2e-6}, Inputs{0, 0}, Inputs{3e-12, 1e-13}}) {
    for (bool use_cache : {true, false}) {
      SCOPED_TRACE("a " + std::to_string(in.a) + ", b " + std::to_string(in.b) +
                   ", cache " + std::to_string(use_cache));
      const Real e = use_cache ? big_q * in.a + 2 * in.b : big_q * in.a;
      const Real e_alpha = 5 * eps * u * u + u * u * in.a;
      const Real e_beta = u * e + 8 * eps * u * big_q;
      const Real e_gamma = 10 * eps * big_q * big_q + e * big_q;
      const Real expected = e_beta + e_beta * e_beta / 4 + e_alpha +
                            e_gamma / 4 + e_alpha * e_gamma / 4 + f;
      EXPECT_NEAR(s.ratio_error_bound(0, 3, use_cache, in.a, in.b),
                  static_cast<double>(expected),
                  1e-12 * static_cast<double>(expected));
    }
  }
}

// ---------------------------------------------------------------------------
// Rank checks.

// A chain of treatments: treatment t meets t + 1 in a label of size 2 (one
// plot each), and the rest of its r plots sit in a label of its own. Labels
// holding one treatment carry no information, so the treatment information
// is that of a path graph with weight 1/2 per edge, and the efficiency
// factors are (1 - cos(pi k / v)) / r, k = 1 .. v - 1: the smallest,
// (1 - cos(pi / v)) / r, can be tuned to either side of 1e-7 with r.
// Integer designs of a size that a test can factor cannot get this close to
// a chosen tiny value any other way: any mixed label contributes a weight of
// at least 1/2, so the factor must come from the chain's length and r.
struct Chain {
  int v;
  int r;
  int labels;
  std::vector<int> plot_labels;
  std::vector<int> design;
};

Chain chain_design(int v, int r) {
  Chain c{v, r, 2 * v - 1, {}, {}};
  for (int j = 0; j + 1 < v; ++j) {  // link labels 0 .. v - 2
    c.plot_labels.push_back(j);
    c.design.push_back(j);
    c.plot_labels.push_back(j);
    c.design.push_back(j + 1);
  }
  for (int t = 0; t < v; ++t) {  // own labels v - 1 .. 2v - 2
    const int links = (t == 0 || t == v - 1) ? 1 : 2;
    for (int x = 0; x < r - links; ++x) {
      c.plot_labels.push_back(v - 1 + t);
      c.design.push_back(t);
    }
  }
  return c;
}

double smallest_chain_factor(int v, int r) {
  return (1 - std::cos(std::acos(-1.0) / v)) / r;
}

TEST(CrossedSpaceRank, ChainFixtureHasTheStatedFactors) {
  // det S is the product of the efficiency factors (the mean contributes 1).
  const Chain c = chain_design(6, 3);
  const Reference ref(c.plot_labels, 1, c.design, c.v, c.r, c.labels, 0.0);
  Real product = 1;
  for (int k = 1; k < c.v; ++k) {
    product *= (1 - std::cos(std::acos(-1.0L) * k / c.v)) / c.r;
  }
  EXPECT_NEAR(static_cast<double>(determinant(ref.s_matrix(), c.v) / product),
              1.0, 1e-12);
}

TEST(CrossedSpaceRank, FullRankSeparatesFactorsAroundOneInTenMillion) {
  struct Row {
    int r;
    bool full;
  };
  const int v = 500;
  for (Row row : {Row{395, false}, Row{99, true}}) {
    const double factor = smallest_chain_factor(v, row.r);
    // The fixtures: about 5e-8 and about 2e-7.
    if (row.full) {
      ASSERT_NEAR(factor, 2e-7, 0.02e-7);
    } else {
      ASSERT_NEAR(factor, 5e-8, 0.02e-8);
    }
    const Chain c = chain_design(v, row.r);
    for (bool allow : {true, false}) {
      SCOPED_TRACE("r " + std::to_string(row.r) + ", treatment form " +
                   std::to_string(allow));
      CrossedSpace s(c.v, c.r, c.labels, 1, c.plot_labels, c.design, 0.0,
                     allow);
      EXPECT_EQ(s.treatment_form, allow);
      EXPECT_EQ(s.full_rank(), row.full);
    }
  }
}

// The shortcut needs no ridge and a finite trace of at most 1e7; otherwise the
// design is factored. The disconnected design (not of full rank) shows which
// path was taken: the shortcut trusts the inverse it is given.
TEST(CrossedSpaceRank, FullRankRefreshedTakesShortcutOnlyWithoutRidge) {
  const Disconnected x;
  const Layout layout = row_column_layout(3, 2, 3, 51);
  struct Row {
    const char* what;
    bool connected;
    double ridge;
    double first_diagonal;  // written over G[0][0] of a zero inverse; 0: keep
    bool expect_full;
    bool expect_refreshed;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {"connected, refreshed, no ridge", true, 0.0, 0, true, false},
      {"connected, refreshed, ridge", true, 1e-6, 0, true, true},
      {"disconnected, ridge", false, 1e-6, 0, false, true},
      {"trace exactly 1e7", false, 0.0, 1e7, true, false},
      {"trace just above 1e7", false, 0.0, std::nextafter(1e7, 2e7), false,
       true},
      {"trace NaN", false, 0.0, nan, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CrossedSpace s = row.connected ? make_space(layout, 2, row.ridge, false)
                                   : CrossedSpace(4, 2, 4, 1, x.plot_labels,
                                                  x.design, row.ridge, false);
    if (row.first_diagonal != 0) {  // NaN included
      s.inverse[0] = row.first_diagonal;
    } else {
      ASSERT_TRUE(s.refresh());
    }
    bool refreshed = !row.expect_refreshed;
    EXPECT_EQ(s.full_rank_refreshed(refreshed), row.expect_full);
    EXPECT_EQ(refreshed, row.expect_refreshed);
  }
}

// ---------------------------------------------------------------------------
// Copies.

void expect_same_bits(double a, double b) {
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << a << " vs " << b;
}

void expect_same_state(const CrossedSpace& a, const CrossedSpace& b) {
  EXPECT_EQ(a.inverse, b.inverse);
  EXPECT_EQ(a.g, b.g);
  EXPECT_EQ(a.treatment_labels, b.treatment_labels);
  EXPECT_EQ(a.treatment_of, b.treatment_of);
  expect_same_bits(a.log_det, b.log_det);
}

TEST(CrossedSpaceCopy, CopiesEvaluateAndRefreshBitForBit) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE("treatment form " + std::to_string(allow));
    const Layout layout = row_column_layout(2, 3, 4, 61);
    CrossedSpace original = make_space(layout, 2, 0.0, allow);
    ASSERT_TRUE(original.refresh());
    std::mt19937_64 rng(62);
    for (int step = 0; step < 30; ++step) {
      const Pair pr = random_pair(layout, rng);
      const double w = original.ratio(pr.i, pr.j);
      if (w > 0.05) original.apply(pr.i, pr.j, w);
    }

    CrossedSpace copied(original);
    CrossedSpace moved =
        make_space(row_column_layout(2, 3, 4, 63), 2, 0.0, allow);
    moved = CrossedSpace(original);
    expect_same_state(copied, original);
    expect_same_state(moved, original);

    CrossedSpace* spaces[] = {&original, &copied, &moved};
    for (int step = 0; step < 60; ++step) {
      const Pair pr = random_pair(layout, rng);
      double results[3][9];
      for (int k = 0; k < 3; ++k) {
        CrossedSpace& s = *spaces[k];
        double* out = results[k];
        out[0] = s.ratio(pr.i, pr.j);
        out[1] = s.last_scale();
        double trace = 0;
        out[2] = s.after(pr.i, pr.j, out[3], trace) ? 1 : 0;
        out[4] = trace;
        out[5] = s.ratio_error_bound(pr.i, pr.j, true, 1e-12, 1e-12);
        out[6] = s.ratio_error_bound(pr.i, pr.j, false, 1e-12, 1e-12);
        out[7] = 0;
        s.log_det_after(pr.i, pr.j, out[7]);
        out[8] = s.full_rank_after(pr.i, pr.j) ? 1 : 0;
        if (out[0] > 0.05) s.apply(pr.i, pr.j, out[0]);
        if (step % 20 == 19) {
          ASSERT_TRUE(s.refresh());
        }
      }
      for (int k = 1; k < 3; ++k) {
        for (int e = 0; e < 9; ++e)
          expect_same_bits(results[k][e], results[0][e]);
      }
      if (step % 10 == 9) {
        expect_same_bits(copied.drift(), original.drift());
        expect_same_bits(moved.drift_cache(), original.drift_cache());
      }
    }
    expect_same_state(copied, original);
    expect_same_state(moved, original);
  }
}

// ---------------------------------------------------------------------------
// Work estimates.

// v = 2, r = 3, three labels of size 2 (d = 1): m = 6 incidences,
// sum of squared sizes 12. Treatment form: 2^3 + 12 + (2 + 6) 6 + 2 * 9 = 86
// and a factorisation 8/3 + 12 + 4; label form: 3 * 6 + 27 + 6 * 3 = 63 for
// both.
TEST(CrossedSpaceWork, EstimatesFollowTheMatrixSizes) {
  const std::vector<int> plot_labels{0, 0, 1, 1, 2, 2};
  const std::vector<int> design{0, 1, 1, 0, 0, 1};
  CrossedSpace by_treatments(2, 3, 3, 1, plot_labels, design, 0.0, true);
  CrossedSpace by_labels(2, 3, 3, 1, plot_labels, design, 0.0, false);
  ASSERT_TRUE(by_treatments.treatment_form);
  EXPECT_EQ(by_treatments.sum_sq_sizes, 12.0);
  EXPECT_EQ(by_treatments.refresh_work(), 86.0);
  EXPECT_NEAR(by_treatments.factor_work(), 8.0 / 3 + 16, 1e-12);
  EXPECT_EQ(by_labels.refresh_work(), 63.0);
  EXPECT_EQ(by_labels.factor_work(), 63.0);
}

}  // namespace
}  // namespace trellbix
