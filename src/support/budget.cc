// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "support/budget.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "support/r_services.h"

namespace trellbix {

namespace {

std::int64_t clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Budget::Budget(double max_evaluations_, double time_limit_, double work_cap_,
               double evaluation_cost_, bool strict_)
    : max_evaluations(max_evaluations_),
      time_limit(time_limit_),
      work_cap(work_cap_),
      evaluation_cost(evaluation_cost_),
      strict(strict_) {
  start_ns = clock_ns();
}

bool Budget::work(double x) {
  if (stop_reason != kRunning) return false;
  if (strict && work_spent + evaluation_cost * evaluations + x > work_cap) {
    stop_reason = kCapped;
    capped = true;
    return false;
  }
  work_spent += x;
  if (evaluation_cost * evaluations + work_spent > work_cap) {
    stop_reason = kCapped;
    capped = true;
    return false;
  }
  if (work_spent >= next_work_check) {
    next_work_check = work_spent + 2e7;
    if (!check_in()) return false;
  }
  return true;
}

void Budget::charge(double x) {
  work_spent += x;
  if (stop_reason == kRunning &&
      evaluation_cost * evaluations + work_spent > work_cap) {
    stop_reason = kCapped;
    capped = true;
  }
}

bool Budget::count_evaluations(double k) {
  if (stop_reason != kRunning) return false;
  const double e = evaluations + k;
  if (e > max_evaluations) {
    stop_reason = kCapped;
    return false;
  }
  if (strict) {
    if (evaluation_cost > 0 && evaluation_cost * e + work_spent > work_cap) {
      stop_reason = kCapped;
      capped = true;
      return false;
    }
    evaluations = e;
  } else {
    evaluations = e;
    if (evaluation_cost > 0 && evaluation_cost * e + work_spent > work_cap) {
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
  return work_spent + evaluation_cost * evaluations;
}

double Budget::elapsed_seconds() const {
  return static_cast<double>(clock_ns() - start_ns) / 1e9;
}

bool Budget::keep_going(double grace) {
  check_user_interrupt();
  const double elapsed = elapsed_seconds();
  if (progress != nullptr) progress->report(elapsed);
  if (elapsed > time_limit + grace) {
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

bool Budget::check_in() {
  check_user_interrupt();
  const double elapsed = elapsed_seconds();
  if (progress != nullptr) progress->report(elapsed);
  if (elapsed > time_limit) {
    stop_reason = kTimeLimit;
    return false;
  }
  return true;
}

ProgressReport::ProgressReport(int searches_asked, double offset, int factors)
    : offset_(offset), factors_(factors), display_(nullptr) {
  progress_.searches_asked = searches_asked;
  progress_.best_d_efficiency = std::numeric_limits<double>::quiet_NaN();
  display_ = progress_start(searches_asked);
}

void ProgressReport::search_done(double best_log_det) {
  progress_.searches_done += 1;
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
