// The instruction paths of the SPD kernels: the inner loops of spd_tiles.h
// instantiated for one double at a time, two-wide, AVX and AVX-512 vectors,
// each path's table of them, and the choice at run time of the path the
// processor can run. Kept apart because only this file is compiled with
// per-function target attributes; the kernels reach it through a table.
//
// A multiply and an add are always two roundings (see fp_contract.h); the
// vector paths use only vector multiplies and adds.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "linalg/spd_paths.h"

#include "linalg/spd_detail.h"
#include "linalg/spd_tiles.h"
#include "linalg/spd_vector.h"

namespace trellbix {
namespace spd_detail {

namespace {

// One double at a time.
void lanes4_scalar(const double* x, const double* const* y, Index blocks,
                   double* acc, bool fresh) {
  // The four sums share no state, so each goes through all its blocks before the next starts. Sum
  // c reads row y[c] and keeps its eight lanes at acc[8 * c] to acc[8 * c + 7], the layout in
  // which advance() places neighbouring columns.
  for (int c = 0; c < 4; ++c) {
    lane_pass<double, 1, 0, 8>(x, y + c, blocks, acc + 8 * c, fresh);
  }
}
void lanes1_scalar(const double* x, const double* y, Index blocks, double* acc,
                   bool fresh) {
  // lane_pass takes an array of row pointers; the address of the parameter y serves as an array of
  // one.
  lane_pass<double, 1, 0, 8>(x, &y, blocks, acc, fresh);
}
// Eight sums, two x rows against four y rows, one lane per pass. The states of x0 lie in acc0 and
// those of x1 in acc1, four states of eight lanes each. Each pass handles its own lane alone, so
// `fresh` goes to all eight passes, not just the first. Leaving out a pass would leave a stale
// lane, which finish_lanes() would still add in.
void lanes2x4_scalar(const double* x0, const double* x1, const double* const* y,
                     Index blocks, double* acc0, double* acc1, bool fresh) {
  lane_pass_2x4<double, 0, 1>(x0, x1, y, blocks, acc0, acc1, fresh);
  lane_pass_2x4<double, 1, 1>(x0, x1, y, blocks, acc0, acc1, fresh);
  lane_pass_2x4<double, 2, 1>(x0, x1, y, blocks, acc0, acc1, fresh);
  lane_pass_2x4<double, 3, 1>(x0, x1, y, blocks, acc0, acc1, fresh);
  lane_pass_2x4<double, 4, 1>(x0, x1, y, blocks, acc0, acc1, fresh);
  lane_pass_2x4<double, 5, 1>(x0, x1, y, blocks, acc0, acc1, fresh);
  lane_pass_2x4<double, 6, 1>(x0, x1, y, blocks, acc0, acc1, fresh);
  lane_pass_2x4<double, 7, 1>(x0, x1, y, blocks, acc0, acc1, fresh);
}
void lanes4x4_scalar(const double* const* x, const double* const* y,
                     Index blocks, double* const* acc, bool fresh) {
  // The sixteen sums are independent, so they split into two pairs of x rows over the same y rows.
  // acc holds one pointer per x row because the states of the rows need not be adjacent:
  // advance_phased() passes rows that are eight apart.
  lanes2x4_scalar(x[0], x[1], y, blocks, acc[0], acc[1], fresh);
  lanes2x4_scalar(x[2], x[3], y, blocks, acc[2], acc[3], fresh);
}
void gemm_subtract_scalar(const double* x, const double* y, Index ld,
                          Index steps, double* t, Index ldt) {
  // The tile size, 4 and 2, appears again as the last two entries of kScalarLoops; change them
  // together.
  gemm_tile<double, 4, 2, true>(x, y, ld, steps, t, ldt);
}
void gemm_add_scalar(const double* x, const double* y, Index ld, Index steps,
                     double* t, Index ldt) {
  gemm_tile<double, 4, 2, false>(x, y, ld, steps, t, ldt);
}
void row_update_scalar(double* t, const double* y, double a, Index count) {
  row_update<double>(t, y, a, count);
}
// The entries are matched to the members by position. gemm_subtract and gemm_add have the same
// signature, so swapping them would still compile and would turn the sign of the update around.
constexpr InnerLoops kScalarLoops = {lanes4_scalar,
                                     lanes1_scalar,
                                     lanes2x4_scalar,
                                     lanes4x4_scalar,
                                     gemm_subtract_scalar,
                                     gemm_add_scalar,
                                     row_update_scalar,
                                     4,
                                     2};

#if TBX_HAVE_VECTORS
// Two-wide vectors: the lanes of four sums in two passes of four lanes, so
// that the sixteen registers of SSE2 hold the eight accumulators.
void lanes4_vector2(const double* x, const double* const* y, Index blocks,
                    double* acc, bool fresh) {
  // Four sums of four lanes, two lanes to a register, make 4 * 4 / 2 = 8 accumulators. All eight
  // lanes in one pass would need 16 and leave no register for the operands and products.
  lane_pass<Vec2, 4, 0, 4>(x, y, blocks, acc, fresh);
  lane_pass<Vec2, 4, 4, 4>(x, y, blocks, acc, fresh);
}
void lanes1_vector2(const double* x, const double* y, Index blocks, double* acc,
                    bool fresh) {
  // A single sum needs only 8 / 2 = 4 accumulators, so one pass covers all its lanes.
  lane_pass<Vec2, 1, 0, 8>(x, &y, blocks, acc, fresh);
}
void lanes2x4_vector2(const double* x0, const double* x1,
                      const double* const* y, Index blocks, double* acc0,
                      double* acc1, bool fresh) {
  // Each pass takes two neighbouring lanes of eight sums, one register per sum, which is again 8
  // accumulators. The first lanes 0, 2, 4 and 6 together cover each lane once.
  lane_pass_2x4<Vec2, 0, 2>(x0, x1, y, blocks, acc0, acc1, fresh);
  lane_pass_2x4<Vec2, 2, 2>(x0, x1, y, blocks, acc0, acc1, fresh);
  lane_pass_2x4<Vec2, 4, 2>(x0, x1, y, blocks, acc0, acc1, fresh);
  lane_pass_2x4<Vec2, 6, 2>(x0, x1, y, blocks, acc0, acc1, fresh);
}
void lanes4x4_vector2(const double* const* x, const double* const* y,
                      Index blocks, double* const* acc, bool fresh) {
  lanes2x4_vector2(x[0], x[1], y, blocks, acc[0], acc[1], fresh);
  lanes2x4_vector2(x[2], x[3], y, blocks, acc[2], acc[3], fresh);
}
void gemm_subtract_vector2(const double* x, const double* y, Index ld,
                           Index steps, double* t, Index ldt) {
  // The second tile dimension is two vectors wide, here 2 * 2 = 4; the AVX and AVX-512 tiles
  // follow the same rule with 8 and 16.
  gemm_tile<Vec2, 4, 4, true>(x, y, ld, steps, t, ldt);
}
void gemm_add_vector2(const double* x, const double* y, Index ld, Index steps,
                      double* t, Index ldt) {
  gemm_tile<Vec2, 4, 4, false>(x, y, ld, steps, t, ldt);
}
void row_update_vector2(double* t, const double* y, double a, Index count) {
  row_update<Vec2>(t, y, a, count);
}
constexpr InnerLoops kVector2Loops = {lanes4_vector2,
                                      lanes1_vector2,
                                      lanes2x4_vector2,
                                      lanes4x4_vector2,
                                      gemm_subtract_vector2,
                                      gemm_add_vector2,
                                      row_update_vector2,
                                      4,
                                      4};
#endif

#if TBX_HAVE_AVX
// Four-wide AVX vectors (no FMA: only the AVX instruction set is enabled).
TBX_TARGET_AVX void lanes4_avx(const double* x, const double* const* y,
                               Index blocks, double* acc, bool fresh) {
  // At four lanes to a register, four whole sums fit in 4 * 8 / 4 = 8 accumulators, so the second
  // pass of the two-wide version is not needed.
  lane_pass<Vec4, 4, 0, 8>(x, y, blocks, acc, fresh);
}
// The target attribute sits on each function and not on the whole file, because available() and
// the scalar loops must also run on a processor without AVX.
TBX_TARGET_AVX void lanes1_avx(const double* x, const double* y, Index blocks,
                               double* acc, bool fresh) {
  lane_pass<Vec4, 1, 0, 8>(x, &y, blocks, acc, fresh);
}
TBX_TARGET_AVX void lanes2x4_avx(const double* x0, const double* x1,
                                 const double* const* y, Index blocks,
                                 double* acc0, double* acc1, bool fresh) {
  // Lanes 0 to 3 of the eight sums, then lanes 4 to 7, with one register per sum in each pass.
  lane_pass_2x4<Vec4, 0, 4>(x0, x1, y, blocks, acc0, acc1, fresh);
  lane_pass_2x4<Vec4, 4, 4>(x0, x1, y, blocks, acc0, acc1, fresh);
}
TBX_TARGET_AVX void lanes4x4_avx(const double* const* x, const double* const* y,
                                 Index blocks, double* const* acc, bool fresh) {
  lanes2x4_avx(x[0], x[1], y, blocks, acc[0], acc[1], fresh);
  lanes2x4_avx(x[2], x[3], y, blocks, acc[2], acc[3], fresh);
}
TBX_TARGET_AVX void gemm_subtract_avx(const double* x, const double* y,
                                      Index ld, Index steps, double* t,
                                      Index ldt) {
  gemm_tile<Vec4, 4, 8, true>(x, y, ld, steps, t, ldt);
}
TBX_TARGET_AVX void gemm_add_avx(const double* x, const double* y, Index ld,
                                 Index steps, double* t, Index ldt) {
  gemm_tile<Vec4, 4, 8, false>(x, y, ld, steps, t, ldt);
}
TBX_TARGET_AVX void row_update_avx(double* t, const double* y, double a,
                                   Index count) {
  row_update<Vec4>(t, y, a, count);
}
// The table is a compile-time constant that holds only addresses, so its presence runs no AVX
// instruction; that happens only when an entry is called.
constexpr InnerLoops kAvxLoops = {lanes4_avx,
                                  lanes1_avx,
                                  lanes2x4_avx,
                                  lanes4x4_avx,
                                  gemm_subtract_avx,
                                  gemm_add_avx,
                                  row_update_avx,
                                  4,
                                  8};
#endif

#if TBX_HAVE_AVX
// Eight-wide AVX-512 vectors: the eight lanes of a dot8 sum are one register.
// (Only the AVX-512 foundation instructions are enabled, and no
// multiply-add is ever fused: see fp_contract.h.)
TBX_TARGET_AVX512 void lanes4_avx512(const double* x, const double* const* y,
                                     Index blocks, double* acc, bool fresh) {
  lane_pass<Vec8, 4, 0, 8>(x, y, blocks, acc, fresh);
}
TBX_TARGET_AVX512 void lanes1_avx512(const double* x, const double* y,
                                     Index blocks, double* acc, bool fresh) {
  lane_pass<Vec8, 1, 0, 8>(x, &y, blocks, acc, fresh);
}
TBX_TARGET_AVX512 void lanes2x4_avx512(const double* x0, const double* x1,
                                       const double* const* y, Index blocks,
                                       double* acc0, double* acc1, bool fresh) {
  // One register holds a whole state, so eight sums take eight accumulators and a single pass.
  lane_pass_2x4<Vec8, 0, 8>(x0, x1, y, blocks, acc0, acc1, fresh);
}
TBX_TARGET_AVX512 void lanes4x4_avx512(const double* const* x,
                                       const double* const* y, Index blocks,
                                       double* const* acc, bool fresh) {
  // The sixteen sums go through together here instead of as two halves: 16 accumulators fit in the
  // 32 vector registers of AVX-512, while they would fill all sixteen of the narrower paths.
  lane_tile<Vec8, 4, 4, 0, 8>(x, y, blocks, acc, fresh);
}
TBX_TARGET_AVX512 void gemm_subtract_avx512(const double* x, const double* y,
                                            Index ld, Index steps, double* t,
                                            Index ldt) {
  gemm_tile<Vec8, 4, 16, true>(x, y, ld, steps, t, ldt);
}
TBX_TARGET_AVX512 void gemm_add_avx512(const double* x, const double* y,
                                       Index ld, Index steps, double* t,
                                       Index ldt) {
  gemm_tile<Vec8, 4, 16, false>(x, y, ld, steps, t, ldt);
}
TBX_TARGET_AVX512 void row_update_avx512(double* t, const double* y, double a,
                                         Index count) {
  row_update<Vec8>(t, y, a, count);
}
constexpr InnerLoops kAvx512Loops = {lanes4_avx512,
                                     lanes1_avx512,
                                     lanes2x4_avx512,
                                     lanes4x4_avx512,
                                     gemm_subtract_avx512,
                                     gemm_add_avx512,
                                     row_update_avx512,
                                     4,
                                     16};
#endif

}  // namespace

// The reference is to a constant at namespace scope, so a kernel can hold it for its whole run.
const InnerLoops& inner_loops_for(spd_paths::Path path) {
  // This test has to come before the switch: calling a table the processor cannot run would stop
  // the program with an illegal instruction. An unavailable path falls back to the scalar table
  // without an error; its states have the same eight lanes, so the kernels need not know.
  if (!spd_paths::available(path)) return kScalarLoops;
  switch (path) {
#if TBX_HAVE_AVX
    case spd_paths::Path::avx512:
      return kAvx512Loops;
    case spd_paths::Path::avx:
      return kAvxLoops;
#endif
#if TBX_HAVE_VECTORS
    case spd_paths::Path::vector2:
      return kVector2Loops;
#endif
    // Path::scalar arrives here. A path whose case is compiled out does not, since available() has
    // already refused it.
    default:
      return kScalarLoops;
  }
}

}  // namespace spd_detail

namespace spd_paths {

// A path is available when the build contains its loops and the processor can run them. The
// preprocessor settles the first, and for the AVX paths a run-time test settles the second.
bool available(Path path) {
  switch (path) {
    case Path::scalar:
      return true;
    case Path::vector2:
#if TBX_HAVE_VECTORS
      // No processor test: a build that has these vectors uses them without a target attribute, as
      // part of its baseline.
      return true;
#else
      return false;
#endif
    case Path::avx:
#if TBX_HAVE_AVX
      return __builtin_cpu_supports("avx");
#else
      return false;
#endif
    case Path::avx512:
#if TBX_HAVE_AVX
      // Only the foundation feature is asked for because the loops are compiled for nothing more.
      // Loops that used a further AVX-512 extension would need it tested here too.
      return __builtin_cpu_supports("avx512f");
#else
      return false;
#endif
  }
  // Reached only by a value that matches no case, such as a cast integer. It counts as
  // unavailable, so inner_loops_for() gives it the scalar table.
  return false;
}

// Tries the widest path first and takes the first one available: with AVX but no AVX-512 the
// answer is Path::avx. The scalar path needs no test, so there is always a result that can run.
Path best() {
  if (available(Path::avx512)) return Path::avx512;
  if (available(Path::avx)) return Path::avx;
  if (available(Path::vector2)) return Path::vector2;
  return Path::scalar;
}

}  // namespace spd_paths
}  // namespace trellbix
