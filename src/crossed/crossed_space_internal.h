// What the two halves of CrossedSpace share: the equireplicate state
// (crossed_space.cc) and the state with a replication per treatment
// (crossed_space_unequal.cc) index and form the sums over a swap's labels
// alike, and update G and the cache through an accepted swap with the same
// expressions. Included only by those two files, after support/fp_contract.h,
// so each sum keeps one order of terms and the same bits in both.
#ifndef TRELLBIX_CROSSED_CROSSED_SPACE_INTERNAL_H_
#define TRELLBIX_CROSSED_CROSSED_SPACE_INTERNAL_H_

#include <algorithm>
#include <cstddef>

#include "crossed/crossed_space.h"

namespace trellbix {
namespace crossed_space_internal {

inline std::size_t at(int i, int j, int n) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(n) +
         static_cast<std::size_t>(j);
}

// u'x: the entries of x at the labels of u, weighted by u, in u's order.
inline double u_dot(const CrossedSpace& s, int cnt, const double* x) {
  double sum = 0;
  for (int k = 0; k < cnt; ++k) sum += x[s.u_labels[k]] * s.u_values[k];
  return sum;
}

// u'G u read straight from the rows of G.
inline double u_form(const CrossedSpace& s, int cnt) {
  const int m = s.labels;
  double sum = 0;
  for (int k = 0; k < cnt; ++k) {
    const double* row = &s.inverse[at(s.u_labels[k], 0, m)];
    for (int x = 0; x < cnt; ++x) {
      sum += (s.u_values[x] * s.u_values[k]) * row[s.u_labels[x]];
    }
  }
  return sum;
}

// The three scalars of a swap from G alone, for the u of the last u_sparse:
// y = G u into mu_scratch, z = G m into mg_scratch (mg_of, the half's m),
// then alpha = u'y, beta = u'z and gamma = MDot(z), m'z.
template <double (*MDot)(const CrossedSpace&, int, int, const double*)>
CrossedSpace::SwapScalars scalars_from_g(const CrossedSpace& s, int cnt, int ti,
                                         int tj) {
  const int m = s.labels;
  double* y = s.mu_scratch.data();
  std::fill(s.mu_scratch.begin(), s.mu_scratch.end(), 0.0);
  for (int k = 0; k < cnt; ++k) {
    const double* row = &s.inverse[at(s.u_labels[k], 0, m)];
    for (int c = 0; c < m; ++c) y[c] = s.u_values[k] * row[c] + y[c];
  }
  s.mg_of(ti, tj, s.mg_scratch);
  const double* z = s.mg_scratch.data();
  CrossedSpace::SwapScalars out;
  out.alpha = u_dot(s, cnt, y);
  out.beta = u_dot(s, cnt, z);
  out.gamma = MDot(s, ti, tj, z);
  return out;
}

// The rank-2 change of G after a swap, with y = G u (mu_scratch) and
// z = G m (mg_scratch):
//
//   G' = G + c1 (y z' + z y') + c2 z z' + c3 y y'.
//
// Both halves reach it from the swap scalars the same way; they differ in
// the scale of m, `unit` (the equireplicate m is p_tj - p_ti, r times the
// m of the other half, so 1 - beta / r becomes r - beta), and in the weight
// of u u' in the change of W, `weight` (2 r there, 1 / r_ti + 1 / r_tj
// here).
struct SwapUpdate {
  double c1 = 0;  // on y z' + z y'
  double c2 = 0;  // on z z'
  double c3 = 0;  // on y y'
};

inline SwapUpdate swap_update(const CrossedSpace::SwapScalars& x, double unit,
                              double weight) {
  const double rb = unit - x.beta;
  const double den = (weight + x.gamma) * x.alpha - rb * rb;
  SwapUpdate out;
  out.c1 = (x.beta - unit) / den;
  out.c2 = -x.alpha / den;
  out.c3 = (-weight - x.gamma) / den;
  return out;
}

// The trace of G' from the trace of G, without forming G'.
inline double trace_after_swap(const CrossedSpace& s, const SwapUpdate& k,
                               double trace) {
  const double* y = s.mu_scratch.data();
  const double* z = s.mg_scratch.data();
  double yy = 0;
  double yz = 0;
  double zz = 0;
  for (int c = 0; c < s.labels; ++c) {
    yy += y[c] * y[c];
    yz += y[c] * z[c];
    zz += z[c] * z[c];
  }
  return (2 * k.c1) * yz + k.c3 * yy + k.c2 * zz + trace;
}

// Carries G and the cache through an accepted swap of treatments ti and tj
// (u of the last u_sparse, cnt entries): every cache row through the change
// of G while G is still the old one (y'p_rho = u'g_rho and z'p_rho =
// MDot(g_rho), m'x of the half's m), then G itself, then the two swapped
// treatments' profiles, which change by +u and -u, from the new G.
template <double (*MDot)(const CrossedSpace&, int, int, const double*)>
void update_after_swap(CrossedSpace& s, int cnt, int ti, int tj,
                       const SwapUpdate& k) {
  const int m = s.labels;
  const double* y = s.mu_scratch.data();
  const double* z = s.mg_scratch.data();
  const double c1 = k.c1;
  const double c2 = k.c2;
  const double c3 = k.c3;
  for (int rho = 0; rho < s.v; ++rho) {
    double* gr = &s.g[at(rho, 0, m)];
    const double sigma = u_dot(s, cnt, gr);
    const double tau = MDot(s, ti, tj, gr);
    const double ca = c3 * sigma + c1 * tau;
    const double cb = c1 * sigma + c2 * tau;
    if (ca != 0 || cb != 0) {
      for (int c = 0; c < m; ++c) gr[c] = y[c] * ca + z[c] * cb + gr[c];
    }
  }

  for (int a = 0; a < m; ++a) {
    double* ga = &s.inverse[at(a, 0, m)];
    const double ya = y[a];
    const double za = z[a];
    for (int c = 0; c < m; ++c) {
      ga[c] = (y[c] * za + z[c] * ya) * c1 + y[c] * c3 * ya + z[c] * c2 * za +
              ga[c];
    }
  }

  double* gi = &s.g[at(ti, 0, m)];
  double* gj = &s.g[at(tj, 0, m)];
  for (int x = 0; x < cnt; ++x) {
    const double* row = &s.inverse[at(s.u_labels[x], 0, m)];
    const double ux = s.u_values[x];
    for (int c = 0; c < m; ++c) {
      gj[c] = row[c] * ux + gj[c];
      gi[c] = gi[c] - row[c] * ux;
    }
  }
}

// The label sizes k_j with everything read from them (sqrt_size,
// inv_sqrt_size, sum_sq_sizes, label_start), from plot_labels.
void count_label_sizes(CrossedSpace& s);

}  // namespace crossed_space_internal
}  // namespace trellbix

#endif  // TRELLBIX_CROSSED_CROSSED_SPACE_INTERNAL_H_
