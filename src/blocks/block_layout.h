// Plot layouts of block designs.
//
// n = v r plots, each in one block and in one exchange group within which the
// search may exchange treatments, so that the structure asked for (replicates,
// columns of rows, segments) survives every exchange.
#pragma once

#include <vector>

#include "support/budget.h"

namespace trellbix {

struct BlockLayout {
  int v = 0;
  int r = 0;  // with unequal replication, the largest r_t
  // r_t of every treatment when they differ (plain layouts only); empty
  // when every treatment has r plots.
  std::vector<int> replication;
  int b = 0;
  int n = 0;
  std::vector<int> block_of;  // n
  // Plots form r replicates of v consecutive plots.
  bool resolvable = false;
  int replicates = 1;  // r when resolvable, else 1
  bool rows_within_columns = false;
  int group_count = 0;
  int group_size = 0;
  std::vector<int> groups;  // group-major plot lists, increasing plot order
  bool segmented = false;
  // The search enables the treatment form on the BlockSpace objects it builds.
  bool treatment_form = false;

  // Exchanges are drawn within groups (columns of a replicate, or segments).
  bool grouped() const { return rows_within_columns || segmented; }
};

// b blocks of consecutive plots, the first n mod b of them one plot larger.
// Sizes must already be valid (v, r, b >= 1 and v r within int range).
BlockLayout plain_layout(int v, int r, int b, bool resolvable);

// The plain layout of treatments with replications r_t (v of them, not all
// equal): n = sum r_t plots in b blocks of consecutive plots, the first
// n mod b of them one plot larger. Sizes must already be valid.
BlockLayout unequal_layout(const std::vector<int>& replication, int b);

// Each block is a row of n / b plots, one per column; the b / r rows of a
// replicate share its columns, and an exchange group is one column of one
// replicate. Raises an input error on an invalid column_of.
BlockLayout rows_within_columns_layout(int v, int r, int b,
                                       const std::vector<int>& column_of);

// Blocks given by block_of; exchange groups are the segments of segment_of.
// Raises an input error on invalid vectors.
BlockLayout segmented_layout(int v, int r, int b,
                             const std::vector<int>& block_of,
                             const std::vector<int>& segment_of);

// b x v counts, block-major. The design must hold treatments 0 .. v - 1.
// Built under `pacer` when given (a search's time limit then ends it too,
// leaving the table partial: the caller checks the pacer's stopped()), and
// otherwise under a pacer that only answers interrupts.
std::vector<int> incidence_counts(const BlockLayout& layout,
                                  const std::vector<int>& design,
                                  Pacer* pacer = nullptr);

}  // namespace trellbix
