// The block design search: an iterated local search over exchanges (swaps of
// the treatments of two plots in different blocks).
//
// One search starts from a connected design, then repeats cycles: an exchange
// pass to a local optimum, a comparison with the search's best design, and a
// few kicks (random exchanges applied whatever they do) that move the design
// out of its local optimum. A SearchRecord keeps the best design over all the
// searches of one engine call. Every random choice is one draw from R's
// generator, in a fixed order, so a seed set in R reproduces a call.
//
// The steps of a search are declared in blocks/block_search_internal.h; the
// start designs and the final balancing have headers of their own.
#pragma once

#include <limits>
#include <vector>

#include "blocks/block_layout.h"
#include "support/budget.h"
#include "support/limits.h"

namespace trellbix {

struct SearchRecord {
  std::vector<int> best_design;
  double best_log_det = -std::numeric_limits<double>::infinity();
  // Refreshes, drift events, repairs and the debug error, counted as the
  // searches go; the driver adds what the budget counted.
  SearchCounters counters;
  bool debug = false;
};

// How the exchange pass of a swept layout (every replicated or grouped
// layout, and plain layouts with few pairs) scans its pairs.
// - kSweepFull: every pair, cyclically, until a whole cycle brings no
//   exchange; then kicks and further cycles until `stall_limit` cycles in a
//   row bring nothing better.
// - kSweepFocused: after each applied exchange, first the pairs with a plot
//   in one of the two blocks it changed (a work list of blocks), and a
//   cycle over every pair only to confirm that the list left a local
//   optimum. One descent: no kicks, no further cycles. Built for large
//   trials, where an exchange changes the information of its two blocks
//   most, and where each kick cycle costs a whole cycle of pairs to confirm
//   for a gain of the order of 1e-4 in efficiency.
// A layout searched by random passes ignores the choice. R chooses the
// focused sweep for large trials.
enum SweepChoice : int { kSweepFull = 0, kSweepFocused = 1 };

// One whole search. `start` empty means none. The outcome is in the record and
// the budget. `deferred_updates` of 0 or more sets how many updates of M
// the working state defers where it has no cache (tests: the bits must not
// depend on it); -1 leaves it to the layout.
void run_block_search(const BlockLayout& layout, int kicks, int stall_limit,
                      int check_interval, Budget& budget, SearchRecord& record,
                      const std::vector<int>& start,
                      SweepChoice sweep = kSweepFull,
                      int deferred_updates = -1);

}  // namespace trellbix
