// The focused sweep of large trials: one descent that follows each exchange
// with the pairs of the blocks it changed. Its design must be a true local
// optimum over every within-replicate pair, measured right, reproduced by
// the seed, and paid for in the budget like any other sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "block_references.h"
#include "blocks/block_layout.h"
#include "blocks/block_search.h"
#include "blocks/block_search_internal.h"
#include "blocks/block_space.h"
#include "blocks/start_designs.h"
#include "stand_in.h"
#include "support/budget.h"

namespace trellbix {
namespace {

using block_references::reference_log_det;
using block_references::replicates_complete;

constexpr double kInf = std::numeric_limits<double>::infinity();

Budget open_budget() { return Budget(kInf, kInf, kInf, 0, false); }

SearchRecord focused_search(const BlockLayout& layout, std::uint64_t seed,
                            Budget& budget) {
  stand_in::seed(seed);
  SearchRecord record;
  run_block_search(layout, 2, 10, 50, budget, record, {}, kSweepFocused);
  return record;
}

TEST(FocusedSweep, SwitchesFocusWithoutTheCacheOnlyWhenAsked) {
  const BlockLayout layout = plain_layout(24, 2, 12, true);
  const SearchSwitches full = search_switches(layout);
  EXPECT_TRUE(full.systematic);
  EXPECT_TRUE(full.cache);
  EXPECT_FALSE(full.focused);
  const SearchSwitches explicit_full = search_switches(layout, kSweepFull);
  EXPECT_EQ(explicit_full.focused, full.focused);
  EXPECT_EQ(explicit_full.cache, full.cache);
  const SearchSwitches focused = search_switches(layout, kSweepFocused);
  EXPECT_TRUE(focused.systematic);
  EXPECT_TRUE(focused.focused);
  EXPECT_FALSE(focused.cache);
  // A plain layout searched by random passes ignores the choice.
  const BlockLayout big = plain_layout(700, 1, 70, false);
  const SearchSwitches random = search_switches(big, kSweepFocused);
  EXPECT_FALSE(random.systematic);
  EXPECT_FALSE(random.focused);
}

TEST(FocusedSweep, EndsAtALocalOptimumOverEveryPairMeasuredRight) {
  // 30 treatments in 2 replicates of 6 blocks of 5.
  const BlockLayout layout = plain_layout(30, 2, 12, true);
  Budget budget = open_budget();
  SearchRecord record = focused_search(layout, 11, budget);
  EXPECT_EQ(budget.stop_reason, kRunning);
  const std::vector<int> d = record.best_design;
  ASSERT_EQ(d.size(), 60u);
  ASSERT_TRUE(replicates_complete(layout, d));
  const double at_end = reference_log_det(layout, d);
  ASSERT_TRUE(std::isfinite(at_end));
  EXPECT_NEAR(record.best_log_det, at_end, 1e-9);
  // No exchange within a replicate raises the determinant beyond the
  // search's own rounding rule, by the direct computation.
  for (int a = 0; a < 2; ++a) {
    for (int i = 0; i < 30; ++i) {
      for (int j = i + 1; j < 30; ++j) {
        const int p = a * 30 + i;
        const int q = a * 30 + j;
        if (layout.block_of[p] == layout.block_of[q]) continue;
        std::vector<int> swapped = d;
        std::swap(swapped[p], swapped[q]);
        const double after = reference_log_det(layout, swapped);
        if (std::isnan(after)) continue;
        EXPECT_LE(after - at_end, 1e-8) << "plots " << p << ", " << q;
      }
    }
  }
}

TEST(FocusedSweep, BeatsItsRandomStartAndIsReproducedBySeed) {
  const BlockLayout layout = plain_layout(40, 2, 16, true);
  Budget first_budget = open_budget();
  const SearchRecord first = focused_search(layout, 5, first_budget);
  Budget second_budget = open_budget();
  const SearchRecord second = focused_search(layout, 5, second_budget);
  EXPECT_EQ(first.best_design, second.best_design);
  EXPECT_EQ(first.best_log_det, second.best_log_det);
  EXPECT_EQ(first_budget.evaluations, second_budget.evaluations);
  EXPECT_EQ(first_budget.work_spent, second_budget.work_spent);
  // The start of the same seed, drawn as the search draws it, is worse.
  stand_in::seed(5);
  std::vector<int> start = sorted_design(layout);
  shuffle_design(layout, start);
  EXPECT_GT(first.best_log_det, reference_log_det(layout, start) + 1e-6);
  // A focused search makes one descent, so it evaluates fewer pairs than
  // the full search with its kicks and stall cycles.
  stand_in::seed(5);
  Budget full_budget = open_budget();
  SearchRecord full;
  run_block_search(layout, 2, 10, 50, full_budget, full, {}, kSweepFull);
  EXPECT_LT(first_budget.evaluations, full_budget.evaluations);
}

TEST(FocusedSweep, StopsExactlyAtTheEvaluationCap) {
  const BlockLayout layout = plain_layout(40, 2, 16, true);
  Budget open = open_budget();
  focused_search(layout, 9, open);
  ASSERT_GT(open.evaluations, 400);
  const double cap = std::floor(open.evaluations / 2);
  Budget capped(cap, kInf, kInf, 0, false);
  const SearchRecord record = focused_search(layout, 9, capped);
  EXPECT_EQ(capped.stop_reason, kCapped);
  EXPECT_EQ(capped.evaluations, cap);
  // The cut design is still a whole design, measured as it is.
  ASSERT_EQ(record.best_design.size(), 80u);
  EXPECT_TRUE(replicates_complete(layout, record.best_design));
  EXPECT_NEAR(record.best_log_det,
              reference_log_det(layout, record.best_design), 1e-9);
}

TEST(FocusedSweep, GroupedLayoutsKeepTheirGroups) {
  // Rows within columns: 12 treatments, 2 replicates of 3 rows by 4
  // columns; exchanges only within a column of a replicate.
  const int v = 12;
  const int r = 2;
  const int b = 6;
  std::vector<int> column_of(24);
  for (int i = 0; i < 24; ++i) column_of[i] = i % 4;
  const BlockLayout layout = rows_within_columns_layout(v, r, b, column_of);
  std::vector<int> start(24);
  for (int a = 0; a < r; ++a) {
    for (int i = 0; i < v; ++i) start[a * v + i] = (i * (a == 0 ? 1 : 5)) % v;
  }
  stand_in::seed(3);
  Budget budget = open_budget();
  SearchRecord record;
  run_block_search(layout, 2, 10, 50, budget, record, start, kSweepFocused);
  ASSERT_EQ(record.best_design.size(), 24u);
  for (int g = 0; g < layout.group_count; ++g) {
    std::vector<int> before;
    std::vector<int> after;
    for (int i = 0; i < layout.group_size; ++i) {
      const int p = layout.groups[g * layout.group_size + i];
      before.push_back(start[p]);
      after.push_back(record.best_design[p]);
    }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after) << "group " << g;
  }
  EXPECT_NEAR(record.best_log_det,
              reference_log_det(layout, record.best_design), 1e-9);
}

// ---------------------------------------------------------------------------
// Partners scored ahead.

// A design of the layout drawn at random within each group, whose state
// refreshes; `skew` makes treatment 0 take the place of one plot of
// treatment 1, so that one treatment has r + 1 plots and another r - 1.
std::vector<int> random_design(const BlockLayout& layout, std::mt19937& rng,
                               bool skew = false) {
  std::vector<int> design(static_cast<std::size_t>(layout.n));
  for (int i = 0; i < layout.n; ++i) design[i] = i % layout.v;
  if (skew) {
    for (int i = 0; i < layout.n; ++i) {
      if (design[i] == 1) {
        design[i] = 0;
        break;
      }
    }
  }
  const int size = layout.group_size;
  for (;;) {
    for (int g = 0; g < layout.group_count; ++g) {
      std::shuffle(design.begin() + g * size, design.begin() + (g + 1) * size,
                   rng);
    }
    BlockSpace s(layout.v, layout.b, layout.r,
                 incidence_counts(layout, design));
    if (s.refresh()) return design;
  }
}

// The state of a focused search: without the cache.
BlockSpace plain_space(const BlockLayout& layout,
                       const std::vector<int>& design) {
  BlockSpaceOptions options;
  options.dot8 = layout.resolvable;
  BlockSpace s(layout.v, layout.b, layout.r, incidence_counts(layout, design),
               options);
  EXPECT_TRUE(s.refresh());
  return s;
}

struct Case {
  int v, r, b;
  bool resolvable;
};

TEST(FocusedSweep, PlainPartnerScoresAreTheBitsOfDelta) {
  std::mt19937 rng(17);
  // Resolvable r = 2 (the large trials' case), other replications, a layout
  // of one group where a treatment can fall twice in a block, and r = 9,
  // beyond what the scorer keeps on its stack.
  const Case cases[] = {{30, 2, 6, true},  {60, 2, 12, true},
                        {24, 3, 12, true}, {20, 4, 10, true},
                        {12, 2, 4, false}, {10, 5, 10, false},
                        {9, 4, 12, false}, {8, 9, 12, false}};
  for (const Case& c : cases) {
    for (bool skew : {false, true}) {
      SCOPED_TRACE(testing::Message() << "v = " << c.v << ", r = " << c.r
                                      << ", b = " << c.b << ", skew " << skew);
      const BlockLayout layout = plain_layout(c.v, c.r, c.b, c.resolvable);
      std::vector<int> design = random_design(layout, rng, skew);
      BlockSpace s = plain_space(layout, design);
      // A design with a treatment of r + 1 plots leaves the lists short.
      EXPECT_EQ(lists_complete(s), !skew);
      std::uniform_int_distribution<int> plot(0, layout.n - 1);
      int applied = 0;
      for (int step = 0; step < 30 && applied < 10; ++step) {
        const int p = plot(rng);
        const int t1 = design[p];
        const int b1 = layout.block_of[p];
        std::vector<int> t2s, b2s;
        for (int q = 0; q < layout.n; ++q) {
          t2s.push_back(design[q]);
          b2s.push_back(layout.block_of[q]);
        }
        const int count = layout.n;
        for (bool complete : {false, true}) {
          if (complete && skew) continue;
          std::vector<double> ratio(count), square(count), product(count);
          score_partners_plain(s, complete, t1, b1, t2s.data(), b2s.data(),
                               count, ratio.data(), square.data(),
                               product.data());
          for (int k = 0; k < count; ++k) {
            if (b2s[k] == b1 || t2s[k] == t1) continue;
            const double want = s.delta(t1, b1, t2s[k], b2s[k]);
            ASSERT_EQ(ratio[k], want) << "plots " << p << ", " << k;
            ASSERT_EQ(square[k], s.last_square) << "plots " << p << ", " << k;
            ASSERT_EQ(product[k], s.last_product) << "plots " << p << ", " << k;
          }
        }
        // Exchanges move the state (and the lists) on: apply one that
        // keeps it well conditioned, within the plot's group.
        const int g = p / layout.group_size;
        for (int q = g * layout.group_size; q < (g + 1) * layout.group_size;
             ++q) {
          const int t2 = design[q];
          const int b2 = layout.block_of[q];
          if (b2 == b1 || t2 == t1) continue;
          const double ratio = s.delta(t1, b1, t2, b2);
          if (ratio > 0.5) {
            s.apply(t1, b1, t2, b2, ratio);
            std::swap(design[p], design[q]);
            applied += 1;
            break;
          }
        }
      }
      EXPECT_GT(applied, 0);
      EXPECT_EQ(lists_complete(s), !skew);
    }
  }
}

struct FocusedRun {
  bool done = false;
  std::vector<int> design;
  BlockSpace space;
  Budget budget;
  std::int64_t counter = 0;
  int interval = 0;
  SearchRecord record;
};

// The search's acceptance rule.
bool improves(double ratio, const BlockSpace& s) {
  return ratio > 1.0000000001 && ratio > 1 + 1e-10 * s.last_scale();
}

// The focused sweep one pair at a time, each pair scored by delta as the
// state stands: the cyclic scan of the groups, each applied exchange
// followed by every pair with a plot in a block that an exchange changed,
// block by block in the order they were changed.
struct OneByOne {
  FocusedRun& run;
  const BlockLayout& layout;
  const std::vector<int>& order;
  std::deque<int> blocks;
  std::vector<char> listed;

  bool apply(int p, int q, double ratio) {
    for (int x : {layout.block_of[p], layout.block_of[q]}) {
      if (!listed[x]) {
        listed[x] = 1;
        blocks.push_back(x);
      }
    }
    return apply_exchange(run.space, layout, run.design, p, q, ratio,
                          run.counter, run.interval, run.record, run.budget) &&
           run.budget.stop_reason == kRunning;
  }

  bool through_list() {
    const int gs = layout.group_size;
    while (!blocks.empty()) {
      const int x = blocks.front();
      blocks.pop_front();
      listed[x] = 0;
      for (int p = 0; p < layout.n; ++p) {
        if (layout.block_of[p] != x) continue;
        const int g = p / gs;  // plain layouts: groups of consecutive plots
        for (int j = 0; j < gs; ++j) {
          const int q = order[g * gs + j];
          const int bq = layout.block_of[q];
          const int tp = run.design[p];
          const int tq = run.design[q];
          if (bq == x || tp == tq) continue;
          if (!run.budget.count_evaluations(1)) return false;
          const double ratio = run.space.delta(tp, x, tq, bq);
          if (improves(ratio, run.space) && !apply(p, q, ratio)) return false;
        }
      }
    }
    return true;
  }

  bool sweep() {
    listed.assign(layout.b, 0);
    const int gs = layout.group_size;
    const double bound =
        static_cast<double>(layout.group_count) * gs * (gs - 1) * 0.5;
    double since = 0;
    for (;;) {
      for (int g = 0; g < layout.group_count; ++g) {
        for (int i = 0; i + 1 < gs; ++i) {
          for (int j = i + 1; j < gs; ++j) {
            if (since >= bound) return true;
            since += 1;
            const int p = order[g * gs + i];
            const int q = order[g * gs + j];
            const int bp = layout.block_of[p];
            const int bq = layout.block_of[q];
            const int tp = run.design[p];
            const int tq = run.design[q];
            if (bp == bq || tp == tq) continue;
            if (!run.budget.count_evaluations(1)) return false;
            const double ratio = run.space.delta(tp, bp, tq, bq);
            if (improves(ratio, run.space)) {
              if (!apply(p, q, ratio) || !through_list()) return false;
              since = 0;
            }
          }
        }
      }
    }
  }
};

TEST(FocusedSweep, PartnersScoredAheadTakeTheOneByOneDecisions) {
  std::mt19937 rng(31);
  // Plots in blocks of several sizes, with and without complete lists: an
  // exchange usually changes the first plot's treatment, and the scores
  // taken before it must not decide a pair after it.
  const Case cases[] = {
      {16, 2, 8, true},   {20, 2, 10, true},  {20, 3, 15, true},
      {30, 2, 6, true},   {60, 3, 18, true},  {120, 2, 24, true},
      {200, 2, 40, true}, {16, 3, 12, false}, {40, 2, 20, false}};
  for (const Case& c : cases) {
    const BlockLayout layout = plain_layout(c.v, c.r, c.b, c.resolvable);
    for (bool skew : {false, true}) {
      if (skew && c.resolvable) continue;
      for (double cap : {kInf, 40.0, 1000.0, 4321.0}) {
        SCOPED_TRACE(testing::Message()
                     << "v = " << c.v << ", r = " << c.r << ", b = " << c.b
                     << ", skew " << skew << ", cap " << cap);
        const std::vector<int> design = random_design(layout, rng, skew);
        std::vector<int> order = layout.groups;
        const int gs = layout.group_size;
        for (int g = 0; g < layout.group_count; ++g) {
          std::shuffle(order.begin() + g * gs, order.begin() + (g + 1) * gs,
                       rng);
        }
        auto make_run = [&]() {
          return FocusedRun{false,
                            design,
                            plain_space(layout, design),
                            Budget(cap, kInf, kInf, 0, false),
                            0,
                            16,
                            SearchRecord()};
        };
        FocusedRun want = make_run();
        FocusedRun got = make_run();
        want.done = OneByOne{want, layout, order, {}, {}}.sweep();
        WorkList work;
        index_blocks(layout, work);
        got.done =
            focused_pairs(got.space, layout, got.design, order, work,
                          got.counter, got.interval, got.record, got.budget);
        EXPECT_EQ(got.done, want.done);
        EXPECT_EQ(got.design, want.design);
        EXPECT_EQ(got.budget.evaluations, want.budget.evaluations);
        EXPECT_EQ(got.budget.work_spent, want.budget.work_spent);
        EXPECT_EQ(got.budget.stop_reason, want.budget.stop_reason);
        EXPECT_EQ(got.counter, want.counter);
        EXPECT_EQ(got.interval, want.interval);
        EXPECT_EQ(got.record.counters.refreshes,
                  want.record.counters.refreshes);
        EXPECT_EQ(got.space.log_det, want.space.log_det);
        EXPECT_EQ(got.space.inverse, want.space.inverse);
        if (cap == kInf) {
          // Run to its end, the sweep applied exchanges and left a design
          // that the direct computation measures as the state does.
          EXPECT_TRUE(want.done);
          EXPECT_GT(want.counter, 0);
          if (!skew) {
            EXPECT_NEAR(got.space.log_det,
                        reference_log_det(layout, got.design), 1e-8);
          }
        } else if (!want.done) {
          EXPECT_EQ(want.budget.stop_reason, kCapped);
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace trellbix
