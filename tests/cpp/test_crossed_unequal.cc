// Tests of the row-column information state and engine with a replication
// of its own for every treatment (p-rep designs on one field of rows and
// columns).
//
// Reference values come from dense computations in this file, built entry by
// entry from the plots: the treatment-side matrix
//
//   S = I + d u u' - R^-1/2 N K^-1 N' R^-1/2,  u = R^1/2 1 / sqrt(n),
//
// whose eigenvalues are 1 on u and the canonical efficiency factors of the
// design (rows and columns a complete grid) on the contrasts, with its
// log-determinant and inverse by long double Gauss-Jordan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "crossed/crossed_engine.h"
#include "crossed/crossed_layout.h"
#include "crossed/crossed_search.h"
#include "crossed/crossed_space.h"
#include "crossed_fixtures.h"
#include "engine_args.h"
#include "stand_in.h"

namespace trellbix {
namespace {

using Real = long double;

// A field of rows x cols plots, read row by row: plot p in row p / cols and
// column p % cols. The joint labels are the rows, then the columns.
struct Field {
  int rows = 0;
  int cols = 0;
  std::vector<int> rep;  // r_t
  std::vector<int> block_of;
  std::vector<int> column_of;
  std::vector<int> plot_labels;  // 2 n: row, rows + column
  std::vector<int> row_labels;   // n
  int v() const { return static_cast<int>(rep.size()); }
  int n() const { return rows * cols; }
};

Field make_field(int rows, int cols, const std::vector<int>& rep) {
  Field f;
  f.rows = rows;
  f.cols = cols;
  f.rep = rep;
  for (int p = 0; p < rows * cols; ++p) {
    f.block_of.push_back(p / cols);
    f.column_of.push_back(p % cols);
    f.plot_labels.push_back(p / cols);
    f.plot_labels.push_back(rows + p % cols);
    f.row_labels.push_back(p / cols);
  }
  return f;
}

// Every treatment as often as its replication, shuffled over the field.
std::vector<int> random_plots(const Field& f, std::mt19937& rng) {
  std::vector<int> d;
  for (int t = 0; t < f.v(); ++t) d.insert(d.end(), f.rep[t], t);
  std::shuffle(d.begin(), d.end(), rng);
  return d;
}

using Dense = crossed_test::DenseDet;

// ln det S and trace S^-1 of the design on the factors given (d of them),
// from the plots.
Dense dense_score(const Field& f, const std::vector<int>& design,
                  bool with_columns) {
  const int v = f.v();
  const int n = f.n();
  const int d = with_columns ? 2 : 1;
  const std::size_t m = static_cast<std::size_t>(v);
  std::vector<Real> s(m * m, 0);
  for (int a = 0; a < v; ++a) {
    for (int b = 0; b < v; ++b) {
      const Real ra = f.rep[a];
      const Real rb = f.rep[b];
      s[a * m + b] = (a == b ? 1 : 0) + d * std::sqrt(ra * rb) / n;
    }
  }
  std::vector<std::vector<int>> factors = {f.block_of};
  if (with_columns) factors.push_back(f.column_of);
  for (const std::vector<int>& unit : factors) {
    int labels = 0;
    for (int x : unit) labels = std::max(labels, x + 1);
    std::vector<std::vector<int>> members(static_cast<std::size_t>(labels));
    for (int p = 0; p < n; ++p) members[unit[p]].push_back(design[p]);
    for (const std::vector<int>& mem : members) {
      const Real k = mem.size();
      for (int a : mem) {
        for (int b : mem) {
          s[a * m + b] -=
              1 / (k * std::sqrt(static_cast<Real>(f.rep[a]) * f.rep[b]));
        }
      }
    }
  }
  return crossed_test::gauss_jordan(s, m);
}

CrossedSpace joint_of(const Field& f, const std::vector<int>& design) {
  return CrossedSpace(f.v(), f.rep, f.rows + f.cols, 2, f.plot_labels, design,
                      0, false);
}

CrossedSpace rows_of(const Field& f, const std::vector<int>& design) {
  return CrossedSpace(f.v(), f.rep, f.rows, 1, f.row_labels, design, 0, false);
}

// 26 treatments on a 6 x 8 field: four on 4 plots, ten on 2, twelve on 1.
std::vector<int> replications_48() {
  std::vector<int> rep(4, 4);
  rep.insert(rep.end(), 10, 2);
  rep.insert(rep.end(), 12, 1);
  return rep;
}

TEST(CrossedUnequal, RefreshMatchesDenseTreatmentSide) {
  const Field f = make_field(6, 8, replications_48());
  std::mt19937 rng(11);
  int checked = 0;
  for (int trial = 0; trial < 20; ++trial) {
    const std::vector<int> design = random_plots(f, rng);
    for (bool columns : {true, false}) {
      const Dense ref = dense_score(f, design, columns);
      if (!ref.full_rank) continue;
      CrossedSpace s = columns ? joint_of(f, design) : rows_of(f, design);
      ASSERT_TRUE(s.unequal);
      EXPECT_FALSE(s.treatment_form);
      EXPECT_EQ(s.n, 48);
      ASSERT_TRUE(s.refresh());
      EXPECT_NEAR(s.log_det, static_cast<double>(ref.log_det), 1e-10);
      // trace G = trace S^-1 + (labels - v): the other eigenvalues are 1.
      EXPECT_NEAR(s.trace() - s.labels + s.v, static_cast<double>(ref.trace),
                  1e-9);
      EXPECT_NEAR(s.d_efficiency(),
                  static_cast<double>(std::exp(ref.log_det / (f.v() - 1))),
                  1e-12);
      EXPECT_NEAR(s.a_efficiency(),
                  static_cast<double>((f.v() - 1) / (ref.trace - 1)), 1e-10);
      double fresh = 0;
      ASSERT_TRUE(s.log_det_fresh(fresh));
      EXPECT_NEAR(fresh, static_cast<double>(ref.log_det), 1e-10);
      EXPECT_LE(s.drift(), 1e-12);
      EXPECT_LE(s.drift_cache(), 1e-12);
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
}

TEST(CrossedUnequal, SwapRatiosMatchFreshDeterminants) {
  const Field f = make_field(6, 8, replications_48());
  std::mt19937 rng(12);
  int checked = 0;
  for (int trial = 0; trial < 6; ++trial) {
    const std::vector<int> design = random_plots(f, rng);
    for (bool columns : {true, false}) {
      const Dense before = dense_score(f, design, columns);
      if (!before.full_rank) continue;
      CrossedSpace s = columns ? joint_of(f, design) : rows_of(f, design);
      ASSERT_TRUE(s.refresh());
      for (int i = 0; i < f.n(); i += 3) {
        for (int j = i + 1; j < f.n(); j += 5) {
          if (design[i] == design[j]) continue;
          std::vector<int> swapped = design;
          std::swap(swapped[i], swapped[j]);
          const Dense after = dense_score(f, swapped, columns);
          const double cached = s.ratio(i, j);
          if (!after.full_rank) {
            EXPECT_NEAR(cached, 0, 1e-9);
            continue;
          }
          const double q =
              static_cast<double>(std::exp(after.log_det - before.log_det));
          EXPECT_NEAR(cached, q, 1e-10 * std::max(1.0, q));
          double from_g = 0;
          double trace = 0;
          ASSERT_TRUE(s.after(i, j, from_g, trace));
          EXPECT_NEAR(from_g, q, 1e-10 * std::max(1.0, q));
          EXPECT_NEAR(trace - s.labels + s.v, static_cast<double>(after.trace),
                      1e-8);
          double fresh = 0;
          ASSERT_TRUE(s.log_det_after(i, j, fresh));
          EXPECT_NEAR(fresh, static_cast<double>(after.log_det), 1e-10);
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 500);
}

TEST(CrossedUnequal, AppliedSwapsTrackFreshRefresh) {
  const Field f = make_field(6, 8, replications_48());
  std::mt19937 rng(13);
  std::vector<int> design = random_plots(f, rng);
  while (!dense_score(f, design, true).full_rank) {
    design = random_plots(f, rng);
  }
  CrossedSpace s = joint_of(f, design);
  ASSERT_TRUE(s.refresh());
  std::uniform_int_distribution<int> plot(0, f.n() - 1);
  int applied = 0;
  for (int step = 0; step < 4000 && applied < 300; ++step) {
    const int i = plot(rng);
    const int j = plot(rng);
    if (design[i] == design[j]) continue;
    double w = 0;
    double trace = 0;
    if (!s.after(i, j, w, trace) || w < 0.5) continue;
    s.apply(i, j, w);
    std::swap(design[i], design[j]);
    ++applied;
    ASSERT_EQ(s.treatment_of, design);
  }
  EXPECT_EQ(applied, 300);
  const Dense ref = dense_score(f, design, true);
  ASSERT_TRUE(ref.full_rank);
  EXPECT_NEAR(s.log_det, static_cast<double>(ref.log_det), 1e-9);
  EXPECT_NEAR(s.trace() - s.labels + s.v, static_cast<double>(ref.trace), 1e-8);
  EXPECT_LE(s.drift(), 1e-9);
  EXPECT_LE(s.drift_cache(), 1e-9);
  // The label lists follow the swaps: a fresh state of the design agrees.
  CrossedSpace fresh = joint_of(f, design);
  ASSERT_TRUE(fresh.refresh());
  EXPECT_NEAR(fresh.log_det, s.log_det, 1e-9);
  for (int t = 0; t < f.v(); ++t) {
    std::vector<int> a(s.labels_of(s.treatment_labels, t),
                       s.labels_of(s.treatment_labels, t) + s.list_length(t));
    std::vector<int> b(
        fresh.labels_of(fresh.treatment_labels, t),
        fresh.labels_of(fresh.treatment_labels, t) + fresh.list_length(t));
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << "treatment " << t;
  }
}

// All-equal replications are the equireplicate state, bit for bit.
TEST(CrossedUnequal, AllEqualVectorIsTheScalarState) {
  const crossed_test::Grid grid = crossed_test::nested_grid(3, 3, 4);
  std::vector<int> labels;
  for (std::size_t p = 0; p < grid.block_of.size(); ++p) {
    labels.push_back(grid.block_of[p]);
    labels.push_back(grid.b + grid.column_of[p]);
  }
  const int m = grid.b + 3 * 4;
  const std::vector<int> design = crossed_test::random_design(grid.v, 3, 21);
  for (bool tf : {false, true}) {
    CrossedSpace a(grid.v, 3, m, 2, labels, design, 0, tf);
    CrossedSpace b(grid.v, std::vector<int>(grid.v, 3), m, 2, labels, design, 0,
                   tf);
    EXPECT_FALSE(b.unequal);
    EXPECT_EQ(a.treatment_form, b.treatment_form);
    ASSERT_TRUE(a.refresh());
    ASSERT_TRUE(b.refresh());
    EXPECT_EQ(a.inverse, b.inverse);
    EXPECT_EQ(a.g, b.g);
    EXPECT_EQ(a.log_det, b.log_det);
    for (int i = 0; i < grid.v; ++i) {
      for (int j = i + 1; j < grid.v; ++j) {
        EXPECT_EQ(a.ratio(i, j), b.ratio(i, j));
      }
    }
    a.apply(0, 5, a.ratio(0, 5));
    b.apply(0, 5, b.ratio(0, 5));
    EXPECT_EQ(a.inverse, b.inverse);
    EXPECT_EQ(a.g, b.g);
    EXPECT_EQ(a.log_det, b.log_det);
  }
}

CrossedEngineArgs field_args(const Field& f, const std::vector<int>& start) {
  CrossedEngineArgs args;
  args.v = f.v();
  args.r = 0;
  args.replication = f.rep;
  args.b = f.rows;
  args.block_of = f.block_of;
  args.column_of = f.column_of;
  args.start = start;
  args.kicks = 2;
  args.stall_limit = 4;
  args.limits = test_args::no_limits();
  return args;
}

// The replications and the spread of a start: each treatment's copies in
// different rows and columns, laid along broken diagonals.
std::vector<int> spread_start(const Field& f) {
  std::vector<int> order;
  for (int t = 0; t < f.v(); ++t) order.insert(order.end(), f.rep[t], t);
  std::vector<int> design(static_cast<std::size_t>(f.n()), -1);
  int k = 0;
  for (int shift = 0; shift < f.cols; ++shift) {
    for (int row = 0; row < f.rows; ++row) {
      design[row * f.cols + (row + shift) % f.cols] = order[k++];
    }
  }
  return design;
}

bool spread(const Field& f, const std::vector<int>& design) {
  for (int p = 0; p < f.n(); ++p) {
    for (int q = p + 1; q < f.n(); ++q) {
      if (design[p] != design[q]) continue;
      if (p / f.cols == q / f.cols || p % f.cols == q % f.cols) return false;
    }
  }
  return true;
}

TEST(CrossedUnequal, EngineKeepsReplicationsAndSpreadAndScoresRight) {
  // Checks in the first four, each on one plot of every row.
  std::vector<int> rep(4, 6);
  rep.insert(rep.end(), 8, 2);
  rep.insert(rep.end(), 8, 1);
  const Field f = make_field(6, 8, rep);
  const std::vector<int> start = spread_start(f);
  ASSERT_TRUE(spread(f, start));
  stand_in::seed(5);
  const CrossedResult result = crossed_engine(field_args(f, start));
  std::vector<int> design;
  for (int t : result.treatments) design.push_back(t - 1);
  std::vector<int> count(rep.size(), 0);
  for (int t : design) count[t] += 1;
  EXPECT_EQ(count, rep);
  EXPECT_TRUE(spread(f, design));
  EXPECT_EQ(result.stop_reason, kCompleted);
  const Dense joint = dense_score(f, design, true);
  const Dense start_joint = dense_score(f, start, true);
  ASSERT_TRUE(joint.full_rank);
  ASSERT_TRUE(result.log_det);
  EXPECT_NEAR(*result.log_det, static_cast<double>(joint.log_det), 1e-9);
  EXPECT_NEAR(*result.a_efficiency,
              static_cast<double>((f.v() - 1) / (joint.trace - 1)), 1e-10);
  EXPECT_GT(*result.log_det, static_cast<double>(start_joint.log_det));
  // The rows stay at least as good as the start's.
  const Dense rows = dense_score(f, design, false);
  const Dense start_rows = dense_score(f, start, false);
  ASSERT_TRUE(rows.full_rank);
  EXPECT_GE(rows.log_det, start_rows.log_det - 1e-9L);
  EXPECT_GT(result.counters.evaluations, 0);

  // The same seed, the same search.
  stand_in::seed(5);
  const CrossedResult again = crossed_engine(field_args(f, start));
  EXPECT_EQ(again.treatments, result.treatments);
  EXPECT_EQ(*again.log_det, *result.log_det);
}

TEST(CrossedUnequal, EngineWithAllEqualVectorDrawsAsTheScalarCall) {
  const crossed_test::Grid grid = crossed_test::nested_grid(3, 3, 4);
  const std::vector<int> start = crossed_test::random_design(grid.v, 3, 8);
  CrossedEngineArgs scalar = test_args::crossed_args(grid, start, true);
  CrossedEngineArgs vector = scalar;
  vector.r = 0;
  vector.replication.assign(static_cast<std::size_t>(grid.v), 3);
  stand_in::seed(9);
  const CrossedResult a = crossed_engine(scalar);
  const long draws_a = stand_in::draws();
  stand_in::seed(9);
  const CrossedResult b = crossed_engine(vector);
  EXPECT_EQ(stand_in::draws(), draws_a);
  EXPECT_GT(draws_a, 0);
  EXPECT_EQ(a.treatments, b.treatments);
  ASSERT_TRUE(a.log_det && b.log_det);
  EXPECT_EQ(*a.log_det, *b.log_det);
  EXPECT_EQ(*a.a_efficiency, *b.a_efficiency);
  EXPECT_EQ(a.counters.evaluations, b.counters.evaluations);
  EXPECT_EQ(a.stats.accepted, b.stats.accepted);
}

TEST(CrossedUnequal, EngineRefusesStartsOfOtherReplications) {
  const Field f = make_field(6, 8, replications_48());
  std::vector<int> start = spread_start(f);
  std::swap(start[0], start[47]);
  start[0] = start[1];  // one copy too many of one treatment
  bool refused = false;
  try {
    crossed_engine(field_args(f, start));
  } catch (const stand_in::InputError& e) {
    refused = std::string(e.what()).find("as often as `r` gives") !=
              std::string::npos;
  }
  EXPECT_TRUE(refused);
  CrossedEngineArgs short_start = field_args(f, spread_start(f));
  short_start.start.pop_back();
  EXPECT_THROW(crossed_engine(short_start), stand_in::InputError);
}

TEST(CrossedUnequal, SwapOfTwoSinglePlotsIsNoMove) {
  // Two treatments on one plot each trade names when swapped: the dense
  // scores of the rows and of rows and columns stay as they were, so the
  // search never prices such a pair. Any other pair of different
  // treatments whose copies stay apart may move.
  const Field f = make_field(6, 8, replications_48());
  const CrossedLayout layout =
      build_field_layout(f.rep, f.rows, f.block_of, f.column_of);
  const std::vector<int> design = spread_start(f);
  ASSERT_TRUE(spread(f, design));
  ASSERT_TRUE(dense_score(f, design, true).full_rank);
  CrossedSpace joint = joint_of(f, design);
  CrossedSpace rows = rows_of(f, design);
  ASSERT_TRUE(joint.refresh());
  ASSERT_TRUE(rows.refresh());
  Budget budget(std::numeric_limits<double>::infinity(),
                std::numeric_limits<double>::infinity(),
                std::numeric_limits<double>::infinity(), 1, false);
  CrossedStats stats;
  SearchCounters counters;
  CrossedSearch search(layout, budget, counters, stats, 50, 0, 1, joint, rows);
  ASSERT_TRUE(search.spread);
  const Dense joint_before = dense_score(f, design, true);
  const Dense rows_before = dense_score(f, design, false);
  int singles = 0;
  int others = 0;
  for (int i = 0; i < f.n(); ++i) {
    for (int j = i + 1; j < f.n(); ++j) {
      const int ti = design[i];
      const int tj = design[j];
      if (ti == tj) continue;
      if (f.rep[ti] == 1 && f.rep[tj] == 1) {
        EXPECT_FALSE(search.movable(joint, i, j));
        if (singles % 7 == 0) {
          std::vector<int> swapped = design;
          std::swap(swapped[i], swapped[j]);
          const Dense joint_after = dense_score(f, swapped, true);
          const Dense rows_after = dense_score(f, swapped, false);
          EXPECT_NEAR(static_cast<double>(joint_after.log_det),
                      static_cast<double>(joint_before.log_det), 1e-12);
          EXPECT_NEAR(static_cast<double>(joint_after.trace),
                      static_cast<double>(joint_before.trace), 1e-10);
          EXPECT_NEAR(static_cast<double>(rows_after.log_det),
                      static_cast<double>(rows_before.log_det), 1e-12);
          EXPECT_NEAR(joint.ratio(i, j), 1, 1e-12);
        }
        ++singles;
        continue;
      }
      // A pair that keeps every treatment's copies in rows and columns of
      // their own moves; one of a single plot and a treatment of more is
      // not turned away for being single.
      std::vector<int> swapped = design;
      std::swap(swapped[i], swapped[j]);
      bool apart = true;
      for (int p = 0; p < f.n(); ++p) {
        for (int q : {i, j}) {
          if (p == q || swapped[p] != swapped[q]) continue;
          if (p / f.cols == q / f.cols || p % f.cols == q % f.cols) {
            apart = false;
          }
        }
      }
      EXPECT_EQ(search.movable(joint, i, j), apart);
      ++others;
    }
  }
  EXPECT_EQ(singles, 12 * 11 / 2);
  EXPECT_GT(others, 500);
}

}  // namespace
}  // namespace trellbix
