// BlockSpace: the information state of an equireplicate block design under
// exchanges.
//
// With N the b x v incidence counts, K = diag(block sizes) and J all ones, the
// block information matrix is D = K - N N' / r. D + J/b is nonsingular exactly
// when the design is connected; the state keeps M = (D + J/b)^-1 ("inverse"),
// log_det = ln det(D + J/b) and, optionally, a cache g whose entry (x, t) is
// the mean of M's entries (x_s, x) over the r blocks x_s of treatment t. An
// exchange moves one
// replicate of t1 from b1 to b2 and one of t2 back; it changes D + J/b by a
// rank-2 term, so its determinant ratio costs O(r) from the cache (O(r^2) from
// M) and an accepted exchange updates M and g in O(b^2 + v b).
//
// g is stored block by block (b x v): the exchanges of one plot read g only
// in the rows of that plot's treatment's blocks, across every partner
// treatment, so those reads stay within a few contiguous rows, and the update
// of an accepted exchange runs along whole rows. Beside it, g_own holds g at
// each treatment's own blocks (in the order of treatment_blocks), the reads a
// partner brings with it, so that they too are contiguous.
//
// With a replication r_t of its own for every treatment, D = K - N R^-1 N'
// with R = diag(r_t): every treatment's terms in D, in g (the mean over its
// own r_t blocks) and in the exchange updates carry its own 1/r_t, and the
// rank-2 term of an exchange of t1 and t2 has 1/r_t1 + 1/r_t2 where the
// equireplicate state has 2/r. ln det(D + J/b) and the efficiencies read from
// it keep their meaning: the efficiency factors are the eigenvalues of
// R^-1/2 C R^-1/2 on the contrasts, C = R - N' K^-1 N. That state runs its
// own functions (block_space_unequal.cc), chosen once when it is built, so
// an equireplicate state computes exactly what it always has.
//
// The state is a copyable value: a search keeps a copy of its best state and
// assigns it back. Evaluations are logically const but write scratch fields,
// so one BlockSpace must not be evaluated from two threads at once.
#pragma once

#include <cstddef>
#include <vector>

#include "linalg/spd_paths.h"
#include "support/budget.h"

namespace trellbix {

// How a BlockSpace is built; fixed for its life.
struct BlockSpaceOptions {
  // Keep the cache g, which makes an evaluation O(r) instead of O(r^2).
  bool cache = false;
  // Invert with spd_inverse8, whose sums run in eight lanes.
  bool dot8 = false;
  // Refresh through the v x v treatment system where that is cheaper: equal
  // block sizes and v < b. Elsewhere the block form is kept.
  bool treatment_form = false;
  // Defer the update of M after an accepted exchange: keep up to this many
  // updates pending and apply them in one pass over M when that many are
  // pending (0: update M at once). Pays where M outgrows the last-level
  // cache, so that each update would stream it from memory. A state with
  // the cache applies each update at once whatever this says: the cache's
  // update reads M as updated.
  int deferred_updates = 0;
};

struct BlockSpace {
  int v = 0;
  int b = 0;
  int r = 0;
  double n = 0;
  std::vector<int> counts;            // b x v, block-major
  std::vector<int> block_sizes;       // b
  std::vector<int> treatment_blocks;  // v x r: blocks of each treatment
  std::vector<double> inverse;        // b x b, M
  bool cache_on = false;
  bool use_dot8 = false;
  bool treatment_form = false;
  std::vector<double> g;      // b x v, block-major, when the cache is on
  std::vector<double> g_own;  // parallel to treatment_blocks
  mutable std::vector<int> h_blocks;     // 2r
  mutable std::vector<double> h_values;  // 2r
  std::vector<double> diff_scratch;      // b
  std::vector<double> mh_scratch;        // b
  std::vector<double> cz_scratch;        // v, taken by the first update
  std::vector<double> cy_scratch;        // v
  // The updates of M not yet applied (see BlockSpaceOptions): y and z of
  // update u in rows u of pending_y and pending_z (deferred x b each), its
  // coefficients in pending_ey[u], pending_gz[u], pending_f[u]. Every read
  // of M while some are pending adds them, in order, to what it reads, so
  // that it sees the bits M would hold had each been applied at once; the
  // measures that read M whole fold them into the rows they read.
  int deferred = 0;
  int pending = 0;
  std::vector<double> pending_y;
  std::vector<double> pending_z;
  std::vector<double> pending_ey;
  std::vector<double> pending_gz;
  std::vector<double> pending_f;
  std::vector<double> fold_scratch;  // 2 x b: rows of M with pending folded
  mutable double last_square = 0;
  mutable double last_product = 0;
  double log_det;  // quiet NaN until the first successful refresh
  // Unequal replication: r is 0, replication holds r_t and treatment t's
  // blocks are treatment_blocks[first[t] .. first[t + 1] - 1]. Empty when
  // every treatment has r plots.
  bool unequal = false;
  std::vector<int> replication;  // v
  std::vector<int> first;        // v + 1

  // The counts are taken by value: a caller that hands over its own (a
  // b x v table, hundreds of megabytes at large sizes) moves them in. Given
  // a pacer, the construction polls it as it fills the lists and takes its
  // matrices, and once the pacer stops it gives up: the state then holds its
  // sizes, counts and block sizes but no matrix (inverse and g empty,
  // log_det NaN), and every refresh refuses it. Without one only an
  // interrupt (an exception) ends it.
  BlockSpace(int v, int b, int r, std::vector<int> counts,
             const BlockSpaceOptions& options = {}, Pacer* pacer = nullptr);
  // One replication per treatment (v of them). When they are all equal the
  // state is the equireplicate one, bit for bit; otherwise it never takes
  // the treatment form.
  BlockSpace(int v, int b, const std::vector<int>& replication,
             std::vector<int> counts, const BlockSpaceOptions& options = {},
             Pacer* pacer = nullptr);

  // Construction and refresh. A refresh given a pacer polls it as it builds
  // its matrices and gives up (false, state unchanged) once the pacer stops,
  // as it does for a matrix it refuses; the caller tells the two apart by
  // the pacer's stopped(). enable_cache and enable_treatment_form do after
  // construction what the options do at it; enable_cache takes its v x b
  // doubles under the pacer, if any, and is false when it stopped.
  bool enable_cache(Pacer* pacer = nullptr);
  // What a construction cut short leaves: no matrix, log_det NaN.
  void give_up_construction();
  void enable_treatment_form();
  void cross_counts(std::vector<double>& out, Pacer* pacer = nullptr) const;
  bool refresh(Pacer* pacer = nullptr);
  bool refresh_treatment_form(Pacer* pacer = nullptr);
  void rebuild_g();
  // Applies the pending updates to M (nothing when none is pending).
  void settle();

  // Exchange evaluation and update.
  int h_sparse(int t1, int t2) const;
  double delta(int t1, int b1, int t2, int b2) const;
  double delta_cached(int t1, int b1, int t2, int b2) const;
  double last_scale() const;
  double apply(int t1, int b1, int t2, int b2, double ratio);
  void update_counts(int t1, int b1, int t2, int b2);

  // Efficiency and drift measures. Those that grow with b^2 or more poll a
  // pacer when given one and return NaN when it stops them.
  double d_efficiency() const;
  double a_efficiency(Pacer* pacer = nullptr) const;
  double a_efficiency_equal_sizes() const;
  double drift(Pacer* pacer = nullptr) const;
  double drift_sparse(Pacer* pacer = nullptr) const;
  double drift_cache(Pacer* pacer = nullptr) const;

  // g at treatment t and block x; and the whole cache with one row per
  // treatment (v x b), as the definition reads.
  double g_at(int t, int x) const {
    return g[static_cast<std::size_t>(x) * v + t];
  }
  std::vector<double> g_rows() const;

  // The block of the s-th replicate of treatment t (equal replication).
  int block_of_replicate(int t, int s) const {
    return treatment_blocks[static_cast<std::size_t>(t) * r + s];
  }

  // The same state with unequal replication (block_space_unequal.cc).
  // weighted_cross is N R^-1 N', b x b.
  void weighted_cross(std::vector<double>& out, Pacer* pacer) const;
  bool refresh_unequal(Pacer* pacer);
  int h_sparse_unequal(int t1, int t2) const;
  double delta_unequal(int t1, int b1, int t2, int b2) const;
  double delta_cached_unequal(int t1, int b1, int t2, int b2) const;
  double apply_unequal(int t1, int b1, int t2, int b2, double ratio);
  double a_efficiency_unequal(Pacer* pacer) const;
  double drift_unequal(Pacer* pacer) const;
};

// What the exchanges of one first plot (treatment t1 in block b1) with many
// partners share, gathered once from an equireplicate state with its cache
// on: g at t1 over every block, column b1 of M and M's diagonal. Stale as
// soon as the state changes; the diagonal is gathered on its own, since it
// serves every first plot of an unchanged state.
struct FirstPlot {
  int t1 = -1;
  int b1 = -1;
  std::vector<double> g1;        // b: g at (x, t1)
  std::vector<double> column;    // b: M at (x, b1)
  std::vector<double> diagonal;  // b: M at (x, x)
};

void gather_first_plot(const BlockSpace& space, int t1, int b1,
                       FirstPlot& first);
// The diagonal alone, which only an applied exchange (or a refresh) moves.
void gather_diagonal(const BlockSpace& space, FirstPlot& first);

// delta_cached(t1, b1, t2[i], b2[i]) for i < count, bit for bit, with its
// two terms (last_square, last_product) in square[i] and product[i]. Pairs
// that are no exchange (same block or treatment) get values that mean
// nothing.
void score_partners(const BlockSpace& space, const FirstPlot& first,
                    const int* t2, const int* b2, int count, double* ratio,
                    double* square, double* product);

// True when every treatment's list of blocks holds all its plots: the
// state is equireplicate, each count of a treatment in a listed block is
// how often the list holds that block, and the blocks hold n plots in all,
// so that no count lies outside the lists. Exchanges keep it so. A design
// that gives some treatment other than r plots breaks it.
bool lists_complete(const BlockSpace& space);

// delta(t1, b1, t2[i], b2[i]) for i < count, bit for bit, from any state
// (the cache, if on, is not read), with its two terms in square[i] and
// product[i]. What the pairs of t1 share (its blocks in order, its counts
// there) is taken once. `complete` must be lists_complete(space): the
// counts are then read off the lists. Pairs that are no exchange get values
// that mean nothing.
void score_partners_plain(const BlockSpace& space, bool complete, int t1,
                          int b1, const int* t2, const int* b2, int count,
                          double* ratio, double* square, double* product);

// Makes `to` a copy of `from`, as `to = from` does, with the large tables
// (counts, inverse, g) copied a slice at a time under the pacer, into the
// room `to` already has. A search keeps the state of its best design this
// way: at large b one copy moves a gigabyte, too long to run without a poll.
// `from` is lent for the copy and left exactly as it was. False once the
// pacer stops, and `to` must then be dropped (its tables are partial).
bool copy_state(BlockSpace& from, BlockSpace& to, Pacer* pacer);

// space.drift_sparse(pacer) on a chosen instruction path (tests and
// benchmarks; an unavailable path falls back to one row at a time). Every
// path gives the same bits.
double drift_sparse_on(const BlockSpace& space, spd_paths::Path path,
                       Pacer* pacer = nullptr);

}  // namespace trellbix
