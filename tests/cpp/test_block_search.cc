// Tests of the block design search: candidate draws, connectivity, start
// designs, applied exchanges with their charges, whole searches (optimum,
// validity, reproducibility, budget stops, debug verification, interrupts,
// layouts without any valid pair) and the even repair.
//
// Expected values come from computations written here: a breadth-first
// component count, concurrences counted from the blocks, and a log-determinant
// of D + J/b by Gaussian elimination, independent of BlockSpace and of the
// 8-lane kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "block_references.h"
#include "blocks/balancing.h"
#include "blocks/block_layout.h"
#include "blocks/block_search.h"
#include "blocks/block_search_internal.h"
#include "blocks/block_space.h"
#include "blocks/start_designs.h"
#include "stand_in.h"
#include "support/budget.h"
#include "support/r_services.h"

namespace trellbix {
namespace {

using block_references::reference_log_det;
using block_references::replicates_complete;

constexpr double kInf = std::numeric_limits<double>::infinity();

Budget open_budget() { return Budget(kInf, kInf, kInf, 0, false); }

// ---------------------------------------------------------------------------
// Independent references.

// Plots of each block, from the layout.
std::vector<std::vector<int>> block_plots(const BlockLayout& layout) {
  std::vector<std::vector<int>> plots(layout.b);
  for (int i = 0; i < layout.n; ++i) plots[layout.block_of[i]].push_back(i);
  return plots;
}

// Components of the treatment-block graph by breadth-first search.
int bfs_components(const BlockLayout& layout, const std::vector<int>& design) {
  const int v = layout.v;
  std::vector<std::vector<int>> adj(v + layout.b);
  for (int i = 0; i < layout.n; ++i) {
    adj[design[i]].push_back(v + layout.block_of[i]);
    adj[v + layout.block_of[i]].push_back(design[i]);
  }
  std::vector<char> seen(adj.size(), 0);
  int components = 0;
  for (std::size_t s = 0; s < adj.size(); ++s) {
    if (seen[s]) continue;
    ++components;
    std::vector<int> queue{static_cast<int>(s)};
    seen[s] = 1;
    for (std::size_t h = 0; h < queue.size(); ++h) {
      for (int w : adj[queue[h]]) {
        if (!seen[w]) {
          seen[w] = 1;
          queue.push_back(w);
        }
      }
    }
  }
  return components;
}

// lambda[s][t]: blocks-with-multiplicity in which s and t meet.
std::vector<std::vector<int>> concurrences(const BlockLayout& layout,
                                           const std::vector<int>& design) {
  std::vector<std::vector<int>> lambda(layout.v, std::vector<int>(layout.v, 0));
  for (const auto& plots : block_plots(layout)) {
    for (std::size_t a = 0; a < plots.size(); ++a) {
      for (std::size_t c = a + 1; c < plots.size(); ++c) {
        const int s = design[plots[a]];
        const int t = design[plots[c]];
        lambda[s][t] += 1;
        if (s != t) lambda[t][s] += 1;
      }
    }
  }
  return lambda;
}

bool each_treatment_r_times(const BlockLayout& layout,
                            const std::vector<int>& design) {
  if (design.size() != static_cast<std::size_t>(layout.n)) return false;
  std::vector<int> count(layout.v, 0);
  for (int t : design) {
    if (t < 0 || t >= layout.v) return false;
    count[t] += 1;
  }
  return std::all_of(count.begin(), count.end(),
                     [&](int c) { return c == layout.r; });
}

// Sorted treatments of every exchange group.
std::vector<std::vector<int>> group_multisets(const BlockLayout& layout,
                                              const std::vector<int>& design) {
  std::vector<std::vector<int>> sets(layout.group_count);
  for (int g = 0; g < layout.group_count; ++g) {
    for (int i = 0; i < layout.group_size; ++i) {
      sets[g].push_back(design[layout.groups[g * layout.group_size + i]]);
    }
    std::sort(sets[g].begin(), sets[g].end());
  }
  return sets;
}

// ---------------------------------------------------------------------------
// Layouts used by several tests.

// v = 12, r = 2: 8 rows of 3 plots, 4 rows per replicate.
BlockLayout rows_layout() {
  std::vector<int> column_of;
  for (int row = 0; row < 8; ++row) {
    for (int c = 0; c < 3; ++c) column_of.push_back(c);
  }
  return rows_within_columns_layout(12, 2, 8, column_of);
}

// v = 12, r = 2: 6 blocks of 4, 4 segments of 6 plots, one plot per block.
BlockLayout segments_layout() {
  std::vector<int> block_of;
  std::vector<int> segment_of;
  for (int i = 0; i < 24; ++i) {
    block_of.push_back(i / 4);
    segment_of.push_back(i % 4);
  }
  return segmented_layout(12, 2, 6, block_of, segment_of);
}

// Replicate 0 in order, replicate 1 a fixed permutation.
std::vector<int> two_replicate_start() {
  std::vector<int> s;
  for (int i = 0; i < 12; ++i) s.push_back(i);
  for (int i = 0; i < 12; ++i) s.push_back((5 * i + 3) % 12);
  return s;
}

// ---------------------------------------------------------------------------

TEST(BlockSearchDraws, DrawExchangeDrawsAndValidity) {
  std::vector<int> one_segment(8, 0);
  const std::vector<int> two_blocks{0, 0, 0, 0, 1, 1, 1, 1};
  struct Case {
    const char* name;
    BlockLayout layout;
    long draws_per_call;
  };
  const std::vector<Case> cases{
      {"plain", plain_layout(4, 2, 4, false), 2},
      {"resolvable", plain_layout(4, 3, 6, true), 3},
      {"one segment", segmented_layout(4, 2, 2, two_blocks, one_segment), 3},
      {"rows within columns", rows_layout(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockLayout& layout = c.layout;
    std::vector<int> design(layout.n);
    for (int i = 0; i < layout.n; ++i) design[i] = i % layout.v;
    stand_in::seed(7);
    int valid = 0;
    for (int trial = 0; trial < 300; ++trial) {
      const long before = stand_in::draws();
      int p = -1;
      int q = -1;
      const bool ok = draw_exchange(layout, design, p, q);
      ASSERT_EQ(stand_in::draws() - before, c.draws_per_call);
      ASSERT_TRUE(p >= 0 && p < layout.n && q >= 0 && q < layout.n);
      EXPECT_EQ(ok, layout.block_of[p] != layout.block_of[q] &&
                        design[p] != design[q]);
      valid += ok;
      // Both plots come from one group (grouped) or one replicate.
      if (layout.grouped()) {
        const auto pos_p =
            std::find(layout.groups.begin(), layout.groups.end(), p);
        const auto pos_q =
            std::find(layout.groups.begin(), layout.groups.end(), q);
        EXPECT_EQ((pos_p - layout.groups.begin()) / layout.group_size,
                  (pos_q - layout.groups.begin()) / layout.group_size);
      } else if (layout.resolvable) {
        EXPECT_EQ(p / layout.v, q / layout.v);
      }
    }
    EXPECT_GT(valid, 0);
  }
}

// The pair that the documented draw order yields, replayed from the stand-in
// stream: grouped (group, then two positions), resolvable (replicate, then two
// offsets), otherwise two plots.
std::pair<int, int> replayed_pair(const BlockLayout& layout) {
  if (layout.grouped()) {
    const int g = static_cast<int>(random_index(layout.group_count));
    const int i = static_cast<int>(random_index(layout.group_size));
    const int j = static_cast<int>(random_index(layout.group_size));
    return {layout.groups[g * layout.group_size + i],
            layout.groups[g * layout.group_size + j]};
  }
  if (layout.resolvable) {
    const int a = static_cast<int>(random_index(layout.replicates));
    const int i = static_cast<int>(random_index(layout.v));
    const int j = static_cast<int>(random_index(layout.v));
    return {a * layout.v + i, a * layout.v + j};
  }
  const int i = static_cast<int>(random_index(layout.n));
  const int j = static_cast<int>(random_index(layout.n));
  return {i, j};
}

TEST(BlockSearchDraws, DrawExchangeFollowsTheDrawOrder) {
  const std::vector<std::pair<const char*, BlockLayout>> layouts{
      {"plain", plain_layout(5, 3, 4, false)},
      {"resolvable", plain_layout(6, 3, 6, true)},
      {"rows within columns", rows_layout()},
      {"segmented", segments_layout()},
  };
  for (const auto& [name, layout] : layouts) {
    SCOPED_TRACE(name);
    std::vector<int> design(layout.n);
    for (int i = 0; i < layout.n; ++i) design[i] = i % layout.v;
    stand_in::seed(19);
    std::vector<std::pair<int, int>> expected;
    for (int trial = 0; trial < 200; ++trial) {
      expected.push_back(replayed_pair(layout));
    }
    stand_in::seed(19);
    std::vector<char> seen_p(layout.n, 0);
    std::vector<char> seen_q(layout.n, 0);
    for (int trial = 0; trial < 200; ++trial) {
      int p = -1;
      int q = -1;
      draw_exchange(layout, design, p, q);
      ASSERT_EQ(std::make_pair(p, q), expected[trial]);
      seen_p[p] = seen_q[q] = 1;
    }
    // Every plot can be drawn in either role.
    EXPECT_EQ(std::count(seen_p.begin(), seen_p.end(), 1), layout.n);
    EXPECT_EQ(std::count(seen_q.begin(), seen_q.end(), 1), layout.n);
  }
}

TEST(BlockSearchDraws, DrawTruncatesTheStandInIndex) {
  stand_in::seed(11);
  std::vector<double> raw;
  for (int k = 1; k <= 50; ++k) raw.push_back(random_index(k));
  stand_in::seed(11);
  for (int k = 1; k <= 50; ++k) {
    const int d = draw(k);
    EXPECT_EQ(d, static_cast<int>(raw[k - 1]));
    EXPECT_TRUE(d >= 0 && d < k);
  }
}

TEST(BlockSearchComponents, CountsMatchBreadthFirstSearch) {
  const BlockLayout layout = plain_layout(4, 2, 4, false);  // 4 blocks of 2
  struct Case {
    std::vector<int> design;
    int expected;
  };
  const std::vector<Case> cases{
      {{0, 1, 0, 1, 2, 3, 2, 3}, 2},  // two halves sharing no treatment
      {{0, 1, 1, 2, 2, 3, 3, 0}, 1},  // a cycle through all blocks
      {{0, 0, 1, 1, 2, 2, 3, 3}, 4},  // every block one treatment
      {{0, 1, 0, 1, 0, 1, 0, 1}, 3},  // treatments 2 and 3 without plots
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_components(layout, c.design), c.expected);
    EXPECT_EQ(bfs_components(layout, c.design), c.expected);
  }
  // Random designs against the reference.
  const BlockLayout wide = plain_layout(6, 2, 6, false);
  std::mt19937 gen(3);
  std::vector<int> design(wide.n);
  for (int i = 0; i < wide.n; ++i) design[i] = i / wide.r;
  for (int trial = 0; trial < 200; ++trial) {
    std::shuffle(design.begin(), design.end(), gen);
    ASSERT_EQ(count_components(wide, design), bfs_components(wide, design));
  }
}

TEST(BlockSearchCost, RefreshCostFormulas) {
  BlockLayout layout = plain_layout(9, 2, 6, false);  // n = 18
  // r n + b^3 + b n = 36 + 216 + 108.
  EXPECT_DOUBLE_EQ(refresh_cost(layout), 360.0);
  layout.treatment_form = true;
  // v^3 + (n / b) n + (v + 2b) n + b (2b) = 729 + 54 + 378 + 72.
  EXPECT_DOUBLE_EQ(refresh_cost(layout), 1233.0);
}

TEST(BlockSearchSwitches, ThresholdsOfSweepAndCache) {
  struct Case {
    const char* name;
    BlockLayout layout;
    bool systematic;
    bool cache;
  };
  const std::vector<Case> cases{
      // 632 * 631 / 2 = 199,396 pairs; 633 * 632 / 2 = 200,028.
      {"plain n = 632", plain_layout(316, 2, 4, false), true, true},
      {"plain n = 633", plain_layout(211, 3, 3, false), false, false},
      // v b = 25,000,000 keeps the cache; one treatment more drops it.
      {"resolvable v b at limit", plain_layout(5000, 2, 5000, true), true,
       true},
      {"resolvable v b above", plain_layout(5001, 2, 5000, true), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SearchSwitches s = search_switches(c.layout);
    EXPECT_EQ(s.systematic, c.systematic);
    EXPECT_EQ(s.cache, c.cache);
  }
}

TEST(BlockSearchSwitches, ShrinkIntervalRule) {
  const std::vector<std::pair<int, int>> cases{{1, 16},  {5, 16},    {16, 16},
                                               {33, 16}, {34, 17},   {50, 25},
                                               {25, 16}, {1001, 500}};
  for (const auto& c : cases) EXPECT_EQ(shrink_interval(c.first), c.second);
}

// Blocks of a lattice fall into classes of pairwise disjoint blocks; each
// class must be K blocks that together hold every treatment once.
void expect_resolvable_into_replicates(const BlockLayout& layout,
                                       const std::vector<int>& design, int K) {
  const auto plots = block_plots(layout);
  std::vector<int> class_of(layout.b, -1);
  int classes = 0;
  for (int x = 0; x < layout.b; ++x) {
    if (class_of[x] >= 0) continue;
    std::vector<int> members{x};
    class_of[x] = classes;
    std::vector<int> seen(layout.v, 0);
    for (int p : plots[x]) seen[design[p]] += 1;
    for (int y = x + 1; y < layout.b; ++y) {
      bool disjoint = true;
      for (int p : plots[y]) disjoint = disjoint && seen[design[p]] == 0;
      if (disjoint && class_of[y] < 0) {
        class_of[y] = classes;
        members.push_back(y);
        for (int p : plots[y]) seen[design[p]] += 1;
      }
    }
    EXPECT_EQ(static_cast<int>(members.size()), K);
    for (int c : seen) EXPECT_EQ(c, 1);
    ++classes;
  }
  EXPECT_EQ(classes, layout.r);
}

TEST(BlockSearchLattice, LatticeStartCases) {
  struct Case {
    int v, r, b;
    bool builds;
  };
  const std::vector<Case> cases{
      {9, 3, 9, true},     // 3 x 3, r <= 3
      {16, 3, 12, true},   // r <= 3 needs no prime
      {16, 4, 16, false},  // 4 is not prime
      {25, 6, 30, true},   // 5 is prime and 6 <= 6: the complete affine plane
      {25, 7, 35, false},  // 7 > K + 1
      {15, 3, 12, false},  // sqrt(15) rounds to 4, 16 != 15
      {16, 3, 13, false},  // b != K r
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "v=" << c.v << " r=" << c.r);
    const BlockLayout layout = plain_layout(c.v, c.r, c.b, false);
    stand_in::seed(5);
    const std::vector<int> design = lattice_start(layout);
    if (!c.builds) {
      EXPECT_TRUE(design.empty());
      EXPECT_EQ(stand_in::draws(), 0);
      continue;
    }
    const int K = static_cast<int>(std::lround(std::sqrt(c.v)));
    // One shuffle of the treatments, one of the blocks.
    EXPECT_EQ(stand_in::draws(), (c.v - 1) + (c.b - 1));
    ASSERT_TRUE(each_treatment_r_times(layout, design));
    const auto lambda = concurrences(layout, design);
    for (int s = 0; s < c.v; ++s) {
      for (int t = s + 1; t < c.v; ++t) {
        EXPECT_LE(lambda[s][t], 1);
        if (c.r == K + 1) {
          EXPECT_EQ(lambda[s][t], 1);
        }
      }
    }
    expect_resolvable_into_replicates(layout, design, K);
  }
}

TEST(BlockSearchLattice, ThreeByThreeFromReplayedShuffles) {
  // The treatments of the 3 x 3 square are shuffled first, the block labels
  // second; replicate 0 groups by row, 1 by column, 2 by (i + j) mod 3.
  const BlockLayout layout = plain_layout(9, 3, 9, false);
  stand_in::seed(23);
  std::vector<int> t(9);
  std::vector<int> blocks(9);
  for (int i = 0; i < 9; ++i) t[i] = blocks[i] = i;
  for (int j = 8; j >= 1; --j) {
    std::swap(t[j], t[static_cast<int>(random_index(j + 1))]);
  }
  for (int k = 8; k >= 1; --k) {
    std::swap(blocks[k], blocks[static_cast<int>(random_index(k + 1))]);
  }
  // Expected contents of each block as sorted treatment lists.
  std::vector<std::vector<int>> expected(9);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      expected[blocks[0 * 3 + i]].push_back(t[i * 3 + j]);
      expected[blocks[1 * 3 + j]].push_back(t[i * 3 + j]);
      expected[blocks[2 * 3 + (i + j) % 3]].push_back(t[i * 3 + j]);
    }
  }
  stand_in::seed(23);
  const std::vector<int> design = lattice_start(layout);
  ASSERT_EQ(design.size(), 27u);
  for (int x = 0; x < 9; ++x) {
    std::vector<int> got(design.begin() + 3 * x, design.begin() + 3 * x + 3);
    std::sort(got.begin(), got.end());
    std::sort(expected[x].begin(), expected[x].end());
    EXPECT_EQ(got, expected[x]) << "block " << x;
  }
}

// ---------------------------------------------------------------------------
// Whole searches reach the known optimum where it exists.

TEST(BlockSearchOptimum, FanoPlaneFromRandomStarts) {
  const BlockLayout layout = plain_layout(7, 3, 7, false);
  const double optimum = 6 * std::log(7.0 / 3.0);
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    stand_in::seed(seed);
    Budget budget = open_budget();
    SearchRecord record;
    run_block_search(layout, 3, 10, 50, budget, record, {});
    const std::vector<int>& d = record.best_design;
    ASSERT_TRUE(each_treatment_r_times(layout, d));
    const auto lambda = concurrences(layout, d);
    for (int s = 0; s < 7; ++s) {
      for (int t = s + 1; t < 7; ++t) EXPECT_EQ(lambda[s][t], 1);
    }
    BlockSpace fresh(7, 7, 3, incidence_counts(layout, d));
    ASSERT_TRUE(fresh.refresh());
    EXPECT_NEAR(fresh.log_det, optimum, 1e-9);
    EXPECT_NEAR(reference_log_det(layout, d), optimum, 1e-9);
    EXPECT_NEAR(record.best_log_det, optimum, 1e-9);
  }
}

TEST(BlockSearchOptimum, ThreeByThreeLatticeResolvableAndPlain) {
  // A 3 x 3 triple lattice has efficiency factors 2/3 (six times) and 1
  // (twice); log_det = ln prod(e) - ln(n / b) + sum ln k = 6 ln 2 + 2 ln 3.
  const double optimum = 6 * std::log(2.0) + 2 * std::log(3.0);
  for (bool resolvable : {true, false}) {
    for (std::uint64_t seed : {4u, 5u}) {
      SCOPED_TRACE(testing::Message()
                   << "resolvable " << resolvable << " seed " << seed);
      const BlockLayout layout = plain_layout(9, 3, 9, resolvable);
      stand_in::seed(seed);
      Budget budget = open_budget();
      SearchRecord record;
      run_block_search(layout, 3, 10, 50, budget, record, {});
      const std::vector<int>& d = record.best_design;
      ASSERT_TRUE(each_treatment_r_times(layout, d));
      if (resolvable) {
        EXPECT_TRUE(replicates_complete(layout, d));
      }
      const auto lambda = concurrences(layout, d);
      for (int s = 0; s < 9; ++s) {
        for (int t = s + 1; t < 9; ++t) EXPECT_LE(lambda[s][t], 1);
      }
      EXPECT_NEAR(reference_log_det(layout, d), optimum, 1e-9);
      EXPECT_NEAR(record.best_log_det, optimum, 1e-9);
    }
  }
  // The lattice that the driver hands to a plain search is already optimal.
  const BlockLayout plain = plain_layout(9, 3, 9, false);
  stand_in::seed(6);
  EXPECT_NEAR(reference_log_det(plain, lattice_start(plain)), optimum, 1e-9);
}

// ---------------------------------------------------------------------------
// Searches keep the structure of their layout.

TEST(BlockSearchValidity, DesignsKeepTheirLayoutStructure) {
  std::vector<int> same_rows;  // both replicates alike: 4 components
  for (int i = 0; i < 24; ++i) same_rows.push_back(i % 12);
  struct Case {
    const char* name;
    BlockLayout layout;
    std::vector<int> start;
    bool needs_repair;
  };
  const std::vector<Case> cases{
      {"plain, unequal blocks", plain_layout(10, 3, 7, false), {}, false},
      {"plain, random passes", plain_layout(211, 3, 3, false), {}, false},
      {"resolvable", plain_layout(12, 3, 12, true), {}, false},
      {"rows within columns", rows_layout(), two_replicate_start(), false},
      {"rows within columns, disconnected start", rows_layout(), same_rows,
       true},
      {"segmented", segments_layout(), two_replicate_start(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockLayout& layout = c.layout;
    stand_in::seed(21);
    Budget budget = open_budget();
    SearchRecord record;
    run_block_search(layout, 2, 4, 20, budget, record, c.start);
    const std::vector<int>& d = record.best_design;
    ASSERT_TRUE(each_treatment_r_times(layout, d));
    EXPECT_EQ(bfs_components(layout, d), 1);
    if (c.needs_repair) {
      EXPECT_GT(bfs_components(layout, c.start), 1);
      EXPECT_GE(record.counters.repairs, 1);
    }
    if (layout.resolvable && !layout.grouped()) {
      EXPECT_TRUE(replicates_complete(layout, d));
    }
    if (layout.grouped()) {
      EXPECT_EQ(group_multisets(layout, d), group_multisets(layout, c.start));
    }
    // The recorded value is the log-determinant of the recorded design.
    EXPECT_NEAR(record.best_log_det, reference_log_det(layout, d),
                1e-9 * std::max(1.0, std::fabs(record.best_log_det)));
  }
}

TEST(BlockSearchStart, GivenStartsThatCannotBeRefreshed) {
  // Blocks {0,1} {0,1} {2,3} {2,3}: two halves that share no treatment.
  const std::vector<int> split{0, 1, 0, 1, 2, 3, 2, 3};
  {
    // Plain: the start is only a first arrangement; random attempts follow.
    const BlockLayout layout = plain_layout(4, 2, 4, false);
    stand_in::seed(8);
    Budget budget = open_budget();
    SearchRecord record;
    run_block_search(layout, 1, 2, 50, budget, record, split);
    ASSERT_TRUE(each_treatment_r_times(layout, record.best_design));
    EXPECT_EQ(bfs_components(layout, record.best_design), 1);
  }
  {
    // Resolvable (replicates {0,1,2,3}, blocks of 2): no repair, no fallback.
    const BlockLayout layout = plain_layout(4, 2, 4, true);
    stand_in::seed(8);
    Budget budget = open_budget();
    SearchRecord record;
    run_block_search(layout, 1, 2, 50, budget, record,
                     {0, 1, 2, 3, 0, 1, 2, 3});
    EXPECT_TRUE(record.best_design.empty());
    EXPECT_EQ(budget.evaluations,
              layout.n + layout.b);  // the start's count only
    EXPECT_EQ(stand_in::draws(), 0);
  }
}

TEST(BlockSearchStart, ShortSearchDrawsOnlyItsSweepShuffles) {
  // From a connected start with no kicks, the second sweep finds the first
  // one's local optimum unchanged and ends the search at stall limit 1 (or
  // 0): the only draws are the shuffles of the two sweeps.
  std::mt19937 gen(13);
  const BlockLayout plain = plain_layout(10, 3, 6, false);
  std::vector<int> plain_start(plain.n);
  for (int i = 0; i < plain.n; ++i) plain_start[i] = i / plain.r;
  do {
    std::shuffle(plain_start.begin(), plain_start.end(), gen);
  } while (bfs_components(plain, plain_start) != 1);
  const BlockLayout resolvable = plain_layout(12, 3, 12, true);
  std::vector<int> resolvable_start;
  const int unit[3] = {1, 5, 7};  // units mod 12: each replicate complete
  for (int a = 0; a < 3; ++a) {
    for (int j = 0; j < 12; ++j) {
      resolvable_start.push_back((j * unit[a] + a) % 12);
    }
  }
  ASSERT_EQ(bfs_components(resolvable, resolvable_start), 1);
  ASSERT_TRUE(each_treatment_r_times(resolvable, resolvable_start));

  struct Case {
    const char* name;
    const BlockLayout* layout;
    const std::vector<int>* start;
    long sweep_draws;  // sum over groups of (group size - 1)
  };
  for (const Case& c :
       {Case{"plain", &plain, &plain_start, 30 - 1},
        Case{"resolvable", &resolvable, &resolvable_start, 3 * (12 - 1)}}) {
    for (int stall_limit : {1, 0}) {
      SCOPED_TRACE(testing::Message() << c.name << " stall " << stall_limit);
      stand_in::seed(14);
      Budget budget = open_budget();
      SearchRecord record;
      run_block_search(*c.layout, 0, stall_limit, 50, budget, record, *c.start);
      EXPECT_EQ(stand_in::draws(), 2 * c.sweep_draws);
      ASSERT_TRUE(each_treatment_r_times(*c.layout, record.best_design));
      EXPECT_GE(record.best_log_det,
                reference_log_det(*c.layout, *c.start) - 1e-9);
    }
  }
}

TEST(BlockSearchConnect, RepairsWithoutChangingReplication) {
  const BlockLayout layout = plain_layout(4, 2, 4, false);
  SearchRecord record;
  {
    // A connected design: nothing drawn, nothing charged.
    std::vector<int> d{0, 1, 1, 2, 2, 3, 3, 0};
    Budget budget = open_budget();
    stand_in::seed(9);
    EXPECT_TRUE(connect_design(layout, d, budget, record));
    EXPECT_EQ(stand_in::draws(), 0);
    EXPECT_EQ(budget.evaluations, 0);
    EXPECT_EQ(budget.work_spent, 0);
  }
  std::vector<int> d{0, 1, 0, 1, 2, 3, 2, 3};
  Budget budget = open_budget();
  stand_in::seed(9);
  EXPECT_TRUE(connect_design(layout, d, budget, record));
  EXPECT_EQ(bfs_components(layout, d), 1);
  EXPECT_TRUE(each_treatment_r_times(layout, d));
  EXPECT_GE(record.counters.repairs, 1);
  EXPECT_GT(budget.work_spent, 0);
  {
    // Each attempt is paid for before it is made: a strict cap below the
    // price of one attempt stops the repair with the design untouched.
    std::vector<int> split{0, 1, 0, 1, 2, 3, 2, 3};
    const std::vector<int> before = split;
    Budget tight(kInf, kInf, 1, 0, true);
    SearchRecord untouched;
    stand_in::seed(9);
    EXPECT_FALSE(connect_design(layout, split, tight, untouched));
    EXPECT_EQ(split, before);
    EXPECT_EQ(untouched.counters.repairs, 0);
    EXPECT_EQ(stand_in::draws(), 0);
    EXPECT_LE(tight.work_spent, 1);
    EXPECT_NE(tight.stop_reason, 0);
  }
}

// ---------------------------------------------------------------------------
// Applied exchanges, periodic checks and their charges.

// The first pair of plots whose exchange keeps the matrix positive definite.
bool first_exchange(const BlockLayout& layout, const std::vector<int>& d,
                    const BlockSpace& space, int& p, int& q, double& ratio) {
  for (p = 0; p < layout.n; ++p) {
    for (q = p + 1; q < layout.n; ++q) {
      if (layout.block_of[p] == layout.block_of[q] || d[p] == d[q]) continue;
      ratio = space.delta(d[p], layout.block_of[p], d[q], layout.block_of[q]);
      if (ratio > 0.1) return true;
    }
  }
  return false;
}

TEST(BlockSearchApply, PeriodicChecksAndCharges) {
  struct Case {
    const char* name;
    bool resolvable;
  };
  std::vector<double> checks_work;  // work of a check, plain then cached
  for (const Case& c : {Case{"plain", false}, Case{"resolvable", true}}) {
    SCOPED_TRACE(c.name);
    // v = 6, r = 3, b = 6 blocks of 3; resolvable: replicates of 2 blocks.
    const BlockLayout layout = plain_layout(6, 3, 6, c.resolvable);
    std::vector<int> d(layout.n);
    for (int j = 0; j < layout.n; ++j) d[j] = (j + j / 6) % 6;
    ASSERT_EQ(bfs_components(layout, d), 1);
    BlockSpace space(6, 6, 3, incidence_counts(layout, d));
    if (c.resolvable) space.enable_cache();
    ASSERT_TRUE(space.refresh());

    Budget budget = open_budget();
    SearchRecord record;
    record.debug = true;
    std::int64_t counter = 0;
    int interval = 2;
    std::vector<double> evaluations;
    std::vector<double> work;
    for (int step = 0; step < 5; ++step) {
      int p = 0;
      int q = 0;
      double ratio = 0;
      ASSERT_TRUE(first_exchange(layout, d, space, p, q, ratio));
      const std::vector<int> before = d;
      ASSERT_TRUE(apply_exchange(space, layout, d, p, q, ratio, counter,
                                 interval, record, budget));
      EXPECT_EQ(d[p], before[q]);
      EXPECT_EQ(d[q], before[p]);
      evaluations.push_back(budget.evaluations);
      work.push_back(budget.work_spent);
    }
    EXPECT_EQ(counter, 5);
    EXPECT_EQ(interval, 2);  // no drift on so few exchanges
    EXPECT_EQ(record.counters.drift_events, 0);
    // Every exchange is charged; only the checks, after the 2nd and the 4th
    // exchange, count evaluations, and both checks count the same.
    for (int step = 1; step < 5; ++step) EXPECT_GT(work[step], work[step - 1]);
    EXPECT_EQ(evaluations[0], 0);
    EXPECT_GT(evaluations[1], 0);
    EXPECT_EQ(evaluations[2], evaluations[1]);
    EXPECT_EQ(evaluations[3], 2 * evaluations[1]);
    EXPECT_EQ(evaluations[4], evaluations[3]);
    // With the cache a check without drift needs no refresh; without it every
    // check refreshes, and pays more for it.
    EXPECT_EQ(record.counters.refreshes, c.resolvable ? 0 : 2);
    checks_work.push_back((work[1] - work[0]) - (work[2] - work[1]));
    EXPECT_LT(record.counters.debug_max_error, 1e-9);
    EXPECT_NEAR(space.log_det, reference_log_det(layout, d), 1e-9);
  }
  ASSERT_EQ(checks_work.size(), 2u);
  EXPECT_GT(checks_work[1], 0);
  EXPECT_GT(checks_work[0], checks_work[1]);
}

TEST(BlockSearchApply, DriftShrinksTheIntervalAndRefreshes) {
  for (bool resolvable : {false, true}) {
    SCOPED_TRACE(resolvable ? "resolvable" : "plain");
    const BlockLayout layout = plain_layout(6, 3, 6, resolvable);
    std::vector<int> d(layout.n);
    for (int j = 0; j < layout.n; ++j) d[j] = (j + j / 6) % 6;
    BlockSpace space(6, 6, 3, incidence_counts(layout, d));
    ASSERT_TRUE(space.refresh());
    int p = 0;
    int q = 0;
    double ratio = 0;
    ASSERT_TRUE(first_exchange(layout, d, space, p, q, ratio));
    space.inverse[0] += 1e-4;  // a state that has visibly drifted
    Budget budget = open_budget();
    SearchRecord record;
    std::int64_t counter = 49;
    int interval = 50;
    ASSERT_TRUE(apply_exchange(space, layout, d, p, q, ratio, counter, interval,
                               record, budget));
    EXPECT_EQ(counter, 50);
    EXPECT_EQ(record.counters.drift_events, 1);
    EXPECT_EQ(interval, 25);
    EXPECT_EQ(record.counters.refreshes, 1);
    // The refresh rebuilt the state from the counts.
    EXPECT_NEAR(space.log_det, reference_log_det(layout, d), 1e-9);
  }
}

// ---------------------------------------------------------------------------
// Reproducibility, budgets, debug and interrupts on whole searches.

struct Outcome {
  std::vector<int> design;
  double log_det;
  double refreshes, drift_events, repairs, debug_max_error;
  double evaluations, work_spent;
  long draws;
  bool operator==(const Outcome& o) const {
    return design == o.design && log_det == o.log_det &&
           refreshes == o.refreshes && drift_events == o.drift_events &&
           repairs == o.repairs && debug_max_error == o.debug_max_error &&
           evaluations == o.evaluations && work_spent == o.work_spent &&
           draws == o.draws;
  }
};

Outcome run_once(const BlockLayout& layout, std::uint64_t seed, bool debug,
                 const std::vector<int>& start = {}) {
  stand_in::seed(seed);
  Budget budget = open_budget();
  SearchRecord record;
  record.debug = debug;
  run_block_search(layout, 3, 5, 20, budget, record, start);
  return Outcome{record.best_design,        record.best_log_det,
                 record.counters.refreshes, record.counters.drift_events,
                 record.counters.repairs,   record.counters.debug_max_error,
                 budget.evaluations,        budget.work_spent,
                 stand_in::draws()};
}

TEST(BlockSearchReproducibility, SameSeedSameRecord) {
  const std::vector<std::pair<const char*, BlockLayout>> layouts{
      {"plain", plain_layout(10, 3, 6, false)},
      {"resolvable", plain_layout(12, 3, 12, true)},
      {"random passes", plain_layout(211, 3, 3, false)},
  };
  for (const auto& [name, layout] : layouts) {
    SCOPED_TRACE(name);
    const Outcome a = run_once(layout, 31, false);
    const Outcome b = run_once(layout, 31, false);
    ASSERT_FALSE(a.design.empty());
    EXPECT_TRUE(a == b);
    const Outcome c = run_once(layout, 32, false);
    EXPECT_FALSE(a.draws == c.draws && a.design == c.design);
  }
}

TEST(BlockSearchReproducibility, RecordTakesOnlyStrictlyBetterDesigns) {
  const BlockLayout layout = plain_layout(10, 3, 6, false);
  const Outcome first = run_once(layout, 33, false);
  ASSERT_FALSE(first.design.empty());
  const std::vector<int> sentinel(layout.n, 0);
  for (double offset : {0.0, -1e-6}) {
    SCOPED_TRACE(testing::Message() << "record below by " << -offset);
    stand_in::seed(33);
    Budget budget = open_budget();
    SearchRecord record;
    record.best_design = sentinel;
    record.best_log_det = first.log_det + offset;
    run_block_search(layout, 3, 5, 20, budget, record, {});
    if (offset == 0) {
      EXPECT_EQ(record.best_design, sentinel);
      EXPECT_EQ(record.best_log_det, first.log_det);
    } else {
      EXPECT_EQ(record.best_design, first.design);
      EXPECT_EQ(record.best_log_det, first.log_det);
    }
  }
}

TEST(BlockSearchDebug, VerificationStaysAtRoundingAndChangesNothing) {
  const std::vector<std::pair<const char*, BlockLayout>> layouts{
      {"plain", plain_layout(10, 3, 6, false)},
      {"resolvable", plain_layout(12, 3, 12, true)},
  };
  for (const auto& [name, layout] : layouts) {
    SCOPED_TRACE(name);
    const Outcome on = run_once(layout, 41, true);
    const Outcome off = run_once(layout, 41, false);
    EXPECT_LT(on.debug_max_error, 1e-9);
    EXPECT_EQ(off.debug_max_error, 0);
    EXPECT_EQ(on.draws, off.draws);
    EXPECT_EQ(on.design, off.design);
    EXPECT_EQ(on.log_det, off.log_det);
    EXPECT_EQ(on.evaluations, off.evaluations);
    EXPECT_EQ(on.work_spent, off.work_spent);
  }
}

TEST(BlockSearchBudget, EvaluationCapStopsButRecords) {
  // n = 30 plots: the first sweep has 435 pairs, more than the cap allows.
  const BlockLayout layout = plain_layout(10, 3, 6, false);
  stand_in::seed(51);
  Budget budget(200, kInf, kInf, 0, false);
  SearchRecord record;
  run_block_search(layout, 3, 5, 20, budget, record, {});
  EXPECT_EQ(budget.stop_reason, 1);
  EXPECT_FALSE(budget.capped);
  EXPECT_LE(budget.evaluations, 200);
  ASSERT_TRUE(each_treatment_r_times(layout, record.best_design));
  EXPECT_NEAR(record.best_log_det,
              reference_log_det(layout, record.best_design), 1e-9);
}

TEST(BlockSearchBudget, WorkCapStrictAndNonStrict) {
  const BlockLayout layout = plain_layout(10, 3, 6, false);
  // The start's refresh costs 3*30 + 216 + 180 = 486 and each exchange
  // 2*6*10 + 4*36 = 264, so a cap of 2000 falls inside the first pass.
  const double cap = 2000;
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "non-strict");
    stand_in::seed(52);
    Budget budget(kInf, kInf, cap, 0, strict);
    SearchRecord record;
    run_block_search(layout, 3, 5, 20, budget, record, {});
    EXPECT_EQ(budget.stop_reason, 1);
    EXPECT_TRUE(budget.capped);
    if (strict) {
      EXPECT_LE(budget.work_spent, cap);
    } else {
      EXPECT_GT(budget.work_spent, cap);
    }
    ASSERT_TRUE(each_treatment_r_times(layout, record.best_design));
    EXPECT_NEAR(record.best_log_det,
                reference_log_det(layout, record.best_design), 1e-9);
  }
}

TEST(BlockSearchBudget, TimeLimitStopsAtTheFirstCheckIn) {
  // A time limit of 0 is only noticed when the budget checks in, after
  // 10000 evaluations; the search still records its best design.
  const BlockLayout layout = plain_layout(20, 3, 15, false);
  stand_in::seed(54);
  Budget budget(kInf, 0, kInf, 0, false);
  SearchRecord record;
  run_block_search(layout, 5, 1000, 20, budget, record, {});
  EXPECT_EQ(budget.stop_reason, 3);
  EXPECT_EQ(budget.evaluations, 10000);
  ASSERT_TRUE(each_treatment_r_times(layout, record.best_design));
  EXPECT_NEAR(record.best_log_det,
              reference_log_det(layout, record.best_design), 1e-9);
}

TEST(BlockSearchBudget, ResolvableKickIsChargedFirst) {
  // Replicates {0,1}{2,3} and {0,2}{1,3}: every exchange within a replicate
  // gives an isomorphic design (ratio 1) or a disconnected one (ratio 0), so
  // the sweep applies nothing. Work before the first kick: the start's
  // refresh 2*8 + 64 + 4*8 = 112 and the pass-end drift check
  // (3*8 + 3*4)*4 = 144. The first kick then charges 4 r (r + 1) = 24.
  const BlockLayout layout = plain_layout(4, 2, 4, true);
  const std::vector<int> start{0, 1, 2, 3, 0, 2, 1, 3};
  struct Case {
    double cap;
    double work_spent;
  };
  for (const Case& c : {Case{279, 256}, Case{280, 280}}) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap);
    stand_in::seed(55);
    Budget budget(kInf, kInf, c.cap, 0, true);
    SearchRecord record;
    run_block_search(layout, 1, 5, 50, budget, record, start);
    EXPECT_EQ(budget.stop_reason, 1);
    EXPECT_TRUE(budget.capped);
    EXPECT_EQ(budget.work_spent, c.work_spent);
    EXPECT_EQ(record.best_design, start);
  }
}

TEST(BlockSearchBudget, CapBelowTheStartRecordsNothing) {
  const BlockLayout layout = plain_layout(10, 3, 6, false);
  stand_in::seed(53);
  Budget budget(layout.n + layout.b - 1, kInf, kInf, 0, false);
  SearchRecord record;
  run_block_search(layout, 3, 5, 20, budget, record, {});
  EXPECT_EQ(budget.stop_reason, 1);
  EXPECT_FALSE(budget.capped);
  EXPECT_EQ(budget.evaluations, 0);
  EXPECT_EQ(stand_in::draws(), 0);
  EXPECT_TRUE(record.best_design.empty());
  EXPECT_EQ(record.best_log_det, -kInf);
}

TEST(BlockSearchInterrupt, InterruptLeavesTheSearchAsAnException) {
  // 1770 pairs per sweep and a long stall limit: well past 10000
  // evaluations, where the budget checks in.
  const BlockLayout layout = plain_layout(20, 3, 15, false);
  stand_in::seed(61);
  stand_in::interrupt_after(1);
  Budget budget = open_budget();
  SearchRecord record;
  EXPECT_THROW(run_block_search(layout, 5, 1000, 20, budget, record, {}),
               stand_in::Interrupted);
  stand_in::interrupt_after(0);
  EXPECT_GE(budget.evaluations, 10000);
  EXPECT_TRUE(record.best_design.empty() ||
              each_treatment_r_times(layout, record.best_design));
}

// ---------------------------------------------------------------------------
// Layouts in which no pair can ever be exchanged.

TEST(BlockSearchKicks, AnyValidPairCases) {
  const std::vector<int> halves{0, 0, 0, 0, 1, 1, 1, 1};
  const std::vector<int> alternate{0, 1, 0, 1, 0, 1, 0, 1};
  struct Case {
    const char* name;
    BlockLayout layout;
    std::vector<int> design;
    bool expected;
  };
  const std::vector<Case> cases{
      {"plain, one block",
       plain_layout(4, 2, 1, false),
       {0, 0, 1, 1, 2, 2, 3, 3},
       false},
      {"plain, two blocks",
       plain_layout(4, 2, 2, false),
       {0, 0, 1, 1, 2, 2, 3, 3},
       true},
      {"plain, one treatment",
       plain_layout(1, 4, 2, false),
       {0, 0, 0, 0},
       false},
      {"resolvable, replicate = block",
       plain_layout(4, 3, 3, true),
       {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3},
       false},
      {"resolvable, two blocks per replicate",
       plain_layout(4, 2, 4, true),
       {0, 1, 2, 3, 0, 1, 2, 3},
       true},
      {"segments inside blocks",
       segmented_layout(2, 4, 2, halves, halves),
       {0, 1, 0, 1, 0, 1, 0, 1},
       false},
      // Segment 0 = plots 0, 2, 4, 6 over both blocks, one treatment each.
      {"segments of one treatment",
       segmented_layout(2, 4, 2, halves, alternate),
       {0, 1, 0, 1, 0, 1, 0, 1},
       false},
      {"segment spanning both",
       segmented_layout(2, 4, 2, halves, alternate),
       {0, 1, 0, 1, 1, 0, 1, 0},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(any_valid_pair(c.layout, c.design), c.expected);
    // Cross-check: an exhaustive search for a drawable valid pair.
    const BlockLayout& layout = c.layout;
    bool found = false;
    for (int p = 0; p < layout.n; ++p) {
      for (int q = 0; q < layout.n; ++q) {
        bool same_group;
        if (layout.grouped()) {
          const auto gp =
              std::find(layout.groups.begin(), layout.groups.end(), p) -
              layout.groups.begin();
          const auto gq =
              std::find(layout.groups.begin(), layout.groups.end(), q) -
              layout.groups.begin();
          same_group = gp / layout.group_size == gq / layout.group_size;
        } else if (layout.resolvable) {
          same_group = p / layout.v == q / layout.v;
        } else {
          same_group = true;
        }
        found =
            found || (same_group && layout.block_of[p] != layout.block_of[q] &&
                      c.design[p] != c.design[q]);
      }
    }
    EXPECT_EQ(found, c.expected);
  }
}

TEST(BlockSearchKicks, SearchWithoutValidPairsTerminates) {
  // Three kick phases (one per cycle until the stall limit of 3) each give
  // up after 10000 invalid draws; the sweeps find no pair to count.
  struct Case {
    const char* name;
    BlockLayout layout;
    std::vector<int> start;
    double start_count;  // evaluations counted by the start phase
    double work;         // prepare + 4 pass ends + 2 restores
    double refreshes;
  };
  const std::vector<Case> cases{
      // refresh r n + b^3 + b n = 25 at the start and each pass end;
      // restores (v + b) b = 5.
      {"plain, one block",
       plain_layout(4, 2, 1, false),
       {},
       8 + 1,
       25 + 4 * 25 + 2 * 5,
       4},
      // refresh 36 + 27 + 36 = 99; drift checks with the cache
      // (3 n + 3 b) b = 135; restores 7 * 3 = 21.
      {"resolvable, replicate = block",
       plain_layout(4, 3, 3, true),
       {},
       12 + 3,
       99 + 4 * 135 + 2 * 21,
       0},
      // refresh 12 + 8 + 12 = 32; drift checks (18 + 6) 2 = 48; restores
      // 5 * 2 = 10.
      {"rows within columns, one row per replicate",
       rows_within_columns_layout(3, 2, 2, {0, 1, 2, 0, 1, 2}),
       {0, 1, 2, 0, 1, 2},
       0,
       32 + 4 * 48 + 2 * 10,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in::seed(71);
    Budget budget = open_budget();
    SearchRecord record;
    run_block_search(c.layout, 3, 3, 20, budget, record, c.start);
    EXPECT_TRUE(each_treatment_r_times(c.layout, record.best_design));
    EXPECT_EQ(budget.stop_reason, 0);
    EXPECT_EQ(budget.evaluations, c.start_count + 3 * 10000);
    EXPECT_EQ(budget.work_spent, c.work);
    EXPECT_EQ(record.counters.refreshes, c.refreshes);
  }
}

TEST(BlockSearchKicks, AnyAcceptableKickCases) {
  // Two blocks {0, 1}, {0, 1}: the only valid exchanges give {1, 1}, {0, 0},
  // which disconnects the design (ratio 0), so no kick can ever be made.
  const BlockLayout two = plain_layout(2, 2, 2, false);
  std::vector<int> stuck = {0, 1, 0, 1};
  BlockSpace stuck_space(2, 2, 2, incidence_counts(two, stuck));
  ASSERT_TRUE(stuck_space.refresh());
  EXPECT_TRUE(any_valid_pair(two, stuck));
  EXPECT_FALSE(any_acceptable_kick(two, stuck, stuck_space));
  EXPECT_EQ(stuck, (std::vector<int>{0, 1, 0, 1}));

  // Three complete blocks of three: every exchange keeps the design
  // connected, so kicks can be made; the design is left as it was.
  const BlockLayout layout = plain_layout(3, 3, 3, false);
  std::vector<int> design = {0, 1, 2, 1, 2, 0, 2, 0, 1};
  BlockSpace space(3, 3, 3, incidence_counts(layout, design));
  ASSERT_TRUE(space.refresh());
  const std::vector<int> before = design;
  EXPECT_TRUE(any_acceptable_kick(layout, design, space));
  EXPECT_EQ(design, before);
}

TEST(BlockSearchKicks, SearchWhoseKicksAllDisconnectTerminates) {
  // Valid pairs exist but every kick is refused: each kick phase gives up
  // after 10000 fruitless draws instead of drawing forever.
  const BlockLayout two = plain_layout(2, 2, 2, false);
  stand_in::seed(5);
  Budget budget = open_budget();
  SearchRecord record;
  run_block_search(two, 3, 3, 20, budget, record, {0, 1, 0, 1});
  EXPECT_EQ(budget.stop_reason, 0);
  EXPECT_EQ(record.best_design, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_GE(budget.evaluations, 3 * 10000.0);
  EXPECT_LT(budget.evaluations, 3 * 10000.0 + 100);
}

// ---------------------------------------------------------------------------
// The even repair.

TEST(BlockSearchBalance, WorkedExamples) {
  // Each round evens the treatment of widest spread (lowest on ties) between
  // its first fullest block e and first emptiest block f, swapping the
  // lowest plot of it in e with the lowest plot in f of the partner with the
  // largest ratio (lowest on near ties). The expected designs follow those
  // rules by hand.
  struct Case {
    const char* name;
    BlockLayout layout;
    std::vector<int> design;
    int result;
    std::vector<int> expected;
  };
  const std::vector<Case> cases{
      // Counts (3, 1) and (1, 3): plots 0 and 5 swap.
      {"two blocks",
       plain_layout(2, 4, 2, false),
       {0, 0, 0, 1, 0, 1, 1, 1},
       1,
       {1, 0, 0, 1, 0, 0, 1, 1}},
      // Treatment 0 at (2, 2, 0): its first fullest block is block 0, and
      // treatments 1 and 2 tie as partners, so plots 0 and 8 swap.
      {"tied fullest blocks",
       plain_layout(3, 4, 3, false),
       {0, 0, 1, 2, 0, 0, 1, 2, 1, 1, 2, 2},
       1,
       {1, 0, 1, 2, 0, 0, 1, 2, 0, 1, 2, 2}},
      // Treatments 1 and 2 have the same counts, so their ratios tie and
      // treatment 1 partners 0 (plots 0 and 9); then treatment 2 at (1, 3, 2)
      // swaps with 3 (plots 12 and 5).
      {"tied partners",
       plain_layout(4, 6, 3, false),
       {0, 0, 0, 1, 2, 3, 3, 3, 0, 1, 1, 1, 2, 2, 2, 3, 0, 0, 1, 1, 2, 2, 3, 3},
       2,
       {1, 0, 0, 1, 2, 2, 3, 3, 0, 0, 1, 1,
        3, 2, 2, 3, 0, 0, 1, 1, 2, 2, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> d = c.design;
    ASSERT_EQ(bfs_components(c.layout, d), 1);
    EXPECT_EQ(balance_design(c.layout, d), c.result);
    EXPECT_EQ(d, c.expected);
  }
}

TEST(BlockSearchBalance, NothingToDo) {
  {
    // Counts differ by at most 1 everywhere: no interrupt check, no change.
    const BlockLayout layout = plain_layout(6, 3, 6, false);
    std::vector<int> d{0, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 0, 2, 3, 4, 5, 0, 1};
    const std::vector<int> before = d;
    stand_in::interrupt_after(0);
    const long checks = stand_in::interrupt_checks();
    EXPECT_EQ(balance_design(layout, d), 0);
    EXPECT_EQ(d, before);
    EXPECT_EQ(stand_in::interrupt_checks(), checks);
  }
  {
    const BlockLayout layout = plain_layout(3, 2, 1, false);
    std::vector<int> d{0, 0, 1, 1, 2, 2};
    EXPECT_EQ(balance_design(layout, d), 0);
  }
}

TEST(BlockSearchBalance, SuccessLeavesCountsWithinOne) {
  const BlockLayout layout = plain_layout(6, 4, 4, false);  // 4 blocks of 6
  std::mt19937 gen(17);
  std::vector<int> d(layout.n);
  int balanced = 0;
  for (int trial = 0; trial < 40; ++trial) {
    for (int i = 0; i < layout.n; ++i) d[i] = i / layout.r;
    std::shuffle(d.begin(), d.end(), gen);
    if (bfs_components(layout, d) != 1) continue;
    const int result = balance_design(layout, d);
    ASSERT_TRUE(each_treatment_r_times(layout, d));
    EXPECT_EQ(bfs_components(layout, d), 1);
    if (result < 0) continue;
    balanced += result > 0;
    const std::vector<int> counts = incidence_counts(layout, d);
    for (int t = 0; t < layout.v; ++t) {
      int low = layout.r;
      int high = 0;
      for (int x = 0; x < layout.b; ++x) {
        low = std::min(low, counts[x * layout.v + t]);
        high = std::max(high, counts[x * layout.v + t]);
      }
      EXPECT_LE(high - low, 1);
    }
  }
  EXPECT_GT(balanced, 5);
}

}  // namespace
}  // namespace trellbix
