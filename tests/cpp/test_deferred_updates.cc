// Deferred updates of M: a state that keeps up to K updates pending reads,
// scores and ends with exactly the bits of the state that updates M at once,
// and a search takes the same steps with it. The reference for every bit is
// the eager state (or, for the kernel, the one-update kernel called once per
// update); M itself is also checked against a fresh inversion.
// clang-format off
#include "support/fp_contract.h"  // first: the folds below add no FMA
// clang-format on
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "blocks/block_layout.h"
#include "blocks/block_search.h"
#include "blocks/block_search_internal.h"
#include "blocks/block_space.h"
#include "blocks/block_space_internal.h"
#include "blocks/start_designs.h"
#include "linalg/rank_updates.h"
#include "stand_in.h"
#include "support/budget.h"

namespace trellbix {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

const spd_paths::Path kPaths[] = {
    spd_paths::Path::scalar, spd_paths::Path::vector2, spd_paths::Path::avx,
    spd_paths::Path::avx512};

// ---------------------------------------------------------------------------
// The kernel: several updates in one pass against one call per update.

TEST(DeferredUpdates, ManyUpdatesInOnePassAreTheBitsOfOneAtATime) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Sizes below, at and past a vector and a column tile (256), odd counts
  // of rows beside the groups of four.
  const int sizes[] = {1, 3, 8, 13, 255, 257, 300};
  const int counts[] = {1, 2, 5};
  for (int n : sizes) {
    for (int count : counts) {
      SCOPED_TRACE(testing::Message() << "n = " << n << ", count = " << count);
      const std::size_t nn = static_cast<std::size_t>(n);
      std::vector<double> m(nn * nn), ys(count * nn), zs(count * nn);
      std::vector<double> ey(count), gz(count), f(count);
      for (double& x : m) x = unit(rng);
      for (double& x : ys) x = unit(rng);
      for (double& x : zs) x = unit(rng);
      for (int u = 0; u < count; ++u) {
        ey[u] = unit(rng) * 3;
        gz[u] = unit(rng) * 3;
        f[u] = unit(rng) * 3;
      }
      std::vector<double> want = m;
      for (int u = 0; u < count; ++u) {
        rank2_symmetric_update(spd_paths::Path::scalar, want.data(),
                               &ys[u * nn], &zs[u * nn], n, ey[u], gz[u], f[u]);
      }
      for (spd_paths::Path path : kPaths) {
        SCOPED_TRACE(static_cast<int>(path));
        std::vector<double> got = m;
        rank2_symmetric_updates(path, got.data(), ys.data(), zs.data(), n,
                                ey.data(), gz.data(), f.data(), count);
        EXPECT_EQ(got, want);
        for (int i : {0, n / 2, n - 1}) {
          std::vector<double> row(m.begin() + i * nn, m.begin() + (i + 1) * nn);
          rank2_updates_row(path, row.data(), i, ys.data(), zs.data(), n,
                            ey.data(), gz.data(), f.data(), count);
          EXPECT_EQ(row, std::vector<double>(want.begin() + i * nn,
                                             want.begin() + (i + 1) * nn))
              << "row " << i;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The state: eager and deferred side by side under the same exchanges.

struct StateCase {
  int v, r, b;
  bool resolvable;
  std::vector<int> replication;  // empty: r for every treatment
  int deferred;
};

// A connected design of the layout, drawn within its groups.
std::vector<int> connected_design(const BlockLayout& layout,
                                  const std::vector<int>& replication,
                                  std::mt19937& rng) {
  std::vector<int> design = sorted_design(layout);
  const int size = layout.group_size;
  for (;;) {
    for (int g = 0; g < layout.group_count; ++g) {
      std::shuffle(design.begin() + g * size, design.begin() + (g + 1) * size,
                   rng);
    }
    BlockSpace s = replication.empty()
                       ? BlockSpace(layout.v, layout.b, layout.r,
                                    incidence_counts(layout, design))
                       : BlockSpace(layout.v, layout.b, replication,
                                    incidence_counts(layout, design));
    if (s.refresh()) return design;
  }
}

BlockSpace make_state(const BlockLayout& layout,
                      const std::vector<int>& replication,
                      const std::vector<int>& design, int deferred) {
  BlockSpaceOptions options;
  options.dot8 = true;
  options.deferred_updates = deferred;
  BlockSpace s = replication.empty()
                     ? BlockSpace(layout.v, layout.b, layout.r,
                                  incidence_counts(layout, design), options)
                     : BlockSpace(layout.v, layout.b, replication,
                                  incidence_counts(layout, design), options);
  EXPECT_TRUE(s.refresh());
  return s;
}

// Bits of two doubles, NaN equal to NaN.
bool same_bits(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

TEST(DeferredUpdates, ReadsScoresAndTheSettledInverseAreTheEagerBits) {
  const StateCase cases[] = {
      {30, 2, 6, true, {}, 1},
      {30, 2, 6, true, {}, 3},
      {60, 2, 12, true, {}, 8},
      {24, 3, 12, true, {}, 4},
      {20, 4, 10, true, {}, 16},
      {12, 2, 4, false, {}, 2},
      {8, 9, 12, false, {}, 5},
      {0, 0, 5, false, {3, 1, 2, 4, 2, 3, 1, 4}, 3},
      {0, 0, 5, false, {2, 3, 2, 3, 2, 3, 2, 3, 2, 3}, 8}};
  std::mt19937 rng(29);
  for (const StateCase& c : cases) {
    const bool unequal = !c.replication.empty();
    const BlockLayout layout = unequal
                                   ? unequal_layout(c.replication, c.b)
                                   : plain_layout(c.v, c.r, c.b, c.resolvable);
    SCOPED_TRACE(testing::Message()
                 << "v = " << layout.v << ", b = " << layout.b
                 << (unequal ? ", unequal" : "") << ", K = " << c.deferred);
    std::vector<int> design = connected_design(layout, c.replication, rng);
    BlockSpace eager = make_state(layout, c.replication, design, 0);
    BlockSpace lazy = make_state(layout, c.replication, design, c.deferred);
    const int b = layout.b;
    std::uniform_int_distribution<int> plot(0, layout.n - 1);
    std::uniform_int_distribution<int> block(0, b - 1);
    int applied = 0;
    int reads_pending = 0;
    for (int step = 0; step < 400 && applied < 3 * c.deferred + 2; ++step) {
      const int p = plot(rng);
      const int q = plot(rng);
      const int t1 = design[p], t2 = design[q];
      const int b1 = layout.block_of[p], b2 = layout.block_of[q];
      if (b1 == b2 || t1 == t2) continue;
      if (lazy.pending > 0) ++reads_pending;
      // Entries read one by one.
      for (int k = 0; k < 6; ++k) {
        const int i = block(rng), j = block(rng);
        ASSERT_EQ(block_space_internal::entry(lazy, i, j),
                  eager.inverse[static_cast<std::size_t>(i) * b + j])
            << "entry " << i << ", " << j;
      }
      // The ratio of this pair with its two terms.
      const double want = eager.delta(t1, b1, t2, b2);
      ASSERT_TRUE(same_bits(lazy.delta(t1, b1, t2, b2), want));
      ASSERT_TRUE(same_bits(lazy.last_square, eager.last_square));
      ASSERT_TRUE(same_bits(lazy.last_product, eager.last_product));
      // t1's partners, every plot, scored ahead.
      std::vector<int> t2s, b2s;
      for (int x = 0; x < layout.n; ++x) {
        t2s.push_back(design[x]);
        b2s.push_back(layout.block_of[x]);
      }
      const int count = layout.n;
      std::vector<double> re(count), se(count), pe(count);
      std::vector<double> rl(count), sl(count), pl(count);
      const bool complete = lists_complete(eager);
      score_partners_plain(eager, complete, t1, b1, t2s.data(), b2s.data(),
                           count, re.data(), se.data(), pe.data());
      score_partners_plain(lazy, complete, t1, b1, t2s.data(), b2s.data(),
                           count, rl.data(), sl.data(), pl.data());
      for (int x = 0; x < count; ++x) {
        if (t2s[x] == t1 || b2s[x] == b1) continue;
        ASSERT_TRUE(same_bits(rl[x], re[x])) << "partner " << x;
        ASSERT_TRUE(same_bits(sl[x], se[x])) << "partner " << x;
        ASSERT_TRUE(same_bits(pl[x], pe[x])) << "partner " << x;
      }
      // The measures that read M whole fold what is pending.
      ASSERT_TRUE(same_bits(lazy.drift_sparse(), eager.drift_sparse()));
      if (!unequal) {
        ASSERT_TRUE(same_bits(lazy.a_efficiency_equal_sizes(),
                              eager.a_efficiency_equal_sizes()));
      }
      if (!(want > 0.2)) continue;
      eager.apply(t1, b1, t2, b2, want);
      lazy.apply(t1, b1, t2, b2, want);
      std::swap(design[p], design[q]);
      ++applied;
      ASSERT_EQ(lazy.log_det, eager.log_det);
      ASSERT_LT(lazy.pending, c.deferred);
    }
    EXPECT_GT(applied, c.deferred) << "too few exchanges to fill K";
    if (c.deferred > 1) {
      EXPECT_GT(reads_pending, 0);
    }
    // A copy holds M whole, updates included, and leaves the source as
    // it reads.
    BlockSpace copy(0, 0, 0, std::vector<int>());
    ASSERT_TRUE(copy_state(lazy, copy, nullptr));
    EXPECT_EQ(copy.pending, 0);
    EXPECT_EQ(copy.inverse, eager.inverse);
    lazy.settle();
    EXPECT_EQ(lazy.pending, 0);
    EXPECT_EQ(lazy.inverse, eager.inverse);
    // And M is the inverse, by a fresh refresh of the same design.
    BlockSpace fresh = make_state(layout, c.replication, design, 0);
    double worst = 0;
    for (std::size_t e = 0; e < fresh.inverse.size(); ++e) {
      worst = std::max(worst, std::fabs(fresh.inverse[e] - lazy.inverse[e]));
    }
    EXPECT_LT(worst, 1e-9);
  }
}

TEST(DeferredUpdates, AStateWithTheCacheAppliesEachUpdateAtOnce) {
  // The cache's update reads M as updated: asked to defer, the state with
  // the cache still leaves nothing pending.
  std::mt19937 rng(5);
  const BlockLayout layout = plain_layout(30, 2, 6, true);
  const std::vector<int> design = connected_design(layout, {}, rng);
  BlockSpaceOptions options;
  options.cache = true;
  options.deferred_updates = 4;
  BlockSpace s(layout.v, layout.b, layout.r, incidence_counts(layout, design),
               options);
  ASSERT_TRUE(s.refresh());
  int q = 1;
  while (layout.block_of[q] == layout.block_of[0] || design[q] == design[0]) {
    ++q;
  }
  const double ratio = s.delta_cached(design[0], layout.block_of[0], design[q],
                                      layout.block_of[q]);
  s.apply(design[0], layout.block_of[0], design[q], layout.block_of[q], ratio);
  EXPECT_EQ(s.pending, 0);
}

// ---------------------------------------------------------------------------
// Whole searches with the updates deferred and at once.

struct SearchCase {
  int v, r, b;
  bool resolvable;
  SweepChoice sweep;
  int check_interval;
};

TEST(DeferredUpdates, SearchesTakeTheSameStepsWhateverIsDeferred) {
  // Focused sweeps of resolvable trials (the state without the cache),
  // with drift checks often enough to fall between pending updates, and
  // random passes of a plain layout with many pairs (no cache either).
  const SearchCase cases[] = {{30, 2, 12, true, kSweepFocused, 7},
                              {60, 2, 12, true, kSweepFocused, 5},
                              {36, 3, 18, true, kSweepFocused, 50},
                              {330, 2, 66, false, kSweepFull, 9}};
  for (const SearchCase& c : cases) {
    const BlockLayout layout = plain_layout(c.v, c.r, c.b, c.resolvable);
    ASSERT_FALSE(search_switches(layout, c.sweep).cache);
    auto search = [&](int deferred, Budget& budget) {
      stand_in::seed(41);
      SearchRecord record;
      run_block_search(layout, 2, 4, c.check_interval, budget, record, {},
                       c.sweep, deferred);
      return record;
    };
    Budget eager_budget(400000, kInf, kInf, 0, false);
    const SearchRecord eager = search(0, eager_budget);
    ASSERT_FALSE(eager.best_design.empty());
    for (int deferred : {1, 2, 5, 16}) {
      SCOPED_TRACE(testing::Message()
                   << "v = " << c.v << ", b = " << c.b << ", K = " << deferred);
      Budget budget(400000, kInf, kInf, 0, false);
      const SearchRecord lazy = search(deferred, budget);
      EXPECT_EQ(lazy.best_design, eager.best_design);
      EXPECT_EQ(lazy.best_log_det, eager.best_log_det);
      EXPECT_EQ(budget.evaluations, eager_budget.evaluations);
      EXPECT_EQ(budget.work_spent, eager_budget.work_spent);
      EXPECT_EQ(budget.stop_reason, eager_budget.stop_reason);
      EXPECT_EQ(lazy.counters.refreshes, eager.counters.refreshes);
      EXPECT_EQ(lazy.counters.drift_events, eager.counters.drift_events);
    }
  }
}

TEST(DeferredUpdates, OnlyLargeLayoutsWithoutTheCacheDefer) {
  EXPECT_EQ(search_switches(plain_layout(3000, 2, 600, true)).deferred, 0);
  EXPECT_EQ(
      search_switches(plain_layout(60, 2, 12, true), kSweepFocused).deferred,
      0);
  EXPECT_GT(search_switches(plain_layout(10000, 2, 2000, true), kSweepFocused)
                .deferred,
            1);
}

}  // namespace
}  // namespace trellbix
