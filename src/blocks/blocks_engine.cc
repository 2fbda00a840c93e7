// The block search driver: validates a call, builds the layout for its mode,
// runs the searches under one budget and one record, balances the best design
// of a plain layout and measures it afresh. Also the scoring of a given
// resolvable design, which shares the layout and the information state.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "blocks/blocks_engine.h"

#include <climits>
#include <cstddef>
#include <cstdint>

#include "blocks/block_layout.h"
#include "blocks/block_search.h"
#include "blocks/block_space.h"
#include "support/budget.h"
#include "support/r_services.h"

namespace trellbix {

namespace {

// Sizes below 1 would divide by zero in the layouts and leave the searches
// nothing to scan; they never get that far.
void check_sizes(int v, int min_v, int r, int b) {
  if (v < min_v) {
    input_error(min_v == 2 ? "`v` must be at least 2."
                           : "`v` must be at least 1.");
  }
  if (r < 1) input_error("`r` must be at least 1.");
  if (b < 1) input_error("`b` must be at least 1.");
  if (static_cast<std::int64_t>(v) * r > INT_MAX) {
    input_error("`v` times `r` must not exceed the largest integer.");
  }
  // A block without plots carries no information and breaks the efficiency
  // formulas.
  if (b > v * r) input_error("`b` must not exceed the number of plots v r.");
}

// The 0-based design of a 1-based start, checked so that no treatment outside
// 0 .. v - 1 reaches the incidence counts, and that every treatment keeps the
// replication the information state relies on.
std::vector<int> checked_start(const std::vector<int>& start, int v, int r) {
  std::vector<int> design(start.size());
  for (std::size_t i = 0; i < start.size(); ++i) {
    const int t = start[i];
    if (t < 1 || t > v) input_error("`start` must hold treatments 1 .. v.");
    design[i] = t - 1;
  }
  std::vector<int> count(static_cast<std::size_t>(v), 0);
  for (int t : design) count[static_cast<std::size_t>(t)] += 1;
  for (int c : count) {
    if (c != r) input_error("`start` must hold each treatment r times.");
  }
  return design;
}

bool treatment_form_applies(const BlocksEngineArgs& a, const BlockLayout& l) {
  return (a.options & 1) != 0 && l.n % l.b == 0 &&
         (a.mode == kResolvableBlocks || a.mode == kRowsWithinColumns ||
          a.mode == kSegmentedBlocks) &&
         l.v < l.b;
}

}  // namespace

BlocksEngineResult run_blocks_engine(const BlocksEngineArgs& a) {
  if (static_cast<unsigned>(a.mode) > 4u) {
    input_error("`mode` must be 0, 1, 2, 3 or 4.");
  }
  if (static_cast<unsigned>(a.options) > 3u) {
    input_error("`options` must be 0, 1, 2 or 3.");
  }
  if (a.mode == kCrossed) {
    if (static_cast<std::int64_t>(a.start.size()) !=
        static_cast<std::int64_t>(a.v) * a.r) {
      input_error("Crossed mode needs a `start` of one treatment per plot.");
    }
    input_error("Crossed designs are not available in this version.");
  }
  check_sizes(a.v, 1, a.r, a.b);
  if (a.check_interval < 1) input_error("`check_interval` must be at least 1.");

  BlockLayout layout;
  if (a.mode == kRowsWithinColumns) {
    layout = rows_within_columns_layout(a.v, a.r, a.b, a.column_of);
    layout.treatment_form = treatment_form_applies(a, layout);
    if (a.start.empty()) input_error("Rows within columns needs a `start`.");
  } else if (a.mode == kSegmentedBlocks) {
    layout = segmented_layout(a.v, a.r, a.b, a.block_of, a.segment_of);
    layout.treatment_form = treatment_form_applies(a, layout);
    if (a.start.empty()) input_error("Segmented blocks need a `start`.");
  } else {
    layout = plain_layout(a.v, a.r, a.b, a.mode != kPlainBlocks);
    layout.treatment_form = treatment_form_applies(a, layout);
  }

  Budget budget(a.max_evaluations, a.time_limit, a.work_cap, a.evaluation_cost,
                (a.options & 2) != 0);
  SearchRecord record;
  record.debug = a.debug;

  std::vector<int> start;
  int search_count = a.searches;
  if (!a.start.empty()) {
    if (a.start.size() != static_cast<std::size_t>(layout.n)) {
      input_error("`start` must hold one treatment per plot.");
    }
    start = checked_start(a.start, a.v, a.r);
    random_state_get();
    if (a.mode != kSegmentedBlocks) search_count = 1;
  } else {
    random_state_get();
    if (a.mode == kPlainBlocks) start = lattice_start(layout);
  }

  const std::vector<int> none;
  int searches_done = 0;
  for (int s = 0; s < search_count; ++s) {
    if (budget.stop_reason != kRunning) break;
    const bool from_start = (s == 0 || a.mode == kSegmentedBlocks);
    run_block_search(layout, a.kicks, a.stall_limit, a.check_interval, budget,
                     record, from_start ? start : none);
    searches_done += 1;
  }
  random_state_put();

  BlocksEngineResult result;
  result.has_design = !record.best_design.empty();
  if (budget.stop_reason != kRunning) {
    result.stop_reason = budget.stop_reason;
  } else {
    result.stop_reason = result.has_design ? kCompleted : kNothingFound;
  }
  if (a.mode == kPlainBlocks && result.has_design) {
    result.even_repairs = balance_design(layout, record.best_design);
  }

  if (result.has_design) {
    BlockSpace space(layout.v, layout.b, layout.r,
                     incidence_counts(layout, record.best_design));
    space.use_dot8 = (a.mode != kPlainBlocks);
    if (layout.treatment_form) space.enable_treatment_form();
    if (space.refresh()) {
      result.measured = true;
      result.log_det = space.log_det;
      result.d_efficiency = space.d_efficiency();
      result.a_efficiency = a.mode == kPlainBlocks
                                ? space.a_efficiency()
                                : space.a_efficiency_equal_sizes();
    }
    result.treatments.resize(record.best_design.size());
    for (std::size_t i = 0; i < record.best_design.size(); ++i) {
      result.treatments[i] = record.best_design[i] + 1;
    }
  }

  result.blocks.resize(layout.block_of.size());
  for (std::size_t i = 0; i < layout.block_of.size(); ++i) {
    result.blocks[i] = layout.block_of[i] + 1;
  }
  result.evaluations = budget.evaluations;
  result.searches_done = searches_done;
  result.refreshes = record.refreshes;
  result.drift_events = record.drift_events;
  result.repairs = record.repairs;
  result.work = budget.effective_work();
  result.work_capped = budget.capped;
  result.debug = a.debug;
  result.debug_max_error = record.debug_max_error;
  result.treatment_form = layout.treatment_form;
  return result;
}

ResolvableScore score_resolvable(int v, int r, int b,
                                 const std::vector<int>& start) {
  check_sizes(v, 2, r, b);
  const BlockLayout layout = plain_layout(v, r, b, true);
  if (start.size() != static_cast<std::size_t>(layout.n)) {
    input_error("`start` must hold one treatment per plot.");
  }
  const std::vector<int> design = checked_start(start, v, r);

  BlockSpace space(v, b, r, incidence_counts(layout, design));
  space.use_dot8 = true;
  ResolvableScore score;
  if (space.refresh()) {
    score.connected = true;
    score.d_efficiency = space.d_efficiency();
    // The equal-size formula reads the size of block 0 for every block; when
    // the blocks differ in size only the general computation is right.
    score.a_efficiency = (layout.n % b == 0) ? space.a_efficiency_equal_sizes()
                                             : space.a_efficiency();
  }
  return score;
}

}  // namespace trellbix
