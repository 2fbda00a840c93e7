// Independent references of the block search tests: a log-determinant of
// D + J/b by Gaussian elimination from the design alone (nothing of
// BlockSpace nor of the 8-lane kernels), and the test that each replicate
// of a resolvable design holds every treatment once.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "blocks/block_layout.h"

namespace trellbix {
namespace block_references {

// ln det(D + J/b), D = K - N N' / r, by Gaussian elimination with partial
// pivoting; NaN when the matrix is singular to working precision.
inline double reference_log_det(const BlockLayout& layout,
                                const std::vector<int>& design) {
  const int b = layout.b;
  const int v = layout.v;
  std::vector<std::vector<double>> counts(
      b, std::vector<double>(static_cast<std::size_t>(v), 0));
  for (int i = 0; i < layout.n; ++i) counts[layout.block_of[i]][design[i]] += 1;
  std::vector<std::vector<double>> a(b, std::vector<double>(b, 0));
  for (int x = 0; x < b; ++x) {
    double size = 0;
    for (int t = 0; t < v; ++t) size += counts[x][t];
    for (int y = 0; y < b; ++y) {
      double cross = 0;
      for (int t = 0; t < v; ++t) cross += counts[x][t] * counts[y][t];
      a[x][y] = (x == y ? size : 0) - cross / layout.r + 1.0 / b;
    }
  }
  double log_det = 0;
  for (int c = 0; c < b; ++c) {
    int pivot = c;
    for (int i = c + 1; i < b; ++i) {
      if (std::fabs(a[i][c]) > std::fabs(a[pivot][c])) pivot = i;
    }
    if (std::fabs(a[pivot][c]) < 1e-10) return std::nan("");
    std::swap(a[c], a[pivot]);
    log_det += std::log(std::fabs(a[c][c]));
    for (int i = c + 1; i < b; ++i) {
      const double f = a[i][c] / a[c][c];
      for (int j = c; j < b; ++j) a[i][j] -= f * a[c][j];
    }
  }
  return log_det;
}

// True when replicate a (plots a v .. a v + v - 1) holds every treatment
// once, for every replicate.
inline bool replicates_complete(const BlockLayout& layout,
                                const std::vector<int>& design) {
  for (int a = 0; a < layout.r; ++a) {
    std::vector<int> seen(static_cast<std::size_t>(layout.v), 0);
    for (int j = 0; j < layout.v; ++j) seen[design[a * layout.v + j]] += 1;
    for (int c : seen) {
      if (c != 1) return false;
    }
  }
  return true;
}

}  // namespace block_references
}  // namespace trellbix
