// The crossed search core: swap acceptance into both spaces, drift checks,
// checkpoints and rollbacks, the row-swap pass, kicks and the repair pass.
// Every state is compared with a fresh refresh or an independent scoring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "crossed/crossed_search.h"
#include "crossed_fixtures.h"
#include "stand_in.h"
#include "support/r_services.h"

namespace trellbix {
namespace {

using crossed_test::Grid;
using crossed_test::independent_score;
using crossed_test::nested_grid;
using crossed_test::random_design;

constexpr double kInf = std::numeric_limits<double>::infinity();

// One search state on a nested grid, built in place (the search holds
// pointers to the other members).
struct SearchSetup {
  Grid grid;
  CrossedLayout layout;
  CrossedSpace joint;
  CrossedSpace rows;
  Budget budget;
  SearchCounters counters;
  CrossedStats stats;
  CrossedSearch search;

  SearchSetup(int reps, int nrows, int ncols, const std::vector<int>& design,
              bool tf = false, int variant = 0, int check_interval = 50,
              double max_evaluations = kInf, double ridge = 0)
      : grid(nested_grid(reps, nrows, ncols)),
        layout(make_layout(grid, tf)),
        joint(layout.v, layout.r, layout.label_count, 2, layout.plot_labels,
              design, ridge, tf),
        rows(layout.v, layout.r, layout.row_blocks, 1, layout.row_labels,
             design, 0, tf),
        budget(max_evaluations, kInf, kInf, 1, false),
        search(layout, budget, counters, stats, check_interval, variant, 1,
               joint, rows) {
    joint.refresh();
    rows.refresh();
  }
  SearchSetup(const SearchSetup&) = delete;

  static CrossedLayout make_layout(const Grid& g, bool tf) {
    CrossedLayout layout =
        build_crossed_layout(g.v, g.r, g.b, g.block_of, g.column_of);
    layout.allow_treatment_form = tf;
    return layout;
  }

  void floors_from_rows() {
    search.row_d_floor = rows.d_efficiency();
    search.row_a_floor = rows.a_efficiency();
  }
  double row_ceiling() const {
    return ((rows.trace() - layout.row_blocks) + layout.v) - 1;
  }
};

// The first pair of one replicate in different rows whose joint ratio is
// positive, for direct calls of accept.
bool find_pair(const SearchSetup& s, bool same_row, int& x, int& y) {
  for (int i = 0; i < s.layout.v; ++i) {
    for (int j = i + 1; j < s.layout.v; ++j) {
      const bool same = s.layout.row_block_of[i] == s.layout.row_block_of[j];
      if (same != same_row) continue;
      if (s.joint.ratio(i, j) > 0.5) {
        x = i;
        y = j;
        return true;
      }
    }
  }
  return false;
}

TEST(CrossedSearch, InitialState) {
  const std::vector<int> d = random_design(12, 2, 3);
  SearchSetup s(2, 3, 4, d, false, 2, 0);
  EXPECT_EQ(s.search.order.size(), 24u);
  EXPECT_EQ(s.search.check_interval, 1);  // below 1 counts as 1
  EXPECT_FALSE(s.search.confirm);         // variant 2
  EXPECT_EQ(s.search.factor_cost, s.joint.factor_work());
  EXPECT_EQ(s.search.row_refresh_cost, s.rows.refresh_work());
  EXPECT_TRUE(std::isnan(s.search.repair_log_det));
  EXPECT_EQ(s.search.best_log_det, -kInf);
  SearchSetup t(2, 3, 4, d, false, 0, 50);
  EXPECT_TRUE(t.search.confirm);
}

TEST(CrossedSearch, AcceptAppliesToBothSpaces) {
  for (int same_row = 0; same_row < 2; ++same_row) {
    const std::vector<int> d = random_design(12, 2, 11);
    SearchSetup s(2, 3, 4, d);
    int x = 0, y = 0;
    ASSERT_TRUE(find_pair(s, same_row == 1, x, y));
    const double w = s.joint.ratio(x, y);
    const double scale = s.joint.last_scale();
    double h = 1, e = 0;
    if (!same_row) ASSERT_TRUE(s.rows.after(x, y, h, e));
    const double row_ld = s.rows.log_det;
    ASSERT_TRUE(s.search.accept(s.joint, s.rows, x, y, w, h, scale,
                                s.rows.last_scale(), true));
    EXPECT_EQ(s.stats.accepted, 1);
    std::vector<int> want = d;
    std::swap(want[x], want[y]);
    EXPECT_EQ(s.joint.treatment_of, want);
    EXPECT_EQ(s.rows.treatment_of, want);
    const auto joint_ind =
        independent_score(12, 2, want, {s.grid.block_of, s.grid.column_of});
    const auto row_ind = independent_score(12, 2, want, {s.grid.block_of});
    EXPECT_NEAR(s.joint.log_det, joint_ind.log_det, 1e-9);
    EXPECT_NEAR(s.rows.log_det, row_ind.log_det, 1e-9);
    if (same_row) EXPECT_EQ(s.rows.log_det, row_ld);
  }
}

TEST(CrossedSearch, DriftCheckEveryIntervalAndHalving) {
  const std::vector<int> d = random_design(12, 2, 5);
  // A clean state passes and keeps the interval.
  SearchSetup s(2, 3, 4, d, false, 0, 1000);
  ASSERT_TRUE(s.search.check_drift(s.joint, s.rows));
  EXPECT_EQ(s.counters.drift_events, 0);
  EXPECT_EQ(s.search.check_interval, 1000);
  // A perturbed inverse fails, halves the interval to no less than 16 and
  // is refreshed away.
  const std::vector<int> intervals = {500, 250, 125, 62, 31, 16, 16};
  for (std::size_t k = 0; k < intervals.size(); ++k) {
    s.joint.inverse[0] *= 1.000001;
    const double refreshes = s.counters.refreshes;
    ASSERT_TRUE(s.search.check_drift(s.joint, s.rows));
    EXPECT_EQ(s.search.check_interval, intervals[k]);
    EXPECT_EQ(s.counters.drift_events, static_cast<double>(k + 1));
    EXPECT_EQ(s.counters.refreshes, refreshes + 2);
    EXPECT_LT(s.joint.drift(), 1e-10);
  }
  // An interval below 16 grows to 16 at a drift event.
  SearchSetup t(2, 3, 4, d, false, 0, 1);
  t.joint.inverse[0] *= 1.000001;
  ASSERT_TRUE(t.search.check_drift(t.joint, t.rows));
  EXPECT_EQ(t.search.check_interval, 16);
}

// The charges of an accepted swap and of a drift check, by hand for two
// replicates of a 3 x 4 grid (v = 12, r = 2, n = 24, b = 6, c = 14): the
// update costs 4 14^2 + 2 14 12 + 4 2 14 = 1232 for both spaces, plus 4 6^2 +
// 2 6 12 + 4 2 6 = 336 when the row space changes too; the drift check costs
// (3 6 + 3 24) 6 + (3 14 + 6 24) 14 = 3144 and counts 14 + 24 evaluations.
TEST(CrossedSearch, AcceptAndDriftCheckCharges) {
  for (int same_row = 0; same_row < 2; ++same_row) {
    for (int interval : {1, 2}) {
      SCOPED_TRACE(std::string(same_row ? "same row" : "rows change") +
                   ", interval " + std::to_string(interval));
      SearchSetup s(2, 3, 4, random_design(12, 2, 11), false, 0, interval);
      int x = 0, y = 0;
      ASSERT_TRUE(find_pair(s, same_row == 1, x, y));
      const double w = s.joint.ratio(x, y);
      const double scale = s.joint.last_scale();
      ASSERT_LE(scale, 1000);  // no refresh for a large scale
      double h = 1, e = 0;
      if (!same_row) ASSERT_TRUE(s.rows.after(x, y, h, e));
      const double row_scale = same_row ? 1 : s.rows.last_scale();
      ASSERT_LE(row_scale, 1000);
      ASSERT_TRUE(
          s.search.accept(s.joint, s.rows, x, y, w, h, scale, row_scale, true));
      const double update = same_row ? 1232 : 1232 + 336;
      // Interval 1: the first accepted swap is followed by a drift check,
      // which a fresh state passes without refreshing.
      EXPECT_EQ(s.budget.work_spent, update + (interval == 1 ? 3144 : 0));
      EXPECT_EQ(s.budget.evaluations, interval == 1 ? 38 : 0);
      EXPECT_EQ(s.counters.refreshes, 0);
      EXPECT_EQ(s.counters.drift_events, 0);
    }
  }
}

TEST(CrossedSearch, PerturbationVariantCountsADriftEventPerCheck) {
  const std::vector<int> d = random_design(12, 2, 9);
  SearchSetup s(2, 3, 4, d, false, kPerturbDrift, 1);
  int x = 0, y = 0;
  ASSERT_TRUE(find_pair(s, true, x, y));
  const double evaluations = s.budget.evaluations;
  ASSERT_TRUE(s.search.accept(s.joint, s.rows, x, y, s.joint.ratio(x, y), 1,
                              s.joint.last_scale(), 1, true));
  // The check is counted as labels + plots evaluations.
  EXPECT_EQ(s.budget.evaluations, evaluations + s.layout.label_count + 24);
  EXPECT_EQ(s.counters.drift_events, 1);
  EXPECT_EQ(s.search.check_interval, 16);
}

TEST(CrossedSearch, CheckpointRecordsConfirmsOrFails) {
  const std::vector<int> d = random_design(12, 3, 21);
  SearchSetup s(3, 3, 4, d, true);
  ASSERT_TRUE(s.joint.treatment_form);
  ASSERT_FALSE(std::isnan(s.joint.log_det));
  s.floors_from_rows();
  // Nothing pending: only a record, and only in checkpoint mode.
  EXPECT_EQ(s.search.checkpoint(s.joint, s.rows), 0);
  EXPECT_TRUE(s.search.best_design.empty());
  s.search.checkpointing = true;
  EXPECT_EQ(s.search.checkpoint(s.joint, s.rows), 0);
  EXPECT_EQ(s.search.best_design, d);
  EXPECT_EQ(s.search.best_log_det, s.joint.log_det);
  EXPECT_EQ(s.stats.row_checkpoints, 0);
  EXPECT_EQ(s.budget.work_spent, 0);
  // Pending swaps and rows at the floors: confirmed, for the price of a
  // fresh row score, n + the row refresh: 36 + (3 36 + 9^3 + 36 9) = 1197
  // (three replicates of a 3 x 4 grid, 9 row blocks, rows in label form).
  s.search.pending = 3;
  s.search.best_log_det = -kInf;
  EXPECT_EQ(s.search.checkpoint(s.joint, s.rows), 0);
  EXPECT_EQ(s.budget.work_spent, 1197);
  EXPECT_EQ(s.search.pending, 0);
  EXPECT_EQ(s.stats.row_checkpoints, 1);
  EXPECT_LT(s.stats.row_drift_ld, 1e-10);
  EXPECT_EQ(s.search.best_log_det, s.joint.log_det);
  // Floors above the rows: the checkpoint fails.
  s.search.pending = 1;
  s.search.row_d_floor = 1.5;
  EXPECT_EQ(s.search.checkpoint(s.joint, s.rows), 1);
  EXPECT_EQ(s.stats.row_checkpoints, 2);
}

TEST(CrossedSearch, RollbackRebuildsFromRecordOrFallback) {
  const std::vector<int> d = random_design(12, 2, 4);
  const std::vector<int> other = random_design(12, 2, 44);
  SearchSetup s(2, 3, 4, d, true);
  s.search.checkpointing = true;
  s.search.pending = 5;
  ASSERT_TRUE(s.search.rollback(s.joint, s.rows, other));
  // Both refreshes are charged first: joint in treatment form 12^3 + 168 +
  // (12 + 28) 48 + 2 14^2 = 4208, rows 2 24 + 6^3 + 24 6 = 408.
  EXPECT_EQ(s.budget.work_spent, 4208 + 408);
  EXPECT_EQ(s.joint.treatment_of, other);
  EXPECT_EQ(s.rows.treatment_of, other);
  EXPECT_FALSE(s.search.checkpointing);
  EXPECT_EQ(s.search.pending, 0);
  EXPECT_EQ(s.stats.row_rollbacks, 1);
  EXPECT_EQ(s.counters.refreshes, 2);
  const auto ind =
      independent_score(12, 2, other, {s.grid.block_of, s.grid.column_of});
  EXPECT_NEAR(s.joint.log_det, ind.log_det, 1e-9);
  // With a recorded design the record wins over the fallback.
  s.search.best_design = d;
  ASSERT_TRUE(s.search.rollback(s.joint, s.rows, other));
  EXPECT_EQ(s.joint.treatment_of, d);
}

TEST(CrossedSearch, PassReachesALocalOptimumThatKeepsTheRowFloors) {
  for (int tf = 0; tf < 2; ++tf) {
    stand_in::seed(7);
    const std::vector<int> d = random_design(12, 3, 8);
    SearchSetup s(3, 3, 4, d, tf == 1);
    s.floors_from_rows();
    const double floor_ld = s.rows.log_det;
    const double ceiling = s.row_ceiling();
    const double start_ld = s.joint.log_det;
    bool converged = false;
    ASSERT_TRUE(
        s.search.swap_pass(s.joint, s.rows, floor_ld, ceiling, converged));
    ASSERT_TRUE(converged);
    EXPECT_GT(s.joint.log_det, start_ld);
    EXPECT_TRUE(crossed_test::resolvable(s.joint.treatment_of, 12, 3));
    const auto rows_ind =
        independent_score(12, 3, s.rows.treatment_of, {s.grid.block_of});
    EXPECT_GE(rows_ind.d, s.search.row_d_floor - 1e-12);
    EXPECT_GE(rows_ind.a, s.search.row_a_floor - 1e-12);
    // A second pass from the optimum prices exactly one cycle of pairs and
    // accepts nothing.
    const double evaluations = s.budget.evaluations;
    const double accepted = s.stats.accepted;
    const long draws = stand_in::draws();
    ASSERT_TRUE(
        s.search.swap_pass(s.joint, s.rows, floor_ld, ceiling, converged));
    EXPECT_TRUE(converged);
    EXPECT_EQ(s.budget.evaluations - evaluations, 3 * 12 * 11 / 2);
    EXPECT_EQ(s.stats.accepted, accepted);
    EXPECT_EQ(stand_in::draws() - draws, 3 * 11);  // one shuffle per replicate
  }
}

TEST(CrossedSearch, PassWithoutConfirmationsMakesNoFreshRowScores) {
  stand_in::seed(3);
  SearchSetup s(2, 4, 5, random_design(20, 2, 2), false, kNoConfirmations);
  s.floors_from_rows();
  bool converged = false;
  ASSERT_TRUE(s.search.swap_pass(s.joint, s.rows, s.rows.log_det,
                                 s.row_ceiling(), converged));
  EXPECT_TRUE(converged);
  EXPECT_GT(s.stats.row_swaps, 0);
  EXPECT_EQ(s.stats.row_confirmations, 0);
}

TEST(CrossedSearch, PassStopsAtTheEvaluationCap) {
  stand_in::seed(3);
  SearchSetup s(2, 4, 5, random_design(20, 2, 2), false, 0, 50, 25);
  s.floors_from_rows();
  bool converged = true;
  ASSERT_TRUE(s.search.swap_pass(s.joint, s.rows, s.rows.log_det,
                                 s.row_ceiling(), converged));
  EXPECT_FALSE(converged);
  EXPECT_EQ(s.budget.stop_reason, kCapped);
  EXPECT_EQ(s.budget.evaluations, 25);
}

TEST(CrossedSearch, KicksStayInsideRowsAndKeepFullRank) {
  stand_in::seed(5);
  const std::vector<int> d = random_design(12, 2, 6);
  SearchSetup s(2, 3, 4, d);
  const double row_ld = s.rows.log_det;
  ASSERT_TRUE(s.search.kick(s.joint, s.rows, 5));
  EXPECT_EQ(s.stats.accepted, 5);
  EXPECT_EQ(s.rows.log_det, row_ld);
  // Every row holds the same treatments as before.
  for (int row = 0; row < s.layout.row_count; ++row) {
    std::vector<int> before, after;
    for (int k = 0; k < s.layout.row_size; ++k) {
      const int p = s.layout.plots_by_row[row * s.layout.row_size + k];
      before.push_back(d[p]);
      after.push_back(s.joint.treatment_of[p]);
    }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after);
  }
  EXPECT_TRUE(s.joint.full_rank());
  const auto ind = independent_score(12, 2, s.joint.treatment_of,
                                     {s.grid.block_of, s.grid.column_of});
  EXPECT_NEAR(s.joint.log_det, ind.log_det, 1e-9);
}

// The draws of a pass and of a kick, replayed from the same stream: a pass
// shuffles each replicate from its last position down (k drawn from 0 .. j)
// and prices the pair of the first two shuffled positions first; a kick draws
// a row, then two positions in it.
TEST(CrossedSearch, PassAndKickDrawInTheirFixedOrder) {
  int pass_swaps = 0;
  int kicks_replayed = 0;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<int> d = random_design(12, 2, seed);
    // Expected first pair of the pass.
    stand_in::seed(seed);
    std::vector<int> order(24);
    for (int p = 0; p < 24; ++p) order[p] = p;
    for (int q = 0; q < 2; ++q) {
      for (int j = 11; j >= 1; --j) {
        const int k = static_cast<int>(random_index(j + 1));
        std::swap(order[q * 12 + j], order[q * 12 + k]);
      }
    }
    // One evaluation allowed, no row confirmations, floors that every row
    // design meets: the pass applies its first pair exactly when the joint
    // ratio clears the acceptance margins.
    SearchSetup s(2, 3, 4, d, false, kNoConfirmations, 50, 1);
    const int x = order[0];
    const int y = order[1];
    const double w = s.joint.ratio(x, y);
    const bool improves =
        w > 1.0000000001 && w > s.joint.last_scale() * 1e-10 + 1;
    stand_in::seed(seed);
    bool converged = true;
    ASSERT_TRUE(s.search.swap_pass(s.joint, s.rows, -kInf, kInf, converged));
    EXPECT_FALSE(converged);
    std::vector<int> want = d;
    if (improves) {
      std::swap(want[x], want[y]);
      pass_swaps += 1;
    }
    EXPECT_EQ(s.joint.treatment_of, want);
    EXPECT_EQ(stand_in::draws(), 2 * 11);

    // Expected plots of a one-swap kick.
    SearchSetup t(2, 3, 4, d);
    stand_in::seed(seed);
    int kx = 0, ky = 0;
    do {
      const int row = static_cast<int>(random_index(t.layout.row_count));
      kx = t.layout.plots_by_row[row * 4 + static_cast<int>(random_index(4))];
      ky = t.layout.plots_by_row[row * 4 + static_cast<int>(random_index(4))];
    } while (kx == ky);
    const long kick_draws = stand_in::draws();
    // A first swap that the kick would refuse (it would leave the joint
    // design singular) makes it draw again; those seeds are not replayed.
    if (!(t.joint.ratio(kx, ky) > 1e-9 * t.joint.last_scale()) ||
        !t.joint.full_rank_after(kx, ky)) {
      continue;
    }
    kicks_replayed += 1;
    stand_in::seed(seed);
    ASSERT_TRUE(t.search.kick(t.joint, t.rows, 1));
    std::vector<int> kicked = d;
    std::swap(kicked[kx], kicked[ky]);
    EXPECT_EQ(t.joint.treatment_of, kicked);
    EXPECT_EQ(stand_in::draws(), kick_draws);
  }
  EXPECT_GT(pass_swaps, 0);
  EXPECT_GT(kicks_replayed, 0);
}

TEST(CrossedSearch, KickWithRowsOfOnePlotDrawsNothing) {
  // Each replicate a 4 x 1 grid: every row holds one plot.
  const std::vector<int> block_of = {0, 1, 2, 3, 0, 1, 2, 3};
  const std::vector<int> column_of = {0, 0, 0, 0, 1, 1, 1, 1};
  CrossedLayout layout = build_crossed_layout(4, 2, 4, block_of, column_of);
  const std::vector<int> d = {0, 1, 2, 3, 1, 0, 3, 2};
  CrossedSpace joint(4, 2, layout.label_count, 2, layout.plot_labels, d, 0,
                     false);
  CrossedSpace rows(4, 2, 4, 1, layout.row_labels, d, 0, false);
  Budget budget(kInf, kInf, kInf, 1, false);
  CrossedStats stats;
  SearchCounters counters;
  CrossedSearch search(layout, budget, counters, stats, 50, 0, 1, joint, rows);
  const long draws = stand_in::draws();
  EXPECT_TRUE(search.kick(joint, rows, 3));
  EXPECT_EQ(stand_in::draws(), draws);
  EXPECT_EQ(stats.accepted, 0);
}

// Two replicates of a 3 x 4 grid whose columns hold the same treatments in
// both (the second replicate rotates each column), so the joint information
// is rank-deficient while the rows are connected.
std::vector<int> repeated_design() {
  std::vector<int> d;
  for (int t = 0; t < 12; ++t) d.push_back(t);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) d.push_back(((i + j) % 3) * 4 + j);
  }
  return d;
}

TEST(CrossedSearch, RepairReachesFullRank) {
  stand_in::seed(12);
  const std::vector<int> d = repeated_design();
  SearchSetup s(2, 3, 4, d, false, 0, 50, kInf, 1e-6);
  s.floors_from_rows();
  ASSERT_FALSE(std::isnan(s.rows.log_det));
  ASSERT_FALSE(s.joint.full_rank());
  bool found = false;
  s.search.repair(s.joint, s.rows, s.rows.log_det, s.row_ceiling(), found);
  EXPECT_TRUE(found);
  EXPECT_TRUE(s.joint.full_rank());
  EXPECT_GT(s.stats.repair_swaps, 0);
  EXPECT_GE(s.stats.repair_evaluations, s.stats.repair_swaps);
  EXPECT_GT(s.search.repair_log_det, s.search.repair_log_det_start);
  double fresh = 0;
  ASSERT_TRUE(s.joint.log_det_fresh(fresh));
  EXPECT_NEAR(s.search.repair_log_det, fresh, 1e-9);
  EXPECT_TRUE(crossed_test::resolvable(s.joint.treatment_of, 12, 2));
  const auto ind = independent_score(12, 2, s.joint.treatment_of,
                                     {s.grid.block_of, s.grid.column_of});
  EXPECT_TRUE(ind.full_rank);
  const auto rows_ind =
      independent_score(12, 2, s.rows.treatment_of, {s.grid.block_of});
  EXPECT_GE(rows_ind.d, s.search.row_d_floor - 1e-12);
}

TEST(CrossedSearch, RepairOfAnOptimumAppliesNothing) {
  // A 2 x 2 grid has one contrast free of rows and columns per replicate, so
  // v = 4 in two replicates never reaches full rank; from a design that no
  // swap improves the pass prices exactly one cycle.
  const std::vector<int> block_of = {0, 0, 1, 1, 2, 2, 3, 3};
  const std::vector<int> column_of = {0, 1, 0, 1, 2, 3, 2, 3};
  CrossedLayout layout = build_crossed_layout(4, 2, 4, block_of, column_of);
  const std::vector<int> d = {0, 1, 2, 3, 0, 2, 1, 3};
  CrossedSpace joint(4, 2, layout.label_count, 2, layout.plot_labels, d, 1e-6,
                     false);
  CrossedSpace rows(4, 2, 4, 1, layout.row_labels, d, 0, false);
  ASSERT_TRUE(joint.refresh());
  ASSERT_TRUE(rows.refresh());
  Budget budget(kInf, kInf, kInf, 1, false);
  CrossedStats stats;
  SearchCounters counters;
  CrossedSearch search(layout, budget, counters, stats, 50, 0, 1, joint, rows);
  search.row_d_floor = rows.d_efficiency();
  search.row_a_floor = rows.a_efficiency();
  // Repair until a call applies nothing: that call prices exactly one cycle
  // of pairs and leaves the log-determinant where it started.
  bool found = true;
  double swaps = -1;
  bool idle_call = false;
  for (int attempt = 0; attempt < 10 && !idle_call; ++attempt) {
    swaps = stats.repair_swaps;
    const double before = stats.repair_evaluations;
    const long draws = stand_in::draws();
    search.repair(joint, rows, rows.log_det, ((rows.trace() - 4) + 4) - 1,
                  found);
    EXPECT_FALSE(found);
    // One shuffle of each replicate: r (v - 1) draws, nothing else.
    EXPECT_EQ(stand_in::draws() - draws, 2 * 3);
    if (stats.repair_swaps == swaps) {
      idle_call = true;
      EXPECT_EQ(stats.repair_evaluations - before, 2 * 4 * 3 / 2);
      EXPECT_EQ(search.repair_log_det, search.repair_log_det_start);
    }
  }
  EXPECT_TRUE(idle_call);
}

TEST(CrossedSearch, DebugCountsAcceptedSwapsThatDoNotImprove) {
  // A kick-like acceptance of a worsening swap is a false accept only when
  // the caller asks for the count.
  for (int count = 0; count < 2; ++count) {
    SearchSetup s(2, 3, 4, random_design(12, 2, 31));
    s.stats.debug = true;
    int x = -1, y = -1;
    for (int i = 0; i < 12 && x < 0; ++i) {
      for (int j = i + 1; j < 12; ++j) {
        if (s.layout.row_block_of[i] != s.layout.row_block_of[j]) continue;
        const double w = s.joint.ratio(i, j);
        if (w > 0.2 && w < 0.99) {
          x = i;
          y = j;
          break;
        }
      }
    }
    ASSERT_GE(x, 0);
    const double w = s.joint.ratio(x, y);
    ASSERT_TRUE(s.search.accept(s.joint, s.rows, x, y, w, 1,
                                s.joint.last_scale(), 1, count == 1));
    EXPECT_EQ(s.stats.debug_false_accepts, count);
    EXPECT_LT(s.counters.debug_max_error, 1e-12);
  }
}

TEST(CrossedSearch, DebugAcceptsMeasureErrorsAtRoundingLevel) {
  stand_in::seed(17);
  SearchSetup s(2, 4, 5, random_design(20, 2, 17), true);
  s.stats.debug = true;
  s.floors_from_rows();
  bool converged = false;
  ASSERT_TRUE(s.search.swap_pass(s.joint, s.rows, s.rows.log_det,
                                 s.row_ceiling(), converged));
  ASSERT_GT(s.stats.accepted, 0);
  EXPECT_LT(s.counters.debug_max_error, 1e-9);
  EXPECT_EQ(s.stats.debug_false_accepts, 0);
  EXPECT_LT(s.stats.debug_state, 1e-8);
  EXPECT_LE(s.stats.debug_bound, 1);
}

}  // namespace
}  // namespace trellbix
