// Elementwise rank-one and rank-two updates of dense rows: the update of an
// inverse after an accepted exchange and of the rows of a cache derived from
// it. These loops stream a whole matrix per exchange, so they run on the
// widest vectors the processor has (chosen at run time as the SPD kernels
// choose theirs). Each entry is computed by the same expression, in the same
// order of multiplies and adds, on every path: the bits never depend on the
// machine.
#pragma once

#include "linalg/spd_paths.h"

namespace trellbix {

// m (n x n, row-major) += ey y y' + gz z z' + f (y z' + z y'), entry (i, j)
// formed as ((y_j ey) y_i + ((z_j gz) z_i + (y_j z_i + z_j y_i) f)) + m_ij.
void rank2_symmetric_update(double* m, const double* y, const double* z, int n,
                            double ey, double gz, double f);

// row_i = (a cz_i + c cy_i) + row_i for i < count.
void two_term_update(double* row, const double* cz, const double* cy, double a,
                     double c, int count);

// The same on a chosen instruction path (tests and benchmarks; an
// unavailable path falls back to the scalar loops).
void rank2_symmetric_update(spd_paths::Path path, double* m, const double* y,
                            const double* z, int n, double ey, double gz,
                            double f);
void two_term_update(spd_paths::Path path, double* row, const double* cz,
                     const double* cy, double a, double c, int count);

}  // namespace trellbix
