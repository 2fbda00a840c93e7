// What the two halves of BlockSpace share: the equireplicate state
// (block_space.cc) and the state with a replication per treatment
// (block_space_unequal.cc) index, poll and update alike. Included only by
// those two files, after support/fp_contract.h, so the update below keeps
// the same bits in both.
#ifndef TRELLBIX_BLOCKS_BLOCK_SPACE_INTERNAL_H_
#define TRELLBIX_BLOCKS_BLOCK_SPACE_INTERNAL_H_

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "blocks/block_space.h"
#include "linalg/rank_updates.h"
#include "support/budget.h"

namespace trellbix {
namespace block_space_internal {

inline std::size_t at(int i, int j, int cols) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) +
         static_cast<std::size_t>(j);
}

// Running maximum that passes over NaN entries (a NaN fails the comparison).
inline void raise_to(double& worst, double e) {
  if (e > worst) worst = e;
}

// One step of a long loop: polls the pacer, if any, at its cadence.
inline bool go_on(Pacer* pacer, double units) {
  return pacer == nullptr || pacer->tick(units);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The work units of one access that misses the cache, as the symmetric
// fills of a refresh make them: at b in the thousands a fill of b^2 such
// accesses runs for most of a second, and counted as one unit each it would
// meet the pacer only once or twice.
constexpr double kStridedUnits = 16;

// The b x b inverse after an accepted exchange (Woodbury for the rank-2
// change): M += ey y y' + gz z z' + f (y z' + z y'), each entry summed in
// this order.
// (The loop runs on the processor's widest vectors: it streams b^2 doubles.)
inline void woodbury_update(double* inverse, const double* y, const double* z,
                            int b, double ey, double gz, double f) {
  rank2_symmetric_update(inverse, y, z, b, ey, gz, f);
}

// Entry (i, j) of M with the pending updates added in order, each as
// rank2_apply makes it: the bits M would hold at (i, j) had every update
// been applied at once.
inline double entry(const BlockSpace& s, int i, int j) {
  double e = s.inverse[at(i, j, s.b)];
  for (int u = 0; u < s.pending; ++u) {
    const double* y = &s.pending_y[at(u, 0, s.b)];
    const double* z = &s.pending_z[at(u, 0, s.b)];
    rank2_apply<double>(e, y[j] * s.pending_ey[u], z[j] * s.pending_gz[u], y[j],
                        z[j], y[i], z[i], s.pending_f[u]);
  }
  return e;
}

// Row i of M as entry() reads it: the stored row itself when nothing is
// pending, else a copy in `out` (b entries) with the pending updates
// folded in.
inline const double* folded_row(const BlockSpace& s, int i, double* out) {
  const double* row = &s.inverse[at(i, 0, s.b)];
  if (s.pending == 0) return row;
  for (int j = 0; j < s.b; ++j) out[j] = row[j];
  rank2_updates_row(out, i, s.pending_y.data(), s.pending_z.data(), s.b,
                    s.pending_ey.data(), s.pending_gz.data(),
                    s.pending_f.data(), s.pending);
  return out;
}

// Treatment t's blocks are treatment_blocks[list_begin(t) ..
// list_begin(t + 1) - 1], whichever the replication.
inline int list_begin(const BlockSpace& s, int t) {
  return s.unequal ? s.first[t] : t * s.r;
}
inline int replication_of(const BlockSpace& s, int t) {
  return s.unequal ? s.replication[t] : s.r;
}

// g and g_own from the inverse: g at (x, t) is the sum of M at (x_s, x)
// over t's blocks x_s, in list order from zero, divided by r_t. Runs after
// a new inverse is in place, so only an interrupt can end it.
void rebuild_cache(BlockSpace& s);

// The largest |g - (what rebuild_cache would compute)|; NaN when the pacer
// stops it.
double cache_drift(const BlockSpace& s, Pacer* pacer);

// The cache after an accepted exchange of t1 in b1 with t2 in b2, once the
// inverse is updated: g at (x, i) += z_x cz_i + y_x cy_i (cz and cy in the
// space's scratch, filled by the caller from the cache as it was), then g at
// (x, t1) += d_x / r1 and at (x, t2) -= d_x / r2, d_x = M(b2, x) - M(b1, x)
// of the new inverse, and g_own alike. Call before the lists change and
// follow with own_after_exchange once they have.
void update_cache(BlockSpace& s, int t1, int b1, int t2, int b2, int r1, int r2,
                  const double* z, const double* y);
void own_after_exchange(BlockSpace& s, int t1, int t2);

// Sorts the first len entries of blocks into increasing order, in place (an
// insertion sort: the lists of two treatments are short).
inline void sort_blocks(int* blocks, int len) {
  for (int i = 1; i < len; ++i) {
    const int key = blocks[i];
    int j = i - 1;
    while (j >= 0 && blocks[j] > key) {
      blocks[j + 1] = blocks[j];
      --j;
    }
    blocks[j + 1] = key;
  }
}

// h on the blocks of two treatments, h_blocks[0 .. len - 1] (unsorted, with
// repeats): sorts them, then compacts the distinct blocks whose entry
// value(x) is nonzero to the front, their entries in h_values; returns how
// many. The previous block is kept aside because the compaction overwrites
// entries.
template <class Value>
int compact_h(const BlockSpace& s, int len, Value value) {
  int* h_blocks = s.h_blocks.data();
  double* h_values = s.h_values.data();
  sort_blocks(h_blocks, len);
  int m = 0;
  int previous = 0;
  for (int i = 0; i < len; ++i) {
    const int x = h_blocks[i];
    if (i > 0 && x == previous) continue;
    previous = x;
    const double hx = value(x);
    if (hx != 0) {
      h_blocks[m] = x;
      h_values[m] = hx;
      ++m;
    }
  }
  return m;
}

// The determinant ratio of the exchange of t1 in b1 with t2 in b2 from M,
// for the h of the last h_sparse (m entries): (1 - beta)^2 - (a + t) c,
// with a = h'M h, beta = h'M (e_b2 - e_b1), c the same form of e_b2 - e_b1,
// and t the weight of the exchange's own term (2 / r, or 1 / r1 + 1 / r2).
// Keeps the two terms for last_scale.
double exchange_ratio(const BlockSpace& s, int m, int b1, int b2, double t);

// M after an accepted exchange of b1 and b2, for the h of the last h_sparse
// (m entries) and t as above: fills z = M (e_b2 - e_b1) (diff_scratch) and
// y = M h (mh_scratch) from M as it was, then updates M,
// M' = M + ey y y' + gz z z' + f (y z' + z y'), and returns the three
// coefficients, which the cache's update reads.
struct ExchangeUpdate {
  double f = 0;
  double gz = 0;
  double ey = 0;
};
ExchangeUpdate update_inverse(BlockSpace& s, int m, int b1, int b2, double t);

// The rest of an accepted exchange once M is updated: the cache, the counts
// and lists, and log_det; returns log_det. g at (x, i) is (M n_i / r_i)_x, so
// the update of M carries over to it with n_i' z / r_i and n_i' y / r_i =
// g_i' h, which hg(i) reads off the cache (lists as they were before this
// exchange), for every treatment i at once along the rows of g; then the
// lists of t1 and t2 change by one block each.
template <class HG>
double finish_exchange(BlockSpace& s, const ExchangeUpdate& k, int t1, int b1,
                       int t2, int b2, int r1, int r2, double ratio, HG hg) {
  const int v = s.v;
  if (s.cache_on) {
    s.cz_scratch.resize(static_cast<std::size_t>(v));
    s.cy_scratch.resize(static_cast<std::size_t>(v));
    const double* g_b1 = &s.g[at(b1, 0, v)];
    const double* g_b2 = &s.g[at(b2, 0, v)];
    for (int i = 0; i < v; ++i) {
      const double d = g_b2[i] - g_b1[i];
      const double s_val = hg(i);
      s.cz_scratch[i] = k.gz * d + k.f * s_val;
      s.cy_scratch[i] = d * k.f + s_val * k.ey;
    }
    update_cache(s, t1, b1, t2, b2, r1, r2, s.diff_scratch.data(),
                 s.mh_scratch.data());
  }
  s.update_counts(t1, b1, t2, b2);
  if (s.cache_on) own_after_exchange(s, t1, t2);
  s.log_det = std::log(ratio) + s.log_det;
  return s.log_det;
}

// The refresh of M from the b x b cross products of the lists in `a`
// (N N' with equal replication, divided here by divisor = r; N R^-1 N',
// already weighted, with divisor 1, which divides exactly):
// M = (K - a / divisor + J / b)^-1, then log_det and the cache. False, with
// the state as it was, when the pacer stops it or the matrix is singular.
bool refresh_from(BlockSpace& s, std::vector<double>& a, int divisor,
                  Pacer* pacer);

// The A-efficiency from the cross products in `a`, as refresh_from reads
// them; NaN when the pacer stops it, 0 for a singular design.
double a_efficiency_from(const BlockSpace& s, std::vector<double>& a,
                         int divisor, Pacer* pacer);

// The largest entry of |A M - I|, A built densely from the cross products in
// `a` as refresh_from reads them; NaN when the pacer stops it.
double drift_from(const BlockSpace& s, std::vector<double>& a, int divisor,
                  Pacer* pacer);

}  // namespace block_space_internal
}  // namespace trellbix

#endif  // TRELLBIX_BLOCKS_BLOCK_SPACE_INTERNAL_H_
