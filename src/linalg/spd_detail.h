// What the 8-lane and the term-by-term SPD kernels share: the index type and
// blocking sizes, the table of inner loops of one instruction path, and the
// mirroring of a finished inverse. Not part of the interface of spd.h: only
// the sources of src/linalg include it.
#pragma once

#include <algorithm>
#include <cstddef>

#include "linalg/spd_paths.h"

namespace trellbix {
namespace spd_detail {

using Index = std::ptrdiff_t;

// Blocking: a panel of columns (a multiple of 8, so that lane blocks of the
// columns left of it are whole), rows taken a block at a time, and the
// summation index taken a chunk at a time.
constexpr Index kPanel = 64;
// Lane states per row of sums in the state arrays: one more than a panel, so
// that the states of one column in successive rows (4 kB apart otherwise)
// do not all fall into the same sets of the first-level cache.
constexpr Index kStates = kPanel + 1;
constexpr Index kRowBlock = 32;
constexpr Index kChunkBlocks = 64;  // lane blocks of 8 terms
constexpr Index kColumnChunk = 128;
constexpr Index kStepChunk = 128;

// The inner loops of one instruction path, which the kernels call through
// this table.
struct InnerLoops {
  void (*lanes4)(const double* x, const double* const* y, Index blocks,
                 double* acc, bool fresh);
  void (*lanes1)(const double* x, const double* y, Index blocks, double* acc,
                 bool fresh);
  void (*lanes2x4)(const double* x0, const double* x1, const double* const* y,
                   Index blocks, double* acc0, double* acc1, bool fresh);
  void (*lanes4x4)(const double* const* x, const double* const* y, Index blocks,
                   double* const* acc, bool fresh);
  void (*gemm_subtract)(const double* x, const double* y, Index ld, Index steps,
                        double* t, Index ldt);
  void (*gemm_add)(const double* x, const double* y, Index ld, Index steps,
                   double* t, Index ldt);
  void (*row_update)(double* t, const double* y, double a, Index count);
  int tile_rows;
  int tile_cols;
};

// The table of `path`; the scalar one when the processor cannot run it.
const InnerLoops& inner_loops_for(spd_paths::Path path);

// Copies the lower triangle of `a` onto the upper one, a tile at a time: the
// inverses are computed by rows, and writing each value into its column as
// well would touch a new cache line per value.
inline void mirror_lower(double* a, Index n) {
  constexpr Index kTile = 32;
  for (Index i0 = 0; i0 < n; i0 += kTile) {
    const Index i1 = std::min(n, i0 + kTile);
    for (Index j0 = 0; j0 <= i0; j0 += kTile) {
      for (Index i = i0; i < i1; ++i) {
        const Index j1 = std::min(i, j0 + kTile);
        for (Index j = j0; j < j1; ++j) a[j * n + i] = a[i * n + j];
      }
    }
  }
}

}  // namespace spd_detail
}  // namespace trellbix
