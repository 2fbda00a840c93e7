// Elementwise rank-one and rank-two updates of dense rows: the update of an
// inverse after an accepted exchange and of the rows of a cache derived from
// it. These loops stream a whole matrix per exchange, so they run on the
// widest vectors the processor has (chosen at run time as the SPD kernels
// choose theirs). Each entry is computed by the same expression, in the same
// order of multiplies and adds, on every path: the bits never depend on the
// machine.
#pragma once

#include "linalg/spd_paths.h"
#include "linalg/spd_vector.h"

namespace trellbix {

// One update of entry (i, j) of m (below), with y_j ey and z_j gz formed
// beforehand: entry = ((y_j ey) y_i + ((z_j gz) z_i + (y_j z_i + z_j y_i)
// f)) + entry. The one home of the expression: every path, every kernel
// below and every read of an entry with updates pending applies exactly
// this, one rounding per operation (the caller includes
// support/fp_contract.h first), so an entry's bits depend on nothing else.
// T is a double or a vector of them (taken by reference: a vector passed
// or returned by value would change the calling convention).
template <class T>
TBX_INLINE void rank2_apply(T& entry, const T& yj_ey, const T& zj_gz,
                            const T& yj, const T& zj, const T& yi, const T& zi,
                            const T& f) {
  entry = (yj_ey * yi + ((zj_gz * zi) + ((yj * zi + zj * yi) * f))) + entry;
}

// m (n x n, row-major) += ey y y' + gz z z' + f (y z' + z y'), entry (i, j)
// formed as ((y_j ey) y_i + ((z_j gz) z_i + (y_j z_i + z_j y_i) f)) + m_ij.
void rank2_symmetric_update(double* m, const double* y, const double* z, int n,
                            double ey, double gz, double f);

// Several such updates, 0 .. count - 1 in order, each with its own y and z
// (rows of ys and zs, n apart) and coefficients ey[u], gz[u], f[u]: entry
// (i, j) gets exactly the bits that count calls of rank2_symmetric_update
// would give it, one update after the other, but m is streamed once.
void rank2_symmetric_updates(double* m, const double* ys, const double* zs,
                             int n, const double* ey, const double* gz,
                             const double* f, int count);

// Row i of the same updates applied to `row` (n entries) in place: an
// entry of M read while updates are still pending gets the bits it would
// have after them.
void rank2_updates_row(double* row, int i, const double* ys, const double* zs,
                       int n, const double* ey, const double* gz,
                       const double* f, int count);

// row_i = (a cz_i + c cy_i) + row_i for i < count.
void two_term_update(double* row, const double* cz, const double* cy, double a,
                     double c, int count);

// The same on a chosen instruction path (tests and benchmarks; an
// unavailable path falls back to the scalar loops).
void rank2_symmetric_update(spd_paths::Path path, double* m, const double* y,
                            const double* z, int n, double ey, double gz,
                            double f);
void rank2_symmetric_updates(spd_paths::Path path, double* m, const double* ys,
                             const double* zs, int n, const double* ey,
                             const double* gz, const double* f, int count);
void rank2_updates_row(spd_paths::Path path, double* row, int i,
                       const double* ys, const double* zs, int n,
                       const double* ey, const double* gz, const double* f,
                       int count);
void two_term_update(spd_paths::Path path, double* row, const double* cz,
                     const double* cy, double a, double c, int count);

}  // namespace trellbix
