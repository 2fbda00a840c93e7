// Robustness of the engines: the pacer that lets long uncharged work poll the
// time limit and R's interrupt, refreshes and balancing that end when the
// time is up and leave their state as it was, and the driver's refusal of
// problems that cannot be searched (blocks that straddle replicates, no
// connected design, a start that breaks its replicates, more memory than the
// machine has, layout vectors of the wrong length) before anything of their
// size is built.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "blocks/balancing.h"
#include "blocks/block_layout.h"
#include "blocks/block_space.h"
#include "blocks/blocks_engine.h"
#include "crossed/crossed_space.h"
#include "engine_args.h"
#include "stand_in.h"
#include "support/budget.h"

namespace trellbix {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A budget whose time limit has already passed (and that has no caps).
Budget out_of_time() { return Budget(kInf, -1, kInf, 0, false); }

// ---------------------------------------------------------------------------
// Pacer and Budget::keep_going.

TEST(Pacer, WithoutBudgetPollsInterruptsAtItsCadenceAndNeverStops) {
  stand_in::interrupt_after(0);
  const long before = stand_in::interrupt_checks();
  Pacer pacer;
  EXPECT_TRUE(pacer.tick(Pacer::kPollUnits / 2));
  EXPECT_EQ(stand_in::interrupt_checks(), before);
  EXPECT_TRUE(pacer.tick(Pacer::kPollUnits / 2));
  EXPECT_EQ(stand_in::interrupt_checks(), before + 1);
  // The count starts again after a poll.
  EXPECT_TRUE(pacer.tick(Pacer::kPollUnits - 1));
  EXPECT_EQ(stand_in::interrupt_checks(), before + 1);
  EXPECT_FALSE(pacer.stopped());
}

TEST(Pacer, AnInterruptLeavesAsAnException) {
  stand_in::interrupt_after(1);
  Pacer pacer;
  EXPECT_TRUE(pacer.tick(1));
  EXPECT_THROW(pacer.tick(Pacer::kPollUnits), stand_in::Interrupted);
  stand_in::interrupt_after(0);
}

TEST(Pacer, StopsOnceTheTimeIsUpAndSetsTheStopReason) {
  Budget budget = out_of_time();
  Pacer pacer(&budget);
  // Short work never polls, so it is never stopped.
  EXPECT_TRUE(pacer.tick(1000));
  EXPECT_EQ(budget.stop_reason, kRunning);
  EXPECT_FALSE(pacer.tick(Pacer::kPollUnits));
  EXPECT_TRUE(pacer.stopped());
  EXPECT_EQ(budget.stop_reason, kTimeLimit);
  EXPECT_FALSE(budget.capped);
  // Stopped for good, and an earlier stop reason is never overwritten.
  EXPECT_FALSE(pacer.tick(0));
  Budget capped(1, -1, kInf, 0, false);
  EXPECT_TRUE(capped.count_evaluations(1));
  EXPECT_FALSE(capped.count_evaluations(1));
  EXPECT_FALSE(capped.keep_going());
  EXPECT_EQ(capped.stop_reason, kCapped);
}

TEST(Pacer, GraceAndOpenLimitsLetTheWorkGoOn) {
  Budget budget(kInf, -1, kInf, 0, false);
  Pacer lenient(&budget, 1e6);
  EXPECT_TRUE(lenient.poll());
  EXPECT_EQ(budget.stop_reason, kRunning);
  for (double limit : {kInf, std::numeric_limits<double>::quiet_NaN()}) {
    Budget open(kInf, limit, kInf, 0, false);
    EXPECT_TRUE(open.keep_going());
    EXPECT_EQ(open.stop_reason, kRunning);
  }
  // The plain callback form polls the pacer it is given.
  Pacer strict(&budget);
  EXPECT_FALSE(Pacer::keep_going(&strict));
  EXPECT_EQ(budget.stop_reason, kTimeLimit);
}

TEST(Pacer, MayBeginOnlyWorkThatCanEndInTheTimeLeft) {
  // A limit of 1000 s: work that the fastest processor would take 2900 s
  // for may not begin, work of 0.3 s may.
  const double slow = kFastestUnitsPerSecond * 2900;
  const double quick = kFastestUnitsPerSecond * 0.3;
  Budget budget(kInf, 1000, kInf, 0, false);
  Pacer pacer(&budget);
  EXPECT_TRUE(pacer.may_begin(quick));
  EXPECT_FALSE(pacer.stopped());
  // The grace counts as time left: 2000 s more let the slow work begin.
  Pacer graced(&budget, 2000);
  EXPECT_TRUE(graced.may_begin(slow));
  EXPECT_EQ(budget.stop_reason, kRunning);
  // Refused, the pacer stops with the time limit as the reason, and then
  // nothing more begins.
  EXPECT_FALSE(pacer.may_begin(slow));
  EXPECT_TRUE(pacer.stopped());
  EXPECT_EQ(budget.stop_reason, kTimeLimit);
  EXPECT_FALSE(pacer.may_begin(1));
  EXPECT_FALSE(pacer.tick(1));
  // A stop already recorded stays the reason.
  Budget capped(kInf, 1000, kInf, 0, false);
  capped.stop_reason = kCapped;
  Pacer after_cap(&capped);
  EXPECT_FALSE(after_cap.may_begin(slow));
  EXPECT_EQ(capped.stop_reason, kCapped);
  // Open limits, no budget, and work short of a poll always may begin, even
  // with the time long past.
  for (double limit : {kInf, std::numeric_limits<double>::quiet_NaN()}) {
    Budget open(kInf, limit, kInf, 0, false);
    Pacer running(&open);
    EXPECT_TRUE(running.may_begin(slow));
    EXPECT_EQ(open.stop_reason, kRunning);
  }
  Pacer alone;
  EXPECT_TRUE(alone.may_begin(slow));
  Budget past = out_of_time();
  Pacer late(&past);
  EXPECT_TRUE(late.may_begin(Pacer::kPollUnits / 2));
  EXPECT_EQ(past.stop_reason, kRunning);
  EXPECT_FALSE(late.may_begin(Pacer::kPollUnits));
  EXPECT_EQ(past.stop_reason, kTimeLimit);
}

TEST(KeptInterrupt, StopsTheBudgetAndMovesItsTimeLimitToNow) {
  Budget budget(kInf, kInf, kInf, 0, false);
  budget.limits.keep_on_interrupt = true;
  stand_in::interrupt_after(1);
  // The first check-in finds the interrupt: no exception, a stop.
  EXPECT_FALSE(budget.count_evaluations(10000));
  stand_in::interrupt_after(0);
  EXPECT_EQ(budget.stop_reason, kInterrupted);
  EXPECT_FALSE(budget.capped);
  EXPECT_LT(budget.limits.time_limit, kInf);
  // What follows ends as at the time limit: work without grace stops at
  // its next poll, the measurement keeps its grace, and the stop reason
  // stays the interrupt.
  EXPECT_FALSE(budget.keep_going());
  EXPECT_TRUE(budget.keep_going(1e6));
  EXPECT_EQ(budget.stop_reason, kInterrupted);
  EXPECT_FALSE(budget.count_evaluations(1));

  // Without the setting the same interrupt leaves as an exception.
  Budget plain(kInf, kInf, kInf, 0, false);
  stand_in::interrupt_after(1);
  EXPECT_THROW(plain.count_evaluations(10000), stand_in::Interrupted);
  stand_in::interrupt_after(0);
  EXPECT_EQ(plain.stop_reason, kRunning);
}

TEST(KeptInterrupt, AnInterruptDuringUnchargedWorkStopsItsPacer) {
  Budget budget(kInf, kInf, kInf, 0, false);
  budget.limits.keep_on_interrupt = true;
  Pacer pacer(&budget);
  stand_in::interrupt_after(1);
  EXPECT_FALSE(pacer.tick(Pacer::kPollUnits));
  stand_in::interrupt_after(0);
  EXPECT_TRUE(pacer.stopped());
  EXPECT_EQ(budget.stop_reason, kInterrupted);
}

// An interrupt at the first check-in of a block search with the setting
// gives what a time limit of 0 gives (the same design, measured to the
// same bits), for a plain layout (balanced afterwards) and a resolvable one.
TEST(KeptInterrupt, TheBlockDriverReturnsItsBestDesignMeasured) {
  for (int mode : {kPlainBlocks, kResolvableBlocks}) {
    SCOPED_TRACE(mode);
    BlocksEngineArgs args = test_args::engine_args(48, 3, 24, mode, 200, 2, 10);
    args.limits.time_limit = 0;
    stand_in::seed(31);
    const BlocksEngineResult by_time = run_blocks_engine(args);

    args.limits.time_limit = kInf;
    args.limits.keep_on_interrupt = true;
    stand_in::seed(31);
    stand_in::interrupt_after(1);
    const BlocksEngineResult by_interrupt = run_blocks_engine(args);
    stand_in::interrupt_after(0);

    EXPECT_EQ(by_time.stop_reason, kTimeLimit);
    EXPECT_EQ(by_interrupt.stop_reason, kInterrupted);
    ASSERT_TRUE(by_interrupt.has_design);
    ASSERT_TRUE(by_interrupt.measured);
    EXPECT_EQ(by_interrupt.treatments, by_time.treatments);
    EXPECT_EQ(by_interrupt.log_det, by_time.log_det);
    EXPECT_EQ(by_interrupt.d_efficiency, by_time.d_efficiency);
    EXPECT_EQ(by_interrupt.counters.evaluations, by_time.counters.evaluations);
    EXPECT_LT(by_interrupt.counters.searches_done, 200);
    // The efficiency reported is that of the design returned.
    std::vector<int> plots = by_interrupt.treatments;
    const BlockDesignScore score = score_block_design(48, 3, 24, plots);
    ASSERT_TRUE(score.connected);
    EXPECT_NEAR(score.d_efficiency, by_interrupt.d_efficiency, 1e-10);
  }
}

// ---------------------------------------------------------------------------
// Refreshes and measures under a pacer.

// A resolvable design of v = 300, r = 2 in blocks of 2 (b = 300): its
// inversion, 300^3 units, is long enough for the pacer to poll before it.
BlockSpace large_space(bool treatment_form) {
  const int v = 300;
  const int r = 2;
  const int b = 300;
  const BlockLayout layout = plain_layout(v, r, b, true);
  std::vector<int> design(static_cast<std::size_t>(v) * r);
  for (int j = 0; j < v; ++j) {
    design[j] = j;
    design[v + j] = (j * 13 + 1) % v;  // a connected second replicate
  }
  BlockSpace space(v, b, r, incidence_counts(layout, design));
  space.use_dot8 = true;
  if (treatment_form) space.enable_treatment_form();
  return space;
}

TEST(PacedRefresh, APacerThatDoesNotStopChangesNoBit) {
  BlockSpace plain = large_space(false);
  BlockSpace paced = plain;
  ASSERT_TRUE(plain.refresh());
  Budget open(kInf, kInf, kInf, 0, false);
  Pacer pacer(&open);
  ASSERT_TRUE(paced.refresh(&pacer));
  EXPECT_EQ(paced.inverse, plain.inverse);
  EXPECT_EQ(paced.log_det, plain.log_det);
  EXPECT_EQ(paced.drift_sparse(&pacer), plain.drift_sparse());
}

TEST(PacedRefresh, OutOfTimeTheRefreshGivesUpAndKeepsItsState) {
  for (bool treatment_form : {false, true}) {
    BlockSpace space = large_space(false);
    ASSERT_TRUE(space.refresh());
    const std::vector<double> inverse = space.inverse;
    const double log_det = space.log_det;
    // v = b here, so the treatment form stays off; force it to exercise its
    // own loops (the matrices it builds are of the same sizes).
    space.treatment_form = treatment_form;
    Budget budget = out_of_time();
    Pacer pacer(&budget);
    EXPECT_FALSE(space.refresh(&pacer));
    EXPECT_TRUE(pacer.stopped());
    EXPECT_EQ(budget.stop_reason, kTimeLimit);
    EXPECT_EQ(space.inverse, inverse);
    EXPECT_EQ(space.log_det, log_det);
  }
}

TEST(PacedRefresh, OutOfTimeTheLongMeasuresReturnNaN) {
  BlockSpace space = large_space(false);
  ASSERT_TRUE(space.refresh());
  Budget budget = out_of_time();
  Pacer pacer(&budget);
  EXPECT_TRUE(std::isnan(space.a_efficiency(&pacer)));
  EXPECT_TRUE(std::isnan(space.drift(&pacer)));
  EXPECT_TRUE(std::isnan(space.drift_sparse(&pacer)));
  // Without a pacer they measure as before.
  EXPECT_LT(space.drift_sparse(), 1e-8);
  EXPECT_GT(space.a_efficiency(), 0);
}

// ---------------------------------------------------------------------------
// Large tables taken and copied under a pacer.

// Elements enough for a fill to meet the pacer more than once.
constexpr std::size_t kLongTable = 3 * static_cast<std::size_t>(1) << 20;

TEST(PacedTables, WhileThePacerRunsTheyEqualAssignmentAndPoll) {
  stand_in::interrupt_after(0);
  Budget open(kInf, kInf, kInf, 0, false);
  Pacer pacer(&open);
  std::vector<double> filled = {1.0, 2.0};
  const long before = stand_in::interrupt_checks();
  ASSERT_TRUE(paced_assign(filled, kLongTable, 0.25, &pacer));
  EXPECT_GT(stand_in::interrupt_checks(), before);
  EXPECT_EQ(filled, std::vector<double>(kLongTable, 0.25));
  std::vector<int> source(kLongTable);
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<int>(i % 977);
  }
  std::vector<int> copied(5, -1);
  ASSERT_TRUE(paced_copy(copied, source, &pacer));
  EXPECT_EQ(copied, source);
  // Without a pacer: the same, polling nothing.
  const long polled = stand_in::interrupt_checks();
  std::vector<int> plain;
  ASSERT_TRUE(paced_copy(plain, source, nullptr));
  ASSERT_TRUE(paced_assign(filled, 7, 3.0, nullptr));
  EXPECT_EQ(plain, source);
  EXPECT_EQ(filled, std::vector<double>(7, 3.0));
  EXPECT_EQ(stand_in::interrupt_checks(), polled);
}

TEST(PacedTables, OutOfTimeTheyStopAtTheFirstPollShortOfTheWhole) {
  stand_in::interrupt_after(0);
  Budget budget = out_of_time();
  Pacer pacer(&budget);
  std::vector<double> filled;
  const long before = stand_in::interrupt_checks();
  EXPECT_FALSE(paced_assign(filled, kLongTable, 0.0, &pacer));
  EXPECT_EQ(stand_in::interrupt_checks(), before + 1);
  EXPECT_LT(filled.size(), kLongTable);
  EXPECT_EQ(budget.stop_reason, kTimeLimit);
  const std::vector<int> source(kLongTable, 4);
  std::vector<int> copied;
  EXPECT_FALSE(paced_copy(copied, source, &pacer));
  EXPECT_LT(copied.size(), source.size());
  EXPECT_EQ(stand_in::interrupt_checks(), before + 1);
}

// The b x v counts under a search's pacer: the counts of the plots while it
// runs (a table long enough to poll), and out of time a table left short at
// the first poll, which the caller sees in the pacer.
TEST(PacedTables, TheCountsOfADesignStopWithTheTimeLimit) {
  stand_in::interrupt_after(0);
  const int v = 2048;
  const int r = 2;
  const int b = 2048;
  const BlockLayout layout = plain_layout(v, r, b, true);
  std::vector<int> design(static_cast<std::size_t>(v) * r);
  for (int j = 0; j < v; ++j) {
    design[j] = j;
    design[v + j] = (j * 7 + 3) % v;
  }
  Budget open(kInf, kInf, kInf, 0, false);
  Pacer running(&open);
  const long before = stand_in::interrupt_checks();
  const std::vector<int> counts = incidence_counts(layout, design, &running);
  EXPECT_GT(stand_in::interrupt_checks(), before);
  EXPECT_FALSE(running.stopped());
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(b) * v);
  std::vector<int> expected(counts.size(), 0);
  for (int p = 0; p < layout.n; ++p) {
    expected[static_cast<std::size_t>(layout.block_of[p]) * v + design[p]] += 1;
  }
  EXPECT_EQ(counts, expected);

  Budget budget = out_of_time();
  Pacer pacer(&budget);
  const std::vector<int> cut = incidence_counts(layout, design, &pacer);
  EXPECT_TRUE(pacer.stopped());
  EXPECT_LT(cut.size(), counts.size());
  EXPECT_EQ(budget.stop_reason, kTimeLimit);
}

// A balancing that begins out of time swaps nothing: it ends before its
// first round builds the counts (a second at v = 20000), where a round
// below the pacer's cadence used to run to its swap first.
TEST(PacedTables, ABalancingOutOfTimeEndsBeforeItsFirstRound) {
  const BlockLayout layout = plain_layout(6, 4, 4, false);  // 4 blocks of 6
  // Connected, with treatments 0 and 5 twice in one block and not at all in
  // another: one swap balances it.
  const std::vector<std::vector<int>> blocks = {{0, 0, 1, 2, 3, 4},
                                                {5, 5, 1, 2, 3, 4},
                                                {0, 1, 2, 3, 4, 5},
                                                {0, 1, 2, 3, 4, 5}};
  std::vector<int> design(static_cast<std::size_t>(layout.n));
  std::vector<int> next(blocks.size(), 0);
  for (int p = 0; p < layout.n; ++p) {
    const int x = layout.block_of[p];
    design[p] = blocks[x][next[x]++];
  }
  std::vector<int> balanced = design;
  ASSERT_EQ(balance_design(layout, balanced), 1);  // there is work to do

  Budget budget = out_of_time();
  std::vector<int> kept = design;
  EXPECT_EQ(balance_design(layout, kept, &budget), -1);
  EXPECT_EQ(kept, design);
  EXPECT_EQ(budget.stop_reason, kTimeLimit);
}

// Runs `build` (a Pacer* to a state) under a pacer that never stops to count
// its polls, at least 2, then once more for every k of them with an
// interrupt at the k-th poll: without keep_on_interrupt it leaves as an
// exception; with it the build gives up at that poll, says why, and hands
// what it left to `gave_up`.
template <typename Build, typename GaveUp>
void expect_each_poll_ends_it(Build build, GaveUp gave_up) {
  stand_in::interrupt_after(0);
  Pacer counting;
  const long before = stand_in::interrupt_checks();
  build(&counting);
  const long polls = stand_in::interrupt_checks() - before;
  ASSERT_GE(polls, 2);
  for (long k = 1; k <= polls; ++k) {
    SCOPED_TRACE(k);
    // Without keep_on_interrupt: an exception at the k-th poll.
    stand_in::interrupt_after(k);
    Pacer interrupts;
    EXPECT_THROW(build(&interrupts), stand_in::Interrupted);
    stand_in::interrupt_after(0);
    // With it: the build gives up at that poll and says why.
    Budget budget(kInf, kInf, kInf, 0, false);
    budget.limits.keep_on_interrupt = true;
    Pacer kept(&budget);
    stand_in::interrupt_after(k);  // counts the checks from 0
    auto left = build(&kept);
    EXPECT_EQ(stand_in::interrupt_checks(), k);
    stand_in::interrupt_after(0);
    EXPECT_TRUE(kept.stopped());
    EXPECT_EQ(budget.stop_reason, kInterrupted);
    gave_up(left);
  }
}

// A resolvable design of v = 2000 in blocks of 2 (b = 2000): its b x b
// matrix and v x b cache, 4e6 doubles each, are long enough to poll.
// Its table of counts, taken once (taking it polls for interrupts too).
const std::vector<int>& wide_counts() {
  static const std::vector<int> counts = [] {
    const int v = 2000;
    const BlockLayout layout = plain_layout(v, 2, 2000, true);
    std::vector<int> design(static_cast<std::size_t>(v) * 2);
    for (int j = 0; j < v; ++j) {
      design[j] = j;
      design[v + j] = (j * 7 + 1) % v;
    }
    return incidence_counts(layout, design);
  }();
  return counts;
}

BlockSpace wide_space(Pacer* pacer, bool cache = true) {
  BlockSpaceOptions options;
  options.cache = cache;
  return BlockSpace(2000, 2000, 2, wide_counts(), options, pacer);
}

TEST(PacedConstruction, UnderARunningPacerTheStateIsTheUnpacedOne) {
  stand_in::interrupt_after(0);
  Budget open(kInf, kInf, kInf, 0, false);
  Pacer pacer(&open);
  const BlockSpace paced = wide_space(&pacer);
  const BlockSpace plain = wide_space(nullptr);
  EXPECT_FALSE(pacer.stopped());
  EXPECT_EQ(paced.inverse.size(), 2000u * 2000u);
  EXPECT_EQ(paced.inverse, plain.inverse);
  EXPECT_EQ(paced.g, plain.g);
  EXPECT_EQ(paced.counts, plain.counts);
  EXPECT_EQ(paced.treatment_blocks, plain.treatment_blocks);
  EXPECT_EQ(paced.block_sizes, std::vector<int>(2000, 2));
  EXPECT_TRUE(paced.cache_on);
}

TEST(PacedConstruction, OutOfTimeTheStateGivesUpWithoutItsMatrices) {
  stand_in::interrupt_after(0);
  Budget budget = out_of_time();
  Pacer pacer(&budget);
  wide_counts();
  const long before = stand_in::interrupt_checks();
  BlockSpace space = wide_space(&pacer);
  // It gave up at its first poll, before its b x b matrix was whole.
  EXPECT_EQ(stand_in::interrupt_checks(), before + 1);
  EXPECT_TRUE(pacer.stopped());
  EXPECT_EQ(budget.stop_reason, kTimeLimit);
  EXPECT_TRUE(space.inverse.empty());
  EXPECT_TRUE(space.g.empty());
  EXPECT_FALSE(space.cache_on);
  EXPECT_TRUE(std::isnan(space.log_det));
  // What it did build is whole: sizes, counts and block sizes.
  EXPECT_EQ(space.b, 2000);
  EXPECT_EQ(space.counts.size(), 2000u * 2000u);
  EXPECT_EQ(space.block_sizes, std::vector<int>(2000, 2));
  // No refresh takes it, with a pacer or without.
  EXPECT_FALSE(space.refresh());
  EXPECT_TRUE(std::isnan(space.log_det));
  EXPECT_TRUE(space.inverse.empty());
}

TEST(PacedConstruction, AnInterruptAtAnyOfItsPollsEndsItThere) {
  wide_counts();
  // The matrix and the cache each poll.
  expect_each_poll_ends_it([](Pacer* pacer) { return wide_space(pacer); },
                           [](const BlockSpace& space) {
                             EXPECT_TRUE(space.inverse.empty());
                             EXPECT_TRUE(space.g.empty());
                           });
}

TEST(CopyState, EqualsAssignmentAndLeavesTheSourceAsItWas) {
  stand_in::interrupt_after(0);
  BlockSpace from = large_space(false);
  from.enable_cache();
  ASSERT_TRUE(from.refresh());
  const BlockSpace before = from;
  Budget open(kInf, kInf, kInf, 0, false);
  Pacer pacer(&open);
  // Into an empty state and into one of other sizes that holds a state.
  BlockSpace empty(0, 0, 0, std::vector<int>());
  BlockSpace other = wide_space(nullptr, false);
  for (BlockSpace* to : {&empty, &other}) {
    ASSERT_TRUE(copy_state(from, *to, &pacer));
    EXPECT_EQ(to->v, from.v);
    EXPECT_EQ(to->b, from.b);
    EXPECT_EQ(to->r, from.r);
    EXPECT_EQ(to->counts, from.counts);
    EXPECT_EQ(to->block_sizes, from.block_sizes);
    EXPECT_EQ(to->treatment_blocks, from.treatment_blocks);
    EXPECT_EQ(to->inverse, from.inverse);
    EXPECT_EQ(to->g, from.g);
    EXPECT_EQ(to->cache_on, from.cache_on);
    EXPECT_EQ(to->use_dot8, from.use_dot8);
    EXPECT_EQ(to->log_det, from.log_det);
    // It evaluates and updates as the source does, bit for bit.
    EXPECT_EQ(to->delta_cached(0, 0, 1, 1), from.delta_cached(0, 0, 1, 1));
    EXPECT_EQ(to->delta(3, 5, 8, 9), from.delta(3, 5, 8, 9));
  }
  EXPECT_EQ(from.inverse, before.inverse);
  EXPECT_EQ(from.g, before.g);
  EXPECT_EQ(from.counts, before.counts);
  EXPECT_EQ(from.log_det, before.log_det);
}

TEST(CopyState, OutOfTimeItStopsAndTheSourceIsWhole) {
  stand_in::interrupt_after(0);
  BlockSpace from = wide_space(nullptr);
  const std::vector<int> counts = from.counts;
  BlockSpace to(0, 0, 0, std::vector<int>());
  Budget budget = out_of_time();
  Pacer pacer(&budget);
  const long before = stand_in::interrupt_checks();
  EXPECT_FALSE(copy_state(from, to, &pacer));
  EXPECT_EQ(stand_in::interrupt_checks(), before + 1);
  EXPECT_EQ(budget.stop_reason, kTimeLimit);
  EXPECT_EQ(from.counts, counts);
  EXPECT_EQ(from.inverse.size(), 2000u * 2000u);
  EXPECT_EQ(from.g.size(), 2000u * 2000u);
  EXPECT_TRUE(from.cache_on);
}

// An interrupt kept at any check-in of a whole call, from the first (in the
// start phase) to the last (in the final measurement): the driver returns
// with the interrupt as its stop, within a few polls of it, and a design it
// returns holds every treatment r times and, measured, scores what it
// reports.
TEST(KeptInterrupt, AtAnyCheckInTheDriverEndsPromptlyAndConsistently) {
  for (int mode : {kPlainBlocks, kResolvableBlocks}) {
    SCOPED_TRACE(mode);
    BlocksEngineArgs args =
        test_args::engine_args(60, 3, 30, mode, 2, 2, 3, 50);
    args.limits.keep_on_interrupt = true;
    stand_in::interrupt_after(0);
    stand_in::seed(7);
    const long start = stand_in::interrupt_checks();
    const BlocksEngineResult whole = run_blocks_engine(args);
    const long checks = stand_in::interrupt_checks() - start;
    ASSERT_EQ(whole.stop_reason, kCompleted);
    ASSERT_GE(checks, 3);
    // The first checks, in the start phase, then a spread over the rest to
    // the last, in the final measurement.
    std::vector<long> ks = {1, 2, 3};
    for (long i = 1; i <= 8; ++i) ks.push_back(3 + (checks - 3) * i / 8);
    for (long k : ks) {
      SCOPED_TRACE(k);
      stand_in::seed(7);
      stand_in::interrupt_after(k);  // counts the checks from 0
      const BlocksEngineResult res = run_blocks_engine(args);
      const long made = stand_in::interrupt_checks();
      stand_in::interrupt_after(0);
      EXPECT_EQ(res.stop_reason, kInterrupted);
      // After the interrupt only the finishing steps poll, once each.
      EXPECT_LE(made, k + 3);
      if (!res.has_design) continue;
      ASSERT_EQ(res.treatments.size(), 180u);
      std::vector<int> seen(60, 0);
      for (int t : res.treatments) {
        ASSERT_GE(t, 1);
        ASSERT_LE(t, 60);
        seen[t - 1] += 1;
      }
      EXPECT_EQ(seen, std::vector<int>(60, 3));
      if (!res.measured) continue;
      const BlockDesignScore score =
          score_block_design(60, 3, 30, res.treatments);
      ASSERT_TRUE(score.connected);
      EXPECT_NEAR(score.d_efficiency, res.d_efficiency, 1e-10);
    }
  }
}

// Replicates of rows x cols grids, each a multiplier's permutation of the
// treatments (v = rows * cols), as a row-column space.
CrossedSpace grid_space(int reps, int rows, int cols, const int* multiplier,
                        bool treatment_form) {
  const int v = rows * cols;
  std::vector<int> labels;
  std::vector<int> design;
  for (int q = 0; q < reps; ++q) {
    for (int x = 0; x < v; ++x) {
      labels.push_back(q * rows + x / cols);
      labels.push_back(reps * rows + q * cols + x % cols);
      design.push_back((x * multiplier[q] + q) % v);
    }
  }
  return CrossedSpace(v, reps, reps * (rows + cols), 2, labels, design, 0.25,
                      treatment_form);
}

// A row-column space of 3 replicates of 100 rows by 3 columns (v = 300,
// 309 row and column labels), with a ridge because rows and columns of a
// replicate alias each other: its inversion, about 2.8e7 units in either
// form, is long enough for the pacer to poll before it.
CrossedSpace large_crossed_space(bool allow_treatment_form) {
  const int multiplier[3] = {1, 13, 7};
  return grid_space(3, 100, 3, multiplier, allow_treatment_form);
}

TEST(PacedRefresh, CrossedRefreshGivesUpOutOfTimeAndIsUnchangedOtherwise) {
  for (bool allow : {false, true}) {
    CrossedSpace plain = large_crossed_space(allow);
    CrossedSpace paced = plain;
    ASSERT_TRUE(plain.refresh());
    Budget open(kInf, kInf, kInf, 0, false);
    Pacer running(&open);
    ASSERT_TRUE(paced.refresh(&running));
    EXPECT_EQ(paced.inverse, plain.inverse);
    EXPECT_EQ(paced.log_det, plain.log_det);

    Budget budget = out_of_time();
    Pacer stopping(&budget);
    EXPECT_FALSE(paced.refresh(&stopping));
    EXPECT_EQ(budget.stop_reason, kTimeLimit);
    EXPECT_EQ(paced.inverse, plain.inverse);
    EXPECT_EQ(paced.log_det, plain.log_det);
  }
}

// ---------------------------------------------------------------------------
// Crossed spaces built and copied under a pacer.

// Two replicates of 100 rows by 120 columns (v = 12000, 440 row and column
// labels, a ridge so that any design inverts): the v x labels cache, 5.3e6
// doubles, is long enough for its taking to poll more than once, the
// inverse of order 440 short enough to refresh in a test.
CrossedSpace wide_crossed_space(Pacer* pacer) {
  constexpr int kReps = 2;
  constexpr int kRows = 100;
  constexpr int kCols = 120;
  constexpr int kV = kRows * kCols;
  static const std::vector<int> labels = [] {
    std::vector<int> out;
    for (int q = 0; q < kReps; ++q) {
      for (int x = 0; x < kV; ++x) {
        out.push_back(q * kRows + x / kCols);
        out.push_back(kReps * kRows + q * kCols + x % kCols);
      }
    }
    return out;
  }();
  static const std::vector<int> design = [] {
    std::vector<int> out;
    for (int q = 0; q < kReps; ++q) {
      for (int x = 0; x < kV; ++x) out.push_back((x * (1 + 12 * q) + q) % kV);
    }
    return out;
  }();
  return CrossedSpace(kV, kReps, kReps * (kRows + kCols), 2, labels, design,
                      0.25, false, pacer);
}

TEST(PacedCrossedConstruction, UnderARunningPacerTheStateIsTheUnpacedOne) {
  stand_in::interrupt_after(0);
  Budget open(kInf, kInf, kInf, 0, false);
  Pacer pacer(&open);
  const long before = stand_in::interrupt_checks();
  CrossedSpace paced = wide_crossed_space(&pacer);
  EXPECT_GE(stand_in::interrupt_checks() - before, 2);
  CrossedSpace plain = wide_crossed_space(nullptr);
  EXPECT_FALSE(pacer.stopped());
  ASSERT_TRUE(paced.whole());
  EXPECT_EQ(paced.inverse.size(), 440u * 440u);
  EXPECT_EQ(paced.g.size(), 12000u * 440u);
  EXPECT_EQ(paced.inverse, plain.inverse);
  EXPECT_EQ(paced.g, plain.g);
  EXPECT_EQ(paced.treatment_labels, plain.treatment_labels);
  // Refreshed, the two states are the same to the bit.
  ASSERT_TRUE(plain.refresh());
  ASSERT_TRUE(paced.refresh(&pacer));
  EXPECT_EQ(paced.inverse, plain.inverse);
  EXPECT_EQ(paced.g, plain.g);
  EXPECT_EQ(paced.log_det, plain.log_det);
}

TEST(PacedCrossedConstruction, OutOfTimeTheStateGivesUpWithoutItsMatrices) {
  stand_in::interrupt_after(0);
  const CrossedSpace plain = wide_crossed_space(nullptr);
  Budget budget = out_of_time();
  Pacer pacer(&budget);
  const long before = stand_in::interrupt_checks();
  CrossedSpace space = wide_crossed_space(&pacer);
  // It gave up at its first poll, before its cache was whole.
  EXPECT_EQ(stand_in::interrupt_checks(), before + 1);
  EXPECT_TRUE(pacer.stopped());
  EXPECT_EQ(budget.stop_reason, kTimeLimit);
  EXPECT_FALSE(space.whole());
  EXPECT_TRUE(space.inverse.empty());
  EXPECT_TRUE(space.g.empty());
  EXPECT_TRUE(std::isnan(space.log_det));
  // What it did build is whole: sizes, design and label lists.
  EXPECT_EQ(space.labels, 440);
  EXPECT_EQ(space.treatment_of, plain.treatment_of);
  EXPECT_EQ(space.treatment_labels, plain.treatment_labels);
  // No refresh takes it, with a running pacer or without one.
  Budget open(kInf, kInf, kInf, 0, false);
  Pacer running(&open);
  EXPECT_FALSE(space.refresh());
  EXPECT_FALSE(space.refresh(&running));
  EXPECT_FALSE(running.stopped());
  EXPECT_TRUE(std::isnan(space.log_det));
  EXPECT_TRUE(space.inverse.empty());
  // A stopped pacer builds nothing more: the next space gives up at once.
  const long polled = stand_in::interrupt_checks();
  EXPECT_FALSE(wide_crossed_space(&pacer).whole());
  EXPECT_EQ(stand_in::interrupt_checks(), polled);
}

TEST(PacedCrossedConstruction, AnInterruptAtAnyOfItsPollsEndsItThere) {
  expect_each_poll_ends_it(
      [](Pacer* pacer) { return wide_crossed_space(pacer); },
      [](CrossedSpace& space) {
        EXPECT_FALSE(space.whole());
        EXPECT_FALSE(space.refresh());
      });
}

TEST(CrossedCopyState, EqualsAssignmentAndLeavesTheSourceAsItWas) {
  stand_in::interrupt_after(0);
  CrossedSpace from = wide_crossed_space(nullptr);
  ASSERT_TRUE(from.refresh());
  const CrossedSpace before = from;
  Budget open(kInf, kInf, kInf, 0, false);
  Pacer pacer(&open);
  // Into an empty state and into one of other sizes that holds a state.
  const std::vector<int> none;
  CrossedSpace empty(0, 0, 0, 2, none, none, 0, false);
  CrossedSpace other = large_crossed_space(false);
  ASSERT_TRUE(other.refresh());
  for (CrossedSpace* to : {&empty, &other}) {
    ASSERT_TRUE(copy_state(from, *to, &pacer));
    EXPECT_EQ(to->v, from.v);
    EXPECT_EQ(to->r, from.r);
    EXPECT_EQ(to->labels, from.labels);
    EXPECT_EQ(to->ridge, from.ridge);
    EXPECT_EQ(to->label_start, from.label_start);
    EXPECT_EQ(to->inv_sqrt_size, from.inv_sqrt_size);
    EXPECT_EQ(to->treatment_of, from.treatment_of);
    EXPECT_EQ(to->treatment_labels, from.treatment_labels);
    EXPECT_EQ(to->inverse, from.inverse);
    EXPECT_EQ(to->g, from.g);
    EXPECT_EQ(to->log_det, from.log_det);
    EXPECT_TRUE(to->whole());
    // It evaluates as the source does, bit for bit.
    EXPECT_EQ(to->ratio(0, 5), from.ratio(0, 5));
    EXPECT_EQ(to->ratio(12003, 12010), from.ratio(12003, 12010));
  }
  EXPECT_EQ(from.inverse, before.inverse);
  EXPECT_EQ(from.g, before.g);
  EXPECT_EQ(from.treatment_labels, before.treatment_labels);
  EXPECT_EQ(from.log_det, before.log_det);
}

TEST(CrossedCopyState, OutOfTimeItStopsAndTheSourceIsWhole) {
  stand_in::interrupt_after(0);
  CrossedSpace from = wide_crossed_space(nullptr);
  ASSERT_TRUE(from.refresh());
  const std::vector<double> inverse = from.inverse;
  const std::vector<double> g = from.g;
  const std::vector<int> none;
  CrossedSpace to(0, 0, 0, 2, none, none, 0, false);
  Budget budget = out_of_time();
  Pacer pacer(&budget);
  const long before = stand_in::interrupt_checks();
  EXPECT_FALSE(copy_state(from, to, &pacer));
  EXPECT_EQ(stand_in::interrupt_checks(), before + 1);
  EXPECT_EQ(budget.stop_reason, kTimeLimit);
  EXPECT_FALSE(to.whole());
  EXPECT_EQ(to.treatment_of, from.treatment_of);
  to.give_up_construction();
  EXPECT_FALSE(to.refresh());
  EXPECT_EQ(from.inverse, inverse);
  EXPECT_EQ(from.g, g);
  EXPECT_TRUE(from.whole());
}

// ---------------------------------------------------------------------------
// Crossed refreshes stopped at any of their polls.

// A row-column space of `reps` replicates of rows x cols, treatment x of
// replicate q at position (x * multiplier_q + q) mod v, with a ridge so
// that any design inverts. Two of them serve the refresh tests, each short
// of a poll's worth of work in all, so that a preload of the pacer puts its
// poll anywhere in the refresh:
// - 2 replicates of 50 x 50 (v = 2500, 200 labels) refresh through W: the
//   inversion counts 8e6 units, the taking and filling of the cache 6e6;
// - 12 replicates of 50 rows of 2 by 2 columns (v = 100, 624 labels), more
//   labels than treatments, refresh through S when allowed: the inversion
//   counts 1e6 units, the products B and T, the symmetric fill and the
//   cache 8e6 between them.
CrossedSpace paced_refresh_space(bool treatment_form) {
  const int multiplier[12] = {1, 3, 7, 9, 11, 13, 17, 19, 21, 23, 27, 29};
  return treatment_form ? grid_space(12, 50, 2, multiplier, true)
                        : grid_space(2, 50, 50, multiplier, false);
}

// Every field a refresh may write, equal in both states to the bit.
void expect_same_state(const CrossedSpace& a, const CrossedSpace& b) {
  EXPECT_EQ(a.inverse, b.inverse);
  EXPECT_EQ(a.g, b.g);
  EXPECT_EQ(a.treatment_of, b.treatment_of);
  EXPECT_EQ(a.treatment_labels, b.treatment_labels);
  EXPECT_EQ(std::isnan(a.log_det), std::isnan(b.log_det));
  if (!std::isnan(a.log_det)) EXPECT_EQ(a.log_det, b.log_det);
}

// The cache P G from the state's own G and lists, term by term in list order
// as the state sums it: what a refresh must leave in g.
std::vector<double> cache_of(const CrossedSpace& s) {
  const int m = s.labels;
  const int len = s.r * s.labels_per_plot;
  std::vector<double> out(static_cast<std::size_t>(s.v) * m, 0.0);
  for (int t = 0; t < s.v; ++t) {
    for (int x = 0; x < len; ++x) {
      const int l = s.treatment_labels[static_cast<std::size_t>(t) * len + x];
      for (int c = 0; c < m; ++c) {
        double& e = out[static_cast<std::size_t>(t) * m + c];
        e = s.inverse[static_cast<std::size_t>(l) * m + c] *
                s.inv_sqrt_size[l] +
            e;
      }
    }
  }
  return out;
}

// Both states refreshed and then moved by a swap, so that a refresh has
// something to change. Built once for the tests below.
const std::vector<CrossedSpace>& refreshed_states() {
  static const std::vector<CrossedSpace> states = [] {
    std::vector<CrossedSpace> out = {paced_refresh_space(false),
                                     paced_refresh_space(true)};
    for (CrossedSpace& s : out) {
      EXPECT_TRUE(s.refresh());
      s.apply(0, 1, s.ratio(0, 1));
    }
    return out;
  }();
  EXPECT_FALSE(states[0].treatment_form);
  EXPECT_TRUE(states[1].treatment_form);
  return states;
}

// A pacer preloaded with `units` of work, so that its first poll comes
// kPollUnits - units into the work it paces next.
Pacer preloaded(Budget* budget, double units) {
  Pacer pacer(budget);
  pacer.tick(units);
  return pacer;
}

TEST(PacedCrossedRefresh, UnstoppedItEqualsTheUnpacedRefreshAndItsCache) {
  stand_in::interrupt_after(0);
  for (const CrossedSpace& state : refreshed_states()) {
    SCOPED_TRACE(state.treatment_form);
    CrossedSpace plain = state;
    ASSERT_TRUE(plain.refresh());
    EXPECT_EQ(plain.g, cache_of(plain));
    // A fresh factorisation of the design agrees with the refreshed one.
    double fresh = 0;
    ASSERT_TRUE(plain.log_det_fresh(fresh));
    EXPECT_NEAR(plain.log_det, fresh, 1e-9 * std::fabs(fresh) + 1e-9);
    // Under a pacer that polls at the first step and does not stop, the
    // same bits.
    CrossedSpace paced = state;
    Budget open(kInf, kInf, kInf, 0, false);
    Pacer pacer = preloaded(&open, Pacer::kPollUnits - 1);
    const long before = stand_in::interrupt_checks();
    ASSERT_TRUE(paced.refresh(&pacer));
    EXPECT_GE(stand_in::interrupt_checks() - before, 1);
    expect_same_state(paced, plain);
  }
}

TEST(PacedCrossedRefresh, StoppedAtAnyOfItsPollsItLeavesTheStateAsItWas) {
  // Each state's refresh counts less than a poll's worth of work, so it
  // polls once at most: a preload of p units puts that poll p units before
  // the end of a poll's worth, and the preloads walk it through the
  // refresh, from its end to its inversion. A kept interrupt there must
  // leave the state as it was; where it does not poll, it ends as the
  // unpaced refresh.
  const double spans[2] = {1.5e7, 9e6};  // a little beyond each one's work
  constexpr int kSteps = 12;
  const std::vector<CrossedSpace>& states = refreshed_states();
  for (int which = 0; which < 2; ++which) {
    const CrossedSpace& state = states[which];
    SCOPED_TRACE(which);
    CrossedSpace whole = state;
    ASSERT_TRUE(whole.refresh());
    int stops = 0;
    for (int step = 0; step < kSteps; ++step) {
      SCOPED_TRACE(step);
      CrossedSpace s = state;
      Budget budget(kInf, kInf, kInf, 0, false);
      budget.limits.keep_on_interrupt = true;
      Pacer kept = preloaded(
          &budget, Pacer::kPollUnits - spans[which] * (step + 0.5) / kSteps);
      stand_in::interrupt_after(1);  // counts the checks from 0
      const bool done = s.refresh(&kept);
      const long checks = stand_in::interrupt_checks();
      stand_in::interrupt_after(0);
      EXPECT_LE(checks, 1);
      EXPECT_EQ(done, checks == 0);
      if (done) {
        expect_same_state(s, whole);
        continue;
      }
      EXPECT_EQ(budget.stop_reason, kInterrupted);
      expect_same_state(s, state);
      stops += 1;
    }
    // All but the first steps or so poll inside the refresh.
    EXPECT_GE(stops, kSteps - 2);
  }
  // Out of time, likewise: the first poll ends it.
  for (const CrossedSpace& state : states) {
    CrossedSpace s = state;
    Budget budget = out_of_time();
    Pacer pacer = preloaded(&budget, Pacer::kPollUnits - 1);
    EXPECT_FALSE(s.refresh(&pacer));
    EXPECT_EQ(budget.stop_reason, kTimeLimit);
    expect_same_state(s, state);
  }
}

// ---------------------------------------------------------------------------
// The final balancing under the time limit.

TEST(PacedBalance, OutOfTimeTheBalancingEndsUnfinishedAndSaysSo) {
  // Plain v = 300, r = 2, b = 300: the sorted design puts both plots of
  // treatment t in block t, a spread of 2 for every treatment; one round
  // costs a 300 x 300 refresh.
  const BlockLayout layout = plain_layout(300, 2, 300, false);
  std::vector<int> design(600);
  for (int j = 0; j < 600; ++j) design[j] = j / 2;
  const std::vector<int> before = design;
  Budget budget = out_of_time();
  EXPECT_EQ(balance_design(layout, design, &budget), -1);
  EXPECT_EQ(budget.stop_reason, kTimeLimit);
  EXPECT_EQ(design, before);
}

TEST(PacedBalance, WithTimeLeftItBalancesExactlyAsWithoutABudget) {
  // v = 6 in 4 blocks: treatments 0 and 1 doubled up in blocks 0 and 1.
  const BlockLayout layout = plain_layout(6, 2, 4, false);
  const std::vector<int> start = {0, 0, 1, 1, 2, 3, 2, 4, 3, 5, 4, 5};
  std::vector<int> free_run = start;
  std::vector<int> paced = start;
  const int swaps = balance_design(layout, free_run);
  Budget budget(kInf, 3600, kInf, 0, false);
  EXPECT_EQ(balance_design(layout, paced, &budget), swaps);
  EXPECT_GT(swaps, 0);
  EXPECT_EQ(paced, free_run);
  EXPECT_EQ(budget.stop_reason, kRunning);
}

// ---------------------------------------------------------------------------
// Refusals of the driver.

BlocksEngineArgs engine_args(int v, int r, int b, int mode) {
  return test_args::engine_args(v, r, b, mode, 1, 1, 1);
}

std::string refusal(const BlocksEngineArgs& args) {
  try {
    run_blocks_engine(args);
  } catch (const stand_in::InputError& e) {
    return e.what();
  }
  return "";
}

TEST(EngineRefusals, ResolvableBlocksMustNestInTheReplicates) {
  // b = 4 does not divide n = 30; b = 3 with v = 6, r = 2 divides n = 12
  // but its blocks of 4 straddle the replicates of 6.
  for (auto [v, r, b] :
       {std::tuple{10, 3, 4}, std::tuple{6, 2, 3}, std::tuple{10, 2, 5}}) {
    const std::string msg = refusal(engine_args(v, r, b, kResolvableBlocks));
    EXPECT_NE(msg.find("`b`"), std::string::npos) << v << " " << r << " " << b;
    EXPECT_NE(msg.find("r times a divisor of v"), std::string::npos);
  }
  // A plain layout with the same sizes is a valid problem.
  stand_in::seed(3);
  const BlocksEngineResult plain =
      run_blocks_engine(engine_args(10, 3, 4, kPlainBlocks));
  EXPECT_TRUE(plain.has_design);
}

TEST(EngineRefusals, ProblemsWithoutAConnectedDesignAreRefusedWithTheReason) {
  struct Case {
    int v, r, b, mode;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {300, 3, 900, kResolvableBlocks, "Blocks of a single plot"},
      {12, 2, 24, kPlainBlocks, "Blocks of a single plot"},
      {3000, 1, 300, kPlainBlocks, "one replicate"},
      {12, 1, 3, kResolvableBlocks, "one replicate"},
      {10, 2, 15, kPlainBlocks, "takes at least 24 plots"},
  };
  for (const Case& c : cases) {
    const std::string msg = refusal(engine_args(c.v, c.r, c.b, c.mode));
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    EXPECT_NE(msg.find("is connected"), std::string::npos) << msg;
  }
  // The bound itself is allowed: 20 plots join 10 treatments and 11 blocks.
  BlocksEngineArgs edge = engine_args(10, 2, 11, kPlainBlocks);
  edge.searches = 0;
  EXPECT_EQ(refusal(edge), "");
}

TEST(EngineRefusals, AStartMustHoldEachTreatmentOnceInEveryReplicate) {
  // Treatment 1 twice in replicate 1, treatment 6 missing from it.
  const std::vector<int> broken = {1, 1, 2, 3, 4, 5, 2, 3, 6, 4, 5, 6};
  BlocksEngineArgs rows = engine_args(6, 2, 4, kRowsWithinColumns);
  rows.column_of = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2};
  rows.start = broken;
  BlocksEngineArgs resolvable = engine_args(6, 2, 4, kResolvableBlocks);
  resolvable.start = broken;
  for (const BlocksEngineArgs& args : {rows, resolvable}) {
    EXPECT_EQ(refusal(args),
              "`start` must hold each treatment once in every replicate.");
  }
  // The same start is a valid start of plain blocks, where nothing is
  // replicated.
  BlocksEngineArgs plain = engine_args(6, 2, 4, kPlainBlocks);
  plain.start = broken;
  stand_in::seed(4);
  EXPECT_TRUE(run_blocks_engine(plain).has_design);
}

TEST(EngineRefusals, LayoutVectorsAreMeasuredBeforeTheLayoutIsBuilt) {
  // n = INT_MAX plots: building the layout first would take 17 GB.
  BlocksEngineArgs seg = engine_args(INT_MAX, 1, 1, kSegmentedBlocks);
  seg.block_of = {0, 0, 0, 0, 0};
  seg.segment_of = {0, 0, 0, 0, 0};
  EXPECT_EQ(refusal(seg),
            "`block_of` and `segment_of` must give the block and segment of "
            "every plot.");
  BlocksEngineArgs rows = engine_args(INT_MAX, 1, 1, kRowsWithinColumns);
  rows.column_of = {0, 1, 2, 3, 4};
  EXPECT_EQ(refusal(rows), "`column_of` must give the column of every plot.");
}

TEST(EngineRefusals, MemoryBeyondTheLimitIsRefusedWithTheEstimate) {
  // Two b x b states and three b x b refresh temporaries at the least.
  const double b = 40000;
  const double estimate = search_memory_bytes(40000, 2, 40000, 1, false);
  EXPECT_GE(estimate, 5 * 8 * b * b);
  EXPECT_LE(estimate, 10 * 8 * b * b);
  BlocksEngineArgs args = engine_args(40000, 2, 40000, kResolvableBlocks);
  args.memory_limit = 16e9;
  const std::string msg = refusal(args);
  EXPECT_NE(msg.find("needs about"), std::string::npos) << msg;
  EXPECT_NE(msg.find(" GB of memory"), std::string::npos) << msg;
  EXPECT_NE(msg.find("than the 16.0 GB available"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Larger blocks"), std::string::npos) << msg;
  // A small problem under a small limit is refused in MB; under a limit it
  // fits, it runs.
  BlocksEngineArgs small = engine_args(9, 3, 9, kResolvableBlocks);
  small.memory_limit = 1000;
  EXPECT_NE(refusal(small).find(" MB of memory"), std::string::npos);
  small.memory_limit = 1e8;
  stand_in::seed(5);
  EXPECT_TRUE(run_blocks_engine(small).has_design);
  // Scoring has its own, smaller estimate and the same refusal.
  EXPECT_LT(score_memory_bytes(40000, 2, 40000), estimate);
  std::string score_msg;
  try {
    score_block_design(40000, 2, 40000, {}, 1e9);
  } catch (const stand_in::InputError& e) {
    score_msg = e.what();
  }
  EXPECT_NE(score_msg.find("needs about"), std::string::npos);
}

}  // namespace
}  // namespace trellbix
