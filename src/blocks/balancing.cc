// The final balancing of a plain block design. Each round finds the treatment
// whose counts over the blocks spread most and swaps one of its plots from
// its fullest block into its emptiest one, against a treatment that the swap
// does not unbalance, taking the swap that raises the determinant most among
// those that keep the design connected.
//
// The balancing draws nothing; its order of rounds and candidates is fixed,
// so a design is balanced the same way on every run.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "blocks/balancing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "blocks/block_search_internal.h"
#include "blocks/block_space.h"
#include "support/r_services.h"

namespace trellbix {

namespace {

std::size_t at(int i) { return static_cast<std::size_t>(i); }

}  // namespace

int balance_design(const BlockLayout& layout, std::vector<int>& design,
                   Budget* budget) {
  const int v = layout.v;
  const int b = layout.b;
  int swaps = 0;
  // Every round makes a full refresh; with a budget, the rounds and their
  // refreshes poll its time limit, and running out of time ends the
  // balancing unfinished (-1), with the swaps made so far kept.
  Pacer pacer(budget);
  const double round_cost =
      refresh_cost(layout) + static_cast<double>(v) * b + layout.n;
  for (;;) {
    // The time limit is asked before each round's b x v counts, which take
    // a second at v = 20000: a balancing that starts out of time ends at
    // once.
    if (budget != nullptr && !pacer.poll()) return -1;
    const std::vector<int> counts = incidence_counts(layout, design, &pacer);
    if (pacer.stopped()) return -1;
    auto count = [&](int block, int t) {
      return counts[at(block) * at(v) + at(t)];
    };

    // The treatment whose counts over the blocks spread most, with its
    // first fullest block and its first emptiest block.
    int uneven = -1;
    int fullest = 0;
    int emptiest = 0;
    int widest = 1;
    for (int t = 0; t < v; ++t) {
      // A pass over the v x b counts: long at large sizes.
      if (!pacer.tick(b)) return -1;
      int low = 0;
      int high = 0;
      for (int block = 1; block < b; ++block) {
        if (count(block, t) < count(low, t)) low = block;
        if (count(block, t) > count(high, t)) high = block;
      }
      const int spread = count(high, t) - count(low, t);
      if (spread > widest) {
        widest = spread;
        uneven = t;
        fullest = high;
        emptiest = low;
      }
    }
    if (uneven < 0) return swaps;

    // Through the budget, which may keep an interrupt: the balancing then
    // ends as it does when the time runs out, at the pacer's next poll.
    if (budget != nullptr) {
      budget->poll_interrupt();
    } else {
      check_user_interrupt();
    }
    if (!pacer.tick(round_cost)) return -1;
    BlockSpace space = layout_space(layout, counts, {}, &pacer);
    if (pacer.stopped() || !space.refresh(&pacer)) return -1;

    // Swaps of a plot of the uneven treatment in its fullest block with a
    // plot of a partner in the emptiest block, where the partner is more
    // frequent in the emptiest block than in the fullest, even out the
    // uneven treatment without unbalancing the partner. Candidates are
    // (determinant ratio, partner).
    std::vector<std::pair<double, int>> candidates;
    for (int partner = 0; partner < v; ++partner) {
      if (partner == uneven ||
          count(emptiest, partner) <= count(fullest, partner)) {
        continue;
      }
      const double ratio = space.delta(uneven, fullest, partner, emptiest);
      if (ratio > 1e-9 * space.last_scale()) {
        candidates.emplace_back(ratio, partner);
      }
    }

    bool swapped = false;
    while (!candidates.empty() && !swapped) {
      double best_ratio = candidates[0].first;
      for (const auto& candidate : candidates) {
        best_ratio = std::max(best_ratio, candidate.first);
      }
      // A near tie goes to the lowest-numbered treatment.
      std::size_t pick = 0;
      while (!(candidates[pick].first >=
               best_ratio - std::fabs(best_ratio) * 1e-10)) {
        ++pick;
      }
      const int partner = candidates[pick].second;
      candidates.erase(candidates.begin() + static_cast<long>(pick));

      // The first plot of the uneven treatment in the fullest block and the
      // first plot of the partner in the emptiest block.
      int from = -1;
      int to = -1;
      for (int i = 0; i < layout.n && (from < 0 || to < 0); ++i) {
        const int block = layout.block_of[at(i)];
        if (from < 0 && block == fullest && design[at(i)] == uneven) from = i;
        if (to < 0 && block == emptiest && design[at(i)] == partner) to = i;
      }
      std::swap(design[at(from)], design[at(to)]);
      if (count_components(layout, design) == 1) {
        swaps += 1;
        swapped = true;
      } else {
        std::swap(design[at(from)], design[at(to)]);
      }
    }
    if (!swapped) return -1;
  }
}

}  // namespace trellbix
