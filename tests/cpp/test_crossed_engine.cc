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
  const Grid g = nested_grid(reps, rows, cols);
  CrossedEngineArgs a;
  a.v = g.v;
  a.r = g.r;
  a.b = g.b;
  a.block_of = g.block_of;
  a.column_of = g.column_of;
  a.start = start;
  a.kicks = 2;
  a.stall_limit = 4;
  a.limits.max_evaluations = kInf;
  a.limits.time_limit = kInf;
  a.limits.work_cap = kInf;
  a.limits.check_interval = 50;
  a.limits.evaluation_cost = 1;
  a.allow_treatment_form = true;
  return a;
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

std::string engine_error(const CrossedEngineArgs& a) {
  try {
    crossed_engine(a);
  } catch (const stand_in::InputError& e) {
    return e.what();
  }
  return "";
}

// What every full result must satisfy: a resolvable design whose reported
// joint and row scores are those of an independent computation, rows at or
// above their floors, and the work relation of the budget.
void check_result(const CrossedEngineArgs& a, const CrossedResult& res) {
  std::vector<int> design;
  for (int t : res.treatments) design.push_back(t - 1);
  ASSERT_TRUE(resolvable(design, a.v, a.r));
  const auto joint =
      independent_score(a.v, a.r, design, {a.block_of, a.column_of});
  const auto rows = independent_score(a.v, a.r, design, {a.block_of});
  EXPECT_EQ(res.full_rank, joint.full_rank);
  if (joint.full_rank) {
    ASSERT_TRUE(res.d_efficiency && res.a_efficiency && res.log_det);
    EXPECT_NEAR(*res.d_efficiency, joint.d, 1e-10);
    EXPECT_NEAR(*res.a_efficiency, joint.a, 1e-10);
    EXPECT_NEAR(*res.log_det, joint.log_det, 1e-8);
  } else {
    EXPECT_FALSE(res.d_efficiency || res.a_efficiency || res.log_det);
  }
  if (rows.full_rank) {
    ASSERT_TRUE(res.row_d && res.row_a);
    EXPECT_NEAR(*res.row_d, rows.d, 1e-10);
    EXPECT_NEAR(*res.row_a, rows.a, 1e-10);
    if (res.floor_d) {
      EXPECT_GE(*res.row_d, *res.floor_d);
      EXPECT_GE(*res.row_a, *res.floor_a);
    }
  }
  EXPECT_GE(res.counters.work, res.finish_charged);
  EXPECT_GE(res.finish_charged, 0);
  EXPECT_GE(res.finish_work, 0);
  for (std::size_t p = 0; p < res.blocks.size(); ++p) {
    EXPECT_EQ(res.blocks[p], a.block_of[p] + 1);
  }
}

TEST(CrossedEngine, FullRankStartIsSearched) {
  for (int tf = 0; tf < 2; ++tf) {
    stand_in::seed(1);
    CrossedEngineArgs a = grid_args(3, 3, 4, random_design(12, 3, 1));
    a.allow_treatment_form = tf == 1;
    const CrossedResult res = crossed_engine(a);
    check_result(a, res);
    EXPECT_EQ(res.treatment_form, tf == 1);  // 21 labels beside 12 treatments
    EXPECT_EQ(res.repair_status, kRepairNotNeeded);
    EXPECT_EQ(res.counters.searches_done, 1);
    EXPECT_EQ(res.stop_reason, kCompleted);
    EXPECT_EQ(res.floor_fallback, kFloorsMet);
    EXPECT_TRUE(res.start_full_rank);
    EXPECT_FALSE(res.repair_log_det_start || res.repair_log_det);
    const auto start =
        independent_score(12, 3, a.start, {a.block_of, a.column_of});
    EXPECT_NEAR(res.start_joint_d, start.d, 1e-10);
    EXPECT_GE(*res.d_efficiency, res.start_joint_d);
    // The floors are the start's rows.
    const auto start_rows = independent_score(12, 3, a.start, {a.block_of});
    EXPECT_NEAR(*res.floor_d, start_rows.d, 1e-10);
    EXPECT_NEAR(*res.floor_a, start_rows.a, 1e-10);
    EXPECT_GT(res.stats.accepted, 0);
    EXPECT_GT(res.counters.evaluations, 0);
    EXPECT_GE(res.stats.scoring_joint, 2);
    EXPECT_GE(res.stats.scoring_row, 2);
    // R's random state is taken once and given back once.
    EXPECT_EQ(stand_in::state_gets(), 1);
    EXPECT_EQ(stand_in::state_puts(), 1);
  }
}

TEST(CrossedEngine, RepairedStartIsSearched) {
  for (int tf = 0; tf < 2; ++tf) {
    stand_in::seed(2);
    CrossedEngineArgs a = grid_args(2, 3, 4, rotated_columns(2, 3, 4));
    a.allow_treatment_form = tf == 1;
    const CrossedResult res = crossed_engine(a);
    check_result(a, res);
    EXPECT_FALSE(res.start_full_rank);
    EXPECT_EQ(res.start_joint_d, 0);
    EXPECT_EQ(res.repair_status, kRepaired);
    EXPECT_EQ(res.counters.searches_done, 1);
    EXPECT_EQ(res.stop_reason, kCompleted);
    EXPECT_TRUE(res.full_rank);
    EXPECT_GT(res.stats.repair_swaps, 0);
    ASSERT_TRUE(res.repair_log_det_start && res.repair_log_det);
    EXPECT_GT(*res.repair_log_det, *res.repair_log_det_start);
  }
}

// Two replicates of a 2 x 2 grid: one contrast per replicate is free of rows
// and columns, so three contrasts can never all be estimated.
CrossedEngineArgs two_by_two(const std::vector<int>& block_of,
                             const std::vector<int>& start) {
  CrossedEngineArgs a = grid_args(2, 2, 2, start);
  a.b = 4;
  a.block_of = block_of;
  a.column_of = {0, 1, 0, 1, 2, 3, 2, 3};
  return a;
}

TEST(CrossedEngine, RepairFailures) {
  // Rows connected, the joint design can never be of full rank: the repair
  // runs and fails, in treatment form and in label form.
  for (int tf = 0; tf < 2; ++tf) {
    stand_in::seed(3);
    CrossedEngineArgs a =
        two_by_two({0, 0, 1, 1, 2, 2, 3, 3}, {0, 1, 2, 3, 0, 2, 1, 3});
    a.allow_treatment_form = tf == 1;
    const CrossedResult res = crossed_engine(a);
    check_result(a, res);
    EXPECT_EQ(res.repair_status, kRepairFailed);
    EXPECT_EQ(res.counters.searches_done, 0);
    EXPECT_EQ(res.stop_reason, kNothingFound);
    EXPECT_FALSE(res.full_rank);
    EXPECT_GT(res.stats.repair_evaluations, 0);
    EXPECT_EQ(stand_in::state_gets(), 1);
    EXPECT_EQ(stand_in::state_puts(), 1);
  }
  // Rows disconnected too: no repair is tried.
  stand_in::seed(3);
  const CrossedEngineArgs a =
      two_by_two({0, 0, 1, 1, 2, 2, 3, 3}, {0, 1, 2, 3, 1, 0, 3, 2});
  const CrossedResult res = crossed_engine(a);
  EXPECT_EQ(res.repair_status, kRepairFailed);
  EXPECT_EQ(res.counters.searches_done, 0);
  EXPECT_EQ(res.stop_reason, kNothingFound);
  EXPECT_EQ(res.stats.repair_evaluations, 0);
  // No stage drew, so R's random state was left alone.
  EXPECT_EQ(stand_in::state_gets(), 0);
  EXPECT_EQ(stand_in::state_puts(), 0);
  EXPECT_FALSE(res.floor_d || res.floor_a || res.floor_diag || res.row_d);
  EXPECT_EQ(res.treatments, (std::vector<int>{1, 2, 3, 4, 2, 1, 4, 3}));
}

TEST(CrossedEngine, RepairedDesignFailingTheRowFloors) {
  // Without row confirmations the repair judges row-changing swaps by the
  // incremental row scores and their tolerances alone; here the full-rank
  // design it reaches falls short of the start's rows, so the engine
  // reports the fallback and returns the start unsearched.
  for (int tf = 0; tf < 2; ++tf) {
    stand_in::seed(1);
    CrossedEngineArgs a = grid_args(3, 3, 4, rotated_columns(3, 3, 4));
    a.variant = kNoConfirmations;
    a.allow_treatment_form = tf == 1;
    const CrossedResult res = crossed_engine(a);
    check_result(a, res);
    EXPECT_EQ(res.floor_fallback, kRepairFailedFloors);
    EXPECT_EQ(res.repair_status, kRepairFailed);
    EXPECT_EQ(res.counters.searches_done, 0);
    EXPECT_EQ(res.stop_reason, kNothingFound);
    EXPECT_GT(res.stats.repair_swaps, 0);
    std::vector<int> design;
    for (int t : res.treatments) design.push_back(t - 1);
    EXPECT_EQ(design, a.start);
    EXPECT_FALSE(res.full_rank);
  }
}

TEST(CrossedEngine, BudgetStopAtSetUp) {
  // A work cap below the finish reserve stops the budget during set-up: no
  // stage runs and the start is scored as it is.
  for (int deficient = 0; deficient < 2; ++deficient) {
    stand_in::seed(5);
    CrossedEngineArgs a = grid_args(
        2, 3, 4,
        deficient ? rotated_columns(2, 3, 4) : random_design(12, 2, 5));
    a.limits.work_cap = 10;
    const CrossedResult res = crossed_engine(a);
    check_result(a, res);
    EXPECT_EQ(res.stop_reason, kCapped);
    EXPECT_TRUE(res.counters.work_capped);
    EXPECT_EQ(res.counters.searches_done, 0);
    EXPECT_EQ(res.repair_status, deficient ? kRepairStopped : kRepairNotNeeded);
    EXPECT_EQ(res.counters.evaluations, 0);
    EXPECT_EQ(stand_in::draws(), 0);
    // Nothing was charged after set-up.
    EXPECT_EQ(res.counters.work, res.start_work + res.finish_charged);
    std::vector<int> design;
    for (int t : res.treatments) design.push_back(t - 1);
    EXPECT_EQ(design, a.start);
  }
}

TEST(CrossedEngine, EvaluationCapZero) {
  stand_in::seed(6);
  CrossedEngineArgs a = grid_args(2, 3, 4, random_design(12, 2, 6));
  a.limits.max_evaluations = 0;
  const CrossedResult res = crossed_engine(a);
  check_result(a, res);
  EXPECT_EQ(res.stop_reason, kCapped);
  EXPECT_FALSE(res.counters.work_capped);
  EXPECT_EQ(res.counters.searches_done, 1);
  EXPECT_EQ(res.counters.evaluations, 0);
  EXPECT_EQ(res.stats.accepted, 0);
  EXPECT_EQ(stand_in::draws(), 0);
  std::vector<int> design;
  for (int t : res.treatments) design.push_back(t - 1);
  EXPECT_EQ(design, a.start);
  EXPECT_EQ(res.counters.work, res.start_work + res.finish_charged);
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
    CrossedEngineArgs a = grid_args(2, 3, 4, random_design(12, 2, 5));
    a.allow_treatment_form = k.tf;
    if (k.setup_stop) {
      a.limits.work_cap = 10;
    } else {
      a.limits.max_evaluations = 0;
    }
    const CrossedResult res = crossed_engine(a);
    ASSERT_TRUE(res.full_rank);
    ASSERT_TRUE(res.start_full_rank);
    EXPECT_EQ(res.treatment_form, k.tf);
    EXPECT_EQ(res.start_work, k.start_work);
    EXPECT_EQ(res.finish_charged, k.finish_charged);
    EXPECT_EQ(res.finish_work, k.finish_work);
    EXPECT_EQ(res.counters.work, k.start_work + k.finish_charged);
    EXPECT_EQ(res.stats.scoring_joint, k.scoring_joint);
    EXPECT_EQ(res.stats.scoring_row, k.scoring_row);
    EXPECT_EQ(res.counters.refreshes, 2);
    EXPECT_EQ(res.counters.searches_done, k.setup_stop ? 0 : 1);
    EXPECT_EQ(res.stop_reason, kCapped);
    EXPECT_EQ(res.counters.work_capped, k.setup_stop);
    EXPECT_FALSE(res.end_alarm);
    EXPECT_EQ(stand_in::state_gets(), k.random_states);
    EXPECT_EQ(stand_in::state_puts(), k.random_states);
    EXPECT_EQ(stand_in::draws(), 0);
  }
}

TEST(CrossedEngine, WorkCapDuringTheSearch) {
  stand_in::seed(7);
  CrossedEngineArgs a = grid_args(3, 4, 5, random_design(20, 3, 7));
  const CrossedResult free_run = crossed_engine(a);
  stand_in::seed(7);
  a.limits.work_cap = free_run.start_work + free_run.finish_charged + 20000;
  const CrossedResult res = crossed_engine(a);
  check_result(a, res);
  EXPECT_EQ(res.stop_reason, kCapped);
  EXPECT_TRUE(res.counters.work_capped);
  EXPECT_EQ(res.counters.searches_done, 1);
  EXPECT_GT(res.counters.work,
            a.limits.work_cap);  // a non-strict budget records, then stops
  EXPECT_LT(res.counters.evaluations, free_run.counters.evaluations);
  // Strict: the refused charge is not recorded.
  stand_in::seed(7);
  a.limits.strict = true;
  const CrossedResult strict = crossed_engine(a);
  check_result(a, strict);
  EXPECT_TRUE(strict.counters.work_capped);
  EXPECT_LE(strict.counters.work, a.limits.work_cap);
}

TEST(CrossedEngine, TimeLimitStopsAtTheFirstCheckIn) {
  stand_in::seed(8);
  CrossedEngineArgs a = grid_args(3, 6, 8, random_design(48, 3, 8));
  a.limits.time_limit = 0;
  const CrossedResult res = crossed_engine(a);
  check_result(a, res);
  EXPECT_EQ(res.stop_reason, kTimeLimit);
  EXPECT_FALSE(res.counters.work_capped);
  EXPECT_GE(res.counters.evaluations, 10000);
  EXPECT_LT(res.counters.evaluations, 20000);
}

TEST(CrossedEngine, InterruptLeavesAsAnException) {
  stand_in::seed(8);
  CrossedEngineArgs a = grid_args(3, 6, 8, random_design(48, 3, 8));
  stand_in::interrupt_after(1);
  EXPECT_THROW(crossed_engine(a), stand_in::Interrupted);
  stand_in::interrupt_after(0);
}

TEST(CrossedEngine, SameSeedSameResult) {
  CrossedEngineArgs a = grid_args(3, 4, 5, random_design(20, 3, 9));
  stand_in::seed(99);
  const CrossedResult one = crossed_engine(a);
  const long draws = stand_in::draws();
  stand_in::seed(99);
  const CrossedResult two = crossed_engine(a);
  EXPECT_EQ(one.treatments, two.treatments);
  EXPECT_EQ(*one.log_det, *two.log_det);  // bit for bit
  EXPECT_EQ(one.counters.evaluations, two.counters.evaluations);
  EXPECT_EQ(one.counters.work, two.counters.work);
  EXPECT_EQ(one.stats.accepted, two.stats.accepted);
  EXPECT_EQ(one.counters.refreshes, two.counters.refreshes);
  EXPECT_EQ(stand_in::draws(), draws);
  EXPECT_GT(draws, 0);
  stand_in::seed(100);
  const CrossedResult other = crossed_engine(a);
  EXPECT_NE(one.treatments, other.treatments);
}

TEST(CrossedEngine, DebugOverAWholeSearch) {
  for (int tf = 0; tf < 2; ++tf) {
    stand_in::seed(10);
    CrossedEngineArgs a = grid_args(2, 4, 5, random_design(20, 2, 10));
    a.debug = true;
    a.allow_treatment_form = tf == 1;
    const CrossedResult res = crossed_engine(a);
    check_result(a, res);
    ASSERT_GT(res.stats.accepted, 0);
    EXPECT_TRUE(res.stats.debug);
    EXPECT_LT(res.counters.debug_max_error, 1e-9);
    EXPECT_EQ(res.stats.debug_false_accepts, 0);
    EXPECT_EQ(res.stats.debug_false_records, 0);
    EXPECT_LT(res.stats.debug_optimum_drift, 1e-8);
  }
}

TEST(CrossedEngine, EveryVariantRunsToAValidDesign) {
  for (int variant : {0, 1, 2, 3, 4, 5, 6, 7}) {
    for (int tf = 0; tf < 2; ++tf) {
      stand_in::seed(11);
      CrossedEngineArgs a = grid_args(2, 3, 5, random_design(15, 2, 11));
      a.variant = variant;
      a.allow_treatment_form = tf == 1;
      a.limits.check_interval = 4;
      const CrossedResult res = crossed_engine(a);
      SCOPED_TRACE("variant " + std::to_string(variant));
      check_result(a, res);
      EXPECT_EQ(res.stop_reason, kCompleted);
      EXPECT_TRUE(res.full_rank);
      EXPECT_GE(*res.d_efficiency, res.start_joint_d);
      if (variant == kNoConfirmations) {
        EXPECT_EQ(res.stats.row_confirmations, 0);
      }
      if (variant == kPerturbDrift) {
        EXPECT_GT(res.counters.drift_events, 0);
      }
      if (variant == kCheckpointEverySwap && tf == 1 &&
          res.stats.row_swaps > 0) {
        EXPECT_GT(res.stats.row_checkpoints + res.stats.row_confirmations, 0);
      }
    }
  }
}

TEST(CrossedEngine, FloorDesign) {
  stand_in::seed(12);
  const std::vector<int> start = random_design(12, 2, 12);
  CrossedEngineArgs a = grid_args(2, 3, 4, start);
  // The start as its own floor: ties meet the floors.
  a.floor_design = start;
  const CrossedResult res = crossed_engine(a);
  check_result(a, res);
  const auto start_rows = independent_score(12, 2, start, {a.block_of});
  EXPECT_NEAR(*res.floor_d, start_rows.d, 1e-12);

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
  CrossedEngineArgs a = grid_args(2, 2, 2, {0, 1, 2, 3, 0, 1, 2, 2});
  EXPECT_EQ(engine_error(a),
            "`start` must hold each treatment once in every replicate.");
  // Layout messages come first.
  a.column_of[0] = 9;
  EXPECT_EQ(engine_error(a), "`column_of` must lie in 0 .. n - 1.");
  // The start is checked before the floor design.
  a = grid_args(2, 2, 2, {0, 1, 2, 3, 0, 1, 2, 4});
  a.floor_design = {1};
  EXPECT_EQ(engine_error(a),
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
  EXPECT_EQ(c.limits.check_interval, 10);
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
  call.options = 7;
  EXPECT_EQ(error_of([&] { host::check_codes(call); }),
            "`mode` must be 0, 1, 2, 3 or 4.");
  call.mode = host::kCrossedMode;
  EXPECT_EQ(error_of([&] { host::check_codes(call); }),
            "`options` must be 0, 1, 2 or 3.");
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
            }).rfind("This row-by-column problem needs about ", 0),
            0u);
}

}  // namespace
}  // namespace trellbix
