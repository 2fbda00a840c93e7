// The crossed search state: swap acceptance into both spaces, drift checks,
// refreshes, checkpoints and rollbacks, and the debug diagnostics that verify
// accepted swaps against fresh computations.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "crossed/crossed_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "support/r_services.h"

namespace trellbix {

namespace {

using std::size_t;

// 2^-53, the unit roundoff of a double.
constexpr double kEpsilon = 1.1102230246251565e-16;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kLargest = 1.7976931348623157e308;
// Drift of an inverse or a cache beyond this is repaired by a refresh.
constexpr double kDriftTolerance = 1e-8;
// A scale above this means the ratio lost too many digits to keep updating.
constexpr double kRefreshScale = 1000;

// The error of a ratio that the debug mode measures against the true ratio
// q from two fresh log-determinants: infinite when q is not finite.
double ratio_error(double ratio, double q) {
  return q <= kLargest ? std::fabs(ratio - q) : kInfinity;
}

// What the debug mode knows about one space before a swap.
struct DebugBefore {
  double log_det = 0;  // fresh ln det W
  double bound = 0;    // predicted error bound of the ratio
  double diag = 0;     // largest diagonal of the inverse
};

DebugBefore debug_before(const CrossedLayout& layout, const CrossedSpace& s,
                         int d, int i, int j, CrossedStats& stats) {
  DebugBefore out;
  out.log_det = fresh_log_det(layout, s, d);
  const double md = s.max_diag();
  const double md1 = std::max(md, 1.0);
  running_max(stats.debug_state, std::max(s.drift_cache(), s.drift() * md1));
  const double m = s.labels;
  // Labels of the space and the list length per treatment: (c, 2r) for the
  // joint space, (b, r) for the row space.
  const double len = static_cast<double>(s.r) * d;
  const double k = m * ((m + len + s.v + 3) * 5 * kEpsilon * md1 + s.drift());
  if (k < 0.5) {
    const double cache_error =
        (len + 1) * len * kEpsilon * md1 + s.drift_cache();
    out.bound =
        s.ratio_error_bound(i, j, d == 2, md * k / (1 - k), cache_error);
  } else {
    stats.debug_bound = kInfinity;
    out.bound = kInfinity;
  }
  out.diag = s.max_diag();
  return out;
}

// Measures the applied ratio against the fresh one; returns the true ratio.
double debug_after(const CrossedLayout& layout, const CrossedSpace& s, int d,
                   double ratio, const DebugBefore& before,
                   SearchCounters& counters, CrossedStats& stats) {
  const double q = std::exp(fresh_log_det(layout, s, d) - before.log_det);
  const double e = ratio_error(ratio, q);
  running_max(counters.debug_max_error, e / std::max(q, 1.0));
  const double m = s.labels;
  const double diag = before.diag + s.max_diag();
  running_max(stats.debug_bound,
              e / ((q + q) * m * m * (m + 1) * kEpsilon * std::max(diag, 2.0) +
                   before.bound));
  return q;
}

}  // namespace

double fresh_log_det(const CrossedLayout& layout, const CrossedSpace& space,
                     int labels_per_plot) {
  CrossedSpace fresh = labels_per_plot == 2
                           ? joint_space_of(layout, space.treatment_of, 0)
                           : row_space_of(layout, space.treatment_of);
  if (!fresh.refresh()) return std::numeric_limits<double>::quiet_NaN();
  return fresh.log_det;
}

bool check_full_rank(const CrossedSpace& space, bool use_shortcut,
                     Budget& budget) {
  Pacer pacer(&budget);
  if (!use_shortcut) return space.full_rank(&pacer);
  bool refreshed = false;
  const bool full = space.full_rank_refreshed(refreshed, &pacer);
  if (refreshed) budget.charge(space.factor_work());
  return full;
}

CrossedSearch::CrossedSearch(const CrossedLayout& layout_, Budget& budget_,
                             SearchCounters& counters_, CrossedStats& stats_,
                             int check_interval_, int variant_,
                             double evaluation_cost, const CrossedSpace& joint,
                             const CrossedSpace& rows)
    : order(static_cast<size_t>(layout_.n), 0),
      layout(&layout_),
      budget(&budget_),
      counters(&counters_),
      stats(&stats_),
      check_interval(std::max(1, check_interval_)),
      variant(variant_),
      evaluation_price(evaluation_cost),
      confirm(variant_ != kNoConfirmations),
      spread(!layout_.replication.empty()),
      factor_cost(joint.factor_work()),
      row_refresh_cost(rows.refresh_work()) {}

bool CrossedSearch::stopped() const { return budget->stop_reason != kRunning; }

void CrossedSearch::record_if_better(const CrossedSpace& joint) {
  if (joint.log_det > best_log_det) {
    best_log_det = joint.log_det;
    best_design = joint.treatment_of;
  }
}

bool CrossedSearch::movable(const CrossedSpace& joint, int i, int j) const {
  const int ti = joint.treatment_of[static_cast<size_t>(i)];
  const int tj = joint.treatment_of[static_cast<size_t>(j)];
  if (ti == tj) return false;
  // Two treatments on one plot each only trade names: the information, and
  // so every ratio and criterion, stays as it was, so the pair is no move.
  if (layout->replication[static_cast<size_t>(ti)] == 1 &&
      layout->replication[static_cast<size_t>(tj)] == 1) {
    return false;
  }
  const int* li = joint.labels_of(joint.treatment_labels, ti);
  const int* lj = joint.labels_of(joint.treatment_labels, tj);
  const int len_i = joint.list_length(ti);
  const int len_j = joint.list_length(tj);
  for (int f = 0; f < 2; ++f) {
    const int a = joint.plot_labels[2 * static_cast<size_t>(i) + f];
    const int b = joint.plot_labels[2 * static_cast<size_t>(j) + f];
    if (a == b) continue;
    for (int p = 0; p < len_i; ++p) {
      if (li[p] == b) return false;
    }
    for (int p = 0; p < len_j; ++p) {
      if (lj[p] == a) return false;
    }
  }
  return true;
}

void CrossedSearch::shuffle_order() {
  const int v = layout->group_size;
  for (int p = 0; p < layout->n; ++p) order[static_cast<size_t>(p)] = p;
  for (int q = 0; q < layout->groups; ++q) {
    for (int j = v - 1; j >= 1; --j) {
      const int k = static_cast<int>(random_index(j + 1));
      std::swap(order[static_cast<size_t>(q * v + j)],
                order[static_cast<size_t>(q * v + k)]);
    }
  }
}

bool CrossedSearch::refresh_space(CrossedSpace& space) {
  if (!budget->work(space.refresh_work())) return false;
  // At large orders one refresh takes seconds: it answers the time limit
  // and interrupts while it runs.
  Pacer pacer(budget);
  if (!space.refresh(&pacer)) return false;
  counters->refreshes += 1;
  return true;
}

bool CrossedSearch::check_drift(CrossedSpace& joint, CrossedSpace& rows) {
  const double n = layout->n;
  const double b = layout->row_blocks;
  const double c = layout->label_count;
  if (!budget->work((3 * b + 3 * n) * b + (3 * c + 6 * n) * c)) return false;
  const bool fine =
      joint.drift() * std::max(1.0, joint.max_diag()) <= kDriftTolerance &&
      joint.drift_cache() <= kDriftTolerance &&
      rows.drift() * std::max(1.0, rows.max_diag()) <= kDriftTolerance &&
      rows.drift_cache() <= kDriftTolerance;
  if (fine) return true;
  counters->drift_events += 1;
  check_interval = std::max(16, check_interval / 2);
  return refresh_space(joint) && refresh_space(rows);
}

bool CrossedSearch::accept(CrossedSpace& joint, CrossedSpace& rows, int i,
                           int j, double ratio, double row_ratio, double scale,
                           double row_scale, bool count_false) {
  const bool same = layout->row_block_of[static_cast<size_t>(i)] ==
                    layout->row_block_of[static_cast<size_t>(j)];
  const double b = layout->row_blocks;
  const double c = layout->label_count;
  const double v = layout->v;
  const double r = layout->r;

  DebugBefore joint_before;
  DebugBefore rows_before;
  if (stats->debug) {
    joint_before = debug_before(*layout, joint, 2, i, j, *stats);
    if (!same) rows_before = debug_before(*layout, rows, 1, i, j, *stats);
  }

  const double update = 4 * c * c + 2 * c * v + 4 * r * c +
                        (same ? 0 : 4 * b * b + 2 * b * v + 4 * r * b);
  if (!budget->work(update)) return false;
  joint.apply(i, j, ratio);
  rows.apply(i, j, same ? 1 : row_ratio);

  if (stats->debug) {
    const double q =
        debug_after(*layout, joint, 2, ratio, joint_before, *counters, *stats);
    if (count_false && !(q > 1.0000000001 && q > 1e-10 * scale + 1)) {
      stats->debug_false_accepts += 1;
    }
    if (!same)
      debug_after(*layout, rows, 1, row_ratio, rows_before, *counters, *stats);
  }

  stats->accepted += 1;
  if (variant == kRefreshEverySwap) {
    if (!refresh_space(joint)) return false;
    if (!same && !refresh_space(rows)) return false;
  }
  if (scale > kRefreshScale && !refresh_space(joint)) return false;
  if (!same && row_scale > kRefreshScale && !refresh_space(rows)) return false;

  accepted_since += 1;
  if (accepted_since % check_interval != 0) return true;
  if (stopped()) return true;
  if (!budget->count_evaluations(c + layout->n)) return true;
  if (variant == kPerturbDrift) joint.inverse[0] *= 1.000001;
  return check_drift(joint, rows);
}

void CrossedSearch::note_row_drift(double log_det, double trace_excess,
                                   const RowScores& fresh) {
  const double e_ld = std::fabs(log_det - fresh.log_det);
  const double e_a =
      std::fabs(trace_excess - fresh.trace_excess) / fresh.trace_excess;
  running_max(stats->row_drift_ld, e_ld);
  running_max(stats->row_drift_sum, e_a);
  if (checkpointing && !(e_ld <= drift_limit_ld && e_a <= drift_limit_a)) {
    refresh_rows = true;
  }
}

int CrossedSearch::checkpoint(CrossedSpace& joint, CrossedSpace& rows) {
  if (pending == 0) {
    if (checkpointing) record_if_better(joint);
    return 0;
  }
  if (!budget->work(layout->n + row_refresh_cost)) return 2;
  Pacer pacer(budget);
  const RowScores s = row_scores(*layout, rows.treatment_of, &pacer);
  stats->row_checkpoints += 1;
  // Cut short by the time limit: the search ends, nothing to roll back.
  if (!s.refreshed && stopped()) return 2;
  if (!meets_row_floors(s, row_d_floor, row_a_floor)) return 1;

  const double excess = ((rows.trace() - layout->row_blocks) + layout->v) - 1;
  note_row_drift(rows.log_det, excess, s);
  pending = 0;
  record_if_better(joint);
  if (refresh_rows) {
    refresh_rows = false;
    if (!refresh_space(rows)) return 2;
  }
  return 0;
}

bool CrossedSearch::rollback(CrossedSpace& joint, CrossedSpace& rows,
                             const std::vector<int>& fallback) {
  stats->row_rollbacks += 1;
  checkpointing = false;
  pending = 0;
  refresh_rows = false;
  if (!budget->work(joint.refresh_work() + rows.refresh_work())) return false;
  const std::vector<int>& design = best_design.empty() ? fallback : best_design;
  Pacer pacer(budget);
  joint = joint_space_of(*layout, design, 0, &pacer);
  rows = row_space_of(*layout, design, &pacer);
  if (!joint.refresh(&pacer) || !rows.refresh(&pacer)) return false;
  counters->refreshes += 2;
  return true;
}

}  // namespace trellbix
