// BlockSpace: construction and refresh of the block information state,
// exchange evaluation and the rank-2 update of an accepted exchange, and the
// efficiency and drift measures read from the state.
//
// Every floating-point sum below is taken in one fixed order (loop order as
// written, no reassociation), so that a design scores the same bits on every
// run; rewriting an expression "equivalently" changes the last bits of the
// search's decisions.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "blocks/block_space.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "blocks/block_space_internal.h"
#include "linalg/spd.h"
#include "linalg/spd_paths.h"
#include "linalg/spd_vector.h"

namespace trellbix {

using namespace block_space_internal;

namespace {

// Product of two sizes in size_t: a negative size wraps to a huge value, so
// the vector constructor raises the standard length error instead of
// silently building a small vector.
inline std::size_t size_of(int rows, int cols) {
  return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and refresh.

BlockSpace::BlockSpace(int v_in, int b_in, int r_in, std::vector<int> counts_in,
                       const BlockSpaceOptions& options, Pacer* pacer)
    : v(v_in),
      b(b_in),
      r(r_in),
      n(static_cast<double>(v_in) * r_in),
      counts(std::move(counts_in)),
      block_sizes(static_cast<std::size_t>(b_in), 0),
      treatment_blocks(size_of(v_in, r_in), 0),
      use_dot8(options.dot8),
      h_blocks(size_of(2, r_in), 0),
      h_values(size_of(2, r_in), 0.0),
      diff_scratch(static_cast<std::size_t>(b_in), 0.0),
      mh_scratch(static_cast<std::size_t>(b_in), 0.0),
      log_det(std::numeric_limits<double>::quiet_NaN()) {
  // Without a pacer of the caller's, only an interrupt can end the
  // construction (as an exception).
  Pacer interrupts;
  Pacer* poll = pacer != nullptr ? pacer : &interrupts;
  // Lists are filled block by block, so each treatment's blocks come out in
  // increasing order; a count beyond r is ignored by the list. b v steps.
  std::vector<int> filled(static_cast<std::size_t>(v), 0);
  for (int x = 0; x < b; ++x) {
    if (!poll->tick(v)) {
      give_up_construction();
      return;
    }
    for (int t = 0; t < v; ++t) {
      const int c = counts[at(x, t, v)];
      block_sizes[x] += c;
      for (int k = 0; k < c && filled[t] < r; ++k) {
        treatment_blocks[at(t, filled[t], r)] = x;
        ++filled[t];
      }
    }
  }
  if (options.deferred_updates > 0) {
    deferred = options.deferred_updates;
    pending_y.assign(size_of(deferred, b), 0.0);
    pending_z.assign(size_of(deferred, b), 0.0);
    pending_ey.assign(static_cast<std::size_t>(deferred), 0.0);
    pending_gz.assign(static_cast<std::size_t>(deferred), 0.0);
    pending_f.assign(static_cast<std::size_t>(deferred), 0.0);
    fold_scratch.assign(size_of(2, b), 0.0);
  }
  // The b x b matrix (and the v x b cache) are the slow part at large b:
  // taken in slices, so that a stop comes within one.
  if (!paced_assign(inverse, size_of(b, b), 0.0, poll)) {
    give_up_construction();
    return;
  }
  // The treatment form reads the block sizes counted above.
  if (options.cache && !enable_cache(poll)) {
    give_up_construction();
    return;
  }
  if (options.treatment_form) enable_treatment_form();
}

void BlockSpace::give_up_construction() {
  std::vector<double>().swap(inverse);
  std::vector<double>().swap(g);
  cache_on = false;
  pending = 0;
  log_det = std::numeric_limits<double>::quiet_NaN();
}

void BlockSpace::settle() {
  if (pending == 0) return;
  rank2_symmetric_updates(inverse.data(), pending_y.data(), pending_z.data(), b,
                          pending_ey.data(), pending_gz.data(),
                          pending_f.data(), pending);
  pending = 0;
}

bool copy_state(BlockSpace& from, BlockSpace& to, Pacer* pacer) {
  // Everything but the three tables is copied by the assignment itself, so
  // that no field is left behind; the tables are lent out of `from` for it
  // and put back at once, and `to` keeps the room of its own. `from`'s
  // pending updates are applied first, so that the copy holds M whole.
  from.settle();
  std::vector<int> counts;
  std::vector<double> inverse;
  std::vector<double> g;
  counts.swap(from.counts);
  inverse.swap(from.inverse);
  g.swap(from.g);
  std::vector<int> to_counts;
  std::vector<double> to_inverse;
  std::vector<double> to_g;
  to_counts.swap(to.counts);
  to_inverse.swap(to.inverse);
  to_g.swap(to.g);
  struct PutBack {
    std::vector<int>& counts;
    std::vector<double>& inverse;
    std::vector<double>& g;
    BlockSpace& from;
    ~PutBack() {
      from.counts.swap(counts);
      from.inverse.swap(inverse);
      from.g.swap(g);
    }
  };
  {
    const PutBack put_back{counts, inverse, g, from};
    to = from;
  }
  to.counts.swap(to_counts);
  to.inverse.swap(to_inverse);
  to.g.swap(to_g);
  return paced_copy(to.counts, from.counts, pacer) &&
         paced_copy(to.inverse, from.inverse, pacer) &&
         paced_copy(to.g, from.g, pacer);
}

bool BlockSpace::enable_cache(Pacer* pacer) {
  // The cache's update reads M as updated: from here on no update waits.
  settle();
  cache_on = true;
  g_own.assign(treatment_blocks.size(), 0.0);
  return paced_assign(g, size_of(b, v), 0.0, pacer);
}

void BlockSpace::enable_treatment_form() {
  if (unequal) {
    treatment_form = false;
    return;
  }
  for (int x = 1; x < b; ++x) {
    if (block_sizes[x] != block_sizes[0]) {
      treatment_form = false;
      return;
    }
  }
  treatment_form = v < b;
}

void BlockSpace::cross_counts(std::vector<double>& out, Pacer* pacer) const {
  // Taking and zeroing b^2 doubles is itself slow at large b: poll first.
  if (!go_on(pacer, static_cast<double>(b) * b)) return;
  if (!paced_assign(out, size_of(b, b), 0.0, pacer)) return;
  for (int t = 0; t < v; ++t) {
    if (!go_on(pacer, static_cast<double>(r) * r)) return;
    for (int s = 0; s < r; ++s) {
      const int x = block_of_replicate(t, s);
      for (int s2 = 0; s2 < r; ++s2) {
        out[at(block_of_replicate(t, s2), x, b)] += 1;
      }
    }
  }
}

bool BlockSpace::refresh(Pacer* pacer) {
  // A construction cut short holds no matrix to refresh into.
  if (inverse.size() != size_of(b, b)) return false;
  if (unequal) return refresh_unequal(pacer);
  if (treatment_form) return refresh_treatment_form(pacer);

  std::vector<double> a;
  cross_counts(a, pacer);
  return refresh_from(*this, a, r, pacer);
}

bool BlockSpace::refresh_treatment_form(Pacer* pacer) {
  const int k = b > 0 ? block_sizes[0] : 0;

  // Contents of each block, treatments in increasing order with multiplicity.
  std::vector<int> offset(static_cast<std::size_t>(b) + 1, 0);
  for (int x = 0; x < b; ++x) offset[x + 1] = offset[x] + block_sizes[x];
  std::vector<int> contents(static_cast<std::size_t>(offset[b]), 0);
  std::vector<int> fill(offset.begin(), offset.end() - 1);
  for (int t = 0; t < v; ++t) {
    for (int s = 0; s < r; ++s) {
      const int x = block_of_replicate(t, s);
      // Guard against counts that break the invariants: never write past
      // the block's own range.
      if (fill[x] < offset[x + 1]) contents[fill[x]++] = t;
    }
  }

  // E = I + J/v - l N'N = C/r + J/v. Poll before taking its v^2 doubles.
  if (!go_on(pacer, static_cast<double>(v) * v)) return false;
  const double inv_v = 1.0 / v;
  std::vector<double> e;
  if (!paced_assign(e, size_of(v, v), inv_v, pacer)) return false;
  for (int t = 0; t < v; ++t) e[at(t, t, v)] = inv_v + 1;
  const double l = 1.0 / (static_cast<double>(r) * k);
  for (int x = 0; x < b; ++x) {
    if (!go_on(pacer, static_cast<double>(k) * k)) return false;
    for (int p = offset[x]; p < offset[x + 1]; ++p) {
      for (int q = offset[x]; q < offset[x + 1]; ++q) {
        e[at(contents[p], contents[q], v)] -= l;
      }
    }
  }
  double ld_e = 0;
  // The O(v^3) inversion runs in one piece: poll before it starts.
  if (!go_on(pacer, static_cast<double>(v) * v * v)) return false;
  KernelCheck check{&Pacer::keep_going, pacer};
  if (!spd_inverse8(e, v, ld_e, check_for_order(check, v))) return false;

  // P = N E^-1 (b x v), then T = N E^-1 N' (b x b).
  std::vector<double> p_mat;
  if (!paced_assign(p_mat, size_of(b, v), 0.0, pacer)) return false;
  for (int x = 0; x < b; ++x) {
    if (!go_on(pacer, static_cast<double>(k) * v)) return false;
    double* px = &p_mat[at(x, 0, v)];
    for (int pos = offset[x]; pos < offset[x + 1]; ++pos) {
      const double* et = &e[at(contents[pos], 0, v)];
      for (int j = 0; j < v; ++j) px[j] += et[j];
    }
  }
  std::vector<double> t_mat;
  if (!paced_assign(t_mat, size_of(b, b), 0.0, pacer)) return false;
  for (int x = 0; x < b; ++x) {
    if (!go_on(pacer, static_cast<double>(v) * r)) return false;
    for (int q = 0; q < v; ++q) {
      const double pxq = p_mat[at(x, q, v)];
      for (int s = 0; s < r; ++s) {
        t_mat[at(x, block_of_replicate(q, s), b)] += pxq;
      }
    }
  }

  // (D + J/b)^-1 = (I + l T + ((k - 2)/b) J) / k, symmetrised.
  std::vector<double> m;
  if (!paced_assign(m, size_of(b, b), 0.0, pacer)) return false;
  const double shift = static_cast<double>(k - 2) / b;
  for (int h = 0; h < b; ++h) {
    if (!go_on(pacer, 4 * kStridedUnits * (h + 1.0))) return false;
    for (int c = 0; c <= h; ++c) {
      const double value =
          ((((t_mat[at(c, h, b)] + t_mat[at(h, c, b)]) * 0.5) * l +
            (c == h ? 1 : 0)) +
           shift) /
          k;
      m[at(c, h, b)] = value;
      m[at(h, c, b)] = value;
    }
  }
  inverse.swap(m);
  pending = 0;  // the new M is computed afresh, updates included
  log_det = (b - 1) * std::log(static_cast<double>(k)) + ld_e;
  if (cache_on) rebuild_g();
  return true;
}

void BlockSpace::rebuild_g() { rebuild_cache(*this); }

std::vector<double> BlockSpace::g_rows() const {
  std::vector<double> rows(g.empty() ? 0 : size_of(v, b), 0.0);
  if (g.empty()) return rows;
  for (int x = 0; x < b; ++x) {
    for (int t = 0; t < v; ++t) rows[at(t, x, b)] = g[at(x, t, v)];
  }
  return rows;
}

namespace block_space_internal {

namespace {

// Columns of M taken at once by the cache's rebuild and drift: their
// transposed copy (kColumns x b) stays in the first-level cache while the
// lists pick from it.
constexpr int kColumns = 8;

// Copies columns j0 .. j0 + width - 1 of M into rows of `tile`.
void transpose_columns(const BlockSpace& s, int j0, int width,
                       std::vector<double>& tile) {
  const int b = s.b;
  for (int x = 0; x < b; ++x) {
    const double* row = &s.inverse[at(x, j0, b)];
    for (int c = 0; c < width; ++c) tile[at(c, x, b)] = row[c];
  }
}

// The definition of g at (j, t) from column j of M, as `tile` row holds it.
inline double cache_entry(const BlockSpace& s, const double* column, int t) {
  const int begin = list_begin(s, t);
  const int rt = replication_of(s, t);
  double sum = 0;
  for (int k = begin; k < begin + rt; ++k) {
    sum += column[s.treatment_blocks[k]];
  }
  return sum / rt;
}

}  // namespace

bool refresh_from(BlockSpace& s, std::vector<double>& a, int divisor,
                  Pacer* pacer) {
  if (pacer != nullptr && pacer->stopped()) return false;
  const int b = s.b;
  const double inv_b = 1.0 / b;
  for (int c = 0; c < b; ++c) {
    // Each entry is read and written in both triangles, the lower one a
    // column away from the last, a cache miss at large b: counted as
    // kStridedUnits for each of its four accesses.
    if (!go_on(pacer, 4 * kStridedUnits * (c + 1.0))) return false;
    for (int i = 0; i <= c; ++i) {
      const double x =
          ((i == c ? s.block_sizes[c] : 0) - a[at(i, c, b)] / divisor) + inv_b;
      a[at(i, c, b)] = x;
      a[at(c, i, b)] = x;
    }
  }
  double ld = 0;
  // The O(b^3) inversion runs in one piece: poll before it starts, so that
  // none is begun once the time is up.
  if (!go_on(pacer, static_cast<double>(b) * b * b)) return false;
  // A large inversion also answers the time limit and interrupts while it
  // runs; stopped, it fails like a refused pivot and the pacer says why.
  KernelCheck check{&Pacer::keep_going, pacer};
  const KernelCheck* during = check_for_order(check, b);
  const bool ok = s.use_dot8 ? spd_inverse8(a, b, ld, during)
                             : spd_inverse(a, b, ld, during);
  if (!ok) return false;
  s.inverse.swap(a);
  s.pending = 0;  // the new M is computed afresh, updates included
  s.log_det = ld;
  if (s.cache_on) rebuild_cache(s);
  return true;
}

void rebuild_cache(BlockSpace& s) {
  const int v = s.v;
  const int b = s.b;
  Pacer interrupts;
  s.g.assign(size_of(b, v), 0.0);
  std::vector<double> tile(size_of(kColumns, b), 0.0);
  const double plots = static_cast<double>(s.treatment_blocks.size());
  for (int j0 = 0; j0 < b; j0 += kColumns) {
    const int width = b - j0 < kColumns ? b - j0 : kColumns;
    interrupts.tick(width * (plots + b));
    transpose_columns(s, j0, width, tile);
    for (int c = 0; c < width; ++c) {
      const double* column = &tile[at(c, 0, b)];
      double* out = &s.g[at(j0 + c, 0, v)];
      for (int t = 0; t < v; ++t) out[t] = cache_entry(s, column, t);
    }
  }
  s.g_own.assign(s.treatment_blocks.size(), 0.0);
  for (int t = 0; t < v; ++t) {
    const int begin = list_begin(s, t);
    const int end = begin + replication_of(s, t);
    for (int k = begin; k < end; ++k) {
      s.g_own[k] = s.g[at(s.treatment_blocks[k], t, v)];
    }
  }
}

double cache_drift(const BlockSpace& s, Pacer* pacer) {
  const int v = s.v;
  const int b = s.b;
  std::vector<double> tile(size_of(kColumns, b), 0.0);
  const double plots = static_cast<double>(s.treatment_blocks.size());
  double worst = 0;
  for (int j0 = 0; j0 < b; j0 += kColumns) {
    const int width = b - j0 < kColumns ? b - j0 : kColumns;
    if (!go_on(pacer, width * (plots + 2.0 * v))) return kNaN;
    transpose_columns(s, j0, width, tile);
    for (int c = 0; c < width; ++c) {
      const double* column = &tile[at(c, 0, b)];
      const double* gj = &s.g[at(j0 + c, 0, v)];
      for (int t = 0; t < v; ++t) {
        raise_to(worst, std::fabs(gj[t] - cache_entry(s, column, t)));
      }
    }
  }
  return worst;
}

void update_cache(BlockSpace& s, int t1, int b1, int t2, int b2, int r1, int r2,
                  const double* z, const double* y) {
  const int v = s.v;
  const int b = s.b;
  const double* cz = s.cz_scratch.data();
  const double* cy = s.cy_scratch.data();
  const double* row1 = &s.inverse[at(b1, 0, b)];
  const double* row2 = &s.inverse[at(b2, 0, b)];
  const spd_paths::Path path = spd_paths::best();
  for (int x = 0; x < b; ++x) {
    double* gx = &s.g[at(x, 0, v)];
    two_term_update(path, gx, cz, cy, z[x], y[x], v);
    const double d = row2[x] - row1[x];
    gx[t1] += d / r1;
    gx[t2] -= d / r2;
  }
  // g_own holds the same entries, so the same expression keeps it equal to
  // g bit for bit; t1's and t2's own entries are taken afresh once their
  // lists have moved.
  for (int t = 0; t < v; ++t) {
    const int begin = list_begin(s, t);
    const int end = begin + replication_of(s, t);
    for (int k = begin; k < end; ++k) {
      const int x = s.treatment_blocks[k];
      s.g_own[k] = (z[x] * cz[t] + y[x] * cy[t]) + s.g_own[k];
    }
  }
}

void own_after_exchange(BlockSpace& s, int t1, int t2) {
  for (const int t : {t1, t2}) {
    const int begin = list_begin(s, t);
    const int end = begin + replication_of(s, t);
    for (int k = begin; k < end; ++k) {
      s.g_own[k] = s.g[at(s.treatment_blocks[k], t, s.v)];
    }
  }
}

}  // namespace block_space_internal

// ---------------------------------------------------------------------------
// Exchange evaluation and update.

int BlockSpace::h_sparse(int t1, int t2) const {
  if (unequal) return h_sparse_unequal(t1, t2);
  if (r < 1) return 0;
  for (int s = 0; s < r; ++s) {
    h_blocks[s] = block_of_replicate(t1, s);
    h_blocks[r + s] = block_of_replicate(t2, s);
  }
  return compact_h(*this, 2 * r, [this, t1, t2](int x) {
    return static_cast<double>(counts[at(x, t1, v)] - counts[at(x, t2, v)]) / r;
  });
}

namespace {

// The entries of M as stored, for a state with no update pending.
struct StoredEntry {
  const double* inverse;
  int b;
  double operator()(int i, int j) const { return inverse[at(i, j, b)]; }
};

// The entries of M with the pending updates folded in (entry()).
struct FoldedEntry {
  const BlockSpace* s;
  double operator()(int i, int j) const { return entry(*s, i, j); }
};

// The terms of an exchange's ratio from its h (blocks hb in increasing order,
// values hv, m of them; M > 0 fixes m at compile time), t the term of the
// two treatments' replications (2 / r, or 1 / r1 + 1 / r2). `mat(i, j)`
// reads entry (i, j) of M.
template <int M, class Entry>
inline void pair_terms(Entry mat, const int* hb, const double* hv, int m,
                       int b1, int b2, double m_b1, double t, double* ratio,
                       double* square, double* product) {
  if (M > 0) m = M;
  double a = 0;
  double first_term = 1;
  if (m > 0) {
    double p = 0;
    double q = 0;
    for (int k = 0; k < m; ++k) {
      const int x = hb[k];
      const double hk = hv[k];
      for (int j = 0; j < m; ++j) a += (mat(x, hb[j]) * hv[j]) * hk;
      p += mat(x, b2) * hk;
      q += mat(x, b1) * hk;
    }
    const double beta = p - q;
    first_term = (1 - beta) * (1 - beta);
  }
  const double c = (m_b1 + mat(b2, b2)) - mat(b2, b1) * 2;
  const double second = (a + t) * c;
  *ratio = first_term - second;
  *square = first_term;
  *product = second;
}

}  // namespace

double BlockSpace::delta(int t1, int b1, int t2, int b2) const {
  if (unequal) return delta_unequal(t1, b1, t2, b2);
  const int m = h_sparse(t1, t2);
  return exchange_ratio(*this, m, b1, b2, 2.0 / r);
}

double BlockSpace::delta_cached(int t1, int b1, int t2, int b2) const {
  if (unequal) return delta_cached_unequal(t1, b1, t2, b2);
  const double beta =
      (g_at(t1, b2) - g_at(t2, b2)) - (g_at(t1, b1) - g_at(t2, b1));
  const double first = (1 - beta) * (1 - beta);
  double o = 2;
  if (r >= 1) {
    o = 0;
    const double* own1 = &g_own[at(t1, 0, r)];
    const double* own2 = &g_own[at(t2, 0, r)];
    for (int s = 0; s < r; ++s) {
      const int x1 = block_of_replicate(t1, s);
      const int x2 = block_of_replicate(t2, s);
      o += (own1[s] - g_at(t2, x1)) - (g_at(t1, x2) - own2[s]);
    }
    o += 2;
  }
  const double c = (inverse[at(b1, b1, b)] + inverse[at(b2, b2, b)]) -
                   inverse[at(b2, b1, b)] * 2;
  const double second = (c * o) / r;
  last_square = first;
  last_product = second;
  return first - second;
}

void gather_first_plot(const BlockSpace& space, int t1, int b1,
                       FirstPlot& first) {
  const int b = space.b;
  first.t1 = t1;
  first.b1 = b1;
  first.g1.resize(static_cast<std::size_t>(b));
  first.column.resize(static_cast<std::size_t>(b));
  for (int x = 0; x < b; ++x) {
    first.g1[x] = space.g[at(x, t1, space.v)];
    first.column[x] = space.inverse[at(x, b1, b)];
  }
}

void gather_diagonal(const BlockSpace& space, FirstPlot& first) {
  const int b = space.b;
  first.diagonal.resize(static_cast<std::size_t>(b));
  for (int x = 0; x < b; ++x) first.diagonal[x] = space.inverse[at(x, x, b)];
}

namespace {

// score_partners for a fixed replication R (R = 0: any r, read at run
// time). Each pair is delta_cached's expression term for term; the reads
// differ only in where they find the same entries: g at t1 in the gathered
// row, g at t2 in t1's block rows and in g_own, and M in the gathered
// column and diagonal.
template <int R>
void score_with(const BlockSpace& space, const FirstPlot& first, const int* t2s,
                const int* b2s, int count, double* ratio, double* square,
                double* product) {
  const int r = R > 0 ? R : space.r;
  const int v = space.v;
  const int b1 = first.b1;
  const double* g1 = first.g1.data();
  const double* column = first.column.data();
  const double* diagonal = first.diagonal.data();
  const double* row_b1 = &space.g[at(b1, 0, v)];
  const int* blocks1 = &space.treatment_blocks[at(first.t1, 0, r)];
  constexpr int kMaxRows = 8;
  const double* rows1[kMaxRows];
  double own1[kMaxRows];
  const bool listed = r <= kMaxRows;
  if (listed) {
    for (int s = 0; s < r; ++s) {
      rows1[s] = &space.g[at(blocks1[s], 0, v)];
      own1[s] = space.g_own[at(first.t1, s, r)];
    }
  }
  const double g1_b1 = g1[b1];
  const double m_b1 = diagonal[b1];
  for (int i = 0; i < count; ++i) {
    const int t2 = t2s[i];
    const int b2 = b2s[i];
    const int* blocks2 = &space.treatment_blocks[at(t2, 0, r)];
    const double* own2 = &space.g_own[at(t2, 0, r)];
    double g2_b2 = 0;
    bool found = false;
    for (int s = 0; s < r; ++s) {
      if (!found && blocks2[s] == b2) {
        g2_b2 = own2[s];
        found = true;
      }
    }
    if (!found) g2_b2 = space.g_at(t2, b2);
    const double beta = (g1[b2] - g2_b2) - (g1_b1 - row_b1[t2]);
    const double first_term = (1 - beta) * (1 - beta);
    double o = 2;
    if (r >= 1) {
      o = 0;
      for (int s = 0; s < r; ++s) {
        const double g1_x1 = listed ? own1[s] : space.g_own[at(first.t1, s, r)];
        const double g2_x1 = listed ? rows1[s][t2] : space.g_at(t2, blocks1[s]);
        o += (g1_x1 - g2_x1) - (g1[blocks2[s]] - own2[s]);
      }
      o += 2;
    }
    const double c = (m_b1 + diagonal[b2]) - column[b2] * 2;
    const double second = (c * o) / r;
    ratio[i] = first_term - second;
    square[i] = first_term;
    product[i] = second;
  }
}

}  // namespace

void score_partners(const BlockSpace& space, const FirstPlot& first,
                    const int* t2, const int* b2, int count, double* ratio,
                    double* square, double* product) {
  switch (space.r) {
    case 2:
      return score_with<2>(space, first, t2, b2, count, ratio, square, product);
    case 3:
      return score_with<3>(space, first, t2, b2, count, ratio, square, product);
    case 4:
      return score_with<4>(space, first, t2, b2, count, ratio, square, product);
    default:
      return score_with<0>(space, first, t2, b2, count, ratio, square, product);
  }
}

bool lists_complete(const BlockSpace& space) {
  if (space.unequal || space.r < 1) return false;
  const int r = space.r;
  double plots = 0;
  for (int size : space.block_sizes) plots += size;
  if (plots != space.n) return false;
  for (int t = 0; t < space.v; ++t) {
    const int* list = &space.treatment_blocks[at(t, 0, r)];
    for (int s = 0; s < r; ++s) {
      int listed = 0;
      for (int u = 0; u < r; ++u) listed += list[u] == list[s] ? 1 : 0;
      if (space.counts[at(list[s], t, space.v)] != listed) return false;
    }
  }
  return true;
}

namespace {

// The most replicates whose blocks score_plain_with keeps on its stack.
constexpr int kMaxPlainReplicates = 8;

// The r blocks of a list, sorted, each once with how often it is listed;
// returns how many.
inline int sorted_distinct(const int* list, int r, int* out, int* times) {
  for (int i = 0; i < r; ++i) {
    const int key = list[i];
    int j = i - 1;
    while (j >= 0 && out[j] > key) {
      out[j + 1] = out[j];
      --j;
    }
    out[j + 1] = key;
  }
  int m = 0;
  for (int i = 0; i < r; ++i) {
    if (m > 0 && out[i] == out[m - 1]) {
      times[m - 1] += 1;
    } else {
      out[m] = out[i];
      times[m] = 1;
      ++m;
    }
  }
  return m;
}

// How far ahead score_plain_with asks for the entries of M that a partner
// alone reads (at its own blocks' rows and columns): at large b they miss
// every cache, and asked for early they arrive while the pairs between are
// scored.
constexpr int kAhead = 8;

inline void prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// score_partners_plain for a fixed replication R (R = 0: any r up to
// kMaxPlainReplicates, read at run time). Each pair is delta's expression
// term for term, over the same h (h_sparse's blocks in increasing order with
// their nonzero values): t1's blocks are sorted once and merged with each
// partner's, in place of h_sparse's sort of both lists. With complete
// lists a count is how often its list holds the block, which spares the
// reads of the counts (b x v, hundreds of megabytes at large sizes).
template <int R>
void score_plain_with(const BlockSpace& s, bool complete, int t1, int b1,
                      const int* t2s, const int* b2s, int count, double* ratio,
                      double* square, double* product) {
  const int r = R > 0 ? R : s.r;
  const int v = s.v;
  const int b = s.b;
  const int* counts = s.counts.data();
  const double* inverse = s.inverse.data();
  const int* lists = s.treatment_blocks.data();
  int blocks1[kMaxPlainReplicates];
  int counts1[kMaxPlainReplicates];
  const int m1 = sorted_distinct(&lists[at(t1, 0, r)], r, blocks1, counts1);
  if (!complete) {
    for (int i = 0; i < m1; ++i) counts1[i] = counts[at(blocks1[i], t1, v)];
  }
  const double m_b1 = entry(s, b1, b1);
  const bool folded = s.pending > 0;
  const StoredEntry stored{inverse, b};
  const FoldedEntry with_pending{&s};
  // With complete lists, a block listed once holds one plot of its
  // treatment: h is +1/r at t1's blocks and -1/r at t2's where they differ.
  const bool two_apart = R == 2 && complete && m1 == 2;
  const double plus = static_cast<double>(1 - 0) / r;
  const double minus = static_cast<double>(0 - 1) / r;
  for (int i = 0; i < count; ++i) {
    if (i + kAhead < count) {
      const int* ahead = &lists[at(t2s[i + kAhead], 0, r)];
      for (int k = 0; k < r; ++k) {
        for (int j = 0; j < r; ++j) {
          prefetch(&inverse[at(ahead[k], ahead[j], b)]);
        }
        for (int j = 0; j < m1; ++j) {
          prefetch(&inverse[at(ahead[k], blocks1[j], b)]);
        }
      }
    }
    const int t2 = t2s[i];
    const int b2 = b2s[i];
    int blocks2[kMaxPlainReplicates];
    int counts2[kMaxPlainReplicates];
    if (R == 2 && two_apart) {
      // The common case of r = 2 without branches to mispredict: t1 and t2
      // in two blocks each, four blocks in all. Each block's place in h is
      // the count of the other list's blocks below it.
      const int* l2 = &lists[at(t2, 0, r)];
      const int c0 = l2[0] < l2[1] ? l2[0] : l2[1];
      const int c1 = l2[0] < l2[1] ? l2[1] : l2[0];
      const int a0 = blocks1[0];
      const int a1 = blocks1[1];
      if (c0 != c1 && c0 != a0 && c0 != a1 && c1 != a0 && c1 != a1) {
        int hb[4];
        double hv[4];
        const int pa0 = (c0 < a0) + (c1 < a0);
        const int pa1 = 1 + (c0 < a1) + (c1 < a1);
        const int pc0 = (a0 < c0) + (a1 < c0);
        const int pc1 = 1 + (a0 < c1) + (a1 < c1);
        hb[pa0] = a0;
        hv[pa0] = plus;
        hb[pa1] = a1;
        hv[pa1] = plus;
        hb[pc0] = c0;
        hv[pc0] = minus;
        hb[pc1] = c1;
        hv[pc1] = minus;
        if (folded) {
          pair_terms<4>(with_pending, hb, hv, 4, b1, b2, m_b1, 2.0 / r,
                        &ratio[i], &square[i], &product[i]);
        } else {
          pair_terms<4>(stored, hb, hv, 4, b1, b2, m_b1, 2.0 / r, &ratio[i],
                        &square[i], &product[i]);
        }
        continue;
      }
    }
    const int m2 = sorted_distinct(&lists[at(t2, 0, r)], r, blocks2, counts2);
    int hb[2 * kMaxPlainReplicates];
    double hv[2 * kMaxPlainReplicates];
    int m = 0;
    int i1 = 0;
    int i2 = 0;
    while (i1 < m1 || i2 < m2) {
      int x = 0;
      int c1 = 0;
      int c2 = 0;
      if (i2 == m2 || (i1 < m1 && blocks1[i1] <= blocks2[i2])) {
        x = blocks1[i1];
        c1 = counts1[i1];
        if (i2 < m2 && blocks2[i2] == x) c2 = counts2[i2++];
        ++i1;
      } else {
        x = blocks2[i2];
        c2 = counts2[i2];
        if (!complete) c1 = counts[at(x, t1, v)];
        ++i2;
      }
      if (!complete) c2 = counts[at(x, t2, v)];
      const double value = static_cast<double>(c1 - c2) / r;
      if (value != 0) {
        hb[m] = x;
        hv[m] = value;
        ++m;
      }
    }
    if (folded) {
      pair_terms<0>(with_pending, hb, hv, m, b1, b2, m_b1, 2.0 / r, &ratio[i],
                    &square[i], &product[i]);
    } else {
      pair_terms<0>(stored, hb, hv, m, b1, b2, m_b1, 2.0 / r, &ratio[i],
                    &square[i], &product[i]);
    }
  }
}

}  // namespace

void score_partners_plain(const BlockSpace& space, bool complete, int t1,
                          int b1, const int* t2, const int* b2, int count,
                          double* ratio, double* square, double* product) {
  complete = complete && !space.unequal;
  if (!space.unequal) {
    switch (space.r) {
      case 2:
        return score_plain_with<2>(space, complete, t1, b1, t2, b2, count,
                                   ratio, square, product);
      case 3:
        return score_plain_with<3>(space, complete, t1, b1, t2, b2, count,
                                   ratio, square, product);
      default:
        break;
    }
    if (space.r >= 1 && space.r <= kMaxPlainReplicates) {
      return score_plain_with<0>(space, complete, t1, b1, t2, b2, count, ratio,
                                 square, product);
    }
  }
  for (int i = 0; i < count; ++i) {
    ratio[i] = space.delta(t1, b1, t2[i], b2[i]);
    square[i] = space.last_square;
    product[i] = space.last_product;
  }
}

double BlockSpace::last_scale() const {
  double scale = std::fabs(last_product);
  const double square = std::fabs(last_square);
  if (square > scale) scale = square;
  return scale > 1 ? scale : 1.0;
}

double BlockSpace::apply(int t1, int b1, int t2, int b2, double ratio) {
  if (unequal) return apply_unequal(t1, b1, t2, b2, ratio);
  const int m = h_sparse(t1, t2);
  const ExchangeUpdate k = update_inverse(*this, m, b1, b2, 2.0 / r);
  const auto hg = [this, t1, t2](int i) {
    double sum = 0;
    for (int s = 0; s < r; ++s) {
      sum += g[at(block_of_replicate(t1, s), i, v)] -
             g[at(block_of_replicate(t2, s), i, v)];
    }
    return sum / r;
  };
  return finish_exchange(*this, k, t1, b1, t2, b2, r, r, ratio, hg);
}

// Either half: list_begin and replication_of read both layouts of the lists.
void BlockSpace::update_counts(int t1, int b1, int t2, int b2) {
  counts[at(b1, t1, v)] -= 1;
  counts[at(b2, t1, v)] += 1;
  counts[at(b2, t2, v)] -= 1;
  counts[at(b1, t2, v)] += 1;
  const int begin1 = list_begin(*this, t1);
  for (int k = begin1; k < begin1 + replication_of(*this, t1); ++k) {
    if (treatment_blocks[k] == b1) {
      treatment_blocks[k] = b2;
      break;
    }
  }
  const int begin2 = list_begin(*this, t2);
  for (int k = begin2; k < begin2 + replication_of(*this, t2); ++k) {
    if (treatment_blocks[k] == b2) {
      treatment_blocks[k] = b1;
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Efficiency and drift measures.

double BlockSpace::d_efficiency() const {
  double sum_log_k = 0;
  for (int x = 0; x < b; ++x) sum_log_k += std::log(block_sizes[x]);
  const int factors = v - 1;
  return std::exp(((std::log(n / b) - sum_log_k) + log_det) / factors);
}

double BlockSpace::a_efficiency(Pacer* pacer) const {
  if (unequal) return a_efficiency_unequal(pacer);
  std::vector<double> a;
  cross_counts(a, pacer);
  return a_efficiency_from(*this, a, r, pacer);
}

double BlockSpace::a_efficiency_equal_sizes() const {
  double x = -1;
  int k0 = 0;
  if (b > 0) {
    double trace = 0;
    for (int i = 0; i < b; ++i) trace += entry(*this, i, i);
    x = trace - 1;
    k0 = block_sizes[0];
  }
  return (v - 1.0) / (x * k0 + static_cast<double>(v - b));
}

double BlockSpace::drift(Pacer* pacer) const {
  if (unequal) return drift_unequal(pacer);
  std::vector<double> a;
  cross_counts(a, pacer);
  return drift_from(*this, a, r, pacer);
}

namespace {

using spd_detail::load;
using spd_detail::splat;
using spd_detail::store;
using spd_detail::Width;

// drift_sparse on vectors of L = Width<V> lanes: rows i0 .. i0 + L - 1 of
// M A - I at once, row i0 + l in lane l. Each lane goes through the
// operations a row alone goes through, in the same order: its entries of M
// are read from a transposed copy of the group's rows, so that a block's L
// entries are one vector, and the lists are walked once for the group
// instead of once per row. The bits of every entry are those of the row
// alone; lanes past the last row hold zeros, which raise no maximum.
template <class V>
TBX_INLINE double drift_sparse_lanes(const BlockSpace& s, Pacer* pacer) {
  constexpr int L = Width<V>::value;
  const int b = s.b;
  const double units = 3.0 * b + 2 * s.n;
  std::vector<double> mt(size_of(b, L));  // M at (i0 + l, x) in x * L + l
  std::vector<double> w(size_of(b, L));   // row i0 + l of M A - I, alike
  std::vector<double> folded(s.pending > 0 ? b : 0);  // a row, updated
  V zero, divisor_b;
  splat(zero, 0.0);
  splat(divisor_b, static_cast<double>(b));
  // The largest |w| of each lane so far, skipping NaN as raise_to does.
  V largest = zero;
  for (int i0 = 0; i0 < b; i0 += L) {
    const int rows = std::min(L, b - i0);
    for (int l = 0; l < rows; ++l) {
      if (!go_on(pacer, units)) return kNaN;
    }
    for (int l = 0; l < rows; ++l) {
      const double* mi = folded_row(s, i0 + l, folded.data());
      for (int x = 0; x < b; ++x) mt[at(x, l, L)] = mi[x];
    }
    for (int l = rows; l < L; ++l) {
      for (int x = 0; x < b; ++x) mt[at(x, l, L)] = 0;
    }
    V d = zero, m;
    for (int x = 0; x < b; ++x) {
      load(m, &mt[at(x, 0, L)]);
      d = d + m;
    }
    const V shift = d / divisor_b;
    for (int x = 0; x < b; ++x) {
      V size;
      splat(size, static_cast<double>(s.block_sizes[x]));
      load(m, &mt[at(x, 0, L)]);
      store(&w[at(x, 0, L)], size * m + shift);
    }
    for (int l = 0; l < rows; ++l) w[at(i0 + l, l, L)] -= 1;
    for (int t = 0; t < s.v; ++t) {
      const int* list = &s.treatment_blocks[list_begin(s, t)];
      const int rt = replication_of(s, t);
      V sum = zero;
      for (int k = 0; k < rt; ++k) {
        load(m, &mt[at(list[k], 0, L)]);
        sum = sum + m;
      }
      V divisor;
      splat(divisor, static_cast<double>(rt));
      const V share = sum / divisor;
      for (int k = 0; k < rt; ++k) {
        double* wx = &w[at(list[k], 0, L)];
        load(m, wx);
        store(wx, m - share);
      }
    }
    // Lanes past the last row hold zeros, which raise nothing.
    for (int x = 0; x < b; ++x) {
      load(m, &w[at(x, 0, L)]);
      const V size = m < zero ? -m : m;
      largest = size > largest ? size : largest;
    }
  }
  double lanes[L];
  store(lanes, largest);
  double worst = 0;
  for (int l = 0; l < L; ++l) raise_to(worst, lanes[l]);
  return worst;
}

double drift_sparse_scalar(const BlockSpace& s, Pacer* pacer) {
  return drift_sparse_lanes<double>(s, pacer);
}
#if TBX_HAVE_VECTORS
double drift_sparse_vector2(const BlockSpace& s, Pacer* pacer) {
  return drift_sparse_lanes<spd_detail::Vec2>(s, pacer);
}
#endif
#if TBX_HAVE_AVX
TBX_TARGET_AVX double drift_sparse_avx(const BlockSpace& s, Pacer* pacer) {
  return drift_sparse_lanes<spd_detail::Vec4>(s, pacer);
}
TBX_TARGET_AVX512 double drift_sparse_avx512(const BlockSpace& s,
                                             Pacer* pacer) {
  return drift_sparse_lanes<spd_detail::Vec8>(s, pacer);
}
#endif

}  // namespace

double BlockSpace::drift_sparse(Pacer* pacer) const {
  return drift_sparse_on(*this, spd_paths::best(), pacer);
}

double drift_sparse_on(const BlockSpace& space, spd_paths::Path path,
                       Pacer* pacer) {
  // Row i of M A - I with A = K - sum_t n_t n_t' / r_t + J/b, built from the
  // lists (either half) instead of a dense A: O(b + n) per row.
  if (!spd_paths::available(path)) path = spd_paths::Path::scalar;
  switch (path) {
#if TBX_HAVE_AVX
    case spd_paths::Path::avx512:
      return drift_sparse_avx512(space, pacer);
    case spd_paths::Path::avx:
      return drift_sparse_avx(space, pacer);
#endif
#if TBX_HAVE_VECTORS
    case spd_paths::Path::vector2:
      return drift_sparse_vector2(space, pacer);
#endif
    default:
      return drift_sparse_scalar(space, pacer);
  }
}

double BlockSpace::drift_cache(Pacer* pacer) const {
  if (!cache_on) return 0;
  return cache_drift(*this, pacer);
}

namespace block_space_internal {

double exchange_ratio(const BlockSpace& s, int m, int b1, int b2, double t) {
  double ratio = 0;
  const double m_b1 = entry(s, b1, b1);
  if (s.pending > 0) {
    pair_terms<0>(FoldedEntry{&s}, s.h_blocks.data(), s.h_values.data(), m, b1,
                  b2, m_b1, t, &ratio, &s.last_square, &s.last_product);
  } else {
    pair_terms<0>(StoredEntry{s.inverse.data(), s.b}, s.h_blocks.data(),
                  s.h_values.data(), m, b1, b2, m_b1, t, &ratio, &s.last_square,
                  &s.last_product);
  }
  return ratio;
}

ExchangeUpdate update_inverse(BlockSpace& s, int m, int b1, int b2, double t) {
  const int b = s.b;
  const int* h_blocks = s.h_blocks.data();
  const double* h_values = s.h_values.data();
  double* z = s.diff_scratch.data();  // M (e_b2 - e_b1)
  double* y = s.mh_scratch.data();    // M h
  // The rows read here are M's as updated by every pending exchange, folded
  // into scratch.
  double* fold1 = s.pending > 0 ? s.fold_scratch.data() : nullptr;
  double* fold2 = s.pending > 0 ? s.fold_scratch.data() + b : nullptr;
  {
    const double* row1 = folded_row(s, b1, fold1);
    const double* row2 = folded_row(s, b2, fold2);
    for (int i = 0; i < b; ++i) {
      z[i] = row2[i] - row1[i];
      y[i] = 0;
    }
  }
  for (int i = 0; i < m; ++i) {
    const double* row = folded_row(s, h_blocks[i], fold1);
    const double hi = h_values[i];
    for (int j = 0; j < b; ++j) y[j] = row[j] * hi + y[j];
  }
  const double c = z[b2] - z[b1];
  const double beta = y[b2] - y[b1];
  double a = 0;
  for (int j = 0; j < m; ++j) a += y[h_blocks[j]] * h_values[j];

  // Woodbury for the rank-2 change; den is minus the determinant ratio.
  const double den = (t + a) * c - (1 - beta) * (1 - beta);
  ExchangeUpdate k;
  k.f = -(1 - beta) / den;
  k.gz = (-t - a) / den;
  k.ey = -c / den;
  if (s.deferred == 0 || s.cache_on) {
    s.settle();
    woodbury_update(s.inverse.data(), y, z, b, k.ey, k.gz, k.f);
    return k;
  }
  // Deferred: the update joins the pending ones, and M takes them all in
  // one pass once `deferred` of them wait.
  const int u = s.pending;
  double* yu = &s.pending_y[at(u, 0, b)];
  double* zu = &s.pending_z[at(u, 0, b)];
  for (int i = 0; i < b; ++i) {
    yu[i] = y[i];
    zu[i] = z[i];
  }
  s.pending_ey[u] = k.ey;
  s.pending_gz[u] = k.gz;
  s.pending_f[u] = k.f;
  s.pending = u + 1;
  if (s.pending == s.deferred) s.settle();
  return k;
}

double a_efficiency_from(const BlockSpace& s, std::vector<double>& a,
                         int divisor, Pacer* pacer) {
  // K^-1/2 (K - a / divisor) K^-1/2 + w w', w = K^1/2 1 / sqrt(n): its
  // eigenvalues are 1 on w and the b - 1 block-side efficiency factors,
  // which with v - b unit ones give the v - 1 treatment-side factors.
  if (pacer != nullptr && pacer->stopped()) return kNaN;
  const int b = s.b;
  const double n = s.n;
  for (int c = 0; c < b; ++c) {
    if (!go_on(pacer, 4 * kStridedUnits * (c + 1.0))) return kNaN;
    const int kc = s.block_sizes[c];
    for (int i = 0; i <= c; ++i) {
      const int ki = s.block_sizes[i];
      const double scale = std::sqrt(static_cast<double>(ki) * kc);
      const double p = std::sqrt(kc / n);
      const double q = std::sqrt(ki / n);
      const double value =
          p * q + ((i == c ? kc : 0) - a[at(i, c, b)] / divisor) / scale;
      a[at(i, c, b)] = value;
      a[at(c, i, b)] = value;
    }
  }
  double ld = 0;
  // Always the scalar kernel: the reported efficiency must not depend on the
  // search's choice of summation. Polled before it starts, like a refresh.
  if (!go_on(pacer, static_cast<double>(b) * b * b)) return kNaN;
  KernelCheck check{&Pacer::keep_going, pacer};
  if (!spd_inverse(a, b, ld, check_for_order(check, b))) {
    return pacer != nullptr && pacer->stopped() ? kNaN : 0;
  }
  double f = -1;
  for (int i = 0; i < b; ++i) f += a[at(i, i, b)];
  return (s.v - 1.0) / (static_cast<double>(s.v - b) + f);
}

double drift_from(const BlockSpace& s, std::vector<double>& a, int divisor,
                  Pacer* pacer) {
  if (pacer != nullptr && pacer->stopped()) return kNaN;
  const int b = s.b;
  const double inv_b = 1.0 / b;
  for (int i = 0; i < b; ++i) {
    if (!go_on(pacer, b)) return kNaN;
    for (int j = 0; j < b; ++j) {
      a[at(j, i, b)] =
          ((j == i ? s.block_sizes[i] : 0) - a[at(j, i, b)] / divisor) + inv_b;
    }
  }
  // Every row of M is read b times: with updates pending, M as updated is
  // made once in a copy.
  std::vector<double> updated;
  const double* m = s.inverse.data();
  if (s.pending > 0) {
    updated = s.inverse;
    rank2_symmetric_updates(updated.data(), s.pending_y.data(),
                            s.pending_z.data(), b, s.pending_ey.data(),
                            s.pending_gz.data(), s.pending_f.data(), s.pending);
    m = updated.data();
  }
  double worst = 0;
  for (int i = 0; i < b; ++i) {
    if (!go_on(pacer, static_cast<double>(b) * b)) return kNaN;
    const double* ai = &a[at(i, 0, b)];
    for (int j = 0; j < b; ++j) {
      const double* mj = &m[at(j, 0, b)];
      double d = 0;
      for (int k = 0; k < b; ++k) d += ai[k] * mj[k];
      raise_to(worst, j == i ? std::fabs(d - 1) : std::fabs(d));
    }
  }
  return worst;
}

}  // namespace block_space_internal

}  // namespace trellbix
