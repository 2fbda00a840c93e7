// dot8 sums in pieces: the lane states of many dot8 sums, advanced a chunk
// of blocks at a time by the inner loops of a path, then finished each on
// its own (its lanes combined, its tail added one term at a time). Kept
// apart from the kernels that use them because this is where the order of
// every 8-lane sum is kept: the kernels only say which sums to advance.
#pragma once

#include <algorithm>

#include "linalg/spd_detail.h"

namespace trellbix {
namespace spd_detail {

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
inline double lane_dot(const InnerLoops& k, const double* x, const double* y,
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
void advance(const InnerLoops& k, Index q0, Index q1, Index p0, Index p_from,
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
void advance_phased(const InnerLoops& k, Index r0, Index r1, Index p0,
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

}  // namespace spd_detail
}  // namespace trellbix
