// Fixtures of the crossed tests: row-column grids and an independent
// scoring of a design from its incidence matrices (long double Gauss-Jordan
// on the treatment-side matrix), never from the code under test.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace trellbix {
namespace crossed_test {

// r replicates, each a grid of rows x cols plots (v = rows cols) read row by
// row. Rows and columns are nested in replicates: replicate q's row i is row
// block q rows + i and its column j is column q cols + j.
struct Grid {
  int v = 0;
  int r = 0;
  int b = 0;
  std::vector<int> block_of;
  std::vector<int> column_of;
};

inline Grid nested_grid(int reps, int rows, int cols) {
  Grid g;
  g.v = rows * cols;
  g.r = reps;
  g.b = reps * rows;
  for (int q = 0; q < reps; ++q) {
    for (int x = 0; x < g.v; ++x) {
      g.block_of.push_back(q * rows + x / cols);
      g.column_of.push_back(q * cols + x % cols);
    }
  }
  return g;
}

// Every replicate a random permutation of the treatments.
inline std::vector<int> random_design(int v, int r, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int> d;
  for (int q = 0; q < r; ++q) {
    std::vector<int> perm(static_cast<std::size_t>(v));
    for (int t = 0; t < v; ++t) perm[static_cast<std::size_t>(t)] = t;
    for (int t = v - 1; t > 0; --t) {
      std::swap(perm[static_cast<std::size_t>(t)],
                perm[rng() % static_cast<std::uint64_t>(t + 1)]);
    }
    d.insert(d.end(), perm.begin(), perm.end());
  }
  return d;
}

// Every replicate holds each treatment once.
inline bool resolvable(const std::vector<int>& d, int v, int r) {
  if (d.size() != static_cast<std::size_t>(v) * r) return false;
  for (int q = 0; q < r; ++q) {
    std::vector<int> seen(static_cast<std::size_t>(v), 0);
    for (int p = q * v; p < q * v + v; ++p) {
      const int t = d[static_cast<std::size_t>(p)];
      if (t < 0 || t >= v || seen[static_cast<std::size_t>(t)]++) return false;
    }
  }
  return true;
}

// ln |det S| and trace S^-1 of the m x m matrix s (overwritten), by
// Gauss-Jordan with partial pivoting in long double; not of full rank once a
// pivot falls below 1e-9 (log_det and trace then mean nothing).
struct DenseDet {
  bool full_rank = false;
  long double log_det = 0;
  long double trace = 0;  // of S^-1
};

inline DenseDet gauss_jordan(std::vector<long double>& s, std::size_t m) {
  using Real = long double;
  std::vector<Real> inv(m * m, 0);
  for (std::size_t i = 0; i < m; ++i) inv[i * m + i] = 1;
  DenseDet out;
  for (std::size_t k = 0; k < m; ++k) {
    std::size_t piv = k;
    for (std::size_t i = k + 1; i < m; ++i) {
      if (std::fabs(s[i * m + k]) > std::fabs(s[piv * m + k])) piv = i;
    }
    if (std::fabs(s[piv * m + k]) < 1e-9L) return out;
    if (piv != k) {
      for (std::size_t j = 0; j < m; ++j) {
        std::swap(s[k * m + j], s[piv * m + j]);
        std::swap(inv[k * m + j], inv[piv * m + j]);
      }
    }
    const Real p = s[k * m + k];
    out.log_det += std::log(std::fabs(p));
    for (std::size_t j = 0; j < m; ++j) {
      s[k * m + j] /= p;
      inv[k * m + j] /= p;
    }
    for (std::size_t i = 0; i < m; ++i) {
      if (i == k) continue;
      const Real f = s[i * m + k];
      if (f == 0) continue;
      for (std::size_t j = 0; j < m; ++j) {
        s[i * m + j] -= f * s[k * m + j];
        inv[i * m + j] -= f * inv[k * m + j];
      }
    }
  }
  for (std::size_t i = 0; i < m; ++i) out.trace += inv[i * m + i];
  out.full_rank = true;
  return out;
}

struct Score {
  bool full_rank = false;
  double log_det = 0;  // sum of ln of the efficiency factors
  double d = 0;        // geometric mean of the efficiency factors
  double a = 0;        // harmonic mean
};

// S = I + (F/v) J - (1/r) sum_f N_f K_f^-1 N_f' for the blocking factors
// given (one label vector per factor): its eigenvalues are 1 on the mean and
// the efficiency factors on the contrasts, so ln det S is the sum of their
// logs and trace(S^-1) - 1 the sum of their reciprocals.
inline Score independent_score(int v, int r, const std::vector<int>& design,
                               const std::vector<std::vector<int>>& factors) {
  using Real = long double;
  const std::size_t m = static_cast<std::size_t>(v);
  std::vector<Real> s(m * m, 0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      s[i * m + j] = (i == j ? 1 : 0) + Real(factors.size()) / v;
    }
  }
  for (const std::vector<int>& f : factors) {
    int labels = 0;
    for (int x : f) labels = std::max(labels, x + 1);
    std::vector<std::vector<int>> members(static_cast<std::size_t>(labels));
    for (std::size_t p = 0; p < f.size(); ++p) {
      members[static_cast<std::size_t>(f[p])].push_back(design[p]);
    }
    for (const std::vector<int>& mem : members) {
      if (mem.empty()) continue;
      const Real w = Real(1) / (Real(mem.size()) * r);
      for (int a : mem) {
        for (int b : mem) s[static_cast<std::size_t>(a) * m + b] -= w;
      }
    }
  }
  const DenseDet x = gauss_jordan(s, m);
  Score out;
  if (!x.full_rank) return out;
  out.full_rank = true;
  out.log_det = static_cast<double>(x.log_det);
  out.d = static_cast<double>(std::exp(x.log_det / (v - 1)));
  out.a = static_cast<double>((v - 1) / (x.trace - 1));
  return out;
}

}  // namespace crossed_test
}  // namespace trellbix
