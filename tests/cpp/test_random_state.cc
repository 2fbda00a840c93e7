// R's random state is taken once and handed back once by a call that ends
// normally; a call that leaves by an exception (an interrupt mid-search, an
// input error) hands nothing back, so R's stored state stays the one the call
// began from; and no call hands back a state it did not take.
#include <gtest/gtest.h>

#include <vector>

#include "blocks/blocks_engine.h"
#include "crossed/crossed_engine.h"
#include "crossed_fixtures.h"
#include "engine_args.h"
#include "stand_in.h"
#include "support/random_state.h"

namespace trellbix {
namespace {

void expect_balanced(long gets) {
  EXPECT_EQ(stand_in::state_gets(), gets);
  EXPECT_EQ(stand_in::state_puts(), gets);
  EXPECT_EQ(stand_in::unmatched_puts(), 0);
}

// Taken once, never handed back.
void expect_taken_not_given_back() {
  EXPECT_EQ(stand_in::state_gets(), 1);
  EXPECT_EQ(stand_in::state_puts(), 0);
  EXPECT_EQ(stand_in::unmatched_puts(), 0);
}

TEST(RandomStateGuard, HandsTheStateBackOnce) {
  stand_in::seed(1);
  {
    RandomStateGuard guard;
    EXPECT_EQ(stand_in::state_gets(), 1);
    EXPECT_EQ(stand_in::state_puts(), 0);
  }
  expect_balanced(1);
  {
    RandomStateGuard guard;
    guard.release();
    expect_balanced(2);
    guard.release();  // already back: nothing more
  }
  expect_balanced(2);
}

TEST(RandomStateGuard, KeepsTheStateWhenAnExceptionLeaves) {
  stand_in::seed(1);
  EXPECT_THROW(
      {
        RandomStateGuard guard;
        throw stand_in::Interrupted();
      },
      stand_in::Interrupted);
  expect_taken_not_given_back();
}

TEST(RandomStateGuard, HandsTheStateBackWhenBuiltDuringAnUnwinding) {
  // A guard whose whole life lies inside a destructor that runs while an
  // exception unwinds still ends normally for itself.
  struct Cleanup {
    ~Cleanup() { RandomStateGuard guard; }
  };
  stand_in::seed(1);
  EXPECT_THROW(
      {
        Cleanup cleanup;
        throw stand_in::Interrupted();
      },
      stand_in::Interrupted);
  expect_balanced(1);
}

TEST(RandomStateGuard, TheStandInSeesAnUnmatchedPut) {
  // The check the engine tests rely on can fail.
  stand_in::seed(1);
  random_state_put();
  EXPECT_EQ(stand_in::unmatched_puts(), 1);
  stand_in::seed(1);
}

// A plain search long enough to reach the budget's first check-in (10000
// evaluations), where the interrupt is raised.
BlocksEngineArgs long_plain_search() {
  return test_args::engine_args(20, 3, 15, kPlainBlocks, 3, 5, 1000, 20);
}

TEST(BlocksEngineRandomState, GivenBackOnlyByANormalEnd) {
  stand_in::seed(61);
  run_blocks_engine(long_plain_search());
  expect_balanced(1);

  stand_in::seed(61);
  stand_in::interrupt_after(1);
  EXPECT_THROW(run_blocks_engine(long_plain_search()), stand_in::Interrupted);
  stand_in::interrupt_after(0);
  EXPECT_GE(stand_in::draws(), 1);  // the interrupt came mid-search
  expect_taken_not_given_back();

  // A start that breaks its replicates is refused before any draw.
  stand_in::seed(61);
  BlocksEngineArgs bad =
      test_args::engine_args(6, 2, 4, kResolvableBlocks, 1, 1, 3);
  bad.start = {1, 1, 2, 3, 4, 5, 2, 3, 6, 4, 5, 6};
  EXPECT_THROW(run_blocks_engine(bad), stand_in::InputError);
  expect_balanced(0);
}

crossed_test::Grid grid() { return crossed_test::nested_grid(3, 6, 8); }

CrossedEngineArgs long_crossed_search() {
  return test_args::crossed_args(grid(), crossed_test::random_design(48, 3, 8),
                                 false);
}

TEST(CrossedEngineRandomState, GivenBackOnlyByANormalEnd) {
  stand_in::seed(8);
  crossed_engine(long_crossed_search());
  expect_balanced(1);

  stand_in::seed(8);
  stand_in::interrupt_after(1);
  EXPECT_THROW(crossed_engine(long_crossed_search()), stand_in::Interrupted);
  stand_in::interrupt_after(0);
  EXPECT_GE(stand_in::draws(), 1);  // the interrupt came mid-search
  expect_taken_not_given_back();

  // A floor design that breaks its replicates is refused before any draw.
  stand_in::seed(8);
  CrossedEngineArgs bad = long_crossed_search();
  bad.floor_design = bad.start;
  bad.floor_design[1] = bad.floor_design[0];
  EXPECT_THROW(crossed_engine(bad), stand_in::InputError);
  expect_balanced(0);
}

}  // namespace
}  // namespace trellbix
