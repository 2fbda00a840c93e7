// The work budget: caps, strictness, check-ins and the time limit.
#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "stand_in.h"
#include "support/budget.h"

namespace trellbix {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BudgetCaps, EvaluationCapAllowsExactlyTheCap) {
  Budget budget(10, kInf, kInf, 1, false);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(budget.count_evaluations(1));
  EXPECT_FALSE(budget.count_evaluations(1));
  EXPECT_EQ(budget.evaluations, 10);
  EXPECT_EQ(budget.stop_reason, kCapped);
  EXPECT_FALSE(budget.capped);
  // A stopped budget refuses everything and adds nothing.
  EXPECT_FALSE(budget.work(5));
  EXPECT_EQ(budget.work_spent, 0);
}

TEST(BudgetCaps, StrictRefusesTheChargeThatWouldPassTheCap) {
  Budget strict(kInf, kInf, 100, 0, true);
  EXPECT_TRUE(strict.work(60));
  EXPECT_FALSE(strict.work(60));
  EXPECT_EQ(strict.work_spent, 60);
  EXPECT_TRUE(strict.capped);
  EXPECT_EQ(strict.stop_reason, kCapped);

  Budget loose(kInf, kInf, 100, 0, false);
  EXPECT_TRUE(loose.work(60));
  EXPECT_FALSE(loose.work(60));
  EXPECT_EQ(loose.work_spent, 120);
  EXPECT_TRUE(loose.capped);
}

TEST(BudgetCaps, EvaluationsArePricedIntoTheWorkCap) {
  // 2 units per evaluation: the 6th evaluation passes a cap of 10 + 1.
  Budget loose(kInf, kInf, 11, 2, false);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(loose.count_evaluations(1));
  EXPECT_FALSE(loose.count_evaluations(1));
  EXPECT_EQ(loose.evaluations, 6);  // recorded, then tested
  EXPECT_TRUE(loose.capped);
  EXPECT_DOUBLE_EQ(loose.effective_work(), 12);

  Budget strict(kInf, kInf, 11, 2, true);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(strict.count_evaluations(1));
  EXPECT_FALSE(strict.count_evaluations(1));
  EXPECT_EQ(strict.evaluations, 5);  // refused before it is recorded
  EXPECT_TRUE(strict.capped);
}

TEST(BudgetCaps, FreeEvaluationsNeverTestTheWorkCap) {
  for (double cost : {0.0, -1.0}) {
    Budget budget(kInf, kInf, 1, cost, false);
    EXPECT_TRUE(budget.count_evaluations(1000));
    EXPECT_EQ(budget.stop_reason, kRunning);
    // work still tests the effective work: its own charges plus the
    // (here free or negative) price of the evaluations.
    EXPECT_FALSE(budget.work(2 - cost * 1000));
    EXPECT_TRUE(budget.capped);
  }
}

TEST(BudgetCaps, ChargeRecordsAfterAStopButNeverChangesTheCode) {
  Budget budget(1, kInf, 100, 0, false);
  EXPECT_FALSE(budget.count_evaluations(2));
  ASSERT_EQ(budget.stop_reason, kCapped);
  budget.charge(500);
  EXPECT_EQ(budget.work_spent, 500);
  EXPECT_FALSE(budget.capped);

  Budget running(kInf, kInf, 100, 0, true);
  running.charge(150);  // no strict test for charges
  EXPECT_EQ(running.work_spent, 150);
  EXPECT_EQ(running.stop_reason, kCapped);
  EXPECT_TRUE(running.capped);
}

TEST(BudgetCheckIn, TimeLimitStopsOnlyAtACheckIn) {
  stand_in::interrupt_after(0);
  const long before = stand_in::interrupt_checks();
  Budget budget(kInf, 0, kInf, 0, false);
  // 9999 evaluations: no check-in yet, so an expired limit goes unnoticed.
  EXPECT_TRUE(budget.count_evaluations(9999));
  EXPECT_EQ(stand_in::interrupt_checks(), before);
  EXPECT_FALSE(budget.count_evaluations(1));
  EXPECT_EQ(budget.stop_reason, kTimeLimit);
  EXPECT_FALSE(budget.capped);
  EXPECT_EQ(stand_in::interrupt_checks(), before + 1);
}

TEST(BudgetCheckIn, WorkCheckInsFollowTheWorkNotAFixedGrid) {
  stand_in::interrupt_after(0);
  Budget budget(kInf, kInf, kInf, 0, false);
  const long before = stand_in::interrupt_checks();
  EXPECT_TRUE(budget.work(1.5e7));
  EXPECT_EQ(stand_in::interrupt_checks(), before);
  EXPECT_TRUE(budget.work(0.6e7));  // 2.1e7: first check-in
  EXPECT_EQ(stand_in::interrupt_checks(), before + 1);
  EXPECT_DOUBLE_EQ(budget.next_work_check, 4.1e7);
  EXPECT_TRUE(budget.work(1.95e7));  // 4.05e7: below the next one
  EXPECT_EQ(stand_in::interrupt_checks(), before + 1);
}

TEST(BudgetCheckIn, UnlimitedOrNaNLimitsNeverStop) {
  stand_in::interrupt_after(0);
  for (double limit : {kInf, kNaN}) {
    Budget budget(limit, limit, limit, 1, false);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(budget.count_evaluations(10000));
    EXPECT_TRUE(budget.work(1e8));
    EXPECT_EQ(budget.stop_reason, kRunning);
  }
}

TEST(BudgetCheckIn, InterruptLeavesAsAnExceptionBeforeTheTimeTest) {
  stand_in::interrupt_after(1);
  Budget budget(kInf, -1, kInf, 0, false);
  EXPECT_THROW(budget.count_evaluations(10000), stand_in::Interrupted);
  EXPECT_EQ(budget.stop_reason, kRunning);  // the time test never ran
  stand_in::interrupt_after(0);
}

// The table R's copy of the stop reasons is tested against: every code once,
// in code order, with the names the results are read by.
TEST(StopReasons, TableNamesEveryCodeInOrder) {
  const std::vector<std::pair<int, std::string>> expected = {
      {0, "running"},    {1, "capped"},        {2, "completed"},
      {3, "time_limit"}, {4, "nothing_found"}, {6, "interrupted"}};
  ASSERT_EQ(std::size(kStopReasons), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(static_cast<int>(kStopReasons[i].code), expected[i].first);
    EXPECT_EQ(std::string(kStopReasons[i].name), expected[i].second);
  }
  EXPECT_EQ(kRunning, 0);
  EXPECT_EQ(kCapped, 1);
  EXPECT_EQ(kCompleted, 2);
  EXPECT_EQ(kTimeLimit, 3);
  EXPECT_EQ(kNothingFound, 4);
  EXPECT_EQ(kInterrupted, 6);  // 5 is R's own
}

}  // namespace
}  // namespace trellbix
