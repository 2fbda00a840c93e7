// The progress display: shown at the budget's check-ins only, closed on
// every way out, and without any effect on the search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "blocks/blocks_engine.h"
#include "crossed/crossed_engine.h"
#include "crossed_fixtures.h"
#include "engine_args.h"
#include "stand_in.h"
#include "support/budget.h"

namespace trellbix {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Turns the recording display on for one test and off again after it.
struct ShownProgress {
  ShownProgress() { stand_in::show_progress(true); }
  ~ShownProgress() { stand_in::show_progress(false); }
};

BlocksEngineArgs resolvable_args(int v, int r, int b, int searches) {
  return test_args::engine_args(v, r, b, kResolvableBlocks, searches, 2, 8);
}

TEST(ProgressReport, IsShownAtTheBudgetsCheckInsOnly) {
  ShownProgress shown;
  stand_in::interrupt_after(0);
  Budget budget(kInf, kInf, kInf, 1, false);
  ProgressReport progress(3, 0, 1);
  budget.progress = &progress;
  ASSERT_EQ(stand_in::progress_log().starts, 1);
  EXPECT_EQ(stand_in::progress_log().asked, 3);
  for (int i = 0; i < 9999; ++i) ASSERT_TRUE(budget.count_evaluations(1));
  EXPECT_TRUE(budget.work(2e7 - 1));
  progress.search_done(-kInf);  // a search without a design: stored only
  EXPECT_TRUE(stand_in::progress_log().updates.empty());
  EXPECT_TRUE(budget.count_evaluations(1));  // the 10000th: a check-in
  ASSERT_EQ(stand_in::progress_log().updates.size(), 1u);
  EXPECT_TRUE(budget.work(1));  // 2e7 units: a check-in
  progress.search_done(std::log(0.25));
  EXPECT_TRUE(budget.keep_going());  // a poll of a long refresh
  const auto& updates = stand_in::progress_log().updates;
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].searches_done, 1);
  EXPECT_EQ(updates[0].searches_asked, 3);
  EXPECT_TRUE(std::isnan(updates[0].best_d_efficiency));
  EXPECT_TRUE(std::isnan(updates[1].best_d_efficiency));
  EXPECT_EQ(updates[2].searches_done, 2);
  EXPECT_DOUBLE_EQ(updates[2].best_d_efficiency, 0.25);
  EXPECT_GE(updates[2].elapsed_seconds, updates[0].elapsed_seconds);
  EXPECT_EQ(stand_in::progress_log().dones, 0);
}

TEST(ProgressReport, ClosesItsDisplayOnceWhenItEnds) {
  ShownProgress shown;
  { ProgressReport progress(2, 0, 1); }
  EXPECT_EQ(stand_in::progress_log().starts, 1);
  EXPECT_EQ(stand_in::progress_log().dones, 1);
  // Nothing to show for a call without searches.
  { ProgressReport none(0, 0, 1); }
  EXPECT_EQ(stand_in::progress_log().starts, 1);
  EXPECT_EQ(stand_in::progress_log().dones, 1);
}

TEST(ProgressReport, ChangesNothingInTheSearch) {
  const BlocksEngineArgs args = resolvable_args(60, 3, 30, 3);
  stand_in::seed(11);
  const BlocksEngineResult plain = run_blocks_engine(args);
  const long plain_draws = stand_in::draws();
  ShownProgress shown;
  stand_in::seed(11);
  const BlocksEngineResult with = run_blocks_engine(args);
  EXPECT_EQ(stand_in::draws(), plain_draws);
  EXPECT_EQ(with.treatments, plain.treatments);
  EXPECT_EQ(with.log_det, plain.log_det);
  EXPECT_EQ(with.a_efficiency, plain.a_efficiency);
  EXPECT_EQ(with.counters.evaluations, plain.counters.evaluations);
  EXPECT_EQ(with.counters.work, plain.counters.work);
  EXPECT_EQ(with.counters.refreshes, plain.counters.refreshes);
  EXPECT_EQ(with.stop_reason, plain.stop_reason);
  const stand_in::ProgressLog& log = stand_in::progress_log();
  EXPECT_EQ(log.starts, 1);
  EXPECT_EQ(log.asked, 3);
  EXPECT_EQ(log.dones, 1);
  ASSERT_GT(log.updates.size(), 2u);
  // Searches done only grow, the best efficiency too, and it never passes
  // the efficiency of the design finally returned.
  for (std::size_t i = 1; i < log.updates.size(); ++i) {
    EXPECT_GE(log.updates[i].searches_done, log.updates[i - 1].searches_done);
    EXPECT_LE(log.updates[i].searches_done, 3);
    if (!std::isnan(log.updates[i - 1].best_d_efficiency)) {
      EXPECT_GE(log.updates[i].best_d_efficiency,
                log.updates[i - 1].best_d_efficiency);
    }
  }
  EXPECT_LE(log.updates.back().best_d_efficiency, with.d_efficiency + 1e-12);
}

TEST(ProgressReport, ShowsTheEfficiencyOfTheBestDesignOfTheFinishedSearches) {
  // The best of one search, measured afresh by the driver, against what the
  // display showed during the second search of the same seed.
  stand_in::seed(5);
  const BlocksEngineResult one =
      run_blocks_engine(resolvable_args(60, 3, 30, 1));
  ASSERT_TRUE(one.measured);
  ShownProgress shown;
  stand_in::seed(5);
  run_blocks_engine(resolvable_args(60, 3, 30, 2));
  int seen = 0;
  for (const SearchProgress& p : stand_in::progress_log().updates) {
    if (p.searches_done != 1) continue;
    seen += 1;
    EXPECT_NEAR(p.best_d_efficiency, one.d_efficiency, 1e-10);
  }
  EXPECT_GT(seen, 0);
}

TEST(ProgressReport, IsClosedWhenAnInterruptEndsTheSearch) {
  ShownProgress shown;
  stand_in::seed(7);
  stand_in::interrupt_after(3);
  EXPECT_THROW(run_blocks_engine(resolvable_args(60, 3, 30, 5)),
               stand_in::Interrupted);
  stand_in::interrupt_after(0);
  EXPECT_EQ(stand_in::progress_log().starts, 1);
  EXPECT_EQ(stand_in::progress_log().dones, 1);
}

// The row-column engine makes one search: it opens a display of the joint
// kind, counts its search once the design is scored, with the joint
// D-efficiency of that design, and draws and finds the same as without it.
TEST(ProgressReport, ReportsTheRowColumnSearchWithoutChangingIt) {
  const crossed_test::Grid grid = crossed_test::nested_grid(3, 3, 4);
  const CrossedEngineArgs args = test_args::crossed_args(
      grid, crossed_test::random_design(grid.v, grid.r, 5), true);
  stand_in::seed(12);
  const CrossedResult plain = crossed_engine(args);
  const long plain_draws = stand_in::draws();
  ShownProgress shown;
  stand_in::seed(12);
  const CrossedResult with = crossed_engine(args);
  EXPECT_EQ(stand_in::draws(), plain_draws);
  EXPECT_EQ(with.treatments, plain.treatments);
  EXPECT_EQ(with.log_det, plain.log_det);
  EXPECT_EQ(with.a_efficiency, plain.a_efficiency);
  EXPECT_EQ(with.counters.evaluations, plain.counters.evaluations);
  EXPECT_EQ(with.counters.work, plain.counters.work);
  EXPECT_EQ(with.stop_reason, plain.stop_reason);

  const stand_in::ProgressLog& log = stand_in::progress_log();
  EXPECT_EQ(log.starts, 1);
  EXPECT_EQ(log.asked, 1);
  EXPECT_EQ(log.measure, ProgressMeasure::kJoint);
  EXPECT_EQ(log.dones, 1);
  EXPECT_EQ(log.last.searches_done, 1);
  EXPECT_EQ(log.last.searches_asked, 1);
  // The efficiency handed over is the geometric mean of the joint
  // efficiency factors of the design returned, computed apart.
  std::vector<int> design;
  for (int t : with.treatments) design.push_back(t - 1);
  const crossed_test::Score joint = crossed_test::independent_score(
      args.v, args.r, design, {args.block_of, args.column_of});
  ASSERT_TRUE(joint.full_rank);
  EXPECT_NEAR(log.last.best_d_efficiency, joint.d, 1e-9);
}

}  // namespace
}  // namespace trellbix
