// Plot layouts of block designs: blocks, exchange groups and validation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "blocks/block_layout.h"
#include "stand_in.h"

namespace trellbix {
namespace {

using Ints = std::vector<int>;

// Runs the call and turns its refusal into text, so a table of cases can compare messages. Only
// InputError is caught: another exception leaves the helper and fails the test, and a call that is
// accepted gives no message to match.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const stand_in::InputError& e) {
    return e.what();
  }
  return "";
}

TEST(BlockLayoutPlain, FirstBlocksTakeTheSpareplots) {
  // Here n = v * r = 6 plots go to 4 blocks: 6 / 4 leaves 2 over, so blocks 0 and 1 hold two plots
  // and blocks 2 and 3 one.
  const BlockLayout layout = plain_layout(3, 2, 4, false);
  EXPECT_EQ(layout.block_of, (Ints{0, 0, 1, 1, 2, 3}));
  EXPECT_EQ(layout.group_count, 1);
  EXPECT_EQ(layout.group_size, 6);
  EXPECT_EQ(layout.groups, (Ints{0, 1, 2, 3, 4, 5}));
  // A plain layout still lists one group of all its plots, so grouped() cannot be read off
  // group_count.
  EXPECT_FALSE(layout.grouped());
}

TEST(BlockLayoutPlain, ResolvableGroupsAreTheReplicates) {
  // Each replicate is a run of v = 4 plots, here two blocks of 2, and forms one exchange group.
  const BlockLayout layout = plain_layout(4, 3, 6, true);
  EXPECT_EQ(layout.block_of, (Ints{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
  EXPECT_EQ(layout.replicates, 3);
  EXPECT_EQ(layout.group_count, 3);
  EXPECT_EQ(layout.group_size, 4);
}

TEST(BlockLayoutRowsColumns, GroupsAreColumnsOfAReplicate) {
  // Twelve plots in 4 rows make 3 columns, and the rows list them in different orders, so a plot's
  // column cannot be taken from its position.
  const Ints column_of = {0, 1, 2, 2, 1, 0, 1, 0, 2, 0, 2, 1};
  const BlockLayout layout = rows_within_columns_layout(6, 2, 4, column_of);
  EXPECT_TRUE(layout.rows_within_columns);
  EXPECT_EQ(layout.group_count, 6);
  EXPECT_EQ(layout.group_size, 2);
  // Rows 0, 1 form replicate 0 and rows 2, 3 replicate 1; group h = 3 * rep
  // + column lists its plots in increasing order.
  EXPECT_EQ(layout.groups, (Ints{0, 5, 1, 4, 2, 3, 7, 9, 6, 11, 8, 10}));
  // Checks the meaning of the group numbers apart from the literal list: group 3 holds plots 7 and
  // 9, both in column 0, in rows 2 and 3, so replicate 1.
  for (int g = 0; g < layout.group_count; ++g) {
    for (int i = 0; i < layout.group_size; ++i) {
      const int p = layout.groups[g * layout.group_size + i];
      EXPECT_EQ(column_of[p], g % 3);
      EXPECT_EQ(layout.block_of[p] / 2, g / 3);
    }
  }
}

TEST(BlockLayoutRowsColumns, Refusals) {
  const std::string columns = "`column_of` must give the column of every plot.";
  const std::string once = "Every row must hold each column once.";
  struct Case {
    int b;
    Ints column_of;
    std::string message;
  };
  const Ints good = {0, 1, 2, 2, 1, 0, 1, 0, 2, 0, 2, 1};
  // The last three cases spoil row 0 alone: a repeated column, then a label above and one below
  // the range 0 .. 2. All three get the same message.
  const std::vector<Case> cases = {
      {4, Ints(good.begin(), good.end() - 1), columns},
      {5, good, columns},  // b not a multiple of r
      {4, {0, 0, 2, 2, 1, 0, 1, 0, 2, 0, 2, 1}, once},
      {4, {0, 1, 3, 2, 1, 0, 1, 0, 2, 0, 2, 1}, once},
      {4, {0, 1, -1, 2, 1, 0, 1, 0, 2, 0, 2, 1}, once},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        refusal([&] { rows_within_columns_layout(6, 2, c.b, c.column_of); }),
        c.message);
  }
}

TEST(BlockLayoutSegmented, GroupsAreTheSegments) {
  const Ints block_of = {0, 0, 1, 1, 2, 2, 3, 3};
  // Every segment takes one plot from each of two blocks, so its group offers an exchange between
  // blocks.
  const Ints segment_of = {0, 1, 0, 1, 2, 3, 2, 3};
  const BlockLayout layout = segmented_layout(4, 2, 4, block_of, segment_of);
  EXPECT_TRUE(layout.segmented);
  EXPECT_TRUE(layout.grouped());
  EXPECT_EQ(layout.group_count, 4);
  EXPECT_EQ(layout.group_size, 2);
  EXPECT_EQ(layout.groups, (Ints{0, 2, 1, 3, 4, 6, 5, 7}));
  EXPECT_EQ(layout.block_of, block_of);
}

TEST(BlockLayoutSegmented, RefusalsInTheirOrder) {
  struct Case {
    int b;
    Ints block_of, segment_of;
    std::string message;
  };
  const Ints blocks = {0, 0, 1, 1, 2, 2, 3, 3};
  const Ints segs = {0, 0, 0, 0, 1, 1, 1, 1};
  // Each case breaks the valid 8-plot input; where two faults are present, the expected message
  // fixes which check comes first.
  const std::vector<Case> cases = {
      {4, Ints(7, 0), segs,
       "`block_of` and `segment_of` must give the block and segment of every "
       "plot."},
      {1, Ints(8, 0), segs, "The plots must divide evenly into the blocks."},
      {3, blocks, segs, "The plots must divide evenly into the blocks."},
      // The block of a plot is checked before its segment.
      {4,
       {5, 0, 1, 1, 2, 2, 3, 3},
       {-1, 0, 0, 0, 1, 1, 1, 1},
       "`block_of` must lie in 0 .. b - 1."},
      {4,
       blocks,
       {0, 0, 0, 0, 1, 1, 1, 8},
       "`segment_of` must lie in 0 .. n - 1."},
      {4, {0, 0, 0, 1, 2, 2, 3, 3}, segs, "Every block must hold n / b plots."},
      // Labels 0 and 2 only: three segments do not divide 8 plots.
      {4,
       blocks,
       {0, 0, 0, 0, 2, 2, 2, 2},
       "Every segment must hold the same number of plots."},
      {4,
       blocks,
       {0, 0, 0, 1, 1, 1, 1, 1},
       "Every segment must hold the same number of plots."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        refusal([&] { segmented_layout(4, 2, c.b, c.block_of, c.segment_of); }),
        c.message);
  }
  // v = 3, r = 4 (n = 12), labels 0 and 2: three segments of 4 would divide
  // the plots, so the unused label is caught when segment 0 overflows.
  EXPECT_EQ(refusal([&] {
              // The blocks pass their own check with 12 / 2 = 6 plots each, which leaves the
              // segments as the reason for refusal.
              segmented_layout(3, 4, 2, {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1},
                               {0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2});
            }),
            "Every segment must hold the same number of plots.");
}

TEST(BlockLayoutCounts, IncidenceCountsAreBlockMajor) {
  const BlockLayout layout = plain_layout(3, 2, 2, false);
  // Block 0 holds treatments 0, 0, 1 and block 1 holds 2, 1, 2. The count of treatment t in block
  // x sits at x * v + t, and a repeat counts twice.
  const Ints counts = incidence_counts(layout, {0, 0, 1, 2, 1, 2});
  EXPECT_EQ(counts, (Ints{2, 1, 0, 0, 1, 2}));
}

}  // namespace
}  // namespace trellbix
