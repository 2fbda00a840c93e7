// The block design search: an iterated local search over exchanges (swaps of
// the treatments of two plots in different blocks).
//
// One search starts from a connected design, then repeats cycles: an exchange
// pass to a local optimum, a comparison with the search's best design, and a
// few kicks (random exchanges applied whatever they do) that move the design
// out of its local optimum. A SearchRecord keeps the best design over all the
// searches of one engine call. Every random choice is one draw from R's
// generator, in a fixed order, so a seed set in R reproduces a call.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "blocks/block_layout.h"
#include "blocks/block_space.h"
#include "support/budget.h"

namespace trellbix {

struct SearchRecord {
  std::vector<int> best_design;
  double best_log_det = -std::numeric_limits<double>::infinity();
  double refreshes = 0;
  double drift_events = 0;
  double repairs = 0;
  bool debug = false;
  double debug_max_error = 0;
};

// One draw from R's generator: a whole number in 0 .. k - 1.
int draw(double k);

// Draws a candidate pair of plots; true when they differ in block and
// treatment.
bool draw_exchange(const BlockLayout& layout, const std::vector<int>& design,
                   int& p, int& q);

// Connected components of the treatment-block graph (1: connected).
int count_components(const BlockLayout& layout, const std::vector<int>& design);

// Work units of one refresh of a BlockSpace on this layout.
double refresh_cost(const BlockLayout& layout);

// A square lattice for v = K^2 treatments in b = K r blocks of K plots, or an
// empty vector when the layout admits none (then no draw is made).
std::vector<int> lattice_start(const BlockLayout& layout);

// Repairs a disconnected design by random swaps that never raise the number
// of components. True when the design ends connected.
bool connect_design(const BlockLayout& layout, std::vector<int>& design,
                    Budget& budget, SearchRecord& record);

// One whole search. `start` empty means none. The outcome is in the record and
// the budget.
void run_block_search(const BlockLayout& layout, int kicks, int stall_limit,
                      int check_interval, Budget& budget, SearchRecord& record,
                      const std::vector<int>& start);

// How a search scans for exchanges, decided once per search from the layout:
// a systematic sweep of every within-group pair, or random passes; and
// whether the spaces keep the g cache.
struct SearchSwitches {
  bool systematic = false;
  bool cache = false;
};
SearchSwitches search_switches(const BlockLayout& layout);

// The check interval after a drift event: 16 when it is at most 33, else
// halved.
int shrink_interval(int interval);

// True when some pair of plots that draw_exchange can draw (within a group,
// within a replicate of a resolvable layout, or among all plots) differs in
// block and treatment.
bool any_valid_pair(const BlockLayout& layout, const std::vector<int>& design);

// True when some valid pair would be taken as a kick: its ratio is above 1e-6
// of its scale, or above 1e-9 of it and the swapped design stays connected.
// Makes no draw and charges nothing; the design is restored before return.
// With a pacer it polls the time limit and answers true once it is up.
bool any_acceptable_kick(const BlockLayout& layout, std::vector<int>& design,
                         const BlockSpace& space, Pacer* pacer = nullptr);

// Applies the exchange of plots p and q with its accepted ratio to the space
// and the design, charges it, optionally verifies it against a fresh
// computation (record.debug), and runs the periodic check after every
// `interval` applied exchanges. False when the search must end.
bool apply_exchange(BlockSpace& space, const BlockLayout& layout,
                    std::vector<int>& design, int p, int q, double ratio,
                    std::int64_t& counter, int& interval, SearchRecord& record,
                    Budget& budget);

// Periodic and pass-end check of a resolvable layout: refreshes the space
// only when its inverse or cache has drifted. False when the search must end.
bool drift_check(BlockSpace& space, const BlockLayout& layout, int& interval,
                 Budget& budget, SearchRecord& record);

// Evens out each treatment's counts over the blocks by swaps that keep the
// design connected. Swaps made, or -1 when the balancing failed. With a
// budget it polls the time limit and, once the time is up, stops unfinished
// (-1, swaps made so far kept; the budget then reports the time limit).
int balance_design(const BlockLayout& layout, std::vector<int>& design,
                   Budget* budget = nullptr);

}  // namespace trellbix
