// The crossed engine: set-up, repair stage, search stage, finish and final
// scoring. The engine draws nothing itself; every random draw happens in the
// search core, in the order in which the stages call it, so a seed set in R
// reproduces a call.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "crossed/crossed_engine.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "support/r_services.h"

namespace trellbix {

namespace {

using std::size_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
// The ridge of the repair stage's joint space: large enough to keep the
// information of a rank-deficient design invertible, small enough not to
// change which swaps help.
constexpr double kRepairRidge = 1e-6;
constexpr double kDriftTolerance = 1e-8;

std::optional<double> finite_or_none(double x) {
  if (std::isfinite(x)) return x;
  return std::nullopt;
}

// The engine's variables beside its objects, shared by the stages.
struct Engine {
  const CrossedEngineArgs& args;
  const CrossedLayout& layout;
  CrossedSpace& joint;
  CrossedSpace& rows;
  Budget& budget;
  CrossedStats& stats;
  CrossedSearch& search;
  bool tf = false;  // the joint space works in treatment form
  int c = 0;        // joint labels

  Engine(const CrossedEngineArgs& args_, const CrossedLayout& layout_,
         CrossedSpace& joint_, CrossedSpace& rows_, Budget& budget_,
         CrossedStats& stats_, CrossedSearch& search_)
      : args(args_),
        layout(layout_),
        joint(joint_),
        rows(rows_),
        budget(budget_),
        stats(stats_),
        search(search_),
        tf(joint_.treatment_form),
        c(layout_.label_count) {}

  bool rows_ok = false;
  bool start_full_rank = false;
  bool has_floors = false;
  double floor_d = 0;
  double floor_a = 0;
  double floor_ld = 0;
  double floor_te = 0;
  double floor_diag = 0;

  std::vector<int> fallback_design;
  std::vector<int> row_safe_design;
  std::vector<int> final_design;
  double finish_work = 0;
  bool end_alarm = false;
  int repair_status = kRepairNotNeeded;
  int floor_fallback = kFloorsMet;
  int searches_done = 0;
  bool random_taken = false;
  std::optional<double> repair_ld_start;
  std::optional<double> repair_ld;

  // Search-stage results read by the finish.
  std::vector<int> optimum_design;
  double optimum_log_det = kMinusInfinity;
  bool optimum_confirmed = false;
  bool checkpoints_set_up = false;
  double end_seconds = 0;
  bool stage_ended = false;  // end_seconds has been read
  // Row scores of the finish's test, when it passed for the final design.
  bool final_rows_known = false;
  RowScores final_rows;

  bool stopped() const { return budget.stop_reason != kRunning; }

  void take_random_state() {
    random_state_get();
    random_taken = true;
  }
  void give_random_state() {
    if (random_taken) random_state_put();
    random_taken = false;
  }

  CrossedSpace joint_space(const std::vector<int>& design, double ridge) const {
    return CrossedSpace(layout.v, layout.r, c, 2, layout.plot_labels, design,
                        ridge, layout.allow_treatment_form);
  }
  CrossedSpace row_space(const std::vector<int>& design) const {
    return CrossedSpace(layout.v, layout.r, layout.row_blocks, 1,
                        layout.row_labels, design, 0,
                        layout.allow_treatment_form);
  }
};

void set_floors(Engine& e, const CrossedSpace& s) {
  e.has_floors = true;
  e.floor_d = s.d_efficiency();
  e.floor_a = s.a_efficiency();
  e.floor_ld = s.log_det;
  e.floor_te = ((s.trace() - e.layout.row_blocks) + e.layout.v) - 1;
  e.floor_diag = s.max_diag();
  e.search.row_d_floor = e.floor_d;
  e.search.row_a_floor = e.floor_a;
}

// The floor design, when given, must be a design of the layout, and the start
// must meet its row floors; without one the start's rows are the floor.
void floor_step(Engine& e) {
  const std::vector<int>& floor = e.args.floor_design;
  if (floor.empty()) {
    if (e.rows_ok) set_floors(e, e.rows);
    return;
  }
  if (floor.size() != static_cast<size_t>(e.layout.n)) {
    input_error("The floor design must give one treatment per plot.");
  }
  check_replicates(floor, e.layout.v, e.layout.r,
                   "Every replicate of the floor design must hold each "
                   "treatment once.");
  CrossedSpace floor_rows = e.row_space(floor);
  const bool floor_ok = floor_rows.refresh();
  if (!floor_ok || !e.rows_ok ||
      !(e.rows.d_efficiency() >= floor_rows.d_efficiency()) ||
      !(e.rows.a_efficiency() >= floor_rows.a_efficiency())) {
    input_error("The start must meet the Row floors of the floor design.");
  }
  set_floors(e, floor_rows);
}

enum class Next { kFinalScoring, kSearch };

Next repair_stage(Engine& e) {
  if (!e.rows_ok) {
    e.repair_status = e.stopped() ? kRepairStopped : kRepairFailed;
    return Next::kFinalScoring;
  }
  if (e.stopped()) {
    e.repair_status = kRepairStopped;
    return Next::kFinalScoring;
  }
  CrossedSpace scratch = e.joint_space(e.args.start, kRepairRidge);
  if (!e.budget.work(scratch.refresh_work()) || !scratch.refresh()) {
    e.repair_status = e.stopped() ? kRepairStopped : kRepairFailed;
    return Next::kFinalScoring;
  }
  e.stats.refreshes += 1;
  double ld_start = kNaN;
  if (!e.tf && !scratch.log_det_fresh(ld_start)) ld_start = kNaN;

  e.take_random_state();
  bool found = false;
  e.search.repair(scratch, e.rows, e.floor_ld, e.floor_te, found);

  if (e.tf) {
    e.repair_ld_start = finite_or_none(e.search.repair_log_det_start);
    e.repair_ld = finite_or_none(e.search.repair_log_det);
  } else {
    double ld = kNaN;
    if (!scratch.log_det_fresh(ld)) ld = kNaN;
    e.repair_ld_start = finite_or_none(ld_start);
    e.repair_ld = finite_or_none(ld);
  }

  if (e.stopped()) {
    e.floor_fallback = kFloorsMet;
    e.repair_status = kRepairStopped;
    e.give_random_state();
    return Next::kFinalScoring;
  }
  if (!e.tf || e.search.variant == kNoConfirmations) {
    bool passes = false;
    if (e.budget.work(e.layout.n + e.search.row_refresh_cost)) {
      const RowScores s = row_scores(e.layout, scratch.treatment_of);
      passes = meets_row_floors(s, e.search.row_d_floor, e.search.row_a_floor);
    }
    if (e.stopped() || !passes) {
      e.floor_fallback =
          (found && !e.stopped()) ? kRepairFailedFloors : kFloorsMet;
      e.repair_status = e.stopped() ? kRepairStopped : kRepairFailed;
      e.give_random_state();
      return Next::kFinalScoring;
    }
  }
  if (!found) {
    e.final_design = scratch.treatment_of;
    e.repair_status = e.stopped() ? kRepairStopped : kRepairFailed;
    e.give_random_state();
    return Next::kFinalScoring;
  }

  // Adopt the repaired design: rebuild the engine's spaces on it without the
  // ridge. In treatment form the row space has followed every repair swap.
  e.final_design = scratch.treatment_of;
  bool rebuilt = false;
  if (e.tf) {
    if (e.budget.work(e.joint.refresh_work())) {
      e.joint = e.joint_space(e.final_design, 0);
      e.stats.scoring_joint += 1;
      rebuilt = e.joint.refresh() && check_full_rank(e.joint, true, e.budget);
    }
  } else {
    const double n = e.layout.n;
    const double r = e.layout.r;
    const double b = e.layout.row_blocks;
    const double c = e.c;
    if (e.budget.work(2 * (c * c * c + 4 * n * r + 2 * n * c) +
                      (b * b * b + r * n + b * n))) {
      e.joint = e.joint_space(e.final_design, 0);
      e.rows = e.row_space(e.final_design);
      rebuilt = e.joint.refresh() && e.joint.full_rank() && e.rows.refresh();
    }
  }
  if (!rebuilt) {
    e.floor_fallback = kFloorsMet;
    e.repair_status = kRepaired;
    e.give_random_state();
    return Next::kFinalScoring;
  }
  e.stats.refreshes += e.tf ? 1 : 2;
  e.fallback_design = e.final_design;
  e.repair_status = kRepaired;
  if (e.stopped()) {
    e.give_random_state();
    return Next::kFinalScoring;
  }
  return Next::kSearch;
}

// The iterated local search: passes to a local optimum, the best optimum kept
// as copies of both spaces, restarts from it, kicks in between.
void search_stage(Engine& e) {
  const CrossedEngineArgs& a = e.args;
  const CrossedLayout& l = e.layout;
  CrossedSearch& s = e.search;
  if (!(a.max_evaluations >= 1)) e.budget.count_evaluations(1);
  if (!e.random_taken) e.take_random_state();
  e.searches_done = 1;

  if (e.tf && s.variant != kNoConfirmations && s.variant != kNoCheckpoints) {
    e.checkpoints_set_up = true;
    s.checkpointing = true;
    s.best_log_det = e.joint.log_det;
    const double sd = std::max(e.floor_diag / 10, 1.0);
    const double sl = std::max(std::fabs(e.floor_ld) / 1000, 1.0);
    s.confirm_margin_ld = 1e-8 * sd * sd * sl;
    s.confirm_margin_a = 1e-10 * sd * sd;
    s.drift_limit_ld = 0.25 * s.confirm_margin_ld;
    s.drift_limit_a = 0.25 * s.confirm_margin_a;
    if (s.variant == kCheckpointEverySwap) {
      s.max_pending = 1;
      s.confirm_margin_ld = 0;
      s.confirm_margin_a = 0;
    }
  }

  e.optimum_design.clear();
  e.row_safe_design.clear();
  if (e.stopped()) return;

  std::optional<CrossedSpace> optimum_joint;
  std::optional<CrossedSpace> optimum_rows;
  double previous_fresh = kMinusInfinity;
  int stall = 0;
  const double c = e.c;
  const double b = l.row_blocks;
  const double v = l.v;
  for (;;) {
    bool converged = false;
    if (!s.swap_pass(e.joint, e.rows, e.floor_ld, e.floor_te, converged)) {
      break;
    }
    if (s.rollback_needed) {
      s.rollback_needed = false;
      if (!s.rollback(e.joint, e.rows, e.fallback_design)) break;
    } else if (converged) {
      if (!s.check_drift(e.joint, e.rows)) break;
      double fresh = kNaN;
      if (a.debug) {
        CrossedSpace check = e.joint_space(e.joint.treatment_of, 0);
        if (check.refresh()) {
          fresh = check.log_det;
          const double gap = std::fabs(e.joint.log_det - fresh);
          if (std::isnan(e.stats.debug_optimum_drift) ||
              gap > e.stats.debug_optimum_drift) {
            e.stats.debug_optimum_drift = gap;
          }
        } else {
          e.stats.debug_optimum_drift = kNaN;
        }
      }
      bool tie_checked = false;
      if (std::fabs(e.joint.log_det - e.optimum_log_det) <= 1e-6) {
        if (!s.refresh_space(e.joint)) break;
        if (!e.optimum_confirmed) {
          if (!s.refresh_space(*optimum_joint)) break;
          e.optimum_confirmed = true;
          e.optimum_log_det = optimum_joint->log_det;
        }
        tie_checked = true;
      }
      if (e.joint.log_det > e.optimum_log_det + 1e-10) {
        const int cp = s.checkpoint(e.joint, e.rows);
        if (cp == 2) break;
        if (cp == 1) {
          if (!s.rollback(e.joint, e.rows, e.fallback_design)) break;
          if (e.stopped()) break;
          continue;
        }
        if (a.debug) {
          if (!(fresh > previous_fresh + 1e-10)) {
            e.stats.debug_false_records += 1;
          }
          previous_fresh = fresh;
        }
        e.optimum_log_det = e.joint.log_det;
        e.optimum_design = e.joint.treatment_of;
        optimum_joint = e.joint;
        optimum_rows = e.rows;
        e.optimum_confirmed = tie_checked;
        if (s.variant == kNoConfirmations) {
          if (!e.stopped() && e.budget.work(l.n + s.row_refresh_cost)) {
            const RowScores rs = row_scores(l, e.optimum_design);
            if (meets_row_floors(rs, s.row_d_floor, s.row_a_floor)) {
              e.row_safe_design = e.optimum_design;
            }
          }
          if (e.stopped()) break;
        }
        stall = 0;
      } else {
        stall += 1;
        if (stall >= a.stall_limit) break;
        // A local optimum whose log-determinant is not finite was never
        // recorded, so there is nothing to restart from.
        if (!optimum_joint) break;
        if (!e.budget.work((c + v) * c + (b + v) * b)) break;
        e.joint = *optimum_joint;
        e.rows = *optimum_rows;
        s.pending = 0;
      }
      if (!s.kick(e.joint, e.rows, a.kicks)) break;
    }
    if (e.stopped()) break;
  }
}

// Picks the final design among the current one and the best optimum, and
// tests it against the row floors, falling back to a row-safe design.
// The row scores of a design the engine ends with, counted and charged as
// one refresh of the row space to the finishing work.
RowScores charged_row_scores(Engine& e, const std::vector<int>& design) {
  const RowScores scores = row_scores(e.layout, design);
  e.stats.scoring_row += 1;
  e.finish_work += e.rows.refresh_work();
  return scores;
}

void finish(Engine& e) {
  const CrossedLayout& l = e.layout;
  e.end_seconds = e.budget.elapsed_seconds();
  e.stage_ended = true;

  double current = kNaN;
  bool fresh_needed = true;
  if (e.tf) {
    e.finish_work = (6.0 * l.n + 3.0 * e.c) * e.c;
    if (e.joint.drift() * std::max(e.joint.max_diag(), 1.0) <=
            kDriftTolerance &&
        e.joint.drift_cache() <= kDriftTolerance) {
      current = e.joint.log_det;
      e.end_alarm = false;
      fresh_needed = false;
    } else {
      e.end_alarm = true;
    }
  } else {
    e.end_alarm = false;
    e.finish_work = 0;
  }
  if (fresh_needed) {
    CrossedSpace check = e.joint_space(e.joint.treatment_of, 0);
    current = check.refresh() ? check.log_det : kMinusInfinity;
    e.stats.scoring_joint += 1;
    e.finish_work += check.refresh_work();
  }

  double margin = 1e-6;
  if (e.optimum_confirmed) margin = (!e.tf || e.end_alarm) ? 1e-10 : 1e-6;
  if (!e.optimum_design.empty() &&
      (current <= e.optimum_log_det + margin || std::isnan(current))) {
    e.final_design = e.optimum_design;
  } else if (std::isfinite(current)) {
    e.final_design = e.joint.treatment_of;
  }
  if (e.checkpoints_set_up) e.row_safe_design = e.search.best_design;

  const RowScores first = charged_row_scores(e, e.final_design);
  if (meets_row_floors(first, e.floor_d, e.floor_a)) {
    e.floor_fallback = kFloorsMet;
    e.final_rows_known = true;
    e.final_rows = first;
  } else {
    e.final_design =
        e.row_safe_design.empty() ? e.fallback_design : e.row_safe_design;
    const RowScores second = charged_row_scores(e, e.final_design);
    if (meets_row_floors(second, e.floor_d, e.floor_a)) {
      e.final_rows_known = true;
      e.final_rows = second;
    } else {
      e.final_design = e.fallback_design;
    }
    e.floor_fallback = kFloorReplaced;
  }
  e.give_random_state();
}

bool final_rank(Engine& e, const CrossedSpace& space) {
  if (e.tf) {
    bool refreshed = false;
    const bool full = space.full_rank_refreshed(refreshed);
    if (refreshed) e.finish_work += space.factor_work();
    return full;
  }
  e.finish_work += space.factor_work();
  return space.full_rank();
}

CrossedResult final_scoring(Engine& e) {
  const CrossedLayout& l = e.layout;
  if (!e.stage_ended) e.end_seconds = e.budget.elapsed_seconds();

  CrossedSpace scored = e.joint_space(e.final_design, 0);
  e.stats.scoring_joint += 1;
  e.finish_work += scored.refresh_work();
  bool ok = scored.refresh();
  bool full = ok && final_rank(e, scored);
  if (e.searches_done == 1 && !full) {
    e.final_design = e.fallback_design;
    e.final_rows_known = false;
    scored = e.joint_space(e.final_design, 0);
    e.stats.scoring_joint += 1;
    e.finish_work += scored.refresh_work();
    ok = scored.refresh();
    full = ok && final_rank(e, scored);
  }
  RowScores rs;
  if (e.tf && e.final_rows_known) {
    rs = e.final_rows;
  } else {
    rs = charged_row_scores(e, e.final_design);
  }

  CrossedResult out;
  out.treatments.resize(static_cast<size_t>(l.n));
  out.blocks.resize(static_cast<size_t>(l.n));
  for (size_t p = 0; p < static_cast<size_t>(l.n); ++p) {
    out.treatments[p] = e.final_design[p] + 1;
    out.blocks[p] = l.row_block_of[p] + 1;
  }
  if (full) {
    out.log_det = scored.log_det;
    out.d_efficiency = scored.d_efficiency();
    out.a_efficiency = scored.a_efficiency();
  }
  out.full_rank = full;
  if (rs.refreshed) {
    out.row_d = rs.d_efficiency;
    out.row_a = rs.a_efficiency;
  }
  if (e.stopped()) {
    out.stop_reason = e.budget.stop_reason;
  } else {
    out.stop_reason = e.searches_done == 1 ? kCompleted : kNothingFound;
  }
  out.evaluations = e.budget.evaluations;
  out.searches_done = e.searches_done;
  out.work_capped = e.budget.capped;
  out.floor_fallback = e.floor_fallback;
  out.repair_status = e.repair_status;
  out.repair_log_det_start = e.repair_ld_start;
  out.repair_log_det = e.repair_ld;
  out.end_alarm = e.end_alarm;
  out.finish_work = e.finish_work;
  if (e.has_floors) {
    out.floor_d = e.floor_d;
    out.floor_a = e.floor_a;
    out.floor_diag = e.floor_diag;
  }
  return out;
}

}  // namespace

CrossedResult crossed_engine(const CrossedEngineArgs& a) {
  CrossedLayout layout =
      build_crossed_layout(a.v, a.r, a.b, a.block_of, a.column_of);
  layout.allow_treatment_form = a.allow_treatment_form;
  // The block driver checks the length; a direct caller gets the same word.
  if (a.start.size() != static_cast<size_t>(layout.n)) {
    input_error("Crossed mode needs a `start` of one treatment per plot.");
  }
  check_replicates(a.start, a.v, a.r,
                   "Every replicate of `start` must hold each treatment once.");

  CrossedSpace joint(layout.v, layout.r, layout.label_count, 2,
                     layout.plot_labels, a.start, 0,
                     layout.allow_treatment_form);
  CrossedSpace rows(layout.v, layout.r, layout.row_blocks, 1, layout.row_labels,
                    a.start, 0, layout.allow_treatment_form);
  const bool tf = joint.treatment_form;
  const double n = layout.n;
  const double r = layout.r;
  const double b = layout.row_blocks;
  const double c = layout.label_count;

  // Work set aside for the finish, which is not charged as it goes.
  const double reserve =
      tf ? (6 * n + 3 * c) * c + joint.refresh_work() + joint.factor_work() +
               rows.refresh_work()
         : 5 * joint.refresh_work() + 3 * rows.refresh_work();
  Budget budget(a.max_evaluations, a.time_limit, a.work_cap - reserve,
                a.evaluation_cost, a.strict);
  CrossedStats stats;
  stats.debug = a.debug;
  CrossedSearch search(layout, budget, stats, a.check_interval, a.variant,
                       a.evaluation_cost, joint, rows);
  Engine e(a, layout, joint, rows, budget, stats, search);

  budget.charge(tf ? joint.refresh_work() + rows.refresh_work()
                   : 2 * ((4 * n * r + c * c * c) + 2 * n * c) +
                         ((b * b * b + r * n) + n * b));
  const bool joint_ok = joint.refresh();
  if (joint_ok) {
    e.start_full_rank = check_full_rank(joint, tf, budget);
  }
  e.rows_ok = rows.refresh();
  stats.refreshes += (joint_ok ? 1 : 0) + (e.rows_ok ? 1 : 0);
  stats.scoring_joint += 1;
  stats.scoring_row += 1;

  const double start_work = budget.effective_work();
  const double start_seconds = budget.elapsed_seconds();
  const std::optional<double> start_trace =
      joint_ok ? std::optional<double>(joint.trace()) : std::nullopt;
  const double start_joint_d = e.start_full_rank ? joint.d_efficiency() : 0;

  floor_step(e);
  e.fallback_design = a.start;
  e.final_design = a.start;

  if (!e.start_full_rank) {
    if (repair_stage(e) == Next::kSearch) {
      search_stage(e);
      finish(e);
    }
  } else if (e.rows_ok && !e.stopped()) {
    search_stage(e);
    finish(e);
  }

  CrossedResult out = final_scoring(e);
  out.stats = stats;
  out.work =
      (a.evaluation_cost * budget.evaluations + budget.work_spent) + reserve;
  out.treatment_form = tf;
  out.start_full_rank = e.start_full_rank;
  out.start_trace = start_trace;
  out.start_joint_d = start_joint_d;
  out.start_work = start_work;
  out.finish_charged = reserve;
  out.start_seconds = start_seconds;
  out.finish_seconds = budget.elapsed_seconds() - e.end_seconds;
  return out;
}

}  // namespace trellbix
