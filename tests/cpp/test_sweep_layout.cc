// Tests of the block-major cache and of the sweep that scores a first plot's
// partners ahead: the ratios and updates must be the bits of the
// treatment-major formulas (row_state.h, on plain v x b copies), close
// to the dense definition (a long double determinant of D + J/b), and the
// sweep must take the decisions of a loop that scores its pairs one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "blocks/block_layout.h"
#include "blocks/block_search.h"
#include "blocks/block_search_internal.h"
#include "blocks/block_space.h"
#include "linalg/rank_updates.h"
#include "linalg/spd_paths.h"
#include "row_state.h"
#include "support/budget.h"

namespace trellbix {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Widens both factors before multiplying, so a large index is not computed in int. With j = 0 it
// also gives a size: at(n, 0, n) is n * n, the way the matrices below are allocated.
std::size_t at(int i, int j, int cols) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) +
         static_cast<std::size_t>(j);
}

// The treatment-major state, kept apart from BlockSpace (row_state.h).
using row_major::row_apply;
using row_major::row_ratio;
using row_major::row_state;
using row_major::RowState;

// ln |det(K - N N' / r + J / b)| by Gaussian elimination in long double.
long double dense_log_det(const std::vector<int>& counts, int v, int b, int r) {
  // counts is read block by treatment. When each treatment occurs r times, every row of K - N N' /
  // r sums to zero, so that part alone is singular; the 1/b added to each entry lifts the zero
  // eigenvalue of the constant vector.
  std::vector<long double> a(at(b, 0, b), 0.0L);
  for (int x = 0; x < b; ++x) {
    int size = 0;
    for (int t = 0; t < v; ++t) size += counts[at(x, t, v)];
    for (int y = 0; y < b; ++y) {
      long double cross = 0;
      for (int t = 0; t < v; ++t) {
        cross +=
            static_cast<long double>(counts[at(x, t, v)]) * counts[at(y, t, v)];
      }
      a[at(x, y, b)] =
          (x == y ? size : 0) - cross / r + 1.0L / static_cast<long double>(b);
    }
  }
  long double log_det = 0;
  for (int c = 0; c < b; ++c) {
    // Partial pivoting: the largest entry of the column on or below the diagonal becomes the
    // pivot. A row swap only flips the sign of the determinant, which the absolute value in the
    // sum drops.
    int pivot = c;
    for (int i = c + 1; i < b; ++i) {
      if (std::fabs(a[at(i, c, b)]) > std::fabs(a[at(pivot, c, b)])) pivot = i;
    }
    for (int j = 0; j < b; ++j) std::swap(a[at(c, j, b)], a[at(pivot, j, b)]);
    const long double p = a[at(c, c, b)];
    // The whole remaining column is zero, so the matrix is singular; returning here also avoids
    // the division by p below.
    if (p == 0) return -kInf;
    log_det += std::log(std::fabs(p));
    for (int i = c + 1; i < b; ++i) {
      const long double f = a[at(i, c, b)] / p;
      for (int j = c; j < b; ++j) a[at(i, j, b)] -= f * a[at(c, j, b)];
    }
  }
  return log_det;
}

// ---------------------------------------------------------------------------
// Designs on layouts.

struct Case {
  int v, r, b;
  bool resolvable;
};

// A random design of the layout (a permutation of each replicate, or of all
// plots) whose state refreshes; its space has the cache on.
std::vector<int> random_design(const BlockLayout& layout, std::mt19937& rng) {
  std::vector<int> design(static_cast<std::size_t>(layout.n));
  // Any v consecutive plots get each treatment once. The shuffles below stay inside a group, so
  // what a group contains survives every retry.
  for (int i = 0; i < layout.n; ++i) design[i] = i % layout.v;
  // Draws until a design refreshes, with no limit on attempts: a layout without any such design
  // would loop forever.
  for (;;) {
    const int size = layout.n / layout.group_count;
    for (int g = 0; g < layout.group_count; ++g) {
      std::shuffle(design.begin() + g * size, design.begin() + (g + 1) * size,
                   rng);
    }
    BlockSpace s(layout.v, layout.b, layout.r,
                 incidence_counts(layout, design));
    if (s.refresh()) return design;
  }
}

BlockSpace cached_space(const BlockLayout& layout,
                        const std::vector<int>& design) {
  BlockSpaceOptions options;
  options.cache = true;
  // Tying dot8 to the layout makes the cases run both settings, since some are resolvable and some
  // are not.
  options.dot8 = layout.resolvable;
  BlockSpace s(layout.v, layout.b, layout.r, incidence_counts(layout, design),
               options);
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT's bare
  // return.
  EXPECT_TRUE(s.refresh());
  return s;
}

void expect_own_is_g(const BlockSpace& s) {
  // The loops index g_own up to v * r, so a wrong size must stop them first. The ASSERT leaves
  // only this helper; the calling test goes on.
  ASSERT_EQ(s.g_own.size(), s.treatment_blocks.size());
  for (int t = 0; t < s.v; ++t) {
    for (int k = 0; k < s.r; ++k) {
      EXPECT_EQ(s.g_own[at(t, k, s.r)], s.g_at(t, s.block_of_replicate(t, k)))
          << "treatment " << t << ", replicate " << k;
    }
  }
}

// ---------------------------------------------------------------------------

TEST(SweepLayout, VectorPathsGiveTheLoopBits) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-2, 2);
  // The lengths lie below, at and just past multiples of 8, so both full vectors and leftover
  // elements are covered.
  for (int n : {1, 3, 7, 8, 9, 16, 31, 67}) {
    std::vector<double> m(at(n, 0, n)), y(n), z(n), cz(n), cy(n), row(n);
    for (double& x : m) x = u(rng);
    for (int i = 0; i < n; ++i) {
      y[i] = u(rng);
      z[i] = u(rng);
      cz[i] = u(rng);
      cy[i] = u(rng);
      row[i] = u(rng);
    }
    const double ey = u(rng), gz = u(rng), f = u(rng), a = u(rng), c = u(rng);
    std::vector<double> m_want = m, row_want = row;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        // The grouping is part of the expectation: floating-point addition is not associative, and
        // the comparison is exact. Since m is random and not symmetric, an update that computed
        // one triangle and mirrored it would fail for n > 1.
        m_want[at(i, j, n)] =
            ((y[j] * ey) * y[i] +
             (((z[j] * gz) * z[i]) + ((y[j] * z[i] + z[j] * y[i]) * f))) +
            m_want[at(i, j, n)];
      }
      row_want[i] = (a * cz[i] + c * cy[i]) + row_want[i];
    }
    for (spd_paths::Path path :
         {spd_paths::Path::scalar, spd_paths::Path::vector2,
          spd_paths::Path::avx, spd_paths::Path::avx512}) {
      SCOPED_TRACE(static_cast<int>(path));
      // Both updates work in place, so each path starts from fresh copies.
      std::vector<double> m_got = m, row_got = row;
      rank2_symmetric_update(path, m_got.data(), y.data(), z.data(), n, ey, gz,
                             f);
      two_term_update(path, row_got.data(), cz.data(), cy.data(), a, c, n);
      EXPECT_EQ(m_got, m_want) << "n = " << n;
      EXPECT_EQ(row_got, row_want) << "n = " << n;
    }
  }
}

TEST(SweepLayout, PartnerScoresAreTheRowFormulaBits) {
  std::mt19937 rng(11);
  const Case cases[] = {{12, 2, 6, true},  {20, 3, 12, true},
                        {30, 2, 6, true},  {10, 5, 10, false},
                        {6, 9, 18, false}, {9, 4, 12, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "v = " << c.v << ", r = " << c.r << ", b = " << c.b);
    const BlockLayout layout = plain_layout(c.v, c.r, c.b, c.resolvable);
    std::vector<int> design = random_design(layout, rng);
    BlockSpace s = cached_space(layout, design);
    // Taken from s once, before any exchange. From here the two states advance separately, through
    // apply and row_apply, so a difference in either update shows in the comparisons.
    RowState o = row_state(s);
    expect_own_is_g(s);
    const int size = layout.n / layout.group_count;
    std::uniform_int_distribution<int> plot(0, layout.n - 1);
    FirstPlot first;
    int applied = 0;
    for (int step = 0; step < 40 && applied < 12; ++step) {
      const int p = plot(rng);
      const int g = p / size;
      const int t1 = design[p];
      const int b1 = layout.block_of[p];
      // Gathered anew at each step, because the apply at the end of the previous step has changed
      // the state these values come from.
      gather_diagonal(s, first);
      gather_first_plot(s, t1, b1, first);
      std::vector<int> partners, t2s, b2s;
      // The whole group is scored, including p itself and plots of the same block or treatment;
      // the results for those are not checked.
      for (int q = g * size; q < (g + 1) * size; ++q) {
        partners.push_back(q);
        t2s.push_back(design[q]);
        b2s.push_back(layout.block_of[q]);
      }
      const int count = static_cast<int>(partners.size());
      std::vector<double> ratio(count), square(count), product(count);
      score_partners(s, first, t2s.data(), b2s.data(), count, ratio.data(),
                     square.data(), product.data());
      const long double before = dense_log_det(o.counts, c.v, c.b, c.r);
      int best = -1;
      for (int k = 0; k < count; ++k) {
        const int t2 = t2s[k];
        const int b2 = b2s[k];
        if (b1 == b2 || t1 == t2) continue;
        double want_square = 0;
        double want_product = 0;
        const double want =
            row_ratio(o, t1, b1, t2, b2, &want_square, &want_product);
        EXPECT_EQ(ratio[k], want)
            << "t1 " << t1 << " b1 " << b1 << " t2 " << t2 << " b2 " << b2;
        EXPECT_EQ(square[k], want_square);
        EXPECT_EQ(product[k], want_product);
        // This call leaves last_square, last_product and last_scale() describing this pair, so the
        // checks that read them must come before the next delta_cached.
        EXPECT_EQ(s.delta_cached(t1, b1, t2, b2), want);
        EXPECT_EQ(s.last_square, want_square);
        EXPECT_EQ(s.last_product, want_product);
        // The definition: the ratio of the determinants after and before.
        if (k % 3 == 0) {
          // Treatment t1 moves from b1 to b2 and t2 the other way, so block sizes and replications
          // stay as they were. Only every third partner is checked, as each check costs a full
          // elimination.
          std::vector<int> swapped = o.counts;
          swapped[at(b1, t1, c.v)] -= 1;
          swapped[at(b2, t1, c.v)] += 1;
          swapped[at(b2, t2, c.v)] -= 1;
          swapped[at(b1, t2, c.v)] += 1;
          const long double after = dense_log_det(swapped, c.v, c.b, c.r);
          const double dense = static_cast<double>(std::exp(after - before));
          EXPECT_NEAR(ratio[k], dense, 1e-9 * std::max(1.0, s.last_scale()));
        }
        // Despite its name, best is a random choice: the first partner above 0.3, then each later
        // one replaces it with chance 1/3. Ratios below 1 are allowed, but the floor limits how
        // far one exchange can shrink the determinant.
        if (ratio[k] > 0.3 && (best < 0 || rng() % 3 == 0)) best = k;
      }
      // Further steps would start from states that already differ and only repeat the failure.
      if (::testing::Test::HasFailure()) return;
      if (best < 0) continue;
      const int t2 = t2s[best];
      const int b2 = b2s[best];
      s.apply(t1, b1, t2, b2, ratio[best]);
      row_apply(o, t1, b1, t2, b2);
      // The design must follow the exchange, or the next step would read treatments that no longer
      // match the counts.
      std::swap(design[p], design[partners[best]]);
      ++applied;
      ASSERT_EQ(s.counts, o.counts);
      ASSERT_EQ(s.treatment_blocks, o.treatment_blocks);
      EXPECT_EQ(s.inverse, o.inverse) << "after " << applied;
      EXPECT_EQ(s.g_rows(), o.g) << "after " << applied;
      expect_own_is_g(s);
    }
    // Guards against a vacuous pass: steps without a usable partner apply nothing.
    EXPECT_GE(applied, 5);
    // The state stays what a refresh computes, to rounding.
    EXPECT_LT(s.drift_sparse(), 1e-10);
    EXPECT_LT(s.drift_cache(), 1e-10);
    // And a refresh's cache is its definition, entry by entry.
    ASSERT_TRUE(s.refresh());
    const std::vector<double> rows = s.g_rows();
    for (int t = 0; t < c.v; ++t) {
      for (int x = 0; x < c.b; ++x) {
        double sum = 0;
        for (int k = 0; k < c.r; ++k) {
          // Summed in replicate order and divided once at the end; the comparison is exact, so
          // another order or multiplying by 1 / r could change the last bits.
          sum += s.inverse[at(s.block_of_replicate(t, k), x, c.b)];
        }
        EXPECT_EQ(rows[at(t, x, c.b)], sum / c.r);
      }
    }
    expect_own_is_g(s);
  }
}

TEST(SweepLayout, CacheDriftSeesOneChangedEntry) {
  std::mt19937 rng(5);
  const BlockLayout layout = plain_layout(12, 3, 9, true);
  const std::vector<int> design = random_design(layout, rng);
  BlockSpace s = cached_space(layout, design);
  EXPECT_LT(s.drift_cache(), 1e-14);
  // g is stored block by treatment, so this is block 7 of 9 and treatment 5 of 12. The drift must
  // report the full 3e-6; a mean over the 108 entries would give about 2.8e-8 and fail.
  s.g[at(7, 5, s.v)] += 3e-6;
  EXPECT_NEAR(s.drift_cache(), 3e-6, 1e-12);
}

// ---------------------------------------------------------------------------
// The sweep.

struct SweepRun {
  bool done = false;
  std::vector<int> design;
  BlockSpace space;
  Budget budget;
  std::int64_t counter = 0;
  int interval = 0;
  SearchRecord record;
};

// Reads the scale left by the last scored pair, so it must directly follow that pair's
// delta_cached. At scale 50 the ratio must exceed 1 + 5e-9; at scale 1 or less the fixed threshold
// decides. A NaN ratio is no improvement.
bool improves(double ratio, const BlockSpace& space) {
  return ratio > 1.0000000001 && ratio > 1 + 1e-10 * space.last_scale();
}

// The sweep with every pair scored on its own when its turn comes.
bool one_by_one(SweepRun& run, const BlockLayout& layout,
                const std::vector<int>& order) {
  const int gs = layout.group_size;
  // The number of pairs in one full round: 2 groups of 4 plots give 2 * 4 * 3 / 2 = 12. The cast
  // comes first, so the product is formed in double.
  const double bound =
      static_cast<double>(layout.group_count) * gs * (gs - 1) * 0.5;
  double since = 0;
  // With groups of one plot the bound is 0 and the pair loops never run their body, where the
  // other returns are; without this test the outer loop would not end.
  if (!(since < bound)) return true;
  for (;;) {
    for (int g = 0; g < layout.group_count; ++g) {
      for (int i = 0; i + 1 < gs; ++i) {
        for (int j = i + 1; j < gs; ++j) {
          if (since >= bound) return true;
          // Skipped pairs count too, since the bound counts them. After an exchange the run ends
          // once a full round passes without another, the last pair of that round being the
          // exchanged one itself.
          since += 1;
          const int p = order[g * gs + i];
          const int q = order[g * gs + j];
          const int bp = layout.block_of[p];
          const int bq = layout.block_of[q];
          // Read again for every pair, because an exchange earlier in the i or j loop may have
          // changed the treatment on either plot.
          const int tp = run.design[p];
          const int tq = run.design[q];
          if (bp == bq || tp == tq) continue;
          // Only pairs that can be exchanged are charged, and before they are scored. A refused
          // charge ends the run unfinished, with the design as it stands.
          if (!run.budget.count_evaluations(1)) return false;
          const double ratio = run.space.delta_cached(tp, bp, tq, bq);
          if (improves(ratio, run.space)) {
            if (!apply_exchange(run.space, layout, run.design, p, q, ratio,
                                run.counter, run.interval, run.record,
                                run.budget) ||
                run.budget.stop_reason != kRunning) {
              return false;
            }
            since = 0;
          }
        }
      }
    }
  }
}

TEST(SweepLayout, SweepTakesTheOneByOneDecisions) {
  std::mt19937 rng(29);
  const Case cases[] = {{30, 2, 6, true},   {60, 3, 18, true},
                        {120, 2, 80, true}, {200, 2, 40, true},
                        {16, 3, 12, false}, {40, 2, 20, false}};
  for (const Case& c : cases) {
    const BlockLayout layout = plain_layout(c.v, c.r, c.b, c.resolvable);
    // The unlimited run goes on until no pair improves; the finite caps can cut the sweep at
    // different points, including between an exchange and the next.
    for (double cap : {kInf, 40.0, 1000.0, 4321.0}) {
      SCOPED_TRACE(testing::Message() << "v = " << c.v << ", r = " << c.r
                                      << ", b = " << c.b << ", cap " << cap);
      const std::vector<int> design = random_design(layout, rng);
      std::vector<int> order = layout.groups;
      const int gs = layout.group_size;
      for (int g = 0; g < layout.group_count; ++g) {
        // Shuffles the visiting order inside each group only, so every pair the sweep forms still
        // lies in one group.
        std::shuffle(order.begin() + g * gs, order.begin() + (g + 1) * gs, rng);
      }
      auto make_run = [&]() {
        return SweepRun{false,
                        design,
                        cached_space(layout, design),
                        Budget(cap, kInf, kInf, 0, false),
                        0,
                        16,
                        SearchRecord()};
      };
      SweepRun want = make_run();
      SweepRun got = make_run();
      want.done = one_by_one(want, layout, order);
      got.done = sweep_pairs(got.space, layout, got.design, order, got.counter,
                             got.interval, got.record, got.budget);
      EXPECT_EQ(got.done, want.done);
      EXPECT_EQ(got.design, want.design);
      // Scoring ahead must not show in the accounts: partners scored but then made stale by an
      // exchange may not be charged beyond what the one-by-one loop charges.
      EXPECT_EQ(got.budget.evaluations, want.budget.evaluations);
      EXPECT_EQ(got.budget.work_spent, want.budget.work_spent);
      EXPECT_EQ(got.budget.stop_reason, want.budget.stop_reason);
      EXPECT_EQ(got.counter, want.counter);
      EXPECT_EQ(got.interval, want.interval);
      EXPECT_EQ(got.record.counters.refreshes, want.record.counters.refreshes);
      EXPECT_EQ(got.space.log_det, want.space.log_det);
      EXPECT_EQ(got.space.inverse, want.space.inverse);
      EXPECT_EQ(got.space.g, want.space.g);
      EXPECT_EQ(got.space.g_own, want.space.g_own);
      // A sweep that ran to its end applied exchanges, and a capped one
      // stopped at its cap.
      if (cap == kInf) {
        EXPECT_TRUE(want.done);
        EXPECT_GT(want.counter, 0);
      } else if (!want.done) {
        EXPECT_EQ(want.budget.stop_reason, kCapped);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace trellbix
