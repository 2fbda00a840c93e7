// Tests of BlockSpace: refresh in block and treatment form, exchange
// evaluation and the rank-2 update, efficiencies and drift measures.
//
// Reference values come from plain dense computations in this file: the
// matrix D + J/b built from the counts, a Gauss-Jordan inverse and
// determinant with partial pivoting in long double and a Jacobi eigenvalue
// routine; the counts and the union-find connectivity check from the plots
// are in block_plots.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "block_plots.h"
#include "blocks/block_space.h"

namespace trellbix {
namespace {

// ---------------------------------------------------------------------------
// Designs held plot by plot, independently of BlockSpace.

struct Plots {
  int v = 0;
  int b = 0;
  int r = 0;
  std::vector<int> treat;  // treatment of each plot
  std::vector<int> block;  // block of each plot
};

Plots from_blocks(int v, const std::vector<std::vector<int>>& blocks) {
  Plots d;
  d.v = v;
  d.b = static_cast<int>(blocks.size());
  for (int x = 0; x < d.b; ++x) {
    for (int t : blocks[x]) {
      d.treat.push_back(t);
      d.block.push_back(x);
    }
  }
  d.r = static_cast<int>(d.treat.size()) / v;
  return d;
}

using block_test::connected;
using block_test::counts_of;
using block_test::sizes_of;

// Random connected design with the given block sizes (sum = v r); a block
// may hold a treatment more than once.
Plots random_design(int v, int r, const std::vector<int>& sizes,
                    std::mt19937& rng) {
  std::vector<int> treat;
  for (int t = 0; t < v; ++t) treat.insert(treat.end(), r, t);
  for (;;) {
    std::shuffle(treat.begin(), treat.end(), rng);
    Plots d;
    d.v = v;
    d.r = r;
    d.b = static_cast<int>(sizes.size());
    d.treat = treat;
    for (int x = 0; x < d.b; ++x) d.block.insert(d.block.end(), sizes[x], x);
    if (connected(d)) return d;
  }
}

// The shape of a random design (random_design's arguments), named, for a
// table of cases.
struct SizesCase {
  const char* name;
  int v, r;
  std::vector<int> sizes;
};

struct Exchange {
  int p1, p2;  // plots
  int t1, b1, t2, b2;
};

Exchange random_exchange(const Plots& d, std::mt19937& rng) {
  std::uniform_int_distribution<int> plot(0,
                                          static_cast<int>(d.treat.size()) - 1);
  for (;;) {
    const int p1 = plot(rng);
    const int p2 = plot(rng);
    if (d.block[p1] == d.block[p2] || d.treat[p1] == d.treat[p2]) continue;
    return {p1, p2, d.treat[p1], d.block[p1], d.treat[p2], d.block[p2]};
  }
}

void swap_plots(Plots& d, const Exchange& e) {
  std::swap(d.treat[e.p1], d.treat[e.p2]);
}

// ---------------------------------------------------------------------------
// Dense reference linear algebra.

// A = K - N N'/r + J/b, entry by entry from the counts.
std::vector<double> dense_a(const Plots& d) {
  const std::vector<int> n = counts_of(d);
  const std::vector<int> k = sizes_of(d);
  std::vector<double> a(static_cast<std::size_t>(d.b) * d.b);
  for (int x = 0; x < d.b; ++x) {
    for (int y = 0; y < d.b; ++y) {
      long long nn = 0;
      for (int t = 0; t < d.v; ++t) {
        nn += static_cast<long long>(n[x * d.v + t]) * n[y * d.v + t];
      }
      a[x * d.b + y] =
          (x == y ? k[x] : 0) - static_cast<double>(nn) / d.r + 1.0 / d.b;
    }
  }
  return a;
}

struct Gauss {
  bool regular = false;
  long double det = 0;
  long double log_abs_det = 0;
  std::vector<double> inverse;
};

// Gauss-Jordan with partial pivoting in long double. `regular` is false when
// a pivot falls below 1e-10 of the largest entry.
Gauss gauss(const std::vector<double>& a, int n) {
  std::vector<long double> m(a.begin(), a.end());
  std::vector<long double> inv(static_cast<std::size_t>(n) * n, 0.0L);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1;
  long double scale = 0;
  for (double x : a) scale = std::max(scale, std::fabs((long double)x));
  Gauss g;
  g.det = 1;
  for (int col = 0; col < n; ++col) {
    int piv = col;
    for (int i = col + 1; i < n; ++i) {
      if (std::fabs(m[i * n + col]) > std::fabs(m[piv * n + col])) piv = i;
    }
    const long double p = m[piv * n + col];
    g.det *= p;
    if (std::fabs(p) <= 1e-10L * scale) {
      g.det = 0;
      return g;
    }
    if (piv != col) {
      g.det = -g.det;
      for (int j = 0; j < n; ++j) {
        std::swap(m[piv * n + j], m[col * n + j]);
        std::swap(inv[piv * n + j], inv[col * n + j]);
      }
    }
    g.log_abs_det += std::log(std::fabs(p));
    for (int j = 0; j < n; ++j) {
      m[col * n + j] /= p;
      inv[col * n + j] /= p;
    }
    for (int i = 0; i < n; ++i) {
      if (i == col) continue;
      const long double f = m[i * n + col];
      if (f == 0) continue;
      for (int j = 0; j < n; ++j) {
        m[i * n + j] -= f * m[col * n + j];
        inv[i * n + j] -= f * inv[col * n + j];
      }
    }
  }
  g.regular = true;
  g.inverse.assign(inv.begin(), inv.end());
  return g;
}

// Eigenvalues of a symmetric matrix by cyclic Jacobi rotations, ascending.
std::vector<double> jacobi_eigenvalues(std::vector<double> a, int n) {
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) off += a[i * n + j] * a[i * n + j];
    }
    if (off < 1e-30) break;
    for (int p = 0; p < n; ++p) {
      for (int q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (std::fabs(apq) < 1e-300) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) /
                         (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1);
        const double s = t * c;
        for (int k = 0; k < n; ++k) {  // columns p, q
          const double akp = a[k * n + p];
          const double akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (int k = 0; k < n; ++k) {  // rows p, q
          const double apk = a[p * n + k];
          const double aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
      }
    }
  }
  std::vector<double> e(n);
  for (int i = 0; i < n; ++i) e[i] = a[i * n + i];
  std::sort(e.begin(), e.end());
  return e;
}

// Canonical efficiency factors: the v - 1 largest eigenvalues of C/r with
// C = r I - N K^-1 N'.
std::vector<double> efficiency_factors(const Plots& d) {
  const std::vector<int> n = counts_of(d);
  const std::vector<int> k = sizes_of(d);
  std::vector<double> c(static_cast<std::size_t>(d.v) * d.v, 0.0);
  for (int s = 0; s < d.v; ++s) {
    for (int t = 0; t < d.v; ++t) {
      double sum = 0;
      for (int x = 0; x < d.b; ++x) {
        sum += static_cast<double>(n[x * d.v + s]) * n[x * d.v + t] / k[x];
      }
      c[s * d.v + t] = ((s == t ? d.r : 0) - sum) / d.r;
    }
  }
  std::vector<double> e = jacobi_eigenvalues(c, d.v);
  e.erase(e.begin());  // the zero eigenvalue of the all-ones vector
  return e;
}

double max_abs_diff(const std::vector<double>& x,
                    const std::vector<double>& y) {
  EXPECT_EQ(x.size(), y.size());
  double worst = 0;
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    worst = std::max(worst, std::fabs(x[i] - y[i]));
  }
  return worst;
}

BlockSpace space_of(const Plots& d) {
  return BlockSpace(d.v, d.b, d.r, counts_of(d));
}

// The mean of the rows of M over the blocks of each treatment, from the
// plot-level design.
std::vector<double> g_of(const Plots& d, const std::vector<double>& m) {
  std::vector<double> g(static_cast<std::size_t>(d.v) * d.b, 0.0);
  for (std::size_t p = 0; p < d.treat.size(); ++p) {
    for (int j = 0; j < d.b; ++j) {
      g[d.treat[p] * d.b + j] += m[d.block[p] * d.b + j] / d.r;
    }
  }
  return g;
}

// Example designs.
Plots pairs_design() {  // v = 3, r = 4, six blocks of size 2
  return from_blocks(3, {{0, 1}, {0, 2}, {1, 2}, {0, 1}, {0, 2}, {1, 2}});
}
Plots fano_plane() {  // v = b = 7, r = k = 3
  return from_blocks(7, {{0, 1, 2},
                         {0, 3, 4},
                         {0, 5, 6},
                         {1, 3, 5},
                         {1, 4, 6},
                         {2, 3, 6},
                         {2, 4, 5}});
}
Plots rcbd(int v, int b) {
  std::vector<std::vector<int>> blocks(b);
  for (auto& blk : blocks) {
    for (int t = 0; t < v; ++t) blk.push_back(t);
  }
  return from_blocks(v, blocks);
}

// ---------------------------------------------------------------------------
// Construction and refresh.

TEST(BlockSpaceConstruction, BuildsSizesListsAndEmptyState) {
  // Treatment 0 twice in block 0; lists come out in increasing block order.
  const Plots d = from_blocks(3, {{0, 0, 1, 2}, {0, 1, 1, 2, 2}});
  const BlockSpace s = space_of(d);
  EXPECT_EQ(s.v, 3);
  EXPECT_EQ(s.b, 2);
  EXPECT_EQ(s.r, 3);
  EXPECT_EQ(s.n, 9.0);
  EXPECT_EQ(s.block_sizes, (std::vector<int>{4, 5}));
  EXPECT_EQ(s.treatment_blocks, (std::vector<int>{0, 0, 1, 0, 1, 1, 0, 1, 1}));
  EXPECT_EQ(s.inverse, std::vector<double>(4, 0.0));
  EXPECT_TRUE(std::isnan(s.log_det));
  EXPECT_FALSE(s.cache_on);
  EXPECT_FALSE(s.use_dot8);
  EXPECT_FALSE(s.treatment_form);
  EXPECT_TRUE(s.g.empty());
  EXPECT_EQ(s.last_scale(), 1.0);
}

TEST(BlockSpaceConstruction, NegativeSizeRaisesLengthError) {
  EXPECT_THROW(BlockSpace(3, -1, 2, {}), std::length_error);
}

TEST(BlockSpaceConstruction, CrossCountsIsConcurrenceMatrix) {
  std::mt19937 rng(11);
  const Plots d = random_design(5, 4, {2, 3, 4, 5, 6}, rng);
  const BlockSpace s = space_of(d);
  std::vector<double> out(3, 7.0);  // wrong size and content on purpose
  s.cross_counts(out);
  const std::vector<int> n = counts_of(d);
  ASSERT_EQ(out.size(), 25u);
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 5; ++y) {
      int nn = 0;
      for (int t = 0; t < 5; ++t) nn += n[x * 5 + t] * n[y * 5 + t];
      EXPECT_EQ(out[x * 5 + y], nn) << x << "," << y;
    }
  }
}

TEST(BlockSpaceConstruction, TreatmentFormOnlyForEqualSizesAndFewerTreatments) {
  struct Case {
    const char* name;
    Plots design;
    bool expected;
  };
  std::mt19937 rng(3);
  const Case cases[] = {
      {"equal sizes, v < b", pairs_design(), true},
      {"equal sizes, v = b", fano_plane(), false},
      {"equal sizes, v > b", rcbd(4, 3), false},
      {"unequal sizes, v < b", random_design(3, 4, {1, 2, 3, 2, 2, 2}, rng),
       false},
  };
  for (const Case& c : cases) {
    BlockSpace s = space_of(c.design);
    s.treatment_form = !c.expected;  // the call must overwrite it
    s.enable_treatment_form();
    EXPECT_EQ(s.treatment_form, c.expected) << c.name;
  }
}

// Every refresh path against the dense reference, on designs with a known
// log-determinant and on random designs.
TEST(BlockSpaceRefresh, AllPathsMatchDenseReference) {
  struct Case {
    const char* name;
    Plots design;
    double known_log_det;  // NaN: none known in closed form
  };
  const double none = std::nan("");
  std::mt19937 rng(7);
  const Case cases[] = {
      // D has nonzero eigenvalues 3/2 (twice) and 2 (three times).
      {"pairs", pairs_design(), std::log(18.0)},
      {"fano", fano_plane(), 6 * std::log(7.0 / 3.0)},
      {"rcbd 4x5", rcbd(4, 5), 4 * std::log(4.0)},
      {"random equal v<b", random_design(6, 5, std::vector<int>(10, 3), rng),
       none},
      {"random equal large", random_design(9, 8, std::vector<int>(24, 3), rng),
       none},
      {"random unequal", random_design(6, 4, {2, 3, 4, 5, 4, 3, 3}, rng), none},
  };
  for (const Case& c : cases) {
    const Plots& d = c.design;
    const Gauss ref = gauss(dense_a(d), d.b);
    ASSERT_TRUE(ref.regular) << c.name;
    const double ref_ld = static_cast<double>(ref.log_abs_det);
    if (!std::isnan(c.known_log_det)) {
      EXPECT_NEAR(ref_ld, c.known_log_det, 1e-12) << c.name;
    }
    for (int form = 0; form < 2; ++form) {
      for (int dot8 = 0; dot8 < 2; ++dot8) {
        SCOPED_TRACE(::testing::Message()
                     << c.name << " form " << form << " dot8 " << dot8);
        BlockSpace s = space_of(d);
        if (form) {
          s.enable_treatment_form();
          if (!s.treatment_form) continue;
        }
        s.use_dot8 = dot8 != 0;
        ASSERT_TRUE(s.refresh());
        // Relative 1e-12 of the log-determinant, 1e-12 absolute on M
        // (whose entries are below 1 here).
        EXPECT_NEAR(s.log_det, ref_ld,
                    1e-12 * std::max(1.0, std::fabs(ref_ld)));
        EXPECT_LT(max_abs_diff(s.inverse, ref.inverse), 1e-12);
      }
    }
  }
}

TEST(BlockSpaceRefresh, BlockAndTreatmentFormsAgree) {
  std::mt19937 rng(21);
  const Plots designs[] = {pairs_design(),
                           random_design(5, 6, std::vector<int>(15, 2), rng),
                           random_design(8, 6, std::vector<int>(12, 4), rng)};
  for (const Plots& d : designs) {
    BlockSpace block_form = space_of(d);
    BlockSpace treatment = space_of(d);
    treatment.enable_treatment_form();
    ASSERT_TRUE(treatment.treatment_form);
    ASSERT_TRUE(block_form.refresh());
    ASSERT_TRUE(treatment.refresh());
    EXPECT_NEAR(block_form.log_det, treatment.log_det,
                1e-12 * std::fabs(block_form.log_det));
    EXPECT_LT(max_abs_diff(block_form.inverse, treatment.inverse), 1e-12);
  }
  // ln 18, written out.
  BlockSpace s = space_of(pairs_design());
  s.enable_treatment_form();
  ASSERT_TRUE(s.refresh());
  EXPECT_NEAR(s.log_det, 2.8903717578961645, 1e-13);
}

TEST(BlockSpaceRefresh, CacheIsMeanOfTreatmentRows) {
  std::mt19937 rng(5);
  const Plots d = random_design(5, 3, {3, 2, 4, 3, 3}, rng);
  BlockSpace s = space_of(d);
  s.enable_cache();
  EXPECT_EQ(s.g, std::vector<double>(25, 0.0));
  ASSERT_TRUE(s.refresh());
  EXPECT_LT(max_abs_diff(s.g_rows(), g_of(d, s.inverse)), 1e-14);

  // Enabled after a refresh, the cache stays zero until the next one.
  BlockSpace late = space_of(d);
  ASSERT_TRUE(late.refresh());
  late.enable_cache();
  EXPECT_EQ(late.g, std::vector<double>(25, 0.0));
  ASSERT_TRUE(late.refresh());
  EXPECT_LT(max_abs_diff(late.g_rows(), g_of(d, late.inverse)), 1e-14);
}

TEST(BlockSpaceRefresh, DisconnectedDesignIsRefused) {
  const Plots designs[] = {
      from_blocks(4, {{0, 1}, {0, 1}, {2, 3}, {2, 3}}),
      // Equal sizes with v < b: goes through the treatment form.
      from_blocks(4, {{0, 1}, {0, 1}, {0, 1}, {2, 3}, {2, 3}, {2, 3}}),
  };
  for (const Plots& d : designs) {
    ASSERT_FALSE(connected(d));
    BlockSpace s = space_of(d);
    s.enable_treatment_form();
    s.enable_cache();
    EXPECT_FALSE(s.refresh());
    EXPECT_TRUE(std::isnan(s.log_det));
    EXPECT_EQ(s.inverse, std::vector<double>(d.b * d.b, 0.0));
    EXPECT_EQ(s.a_efficiency(), 0.0);
    EXPECT_TRUE(std::isnan(s.d_efficiency()));
  }
}

TEST(BlockSpaceRefresh, FailedRefreshKeepsPreviousState) {
  // A 4-cycle of treatments through blocks; the exchange splits it in two.
  const Plots d = from_blocks(4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
  ASSERT_TRUE(connected(d));
  BlockSpace s = space_of(d);
  s.enable_cache();
  ASSERT_TRUE(s.refresh());
  // Treatment 1 of block 2 and treatment 2 of block 1: ratio 0 to rounding.
  EXPECT_NEAR(s.delta(1, 2, 2, 1), 0.0, 1e-12);
  EXPECT_NEAR(s.delta_cached(1, 2, 2, 1), 0.0, 1e-12);
  const std::vector<double> inverse = s.inverse;
  const std::vector<double> g = s.g;
  const double log_det = s.log_det;
  s.update_counts(1, 2, 2, 1);
  EXPECT_FALSE(s.refresh());
  EXPECT_EQ(s.inverse, inverse);
  EXPECT_EQ(s.g, g);
  EXPECT_EQ(s.log_det, log_det);
}

// ---------------------------------------------------------------------------
// Exchange evaluation.

TEST(BlockSpaceExchange, HSparseListsNonzeroDifferencesAscending) {
  const std::vector<Plots> designs{
      // Counts per block of t1 = 0 and t2 = 1: (2,0) (1,1) (0,2) (1,0) (0,1).
      from_blocks(3, {{0, 0, 2}, {0, 1}, {1, 1, 2}, {0, 2}, {1, 2}}),
      // Every treatment alone in r blocks of its own: every pair lists 2r
      // blocks, the most an exchange can touch.
      from_blocks(
          3, {{0}, {0}, {0}, {0}, {1}, {1}, {1}, {1}, {2}, {2}, {2}, {2}})};
  for (const Plots& d : designs) {
    ASSERT_EQ(d.r, 4);
    const BlockSpace s = space_of(d);
    const std::vector<int> n = counts_of(d);
    for (int t1 = 0; t1 < 3; ++t1) {
      for (int t2 = 0; t2 < 3; ++t2) {
        if (t1 == t2) continue;
        std::vector<int> blocks;
        std::vector<double> values;
        for (int x = 0; x < d.b; ++x) {
          const int diff = n[x * 3 + t1] - n[x * 3 + t2];
          if (diff != 0) {
            blocks.push_back(x);
            values.push_back(diff / 4.0);
          }
        }
        const int m = s.h_sparse(t1, t2);
        ASSERT_EQ(m, static_cast<int>(blocks.size())) << t1 << " " << t2;
        EXPECT_EQ(std::vector<int>(s.h_blocks.begin(), s.h_blocks.begin() + m),
                  blocks);
        EXPECT_EQ(
            std::vector<double>(s.h_values.begin(), s.h_values.begin() + m),
            values);
      }
    }
  }
}

// delta and delta_cached against det(A_new) / det(A_old) from scratch.
TEST(BlockSpaceExchange, DeltaMatchesDeterminantRatio) {
  const SizesCase cases[] = {
      {"binary-ish equal", 9, 4, std::vector<int>(12, 3)},
      {"unequal", 6, 4, {2, 3, 4, 5, 4, 3, 3}},
      {"few large blocks", 8, 3, {4, 5, 6, 5, 4}},
      {"small, can disconnect", 4, 2, {2, 2, 2, 2}},
  };
  std::mt19937 rng(1234);
  for (const SizesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Plots d = random_design(c.v, c.r, c.sizes, rng);
    BlockSpace s = space_of(d);
    s.enable_cache();
    ASSERT_TRUE(s.refresh());
    const Gauss before = gauss(dense_a(d), d.b);
    ASSERT_TRUE(before.regular);
    for (int trial = 0; trial < 150; ++trial) {
      const Exchange e = random_exchange(d, rng);
      Plots after = d;
      swap_plots(after, e);
      std::vector<double> a_after = dense_a(after);
      // Signed determinant of the new matrix: 0 when it is singular.
      Gauss g_after = gauss(a_after, d.b);
      const double ratio = static_cast<double>(g_after.det / before.det);
      const double got = s.delta(e.t1, e.b1, e.t2, e.b2);
      const double scale = s.last_scale();
      EXPECT_NEAR(got, ratio, 1e-11 * scale) << "trial " << trial;
      const double cached = s.delta_cached(e.t1, e.b1, e.t2, e.b2);
      EXPECT_NEAR(cached, ratio, 1e-11 * s.last_scale()) << "trial " << trial;
      EXPECT_NEAR(got, cached, 1e-12 * scale) << "trial " << trial;
    }
  }
}

// When t1 and t2 share every block equally, h = 0 and the exchange is the
// rank-1 change -(2/r) u u'.
TEST(BlockSpaceExchange, ZeroHGivesRankOneRatio) {
  struct Case {
    const char* name;
    Plots design;
    Exchange e;
  };
  const Case cases[] = {
      {"rcbd", rcbd(4, 3), {0, 0, 0, 0, 1, 2}},
      {"incomplete",
       from_blocks(4, {{0, 1, 2}, {0, 1, 3}, {2, 3}}),
       {0, 0, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plots& d = c.design;
    BlockSpace s = space_of(d);
    s.enable_cache();
    ASSERT_TRUE(s.refresh());
    const Exchange& e = c.e;
    EXPECT_EQ(s.h_sparse(e.t1, e.t2), 0);
    const Gauss ref = gauss(dense_a(d), d.b);
    const std::vector<double>& m = ref.inverse;
    const double cu =
        m[e.b1 * d.b + e.b1] + m[e.b2 * d.b + e.b2] - 2 * m[e.b1 * d.b + e.b2];
    const double expected = 1 - (2.0 / d.r) * cu;
    // The same from scratch: the design after moving t1 to b2 and t2 to b1.
    Plots after = d;
    for (std::size_t p = 0, moved1 = 0, moved2 = 0; p < after.treat.size();
         ++p) {
      if (!moved1 && after.treat[p] == e.t1 && after.block[p] == e.b1) {
        after.treat[p] = e.t2;
        moved1 = 1;
      } else if (!moved2 && after.treat[p] == e.t2 && after.block[p] == e.b2) {
        after.treat[p] = e.t1;
        moved2 = 1;
      }
    }
    const double from_scratch =
        static_cast<double>(gauss(dense_a(after), d.b).det / ref.det);
    EXPECT_NEAR(expected, from_scratch, 1e-12);
    EXPECT_NEAR(s.delta(e.t1, e.b1, e.t2, e.b2), expected, 1e-12);
    EXPECT_EQ(s.last_square, 1.0);
    EXPECT_NEAR(s.delta_cached(e.t1, e.b1, e.t2, e.b2), expected, 1e-12);
  }
}

TEST(BlockSpaceExchange, LastScaleIsLargerTermButAtLeastOne) {
  struct Case {
    double square, product, expected;
  };
  const Case cases[] = {
      {0, 0, 1}, {0.5, -0.25, 1}, {-5, 3, 5}, {2, -7, 7}, {1, 1, 1}};
  BlockSpace s = space_of(pairs_design());
  for (const Case& c : cases) {
    s.last_square = c.square;
    s.last_product = c.product;
    EXPECT_EQ(s.last_scale(), c.expected) << c.square << " " << c.product;
  }
  // And on real evaluations, including ones with small terms.
  std::mt19937 rng(99);
  const Plots d = random_design(7, 3, {3, 3, 3, 3, 3, 3, 3}, rng);
  BlockSpace run = space_of(d);
  run.enable_cache();
  ASSERT_TRUE(run.refresh());
  for (int trial = 0; trial < 200; ++trial) {
    const Exchange e = random_exchange(d, rng);
    for (int cached = 0; cached < 2; ++cached) {
      if (cached) {
        run.delta_cached(e.t1, e.b1, e.t2, e.b2);
      } else {
        run.delta(e.t1, e.b1, e.t2, e.b2);
      }
      const double scale = run.last_scale();
      EXPECT_GE(scale, 1.0);
      EXPECT_GE(scale, std::fabs(run.last_square));
      EXPECT_GE(scale, std::fabs(run.last_product));
    }
  }
}

// ---------------------------------------------------------------------------
// Applied exchanges.

TEST(BlockSpaceApply, UpdateCountsMovesFirstMatchingReplicate) {
  // Treatment 0 twice in block 0: only its first list entry moves.
  const Plots d = from_blocks(3, {{0, 0, 1}, {1, 2, 2}, {0, 1, 2}});
  BlockSpace s = space_of(d);
  ASSERT_EQ(s.treatment_blocks, (std::vector<int>{0, 0, 2, 0, 1, 2, 1, 1, 2}));
  s.update_counts(0, 0, 2, 1);
  EXPECT_EQ(s.treatment_blocks, (std::vector<int>{1, 0, 2, 0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(s.counts, (std::vector<int>{1, 1, 1,  //
                                        1, 1, 1,  //
                                        1, 1, 1}));
}

// A long run of random exchanges: after each one the incremental state must
// match a fresh refresh of the same design, and at the end the dense
// reference.
TEST(BlockSpaceApply, LongRunTracksFreshRefresh) {
  struct Config {
    bool cache, dot8, treatment_form;
    std::vector<int> sizes;
  };
  const Config configs[] = {
      {false, false, false, std::vector<int>(12, 3)},
      {true, false, false, std::vector<int>(12, 3)},
      {false, true, false, {2, 3, 4, 3, 2, 4, 3, 3, 4, 2, 3, 3}},
      {true, true, false, {2, 3, 4, 3, 2, 4, 3, 3, 4, 2, 3, 3}},
      {true, true, true, std::vector<int>(12, 3)},
  };
  std::mt19937 rng(2024);
  for (const Config& cfg : configs) {
    SCOPED_TRACE(::testing::Message()
                 << "cache " << cfg.cache << " dot8 " << cfg.dot8 << " tform "
                 << cfg.treatment_form << " sizes " << cfg.sizes.size());
    Plots d = random_design(9, 4, cfg.sizes, rng);
    auto configure = [&](BlockSpace& s) {
      if (cfg.cache) s.enable_cache();
      if (cfg.treatment_form) {
        s.enable_treatment_form();
        EXPECT_TRUE(s.treatment_form);
      }
      s.use_dot8 = cfg.dot8;
    };
    BlockSpace s = space_of(d);
    configure(s);
    ASSERT_TRUE(s.refresh());
    int applied = 0;
    for (int trial = 0; applied < 300 && trial < 3000; ++trial) {
      const Exchange e = random_exchange(d, rng);
      const double ratio = cfg.cache ? s.delta_cached(e.t1, e.b1, e.t2, e.b2)
                                     : s.delta(e.t1, e.b1, e.t2, e.b2);
      if (ratio < 0.2) continue;  // keep away from (nearly) disconnected
      const double returned = s.apply(e.t1, e.b1, e.t2, e.b2, ratio);
      swap_plots(d, e);
      ++applied;
      EXPECT_EQ(returned, s.log_det);
      ASSERT_EQ(s.counts, counts_of(d)) << "after " << applied;

      BlockSpace fresh = space_of(d);
      configure(fresh);
      ASSERT_TRUE(fresh.refresh());
      EXPECT_NEAR(s.log_det, fresh.log_det, 1e-10) << "after " << applied;
      EXPECT_LT(max_abs_diff(s.inverse, fresh.inverse), 1e-10)
          << "after " << applied;
      if (cfg.cache) {
        EXPECT_LT(max_abs_diff(s.g, fresh.g), 1e-10) << "after " << applied;
      }
      if (::testing::Test::HasFailure()) break;
    }
    ASSERT_EQ(applied, 300);
    // The lists hold each treatment's blocks with multiplicity.
    for (int t = 0; t < d.v; ++t) {
      std::vector<int> got(s.treatment_blocks.begin() + t * d.r,
                           s.treatment_blocks.begin() + (t + 1) * d.r);
      std::vector<int> want;
      for (std::size_t p = 0; p < d.treat.size(); ++p) {
        if (d.treat[p] == t) want.push_back(d.block[p]);
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "treatment " << t;
    }
    const Gauss ref = gauss(dense_a(d), d.b);
    ASSERT_TRUE(ref.regular);
    EXPECT_NEAR(s.log_det, static_cast<double>(ref.log_abs_det), 1e-10);
    EXPECT_LT(max_abs_diff(s.inverse, ref.inverse), 1e-10);
    EXPECT_LT(s.drift(), 1e-10);
    EXPECT_LT(s.drift_sparse(), 1e-10);
    EXPECT_LT(s.drift_cache(), 1e-10);
    if (cfg.cache) {
      EXPECT_LT(max_abs_diff(s.g_rows(), g_of(d, ref.inverse)), 1e-10);
    }
  }
}

TEST(BlockSpaceApply, ReverseExchangeRestoresState) {
  std::mt19937 rng(77);
  for (int cache = 0; cache < 2; ++cache) {
    SCOPED_TRACE(cache ? "cache on" : "cache off");
    const Plots d = random_design(8, 3, {3, 4, 3, 2, 4, 3, 5}, rng);
    BlockSpace s = space_of(d);
    if (cache) s.enable_cache();
    ASSERT_TRUE(s.refresh());
    const BlockSpace start = s;
    int done = 0;
    for (int trial = 0; done < 20 && trial < 1000; ++trial) {
      const Exchange e = random_exchange(d, rng);
      const double ratio = s.delta(e.t1, e.b1, e.t2, e.b2);
      if (ratio < 0.2) continue;
      s.apply(e.t1, e.b1, e.t2, e.b2, ratio);
      EXPECT_NE(s.counts, start.counts);
      const double back = cache ? s.delta_cached(e.t1, e.b2, e.t2, e.b1)
                                : s.delta(e.t1, e.b2, e.t2, e.b1);
      EXPECT_NEAR(back * ratio, 1.0, 1e-12);
      s.apply(e.t1, e.b2, e.t2, e.b1, back);
      EXPECT_EQ(s.counts, start.counts);
      EXPECT_NEAR(s.log_det, start.log_det, 1e-12);
      EXPECT_LT(max_abs_diff(s.inverse, start.inverse), 1e-12);
      if (cache) {
        EXPECT_LT(max_abs_diff(s.g, start.g), 1e-12);
      }
      ++done;
    }
    EXPECT_EQ(done, 20);
  }
}

// ---------------------------------------------------------------------------
// Efficiencies and drift.

TEST(BlockSpaceMeasures, EfficienciesOfClassicalDesigns) {
  struct Case {
    const char* name;
    Plots design;
    double expected;
  };
  const Case cases[] = {
      {"rcbd", rcbd(5, 3), 1.0},
      {"fano plane bibd", fano_plane(), 7.0 / 9.0},  // v(k-1)/(k(v-1))
      {"pairs", pairs_design(), 0.75},
  };
  for (const Case& c : cases) {
    for (int dot8 = 0; dot8 < 2; ++dot8) {
      SCOPED_TRACE(::testing::Message() << c.name << " dot8 " << dot8);
      BlockSpace s = space_of(c.design);
      s.use_dot8 = dot8 != 0;
      ASSERT_TRUE(s.refresh());
      EXPECT_NEAR(s.d_efficiency(), c.expected, 1e-13);
      EXPECT_NEAR(s.a_efficiency(), c.expected, 1e-13);
      EXPECT_NEAR(s.a_efficiency_equal_sizes(), c.expected, 1e-13);
    }
  }
}

// Geometric and harmonic means of the eigenvalues of C/r from a Jacobi
// routine, on random designs of any block sizes.
TEST(BlockSpaceMeasures, EfficienciesMatchEigenvaluesOfC) {
  const SizesCase cases[] = {
      {"unequal v < b", 6, 4, {2, 3, 4, 5, 4, 3, 3}},
      {"unequal v > b", 8, 3, {4, 5, 6, 5, 4}},
      {"equal v < b", 6, 5, std::vector<int>(10, 3)},
      {"equal v > b", 10, 3, std::vector<int>(6, 5)},
  };
  std::mt19937 rng(31);
  for (const SizesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Plots d = random_design(c.v, c.r, c.sizes, rng);
    const std::vector<double> e = efficiency_factors(d);
    ASSERT_GT(e.front(), 1e-6);
    double log_sum = 0, inv_sum = 0;
    for (double x : e) {
      log_sum += std::log(x);
      inv_sum += 1 / x;
    }
    const double d_eff = std::exp(log_sum / (c.v - 1));
    const double a_eff = (c.v - 1) / inv_sum;
    ASSERT_LT(a_eff, 0.999);  // a design whose factors are not all 1
    BlockSpace s = space_of(d);
    ASSERT_TRUE(s.refresh());
    EXPECT_NEAR(s.d_efficiency(), d_eff, 1e-11);
    EXPECT_NEAR(s.a_efficiency(), a_eff, 1e-11);
    if (std::adjacent_find(c.sizes.begin(), c.sizes.end(),
                           std::not_equal_to<int>()) == c.sizes.end()) {
      EXPECT_NEAR(s.a_efficiency_equal_sizes(), a_eff, 1e-11);
    }
  }
}

TEST(BlockSpaceMeasures, DriftIsRoundingAfterRefreshAndDetectsPerturbation) {
  struct Case {
    const char* name;
    Plots design;
    bool cache, dot8, treatment_form;
  };
  std::mt19937 rng(8);
  const Case cases[] = {
      {"pairs, cache, tform", pairs_design(), true, false, true},
      {"fano, no cache", fano_plane(), false, true, false},
      {"random equal, cache", random_design(9, 8, std::vector<int>(24, 3), rng),
       true, true, false},
      {"random unequal, no cache",
       random_design(6, 4, {2, 3, 4, 5, 4, 3, 3}, rng), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockSpace s = space_of(c.design);
    if (c.cache) s.enable_cache();
    if (c.treatment_form) s.enable_treatment_form();
    s.use_dot8 = c.dot8;
    ASSERT_TRUE(s.refresh());
    EXPECT_LT(s.drift(), 1e-10);
    EXPECT_LT(s.drift_sparse(), 1e-10);
    if (c.cache) {
      EXPECT_LT(s.drift_cache(), 1e-10);
    } else {
      EXPECT_EQ(s.drift_cache(), 0.0);
    }

    // Perturb M[0][0] by eps: entry (0, 0) of A M' - I and of M A - I moves
    // by eps A[0][0], and g of every treatment in block 0 by at least eps/r.
    const double eps = 1e-6;
    const double a00 = dense_a(c.design)[0];
    ASSERT_GE(a00, 1.0);
    s.inverse[0] += eps;
    EXPECT_GE(s.drift(), 0.99 * eps * a00);
    EXPECT_GE(s.drift_sparse(), 0.99 * eps * a00);
    if (c.cache) {
      EXPECT_GE(s.drift_cache(), 0.99 * eps / c.design.r);
    } else {
      EXPECT_EQ(s.drift_cache(), 0.0);
    }
  }
}

// drift_sparse as one row at a time walks it: row i of M A - I from row i
// of M and the space's own lists (their order fixes the order of the sums).
double drift_row_walk(const BlockSpace& s) {
  const int b = s.b;
  std::vector<double> w(static_cast<std::size_t>(b));
  double worst = 0;
  for (int i = 0; i < b; ++i) {
    const double* mi = &s.inverse[static_cast<std::size_t>(i) * b];
    double d = 0;
    for (int j = 0; j < b; ++j) d += mi[j];
    for (int j = 0; j < b; ++j) w[j] = s.block_sizes[j] * mi[j] + d / b;
    w[i] -= 1;
    for (int t = 0; t < s.v; ++t) {
      const int begin = s.unequal ? s.first[t] : t * s.r;
      const int rt = s.unequal ? s.replication[t] : s.r;
      double sum = 0;
      for (int k = begin; k < begin + rt; ++k) sum += mi[s.treatment_blocks[k]];
      for (int k = begin; k < begin + rt; ++k) {
        w[s.treatment_blocks[k]] -= sum / rt;
      }
    }
    for (int j = 0; j < b; ++j) {
      if (std::fabs(w[j]) > worst) worst = std::fabs(w[j]);
    }
  }
  return worst;
}

// max |M A - I| in long double from the plots' dense A.
double drift_dense(const Plots& d, const std::vector<double>& m) {
  const std::vector<double> a = dense_a(d);
  long double worst = 0;
  for (int i = 0; i < d.b; ++i) {
    for (int j = 0; j < d.b; ++j) {
      long double e = i == j ? -1 : 0;
      for (int x = 0; x < d.b; ++x) {
        e += static_cast<long double>(m[i * d.b + x]) * a[x * d.b + j];
      }
      worst = std::max(worst, std::fabs(e));
    }
  }
  return static_cast<double>(worst);
}

// The groups of rows that each instruction path measures at once give every
// row the bits it has alone, whatever b leaves for the last group (here 7,
// 19, 24 and 37 blocks), with repeated blocks in a list, after exchanges have
// made M drift and lose its symmetry, and once a perturbation makes the
// drift large. The value is the dense measure's.
TEST(BlockSpaceMeasures, SparseDriftHasTheBitsOfOneRowOnEveryPath) {
  const SizesCase cases[] = {
      {"unequal sizes, repeats", 6, 4, {2, 3, 4, 5, 4, 3, 3}},
      {"equal sizes", 9, 8, std::vector<int>(24, 3)},
      {"37 blocks", 37, 4, std::vector<int>(37, 4)},
      {"r = 3, 19 blocks", 19, 3, std::vector<int>(19, 3)},
  };
  std::mt19937 rng(41);
  for (const SizesCase& c : cases) {
    SCOPED_TRACE(c.name);
    Plots d = random_design(c.v, c.r, c.sizes, rng);
    BlockSpace s = space_of(d);
    ASSERT_TRUE(s.refresh());
    int applied = 0;
    for (int trial = 0; applied < 40 && trial < 2000; ++trial) {
      const Exchange e = random_exchange(d, rng);
      const double ratio = s.delta(e.t1, e.b1, e.t2, e.b2);
      if (ratio < 0.2) continue;
      s.apply(e.t1, e.b1, e.t2, e.b2, ratio);
      swap_plots(d, e);
      ++applied;
    }
    ASSERT_EQ(applied, 40);
    for (double eps : {0.0, 1e-6}) {
      SCOPED_TRACE(::testing::Message() << "perturbed by " << eps);
      s.inverse[5] += eps;
      const double walked = drift_row_walk(s);
      const double dense = drift_dense(d, s.inverse);
      EXPECT_NEAR(walked, dense, 1e-12 + 1e-9 * dense);
      if (eps > 0) {
        EXPECT_GT(walked, 1e-7);
      } else {
        EXPECT_GT(walked, 0.0);  // exchanges leave some rounding
      }
      EXPECT_EQ(s.drift_sparse(), walked);
      for (spd_paths::Path path :
           {spd_paths::Path::scalar, spd_paths::Path::vector2,
            spd_paths::Path::avx, spd_paths::Path::avx512}) {
        EXPECT_EQ(drift_sparse_on(s, path), walked)
            << "path " << static_cast<int>(path);
      }
    }
  }
}

TEST(BlockSpaceMeasures, EqualSizeAEfficiencyFollowsMaintainedInverse) {
  // After exchanges without refresh both A-efficiencies still agree to the
  // drift of the inverse, and both match the eigenvalue reference.
  std::mt19937 rng(4);
  Plots d = random_design(6, 5, std::vector<int>(10, 3), rng);
  BlockSpace s = space_of(d);
  ASSERT_TRUE(s.refresh());
  for (int applied = 0; applied < 30;) {
    const Exchange e = random_exchange(d, rng);
    const double ratio = s.delta(e.t1, e.b1, e.t2, e.b2);
    if (ratio < 0.2) continue;
    s.apply(e.t1, e.b1, e.t2, e.b2, ratio);
    swap_plots(d, e);
    ++applied;
  }
  double inv_sum = 0;
  for (double x : efficiency_factors(d)) inv_sum += 1 / x;
  EXPECT_NEAR(s.a_efficiency_equal_sizes(), 5 / inv_sum, 1e-10);
  EXPECT_NEAR(s.a_efficiency(), 5 / inv_sum, 1e-11);
}

}  // namespace
}  // namespace trellbix
