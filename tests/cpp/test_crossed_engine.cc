// The crossed engine: stage outcomes, input messages, budget stops, the
// reported work, determinism, debug diagnostics and every variant, each
// result checked against an independent scoring of the design it returns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "blocks/blocks_engine.h"
#include "crossed/crossed_engine.h"
#include "crossed_fixtures.h"
#include "engine_args.h"
#include "host/engine_call.h"
#include "stand_in.h"

namespace trellbix {
namespace {

using crossed_test::Grid;
using crossed_test::independent_score;
using crossed_test::nested_grid;
using crossed_test::random_design;
using crossed_test::resolvable;

constexpr double kInf = std::numeric_limits<double>::infinity();

CrossedEngineArgs grid_args(int reps, int rows, int cols,
                            const std::vector<int>& start) {
  return test_args::crossed_args(nested_grid(reps, rows, cols), start, true);
}

// Replicate 0 in order, every further replicate rotating column j by q j
// places: the columns repeat, so the joint information is rank-deficient,
// while the rows of the replicates differ and connect the row design.
std::vector<int> rotated_columns(int reps, int rows, int cols) {
  std::vector<int> d;
  for (int q = 0; q < reps; ++q) {
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        d.push_back(((i + q * j) % rows) * cols + j);
      }
    }
  }
  return d;
}

std::string engine_error(const CrossedEngineArgs& args) {
  try {
    crossed_engine(args);
  } catch (const stand_in::InputError& e) {
    return e.what();
  }
  return "";
}

// What every full result must satisfy: a resolvable design whose reported
// joint and row scores are those of an independent computation, rows at or
// above their floors, and the work relation of the budget.
void check_result(const CrossedEngineArgs& args, const CrossedResult& result) {
  std::vector<int> design;
  for (int t : result.treatments) design.push_back(t - 1);
  ASSERT_TRUE(resolvable(design, args.v, args.r));
  const auto joint = independent_score(args.v, args.r, design,
                                       {args.block_of, args.column_of});
  const auto rows = independent_score(args.v, args.r, design, {args.block_of});
  EXPECT_EQ(result.full_rank, joint.full_rank);
  if (joint.full_rank) {
    ASSERT_TRUE(result.d_efficiency && result.a_efficiency && result.log_det);
    EXPECT_NEAR(*result.d_efficiency, joint.d, 1e-10);
    EXPECT_NEAR(*result.a_efficiency, joint.a, 1e-10);
    EXPECT_NEAR(*result.log_det, joint.log_det, 1e-8);
  } else {
    EXPECT_FALSE(result.d_efficiency || result.a_efficiency || result.log_det);
  }
  if (rows.full_rank) {
    ASSERT_TRUE(result.row_d && result.row_a);
    EXPECT_NEAR(*result.row_d, rows.d, 1e-10);
    EXPECT_NEAR(*result.row_a, rows.a, 1e-10);
    if (result.floor_d) {
      EXPECT_GE(*result.row_d, *result.floor_d);
      EXPECT_GE(*result.row_a, *result.floor_a);
    }
  }
  EXPECT_GE(result.counters.work, result.finish_charged);
  EXPECT_GE(result.finish_charged, 0);
  EXPECT_GE(result.finish_work, 0);
  for (std::size_t p = 0; p < result.blocks.size(); ++p) {
    EXPECT_EQ(result.blocks[p], args.block_of[p] + 1);
  }
}

TEST(CrossedEngine, FullRankStartIsSearched) {
  for (int tf = 0; tf < 2; ++tf) {
    stand_in::seed(1);
    CrossedEngineArgs args = grid_args(3, 3, 4, random_design(12, 3, 1));
    args.allow_treatment_form = tf == 1;
    const CrossedResult result = crossed_engine(args);
    check_result(args, result);
    EXPECT_EQ(result.treatment_form,
              tf == 1);  // 21 labels beside 12 treatments
    EXPECT_EQ(result.repair_status, kRepairNotNeeded);
    EXPECT_EQ(result.counters.searches_done, 1);
    EXPECT_EQ(result.stop_reason, kCompleted);
    EXPECT_EQ(result.floor_fallback, kFloorsMet);
    EXPECT_TRUE(result.start_full_rank);
    EXPECT_FALSE(result.repair_log_det_start || result.repair_log_det);
    const auto start =
        independent_score(12, 3, args.start, {args.block_of, args.column_of});
    EXPECT_NEAR(result.start_joint_d, start.d, 1e-10);
    EXPECT_GE(*result.d_efficiency, result.start_joint_d);
    // The floors are the start's rows.
    const auto start_rows =
        independent_score(12, 3, args.start, {args.block_of});
    EXPECT_NEAR(*result.floor_d, start_rows.d, 1e-10);
    EXPECT_NEAR(*result.floor_a, start_rows.a, 1e-10);
    EXPECT_GT(result.stats.accepted, 0);
    EXPECT_GT(result.counters.evaluations, 0);
    EXPECT_GE(result.stats.scoring_joint, 2);
    EXPECT_GE(result.stats.scoring_row, 2);
    // R's random state is taken once and given back once.
    EXPECT_EQ(stand_in::state_gets(), 1);
    EXPECT_EQ(stand_in::state_puts(), 1);
  }
}

TEST(CrossedEngine, RepairedStartIsSearched) {
  for (int tf = 0; tf < 2; ++tf) {
    stand_in::seed(2);
    CrossedEngineArgs args = grid_args(2, 3, 4, rotated_columns(2, 3, 4));
    args.allow_treatment_form = tf == 1;
    const CrossedResult result = crossed_engine(args);
    check_result(args, result);
    EXPECT_FALSE(result.start_full_rank);
    EXPECT_EQ(result.start_joint_d, 0);
    EXPECT_EQ(result.repair_status, kRepaired);
    EXPECT_EQ(result.counters.searches_done, 1);
    EXPECT_EQ(result.stop_reason, kCompleted);
    EXPECT_TRUE(result.full_rank);
    EXPECT_GT(result.stats.repair_swaps, 0);
    ASSERT_TRUE(result.repair_log_det_start && result.repair_log_det);
    EXPECT_GT(*result.repair_log_det, *result.repair_log_det_start);
  }
}

// Two replicates of a 2 x 2 grid: one contrast per replicate is free of rows
// and columns, so three contrasts can never all be estimated.
CrossedEngineArgs two_by_two(const std::vector<int>& block_of,
                             const std::vector<int>& start) {
  CrossedEngineArgs args = grid_args(2, 2, 2, start);
  args.b = 4;
  args.block_of = block_of;
  args.column_of = {0, 1, 0, 1, 2, 3, 2, 3};
  return args;
}

TEST(CrossedEngine, RepairFailures) {
  // Rows connected, the joint design can never be of full rank: the repair
  // runs and fails, in treatment form and in label form.
  for (int tf = 0; tf < 2; ++tf) {
    stand_in::seed(3);
    CrossedEngineArgs args =
        two_by_two({0, 0, 1, 1, 2, 2, 3, 3}, {0, 1, 2, 3, 0, 2, 1, 3});
    args.allow_treatment_form = tf == 1;
    const CrossedResult result = crossed_engine(args);
    check_result(args, result);
    EXPECT_EQ(result.repair_status, kRepairFailed);
    EXPECT_EQ(result.counters.searches_done, 0);
    EXPECT_EQ(result.stop_reason, kNothingFound);
    EXPECT_FALSE(result.full_rank);
    EXPECT_GT(result.stats.repair_evaluations, 0);
    EXPECT_EQ(stand_in::state_gets(), 1);
    EXPECT_EQ(stand_in::state_puts(), 1);
  }
  // Rows disconnected too: no repair is tried.
  stand_in::seed(3);
  const CrossedEngineArgs args =
      two_by_two({0, 0, 1, 1, 2, 2, 3, 3}, {0, 1, 2, 3, 1, 0, 3, 2});
  const CrossedResult result = crossed_engine(args);
  EXPECT_EQ(result.repair_status, kRepairFailed);
  EXPECT_EQ(result.counters.searches_done, 0);
  EXPECT_EQ(result.stop_reason, kNothingFound);
  EXPECT_EQ(result.stats.repair_evaluations, 0);
  // No stage drew, so R's random state was left alone.
  EXPECT_EQ(stand_in::state_gets(), 0);
  EXPECT_EQ(stand_in::state_puts(), 0);
  EXPECT_FALSE(result.floor_d || result.floor_a || result.floor_diag ||
               result.row_d);
  EXPECT_EQ(result.treatments, (std::vector<int>{1, 2, 3, 4, 2, 1, 4, 3}));
}

TEST(CrossedEngine, RepairedDesignFailingTheRowFloors) {
  // Without row confirmations the repair judges row-changing swaps by the
  // incremental row scores and their tolerances alone; here the full-rank
  // design it reaches falls short of the start's rows, so the engine
  // reports the fallback and returns the start unsearched.
  for (int tf = 0; tf < 2; ++tf) {
    stand_in::seed(1);
    CrossedEngineArgs args = grid_args(3, 3, 4, rotated_columns(3, 3, 4));
    args.variant = kNoConfirmations;
    args.allow_treatment_form = tf == 1;
    const CrossedResult result = crossed_engine(args);
    check_result(args, result);
    EXPECT_EQ(result.floor_fallback, kRepairFailedFloors);
    EXPECT_EQ(result.repair_status, kRepairFailed);
    EXPECT_EQ(result.counters.searches_done, 0);
    EXPECT_EQ(result.stop_reason, kNothingFound);
    EXPECT_GT(result.stats.repair_swaps, 0);
    std::vector<int> design;
    for (int t : result.treatments) design.push_back(t - 1);
    EXPECT_EQ(design, args.start);
    EXPECT_FALSE(result.full_rank);
  }
}

TEST(CrossedEngine, BudgetStopAtSetUp) {
  // A work cap below the finish reserve stops the budget during set-up: no
  // stage runs and the start is scored as it is.
  for (int deficient = 0; deficient < 2; ++deficient) {
    stand_in::seed(5);
    CrossedEngineArgs args = grid_args(
        2, 3, 4,
        deficient ? rotated_columns(2, 3, 4) : random_design(12, 2, 5));
    args.limits.work_cap = 10;
    const CrossedResult result = crossed_engine(args);
    check_result(args, result);
    EXPECT_EQ(result.stop_reason, kCapped);
    EXPECT_TRUE(result.counters.work_capped);
    EXPECT_EQ(result.counters.searches_done, 0);
    EXPECT_EQ(result.repair_status,
              deficient ? kRepairStopped : kRepairNotNeeded);
    EXPECT_EQ(result.counters.evaluations, 0);
    EXPECT_EQ(stand_in::draws(), 0);
    // Nothing was charged after set-up.
    EXPECT_EQ(result.counters.work, result.start_work + result.finish_charged);
    std::vector<int> design;
    for (int t : result.treatments) design.push_back(t - 1);
    EXPECT_EQ(design, args.start);
  }
}

TEST(CrossedEngine, EvaluationCapZero) {
  stand_in::seed(6);
  CrossedEngineArgs args = grid_args(2, 3, 4, random_design(12, 2, 6));
  args.limits.max_evaluations = 0;
  const CrossedResult result = crossed_engine(args);
  check_result(args, result);
  EXPECT_EQ(result.stop_reason, kCapped);
  EXPECT_FALSE(result.counters.work_capped);
  EXPECT_EQ(result.counters.searches_done, 1);
  EXPECT_EQ(result.counters.evaluations, 0);
  EXPECT_EQ(result.stats.accepted, 0);
  EXPECT_EQ(stand_in::draws(), 0);
  std::vector<int> design;
  for (int t : result.treatments) design.push_back(t - 1);
  EXPECT_EQ(design, args.start);
  EXPECT_EQ(result.counters.work, result.start_work + result.finish_charged);
}

// Work figures and counters of the two runs that do no search work, worked
// by hand for two replicates of a 3 x 4 grid: v = 12, r = 2, n = 24, b = 6
// row blocks of 4 plots, 8 columns of 3 plots, c = 14 joint labels, so the
// joint incidences are m = 48, the squared label sizes sum to 6 16 + 8 9 =
// 168, and the row space (6 labels, more treatments than labels) is in label
// form. Prices:
//   joint, treatment form: refresh 12^3 + 168 + (12 + 28) 48 + 2 14^2 = 4208,
//                          factorisation 12^3 / 3 + 168 + 12^2 = 888;
//   joint, label form:     refresh = factorisation = 4 48 + 14^3 + 48 14 =
//   3608; rows:                  refresh 2 24 + 6^3 + 24 6 = 408.
TEST(CrossedEngine, WorkFiguresOfRunsWithoutSearchWork) {
  struct Case {
    bool tf;
    bool setup_stop;  // work cap below the reserve; else evaluation cap 0
    double start_work;
    double finish_charged;
    double finish_work;
    double scoring_joint;
    double scoring_row;
    long random_states;  // takes of R's random state, each given back once
  };
  // Reserve: treatment form (6 24 + 3 14) 14 + 4208 + 888 + 408 = 8108,
  // label form 5 3608 + 3 408 = 19264. Set-up charge: 4208 + 408 = 4616 and
  // 2 3608 + 408 = 7624. The finish: with the evaluation cap the search stage
  // is entered and the finish runs (treatment form: drift test (6 24 + 3 14)
  // 14 = 2604, row test 408, final refresh 4208, the row test's scores
  // reused; label form: fresh joint 3608, row test 408, final refresh and
  // rank factor 2 3608, final rows 408); after a set-up stop only the final
  // scoring runs.
  const std::vector<Case> cases = {
      {true, false, 4616, 8108, 2604 + 408 + 4208, 2, 2, 1},
      {false, false, 7624, 19264, 3608 + 408 + 3608 + 3608 + 408, 3, 3, 1},
      {true, true, 4616, 8108, 4208 + 408, 2, 2, 0},
      {false, true, 7624, 19264, 3608 + 3608 + 408, 2, 2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.tf ? "treatment form" : "label form") +
                 (k.setup_stop ? ", set-up stop" : ", evaluation cap 0"));
    stand_in::seed(5);
    CrossedEngineArgs args = grid_args(2, 3, 4, random_design(12, 2, 5));
    args.allow_treatment_form = k.tf;
    if (k.setup_stop) {
      args.limits.work_cap = 10;
    } else {
      args.limits.max_evaluations = 0;
    }
    const CrossedResult result = crossed_engine(args);
    ASSERT_TRUE(result.full_rank);
    ASSERT_TRUE(result.start_full_rank);
    EXPECT_EQ(result.treatment_form, k.tf);
    EXPECT_EQ(result.start_work, k.start_work);
    EXPECT_EQ(result.finish_charged, k.finish_charged);
    EXPECT_EQ(result.finish_work, k.finish_work);
    EXPECT_EQ(result.counters.work, k.start_work + k.finish_charged);
    EXPECT_EQ(result.stats.scoring_joint, k.scoring_joint);
    EXPECT_EQ(result.stats.scoring_row, k.scoring_row);
    EXPECT_EQ(result.counters.refreshes, 2);
    EXPECT_EQ(result.counters.searches_done, k.setup_stop ? 0 : 1);
    EXPECT_EQ(result.stop_reason, kCapped);
    EXPECT_EQ(result.counters.work_capped, k.setup_stop);
    EXPECT_FALSE(result.end_alarm);
    EXPECT_EQ(stand_in::state_gets(), k.random_states);
    EXPECT_EQ(stand_in::state_puts(), k.random_states);
    EXPECT_EQ(stand_in::draws(), 0);
  }
}

TEST(CrossedEngine, WorkCapDuringTheSearch) {
  stand_in::seed(7);
  CrossedEngineArgs args = grid_args(3, 4, 5, random_design(20, 3, 7));
  const CrossedResult free_run = crossed_engine(args);
  stand_in::seed(7);
  args.limits.work_cap = free_run.start_work + free_run.finish_charged + 20000;
  const CrossedResult result = crossed_engine(args);
  check_result(args, result);
  EXPECT_EQ(result.stop_reason, kCapped);
  EXPECT_TRUE(result.counters.work_capped);
  EXPECT_EQ(result.counters.searches_done, 1);
  EXPECT_GT(result.counters.work,
            args.limits.work_cap);  // a non-strict budget records, then stops
  EXPECT_LT(result.counters.evaluations, free_run.counters.evaluations);
  // Strict: the refused charge is not recorded.
  stand_in::seed(7);
  args.limits.strict = true;
  const CrossedResult strict = crossed_engine(args);
  check_result(args, strict);
  EXPECT_TRUE(strict.counters.work_capped);
  EXPECT_LE(strict.counters.work, args.limits.work_cap);
}

TEST(CrossedEngine, TimeLimitStopsAtTheFirstCheckIn) {
  stand_in::seed(8);
  CrossedEngineArgs args = grid_args(3, 6, 8, random_design(48, 3, 8));
  args.limits.time_limit = 0;
  const CrossedResult result = crossed_engine(args);
  check_result(args, result);
  EXPECT_EQ(result.stop_reason, kTimeLimit);
  EXPECT_FALSE(result.counters.work_capped);
  EXPECT_GE(result.counters.evaluations, 10000);
  EXPECT_LT(result.counters.evaluations, 20000);
}

TEST(CrossedEngine, InterruptLeavesAsAnException) {
  stand_in::seed(8);
  CrossedEngineArgs args = grid_args(3, 6, 8, random_design(48, 3, 8));
  stand_in::interrupt_after(1);
  EXPECT_THROW(crossed_engine(args), stand_in::Interrupted);
  stand_in::interrupt_after(0);
}

// At a size where a refresh is long enough to be polled before it starts
// (treatment form of order 300 for both spaces), a time limit already
// passed skips the set-up and the search: the start is returned, no refresh
// counted, no draw made. Its scoring has a grace past the limit, which a
// slow build may not meet; where it is scored, the score is the start's.
TEST(CrossedEngine, ATimeLimitAlreadyPassedSkipsTheSetUp) {
  stand_in::seed(12);
  const std::vector<int> start = random_design(300, 3, 12);
  CrossedEngineArgs args = grid_args(3, 150, 2, start);
  args.limits.time_limit = 0;
  const CrossedResult result = crossed_engine(args);
  EXPECT_EQ(result.stop_reason, kTimeLimit);
  EXPECT_EQ(result.repair_status, kRepairStopped);
  EXPECT_EQ(result.counters.refreshes, 0);
  EXPECT_EQ(result.counters.evaluations, 0);
  EXPECT_EQ(stand_in::draws(), 0);
  std::vector<int> returned;
  for (int t : result.treatments) returned.push_back(t - 1);
  EXPECT_EQ(returned, start);
  if (result.log_det) {
    const auto joint = independent_score(args.v, args.r, start,
                                         {args.block_of, args.column_of});
    ASSERT_TRUE(joint.full_rank);
    EXPECT_NEAR(*result.log_det, joint.log_det, 1e-8);
  }
}

// The same size without a limit: an interrupt is seen at the set-up's first
// poll, before any refresh or draw, not after the set-up's factorisations.
TEST(CrossedEngine, AnInterruptIsSeenInTheSetUp) {
  stand_in::seed(12);
  CrossedEngineArgs args = grid_args(3, 150, 2, random_design(300, 3, 12));
  stand_in::interrupt_after(1);
  EXPECT_THROW(crossed_engine(args), stand_in::Interrupted);
  const long checks = stand_in::interrupt_checks();
  stand_in::interrupt_after(0);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(stand_in::draws(), 0);
}

// At a size where taking the spaces' matrices polls (2 replicates of
// 100 x 120: a v x labels cache of 5.3e6 doubles), a kept interrupt at the
// set-up's first poll stops the building of the first space there: no
// refresh, no draw, and the start comes back, scored only where the grace
// of the final scoring allows, and then as the start.
TEST(CrossedEngine, AKeptInterruptStopsTheBuildingOfTheSpaces) {
  stand_in::seed(14);
  const std::vector<int> start = random_design(12000, 2, 14);
  CrossedEngineArgs args = grid_args(2, 100, 120, start);
  args.limits.keep_on_interrupt = true;
  stand_in::interrupt_after(1);
  const CrossedResult result = crossed_engine(args);
  stand_in::interrupt_after(0);
  EXPECT_EQ(result.stop_reason, kInterrupted);
  EXPECT_EQ(result.repair_status, kRepairStopped);
  EXPECT_EQ(result.counters.refreshes, 0);
  EXPECT_EQ(result.counters.evaluations, 0);
  EXPECT_EQ(stand_in::draws(), 0);
  std::vector<int> returned;
  for (int t : result.treatments) returned.push_back(t - 1);
  EXPECT_EQ(returned, start);
}

// With keep_on_interrupt an interrupt at the first check-in ends the search
// there, as a time limit of 0 does: the same design and scores to the bit,
// measured and checked independently, with its own stop reason.
TEST(CrossedEngine, AKeptInterruptEndsTheSearchAsTheTimeLimitWould) {
  stand_in::seed(8);
  CrossedEngineArgs timed = grid_args(3, 6, 8, random_design(48, 3, 8));
  timed.limits.time_limit = 0;
  const CrossedResult by_time = crossed_engine(timed);

  stand_in::seed(8);
  CrossedEngineArgs kept = grid_args(3, 6, 8, random_design(48, 3, 8));
  kept.limits.keep_on_interrupt = true;
  stand_in::interrupt_after(1);
  const CrossedResult by_interrupt = crossed_engine(kept);
  const long checks = stand_in::interrupt_checks();
  stand_in::interrupt_after(0);
  EXPECT_EQ(checks, 1);  // the search asked once, then stopped

  check_result(kept, by_interrupt);
  EXPECT_EQ(by_time.stop_reason, kTimeLimit);
  EXPECT_EQ(by_interrupt.stop_reason, kInterrupted);
  EXPECT_GE(by_interrupt.counters.evaluations, 10000);
  EXPECT_LT(by_interrupt.counters.evaluations, 20000);
  EXPECT_EQ(by_interrupt.treatments, by_time.treatments);
  ASSERT_TRUE(by_interrupt.log_det && by_time.log_det);
  EXPECT_EQ(*by_interrupt.log_det, *by_time.log_det);
  EXPECT_EQ(by_interrupt.counters.evaluations, by_time.counters.evaluations);
  // The search was cut short: a search left alone goes further.
  stand_in::seed(8);
  const CrossedResult whole =
      crossed_engine(grid_args(3, 6, 8, random_design(48, 3, 8)));
  EXPECT_GT(whole.counters.evaluations, by_interrupt.counters.evaluations);
}

TEST(CrossedEngine, SameSeedSameResult) {
  CrossedEngineArgs args = grid_args(3, 4, 5, random_design(20, 3, 9));
  stand_in::seed(99);
  const CrossedResult one = crossed_engine(args);
  const long draws = stand_in::draws();
  stand_in::seed(99);
  const CrossedResult two = crossed_engine(args);
  EXPECT_EQ(one.treatments, two.treatments);
  EXPECT_EQ(*one.log_det, *two.log_det);  // bit for bit
  EXPECT_EQ(one.counters.evaluations, two.counters.evaluations);
  EXPECT_EQ(one.counters.work, two.counters.work);
  EXPECT_EQ(one.stats.accepted, two.stats.accepted);
  EXPECT_EQ(one.counters.refreshes, two.counters.refreshes);
  EXPECT_EQ(stand_in::draws(), draws);
  EXPECT_GT(draws, 0);
  stand_in::seed(100);
  const CrossedResult other = crossed_engine(args);
  EXPECT_NE(one.treatments, other.treatments);
}

TEST(CrossedEngine, DebugOverAWholeSearch) {
  for (int tf = 0; tf < 2; ++tf) {
    stand_in::seed(10);
    CrossedEngineArgs args = grid_args(2, 4, 5, random_design(20, 2, 10));
    args.debug = true;
    args.allow_treatment_form = tf == 1;
    const CrossedResult result = crossed_engine(args);
    check_result(args, result);
    ASSERT_GT(result.stats.accepted, 0);
    EXPECT_TRUE(result.stats.debug);
    EXPECT_LT(result.counters.debug_max_error, 1e-9);
    EXPECT_EQ(result.stats.debug_false_accepts, 0);
    EXPECT_EQ(result.stats.debug_false_records, 0);
    EXPECT_LT(result.stats.debug_optimum_drift, 1e-8);
  }
}

TEST(CrossedEngine, EveryVariantRunsToAValidDesign) {
  for (int variant : {0, 1, 2, 3, 4, 5, 6, 7}) {
    for (int tf = 0; tf < 2; ++tf) {
      stand_in::seed(11);
      CrossedEngineArgs args = grid_args(2, 3, 5, random_design(15, 2, 11));
      args.variant = variant;
      args.allow_treatment_form = tf == 1;
      args.limits.check_interval = 4;
      const CrossedResult result = crossed_engine(args);
      SCOPED_TRACE("variant " + std::to_string(variant));
      check_result(args, result);
      EXPECT_EQ(result.stop_reason, kCompleted);
      EXPECT_TRUE(result.full_rank);
      EXPECT_GE(*result.d_efficiency, result.start_joint_d);
      if (variant == kNoConfirmations) {
        EXPECT_EQ(result.stats.row_confirmations, 0);
      }
      if (variant == kPerturbDrift) {
        EXPECT_GT(result.counters.drift_events, 0);
      }
      if (variant == kCheckpointEverySwap && tf == 1 &&
          result.stats.row_swaps > 0) {
        EXPECT_GT(result.stats.row_checkpoints + result.stats.row_confirmations,
                  0);
      }
    }
  }
}

TEST(CrossedEngine, FloorDesign) {
  stand_in::seed(12);
  const std::vector<int> start = random_design(12, 2, 12);
  CrossedEngineArgs args = grid_args(2, 3, 4, start);
  // The start as its own floor: ties meet the floors.
  args.floor_design = start;
  const CrossedResult result = crossed_engine(args);
  check_result(args, result);
  const auto start_rows = independent_score(12, 2, start, {args.block_of});
  EXPECT_NEAR(*result.floor_d, start_rows.d, 1e-12);

  const std::string meet =
      "The start must meet the Row floors of the floor design.";
  // A floor design with better rows than the start: the start's rows are
  // those of a complete replicate per row block pattern repeated.
  CrossedEngineArgs b = grid_args(2, 2, 2, {0, 1, 2, 3, 0, 1, 2, 3});
  b.floor_design = {0, 1, 2, 3, 0, 2, 1, 3};
  EXPECT_EQ(engine_error(b), meet);
  b.floor_design = {0, 1, 2};
  EXPECT_EQ(engine_error(b),
            "The floor design must give one treatment per plot.");
  b.floor_design = {0, 1, 2, 3, 0, 1, 2, 2};
  EXPECT_EQ(engine_error(b),
            "`floor` must hold each treatment once in every replicate.");
}

TEST(CrossedEngine, StartMessages) {
  CrossedEngineArgs args = grid_args(2, 2, 2, {0, 1, 2, 3, 0, 1, 2, 2});
  EXPECT_EQ(engine_error(args),
            "`start` must hold each treatment once in every replicate.");
  // Layout messages come first.
  args.column_of[0] = 9;
  EXPECT_EQ(engine_error(args), "`column_of` must lie in 0 .. n - 1.");
  // The start is checked before the floor design.
  args = grid_args(2, 2, 2, {0, 1, 2, 3, 0, 1, 2, 4});
  args.floor_design = {1};
  EXPECT_EQ(engine_error(args),
            "`start` must hold each treatment once in every replicate.");
}

// The routine's call of mode 3, decoded by the host into the crossed
// engine's arguments: 1-based vectors made 0-based, the option bits, the
// driver's slots read as the variant and the floor design.
TEST(CrossedEngine, RoutineCallHandsOff) {
  const Grid g = nested_grid(2, 2, 3);
  host::EngineCall call;
  call.v = 6;
  call.r = 2;
  call.b = 4;
  call.mode = host::kCrossedMode;
  call.kicks = 1;
  call.stall_limit = 3;
  call.max_evaluations = kInf;
  call.time_limit = kInf;
  call.work_cap = kInf;
  call.check_interval = 10;
  call.evaluation_cost = 1;
  call.block_of = g.block_of;
  call.column_of = g.column_of;
  call.start = {1, 2, 3, 4, 5, 6, 4, 6, 5, 2, 1, 3};
  call.options = 3;
  host::check_codes(call);
  const CrossedEngineArgs c = host::crossed_engine_args(call, kInf);
  EXPECT_EQ(c.start, (std::vector<int>{0, 1, 2, 3, 4, 5, 3, 5, 4, 1, 0, 2}));
  EXPECT_TRUE(c.floor_design.empty());
  EXPECT_TRUE(c.allow_treatment_form);
  EXPECT_TRUE(c.limits.strict);
  EXPECT_FALSE(c.limits.keep_on_interrupt);
  EXPECT_EQ(c.limits.check_interval, 10);
  // Bit 2 keeps an interrupt, alone or with the others, in both engines.
  for (int options : {4, 7}) {
    host::EngineCall kept = call;
    kept.options = options;
    host::check_codes(kept);
    EXPECT_TRUE(host::crossed_engine_args(kept, kInf).limits.keep_on_interrupt);
    EXPECT_TRUE(host::blocks_engine_args(kept, kInf).limits.keep_on_interrupt);
    EXPECT_EQ(host::blocks_engine_args(kept, kInf).limits.strict, options == 7);
  }
  EXPECT_EQ(c.variant, 0);
  stand_in::seed(13);
  const CrossedResult out = crossed_engine(c);
  EXPECT_EQ(out.treatments.size(), 12u);
  // An NA in a 1-based vector stays out of range rather than overflowing.
  call.segment_of = std::vector<int>(12, std::numeric_limits<int>::min());
  EXPECT_EQ(host::crossed_engine_args(call, kInf).floor_design[0],
            std::numeric_limits<int>::min());
  call.start.pop_back();
  try {
    host::crossed_engine_args(call, kInf);
    ADD_FAILURE() << "no error";
  } catch (const stand_in::InputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Crossed mode needs a `start` of one treatment per plot.");
  }
}

// The codes come first, for every mode; then, in mode 3, the start's length
// and the memory estimate, before the layout is looked at.
TEST(CrossedEngine, RoutineCallOrder) {
  auto error_of = [](auto&& step) {
    try {
      step();
    } catch (const stand_in::InputError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  host::EngineCall call;
  call.v = 6;
  call.r = 2;
  call.b = 4;
  call.mode = 5;
  call.options = 8;
  EXPECT_EQ(error_of([&] { host::check_codes(call); }),
            "`mode` must be 0, 1, 2, 3 or 4.");
  call.mode = host::kCrossedMode;
  EXPECT_EQ(error_of([&] { host::check_codes(call); }),
            "`options` must be a whole number from 0 to 7.");
  call.options = 0;
  EXPECT_EQ(error_of([&] { host::check_codes(call); }), "");
  // No start and a layout with no plots: the start is refused first.
  EXPECT_EQ(error_of([&] { host::crossed_engine_args(call, kInf); }),
            "Crossed mode needs a `start` of one treatment per plot.");
  call.start = std::vector<int>(12, 1);
  call.column_of = std::vector<int>(12, 2);
  // 4 row blocks and 3 columns: joint spaces of 7 labels, row spaces of 4,
  // on 12 plots of 6 treatments.
  const auto space = [](double labels, double per_plot) {
    return 8 * labels * labels + 8 * 6 * labels + 8 * 12 * per_plot + 4 * 12;
  };
  const double need = 3 * space(7, 2) + 2 * space(4, 1) + 4 * 8 * 7 * 7;
  EXPECT_EQ(crossed_memory_bytes(host::crossed_engine_args(call, kInf)), need);
  EXPECT_EQ(error_of([&] { host::crossed_engine_args(call, need); }), "");
  EXPECT_EQ(error_of([&] {
              host::crossed_engine_args(call, need - 1);
            }).rfind("This row-column problem needs about ", 0),
            0u);
}

}  // namespace
}  // namespace trellbix
