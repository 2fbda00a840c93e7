// Fast SPD kernels, equal bit for bit to the plain ones of spd_reference.cc.
//
// Every result of the plain kernels is a sum taken in a fixed order. The
// order of operations *within* a sum is kept here exactly; what changes is
// how many sums are computed together and in what order of memory:
//
// - The 8-lane kernels (spd_inverse8, spd_cholesky8) keep the eight lane
//   accumulators of each dot8 sum as its state. Sums that share an operand
//   are advanced together (four at a time, the lanes in vector registers),
//   in chunks of a few hundred terms so that the operands stay in cache, and
//   the state is kept between chunks. Each sum is then finished on its own:
//   its remaining blocks, the combination of the lanes and the tail.
// - The term-by-term kernels (spd_inverse, spd_cholesky) are products of
//   triangular matrices summed in index order; they are computed as blocked
//   matrix products whose inner loop runs over the summation index in order,
//   with independent sums side by side in vector registers. The factor is
//   kept as U = L' and the inverse factor as V = L^-1, so that the side by
//   side sums are contiguous in memory.
//
// A multiply and an add are always two roundings (see fp_contract.h); the
// vector paths use only vector multiplies and adds.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "linalg/spd.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "linalg/spd_paths.h"
#include "linalg/spd_reference.h"

#if defined(__linux__)
#include <stdlib.h>
#include <sys/mman.h>
#if defined(MADV_HUGEPAGE)
#define TBX_HUGE_PAGES 1
#endif
#endif

#if defined(__GNUC__) || defined(__clang__)
#define TBX_HAVE_VECTORS 1
#define TBX_INLINE inline __attribute__((always_inline))
#define TBX_UNROLL _Pragma("GCC unroll 16")
// (Not on Windows: gcc there cannot align the stack for spilled AVX
// registers.)
#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
#define TBX_HAVE_AVX 1
#define TBX_TARGET_AVX __attribute__((target("avx")))
#define TBX_TARGET_AVX512 __attribute__((target("avx512f")))
#endif
#else
#define TBX_INLINE inline
#define TBX_UNROLL
#endif

namespace trellbix {

namespace {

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

// Scratch matrices whose every read entry is written first need no zero
// fill: an allocator that leaves new doubles uninitialised. (A vector still
// refuses an impossible size with the standard length error.) Large
// matrices are asked for in huge pages where the system has them: a fresh
// matrix of order 3000 is 70 MB, and touching it page by page costs as much
// as a good part of the arithmetic.
template <class T>
struct Uninitialised {
  using value_type = T;
  Uninitialised() = default;
  template <class U>
  Uninitialised(const Uninitialised<U>&) {}
  T* allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
#if TBX_HUGE_PAGES
    if (bytes >= kHugeFrom) {
      void* p = nullptr;
      if (posix_memalign(&p, kHugePage, bytes) != 0) throw std::bad_alloc();
      madvise(p, bytes, MADV_HUGEPAGE);  // a hint: failure is harmless
      return static_cast<T*>(p);
    }
#endif
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t count) {
#if TBX_HUGE_PAGES
    if (count * sizeof(T) >= kHugeFrom) {
      std::free(p);
      return;
    }
#endif
    ::operator delete(p);
    (void)count;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
#if TBX_HUGE_PAGES
  static constexpr std::size_t kHugePage = std::size_t{1} << 21;
  static constexpr std::size_t kHugeFrom = std::size_t{1} << 22;
#endif
};
template <class T, class U>
bool operator==(const Uninitialised<T>&, const Uninitialised<U>&) {
  return true;
}
template <class T, class U>
bool operator!=(const Uninitialised<T>&, const Uninitialised<U>&) {
  return false;
}
using Scratch = std::vector<double, Uninitialised<double>>;

inline bool finite_pivot(double p) { return std::fabs(p) <= DBL_MAX; }

// Inverse kernels: a pivot that is not finite, or that is at most 1e-9 of the
// entry's own diagonal, counts as zero.
inline bool inverse_pivot_ok(double p, double diagonal) {
  return finite_pivot(p) && !(p <= 1e-9 * std::fabs(diagonal));
}

// Factor kernels: only a pivot that is not finite or not positive is refused.
inline bool factor_pivot_ok(double p) { return finite_pivot(p) && p > 0; }

// Calls the caller's check after every `every` multiply-adds of work.
class Pacer {
 public:
  Pacer(const KernelCheck* check, double every)
      : check_(check), every_(every) {}
  bool step(double work) {
    if (check_ == nullptr || check_->keep_going == nullptr) return true;
    pending_ += work;
    if (pending_ < every_) return true;
    pending_ = 0;
    return check_->keep_going(check_->context);
  }

 private:
  const KernelCheck* check_;
  double every_;
  double pending_ = 0;
};

// ---------------------------------------------------------------------------
// Vectors. The loads and stores go through memcpy (unaligned moves); a
// splat copies the value itself, so that the sign of a zero is kept.

#if TBX_HAVE_VECTORS
typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
typedef double Vec8 __attribute__((vector_size(64)));
#endif

template <class V>
struct Width {
  static constexpr int value = sizeof(V) / sizeof(double);
};

template <class V>
TBX_INLINE void load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof(V));
}
template <class V>
TBX_INLINE void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof(V));
}
TBX_INLINE void splat(double& v, double a) { v = a; }
#if TBX_HAVE_VECTORS
TBX_INLINE void splat(Vec2& v, double a) { v = Vec2{a, a}; }
TBX_INLINE void splat(Vec4& v, double a) { v = Vec4{a, a, a, a}; }
TBX_INLINE void splat(Vec8& v, double a) { v = Vec8{a, a, a, a, a, a, a, a}; }
#endif

// acc[c * 8 + l] += x[8 * b + l] * y[c][8 * b + l] for the blocks b <
// `blocks` in order and the lanes l in [kFirst, kFirst + kCount): kC dot8
// lane states advanced together, sharing their first operand. A fresh
// state starts at +0 instead of acc.
template <class V, int kC, int kFirst, int kCount>
TBX_INLINE void lane_pass(const double* x, const double* const* y, Index blocks,
                          double* acc, bool fresh) {
  constexpr int kW = Width<V>::value;
  constexpr int kN = kCount / kW;
  const double* yc[kC];
  V s[kC][kN];
  V zero;
  splat(zero, 0.0);
  TBX_UNROLL
  for (int c = 0; c < kC; ++c) {
    yc[c] = y[c];
    TBX_UNROLL
    for (int v = 0; v < kN; ++v) {
      if (fresh) {
        s[c][v] = zero;
      } else {
        load(s[c][v], acc + c * 8 + kFirst + v * kW);
      }
    }
  }
  for (Index b = 0; b < blocks; ++b) {
    const Index o = 8 * b + kFirst;
    TBX_UNROLL
    for (int v = 0; v < kN; ++v) {
      V xv;
      load(xv, x + o + v * kW);
      TBX_UNROLL
      for (int c = 0; c < kC; ++c) {
        V yv;
        load(yv, yc[c] + o + v * kW);
        s[c][v] = s[c][v] + xv * yv;
      }
    }
  }
  TBX_UNROLL
  for (int c = 0; c < kC; ++c) {
    TBX_UNROLL
    for (int v = 0; v < kN; ++v) store(acc + c * 8 + kFirst + v * kW, s[c][v]);
  }
}

// The same for two x rows and four y rows: acc_r[c * 8 + l] += x_r[8b + l]
// * y[c][8b + l], lanes l in [kFirst, kFirst + kCount). Two rows halve the
// loads of the y rows per product.
template <class V, int kFirst, int kCount>
TBX_INLINE void lane_pass_2x4(const double* x0, const double* x1,
                              const double* const* y, Index blocks,
                              double* acc0, double* acc1, bool fresh) {
  constexpr int kW = Width<V>::value;
  constexpr int kN = kCount / kW;
  const double* yc[4] = {y[0], y[1], y[2], y[3]};
  double* acc[2] = {acc0, acc1};
  V s[2][4][kN];
  V zero;
  splat(zero, 0.0);
  TBX_UNROLL
  for (int r = 0; r < 2; ++r) {
    TBX_UNROLL
    for (int c = 0; c < 4; ++c) {
      TBX_UNROLL
      for (int v = 0; v < kN; ++v) {
        if (fresh) {
          s[r][c][v] = zero;
        } else {
          load(s[r][c][v], acc[r] + c * 8 + kFirst + v * kW);
        }
      }
    }
  }
  for (Index b = 0; b < blocks; ++b) {
    const Index o = 8 * b + kFirst;
    TBX_UNROLL
    for (int v = 0; v < kN; ++v) {
      V xv0, xv1;
      load(xv0, x0 + o + v * kW);
      load(xv1, x1 + o + v * kW);
      TBX_UNROLL
      for (int c = 0; c < 4; ++c) {
        V yv;
        load(yv, yc[c] + o + v * kW);
        s[0][c][v] = s[0][c][v] + xv0 * yv;
        s[1][c][v] = s[1][c][v] + xv1 * yv;
      }
    }
  }
  TBX_UNROLL
  for (int r = 0; r < 2; ++r) {
    TBX_UNROLL
    for (int c = 0; c < 4; ++c) {
      TBX_UNROLL
      for (int v = 0; v < kN; ++v) {
        store(acc[r] + c * 8 + kFirst + v * kW, s[r][c][v]);
      }
    }
  }
}

// A tile of kR x rows by kC y rows: acc[r][c * 8 + l] += x[r][8b + l] *
// y[c][8b + l] for the blocks b < `blocks` in order, lanes l in
// [kFirst, kFirst + kCount). Each x row is loaded once per block for kC
// sums and each y row once for kR sums.
template <class V, int kR, int kC, int kFirst, int kCount>
TBX_INLINE void lane_tile(const double* const* x, const double* const* y,
                          Index blocks, double* const* acc, bool fresh) {
  constexpr int kW = Width<V>::value;
  constexpr int kN = kCount / kW;
  const double* xr[kR];
  const double* yc[kC];
  V s[kR][kC][kN];
  V zero;
  splat(zero, 0.0);
  TBX_UNROLL
  for (int r = 0; r < kR; ++r) xr[r] = x[r];
  TBX_UNROLL
  for (int c = 0; c < kC; ++c) yc[c] = y[c];
  TBX_UNROLL
  for (int r = 0; r < kR; ++r) {
    TBX_UNROLL
    for (int c = 0; c < kC; ++c) {
      TBX_UNROLL
      for (int v = 0; v < kN; ++v) {
        if (fresh) {
          s[r][c][v] = zero;
        } else {
          load(s[r][c][v], acc[r] + c * 8 + kFirst + v * kW);
        }
      }
    }
  }
  for (Index b = 0; b < blocks; ++b) {
    const Index o = 8 * b + kFirst;
    TBX_UNROLL
    for (int v = 0; v < kN; ++v) {
      V xv[kR];
      TBX_UNROLL
      for (int r = 0; r < kR; ++r) load(xv[r], xr[r] + o + v * kW);
      TBX_UNROLL
      for (int c = 0; c < kC; ++c) {
        V yv;
        load(yv, yc[c] + o + v * kW);
        TBX_UNROLL
        for (int r = 0; r < kR; ++r) s[r][c][v] = s[r][c][v] + xv[r] * yv;
      }
    }
  }
  TBX_UNROLL
  for (int r = 0; r < kR; ++r) {
    TBX_UNROLL
    for (int c = 0; c < kC; ++c) {
      TBX_UNROLL
      for (int v = 0; v < kN; ++v) {
        store(acc[r] + c * 8 + kFirst + v * kW, s[r][c][v]);
      }
    }
  }
}

// t[i * ldt + j] -= (or +=) x[m * ld + i] * y[m * ld + j] for m < steps in
// order: a kR x kJ tile of independent sums, each over the rows of x and y.
template <class V, int kR, int kJ, bool kSubtract>
TBX_INLINE void gemm_tile(const double* x, const double* y, Index ld,
                          Index steps, double* t, Index ldt) {
  constexpr int kW = Width<V>::value;
  constexpr int kN = kJ / kW;
  V s[kR][kN];
  TBX_UNROLL
  for (int i = 0; i < kR; ++i) {
    TBX_UNROLL
    for (int v = 0; v < kN; ++v) load(s[i][v], t + i * ldt + v * kW);
  }
  for (Index m = 0; m < steps; ++m) {
    const double* xm = x + m * ld;
    const double* ym = y + m * ld;
    V yv[kN];
    TBX_UNROLL
    for (int v = 0; v < kN; ++v) load(yv[v], ym + v * kW);
    TBX_UNROLL
    for (int i = 0; i < kR; ++i) {
      V xv;
      splat(xv, xm[i]);
      TBX_UNROLL
      for (int v = 0; v < kN; ++v) {
        if (kSubtract) {
          s[i][v] = s[i][v] - xv * yv[v];
        } else {
          s[i][v] = s[i][v] + xv * yv[v];
        }
      }
    }
  }
  TBX_UNROLL
  for (int i = 0; i < kR; ++i) {
    TBX_UNROLL
    for (int v = 0; v < kN; ++v) store(t + i * ldt + v * kW, s[i][v]);
  }
}

// t[j] -= a * y[j] for j < count.
template <class V>
TBX_INLINE void row_update(double* t, const double* y, double a, Index count) {
  constexpr int kW = Width<V>::value;
  V av;
  splat(av, a);
  Index j = 0;
  for (; j + 2 * kW <= count; j += 2 * kW) {
    V t0, t1, y0, y1;
    load(t0, t + j);
    load(t1, t + j + kW);
    load(y0, y + j);
    load(y1, y + j + kW);
    store(t + j, t0 - av * y0);
    store(t + j + kW, t1 - av * y1);
  }
  for (; j < count; ++j) t[j] = t[j] - a * y[j];
}

// The kernels of one instruction path.
struct Kernels {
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

// One double at a time.
void lanes4_scalar(const double* x, const double* const* y, Index blocks,
                   double* acc, bool fresh) {
  for (int c = 0; c < 4; ++c) {
    lane_pass<double, 1, 0, 8>(x, y + c, blocks, acc + 8 * c, fresh);
  }
}
void lanes1_scalar(const double* x, const double* y, Index blocks, double* acc,
                   bool fresh) {
  lane_pass<double, 1, 0, 8>(x, &y, blocks, acc, fresh);
}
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
  lanes2x4_scalar(x[0], x[1], y, blocks, acc[0], acc[1], fresh);
  lanes2x4_scalar(x[2], x[3], y, blocks, acc[2], acc[3], fresh);
}
void gemm_subtract_scalar(const double* x, const double* y, Index ld,
                          Index steps, double* t, Index ldt) {
  gemm_tile<double, 4, 2, true>(x, y, ld, steps, t, ldt);
}
void gemm_add_scalar(const double* x, const double* y, Index ld, Index steps,
                     double* t, Index ldt) {
  gemm_tile<double, 4, 2, false>(x, y, ld, steps, t, ldt);
}
void row_update_scalar(double* t, const double* y, double a, Index count) {
  row_update<double>(t, y, a, count);
}
constexpr Kernels kScalarKernels = {lanes4_scalar,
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
  lane_pass<Vec2, 4, 0, 4>(x, y, blocks, acc, fresh);
  lane_pass<Vec2, 4, 4, 4>(x, y, blocks, acc, fresh);
}
void lanes1_vector2(const double* x, const double* y, Index blocks, double* acc,
                    bool fresh) {
  lane_pass<Vec2, 1, 0, 8>(x, &y, blocks, acc, fresh);
}
void lanes2x4_vector2(const double* x0, const double* x1,
                      const double* const* y, Index blocks, double* acc0,
                      double* acc1, bool fresh) {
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
  gemm_tile<Vec2, 4, 4, true>(x, y, ld, steps, t, ldt);
}
void gemm_add_vector2(const double* x, const double* y, Index ld, Index steps,
                      double* t, Index ldt) {
  gemm_tile<Vec2, 4, 4, false>(x, y, ld, steps, t, ldt);
}
void row_update_vector2(double* t, const double* y, double a, Index count) {
  row_update<Vec2>(t, y, a, count);
}
constexpr Kernels kVector2Kernels = {lanes4_vector2,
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
  lane_pass<Vec4, 4, 0, 8>(x, y, blocks, acc, fresh);
}
TBX_TARGET_AVX void lanes1_avx(const double* x, const double* y, Index blocks,
                               double* acc, bool fresh) {
  lane_pass<Vec4, 1, 0, 8>(x, &y, blocks, acc, fresh);
}
TBX_TARGET_AVX void lanes2x4_avx(const double* x0, const double* x1,
                                 const double* const* y, Index blocks,
                                 double* acc0, double* acc1, bool fresh) {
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
constexpr Kernels kAvxKernels = {lanes4_avx,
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
  lane_pass_2x4<Vec8, 0, 8>(x0, x1, y, blocks, acc0, acc1, fresh);
}
TBX_TARGET_AVX512 void lanes4x4_avx512(const double* const* x,
                                       const double* const* y, Index blocks,
                                       double* const* acc, bool fresh) {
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
constexpr Kernels kAvx512Kernels = {lanes4_avx512,
                                    lanes1_avx512,
                                    lanes2x4_avx512,
                                    lanes4x4_avx512,
                                    gemm_subtract_avx512,
                                    gemm_add_avx512,
                                    row_update_avx512,
                                    4,
                                    16};
#endif

const Kernels& kernels_for(spd_paths::Path path) {
  if (!spd_paths::available(path)) return kScalarKernels;
  switch (path) {
#if TBX_HAVE_AVX
    case spd_paths::Path::avx512:
      return kAvx512Kernels;
    case spd_paths::Path::avx:
      return kAvxKernels;
#endif
#if TBX_HAVE_VECTORS
    case spd_paths::Path::vector2:
      return kVector2Kernels;
#endif
    default:
      return kScalarKernels;
  }
}

// ---------------------------------------------------------------------------
// dot8 sums in pieces.

// Combines the lanes of a dot8 state and adds the terms from .. m - 1 one at
// a time. With no blocks the lanes are all +0 and so is their combination:
// the plain running sum of a short dot8.
inline double finish_lanes(const double* lanes, const double* x,
                           const double* y, Index from, Index m) {
  double s = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
             ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (Index k = from; k < m; ++k) s += x[k] * y[k];
  return s;
}

// dot8(x, y, m) on the vector path.
inline double lane_dot(const Kernels& k, const double* x, const double* y,
                       Index m) {
  double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const Index blocks = m / 8;
  if (blocks > 0) k.lanes1(x, y, blocks, lanes, true);
  return finish_lanes(lanes, x, y, 8 * blocks, m);
}

// Lane states of a block of sums: acc[((q - q0) * kStates + (p - p0)) * 8]
// is the state of the sum of x row q and y row p. advance() moves the sums
// of rows q in [q0, q1) and p in [p_from, min(p1, p_end(q))) on by
// blocks(q) blocks of eight terms, from x(q) and y(q, p); `fresh` states
// start at +0. Four y rows at a time share the x row in registers; the x
// rows are the inner loop, so that the four y rows stay in the first-level
// cache while the x rows go by.
template <class X, class Y, class Blocks, class End>
void advance(const Kernels& k, Index q0, Index q1, Index p0, Index p_from,
             Index p1, X x, Y y, Blocks blocks, End p_end, double* acc,
             bool fresh) {
  for (Index p = p_from; p < p1; p += 4) {
    for (Index q = q0; q < q1; ++q) {
      const Index last = std::min(p + 4, std::min(p1, p_end(q)));
      if (last <= p) continue;
      double* state = acc + ((q - q0) * kStates + (p - p0)) * 8;
      const Index count = blocks(q);
      if (count <= 0) {
        if (fresh) std::fill_n(state, (last - p) * 8, 0.0);
        continue;
      }
      if (last == p + 4 && q + 3 < q1) {
        bool shared = true;
        for (Index d = 1; d < 4 && shared; ++d) {
          shared = blocks(q + d) == count &&
                   std::min(p1, p_end(q + d)) >= p + 4 &&
                   y(q + d, p) == y(q, p) && y(q + d, p + 3) == y(q, p + 3);
        }
        if (shared) {  // the same y rows: four x rows at once
          const double* ys[4] = {y(q, p), y(q, p + 1), y(q, p + 2),
                                 y(q, p + 3)};
          const double* xs[4] = {x(q), x(q + 1), x(q + 2), x(q + 3)};
          double* states[4] = {state, state + kStates * 8,
                               state + 2 * kStates * 8,
                               state + 3 * kStates * 8};
          k.lanes4x4(xs, ys, count, states, fresh);
          q += 3;
          continue;
        }
      }
      if (last == p + 4 && q + 1 < q1 && blocks(q + 1) == count &&
          std::min(p1, p_end(q + 1)) >= p + 4) {
        const double* ys[4] = {y(q, p), y(q, p + 1), y(q, p + 2), y(q, p + 3)};
        const double* ys1[4] = {y(q + 1, p), y(q + 1, p + 1), y(q + 1, p + 2),
                                y(q + 1, p + 3)};
        if (ys1[0] == ys[0]) {  // the same y rows: two x rows at once
          k.lanes2x4(x(q), x(q + 1), ys, count, state, state + kStates * 8,
                     fresh);
          ++q;
          continue;
        }
      }
      if (last == p + 4) {
        const double* ys[4] = {y(q, p), y(q, p + 1), y(q, p + 2), y(q, p + 3)};
        k.lanes4(x(q), ys, count, state, fresh);
      } else {
        for (Index s = p; s < last; ++s) {
          k.lanes1(x(q), y(q, s), count, state + (s - p) * 8, fresh);
        }
      }
    }
  }
}

// Lane states of sums that start at their own x row: the sum of x row r and
// y row p takes the terms of columns r, r + 1, ..., its lanes by
// (column - r) mod 8. advance_phased() moves the states of the rows r in
// [r0, r1) and y rows p in [p_from, min(p1, p_end(r))) on by the whole
// blocks of eight columns from r that end at or before column `end`, from
// x_at(r, column) and y_at(p, column) (pointers into rows that run on to
// the right); the states are laid out as in
// advance(). Each state starts at +0 with its row's first block; the states
// of rows without a block are set to +0.
//
// Rows eight apart share the lanes' alignment: over the columns that all of
// them have reached, their sums share the y rows, and four such rows go with
// four y rows in one tile of sixteen sums. Each row takes alone its blocks
// up to the first block of the last row of its tile, and that block too,
// so that its blocks are still added in order and each state starts afresh
// (with no zero fill of the whole state array) in a call of its own row.
template <class XAt, class YAt, class End>
void advance_phased(const Kernels& k, Index r0, Index r1, Index p0,
                    Index p_from, Index p1, XAt x_at, YAt y_at, Index end,
                    End p_end, double* acc) {
  const auto state = [&](Index r, Index p) {
    return acc + ((r - r0) * kStates + (p - p0)) * 8;
  };
  // Row r's blocks [from, to), counted from `base` (r = base + 8j has its
  // first block at j), for the y rows [p, p + 4) it has.
  const auto alone = [&](Index base, Index r, Index from, Index to, Index p) {
    const Index last = std::min(p + 4, std::min(p1, p_end(r)));
    if (to <= from || last <= p) return;
    const Index column = base + 8 * from;
    const double* x = x_at(r, column);
    const bool fresh = base + 8 * from == r;
    if (last == p + 4) {
      const double* ys[4] = {y_at(p, column), y_at(p + 1, column),
                             y_at(p + 2, column), y_at(p + 3, column)};
      k.lanes4(x, ys, to - from, state(r, p), fresh);
      return;
    }
    for (Index q = p; q < last; ++q) {
      k.lanes1(x, y_at(q, column), to - from, state(r, q), fresh);
    }
  };
  for (Index r = std::max(r0, end - 7); r < r1; ++r) {
    const Index last = std::min(p1, p_end(r));
    if (last > p_from) std::fill(state(r, p_from), state(r, last), 0.0);
  }
  for (Index base = r0; base < std::min(r1, r0 + 8); ++base) {
    if (end - base < 8) continue;
    const Index total = (end - base) / 8;  // blocks of row `base`
    const Index rows = std::min((r1 - base + 7) / 8, total);
    for (Index b0 = 0; b0 < total; b0 += kChunkBlocks) {
      const Index b1 = std::min(total, b0 + kChunkBlocks);
      for (Index p = p_from; p < p1; p += 4) {
        for (Index j0 = 0; j0 < rows; j0 += 4) {
          const Index j1 = std::min(rows, j0 + 4);
          bool tile = j1 - j0 == 4 && p + 4 <= p1;
          for (Index j = j0; j < j1 && tile; ++j) {
            tile = p_end(base + 8 * j) >= p + 4;
          }
          if (!tile) {
            for (Index j = j0; j < j1; ++j) {
              alone(base, base + 8 * j, std::max(b0, j), b1, p);
            }
            continue;
          }
          const Index from = std::max(b0, j0 + 4);
          for (Index j = j0; j < j0 + 4; ++j) {
            alone(base, base + 8 * j, std::max(b0, j), std::min(from, b1), p);
          }
          if (from >= b1) continue;
          const Index column = base + 8 * from;
          const double* xs[4];
          double* states[4];
          for (int i = 0; i < 4; ++i) {
            const Index r = base + 8 * (j0 + i);
            xs[i] = x_at(r, column);
            states[i] = state(r, p);
          }
          const double* ys[4] = {y_at(p, column), y_at(p + 1, column),
                                 y_at(p + 2, column), y_at(p + 3, column)};
          k.lanes4x4(xs, ys, b1 - from, states, false);
        }
      }
    }
  }
}

// Copies the lower triangle of `a` onto the upper one, a tile at a time: the
// inverses are computed by rows, and writing each value into its column as
// well would touch a new cache line per value.
void mirror_lower(double* a, Index n) {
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

// ---------------------------------------------------------------------------
// The 8-lane kernels. L is lower triangular, row-major, as in the plain
// kernel; W = (L^-1)' upper triangular, row-major.

// L_ji = (A_ij - dot8(L_j, L_i, i)) / L_ii for j > i, pivots
// p_j = A_jj - dot8(L_j, L_j, j). The pivots are met in order, and the first
// refused one ends the kernel as in the plain kernel.
//
// By panels of kPanel columns: the lane states of the panel's sums start
// with the blocks left of the panel, all together (advance); then the
// panel's columns are finished in order, each group of eight columns first
// taking on the blocks inside the panel that lie left of it, each column
// then its tail. Rows of the diagonal block depend on each other and go one
// after the other; the rows below are independent and go side by side.
//
// The strictly lower part of row j of L starts at rows(j); the diagonal goes
// to diag[j]. (So L can share its matrix with W, or be packed.)
template <bool kRelative, class Rows>
bool factor8(const Kernels& k, const double* a, Index n, Rows rows,
             double* diag, double& log_det, Pacer& pacer) {
  // Lane states; every one is set (fresh or filled) before it is read.
  Scratch acc(static_cast<std::size_t>(std::min(n, kPanel) * kStates * 8));
  for (Index i0 = 0; i0 < n; i0 += kPanel) {
    const Index i1 = std::min(n, i0 + kPanel);
    const Index bulk = i0 / 8;  // i0 is a multiple of 8
    // Lane states of rows q in [q0, q1) and columns [i0, min(i1, end(q))):
    // the blocks left of the panel.
    const auto start = [&](Index q0, Index q1, auto end) {
      if (bulk == 0) {
        std::fill_n(acc.begin(), (q1 - q0) * kStates * 8, 0.0);
        return;
      }
      for (Index b0 = 0; b0 < bulk; b0 += kChunkBlocks) {
        const Index blocks = std::min(kChunkBlocks, bulk - b0);
        advance(
            k, q0, q1, i0, i0, i1, [&](Index j) { return rows(j) + 8 * b0; },
            [&](Index, Index i) { return rows(i) + 8 * b0; },
            [&](Index) { return blocks; }, end, acc.data(), b0 == 0);
      }
    };
    // The in-panel blocks of row j left of column i (i - i0 a positive
    // multiple of 8) for columns [i, last).
    const auto inner = [&](Index q0, Index j, Index i, Index last) {
      const double* lj = rows(j) + 8 * bulk;
      advance(
          k, j, j + 1, i0, i, last, [&](Index) { return lj; },
          [&](Index, Index p) { return rows(p) + 8 * bulk; },
          [&](Index) { return i / 8 - bulk; }, [&](Index) { return last; },
          acc.data() + (j - q0) * kStates * 8, false);
    };

    // The diagonal block, row after row; column j of row j is its pivot.
    start(i0, i1, [](Index q) { return q + 1; });
    for (Index j = i0; j < i1; ++j) {
      double* lj = rows(j);
      for (Index i = i0; i <= j; ++i) {
        if (i > i0 && i % 8 == 0) inner(i0, j, i, std::min(i + 8, j + 1));
        const double s =
            finish_lanes(acc.data() + ((j - i0) * kStates + (i - i0)) * 8, lj,
                         i == j ? lj : rows(i), 8 * (i / 8), i);
        if (i < j) {
          lj[i] = (a[i * n + j] - s) / diag[i];
          continue;
        }
        const double diagonal = a[j * n + j];
        const double p = diagonal - s;
        const bool ok =
            kRelative ? inverse_pivot_ok(p, diagonal) : factor_pivot_ok(p);
        if (!ok) return false;
        const double ljj = std::sqrt(p);
        diag[j] = ljj;
        log_det = (std::log(ljj) + std::log(ljj)) + log_det;
      }
    }
    if (!pacer.step(static_cast<double>(i1 - i0) * (i1 - i0) * i1 / 2)) {
      return false;
    }

    // The rows below it, kRowBlock at a time.
    for (Index j0 = i1; j0 < n; j0 += kRowBlock) {
      const Index j1 = std::min(n, j0 + kRowBlock);
      start(j0, j1, [&](Index) { return i1; });
      for (Index i = i0; i < i1; ++i) {
        const double* li = rows(i);
        if (i > i0 && i % 8 == 0) {  // the rows side by side
          const Index last = std::min(i + 8, i1);
          advance(
              k, j0, j1, i0, i, last,
              [&](Index j) { return rows(j) + 8 * bulk; },
              [&](Index, Index p) { return rows(p) + 8 * bulk; },
              [&](Index) { return i / 8 - bulk; }, [&](Index) { return last; },
              acc.data(), false);
        }
        for (Index j = j0; j < j1; ++j) {
          double* lj = rows(j);
          const double s =
              finish_lanes(acc.data() + ((j - j0) * kStates + (i - i0)) * 8, lj,
                           li, 8 * (i / 8), i);
          lj[i] = (a[i * n + j] - s) / diag[i];
        }
      }
      if (!pacer.step(static_cast<double>(j1 - j0) * (i1 - i0) * i1)) {
        return false;
      }
    }
  }
  return true;
}

// W_rr = 1 / L_rr, W_rc = -dot8(L_c + r, W_r + r, c - r) / L_cc for c > r.
// Each row of W is a chain in c; the rows are independent. lat(c, m) points
// to L_cm (m < c) in row c of L, whose diagonal is in diag; wat(r, m) to
// W_rm (m >= r) in row r of W.
template <class LAt, class WAt>
bool invert_factor8(const Kernels& k, LAt lat, WAt wat, const double* diag,
                    Index n, Pacer& pacer) {
  Scratch acc(static_cast<std::size_t>(std::min(n, kRowBlock) * kStates * 8));
  for (Index c0 = 0; c0 < n; c0 += kPanel) {
    const Index c1 = std::min(n, c0 + kPanel);
    for (Index r = c0; r < c1; ++r) {
      double* wr = wat(r, r);
      wr[0] = 1.0 / diag[r];
      for (Index c = r + 1; c < c1; ++c) {
        wr[c - r] = -lane_dot(k, lat(c, r), wr, c - r) / diag[c];
      }
    }
    for (Index r0 = 0; r0 < c0; r0 += kRowBlock) {
      const Index r1 = std::min(c0, r0 + kRowBlock);
      // Row r's blocks that lie left of the panel: (c0 - r) / 8 of them.
      advance_phased(
          k, r0, r1, c0, c0, c1, wat, lat, c0, [&](Index) { return c1; },
          acc.data());
      // Each row is a chain through the panel's columns, the rows side by
      // side. Row r's blocks start at r: at each column c = r + 8b inside
      // the panel, the eight columns from c take on the blocks left of c.
      // The rows eight apart that do so at column c share their blocks'
      // columns, and go side by side.
      for (Index c = c0; c < c1; ++c) {
        const Index base = r0 + (c - r0) % 8;  // c - base = 8b
        const Index from = base + 8 * ((c0 - base) / 8);
        if (base < r1 && from < c) {
          const Index last = std::min(c + 8, c1);
          const Index count = (c - from) / 8;
          const Index rows = (r1 - base + 7) / 8;
          for (Index p = c; p < last; p += 4) {
            const Index q = std::min(p + 4, last);
            if (rows == 4 && q == p + 4) {
              const double* xs[4];
              double* states[4];
              for (int j = 0; j < 4; ++j) {
                xs[j] = wat(base + 8 * j, from);
                states[j] = acc.data() + (base + 8 * j - r0) * kStates * 8 +
                            (p - c0) * 8;
              }
              const double* ys[4] = {lat(p, from), lat(p + 1, from),
                                     lat(p + 2, from), lat(p + 3, from)};
              k.lanes4x4(xs, ys, count, states, false);
              continue;
            }
            for (Index j = 0; j < rows; ++j) {
              const double* x = wat(base + 8 * j, from);
              double* state =
                  acc.data() + (base + 8 * j - r0) * kStates * 8 + (p - c0) * 8;
              if (q == p + 4) {
                const double* ys[4] = {lat(p, from), lat(p + 1, from),
                                       lat(p + 2, from), lat(p + 3, from)};
                k.lanes4(x, ys, count, state, false);
                continue;
              }
              for (Index t = p; t < q; ++t) {
                k.lanes1(x, lat(t, from), count, state + (t - p) * 8, false);
              }
            }
          }
        }
        const double lcc = diag[c];
        for (Index r = r0; r < r1; ++r) {
          double* wr = wat(r, r);
          const double* lc = lat(c, r);
          const Index m = c - r;
          const double* state = acc.data() + (r - r0) * kStates * 8;
          wr[m] =
              -finish_lanes(state + (c - c0) * 8, lc, wr, 8 * (m / 8), m) / lcc;
        }
      }
      if (!pacer.step(static_cast<double>(r1 - r0) * (c1 - c0) * (c0 - r0))) {
        return false;
      }
    }
  }
  return true;
}

// A_tk = A_kt = dot8(W_k + k, W_t + k, n - k) for t <= k: all independent.
// wat(r, m) points to W_rm (m >= r) in row r of W. W may lie in the upper
// triangle of `a` itself: A_tk goes to the lower triangle first (t <= k),
// and W_kk, on the diagonal, is read only by the sums of row k, of which
// A_kk is the last to be written.
template <class WAt>
bool inverse_from_w8(const Kernels& k, WAt wat, Index n, double* a,
                     Pacer& pacer) {
  Scratch acc(static_cast<std::size_t>(std::min(n, kRowBlock) * kStates * 8));
  for (Index k0 = 0; k0 < n; k0 += kRowBlock) {
    const Index k1 = std::min(n, k0 + kRowBlock);
    for (Index t0 = 0; t0 < k1; t0 += kPanel) {
      const Index t1 = std::min(k1, t0 + kPanel);
      advance_phased(
          k, k0, k1, t0, t0, t1, wat, wat, n, [&](Index r) { return r + 1; },
          acc.data());
      for (Index r = k0; r < k1; ++r) {
        const Index blocks_r = (n - r) / 8;
        const double* wr = wat(r, r);
        const Index last = std::min(t1, r + 1);
        for (Index t = t0; t < last; ++t) {
          const double value =
              finish_lanes(acc.data() + ((r - k0) * kStates + (t - t0)) * 8, wr,
                           wat(t, r), 8 * blocks_r, n - r);
          a[r * n + t] = value;  // the upper triangle: mirror_lower()
        }
      }
      if (!pacer.step(static_cast<double>(k1 - k0) * (t1 - t0) * (n - k0))) {
        return false;
      }
    }
  }
  mirror_lower(a, n);
  return true;
}

// ---------------------------------------------------------------------------
// The term-by-term kernels, as ordered matrix products.

// t[i * ldt + j] -= (or +=) the sum over m of x[m * ld + x0 + i] *
// y[m * ld + y0 + j], m ascending from m_begin to m_end, for i < rows and
// j < cols. Structural zeros: with `from_column` the sum of column j starts
// at m = y0 + j (the terms before are zero and may be included, since a sum
// that starts at +0 stays +0 under zero terms); with `from_row` the sum of
// row i starts at m = x0 + i exactly (there the other factor need not be
// finite, so no term is added that the plain kernel does not add).
struct OrderedProduct {
  const double* x;
  const double* y;
  Index ld;
  Index x0;
  Index y0;
  Index rows;
  Index cols;
  Index m_begin;
  Index m_end;
  bool subtract;
  bool from_column;
  bool from_row;
  double* t;
  Index ldt;
};

void product_edge(const OrderedProduct& p, Index i, Index j, Index ri, Index cj,
                  Index m_from, Index m_to) {
  for (Index ii = 0; ii < ri; ++ii) {
    Index m0 = m_from;
    if (p.from_row) m0 = std::max(m0, p.x0 + i + ii);
    for (Index jj = 0; jj < cj; ++jj) {
      double* target = p.t + (i + ii) * p.ldt + j + jj;
      double s = *target;
      for (Index m = m0; m < m_to; ++m) {
        const double term =
            p.x[m * p.ld + p.x0 + i + ii] * p.y[m * p.ld + p.y0 + j + jj];
        s = p.subtract ? s - term : s + term;
      }
      *target = s;
    }
  }
}

bool ordered_product(const Kernels& k, const OrderedProduct& p, Pacer& pacer) {
  const Index kr = k.tile_rows;
  const Index kj = k.tile_cols;
  for (Index jc = 0; jc < p.cols; jc += kColumnChunk) {
    const Index jce = std::min(p.cols, jc + kColumnChunk);
    for (Index mc = p.m_begin; mc < p.m_end; mc += kStepChunk) {
      const Index mce = std::min(p.m_end, mc + kStepChunk);
      for (Index i = 0; i < p.rows; i += kr) {
        const Index ri = std::min(kr, p.rows - i);
        for (Index j = jc; j < jce; j += kj) {
          const Index cj = std::min(kj, jce - j);
          Index mb = mc;
          if (p.from_column) mb = std::max(mb, p.y0 + j);
          if (p.from_row) {
            // The triangle where only some rows of the tile have begun.
            mb = std::max(mb, p.x0 + i);
            const Index full = std::min(mce, p.x0 + i + ri - 1);
            if (mb < full) {
              product_edge(p, i, j, ri, cj, mb, full);
              mb = full;
            }
          }
          if (mb >= mce) continue;
          if (ri == kr && cj == kj) {
            const double* xp = p.x + mb * p.ld + p.x0 + i;
            const double* yp = p.y + mb * p.ld + p.y0 + j;
            double* tp = p.t + i * p.ldt + j;
            if (p.subtract) {
              k.gemm_subtract(xp, yp, p.ld, mce - mb, tp, p.ldt);
            } else {
              k.gemm_add(xp, yp, p.ld, mce - mb, tp, p.ldt);
            }
          } else {
            product_edge(p, i, j, ri, cj, mb, mce);
          }
        }
      }
      if (!pacer.step(static_cast<double>(p.rows) * (jce - jc) * (mce - mc))) {
        return false;
      }
    }
  }
  return true;
}

// U = L' row by row, upper triangle of u: U_ij = (A_ij - sum_m U_mi U_mj) /
// U_ii with the pivot U_ii^2 = A_ii - sum_m U_mi U_mi, m = 0 .. i - 1 in order.
// Row i of u is written only once its pivot is accepted, so that u may be a
// itself (spd_cholesky): on refusal the rows above hold the factor and the
// rest is as given.
template <bool kRelative>
bool factor_plain(const Kernels& k, const double* a, Index n, double* u,
                  double* log_det, Pacer& pacer) {
  Scratch t(static_cast<std::size_t>(std::min(n, kPanel) * n));
  for (Index i0 = 0; i0 < n; i0 += kPanel) {
    const Index i1 = std::min(n, i0 + kPanel);
    for (Index i = i0; i < i1; ++i) {
      double* ti = t.data() + (i - i0) * n;
      std::fill(ti + i0, ti + i, 0.0);
      std::copy(a + i * n + i, a + i * n + n, ti + i);
    }
    OrderedProduct bulk{u, u,  n,    i0,    i0,    i1 - i0,       n - i0,
                        0, i0, true, false, false, t.data() + i0, n};
    if (!ordered_product(k, bulk, pacer)) return false;
    for (Index i = i0; i < i1; ++i) {
      double* ti = t.data() + (i - i0) * n;
      for (Index m = i0; m < i; ++m) {
        k.row_update(ti + i, u + m * n + i, u[m * n + i], n - i);
      }
      const double diagonal = a[i * n + i];
      const double p = ti[i];
      const bool ok =
          kRelative ? inverse_pivot_ok(p, diagonal) : factor_pivot_ok(p);
      if (!ok) return false;
      const double uii = std::sqrt(p);
      if (log_det != nullptr) {
        *log_det = (std::log(uii) + std::log(uii)) + *log_det;
      }
      double* ui = u + i * n;
      ui[i] = uii;
      for (Index j = i + 1; j < n; ++j) ui[j] = ti[j] / uii;
    }
    const double inside = static_cast<double>(i1 - i0) * (i1 - i0) * (n - i0);
    if (i1 < n && !pacer.step(inside / 2)) return false;
  }
  return true;
}

// V = L^-1, lower triangular, row-major (row c of V is column c of W):
// V_cc = 1 / L_cc, V_cr = (0 - sum_m L_cm V_mr) / L_cc, m = r .. c - 1 in
// order, with L_cm = U_mc.
bool invert_factor_plain(const Kernels& k, const double* u, Index n, double* v,
                         Pacer& pacer) {
  Scratch t(static_cast<std::size_t>(std::min(n, kPanel) * n));
  for (Index c0 = 0; c0 < n; c0 += kPanel) {
    const Index c1 = std::min(n, c0 + kPanel);
    std::fill(t.begin(), t.end(), 0.0);
    OrderedProduct bulk{u, v,  n,    c0,   0,     c1 - c0,  c0,
                        0, c0, true, true, false, t.data(), n};
    if (!ordered_product(k, bulk, pacer)) return false;
    for (Index c = c0; c < c1; ++c) {
      double* tc = t.data() + (c - c0) * n;
      for (Index m = c0; m < c; ++m) {
        k.row_update(tc, v + m * n, u[m * n + c], m + 1);
      }
      const double lcc = u[c * n + c];
      double* vc = v + c * n;
      for (Index r = 0; r < c; ++r) vc[r] = tc[r] / lcc;
      vc[c] = 1.0 / lcc;
    }
  }
  return true;
}

// A_tk = A_kt = (0 + V_kk V_kt) + V_{k+1,k} V_{k+1,t} + ... for t <= k.
bool inverse_from_v_plain(const Kernels& k, const double* v, Index n, double* a,
                          Pacer& pacer) {
  Scratch t(static_cast<std::size_t>(std::min(n, kPanel) * n));
  for (Index k0 = 0; k0 < n; k0 += kPanel) {
    const Index k1 = std::min(n, k0 + kPanel);
    std::fill(t.begin(), t.end(), 0.0);
    OrderedProduct product{v,  v, n,     k0,    0,    k1 - k0,  k1,
                           k0, n, false, false, true, t.data(), n};
    if (!ordered_product(k, product, pacer)) return false;
    for (Index r = k0; r < k1; ++r) {
      const double* tr = t.data() + (r - k0) * n;
      std::copy(tr, tr + r + 1, a + r * n);  // the upper: mirror_lower()
    }
  }
  mirror_lower(a, n);
  return true;
}

}  // namespace

double dot8(const double* x, const double* y, int m) {
  if (m < 8) {
    double s = 0;
    for (int k = 0; k < m; ++k) s += x[k] * y[k];
    return s;
  }
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
  const int blocks = m / 8;
  for (int b = 0; b < blocks; ++b) {
    const double* xb = x + 8 * b;
    const double* yb = y + 8 * b;
    s0 += xb[0] * yb[0];
    s1 += xb[1] * yb[1];
    s2 += xb[2] * yb[2];
    s3 += xb[3] * yb[3];
    s4 += xb[4] * yb[4];
    s5 += xb[5] * yb[5];
    s6 += xb[6] * yb[6];
    s7 += xb[7] * yb[7];
  }
  double s = ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
  for (int k = 8 * blocks; k < m; ++k) s += x[k] * y[k];
  return s;
}

namespace spd_paths {

bool available(Path path) {
  switch (path) {
    case Path::scalar:
      return true;
    case Path::vector2:
#if TBX_HAVE_VECTORS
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
      return __builtin_cpu_supports("avx512f");
#else
      return false;
#endif
  }
  return false;
}

Path best() {
  if (available(Path::avx512)) return Path::avx512;
  if (available(Path::avx)) return Path::avx;
  if (available(Path::vector2)) return Path::vector2;
  return Path::scalar;
}

bool inverse8(Path path, std::vector<double>& a, int n, double& log_det,
              const KernelCheck* check, double check_work) {
  log_det = 0;
  if (n <= 0) return true;
  const Kernels& k = kernels_for(path);
  Pacer pacer(check, check_work);
  const Index order = n;
  const std::size_t size =
      static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  // L is packed by rows (row j holds its j entries left of the diagonal,
  // which goes to diag). Once the factor is accepted A is no longer read
  // and, with no check that could still abandon the kernel, W (upper
  // triangular, rows of order n) and then the inverse take its place: the
  // one scratch matrix is half of order n, whose fresh pages cost a good
  // part of the arithmetic at the orders where this kernel is used.
  std::vector<double> diag(static_cast<std::size_t>(n));
  Scratch l(static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2);
  const auto rows = [&](Index j) { return l.data() + j * (j - 1) / 2; };
  if (!factor8<true>(k, a.data(), order, rows, diag.data(), log_det, pacer)) {
    return false;
  }
  Scratch result(check == nullptr ? 0 : size);
  double* out = check == nullptr ? a.data() : result.data();
  const auto lat = [&](Index c, Index m) -> const double* {
    return rows(c) + m;
  };
  const auto wat = [&](Index r, Index m) { return out + r * order + m; };
  if (!invert_factor8(k, lat, wat, diag.data(), order, pacer)) return false;
  l = Scratch();
  const auto wread = [&](Index r, Index m) -> const double* {
    return wat(r, m);
  };
  if (!inverse_from_w8(k, wread, order, out, pacer)) return false;
  if (check == nullptr) return true;
  std::copy(result.begin(), result.end(), a.begin());
  return true;
}

bool inverse(Path path, std::vector<double>& a, int n, double& log_det,
             const KernelCheck* check, double check_work) {
  log_det = 0;
  if (n <= 0) return true;
  const Kernels& k = kernels_for(path);
  Pacer pacer(check, check_work);
  const Index order = n;
  const std::size_t size =
      static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  // Only the upper triangle of U is read; V = L^-1 is read above its
  // diagonal too (as zeros), so it starts zero-filled.
  Scratch u(size);
  if (!factor_plain<true>(k, a.data(), order, u.data(), &log_det, pacer)) {
    return false;
  }
  std::vector<double> v(size, 0.0);
  if (!invert_factor_plain(k, u.data(), order, v.data(), pacer)) return false;
  u = Scratch();
  if (check == nullptr) {
    return inverse_from_v_plain(k, v.data(), order, a.data(), pacer);
  }
  Scratch result(size);
  if (!inverse_from_v_plain(k, v.data(), order, result.data(), pacer)) {
    return false;
  }
  std::copy(result.begin(), result.end(), a.begin());
  return true;
}

bool cholesky8(Path path, const std::vector<double>& a, int n, double& log_det,
               const KernelCheck* check, double check_work) {
  log_det = 0;
  if (n <= 0) return true;
  Pacer pacer(check, check_work);
  // L packed by rows: row j holds its j entries left of the diagonal.
  const Index order = n;
  Scratch l(static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2);
  std::vector<double> diag(static_cast<std::size_t>(n));
  const auto rows = [&](Index j) { return l.data() + j * (j - 1) / 2; };
  return factor8<false>(kernels_for(path), a.data(), order, rows, diag.data(),
                        log_det, pacer);
}

bool cholesky(Path path, double* a, int n, const KernelCheck* check,
              double check_work) {
  if (n <= 0) return true;
  Pacer pacer(check, check_work);
  return factor_plain<false>(kernels_for(path), a, n, a, nullptr, pacer);
}

}  // namespace spd_paths

// Below this order the set-up of the blocked kernels costs more than it
// saves, and the plain kernels give the same bits anyway.
constexpr int kBlockedFrom = 64;

bool spd_inverse8(std::vector<double>& a, int n, double& log_det,
                  const KernelCheck* check) {
  if (n < kBlockedFrom) return reference::spd_inverse8(a, n, log_det);
  return spd_paths::inverse8(spd_paths::best(), a, n, log_det, check);
}

bool spd_inverse(std::vector<double>& a, int n, double& log_det,
                 const KernelCheck* check) {
  if (n < kBlockedFrom) return reference::spd_inverse(a, n, log_det);
  return spd_paths::inverse(spd_paths::best(), a, n, log_det, check);
}

bool spd_cholesky8(const std::vector<double>& a, int n, double& log_det,
                   const KernelCheck* check) {
  if (n < kBlockedFrom) return reference::spd_cholesky8(a, n, log_det);
  return spd_paths::cholesky8(spd_paths::best(), a, n, log_det, check);
}

bool spd_cholesky(double* a, int n, const KernelCheck* check) {
  if (n < kBlockedFrom) return reference::spd_cholesky(a, n);
  return spd_paths::cholesky(spd_paths::best(), a, n, check);
}

}  // namespace trellbix
