// The crossed search core: the state shared by all moves of a crossed
// (row-column) search and the safeguards that keep its two information
// states honest.
//
// The search raises the D-criterion of the joint design (rows and columns)
// while it keeps the row design at least as good as its floors. It carries two
// CrossedSpace objects over the same design, the joint space and the row
// space, and applies every accepted swap to both. Incremental updates drift,
// so the core checks the drift every check_interval accepted swaps, confirms
// row-changing swaps near the floors by a fresh row score, and in checkpoint
// mode confirms runs of unconfirmed swaps at checkpoints, rolling back to the
// last confirmed design when a checkpoint fails.
//
// Every routine charges its work to the engine's Budget before doing it and
// returns false (or 2 from checkpoint) as soon as the budget refuses; none
// throws to end a search. Random draws happen only in swap_pass, kick and
// repair.
#pragma once

#include <limits>
#include <vector>

#include "crossed/crossed_layout.h"
#include "crossed/crossed_space.h"
#include "support/budget.h"
#include "support/limits.h"

namespace trellbix {

// The counters of a crossed search beside the ones both engines report
// (SearchCounters).
struct CrossedStats {
  double scoring_joint = 0;
  double scoring_row = 0;
  double accepted = 0;
  double row_swaps = 0;
  double row_confirmations = 0;
  double row_checkpoints = 0;
  double row_rollbacks = 0;
  double row_drift_ld = 0;
  double row_drift_sum = 0;
  bool debug = false;
  double debug_bound = 0;
  double debug_false_accepts = 0;
  double debug_state = 0;
  double debug_false_records = 0;
  double debug_optimum_drift = 0;
  double repair_swaps = 0;
  double repair_evaluations = 0;
  double repair_score_error = 0;
};

// m = max(m, x), where a NaN x replaces m: a NaN in a diagnostic must show.
inline void running_max(double& m, double x) {
  if (!(m >= x)) m = x;
}

// Variant codes of the crossed search.
enum CrossedVariant : int {
  kNoConfirmations = 2,      // no fresh row confirmations, no checkpoints
  kNoCheckpoints = 3,        // no checkpoints, even in treatment form
  kCheckpointEverySwap = 4,  // max_pending 1, zero confirmation margins
  kPerturbDrift = 5,         // perturb the inverse before every drift check
  kRefreshEverySwap = 6      // refresh after every accepted swap
};

// ln det W of the space's design built from scratch (ridge 0), or NaN.
double fresh_log_det(const CrossedLayout& layout, const CrossedSpace& space,
                     int labels_per_plot);

// Full rank of the space's design; with use_shortcut, through the inverse's
// trace when that is safe, charging a factorisation when one was needed.
bool check_full_rank(const CrossedSpace& space, bool use_shortcut,
                     Budget& budget);

struct CrossedSearch {
  std::vector<int> order;  // plot order of the current pass
  double repair_log_det_start = std::numeric_limits<double>::quiet_NaN();
  double repair_log_det = std::numeric_limits<double>::quiet_NaN();
  const CrossedLayout* layout = nullptr;
  Budget* budget = nullptr;
  SearchCounters* counters = nullptr;
  CrossedStats* stats = nullptr;
  int check_interval = 1;
  int accepted_since = 0;
  int variant = 0;
  double evaluation_price = 0;
  bool confirm = true;
  // A p-rep design: no swap may put two plots of a treatment in one row or
  // one column, nor swap two plots of one treatment.
  bool spread = false;
  double row_d_floor = 0;
  double row_a_floor = 0;
  double factor_cost = 0;
  double row_refresh_cost = 0;
  std::vector<int> work_design;
  bool checkpointing = false;
  double confirm_margin_ld = 1e-8;
  double confirm_margin_a = 1e-10;
  double drift_limit_ld = 2.5e-9;
  double drift_limit_a = 2.5e-11;
  int max_pending = 256;
  int pending = 0;
  bool refresh_rows = false;
  bool rollback_needed = false;
  double best_log_det = -std::numeric_limits<double>::infinity();
  std::vector<int> best_design;

  // The state of one engine call; joint and rows are the spaces of the start
  // design, which fix the prices of a factorisation and a row score.
  CrossedSearch(const CrossedLayout& layout, Budget& budget,
                SearchCounters& counters, CrossedStats& stats,
                int check_interval, int variant, double evaluation_cost,
                const CrossedSpace& joint, const CrossedSpace& rows);

  // Safeguards (crossed_search.cc).
  bool refresh_space(CrossedSpace& space);
  bool check_drift(CrossedSpace& joint, CrossedSpace& rows);
  bool accept(CrossedSpace& joint, CrossedSpace& rows, int i, int j,
              double ratio, double row_ratio, double scale, double row_scale,
              bool count_false);
  // 0 go on, 1 the row design failed its floors (roll back), 2 stop.
  int checkpoint(CrossedSpace& joint, CrossedSpace& rows);
  bool rollback(CrossedSpace& joint, CrossedSpace& rows,
                const std::vector<int>& fallback);

  // Moves (crossed_moves.cc): a first-improvement pass over the pairs of
  // every replicate, and random swaps within rows.
  bool swap_pass(CrossedSpace& joint, CrossedSpace& rows, double row_floor,
                 double row_ceiling, bool& converged);
  bool kick(CrossedSpace& joint, CrossedSpace& rows, int count);

  // Repair of a rank-deficient joint design (crossed_repair.cc).
  void repair(CrossedSpace& joint, CrossedSpace& rows, double row_floor,
              double row_ceiling, bool& found);

  // Whether plots i and j may swap in a p-rep design: they hold different
  // treatments, not both on one plot each (such a swap only trades names),
  // and neither treatment comes to a row or a column that already holds it.
  bool movable(const CrossedSpace& joint, int i, int j) const;
  // Shared by the pass and the repair: a fresh shuffle of every replicate
  // (of the one field of a p-rep design).
  void shuffle_order();
  // Compares the row space's incremental log-determinant and trace excess
  // with a fresh row score of the same design: records the drift and, under
  // checkpoints, asks for a row refresh when it passes its limits.
  void note_row_drift(double log_det, double trace_excess,
                      const RowScores& fresh);
  // Records the joint design as the best confirmed one when it is better.
  void record_if_better(const CrossedSpace& joint);
  // Whether the budget has stopped the search.
  bool stopped() const;
};

}  // namespace trellbix
