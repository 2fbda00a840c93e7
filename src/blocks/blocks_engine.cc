// The block search driver: validates a call, builds the layout for its mode,
// runs the searches under one budget and one record, balances the best design
// of a plain layout and measures it afresh. Also the scoring of a given
// resolvable design, which shares the layout and the information state.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "blocks/blocks_engine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "blocks/balancing.h"
#include "blocks/block_layout.h"
#include "blocks/block_search.h"
#include "blocks/block_space.h"
#include "blocks/start_designs.h"
#include "support/budget.h"
#include "support/r_services.h"

namespace trellbix {

namespace {

constexpr double kMeasurementGrace = 1.0;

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

// The blocks of a resolvable layout must nest in its replicates: b / r
// blocks of equal size in each replicate of v plots. Blocks that straddle
// replicates make a layout that is not resolvable at all, and the
// equal-size efficiency formulas would misreport it.
void check_resolvable_blocks(int v, int r, int b) {
  if (b % r != 0 || v % (b / r) != 0) {
    input_error(
        "Resolvable blocks need `b` to be r times a divisor of v, so that "
        "every replicate splits into blocks of equal size.");
  }
}

// A design is connected only when its treatment-block graph is, and v + b
// nodes joined by n = v r plots (edges) need n >= v + b - 1. A problem that
// fails this has no connected design at all, and a search would spend its
// whole budget looking for one. The two common cases get their own reason.
void check_connectable(int v, int r, int b) {
  const double n = static_cast<double>(v) * r;
  if (v < 2 || !(n < static_cast<double>(v) + b - 1)) return;
  if (b == v * r) {
    input_error(
        "Blocks of a single plot compare no treatments, so no design is "
        "connected: `b` must be below the number of plots v r.");
  }
  if (r == 1) {
    input_error(
        "With one replicate (`r` = 1) every treatment lies in one block, so "
        "no design with more than one block is connected: `r` must be at "
        "least 2.");
  }
  char text[300];
  std::snprintf(text, sizeof text,
                "No design is connected: joining v treatments and b blocks "
                "takes at least v + b - 1 = %.0f plots, and there are only "
                "v r = %.0f. Use fewer blocks (`b`) or more replicates.",
                static_cast<double>(v) + b - 1, n);
  input_error(text);
}

// Bytes as a short figure for a message.
std::string memory_text(double bytes) {
  char text[64];
  if (bytes >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  } else {
    std::snprintf(text, sizeof text, "%.0f MB", std::ceil(bytes / 1e6));
  }
  return text;
}

void check_memory(double need, double limit,
                  const char* head = "This problem needs about ",
                  const char* middle =
                      " of memory for its b x b information "
                      "matrices, more than the ",
                  const char* tail =
                      " available. Larger blocks, and so a "
                      "smaller `b`, reduce it.") {
  if (!(need > limit)) return;
  const std::string text =
      head + memory_text(need) + middle + memory_text(limit) + tail;
  input_error(text.c_str());
}

// Bytes of a row-by-column search, estimated from the sizes alone before the
// layout is checked: the joint space (row blocks and columns) and the row
// space, their copies at the best optimum, a fresh joint space for a
// confirmation and the temporaries of its refresh (the matrix, the
// inversion's scratch and the copy a large inversion writes to). Out-of-range
// labels are clamped; the layout checks refuse them later.
double crossed_memory_bytes(const BlocksEngineArgs& a) {
  const double v = a.v > 0 ? a.v : 0;
  const double n = v * (a.r > 0 ? a.r : 0);
  double columns = 0;
  for (int c : a.column_of) {
    if (c >= 0 && c < n) columns = std::max(columns, c + 1.0);
  }
  const double rows = std::min(a.b > 0 ? static_cast<double>(a.b) : 0, n);
  const auto space = [&](double labels, double per_plot) {
    return 8 * labels * labels + 8 * v * labels + 8 * n * per_plot + 4 * n;
  };
  const double joint = space(rows + columns, 2);
  const double row_space = space(rows, 1);
  return 2 * (joint + row_space) + joint +
         4 * 8 * (rows + columns) * (rows + columns);
}

// The replicates of v consecutive plots each hold every treatment once: the
// structure that resolvable and rows-within-columns searches keep and rely
// on. The design already holds each treatment r times.
void check_replicates(const std::vector<int>& design, int v, int r) {
  std::vector<int> seen(static_cast<std::size_t>(v), -1);
  for (int a = 0; a < r; ++a) {
    for (int j = 0; j < v; ++j) {
      const std::size_t t =
          static_cast<std::size_t>(design[static_cast<std::size_t>(a) * v + j]);
      if (seen[t] == a) {
        input_error(
            "`start` must hold each treatment once in every replicate.");
      }
      seen[t] = a;
    }
  }
}

// The layout vectors' lengths and the layout's divisibility, checked before
// anything of size n is built (the constructors check them again, with the
// same sentences, as part of their own validation).
void check_layout_vectors(const BlocksEngineArgs& a) {
  const std::size_t n = static_cast<std::size_t>(a.v) * a.r;
  if (a.mode == kRowsWithinColumns &&
      (a.column_of.size() != n || a.b % a.r != 0 || n % a.b != 0)) {
    input_error("`column_of` must give the column of every plot.");
  }
  if (a.mode == kSegmentedBlocks) {
    if (a.block_of.size() != n || a.segment_of.size() != n) {
      input_error(
          "`block_of` and `segment_of` must give the block and segment of "
          "every plot.");
    }
    if (a.b <= 1 || n % a.b != 0) {
      input_error("The plots must divide evenly into the blocks.");
    }
  }
}

bool treatment_form_applies(const BlocksEngineArgs& a) {
  const std::int64_t n = static_cast<std::int64_t>(a.v) * a.r;
  return (a.options & 1) != 0 && n % a.b == 0 &&
         (a.mode == kResolvableBlocks || a.mode == kRowsWithinColumns ||
          a.mode == kSegmentedBlocks) &&
         a.v < a.b;
}

// Bytes of one BlockSpace (its vectors; the scratch of an evaluation is
// O(r + b)).
double space_bytes(double v, double r, double b, bool cache) {
  return 8 * b * b + 4 * b * v + 4 * v * r + 24 * b + 24 * r +
         (cache ? 8 * v * b : 0);
}

// Bytes of the temporaries of one refresh: the matrix being inverted, the
// inversion's scratch (at most the factor and the inverse factor) and the
// copy that a large inversion under a check-in writes to, or in the treatment
// form the v x v system with the same, then the b x v and b x b products.
double refresh_bytes(double v, double r, double b, bool treatment_form) {
  if (!treatment_form) return 4 * 8 * b * b;
  return std::max(4 * 8 * v * v, 8 * v * v + 8 * b * v + 2 * 8 * b * b) +
         4 * v * r + 12 * b;
}

// The part of a D-efficiency that depends on the layout alone, so that the
// progress display turns a log-determinant into one with no pass over the
// blocks: ln(n / b) - sum of ln k over the blocks, summed as BlockSpace does.
double efficiency_offset(const BlockLayout& layout) {
  std::vector<int> sizes(static_cast<std::size_t>(layout.b), 0);
  for (int x : layout.block_of) sizes[static_cast<std::size_t>(x)] += 1;
  double sum_log_k = 0;
  for (int k : sizes) sum_log_k += std::log(k);
  return std::log(static_cast<double>(layout.n) / layout.b) - sum_log_k;
}

}  // namespace

double search_memory_bytes(int v_in, int r_in, int b_in, int mode,
                           bool treatment_form) {
  const double v = v_in;
  const double r = r_in;
  const double b = b_in;
  const double n = v * r;
  // The switches of the search (see search_switches): replicated and grouped
  // layouts are swept and keep a copy of the best state; plain layouts only
  // when they have few pairs.
  const bool systematic = mode != kPlainBlocks || n * (n - 1) * 0.5 <= 200000.0;
  const bool cache = mode != kPlainBlocks ? v * b <= 25000000.0 : systematic;
  const double spaces = systematic ? 2 : 1;
  // At the end of a search a fresh state of the last design (no cache) is
  // built and refreshed while the search's own states still live.
  const double refresh = refresh_bytes(v, r, b, treatment_form);
  const double fresh = space_bytes(v, r, b, false) + refresh;
  // Layout (blocks, groups), start, working, best and recorded designs, the
  // sweep order, and the incidence counts handed to a new state.
  const double vectors = 4 * n * 7 + 4 * b * v;
  return spaces * space_bytes(v, r, b, cache) + std::max(refresh, fresh) +
         vectors;
}

double score_memory_bytes(int v_in, int r_in, int b_in) {
  const double v = v_in;
  const double r = r_in;
  const double b = b_in;
  return space_bytes(v, r, b, false) + refresh_bytes(v, r, b, false) +
         4 * v * r * 3 + 4 * b * v;
}

namespace {

// 1-based to 0-based. R's integer NA is the smallest int, which would overflow;
// it stays out of range so that the engine's own checks refuse it.
std::vector<int> less_one(const std::vector<int>& x) {
  std::vector<int> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    out[i] = x[i] == INT_MIN ? INT_MIN : x[i] - 1;
  }
  return out;
}

}  // namespace

CrossedEngineArgs crossed_hand_off(const BlocksEngineArgs& a) {
  CrossedEngineArgs c;
  c.v = a.v;
  c.r = a.r;
  c.b = a.b;
  c.block_of = a.block_of;
  c.column_of = a.column_of;
  c.start = less_one(a.start);
  c.kicks = a.kicks;
  c.stall_limit = a.stall_limit;
  c.max_evaluations = a.max_evaluations;
  c.time_limit = a.time_limit;
  c.debug = a.debug;
  c.work_cap = a.work_cap;
  c.check_interval = a.check_interval;
  c.evaluation_cost = a.evaluation_cost;
  c.variant = a.searches;
  c.allow_treatment_form = (a.options & 1) != 0;
  c.strict = (a.options & 2) != 0;
  c.floor_design = less_one(a.segment_of);
  return c;
}

BlocksEngineOutcome run_blocks_engine(const BlocksEngineArgs& a) {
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
    check_memory(crossed_memory_bytes(a), a.memory_limit,
                 "This row-by-column problem needs about ",
                 " of memory for its information matrices, more than the ",
                 " available.");
    return crossed_engine(crossed_hand_off(a));
  }
  check_sizes(a.v, 1, a.r, a.b);
  if (a.check_interval < 1) input_error("`check_interval` must be at least 1.");
  if (a.mode == kResolvableBlocks) check_resolvable_blocks(a.v, a.r, a.b);
  check_connectable(a.v, a.r, a.b);
  check_layout_vectors(a);
  const bool treatment_form = treatment_form_applies(a);
  check_memory(search_memory_bytes(a.v, a.r, a.b, a.mode, treatment_form),
               a.memory_limit);

  BlockLayout layout;
  if (a.mode == kRowsWithinColumns) {
    layout = rows_within_columns_layout(a.v, a.r, a.b, a.column_of);
    layout.treatment_form = treatment_form;
    if (a.start.empty()) input_error("Rows within columns needs a `start`.");
  } else if (a.mode == kSegmentedBlocks) {
    layout = segmented_layout(a.v, a.r, a.b, a.block_of, a.segment_of);
    layout.treatment_form = treatment_form;
    if (a.start.empty()) input_error("Segmented blocks need a `start`.");
  } else {
    layout = plain_layout(a.v, a.r, a.b, a.mode != kPlainBlocks);
    layout.treatment_form = treatment_form;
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
    if (a.mode == kResolvableBlocks || a.mode == kRowsWithinColumns) {
      check_replicates(start, a.v, a.r);
    }
    if (a.mode != kSegmentedBlocks) search_count = 1;
  }
  // Opened before R's random state is taken, closed on every way out.
  ProgressReport progress(search_count, efficiency_offset(layout), a.v - 1);
  budget.progress = &progress;
  random_state_get();
  if (a.start.empty() && a.mode == kPlainBlocks) start = lattice_start(layout);

  const std::vector<int> none;
  int searches_done = 0;
  for (int s = 0; s < search_count; ++s) {
    if (budget.stop_reason != kRunning) break;
    const bool from_start = (s == 0 || a.mode == kSegmentedBlocks);
    run_block_search(layout, a.kicks, a.stall_limit, a.check_interval, budget,
                     record, from_start ? start : none);
    searches_done += 1;
    progress.search_done(record.best_log_det);
  }
  random_state_put();

  // The balancing and the final measurement poll the budget's time limit
  // too: once the time is up they end as the search does, keeping the
  // design, and the result then reports the time limit.
  BlocksEngineResult result;
  result.has_design = !record.best_design.empty();
  if (a.mode == kPlainBlocks && result.has_design) {
    result.even_repairs = balance_design(layout, record.best_design, &budget);
  }

  if (result.has_design) {
    BlockSpaceOptions options;
    options.dot8 = a.mode != kPlainBlocks;
    options.treatment_form = layout.treatment_form;
    BlockSpace space(layout.v, layout.b, layout.r,
                     incidence_counts(layout, record.best_design), options);
    // The measurement is what makes the design usable: it may take up to
    // kMeasurementGrace seconds past the time limit before it is abandoned.
    Pacer pacer(&budget, kMeasurementGrace);
    if (space.refresh(&pacer)) {
      result.measured = true;
      result.log_det = space.log_det;
      result.d_efficiency = space.d_efficiency();
      // NaN when the time ran out during the general computation.
      result.a_efficiency = a.mode == kPlainBlocks
                                ? space.a_efficiency(&pacer)
                                : space.a_efficiency_equal_sizes();
    }
    result.treatments.resize(record.best_design.size());
    for (std::size_t i = 0; i < record.best_design.size(); ++i) {
      result.treatments[i] = record.best_design[i] + 1;
    }
  }

  if (budget.stop_reason != kRunning) {
    result.stop_reason = budget.stop_reason;
  } else {
    result.stop_reason = result.has_design ? kCompleted : kNothingFound;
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
                                 const std::vector<int>& start,
                                 double memory_limit) {
  check_sizes(v, 2, r, b);
  check_memory(score_memory_bytes(v, r, b), memory_limit);
  const BlockLayout layout = plain_layout(v, r, b, true);
  if (start.size() != static_cast<std::size_t>(layout.n)) {
    input_error("`start` must hold one treatment per plot.");
  }
  const std::vector<int> design = checked_start(start, v, r);

  BlockSpaceOptions options;
  options.dot8 = true;
  BlockSpace space(v, b, r, incidence_counts(layout, design), options);
  ResolvableScore score;
  // No budget: the pacer only lets a user interrupt end a long scoring.
  Pacer interrupts;
  if (space.refresh(&interrupts)) {
    score.connected = true;
    score.d_efficiency = space.d_efficiency();
    // The equal-size formula reads the size of block 0 for every block; when
    // the blocks differ in size only the general computation is right.
    score.a_efficiency = (layout.n % b == 0) ? space.a_efficiency_equal_sizes()
                                             : space.a_efficiency(&interrupts);
  }
  return score;
}

}  // namespace trellbix
