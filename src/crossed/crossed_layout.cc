// Crossed layouts: validation of the row and column of every plot, the rows
// of every replicate, replicate checks of designs and fresh row scores.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "crossed/crossed_layout.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "crossed/crossed_space.h"
#include "support/r_services.h"

namespace trellbix {

namespace {
using std::size_t;

// The checks and the layout of n plots in `groups` groups of `size`
// consecutive plots, each a complete grid: the replicates of an
// equireplicate design, or the one field of a p-rep design.
CrossedLayout grid_layout(int v, int r, int groups, int size, int b,
                          const std::vector<int>& block_of,
                          const std::vector<int>& column_of) {
  // Both callers check that this product fits an int, so it needs no wider type here. An
  // equireplicate design passes r groups of v plots; a p-rep design passes one group holding the
  // whole sum.
  const int n = groups * size;
  if (block_of.size() != static_cast<size_t>(n) ||
      column_of.size() != static_cast<size_t>(n)) {
    input_error(
        "`block_of` and `column_of` must give the row and column block of "
        "every plot.");
  }
  int columns = 0;
  for (int p = 0; p < n; ++p) {
    const int k = block_of[static_cast<size_t>(p)];
    if (k < 0 || k >= b) input_error("`block_of` must lie in 0 .. b - 1.");
    const int c = column_of[static_cast<size_t>(p)];
    // The upper bound n also caps `columns` at n, so one huge label cannot inflate the column
    // tables sized from it.
    if (c < 0 || c >= n) input_error("`column_of` must lie in 0 .. n - 1.");
    if (c + 1 > columns) columns = c + 1;
  }
  // More row blocks than plots leaves some row block empty; refusing it here
  // keeps a huge b from sizing the count table below.
  if (b > n) input_error("Every row block must hold the same number of plots.");

  std::vector<int> block_count(static_cast<size_t>(b), 0);
  std::vector<int> column_count(static_cast<size_t>(columns), 0);
  for (int p = 0; p < n; ++p) {
    block_count[static_cast<size_t>(block_of[static_cast<size_t>(p)])] += 1;
    column_count[static_cast<size_t>(column_of[static_cast<size_t>(p)])] += 1;
  }
  // Comparing with the first count is enough to show that all are equal. The test for zero catches
  // unused labels: with column labels 0 and 2 only, `columns` is 3 and the count of label 1 is 0,
  // so the loop below refuses the layout in the same way.
  for (int k : block_count) {
    if (k != block_count[0] || k == 0) {
      input_error("Every row block must hold the same number of plots.");
    }
  }
  for (int k : column_count) {
    if (k != column_count[0] || k == 0) {
      input_error("Every column block must hold the same number of plots.");
    }
  }

  // Rows in order of first appearance; a row block seen in replicate q is
  // stamped q so that each replicate numbers its own rows.
  std::vector<int> row_of_plot(static_cast<size_t>(n), 0);
  std::vector<int> block_stamp(static_cast<size_t>(b), -1);
  std::vector<int> block_row(static_cast<size_t>(b), 0);
  std::vector<int> column_stamp(static_cast<size_t>(columns), -1);
  std::unordered_set<std::int64_t> cells;
  int rows = 0;
  for (int q = 0; q < groups; ++q) {
    cells.clear();
    int distinct_blocks = 0;
    int distinct_columns = 0;
    for (int p = q * size; p < q * size + size; ++p) {
      const int k = block_of[static_cast<size_t>(p)];
      const int c = column_of[static_cast<size_t>(p)];
      // Since c is below n, each pair of row block and column has its own key: with n = 12, block
      // 2 and column 3 give 27. The 64-bit product matters because k times n can exceed an int.
      const std::int64_t cell = static_cast<std::int64_t>(k) * n + c;
      if (!cells.insert(cell).second) {
        input_error(
            "Every replicate must be a complete grid of rows and columns.");
      }
      // A row block that returns in a later replicate has an older stamp and so gets a new row
      // number. A block used in replicates 0 and 1 thus counts as two rows, while `row_labels`
      // still gives it one label.
      if (block_stamp[static_cast<size_t>(k)] != q) {
        block_stamp[static_cast<size_t>(k)] = q;
        block_row[static_cast<size_t>(k)] = rows;
        rows += 1;
        distinct_blocks += 1;
      }
      if (column_stamp[static_cast<size_t>(c)] != q) {
        column_stamp[static_cast<size_t>(c)] = q;
        distinct_columns += 1;
      }
      row_of_plot[static_cast<size_t>(p)] = block_row[static_cast<size_t>(k)];
    }
    // The group's cells are distinct by now, so they fill the grid exactly when their number
    // equals rows times columns. Six plots over 2 blocks and 3 columns pass; six distinct cells
    // touching 3 blocks and 3 columns fail, as 9 is not 6. The product is widened because it can
    // exceed an int even when size does not.
    if (static_cast<std::int64_t>(distinct_blocks) * distinct_columns != size) {
      input_error(
          "Every replicate must be a complete grid of rows and columns.");
    }
  }

  CrossedLayout layout;
  layout.v = v;
  layout.r = r;
  layout.groups = groups;
  layout.group_size = size;
  layout.n = n;
  layout.row_blocks = b;
  layout.row_count = rows;
  // The division may round down, and the fill check below covers that. If rows differ in length,
  // at least one holds more than this quotient: rows of 3, 3, 2, 2 and 2 plots give 12 / 5 = 2,
  // and the third plot of a long row is refused.
  layout.row_size = n / rows;
  layout.plots_by_row.assign(static_cast<size_t>(n), 0);
  std::vector<int> fill(static_cast<size_t>(rows), 0);
  for (int p = 0; p < n; ++p) {
    const int row = row_of_plot[static_cast<size_t>(p)];
    int& f = fill[static_cast<size_t>(row)];
    if (f >= layout.row_size) {
      input_error(
          "Every row must hold the same number of plots in each replicate.");
    }
    // Each row owns a run of `row_size` slots, and because p rises, the plots within a run are in
    // ascending order.
    layout.plots_by_row[static_cast<size_t>(row) *
                            static_cast<size_t>(layout.row_size) +
                        static_cast<size_t>(f)] = p;
    f += 1;
  }

  // Row blocks and columns share one label range, with the columns shifted by b so that they never
  // collide. With b = 4, a plot in row block 1 and column 2 gets the label pair 1, 6.
  layout.label_count = b + columns;
  layout.row_labels = block_of;
  layout.row_block_of = block_of;
  layout.plot_labels.resize(2 * static_cast<size_t>(n));
  for (int p = 0; p < n; ++p) {
    layout.plot_labels[2 * static_cast<size_t>(p)] =
        block_of[static_cast<size_t>(p)];
    layout.plot_labels[2 * static_cast<size_t>(p) + 1] =
        b + column_of[static_cast<size_t>(p)];
  }
  return layout;
}

}  // namespace

CrossedLayout build_crossed_layout(int v, int r, int b,
                                   const std::vector<int>& block_of,
                                   const std::vector<int>& column_of) {
  if (r < 1 || b < 1 || v < 2) {
    input_error("Crossed mode needs v >= 2, r >= 1 and b >= 1.");
  }
  // Plot numbers are ints throughout; a design that large cannot be held.
  if (static_cast<std::int64_t>(v) * r > INT_MAX) {
    input_error("`v` times `r` must not exceed the largest integer.");
  }
  return grid_layout(v, r, r, v, b, block_of, column_of);
}

CrossedLayout build_field_layout(const std::vector<int>& replication, int b,
                                 const std::vector<int>& block_of,
                                 const std::vector<int>& column_of) {
  const int v = static_cast<int>(replication.size());
  if (v < 2 || b < 1) {
    input_error("Crossed mode needs v >= 2 and b >= 1.");
  }
  std::int64_t n = 0;
  int most = 0;
  for (int rt : replication) {
    if (rt < 1) input_error("Every replication in `r` must be at least 1.");
    n += rt;
    most = std::max(most, rt);
  }
  if (n > INT_MAX) {
    input_error("The sum of `r` must not exceed the largest integer.");
  }
  // With a single group every row block is one row, so the row count equals b. The largest
  // replication stands in for r in the layout; the true counts are stored just below, and a
  // non-empty `replication` is what makes the space builders choose the per-treatment constructor.
  CrossedLayout layout =
      grid_layout(v, most, 1, static_cast<int>(n), b, block_of, column_of);
  layout.replication = replication;
  return layout;
}

CrossedSpace joint_space_of(const CrossedLayout& layout,
                            const std::vector<int>& design, double ridge,
                            Pacer* pacer) {
  if (layout.replication.empty()) {
    return CrossedSpace(layout.v, layout.r, layout.label_count, 2,
                        layout.plot_labels, design, ridge,
                        layout.allow_treatment_form, pacer);
  }
  return CrossedSpace(layout.v, layout.replication, layout.label_count, 2,
                      layout.plot_labels, design, ridge,
                      layout.allow_treatment_form, pacer);
}

// Uses one label per plot, the row block, where the joint space uses two, and always passes a
// ridge of 0.
CrossedSpace row_space_of(const CrossedLayout& layout,
                          const std::vector<int>& design, Pacer* pacer) {
  if (layout.replication.empty()) {
    return CrossedSpace(layout.v, layout.r, layout.row_blocks, 1,
                        layout.row_labels, design, 0,
                        layout.allow_treatment_form, pacer);
  }
  return CrossedSpace(layout.v, layout.replication, layout.row_blocks, 1,
                      layout.row_labels, design, 0, layout.allow_treatment_form,
                      pacer);
}

void check_replication_counts(const std::vector<int>& design,
                              const std::vector<int>& replication,
                              const char* name) {
  std::vector<int> count(replication.size(), 0);
  const int v = static_cast<int>(replication.size());
  for (int t : design) {
    // The range test must come before the count, because t is used as an index.
    if (t < 0 || t >= v) {
      const std::string text =
          std::string("`") + name + "` must hold treatments 1 .. v.";
      input_error(text.c_str());
    }
    count[static_cast<size_t>(t)] += 1;
  }
  // Comparing whole count vectors also catches a design of the wrong length. For replications 2
  // and 1, the design 0, 1, 0 passes and 0, 1, 1 fails.
  if (count != replication) {
    const std::string text = std::string("`") + name +
                             "` must hold each treatment as often as `r` "
                             "gives.";
    input_error(text.c_str());
  }
}

RowScores row_scores(const CrossedLayout& layout,
                     const std::vector<int>& design, Pacer* pacer) {
  CrossedSpace rows = row_space_of(layout, design, pacer);
  RowScores s;
  // Scores are read only after a successful refresh. On failure the record goes back without them,
  // and `meets_row_floors` rejects it through `refreshed`.
  if (!rows.refresh(pacer)) return s;
  s.refreshed = true;
  s.d_efficiency = rows.d_efficiency();
  s.a_efficiency = rows.a_efficiency();
  s.log_det = rows.log_det;
  // For a trace of 30 with 6 row blocks and 10 treatments this gives 30 - 6 + 10 - 1 = 33. The
  // parentheses fix the order of the floating-point steps; regrouping them could change the last
  // bits.
  s.trace_excess = ((rows.trace() - layout.row_blocks) + layout.v) - 1;
  return s;
}

// Both floors are inclusive, so a design exactly as good as its floor passes, while a NaN score
// fails the comparison.
bool meets_row_floors(const RowScores& s, double d_floor, double a_floor) {
  return s.refreshed && s.d_efficiency >= d_floor && s.a_efficiency >= a_floor;
}

}  // namespace trellbix
