// The inner loops of the blocked SPD kernels, written once over a vector
// type: lane passes that advance dot8 lane states, and the tiles of the
// ordered matrix products. Every sum adds its terms in index order; only
// how many independent sums share the registers changes with the type.
// spd_paths.cc instantiates them for each instruction path.
#pragma once

#include "linalg/spd_detail.h"
#include "linalg/spd_vector.h"

namespace trellbix {
namespace spd_detail {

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

}  // namespace spd_detail
}  // namespace trellbix
