// Tests of the block information state and the plain block search with a
// replication of its own for every treatment.
//
// Reference values come from dense computations in this file: D + J/b with
// D = K - N R^-1 N' built entry by entry from the plots, a Gauss-Jordan
// inverse and log-determinant in long double, and the efficiency factors as
// the eigenvalues (cyclic Jacobi) of R^-1/2 C R^-1/2 with
// C = R - N' K^-1 N, the v x v treatment information.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "block_plots.h"
#include "blocks/block_layout.h"
#include "blocks/block_search.h"
#include "blocks/block_search_internal.h"
#include "blocks/block_space.h"
#include "blocks/blocks_engine.h"
#include "blocks/start_designs.h"
#include "engine_args.h"
#include "stand_in.h"

namespace trellbix {
namespace {

struct Plots {
  int v = 0;
  int b = 0;
  std::vector<int> rep;    // r_t
  std::vector<int> treat;  // treatment of each plot
  std::vector<int> block;  // block of each plot
};

using block_test::connected;
using block_test::counts_of;
using block_test::sizes_of;

// A random connected design of these replications in blocks of these sizes.
Plots random_design(const std::vector<int>& rep, const std::vector<int>& sizes,
                    std::mt19937& rng) {
  std::vector<int> treat;
  for (int t = 0; t < static_cast<int>(rep.size()); ++t) {
    treat.insert(treat.end(), rep[t], t);
  }
  for (;;) {
    std::shuffle(treat.begin(), treat.end(), rng);
    Plots d;
    d.v = static_cast<int>(rep.size());
    d.b = static_cast<int>(sizes.size());
    d.rep = rep;
    d.treat = treat;
    for (int x = 0; x < d.b; ++x) d.block.insert(d.block.end(), sizes[x], x);
    if (connected(d)) return d;
  }
}

// D + J/b = K - N R^-1 N' + J/b, from the plots.
std::vector<double> dense_a(const Plots& d) {
  const std::vector<int> n = counts_of(d);
  const std::vector<int> k = sizes_of(d);
  std::vector<double> a(static_cast<std::size_t>(d.b) * d.b);
  for (int x = 0; x < d.b; ++x) {
    for (int y = 0; y < d.b; ++y) {
      long double nn = 0;
      for (int t = 0; t < d.v; ++t) {
        nn += static_cast<long double>(n[x * d.v + t]) * n[y * d.v + t] /
              d.rep[t];
      }
      a[x * d.b + y] =
          static_cast<double>((x == y ? k[x] : 0) - nn + 1.0L / d.b);
    }
  }
  return a;
}

struct Gauss {
  bool regular = false;
  long double log_det = 0;
  std::vector<double> inverse;
};

Gauss gauss(const std::vector<double>& a, int n) {
  std::vector<long double> m(a.begin(), a.end());
  std::vector<long double> inv(static_cast<std::size_t>(n) * n, 0.0L);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1;
  Gauss g;
  for (int col = 0; col < n; ++col) {
    int piv = col;
    for (int i = col + 1; i < n; ++i) {
      if (std::fabs(m[i * n + col]) > std::fabs(m[piv * n + col])) piv = i;
    }
    const long double p = m[piv * n + col];
    if (std::fabs(p) < 1e-12L) return g;
    for (int j = 0; j < n; ++j) {
      std::swap(m[piv * n + j], m[col * n + j]);
      std::swap(inv[piv * n + j], inv[col * n + j]);
    }
    g.log_det += std::log(std::fabs(p));
    for (int j = 0; j < n; ++j) {
      m[col * n + j] /= p;
      inv[col * n + j] /= p;
    }
    for (int i = 0; i < n; ++i) {
      if (i == col) continue;
      const long double f = m[i * n + col];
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
std::vector<double> eigenvalues(std::vector<double> a, int n) {
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) off += a[i * n + j] * a[i * n + j];
    }
    if (off < 1e-26) break;
    for (int p = 0; p < n; ++p) {
      for (int q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (std::fabs(apq) < 1e-300) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) /
                         (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1);
        const double s = t * c;
        for (int k = 0; k < n; ++k) {
          const double akp = a[k * n + p];
          const double akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (int k = 0; k < n; ++k) {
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

// The v - 1 canonical efficiency factors: the eigenvalues of
// R^-1/2 (R - N' K^-1 N) R^-1/2 but the trivial zero.
std::vector<double> efficiency_factors(const Plots& d) {
  const std::vector<int> n = counts_of(d);
  const std::vector<int> k = sizes_of(d);
  const int v = d.v;
  std::vector<double> c(static_cast<std::size_t>(v) * v);
  for (int s = 0; s < v; ++s) {
    for (int t = 0; t < v; ++t) {
      double nkn = 0;
      for (int x = 0; x < d.b; ++x) {
        nkn += static_cast<double>(n[x * v + s]) * n[x * v + t] / k[x];
      }
      c[s * v + t] = ((s == t ? d.rep[s] : 0) - nkn) /
                     std::sqrt(static_cast<double>(d.rep[s]) * d.rep[t]);
    }
  }
  std::vector<double> e = eigenvalues(c, v);
  EXPECT_NEAR(e[0], 0, 1e-9);
  return std::vector<double>(e.begin() + 1, e.end());
}

struct Exchange {
  int p1, p2;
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

// A few shapes: checks replicated across many blocks beside entries once or
// twice, blocks of unequal size, and a treatment twice in a block.
struct Shape {
  std::vector<int> rep;
  std::vector<int> sizes;
};

std::vector<Shape> shapes() {
  return {
      {{3, 3, 2, 2, 1, 1, 1}, {4, 4, 5}},
      {{5, 5, 1, 1, 1, 1, 1, 1, 2, 2}, {5, 5, 5, 5}},
      {{4, 1, 2, 3, 1, 2, 4, 3}, {4, 4, 4, 4, 4}},
      {{6, 6, 6, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2},
       {6, 6, 6, 6, 6, 6}},
  };
}

TEST(UnequalBlockSpace, RefreshMatchesTheDenseState) {
  std::mt19937 rng(11);
  for (const Shape& shape : shapes()) {
    for (int trial = 0; trial < 5; ++trial) {
      const Plots d = random_design(shape.rep, shape.sizes, rng);
      for (bool dot8 : {false, true}) {
        BlockSpaceOptions options;
        options.dot8 = dot8;
        options.cache = true;
        BlockSpace space(d.v, d.b, d.rep, counts_of(d), options);
        ASSERT_TRUE(space.unequal);
        ASSERT_TRUE(space.refresh());
        const Gauss g = gauss(dense_a(d), d.b);
        ASSERT_TRUE(g.regular);
        EXPECT_NEAR(space.log_det, static_cast<double>(g.log_det), 1e-10);
        for (std::size_t i = 0; i < g.inverse.size(); ++i) {
          EXPECT_NEAR(space.inverse[i], g.inverse[i], 1e-10);
        }
        // g[t] = M n_t / r_t.
        const std::vector<int> n = counts_of(d);
        for (int t = 0; t < d.v; ++t) {
          for (int j = 0; j < d.b; ++j) {
            double expected = 0;
            for (int x = 0; x < d.b; ++x) {
              expected += g.inverse[x * d.b + j] * n[x * d.v + t];
            }
            EXPECT_NEAR(space.g_at(t, j), expected / d.rep[t], 1e-10);
          }
        }
        EXPECT_LT(space.drift(), 1e-10);
        EXPECT_LT(space.drift_sparse(), 1e-10);
        EXPECT_LT(space.drift_cache(), 1e-10);
      }
    }
  }
}

TEST(UnequalBlockSpace, EfficienciesAreMeansOfTheEfficiencyFactors) {
  std::mt19937 rng(5);
  for (const Shape& shape : shapes()) {
    for (int trial = 0; trial < 4; ++trial) {
      const Plots d = random_design(shape.rep, shape.sizes, rng);
      BlockSpace space(d.v, d.b, d.rep, counts_of(d));
      ASSERT_TRUE(space.refresh());
      const std::vector<double> e = efficiency_factors(d);
      double log_sum = 0;
      double inverse_sum = 0;
      for (double x : e) {
        log_sum += std::log(x);
        inverse_sum += 1 / x;
      }
      const double m = static_cast<double>(e.size());
      EXPECT_NEAR(space.d_efficiency(), std::exp(log_sum / m), 1e-9);
      EXPECT_NEAR(space.a_efficiency(), m / inverse_sum, 1e-9);
    }
  }
}

TEST(UnequalBlockSpace, SwapRatiosMatchFreshDeterminants) {
  std::mt19937 rng(23);
  for (const Shape& shape : shapes()) {
    Plots d = random_design(shape.rep, shape.sizes, rng);
    BlockSpaceOptions options;
    options.cache = true;
    BlockSpace space(d.v, d.b, d.rep, counts_of(d), options);
    ASSERT_TRUE(space.refresh());
    int applied = 0;
    for (int step = 0; step < 60; ++step) {
      const Exchange e = random_exchange(d, rng);
      const Gauss before = gauss(dense_a(d), d.b);
      Plots after_plots = d;
      std::swap(after_plots.treat[e.p1], after_plots.treat[e.p2]);
      const Gauss after = gauss(dense_a(after_plots), d.b);
      const double ratio = space.delta(e.t1, e.b1, e.t2, e.b2);
      const double cached = space.delta_cached(e.t1, e.b1, e.t2, e.b2);
      if (!after.regular) {
        EXPECT_NEAR(ratio, 0, 1e-9);
        EXPECT_NEAR(cached, 0, 1e-9);
        continue;
      }
      const double expected =
          static_cast<double>(std::exp(after.log_det - before.log_det));
      EXPECT_NEAR(ratio, expected, 1e-9 * std::max(1.0, expected));
      EXPECT_NEAR(cached, expected, 1e-9 * std::max(1.0, expected));
      if (expected < 1e-3) continue;
      space.apply(e.t1, e.b1, e.t2, e.b2, ratio);
      d = after_plots;
      applied += 1;
      EXPECT_NEAR(space.log_det, static_cast<double>(after.log_det), 1e-8);
      EXPECT_EQ(space.counts, counts_of(d));
      for (std::size_t i = 0; i < after.inverse.size(); ++i) {
        EXPECT_NEAR(space.inverse[i], after.inverse[i], 1e-8);
      }
      EXPECT_LT(space.drift_cache(), 1e-8);
      EXPECT_LT(space.drift_sparse(), 1e-8);
    }
    EXPECT_GT(applied, 10);
    // The drift's groups of rows walk the lists of unequal replications with
    // the bits of one row at a time.
    for (spd_paths::Path path : {spd_paths::Path::vector2, spd_paths::Path::avx,
                                 spd_paths::Path::avx512}) {
      EXPECT_EQ(drift_sparse_on(space, path),
                drift_sparse_on(space, spd_paths::Path::scalar))
          << "path " << static_cast<int>(path);
    }
    // The lists follow the exchanges: a fresh state of the same counts
    // agrees with the one updated exchange by exchange.
    BlockSpace fresh(d.v, d.b, d.rep, counts_of(d), options);
    ASSERT_TRUE(fresh.refresh());
    EXPECT_NEAR(fresh.log_det, space.log_det, 1e-8);
  }
}

TEST(UnequalBlockSpace, EqualReplicationsAreTheEquireplicateState) {
  std::mt19937 rng(3);
  const std::vector<int> rep(9, 2);
  const std::vector<int> sizes = {4, 4, 5, 5};
  std::mt19937 design_rng(8);
  Plots d = random_design(rep, sizes, design_rng);
  BlockSpaceOptions options;
  options.cache = true;
  BlockSpace scalar(d.v, d.b, 2, counts_of(d), options);
  BlockSpace vector(d.v, d.b, rep, counts_of(d), options);
  EXPECT_FALSE(vector.unequal);
  EXPECT_EQ(vector.r, 2);
  ASSERT_TRUE(scalar.refresh());
  ASSERT_TRUE(vector.refresh());
  EXPECT_EQ(scalar.inverse, vector.inverse);
  EXPECT_EQ(scalar.g, vector.g);
  for (int step = 0; step < 20; ++step) {
    const Exchange e = random_exchange(d, rng);
    const double a = scalar.delta_cached(e.t1, e.b1, e.t2, e.b2);
    const double b = vector.delta_cached(e.t1, e.b1, e.t2, e.b2);
    EXPECT_EQ(a, b);
    if (a > 0.01) {
      scalar.apply(e.t1, e.b1, e.t2, e.b2, a);
      vector.apply(e.t1, e.b1, e.t2, e.b2, b);
      std::swap(d.treat[e.p1], d.treat[e.p2]);
    }
  }
  EXPECT_EQ(scalar.inverse, vector.inverse);
  EXPECT_EQ(scalar.log_det, vector.log_det);
}

TEST(UnequalLayout, BlocksAndSortedStart) {
  const std::vector<int> rep = {3, 1, 2, 1};
  const BlockLayout layout = unequal_layout(rep, 3);
  EXPECT_EQ(layout.v, 4);
  EXPECT_EQ(layout.n, 7);
  EXPECT_EQ(layout.b, 3);
  EXPECT_EQ(layout.block_of, (std::vector<int>{0, 0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(sorted_design(layout), (std::vector<int>{0, 0, 0, 1, 2, 2, 3}));
  EXPECT_TRUE(lattice_start(layout).empty());
}

// The start deals the copies to the blocks in turn: replications kept, the
// layout's blocks filled, a treatment twice in a block only when it has more
// copies than there are blocks, and then evenly; one draw per treatment but
// the first.
TEST(UnequalLayout, SpreadStartKeepsAndSpreadsTheCopies) {
  const std::vector<int> rep = {7, 1, 2, 3, 1, 1, 5, 2, 1, 1, 2};
  const BlockLayout layout = unequal_layout(rep, 4);
  ASSERT_EQ(layout.n, 26);
  for (int trial = 0; trial < 20; ++trial) {
    stand_in::seed(100 + trial);
    std::vector<int> design = sorted_design(layout);
    shuffle_design(layout, design);
    EXPECT_EQ(stand_in::draws(), 10);
    std::vector<int> per_block(4 * 11, 0);
    for (int i = 0; i < layout.n; ++i) {
      per_block[layout.block_of[i] * 11 + design[i]] += 1;
    }
    for (int t = 0; t < 11; ++t) {
      int total = 0;
      int low = 100;
      int high = 0;
      for (int x = 0; x < 4; ++x) {
        const int c = per_block[x * 11 + t];
        total += c;
        low = std::min(low, c);
        high = std::max(high, c);
      }
      EXPECT_EQ(total, rep[t]);
      EXPECT_LE(high, rep[t] <= 4 ? 1 : 2);
      EXPECT_LE(high - low, 1);
    }
  }
}

// The design a search returns keeps every treatment's replication and never
// puts two copies of a treatment in one block when the blocks allow it: 3
// treatments twice and 6 once in 3 blocks of 4.
TEST(UnequalSearch, KeepsReplicationsAndSpreadsCopies) {
  stand_in::seed(17);
  BlocksEngineArgs args =
      test_args::engine_args(9, 0, 3, kPlainBlocks, 4, 2, 5);
  args.replication = {2, 2, 2, 1, 1, 1, 1, 1, 1};
  const BlocksEngineResult result = run_blocks_engine(args);
  ASSERT_TRUE(result.has_design);
  ASSERT_TRUE(result.measured);
  ASSERT_EQ(result.treatments.size(), 12u);
  std::vector<int> count(9, 0);
  std::vector<int> in_block(3 * 9, 0);
  for (std::size_t i = 0; i < 12; ++i) {
    count[result.treatments[i] - 1] += 1;
    in_block[(result.blocks[i] - 1) * 9 + result.treatments[i] - 1] += 1;
  }
  EXPECT_EQ(count, args.replication);
  for (int c : in_block) EXPECT_LE(c, 1);

  // The reported efficiencies are the dense ones of the design returned.
  Plots d;
  d.v = 9;
  d.b = 3;
  d.rep = args.replication;
  for (std::size_t i = 0; i < 12; ++i) {
    d.treat.push_back(result.treatments[i] - 1);
    d.block.push_back(result.blocks[i] - 1);
  }
  const std::vector<double> e = efficiency_factors(d);
  double log_sum = 0;
  double inverse_sum = 0;
  for (double x : e) {
    log_sum += std::log(x);
    inverse_sum += 1 / x;
  }
  EXPECT_NEAR(result.d_efficiency, std::exp(log_sum / 8), 1e-9);
  EXPECT_NEAR(result.a_efficiency, 8 / inverse_sum, 1e-9);
}

// Checks far more replicated than the blocks: their copies spread evenly
// (counts over the blocks differ by at most one), the balancing's promise.
TEST(UnequalSearch, ChecksSpreadEvenlyOverTheBlocks) {
  stand_in::seed(4);
  std::vector<int> rep(24, 1);
  rep[0] = 6;
  rep[1] = 6;
  BlocksEngineArgs args =
      test_args::engine_args(24, 0, 4, kPlainBlocks, 3, 2, 5);
  args.replication = rep;
  const BlocksEngineResult result = run_blocks_engine(args);
  ASSERT_TRUE(result.has_design);
  std::vector<int> per_block(4 * 24, 0);
  for (std::size_t i = 0; i < result.treatments.size(); ++i) {
    per_block[(result.blocks[i] - 1) * 24 + result.treatments[i] - 1] += 1;
  }
  for (int t : {0, 1}) {
    int low = 100;
    int high = 0;
    for (int x = 0; x < 4; ++x) {
      low = std::min(low, per_block[x * 24 + t]);
      high = std::max(high, per_block[x * 24 + t]);
    }
    EXPECT_LE(high - low, 1) << "check " << t;
  }
}

TEST(UnequalSearch, EqualVectorIsTheScalarCallBitForBit) {
  BlocksEngineArgs scalar =
      test_args::engine_args(7, 3, 7, kPlainBlocks, 2, 2, 4);
  BlocksEngineArgs vector = scalar;
  vector.r = 0;
  vector.replication.assign(7, 3);
  stand_in::seed(9);
  const BlocksEngineResult a = run_blocks_engine(scalar);
  const long draws_a = stand_in::draws();
  stand_in::seed(9);
  const BlocksEngineResult b = run_blocks_engine(vector);
  EXPECT_EQ(stand_in::draws(), draws_a);
  EXPECT_EQ(a.treatments, b.treatments);
  EXPECT_EQ(a.log_det, b.log_det);
  EXPECT_EQ(a.d_efficiency, b.d_efficiency);
  EXPECT_EQ(a.a_efficiency, b.a_efficiency);
}

TEST(UnequalSearch, RefusesWhatCannotBeSearched) {
  BlocksEngineArgs args =
      test_args::engine_args(4, 0, 2, kPlainBlocks, 1, 1, 1);
  args.replication = {2, 2, 0, 1};
  EXPECT_THROW(run_blocks_engine(args), stand_in::InputError);
  args.replication = {2, 2, 1};
  EXPECT_THROW(run_blocks_engine(args), stand_in::InputError);
  args.replication = {2, 2, 1, 1};
  args.mode = kResolvableBlocks;
  EXPECT_THROW(run_blocks_engine(args), stand_in::InputError);
  // 6 plots cannot join 4 treatments and 4 blocks (that takes 7).
  args.mode = kPlainBlocks;
  args.b = 4;
  EXPECT_THROW(run_blocks_engine(args), stand_in::InputError);
  // A start must keep the replications.
  args.b = 2;
  args.start = {1, 2, 3, 4, 1, 1};
  EXPECT_THROW(run_blocks_engine(args), stand_in::InputError);
  args.start = {1, 2, 3, 4, 1, 2};
  stand_in::seed(1);
  EXPECT_TRUE(run_blocks_engine(args).has_design);
}

}  // namespace
}  // namespace trellbix
