// Checks of a design given by the caller that both engines make alike.
#pragma once

#include <vector>

namespace trellbix {

// Raises "`<name>` must hold each treatment once in every replicate." unless
// every replicate (v consecutive plots) of the v r-plot design holds each
// treatment 0 .. v - 1 exactly once; a treatment outside 0 .. v - 1 fails
// too. `name` is the argument the caller knows the design by.
void check_replicates(const std::vector<int>& design, int v, int r,
                      const char* name);

}  // namespace trellbix
