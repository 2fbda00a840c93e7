// The treatment-major state that the block cache replaced, written out on
// plain copies: counts, lists, the inverse, and g as v rows of b, with the
// exchange ratio and the accepted exchange as they read on that layout, loop
// by loop. The tests hold BlockSpace's block-major cache to its bits and the
// bench times it beside them, so both read this one copy.
#ifndef TRELLBIX_TESTS_CPP_ROW_STATE_H_
#define TRELLBIX_TESTS_CPP_ROW_STATE_H_

#include <algorithm>
#include <cstddef>
#include <vector>

#include "blocks/block_space.h"

namespace trellbix {
namespace row_major {

inline std::size_t cell(int i, int j, int cols) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) +
         static_cast<std::size_t>(j);
}

struct RowState {
  int v = 0;
  int b = 0;
  int r = 0;
  std::vector<int> counts;            // b x v
  std::vector<int> treatment_blocks;  // v x r
  std::vector<double> inverse;        // b x b
  std::vector<double> g;              // v x b
  std::vector<double> z;              // b, scratch of row_apply
  std::vector<double> y;              // b, scratch of row_apply
};

// A copy of an equireplicate, cached state.
inline RowState row_state(const BlockSpace& s) {
  RowState o;
  o.v = s.v;
  o.b = s.b;
  o.r = s.r;
  o.counts = s.counts;
  o.treatment_blocks = s.treatment_blocks;
  o.inverse = s.inverse;
  o.g = s.g_rows();
  o.z.assign(static_cast<std::size_t>(s.b), 0.0);
  o.y.assign(static_cast<std::size_t>(s.b), 0.0);
  return o;
}

inline int list_at(const RowState& o, int t, int s) {
  return o.treatment_blocks[cell(t, s, o.r)];
}

// The ratio of exchanging t1 in b1 with t2 in b2, and its two terms.
inline double row_ratio(const RowState& o, int t1, int b1, int t2, int b2,
                        double* square, double* product) {
  const int b = o.b;
  const int r = o.r;
  const double* g1 = &o.g[cell(t1, 0, b)];
  const double* g2 = &o.g[cell(t2, 0, b)];
  const double beta = (g1[b2] - g2[b2]) - (g1[b1] - g2[b1]);
  const double first = (1 - beta) * (1 - beta);
  double sum = 0;
  for (int s = 0; s < r; ++s) {
    const int x1 = list_at(o, t1, s);
    const int x2 = list_at(o, t2, s);
    sum += (g1[x1] - g2[x1]) - (g1[x2] - g2[x2]);
  }
  sum += 2;
  const double c = (o.inverse[cell(b1, b1, b)] + o.inverse[cell(b2, b2, b)]) -
                   o.inverse[cell(b2, b1, b)] * 2;
  const double second = (c * sum) / r;
  *square = first;
  *product = second;
  return first - second;
}

inline double row_ratio(const RowState& o, int t1, int b1, int t2, int b2) {
  double square = 0;
  double product = 0;
  return row_ratio(o, t1, b1, t2, b2, &square, &product);
}

// The accepted exchange on the treatment-major state.
inline void row_apply(RowState& o, int t1, int b1, int t2, int b2) {
  const int v = o.v;
  const int b = o.b;
  const int r = o.r;
  std::vector<int> hb;
  for (int s = 0; s < r; ++s) hb.push_back(list_at(o, t1, s));
  for (int s = 0; s < r; ++s) hb.push_back(list_at(o, t2, s));
  std::sort(hb.begin(), hb.end());
  hb.erase(std::unique(hb.begin(), hb.end()), hb.end());
  std::vector<int> h_blocks;
  std::vector<double> h_values;
  for (int x : hb) {
    const double value = static_cast<double>(o.counts[cell(x, t1, v)] -
                                             o.counts[cell(x, t2, v)]) /
                         r;
    if (value != 0) {
      h_blocks.push_back(x);
      h_values.push_back(value);
    }
  }
  const int m = static_cast<int>(h_blocks.size());
  double* z = o.z.data();
  double* y = o.y.data();
  for (int i = 0; i < b; ++i) {
    z[i] = o.inverse[cell(b2, i, b)] - o.inverse[cell(b1, i, b)];
    y[i] = 0;
  }
  for (int i = 0; i < m; ++i) {
    const double* row = &o.inverse[cell(h_blocks[i], 0, b)];
    for (int j = 0; j < b; ++j) y[j] = row[j] * h_values[i] + y[j];
  }
  const double c = z[b2] - z[b1];
  const double beta = y[b2] - y[b1];
  double a = 0;
  for (int j = 0; j < m; ++j) a += y[h_blocks[j]] * h_values[j];
  const double t = 2.0 / r;
  const double den = (t + a) * c - (1 - beta) * (1 - beta);
  const double f = -(1 - beta) / den;
  const double gz = (-t - a) / den;
  const double ey = -c / den;
  for (int i = 0; i < b; ++i) {
    double* row = &o.inverse[cell(i, 0, b)];
    const double yi = y[i];
    const double zi = z[i];
    for (int j = 0; j < b; ++j) {
      row[j] = ((y[j] * ey) * yi +
                (((z[j] * gz) * zi) + ((y[j] * zi + z[j] * yi) * f))) +
               row[j];
    }
  }
  for (int i = 0; i < v; ++i) {
    double* gi = &o.g[cell(i, 0, b)];
    const double d = gi[b2] - gi[b1];
    double sum = 0;
    for (int s = 0; s < r; ++s) {
      sum += gi[list_at(o, t1, s)] - gi[list_at(o, t2, s)];
    }
    const double s_val = sum / r;
    const double cz = gz * d + f * s_val;
    const double cy = d * f + s_val * ey;
    for (int j = 0; j < b; ++j) gi[j] = (z[j] * cz + y[j] * cy) + gi[j];
  }
  for (int j = 0; j < b; ++j) {
    const double d =
        (o.inverse[cell(b2, j, b)] - o.inverse[cell(b1, j, b)]) / r;
    o.g[cell(t1, j, b)] += d;
    o.g[cell(t2, j, b)] -= d;
  }
  o.counts[cell(b1, t1, v)] -= 1;
  o.counts[cell(b2, t1, v)] += 1;
  o.counts[cell(b2, t2, v)] -= 1;
  o.counts[cell(b1, t2, v)] += 1;
  for (int s = 0; s < r; ++s) {
    if (o.treatment_blocks[cell(t1, s, r)] == b1) {
      o.treatment_blocks[cell(t1, s, r)] = b2;
      break;
    }
  }
  for (int s = 0; s < r; ++s) {
    if (o.treatment_blocks[cell(t2, s, r)] == b2) {
      o.treatment_blocks[cell(t2, s, r)] = b1;
      break;
    }
  }
}

}  // namespace row_major
}  // namespace trellbix

#endif  // TRELLBIX_TESTS_CPP_ROW_STATE_H_
