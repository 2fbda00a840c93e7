// The final balancing of a plain block design: each treatment's counts over
// the blocks are evened out, where that keeps the design connected.
#pragma once

#include <vector>

#include "blocks/block_layout.h"
#include "support/budget.h"

namespace trellbix {

// Evens out each treatment's counts over the blocks by swaps that keep the
// design connected. Swaps made, or -1 when the balancing failed. With a
// budget it polls the time limit and, once the time is up, stops unfinished
// (-1, swaps made so far kept; the budget then reports the time limit).
int balance_design(const BlockLayout& layout, std::vector<int>& design,
                   Budget* budget = nullptr);

}  // namespace trellbix
