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

#include "support/design_checks.h"
#include "support/r_services.h"
#include "support/random_state.h"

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
// Seconds past the time limit that the finish and the final scoring may
// still take: they make the result usable, and at large orders each of
// their factorisations takes seconds. Once over, the result keeps its
// design unscored; and a factorisation that could not end within what is
// left of them is not begun (Pacer::may_begin), so that a large call out of
// time returns at once instead of spending the grace on work it throws
// away.
constexpr double kScoringGrace = 1.0;

std::optional<double> finite_or_none(double x) {
  if (std::isfinite(x)) return x;
  return std::nullopt;
}

// The call as the engine runs it: replications that are all equal make the
// equireplicate call with that r.
CrossedEngineArgs normalised(const CrossedEngineArgs& args) {
  CrossedEngineArgs out = args;
  if (out.replication.empty()) return out;
  if (out.replication.size() != static_cast<size_t>(out.v)) {
    input_error("`r` must give one replication for each of the v treatments.");
  }
  bool equal = true;
  for (int rt : out.replication) equal = equal && rt == out.replication[0];
  if (equal && out.replication[0] >= 1) {
    out.r = out.replication[0];
    out.replication.clear();
  }
  return out;
}

// A start or floor design of the layout: each replicate holding every
// treatment once, or with replications of their own every treatment as
// often as its replication.
void check_design_counts(const CrossedLayout& layout,
                         const std::vector<int>& design, const char* name) {
  if (layout.replication.empty()) {
    check_replicates(design, layout.v, layout.r, name);
  } else {
    check_replication_counts(design, layout.replication, name);
  }
}

// The engine's variables beside its objects, shared by the stages.
struct Engine {
  const CrossedEngineArgs& args;
  const CrossedLayout& layout;
  CrossedSpace& joint;
  CrossedSpace& rows;
  Budget& budget;
  SearchCounters& counters;
  CrossedStats& stats;
  CrossedSearch& search;
  bool tf = false;  // the joint space works in treatment form
  int c = 0;        // joint labels
  // Paces the refreshes and factorisations of the finish and the final
  // scoring: once it stops, the rest of them are skipped.
  Pacer scoring;

  Engine(const CrossedEngineArgs& args_, const CrossedLayout& layout_,
         CrossedSpace& joint_, CrossedSpace& rows_, Budget& budget_,
         SearchCounters& counters_, CrossedStats& stats_,
         CrossedSearch& search_)
      : args(args_),
        layout(layout_),
        joint(joint_),
        rows(rows_),
        budget(budget_),
        counters(counters_),
        stats(stats_),
        search(search_),
        tf(joint_.treatment_form),
        c(layout_.label_count),
        scoring(&budget_, kScoringGrace) {}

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
  // R's random state, taken at the first stage that draws (the repair or the
  // search) and handed back before the final scoring, which draws nothing;
  // a call that leaves by an interrupt or an error hands nothing back.
  std::optional<RandomStateGuard> random_state;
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
    if (!random_state) random_state.emplace();
  }
  void give_back_random_state() {
    if (random_state) random_state->release();
  }

  // The spaces of a design, built under `pacer`: at large sizes taking
  // their matrices alone runs for seconds.
  CrossedSpace joint_space(const std::vector<int>& design, double ridge,
                           Pacer* pacer) const {
    return joint_space_of(layout, design, ridge, pacer);
  }
  CrossedSpace row_space(const std::vector<int>& design, Pacer* pacer) const {
    return row_space_of(layout, design, pacer);
  }
};

void set_floors(Engine& engine, const CrossedSpace& s) {
  engine.has_floors = true;
  engine.floor_d = s.d_efficiency();
  engine.floor_a = s.a_efficiency();
  engine.floor_ld = s.log_det;
  engine.floor_te =
      ((s.trace() - engine.layout.row_blocks) + engine.layout.v) - 1;
  engine.floor_diag = s.max_diag();
  engine.search.row_d_floor = engine.floor_d;
  engine.search.row_a_floor = engine.floor_a;
}

// The floor design, when given, must be a design of the layout, and the start
// must meet its row floors; without one the start's rows are the floor.
void floor_step(Engine& engine) {
  const std::vector<int>& floor = engine.args.floor_design;
  if (floor.empty()) {
    if (engine.rows_ok) set_floors(engine, engine.rows);
    return;
  }
  if (floor.size() != static_cast<size_t>(engine.layout.n)) {
    input_error("The floor design must give one treatment per plot.");
  }
  check_design_counts(engine.layout, floor, "floor");
  // Out of time in the set-up, the start cannot be held to the floors: the
  // call ends with it, unsearched.
  if (engine.stopped()) return;
  Pacer pacer(&engine.budget);
  CrossedSpace floor_rows = engine.row_space(floor, &pacer);
  const bool floor_ok = floor_rows.refresh(&pacer);
  if (pacer.stopped()) return;
  if (!floor_ok || !engine.rows_ok ||
      !(engine.rows.d_efficiency() >= floor_rows.d_efficiency()) ||
      !(engine.rows.a_efficiency() >= floor_rows.a_efficiency())) {
    input_error("The start must meet the Row floors of the floor design.");
  }
  set_floors(engine, floor_rows);
}

enum class Next { kFinalScoring, kSearch };

Next repair_stage(Engine& engine) {
  if (!engine.rows_ok) {
    engine.repair_status = engine.stopped() ? kRepairStopped : kRepairFailed;
    return Next::kFinalScoring;
  }
  if (engine.stopped()) {
    engine.repair_status = kRepairStopped;
    return Next::kFinalScoring;
  }
  // The building of the stage's space, its refreshes and factorisations
  // answer the time limit and interrupts while they run; once the time is
  // up they are skipped.
  Pacer pacer(&engine.budget);
  CrossedSpace scratch =
      engine.joint_space(engine.args.start, kRepairRidge, &pacer);
  if (!engine.budget.work(scratch.refresh_work()) || !scratch.refresh(&pacer)) {
    engine.repair_status = engine.stopped() ? kRepairStopped : kRepairFailed;
    return Next::kFinalScoring;
  }
  engine.counters.refreshes += 1;
  double ld_start = kNaN;
  if (!engine.tf &&
      !scratch.log_det_of(scratch.treatment_labels, ld_start, &pacer)) {
    ld_start = kNaN;
  }

  engine.take_random_state();
  bool found = false;
  engine.search.repair(scratch, engine.rows, engine.floor_ld, engine.floor_te,
                       found);

  if (engine.tf) {
    engine.repair_ld_start = finite_or_none(engine.search.repair_log_det_start);
    engine.repair_ld = finite_or_none(engine.search.repair_log_det);
  } else {
    double ld = kNaN;
    Pacer measure(&engine.budget);
    if (!scratch.log_det_of(scratch.treatment_labels, ld, &measure)) ld = kNaN;
    engine.repair_ld_start = finite_or_none(ld_start);
    engine.repair_ld = finite_or_none(ld);
  }

  if (engine.stopped()) {
    engine.floor_fallback = kFloorsMet;
    engine.repair_status = kRepairStopped;
    return Next::kFinalScoring;
  }
  if (!engine.tf || engine.search.variant == kNoConfirmations) {
    bool passes = false;
    if (engine.budget.work(engine.layout.n + engine.search.row_refresh_cost)) {
      const RowScores s = row_scores(engine.layout, scratch.treatment_of);
      passes = meets_row_floors(s, engine.search.row_d_floor,
                                engine.search.row_a_floor);
    }
    if (engine.stopped() || !passes) {
      engine.floor_fallback =
          (found && !engine.stopped()) ? kRepairFailedFloors : kFloorsMet;
      engine.repair_status = engine.stopped() ? kRepairStopped : kRepairFailed;
      return Next::kFinalScoring;
    }
  }
  if (!found) {
    engine.final_design = scratch.treatment_of;
    engine.repair_status = engine.stopped() ? kRepairStopped : kRepairFailed;
    return Next::kFinalScoring;
  }

  // Adopt the repaired design: rebuild the engine's spaces on it without the
  // ridge. In treatment form the row space has followed every repair swap.
  engine.final_design = scratch.treatment_of;
  bool rebuilt = false;
  if (engine.tf) {
    if (engine.budget.work(engine.joint.refresh_work())) {
      Pacer rebuild(&engine.budget);
      engine.joint = engine.joint_space(engine.final_design, 0, &rebuild);
      engine.stats.scoring_joint += 1;
      rebuilt = engine.joint.refresh(&rebuild) &&
                check_full_rank(engine.joint, true, engine.budget);
    }
  } else {
    const double n = engine.layout.n;
    const double r = engine.layout.r;
    const double b = engine.layout.row_blocks;
    const double c = engine.c;
    if (engine.budget.work(2 * (c * c * c + 4 * n * r + 2 * n * c) +
                           (b * b * b + r * n + b * n))) {
      Pacer rebuild(&engine.budget);
      engine.joint = engine.joint_space(engine.final_design, 0, &rebuild);
      engine.rows = engine.row_space(engine.final_design, &rebuild);
      rebuilt = engine.joint.refresh(&rebuild) &&
                engine.joint.full_rank(&rebuild) &&
                engine.rows.refresh(&rebuild);
    }
  }
  if (!rebuilt) {
    engine.floor_fallback = kFloorsMet;
    engine.repair_status = kRepaired;
    return Next::kFinalScoring;
  }
  engine.counters.refreshes += engine.tf ? 1 : 2;
  engine.fallback_design = engine.final_design;
  engine.repair_status = kRepaired;
  if (engine.stopped()) {
    return Next::kFinalScoring;
  }
  return Next::kSearch;
}

// Copies the engine's spaces into the copies of the best optimum (made
// empty the first time), a slice at a time under the budget: at large sizes
// they are gigabytes. False once the budget stops the copying.
bool keep_copies(Engine& engine, std::optional<CrossedSpace>& joint,
                 std::optional<CrossedSpace>& rows) {
  const std::vector<int> none;
  if (!joint) joint.emplace(0, 0, 0, 2, none, none, 0, false);
  if (!rows) rows.emplace(0, 0, 0, 1, none, none, 0, false);
  Pacer pacer(&engine.budget);
  return copy_state(engine.joint, *joint, &pacer) &&
         copy_state(engine.rows, *rows, &pacer);
}

// The iterated local search: passes to a local optimum, the best optimum kept
// as copies of both spaces, restarts from it, kicks in between.
void search_stage(Engine& engine) {
  const CrossedEngineArgs& args = engine.args;
  const CrossedLayout& layout = engine.layout;
  CrossedSearch& s = engine.search;
  if (!(args.limits.max_evaluations >= 1)) engine.budget.count_evaluations(1);
  engine.take_random_state();
  engine.searches_done = 1;

  if (engine.tf && s.variant != kNoConfirmations &&
      s.variant != kNoCheckpoints) {
    engine.checkpoints_set_up = true;
    s.checkpointing = true;
    s.best_log_det = engine.joint.log_det;
    const double sd = std::max(engine.floor_diag / 10, 1.0);
    const double sl = std::max(std::fabs(engine.floor_ld) / 1000, 1.0);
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

  engine.optimum_design.clear();
  engine.row_safe_design.clear();
  if (engine.stopped()) return;

  std::optional<CrossedSpace> optimum_joint;
  std::optional<CrossedSpace> optimum_rows;
  double previous_fresh = kMinusInfinity;
  int stall = 0;
  const double c = engine.c;
  const double b = layout.row_blocks;
  const double v = layout.v;
  for (;;) {
    bool converged = false;
    if (!s.swap_pass(engine.joint, engine.rows, engine.floor_ld,
                     engine.floor_te, converged)) {
      break;
    }
    if (s.rollback_needed) {
      s.rollback_needed = false;
      if (!s.rollback(engine.joint, engine.rows, engine.fallback_design)) break;
    } else if (converged) {
      if (!s.check_drift(engine.joint, engine.rows)) break;
      double fresh = kNaN;
      if (args.debug) {
        CrossedSpace check =
            engine.joint_space(engine.joint.treatment_of, 0, nullptr);
        if (check.refresh()) {
          fresh = check.log_det;
          const double gap = std::fabs(engine.joint.log_det - fresh);
          if (std::isnan(engine.stats.debug_optimum_drift) ||
              gap > engine.stats.debug_optimum_drift) {
            engine.stats.debug_optimum_drift = gap;
          }
        } else {
          engine.stats.debug_optimum_drift = kNaN;
        }
      }
      bool tie_checked = false;
      if (std::fabs(engine.joint.log_det - engine.optimum_log_det) <= 1e-6) {
        if (!s.refresh_space(engine.joint)) break;
        if (!engine.optimum_confirmed) {
          if (!s.refresh_space(*optimum_joint)) break;
          engine.optimum_confirmed = true;
          engine.optimum_log_det = optimum_joint->log_det;
        }
        tie_checked = true;
      }
      if (engine.joint.log_det > engine.optimum_log_det + 1e-10) {
        const int cp = s.checkpoint(engine.joint, engine.rows);
        if (cp == 2) break;
        if (cp == 1) {
          if (!s.rollback(engine.joint, engine.rows, engine.fallback_design))
            break;
          if (engine.stopped()) break;
          continue;
        }
        if (args.debug) {
          if (!(fresh > previous_fresh + 1e-10)) {
            engine.stats.debug_false_records += 1;
          }
          previous_fresh = fresh;
        }
        engine.optimum_log_det = engine.joint.log_det;
        engine.optimum_design = engine.joint.treatment_of;
        if (!keep_copies(engine, optimum_joint, optimum_rows)) {
          // Stopped while copying: the design is kept, the copies are not.
          optimum_joint.reset();
          optimum_rows.reset();
          break;
        }
        engine.optimum_confirmed = tie_checked;
        if (s.variant == kNoConfirmations) {
          if (!engine.stopped() &&
              engine.budget.work(layout.n + s.row_refresh_cost)) {
            const RowScores rs = row_scores(layout, engine.optimum_design);
            if (meets_row_floors(rs, s.row_d_floor, s.row_a_floor)) {
              engine.row_safe_design = engine.optimum_design;
            }
          }
          if (engine.stopped()) break;
        }
        stall = 0;
      } else {
        stall += 1;
        if (stall >= args.stall_limit) break;
        // A local optimum whose log-determinant is not finite was never
        // recorded, so there is nothing to restart from.
        if (!optimum_joint) break;
        if (!engine.budget.work((c + v) * c + (b + v) * b)) break;
        Pacer restart(&engine.budget);
        if (!copy_state(*optimum_joint, engine.joint, &restart) ||
            !copy_state(*optimum_rows, engine.rows, &restart)) {
          // Stopped while copying: the spaces hold the optimum's design
          // but not its tables, so the finish measures it afresh.
          engine.joint.give_up_construction();
          engine.rows.give_up_construction();
          break;
        }
        s.pending = 0;
      }
      if (!s.kick(engine.joint, engine.rows, args.kicks)) break;
    }
    if (engine.stopped()) break;
  }
}

// The row scores of a design the engine ends with, counted and charged as
// one refresh of the row space to the finishing work.
RowScores charged_row_scores(Engine& engine, const std::vector<int>& design) {
  engine.scoring.may_begin(engine.rows.refresh_work());
  const RowScores scores = row_scores(engine.layout, design, &engine.scoring);
  engine.stats.scoring_row += 1;
  engine.finish_work += engine.rows.refresh_work();
  return scores;
}

// Picks the final design among the current one and the best optimum, and
// tests it against the row floors, falling back to a row-safe design.
void finish(Engine& engine) {
  const CrossedLayout& layout = engine.layout;
  engine.end_seconds = engine.budget.elapsed_seconds();
  engine.stage_ended = true;

  double current = kNaN;
  bool fresh_needed = true;
  if (engine.tf) {
    engine.finish_work = (6.0 * layout.n + 3.0 * engine.c) * engine.c;
    // A joint space whose building a stop cut short holds nothing to read:
    // its design is measured afresh.
    if (engine.joint.whole() &&
        engine.joint.drift() * std::max(engine.joint.max_diag(), 1.0) <=
            kDriftTolerance &&
        engine.joint.drift_cache() <= kDriftTolerance) {
      current = engine.joint.log_det;
      engine.end_alarm = false;
      fresh_needed = false;
    } else {
      engine.end_alarm = true;
    }
  } else {
    engine.end_alarm = false;
    engine.finish_work = 0;
  }
  if (fresh_needed) {
    engine.scoring.may_begin(engine.joint.refresh_work());
    CrossedSpace check =
        engine.joint_space(engine.joint.treatment_of, 0, &engine.scoring);
    current = check.refresh(&engine.scoring) ? check.log_det : kMinusInfinity;
    engine.stats.scoring_joint += 1;
    engine.finish_work += check.refresh_work();
  }

  double margin = 1e-6;
  if (engine.optimum_confirmed)
    margin = (!engine.tf || engine.end_alarm) ? 1e-10 : 1e-6;
  if (!engine.optimum_design.empty() &&
      (current <= engine.optimum_log_det + margin || std::isnan(current))) {
    engine.final_design = engine.optimum_design;
  } else if (std::isfinite(current)) {
    engine.final_design = engine.joint.treatment_of;
  }
  if (engine.checkpoints_set_up)
    engine.row_safe_design = engine.search.best_design;

  const RowScores first = charged_row_scores(engine, engine.final_design);
  if (meets_row_floors(first, engine.floor_d, engine.floor_a)) {
    engine.floor_fallback = kFloorsMet;
    engine.final_rows_known = true;
    engine.final_rows = first;
  } else {
    engine.final_design = engine.row_safe_design.empty()
                              ? engine.fallback_design
                              : engine.row_safe_design;
    const RowScores second = charged_row_scores(engine, engine.final_design);
    if (meets_row_floors(second, engine.floor_d, engine.floor_a)) {
      engine.final_rows_known = true;
      engine.final_rows = second;
    } else {
      engine.final_design = engine.fallback_design;
    }
    engine.floor_fallback = kFloorReplaced;
  }
}

bool final_rank(Engine& engine, const CrossedSpace& space) {
  if (engine.tf) {
    bool refreshed = false;
    const bool full = space.full_rank_refreshed(refreshed, &engine.scoring);
    if (refreshed) engine.finish_work += space.factor_work();
    return full;
  }
  engine.finish_work += space.factor_work();
  return space.full_rank(&engine.scoring);
}

CrossedResult final_scoring(Engine& engine) {
  const CrossedLayout& layout = engine.layout;
  if (!engine.stage_ended) engine.end_seconds = engine.budget.elapsed_seconds();

  // The joint space has the sizes of every space scored here.
  engine.scoring.may_begin(engine.joint.refresh_work());
  CrossedSpace scored =
      engine.joint_space(engine.final_design, 0, &engine.scoring);
  engine.stats.scoring_joint += 1;
  engine.finish_work += scored.refresh_work();
  bool ok = scored.refresh(&engine.scoring);
  bool full = ok && final_rank(engine, scored);
  // A design left unscored for want of time is not thereby singular: it
  // stays, with its efficiencies unknown.
  if (engine.searches_done == 1 && !full && !engine.scoring.stopped()) {
    engine.final_design = engine.fallback_design;
    engine.final_rows_known = false;
    scored = engine.joint_space(engine.final_design, 0, &engine.scoring);
    engine.stats.scoring_joint += 1;
    engine.finish_work += scored.refresh_work();
    ok = scored.refresh(&engine.scoring);
    full = ok && final_rank(engine, scored);
  }
  RowScores rs;
  if (engine.tf && engine.final_rows_known) {
    rs = engine.final_rows;
  } else {
    rs = charged_row_scores(engine, engine.final_design);
  }

  CrossedResult result;
  result.treatments.resize(static_cast<size_t>(layout.n));
  result.blocks.resize(static_cast<size_t>(layout.n));
  for (size_t p = 0; p < static_cast<size_t>(layout.n); ++p) {
    result.treatments[p] = engine.final_design[p] + 1;
    result.blocks[p] = layout.row_block_of[p] + 1;
  }
  if (full) {
    result.log_det = scored.log_det;
    result.d_efficiency = scored.d_efficiency();
    result.a_efficiency = scored.a_efficiency();
  }
  result.full_rank = full;
  if (rs.refreshed) {
    result.row_d = rs.d_efficiency;
    result.row_a = rs.a_efficiency;
  }
  if (engine.stopped()) {
    result.stop_reason = engine.budget.stop_reason;
  } else {
    result.stop_reason = engine.searches_done == 1 ? kCompleted : kNothingFound;
  }
  result.floor_fallback = engine.floor_fallback;
  result.repair_status = engine.repair_status;
  result.repair_log_det_start = engine.repair_ld_start;
  result.repair_log_det = engine.repair_ld;
  result.end_alarm = engine.end_alarm;
  result.finish_work = engine.finish_work;
  if (engine.has_floors) {
    result.floor_d = engine.floor_d;
    result.floor_a = engine.floor_a;
    result.floor_diag = engine.floor_diag;
  }
  return result;
}

}  // namespace

void check_crossed_start(const CrossedEngineArgs& args) {
  if (args.replication.empty()) {
    check_crossed_start(args.v, args.r, args.start.size());
    return;
  }
  std::int64_t n = 0;
  for (int rt : args.replication) n += rt;
  if (static_cast<std::int64_t>(args.start.size()) != n) {
    input_error("Crossed mode needs a `start` of one treatment per plot.");
  }
}

void check_crossed_start(int v, int r, size_t start_size) {
  if (static_cast<std::int64_t>(start_size) !=
      static_cast<std::int64_t>(v) * r) {
    input_error("Crossed mode needs a `start` of one treatment per plot.");
  }
}

double crossed_memory_bytes(const CrossedEngineArgs& args) {
  double n =
      static_cast<double>(args.v > 0 ? args.v : 0) * (args.r > 0 ? args.r : 0);
  // With replications of their own, the plots number their sum; the
  // estimate takes their mean, rounded up, for r.
  double mean_r = args.r;
  if (!args.replication.empty()) {
    n = 0;
    for (int rt : args.replication) n += rt > 0 ? rt : 0;
    mean_r = args.v > 0 ? std::ceil(n / args.v) : 0;
  }
  double columns = 0;
  for (int c : args.column_of) {
    if (c >= 0 && c < n) columns = std::max(columns, c + 1.0);
  }
  return crossed_memory_bytes(args.v, static_cast<int>(mean_r), args.b,
                              columns);
}

double crossed_memory_bytes(int v_in, int r_in, int b_in, double columns) {
  const double v = v_in > 0 ? v_in : 0;
  const double n = v * (r_in > 0 ? r_in : 0);
  const double rows = std::min(b_in > 0 ? static_cast<double>(b_in) : 0, n);
  const auto space = [&](double labels, double per_plot) {
    return 8 * labels * labels + 8 * v * labels + 8 * n * per_plot + 4 * n;
  };
  const double joint = space(rows + columns, 2);
  const double row_space = space(rows, 1);
  return 2 * (joint + row_space) + joint +
         4 * 8 * (rows + columns) * (rows + columns);
}

CrossedResult crossed_engine(const CrossedEngineArgs& given) {
  const CrossedEngineArgs args = normalised(given);
  CrossedLayout layout =
      args.replication.empty()
          ? build_crossed_layout(args.v, args.r, args.b, args.block_of,
                                 args.column_of)
          : build_field_layout(args.replication, args.b, args.block_of,
                               args.column_of);
  layout.allow_treatment_form = args.allow_treatment_form;
  check_crossed_start(args);
  check_design_counts(layout, args.start, "start");

  // The budget's clock starts before the spaces are built: at large sizes
  // taking their matrices runs for seconds, and a call whose time is already
  // spent (the stage before it took it all) builds no more of them than the
  // pacer's first slices. Nothing is charged before the reserve is known.
  Budget budget(args.limits);
  Pacer setup(&budget);
  CrossedSpace joint = joint_space_of(layout, args.start, 0, &setup);
  CrossedSpace rows = row_space_of(layout, args.start, &setup);
  const bool tf = joint.treatment_form;
  const double n = layout.n;
  const double r = layout.r;
  const double b = layout.row_blocks;
  const double c = layout.label_count;

  // Work set aside for the finish, which is not charged as it goes: it comes
  // off the search's work cap.
  const double reserve =
      tf ? (6 * n + 3 * c) * c + joint.refresh_work() + joint.factor_work() +
               rows.refresh_work()
         : 5 * joint.refresh_work() + 3 * rows.refresh_work();
  budget.limits.work_cap -= reserve;
  // One search per call: the bar counts it once the call has scored its
  // design, and redraws its time at the budget's check-ins meanwhile. Opened
  // before R's random state is taken, closed on every way out.
  ProgressReport progress(1, 0, layout.v - 1, ProgressMeasure::kJoint);
  budget.progress = &progress;
  SearchCounters counters;
  CrossedStats stats;
  stats.debug = args.debug;
  CrossedSearch search(layout, budget, counters, stats,
                       args.limits.check_interval, args.variant,
                       args.limits.evaluation_cost, joint, rows);
  Engine engine(args, layout, joint, rows, budget, counters, stats, search);

  budget.charge(tf ? joint.refresh_work() + rows.refresh_work()
                   : 2 * ((4 * n * r + c * c * c) + 2 * n * c) +
                         ((b * b * b + r * n) + n * b));
  // At large orders these take seconds each: they answer the time limit and
  // interrupts, and once the time is up the call goes on to its scoring.
  const bool joint_ok = joint.refresh(&setup);
  if (joint_ok) {
    engine.start_full_rank = check_full_rank(joint, tf, budget);
  }
  engine.rows_ok = rows.refresh(&setup);
  counters.refreshes += (joint_ok ? 1 : 0) + (engine.rows_ok ? 1 : 0);
  stats.scoring_joint += 1;
  stats.scoring_row += 1;

  const double start_work = budget.effective_work();
  const double start_seconds = budget.elapsed_seconds();
  const std::optional<double> start_trace =
      joint_ok ? std::optional<double>(joint.trace()) : std::nullopt;
  const double start_joint_d =
      engine.start_full_rank ? joint.d_efficiency() : 0;

  floor_step(engine);
  engine.fallback_design = args.start;
  engine.final_design = args.start;

  if (!engine.start_full_rank) {
    if (repair_stage(engine) == Next::kSearch) {
      search_stage(engine);
      finish(engine);
    }
  } else if (engine.rows_ok && !engine.stopped()) {
    search_stage(engine);
    finish(engine);
  }

  engine.give_back_random_state();
  CrossedResult result = final_scoring(engine);
  progress.search_done(result.log_det.value_or(kMinusInfinity));
  budget.report(counters);
  counters.work += reserve;
  counters.searches_done = engine.searches_done;
  result.counters = counters;
  result.stats = stats;
  result.treatment_form = tf;
  result.start_full_rank = engine.start_full_rank;
  result.start_trace = start_trace;
  result.start_joint_d = start_joint_d;
  result.start_work = start_work;
  result.finish_charged = reserve;
  result.start_seconds = start_seconds;
  result.finish_seconds = budget.elapsed_seconds() - engine.end_seconds;
  return result;
}

}  // namespace trellbix
