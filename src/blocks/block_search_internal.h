// The steps of the block search below run_block_search: the draws, the
// connectivity test, the switches and costs of a search, the exchange and its
// periodic checks, and the probes of the kick phase. The search, the start
// designs and the balancing share them; the tests call them one by one. The
// driver needs none of them.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "blocks/block_layout.h"
#include "blocks/block_search.h"
#include "blocks/block_space.h"
#include "support/budget.h"

namespace trellbix {

// One draw from R's generator: a whole number in 0 .. k - 1.
int draw(double k);

// The information state of a design on this layout, with the layout's
// replication (one r, or one r_t per treatment). The counts are moved in
// when the caller hands them over; a pacer is polled as the state is built
// (see BlockSpace).
BlockSpace layout_space(const BlockLayout& layout, std::vector<int> counts,
                        const BlockSpaceOptions& options = {},
                        Pacer* pacer = nullptr);

// Draws a candidate pair of plots; true when they differ in block and
// treatment.
bool draw_exchange(const BlockLayout& layout, const std::vector<int>& design,
                   int& p, int& q);

// Fisher-Yates over design[first .. first + count - 1], from the last entry
// down: one draw per entry but the first.
void shuffle_range(std::vector<int>& design, int first, int count);

// Connected components of the treatment-block graph (1: connected).
int count_components(const BlockLayout& layout, const std::vector<int>& design);

// Work units of one refresh of a BlockSpace on this layout.
double refresh_cost(const BlockLayout& layout);

// How a search scans for exchanges, decided once per search from the layout
// and the sweep asked for: a systematic sweep of every within-group pair,
// focused on the blocks of the last exchanges or not, or random passes; and
// whether the spaces keep the g cache (never in a focused sweep); and how
// many updates of M the working state defers (BlockSpaceOptions; only
// without the cache, on layouts whose M outgrows the caches).
struct SearchSwitches {
  bool systematic = false;
  bool cache = false;
  bool focused = false;
  int deferred = 0;
};
SearchSwitches search_switches(const BlockLayout& layout,
                               SweepChoice sweep = kSweepFull);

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

// One systematic sweep: every pair of plots within a group of `order` (the
// groups of the layout, each in its shuffled order), position by position
// and cyclically, until one full cycle of pair positions brings no
// exchange. Each pair of different blocks and treatments counts one
// evaluation; an improving one is applied with apply_exchange. Draws
// nothing. False when the search must end.
bool sweep_pairs(BlockSpace& space, const BlockLayout& layout,
                 std::vector<int>& design, const std::vector<int>& order,
                 std::int64_t& counter, int& interval, SearchRecord& record,
                 Budget& budget);

// The blocks whose pairs a focused sweep has still to examine, each listed
// at most once (listed), in the order they were listed; and the index it
// reads them with: the plots of block x are block_plots[block_first[x] ..
// block_first[x + 1] - 1], the group of every plot is group_of (-1 for
// none).
struct WorkList {
  std::vector<int> block_first;
  std::vector<int> block_plots;
  std::vector<int> group_of;
  std::deque<int> blocks;
  std::vector<char> listed;
};

// Indexes the layout's blocks and groups into `work`, with an empty list.
void index_blocks(const BlockLayout& layout, WorkList& work);

// Lists the blocks of plots p and q (p's first), those not yet listed.
void list_blocks(WorkList& work, const BlockLayout& layout, int p, int q);

// One focused sweep: the pairs of the groups of `order`, position by
// position and cyclically as sweep_pairs scans them, but each applied
// exchange (listing its two blocks) is followed by the work list, every pair
// with a plot in a listed block until the list is empty; it ends once a
// whole cycle of pair positions has brought no exchange, at a local optimum
// over every pair. Each pair of different blocks and treatments counts one
// evaluation. Draws nothing. False when the search must end.
bool focused_pairs(BlockSpace& space, const BlockLayout& layout,
                   std::vector<int>& design, const std::vector<int>& order,
                   WorkList& work, std::int64_t& counter, int& interval,
                   SearchRecord& record, Budget& budget);

// Periodic and pass-end check of a resolvable layout: refreshes the space
// only when its inverse or cache has drifted. False when the search must end.
bool drift_check(BlockSpace& space, const BlockLayout& layout, int& interval,
                 Budget& budget, SearchRecord& record);

}  // namespace trellbix
