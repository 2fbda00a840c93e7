// The block search driver: validates a call, builds the layout for its mode,
// runs the searches under one budget and one record, balances the best design
// of a plain layout and measures it afresh. Also the scoring of a given block
// design, which shares the layout and the information state.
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
#include <utility>

#include "blocks/balancing.h"
#include "blocks/block_layout.h"
#include "blocks/block_search.h"
#include "blocks/block_search_internal.h"
#include "blocks/block_space.h"
#include "blocks/start_designs.h"
#include "support/budget.h"
#include "support/design_checks.h"
#include "support/memory.h"
#include "support/r_services.h"
#include "support/random_state.h"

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

// The same for treatments with replications of their own.
std::vector<int> checked_unequal_start(const std::vector<int>& start,
                                       const std::vector<int>& replication) {
  const int v = static_cast<int>(replication.size());
  std::vector<int> design(start.size());
  std::vector<int> count(replication.size(), 0);
  for (std::size_t i = 0; i < start.size(); ++i) {
    const int t = start[i];
    if (t < 1 || t > v) input_error("`start` must hold treatments 1 .. v.");
    design[i] = t - 1;
    count[static_cast<std::size_t>(t - 1)] += 1;
  }
  if (count != replication) {
    input_error("`start` must hold each treatment as often as `r` says.");
  }
  return design;
}

// A call with one replication per treatment: a plain layout of v >= 2
// treatments, each on at least one plot, n = sum r_t plots within int range,
// b from 1 to n, and n >= v + b - 1 so that a connected design exists.
void check_unequal_call(const BlocksEngineArgs& args) {
  const std::size_t v = args.replication.size();
  if (args.mode != kPlainBlocks) {
    input_error(
        "One replication per treatment (`r` a vector) is searched in plain "
        "blocks only.");
  }
  if (args.v < 2 || v != static_cast<std::size_t>(args.v)) {
    input_error("`r` must give one replication for each of the v treatments.");
  }
  std::int64_t n = 0;
  for (int rt : args.replication) {
    if (rt < 1) input_error("Every replication in `r` must be at least 1.");
    n += rt;
  }
  if (n > INT_MAX) {
    input_error("The sum of `r` must not exceed the largest integer.");
  }
  if (args.b < 1) input_error("`b` must be at least 1.");
  if (args.b > n) input_error("`b` must not exceed the number of plots.");
  if (static_cast<double>(n) < static_cast<double>(args.v) + args.b - 1) {
    char text[300];
    std::snprintf(text, sizeof text,
                  "No design is connected: joining %d treatments and %d "
                  "blocks takes at least %.0f plots, and there are only "
                  "%.0f. Use fewer blocks or more replicates.",
                  args.v, args.b, static_cast<double>(args.v) + args.b - 1,
                  static_cast<double>(n));
    input_error(text);
  }
}

// The call as the driver runs it: replications that are all equal become
// the equireplicate call with that r.
BlocksEngineArgs normalised(const BlocksEngineArgs& args) {
  BlocksEngineArgs out = args;
  if (out.replication.empty()) return out;
  bool equal = out.replication.size() == static_cast<std::size_t>(out.v);
  for (int rt : out.replication) equal = equal && rt == out.replication[0];
  if (equal && out.replication[0] >= 1) {
    out.r = out.replication[0];
    out.replication.clear();
    return out;
  }
  // The largest replication stands for r in the size estimates.
  out.r = 0;
  for (int rt : out.replication) out.r = std::max(out.r, rt);
  return out;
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
// The sentences are those of the R functions, which check first.
void check_connectable(int v, int r, int b) {
  const double n = static_cast<double>(v) * r;
  if (v < 2 || !(n < static_cast<double>(v) + b - 1)) return;
  if (b == v * r) {
    input_error(
        "Blocks of a single plot compare no treatments, so no design is "
        "connected: use blocks of at least 2 plots.");
  }
  if (r == 1) {
    input_error(
        "With one replicate (`r` = 1) every treatment lies in one block, so "
        "no design with more than one block is connected: `r` must be at "
        "least 2.");
  }
  char text[300];
  std::snprintf(text, sizeof text,
                "No design is connected: joining %d treatments and %d blocks "
                "takes at least %.0f plots, and there are only %.0f. Use "
                "fewer blocks or more replicates.",
                v, b, static_cast<double>(v) + b - 1, n);
  input_error(text);
}

// The layout vectors' lengths and the layout's divisibility, checked before
// anything of size n is built (the constructors check them again, with the
// same sentences, as part of their own validation).
void check_layout_vectors(const BlocksEngineArgs& args) {
  const std::size_t n = static_cast<std::size_t>(args.v) * args.r;
  if (args.mode == kRowsWithinColumns &&
      (args.column_of.size() != n || args.b % args.r != 0 || n % args.b != 0)) {
    input_error("`column_of` must give the column of every plot.");
  }
  if (args.mode == kSegmentedBlocks) {
    if (args.block_of.size() != n || args.segment_of.size() != n) {
      input_error(
          "`block_of` and `segment_of` must give the block and segment of "
          "every plot.");
    }
    if (args.b <= 1 || n % args.b != 0) {
      input_error("The plots must divide evenly into the blocks.");
    }
  }
}

bool treatment_form_applies(const BlocksEngineArgs& args) {
  const std::int64_t n = static_cast<std::int64_t>(args.v) * args.r;
  return args.allow_treatment_form && n % args.b == 0 &&
         (args.mode == kResolvableBlocks || args.mode == kRowsWithinColumns ||
          args.mode == kSegmentedBlocks) &&
         args.v < args.b;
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

double block_call_memory_bytes(const BlocksEngineArgs& args_in) {
  const BlocksEngineArgs args = normalised(args_in);
  return search_memory_bytes(args.v, args.r, args.b, args.mode,
                             treatment_form_applies(args));
}

void check_block_memory(double need, double limit) {
  check_memory(need, limit, "This problem needs about ",
               " of memory for its b x b information matrices, more than the ",
               " available. Larger blocks, and so a smaller `b`, reduce it.");
}

double score_memory_bytes(int v_in, int r_in, int b_in) {
  const double v = v_in;
  const double r = r_in;
  const double b = b_in;
  return space_bytes(v, r, b, false) + refresh_bytes(v, r, b, false) +
         4 * v * r * 3 + 4 * b * v;
}

namespace {

// The checks of a call, in the order its errors are reported: sizes, cadence,
// the layout's own arithmetic, connectability, the layout vectors' lengths
// and the memory the search will take.
void check_call(const BlocksEngineArgs& args) {
  if (args.mode != kPlainBlocks && args.mode != kResolvableBlocks &&
      args.mode != kRowsWithinColumns && args.mode != kSegmentedBlocks) {
    input_error("`mode` must be 0, 1, 2 or 4 for the block search.");
  }
  if (!args.replication.empty()) {
    check_unequal_call(args);
  } else {
    check_sizes(args.v, 1, args.r, args.b);
  }
  if (args.limits.check_interval < 1) {
    input_error("`check_interval` must be at least 1.");
  }
  if (args.sweep != kSweepFull && args.sweep != kSweepFocused) {
    input_error("`sweep` must be 0 (full) or 1 (focused).");
  }
  if (!args.replication.empty()) {
    check_block_memory(block_call_memory_bytes(args), args.memory_limit);
    return;
  }
  if (args.mode == kResolvableBlocks) {
    check_resolvable_blocks(args.v, args.r, args.b);
  }
  check_connectable(args.v, args.r, args.b);
  check_layout_vectors(args);
  check_block_memory(block_call_memory_bytes(args), args.memory_limit);
}

// The layout of the call's mode; rows within columns and segmented blocks
// search only from a given start.
BlockLayout build_layout(const BlocksEngineArgs& args) {
  BlockLayout layout;
  if (args.mode == kRowsWithinColumns) {
    layout = rows_within_columns_layout(args.v, args.r, args.b, args.column_of);
    layout.treatment_form = treatment_form_applies(args);
    if (args.start.empty()) input_error("Rows within columns needs a `start`.");
  } else if (args.mode == kSegmentedBlocks) {
    layout = segmented_layout(args.v, args.r, args.b, args.block_of,
                              args.segment_of);
    layout.treatment_form = treatment_form_applies(args);
    if (args.start.empty()) input_error("Segmented blocks need a `start`.");
  } else if (!args.replication.empty()) {
    layout = unequal_layout(args.replication, args.b);
  } else {
    layout = plain_layout(args.v, args.r, args.b, args.mode != kPlainBlocks);
    layout.treatment_form = treatment_form_applies(args);
  }
  return layout;
}

// The given start, 0-based and checked, or empty for none.
std::vector<int> start_design(const BlocksEngineArgs& args,
                              const BlockLayout& layout) {
  if (args.start.empty()) return {};
  if (args.start.size() != static_cast<std::size_t>(layout.n)) {
    input_error("`start` must hold one treatment per plot.");
  }
  if (!args.replication.empty()) {
    return checked_unequal_start(args.start, args.replication);
  }
  std::vector<int> start = checked_start(args.start, args.v, args.r);
  if (args.mode == kResolvableBlocks || args.mode == kRowsWithinColumns) {
    check_replicates(start, args.v, args.r, "start");
  }
  return start;
}

// A given start is searched once, except on a segmented layout, where every
// search starts from it.
int search_count(const BlocksEngineArgs& args) {
  if (!args.start.empty() && args.mode != kSegmentedBlocks) return 1;
  return args.searches;
}

// The searches, under R's random state: the first from the start (a given
// one, or else a lattice where the plain layout admits one), the others from
// random starts, except on a segmented layout. Returns the searches made.
int run_searches(const BlocksEngineArgs& args, const BlockLayout& layout,
                 std::vector<int> start, Budget& budget, SearchRecord& record,
                 ProgressReport& progress) {
  RandomStateGuard random_state;
  if (args.start.empty() && args.mode == kPlainBlocks) {
    start = lattice_start(layout);
  }
  const std::vector<int> none;
  const int count = search_count(args);
  int searches_done = 0;
  for (int s = 0; s < count; ++s) {
    if (budget.stop_reason != kRunning) break;
    const bool from_start = (s == 0 || args.mode == kSegmentedBlocks);
    run_block_search(layout, args.kicks, args.stall_limit,
                     args.limits.check_interval, budget, record,
                     from_start ? start : none, args.sweep);
    searches_done += 1;
    progress.search_done(record.best_log_det);
  }
  return searches_done;
}

// Measures the best design afresh into the result. The measurement is what
// makes the design usable: it may take up to kMeasurementGrace seconds past
// the time limit before it is abandoned, and then the result holds the
// design unmeasured.
void measure_design(const BlockLayout& layout, int mode,
                    const std::vector<int>& design, Budget& budget,
                    BlocksEngineResult& result) {
  BlockSpaceOptions options;
  options.dot8 = mode != kPlainBlocks;
  options.treatment_form = layout.treatment_form;
  // Out of time (grace included) before it begins, the measurement builds
  // nothing: the state alone takes seconds at large b.
  Pacer pacer(&budget, kMeasurementGrace);
  if (!pacer.poll()) return;
  std::vector<int> counts = incidence_counts(layout, design, &pacer);
  if (pacer.stopped()) return;
  BlockSpace space = layout_space(layout, std::move(counts), options, &pacer);
  if (pacer.stopped() || !space.refresh(&pacer)) return;
  result.measured = true;
  result.log_det = space.log_det;
  result.d_efficiency = space.d_efficiency();
  // NaN when the time ran out during the general computation.
  result.a_efficiency = mode == kPlainBlocks ? space.a_efficiency(&pacer)
                                             : space.a_efficiency_equal_sizes();
}

// The rest of the result: the design and the layout's blocks 1-based, why
// the call ended, and the counters of the record and the budget.
void to_result(const BlocksEngineArgs& args, const BlockLayout& layout,
               const SearchRecord& record, const Budget& budget,
               int searches_done, BlocksEngineResult& result) {
  if (result.has_design) {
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
  result.counters = record.counters;
  budget.report(result.counters);
  result.counters.searches_done = searches_done;
  result.debug = args.debug;
  result.treatment_form = layout.treatment_form;
}

}  // namespace

BlocksEngineResult run_blocks_engine(const BlocksEngineArgs& args_in) {
  const BlocksEngineArgs args = normalised(args_in);
  check_call(args);
  const BlockLayout layout = build_layout(args);
  Budget budget(args.limits);
  SearchRecord record;
  record.debug = args.debug;
  std::vector<int> start = start_design(args, layout);

  // Opened before R's random state is taken, closed on every way out; the
  // balancing and the measurement report to it too.
  ProgressReport progress(search_count(args), efficiency_offset(layout),
                          args.v - 1);
  budget.progress = &progress;
  const int searches_done =
      run_searches(args, layout, std::move(start), budget, record, progress);

  // The balancing and the final measurement poll the budget's time limit
  // too: once the time is up they end as the search does, keeping the
  // design, and the result then reports the time limit.
  BlocksEngineResult result;
  result.has_design = !record.best_design.empty();
  if (args.mode == kPlainBlocks && result.has_design) {
    result.even_repairs = balance_design(layout, record.best_design, &budget);
  }
  if (result.has_design) {
    measure_design(layout, args.mode, record.best_design, budget, result);
  }
  to_result(args, layout, record, budget, searches_done, result);
  return result;
}

BlockDesignScore score_block_design(int v, int r, int b,
                                    const std::vector<int>& design,
                                    double memory_limit) {
  check_sizes(v, 2, r, b);
  check_block_memory(score_memory_bytes(v, r, b), memory_limit);
  const BlockLayout layout = plain_layout(v, r, b, true);
  if (design.size() != static_cast<std::size_t>(layout.n)) {
    input_error("`start` must hold one treatment per plot.");
  }
  const std::vector<int> plots = checked_start(design, v, r);

  BlockSpaceOptions options;
  options.dot8 = true;
  // No budget: the pacer only lets a user interrupt end a long scoring,
  // the building of its state included.
  Pacer interrupts;
  BlockSpace space(v, b, r, incidence_counts(layout, plots, &interrupts),
                   options, &interrupts);
  BlockDesignScore score;
  const bool refreshed = space.refresh(&interrupts);
  // The end of a large inversion (the mirroring and the copy of its result,
  // then the freeing of its scratch) runs a while past the kernel's last
  // check-in: ask once more before the scores are read.
  interrupts.poll();
  if (refreshed) {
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
