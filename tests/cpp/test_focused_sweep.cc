// The focused sweep of large trials: one descent that follows each exchange
// with the pairs of the blocks it changed. Its design must be a true local
// optimum over every within-replicate pair, measured right, reproduced by
// the seed, and paid for in the budget like any other sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "blocks/block_layout.h"
#include "blocks/block_search.h"
#include "blocks/block_search_internal.h"
#include "blocks/start_designs.h"
#include "stand_in.h"
#include "support/budget.h"

namespace trellbix {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Budget open_budget() { return Budget(kInf, kInf, kInf, 0, false); }

// ln det(D + J/b) with D = K - N N' / r, from the design alone, by Gaussian
// elimination with partial pivoting (nothing of BlockSpace).
double direct_log_det(const BlockLayout& layout,
                      const std::vector<int>& design) {
  const int b = layout.b;
  std::vector<std::vector<double>> counts(
      b, std::vector<double>(static_cast<std::size_t>(layout.v), 0));
  for (int i = 0; i < layout.n; ++i) {
    counts[layout.block_of[i]][design[i]] += 1;
  }
  std::vector<std::vector<double>> a(b, std::vector<double>(b, 0));
  for (int x = 0; x < b; ++x) {
    double size = 0;
    for (double c : counts[x]) size += c;
    for (int y = 0; y < b; ++y) {
      double cross = 0;
      for (int t = 0; t < layout.v; ++t) cross += counts[x][t] * counts[y][t];
      a[x][y] = (x == y ? size : 0) - cross / layout.r + 1.0 / b;
    }
  }
  double log_det = 0;
  for (int c = 0; c < b; ++c) {
    int pivot = c;
    for (int i = c + 1; i < b; ++i) {
      if (std::fabs(a[i][c]) > std::fabs(a[pivot][c])) pivot = i;
    }
    if (std::fabs(a[pivot][c]) < 1e-10) return std::nan("");
    std::swap(a[c], a[pivot]);
    log_det += std::log(std::fabs(a[c][c]));
    for (int i = c + 1; i < b; ++i) {
      const double f = a[i][c] / a[c][c];
      for (int j = c; j < b; ++j) a[i][j] -= f * a[c][j];
    }
  }
  return log_det;
}

bool replicates_complete(const BlockLayout& layout,
                         const std::vector<int>& design) {
  for (int a = 0; a < layout.r; ++a) {
    std::vector<int> seen(static_cast<std::size_t>(layout.v), 0);
    for (int i = 0; i < layout.v; ++i) seen[design[a * layout.v + i]] += 1;
    for (int c : seen) {
      if (c != 1) return false;
    }
  }
  return true;
}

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
  const double at_end = direct_log_det(layout, d);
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
        const double after = direct_log_det(layout, swapped);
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
  EXPECT_GT(first.best_log_det, direct_log_det(layout, start) + 1e-6);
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
  EXPECT_NEAR(record.best_log_det, direct_log_det(layout, record.best_design),
              1e-9);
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
  EXPECT_NEAR(record.best_log_det, direct_log_det(layout, record.best_design),
              1e-9);
}

}  // namespace
}  // namespace trellbix
