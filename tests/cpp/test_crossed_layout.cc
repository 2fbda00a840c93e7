// Crossed layouts: the fields built from the row and column of every plot,
// every input message in the order the checks run, replicate checks and row
// scores against an independent computation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crossed/crossed_layout.h"
#include "crossed_fixtures.h"
#include "stand_in.h"
#include "support/design_checks.h"

namespace trellbix {
namespace {

using crossed_test::Grid;
using crossed_test::independent_score;
using crossed_test::nested_grid;
using crossed_test::random_design;

std::string layout_error(int v, int r, int b, const std::vector<int>& block_of,
                         const std::vector<int>& column_of) {
  try {
    build_crossed_layout(v, r, b, block_of, column_of);
  } catch (const stand_in::InputError& e) {
    return e.what();
  }
  return "";
}

TEST(CrossedLayout, FieldsOfNestedGrid) {
  // Two replicates of a 2 x 3 grid; rows and columns nested.
  const Grid g = nested_grid(2, 2, 3);
  const CrossedLayout layout =
      build_crossed_layout(6, 2, 4, g.block_of, g.column_of);
  EXPECT_EQ(layout.n, 12);
  EXPECT_EQ(layout.row_blocks, 4);
  EXPECT_EQ(layout.label_count, 4 + 6);
  EXPECT_EQ(layout.row_count, 4);
  EXPECT_EQ(layout.row_size, 3);
  EXPECT_FALSE(layout.allow_treatment_form);
  EXPECT_EQ(layout.plots_by_row,
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(layout.row_labels, g.block_of);
  EXPECT_EQ(layout.row_block_of, g.block_of);
  // Plot 7: replicate 1, row 0, column 1 -> row block 2, column 3 + 1.
  EXPECT_EQ(layout.plot_labels[14], 2);
  EXPECT_EQ(layout.plot_labels[15], 4 + 4);
}

TEST(CrossedLayout, SharedRowBlockNamesOneRowPerReplicate) {
  // Row blocks 0 and 1 in both replicates, columns through all replicates;
  // plots of a replicate in column-major order.
  const std::vector<int> block_of = {0, 1, 0, 1, 0, 1, 0, 1};
  const std::vector<int> column_of = {0, 0, 1, 1, 0, 0, 1, 1};
  const CrossedLayout layout =
      build_crossed_layout(4, 2, 2, block_of, column_of);
  EXPECT_EQ(layout.row_count, 4);
  EXPECT_EQ(layout.row_size, 2);
  EXPECT_EQ(layout.plots_by_row, (std::vector<int>{0, 2, 1, 3, 4, 6, 5, 7}));
  EXPECT_EQ(layout.label_count, 4);
}

TEST(CrossedLayout, SmallestLayout) {
  const CrossedLayout layout = build_crossed_layout(2, 1, 1, {0, 0}, {0, 1});
  EXPECT_EQ(layout.row_count, 1);
  EXPECT_EQ(layout.row_size, 2);
  EXPECT_EQ(layout.label_count, 3);
}

TEST(CrossedLayout, MessagesInOrder) {
  const Grid g = nested_grid(2, 2, 3);  // v 6, r 2, b 4
  const std::string sizes = "Crossed mode needs v >= 2, r >= 1 and b >= 1.";
  const std::string lengths =
      "`block_of` and `column_of` must give the row and column block of every "
      "plot.";
  const std::string block_range = "`block_of` must lie in 0 .. b - 1.";
  const std::string column_range = "`column_of` must lie in 0 .. n - 1.";
  const std::string block_sizes =
      "Every row block must hold the same number of plots.";
  const std::string column_sizes =
      "Every column block must hold the same number of plots.";
  const std::string grid =
      "Every replicate must be a complete grid of rows and columns.";
  const std::string rows =
      "Every row must hold the same number of plots in each replicate.";

  struct Case {
    int v, r, b;
    std::vector<int> block_of, column_of;
    std::string message;
  };
  auto with = [](std::vector<int> x, int p, int value) {
    x[static_cast<std::size_t>(p)] = value;
    return x;
  };
  const std::vector<int> bo = g.block_of;
  const std::vector<int> co = g.column_of;
  const std::vector<Case> cases = {
      {1, 2, 4, bo, co, sizes},
      {6, 0, 4, bo, co, sizes},
      {6, 2, 0, bo, co, sizes},
      // Sizes come before the vectors.
      {1, 2, 4, {}, {}, sizes},
      {6, 2, 4, {0}, co, lengths},
      {6, 2, 4, bo, std::vector<int>(13, 0), lengths},
      {6, 2, 4, with(bo, 3, 4), co, block_range},
      {6, 2, 4, with(bo, 3, -1), co, block_range},
      {6, 2, 4, bo, with(co, 3, 12), column_range},
      {6, 2, 4, bo, with(co, 3, -1), column_range},
      // Plot order decides: plot 1's column before plot 3's row block.
      {6, 2, 4, with(bo, 3, 9), with(co, 1, 99), column_range},
      // Ranges before sizes.
      {6, 2, 4, with(bo, 0, 3), with(co, 11, 40), column_range},
      {6, 2, 4, with(bo, 0, 1), co, block_sizes},
      // A row block that no plot uses.
      {6, 2, 5, bo, co, block_sizes},
      // Row blocks before columns.
      {6, 2, 4, with(bo, 0, 1), with(co, 0, 1), block_sizes},
      // Columns 0 .. 5 and 7: column 6 is empty.
      {6, 2, 4, bo, std::vector<int>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 7},
       column_sizes},
      // The same cell twice in replicate 0.
      {6, 2, 4, bo, std::vector<int>{0, 0, 2, 1, 1, 2, 3, 4, 5, 3, 4, 5}, grid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_error(c.v, c.r, c.b, c.block_of, c.column_of), c.message)
        << "v " << c.v << " r " << c.r << " b " << c.b;
  }
}

TEST(CrossedLayout, GridMessages) {
  const std::string grid =
      "Every replicate must be a complete grid of rows and columns.";
  // Two plots of one replicate in the same cell.
  EXPECT_EQ(layout_error(4, 1, 2, {0, 0, 1, 1}, {0, 0, 1, 1}), grid);
  // Row blocks times columns differ from v: 2 row blocks, 3 columns, v 4.
  EXPECT_EQ(
      layout_error(4, 2, 4, {0, 0, 1, 1, 2, 2, 3, 3}, {0, 1, 2, 0, 1, 2, 0, 1}),
      "Every column block must hold the same number of plots.");
  EXPECT_EQ(layout_error(4, 3, 6, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5},
                         {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}),
            grid);
  // A row block of four plots beside two of two.
  EXPECT_EQ(
      layout_error(4, 2, 3, {0, 0, 1, 1, 2, 2, 2, 2}, {0, 1, 0, 1, 2, 3, 4, 5}),
      "Every row block must hold the same number of plots.");
  // Replicates 0 and 1 are 2 x 2 grids, replicate 2 a 4 x 1 grid; the row
  // blocks and the columns (which run through the replicates) all hold the
  // same numbers of plots, but the rows do not.
  EXPECT_EQ(layout_error(4, 3, 4, {0, 0, 1, 1, 2, 2, 3, 3, 0, 1, 2, 3},
                         {0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2}),
            "Every row must hold the same number of plots in each "
            "replicate.");
}

TEST(CrossedLayout, CheckReplicates) {
  const char* msg = "`start` must hold each treatment once in every replicate.";
  auto fails = [&](const std::vector<int>& d) {
    try {
      check_replicates(d, 3, 2, "start");
    } catch (const stand_in::InputError& e) {
      EXPECT_EQ(std::string(e.what()), msg);
      return true;
    }
    return false;
  };
  EXPECT_FALSE(fails({0, 1, 2, 2, 0, 1}));
  EXPECT_TRUE(fails({0, 1, 1, 2, 0, 2}));   // each treatment twice in all
  EXPECT_TRUE(fails({0, 1, 3, 2, 0, 1}));   // out of range
  EXPECT_TRUE(fails({0, 1, 2, 2, 0, -1}));  // negative
}

TEST(CrossedLayout, RowScoresMatchIndependentComputation) {
  for (int tf = 0; tf < 2; ++tf) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      const Grid g = nested_grid(3, 3, 4);
      CrossedLayout layout =
          build_crossed_layout(g.v, g.r, g.b, g.block_of, g.column_of);
      layout.allow_treatment_form = tf == 1;
      const std::vector<int> d = random_design(g.v, g.r, seed);
      const RowScores s = row_scores(layout, d);
      const auto want = independent_score(g.v, g.r, d, {g.block_of});
      ASSERT_TRUE(want.full_rank);
      ASSERT_TRUE(s.refreshed);
      EXPECT_NEAR(s.log_det, want.log_det, 1e-10);
      EXPECT_NEAR(s.d_efficiency, want.d, 1e-12);
      EXPECT_NEAR(s.a_efficiency, want.a, 1e-12);
      EXPECT_NEAR(s.trace_excess, (g.v - 1) / want.a, 1e-9);
    }
  }
}

TEST(CrossedLayout, RowScoresOfDisconnectedRows) {
  // Each replicate's two rows hold the same pair split: {0, 1} and {2, 3}.
  const CrossedLayout layout = build_crossed_layout(
      4, 2, 4, {0, 0, 1, 1, 2, 2, 3, 3}, {0, 1, 0, 1, 2, 3, 2, 3});
  const RowScores s = row_scores(layout, {0, 1, 2, 3, 1, 0, 3, 2});
  EXPECT_FALSE(s.refreshed);
  EXPECT_EQ(s.d_efficiency, 0);
  EXPECT_FALSE(meets_row_floors(s, 0, 0));
}

}  // namespace
}  // namespace trellbix
