// The layout of a crossed (row-column) design and the checks of its inputs.
//
// The n = v r plots fall into r replicates of v consecutive plots; inside a
// replicate they form a complete grid of rows and columns. A design whose
// treatments have replications of their own (a p-rep design) lies on one
// field: a single group of all n = sum r_t plots, a complete grid of rows
// and columns. The search swaps plots within a group (a replicate, or the
// field). Every plot carries
// two labels: its row block and its column. A row is one row block inside one
// replicate, so the same row block index in two replicates names two rows.
// The layout is built once per engine call and read by the search core; the
// row scores measure a design by its rows alone, which the search must keep at
// least as good as a floor.
#pragma once

#include <string>
#include <vector>

#include "crossed/crossed_space.h"

namespace trellbix {

struct CrossedLayout {
  int v = 0;
  // The replication; with replications of their own the largest of them,
  // which stands for r in the work estimates.
  int r = 0;
  // One replication per treatment (v of them), or empty when every treatment
  // has r plots.
  std::vector<int> replication;
  int groups = 0;      // r replicates, or the one field
  int group_size = 0;  // v, or n
  int n = 0;
  int label_count = 0;  // row blocks first, then columns
  int row_blocks = 0;
  bool allow_treatment_form = false;
  std::vector<int> plot_labels;   // 2n: row block, row_blocks + column
  std::vector<int> row_labels;    // n: row block
  std::vector<int> row_block_of;  // n: row block, for same-row tests
  int row_count = 0;
  int row_size = 0;
  std::vector<int> plots_by_row;  // row_count x row_size, plots ascending
};

// Validates the row blocks (0 .. b - 1) and columns (0-based) of every plot
// and builds the layout; raises an input error naming the first fault.
CrossedLayout build_crossed_layout(int v, int r, int b,
                                   const std::vector<int>& block_of,
                                   const std::vector<int>& column_of);

// The layout of a p-rep design: one field of n = sum r_t plots, a complete
// grid of the rows `block_of` (0 .. b - 1) and the columns `column_of`.
// Raises an input error naming the first fault.
CrossedLayout build_field_layout(const std::vector<int>& replication, int b,
                                 const std::vector<int>& block_of,
                                 const std::vector<int>& column_of);

// The joint space (rows and columns) and the row space of a design on the
// layout, equireplicate or with the layout's replications. Built under the
// pacer, if any: once it stops, the space gives up its matrices (see
// CrossedSpace) and refuses every refresh.
CrossedSpace joint_space_of(const CrossedLayout& layout,
                            const std::vector<int>& design, double ridge,
                            Pacer* pacer = nullptr);
CrossedSpace row_space_of(const CrossedLayout& layout,
                          const std::vector<int>& design,
                          Pacer* pacer = nullptr);

// Raises "`<name>` must hold each treatment as often as `r` gives." unless
// the design holds treatment t (0 .. v - 1) replication[t] times.
void check_replication_counts(const std::vector<int>& design,
                              const std::vector<int>& replication,
                              const char* name);

struct RowScores {
  bool refreshed = false;
  double d_efficiency = 0;
  double a_efficiency = 0;
  double log_det = 0;
  double trace_excess = 0;  // sum of 1/efficiency factor over the contrasts
};

// Scores the rows of a design from scratch (ridge 0). Given a pacer, the
// building of the row space and its refresh poll it and, once it stops, the
// scores are left unrefreshed.
RowScores row_scores(const CrossedLayout& layout,
                     const std::vector<int>& design, Pacer* pacer = nullptr);

// Whether row scores meet floors: refreshed, and each efficiency at least its
// floor (a NaN on either side fails).
bool meets_row_floors(const RowScores& s, double d_floor, double a_floor);

}  // namespace trellbix
