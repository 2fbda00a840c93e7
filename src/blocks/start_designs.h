// Start designs of the block search: the sorted fill that random starts
// permute, the shuffles that make them (over all plots, within replicates or
// within segments), a square lattice where the layout admits one, and the
// repair of a disconnected start.
//
// Every shuffle draws from R's generator in a fixed order, so a start is
// reproduced by the seed of its call.
#pragma once

#include <vector>

#include "blocks/block_layout.h"
#include "blocks/block_search.h"
#include "support/budget.h"

namespace trellbix {

// Resolvable layouts: every replicate holds each treatment once, in order;
// the others: each treatment on its r (or r_t) consecutive plots.
std::vector<int> sorted_design(const BlockLayout& layout);

// Shuffles within replicates on a resolvable layout, so that every replicate
// stays complete, over all plots on an equireplicate plain one, and spreads
// the copies with spread_design() when the replications differ.
void shuffle_design(const BlockLayout& layout, std::vector<int>& design);

// A start for treatments with replications of their own: the treatments in
// a random order (one draw per treatment but the first), their copies dealt
// to the blocks in turn, so that no treatment is twice in a block unless it
// has more copies than there are blocks, and then its copies differ by at
// most one between blocks.
void spread_design(const BlockLayout& layout, std::vector<int>& design);

// Shuffles within every segment (exchange group) of a grouped layout: each
// segment keeps its multiset of treatments.
void shuffle_within_segments(const BlockLayout& layout,
                             std::vector<int>& design);

// A square lattice for v = K^2 treatments in b = K r blocks of K plots, or an
// empty vector when the layout admits none (then no draw is made; never with
// unequal replication). It applies
// when v = K^2 for a whole K > 1, r > 1 and b = K r, and either r <= 3 (rows,
// columns and one diagonal class) or K is prime and r <= K + 1.
std::vector<int> lattice_start(const BlockLayout& layout);

// Repairs a disconnected design by random swaps that never raise the number
// of components. True when the design ends connected.
bool connect_design(const BlockLayout& layout, std::vector<int>& design,
                    Budget& budget, SearchRecord& record);

// Repeated repairs of a given start, which on a grouped layout may be
// disconnected. False when it stays disconnected or the budget stops.
bool connect_start(const BlockLayout& layout, std::vector<int>& design,
                   Budget& budget, SearchRecord& record);

}  // namespace trellbix
