// Plot layouts of block designs and their validation.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "blocks/block_layout.h"

#include <cstddef>

#include "support/budget.h"
#include "support/r_services.h"

namespace trellbix {

BlockLayout plain_layout(int v, int r, int b, bool resolvable) {
  BlockLayout layout;
  layout.resolvable = resolvable;
  layout.replicates = resolvable ? r : 1;
  layout.v = v;
  layout.r = r;
  layout.b = b;
  layout.n = v * r;
  const int n = layout.n;

  // The first n mod b blocks take one plot more than the others.
  layout.block_of.reserve(static_cast<std::size_t>(n));
  const int q = n / b;
  const int m = n % b;
  Pacer interrupts;
  for (int x = 0; x < b; ++x) {
    const int size = x < m ? q + 1 : q;
    interrupts.tick(size);
    for (int i = 0; i < size; ++i) layout.block_of.push_back(x);
  }

  layout.group_count = layout.replicates;
  layout.group_size = n / layout.replicates;
  layout.groups.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) layout.groups[static_cast<std::size_t>(i)] = i;
  return layout;
}

BlockLayout unequal_layout(const std::vector<int>& replication, int b) {
  int n = 0;
  int most = 0;
  for (int rt : replication) {
    n += rt;
    if (rt > most) most = rt;
  }
  const int v = static_cast<int>(replication.size());
  // The blocks of a plain layout depend on n and b alone: built for one
  // replicate of n plots, then given the treatments' own counts.
  BlockLayout layout = plain_layout(n, 1, b, false);
  layout.v = v;
  layout.r = most;
  layout.replication = replication;
  return layout;
}

BlockLayout rows_within_columns_layout(int v, int r, int b,
                                       const std::vector<int>& column_of) {
  BlockLayout layout = plain_layout(v, r, b, true);
  const int n = layout.n;
  if (column_of.size() != static_cast<std::size_t>(n) || b % r != 0 ||
      n % b != 0) {
    input_error("`column_of` must give the column of every plot.");
  }
  const int rows_per_replicate = b / r;
  const int c = n / b;

  std::vector<char> seen(static_cast<std::size_t>(b) * c, 0);
  for (int i = 0; i < n; ++i) {
    const int column = column_of[static_cast<std::size_t>(i)];
    if (column < 0 || column >= c) {
      input_error("Every row must hold each column once.");
    }
    const std::size_t cell =
        static_cast<std::size_t>(layout.block_of[i]) * c + column;
    if (seen[cell]) input_error("Every row must hold each column once.");
    seen[cell] = 1;
  }

  layout.rows_within_columns = true;
  layout.group_size = rows_per_replicate;
  layout.group_count = r * c;
  // Group of a plot: the column of its row's replicate. Plots are visited in
  // order, so each group lists its plots in increasing order.
  std::vector<int> fill(static_cast<std::size_t>(layout.group_count), 0);
  for (int i = 0; i < n; ++i) {
    const int h = c * (layout.block_of[i] / rows_per_replicate) +
                  column_of[static_cast<std::size_t>(i)];
    layout
        .groups[static_cast<std::size_t>(h) * rows_per_replicate + fill[h]++] =
        i;
  }
  return layout;
}

BlockLayout segmented_layout(int v, int r, int b,
                             const std::vector<int>& block_of,
                             const std::vector<int>& segment_of) {
  BlockLayout layout = plain_layout(v, r, b, true);
  const int n = layout.n;
  if (block_of.size() != static_cast<std::size_t>(n) ||
      segment_of.size() != static_cast<std::size_t>(n)) {
    input_error(
        "`block_of` and `segment_of` must give the block and segment of every "
        "plot.");
  }
  if (b <= 1 || n % b != 0) {
    input_error("The plots must divide evenly into the blocks.");
  }

  std::vector<int> block_count(static_cast<std::size_t>(b), 0);
  int s_max = -1;
  for (int i = 0; i < n; ++i) {
    const int x = block_of[static_cast<std::size_t>(i)];
    const int s = segment_of[static_cast<std::size_t>(i)];
    if (x < 0 || x >= b) input_error("`block_of` must lie in 0 .. b - 1.");
    if (s < 0 || s >= n) input_error("`segment_of` must lie in 0 .. n - 1.");
    block_count[x] += 1;
    if (s > s_max) s_max = s;
  }
  for (int x = 0; x < b; ++x) {
    if (block_count[x] != n / b) {
      input_error("Every block must hold n / b plots.");
    }
  }

  const int segments = s_max + 1;
  if (n % segments != 0) {
    input_error("Every segment must hold the same number of plots.");
  }
  const int per_segment = n / segments;
  std::vector<int> fill(static_cast<std::size_t>(segments), 0);
  for (int i = 0; i < n; ++i) {
    const int s = segment_of[static_cast<std::size_t>(i)];
    if (fill[s] == per_segment) {
      input_error("Every segment must hold the same number of plots.");
    }
    layout.groups[static_cast<std::size_t>(s) * per_segment + fill[s]++] = i;
  }

  layout.block_of = block_of;
  layout.segmented = true;
  layout.group_count = segments;
  layout.group_size = per_segment;
  return layout;
}

std::vector<int> incidence_counts(const BlockLayout& layout,
                                  const std::vector<int>& design,
                                  Pacer* pacer) {
  // The b x v table runs to hundreds of megabytes at large sizes (320 MB
  // at v = 20000 in blocks of 10): taken in slices, so that an interrupt,
  // or the time limit of a pacer given, is answered while it is.
  Pacer interrupts;
  Pacer* poll = pacer != nullptr ? pacer : &interrupts;
  std::vector<int> counts;
  if (!paced_assign(counts, static_cast<std::size_t>(layout.b) * layout.v, 0,
                    poll)) {
    return counts;
  }
  for (int i = 0; i < layout.n; ++i) {
    if (!poll->tick(1)) return counts;
    counts[static_cast<std::size_t>(layout.block_of[i]) * layout.v +
           design[static_cast<std::size_t>(i)]] += 1;
  }
  return counts;
}

}  // namespace trellbix
