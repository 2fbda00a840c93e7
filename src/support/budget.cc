// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "support/budget.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "support/r_services.h"

namespace trellbix {

namespace {

// Keeps a running tally of evaluations and work against caps, and a monotonic clock against a time
// limit, until some reason to stop is recorded. Evaluations are priced into work, so the cap
// applies to work_spent + evaluation_cost * evaluations. work() and count_evaluations() refuse
// everything once stop_reason has left kRunning, and look at the clock and the interrupt only when
// a tally passes its next threshold. Pacer goes through keep_going() instead, which judges time
// alone and allows a grace period. Both routes pass the elapsed time to the progress display if
// one is attached.
std::int64_t clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Budget::Budget(const SearchLimits& limits_) : limits(limits_) {
  start_ns = clock_ns();
}

namespace {

SearchLimits budget_limits(double max_evaluations, double time_limit,
                           double work_cap, double evaluation_cost,
                           bool strict) {
  SearchLimits limits;
  limits.max_evaluations = max_evaluations;
  limits.time_limit = time_limit;
  limits.work_cap = work_cap;
  limits.evaluation_cost = evaluation_cost;
  limits.strict = strict;
  return limits;
}

}  // namespace

Budget::Budget(double max_evaluations, double time_limit, double work_cap,
               double evaluation_cost, bool strict)
    : Budget(budget_limits(max_evaluations, time_limit, work_cap,
                           evaluation_cost, strict)) {}

bool Budget::work(double x) {
  if (stop_reason != kRunning) return false;
  // Strict mode refuses before booking, otherwise the step is booked first. With cap 100, 90 spent
  // and x = 20, strict stays at 90 and the other mode ends at 110; both return false.
  if (limits.strict &&
      work_spent + limits.evaluation_cost * evaluations + x > limits.work_cap) {
    stop_reason = kCapped;
    capped = true;
    return false;
  }
  work_spent += x;
  if (limits.evaluation_cost * evaluations + work_spent > limits.work_cap) {
    stop_reason = kCapped;
    capped = true;
    return false;
  }
  if (work_spent >= next_work_check) {
    // Counted from the present tally, so one huge step causes one check and no backlog of them.
    next_work_check = work_spent + 2e7;
    if (!check_in()) return false;
  }
  return true;
}

// Books x unconditionally, even after a stop or beyond a strict cap. The caller gets no answer
// here; the next work() or count_evaluations() returns false.
void Budget::charge(double x) {
  work_spent += x;
  if (stop_reason == kRunning &&
      limits.evaluation_cost * evaluations + work_spent > limits.work_cap) {
    stop_reason = kCapped;
    capped = true;
  }
}

bool Budget::count_evaluations(double k) {
  if (stop_reason != kRunning) return false;
  const double e = evaluations + k;
  if (e > limits.max_evaluations) {
    // Leaves `capped` unset: report() thereby tells a work cap from an evaluation cap, though both
    // stop with kCapped.
    stop_reason = kCapped;
    return false;
  }
  if (limits.strict) {
    if (limits.evaluation_cost > 0 &&
        limits.evaluation_cost * e + work_spent > limits.work_cap) {
      stop_reason = kCapped;
      capped = true;
      return false;
    }
    evaluations = e;
  } else {
    evaluations = e;
    if (limits.evaluation_cost > 0 &&
        limits.evaluation_cost * e + work_spent > limits.work_cap) {
      stop_reason = kCapped;
      capped = true;
      return false;
    }
  }
  if (e >= next_evaluation_check) {
    next_evaluation_check = e + 10000;
    if (!check_in()) return false;
  }
  return true;
}

double Budget::effective_work() const {
  return work_spent + limits.evaluation_cost * evaluations;
}

void Budget::report(SearchCounters& counters) const {
  counters.evaluations = evaluations;
  counters.work = effective_work();
  counters.work_capped = capped;
}

double Budget::elapsed_seconds() const {
  return static_cast<double>(clock_ns() - start_ns) / 1e9;
}

void Budget::poll_interrupt() {
  if (!limits.keep_on_interrupt) {
    check_user_interrupt();
    return;
  }
  if (!user_interrupted()) return;
  // Pulls the limit back to now, so later clock tests fail too, but a grace still applies:
  // interrupted at 12 s with grace 5, keep_going() holds until 17 s.
  limits.time_limit = std::min(limits.time_limit, elapsed_seconds());
  if (stop_reason == kRunning) stop_reason = kInterrupted;
}

bool Budget::keep_going(double grace) {
  poll_interrupt();
  const double elapsed = elapsed_seconds();
  if (progress != nullptr) progress->report(elapsed);
  if (elapsed > limits.time_limit + grace) {
    if (stop_reason == kRunning) stop_reason = kTimeLimit;
    return false;
  }
  return true;
}

bool Pacer::poll() {
  if (stopped_) return false;
  pending_ = 0;
  if (budget_ == nullptr) {
    check_user_interrupt();
    return true;
  }
  if (!budget_->keep_going(grace_)) stopped_ = true;
  return !stopped_;
}

bool Pacer::may_begin(double units) {
  if (stopped_) return false;
  // Work too short to reach a poll would not be stopped once begun.
  if (budget_ == nullptr || units < kPollUnits) return true;
  const double left =
      (budget_->limits.time_limit + grace_) - budget_->elapsed_seconds();
  // Refuses only if even the fastest rate would overrun, say 8 s needed with 5 s left. The negated
  // test lets a NaN proceed.
  if (!(units / kFastestUnitsPerSecond > left)) return true;
  stopped_ = true;
  if (budget_->stop_reason == kRunning) budget_->stop_reason = kTimeLimit;
  return false;
}

bool Budget::check_in() {
  poll_interrupt();
  // Must precede the clock test, which could overwrite kInterrupted with kTimeLimit because the
  // limit was just lowered.
  if (stop_reason == kInterrupted) return false;
  const double elapsed = elapsed_seconds();
  if (progress != nullptr) progress->report(elapsed);
  if (elapsed > limits.time_limit) {
    stop_reason = kTimeLimit;
    return false;
  }
  return true;
}

ProgressReport::ProgressReport(int searches_asked, double offset, int factors,
                               ProgressMeasure measure)
    : offset_(offset), factors_(factors), display_(nullptr) {
  progress_.searches_asked = searches_asked;
  progress_.best_d_efficiency = std::numeric_limits<double>::quiet_NaN();
  display_ = progress_start(searches_asked, measure);
}

void ProgressReport::search_done(double best_log_det) {
  progress_.searches_done += 1;
  // False for minus infinity and NaN: such a search counts as done but leaves the shown efficiency
  // alone. Otherwise the value is replaced, not maximised, so the caller must pass the best so
  // far.
  if (best_log_det > -std::numeric_limits<double>::infinity()) {
    progress_.best_d_efficiency = std::exp((offset_ + best_log_det) / factors_);
  }
}

void ProgressReport::report(double elapsed_seconds) {
  if (display_ == nullptr) return;
  progress_.elapsed_seconds = elapsed_seconds;
  progress_update(display_, progress_);
}

}  // namespace trellbix
