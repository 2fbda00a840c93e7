// CrossedSpace with a replication of its own for every treatment: the same
// label-form state as the equireplicate one, with every treatment's terms
// scaled by its own 1/r_t. Kept apart from crossed_space.cc so that the
// equireplicate arithmetic, which fixes the bits of every row-column search
// with one replication, stays exactly as it is.
//
// With p_t = K^-1/2 n_t the label profile of treatment t, W = gamma I +
// s s'/n - sum_t p_t p_t' / r_t. A swap of plots i and j (treatments t_i and
// t_j, labels a and b) moves p_ti to p_ti - u and p_tj to p_tj + u, with u
// the sparse vector of u_sparse, so
//
//   W' = W - (m u' + u m') - c u u',  m = p_tj / r_tj - p_ti / r_ti,
//                                     c = 1 / r_ti + 1 / r_tj.
//
// With G = W^-1, y = G u, z = G m, alpha = u'y, beta = u'z and gamma = m'z,
// det W' / det W = (1 - beta)^2 - alpha (gamma + c), and Woodbury gives
//
//   G' = G + [(-c - gamma) y y' - (1 - beta)(y z' + z y') - alpha z z'] / den,
//   den = alpha (c + gamma) - (1 - beta)^2.
//
// The cache keeps g_t = G p_t unscaled, as the equireplicate state does.
// As there, every sum runs in one fixed order.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "crossed/crossed_space.h"
#include "crossed/crossed_space_internal.h"

namespace trellbix {

using namespace crossed_space_internal;

namespace {

using std::size_t;

// The replication shared by every treatment, or 0 when they differ (or there
// are none to share).
int common_replication(const std::vector<int>& replication) {
  if (replication.empty()) return 0;
  for (int rt : replication) {
    if (rt != replication[0]) return 0;
  }
  return replication[0];
}

// m'x over the label lists of ti and tj: tj's labels weighted by 1/r_tj,
// less ti's weighted by 1/r_ti, each list in its order.
double weighted_dot(const CrossedSpace& s, int ti, int tj, const double* x) {
  const double* q = s.inv_sqrt_size.data();
  const double wi = 1.0 / s.replication[ti];
  const double wj = 1.0 / s.replication[tj];
  const int* li = s.labels_of(s.treatment_labels, ti);
  const int* lj = s.labels_of(s.treatment_labels, tj);
  double plus = 0;
  for (int p = 0; p < s.list_length(tj); ++p) plus += q[lj[p]] * x[lj[p]];
  double minus = 0;
  for (int p = 0; p < s.list_length(ti); ++p) minus += q[li[p]] * x[li[p]];
  return plus * wj - minus * wi;
}

// The determinant ratio of a swap from its scalars; keeps its two terms for
// last_scale.
double ratio_of_unequal(const CrossedSpace& s, int ti, int tj,
                        const CrossedSpace::SwapScalars& c) {
  const double weight = 1.0 / s.replication[ti] + 1.0 / s.replication[tj];
  const double x = 1 - c.beta;
  s.last_square = x * x;
  s.last_product = (c.gamma + weight) * c.alpha;
  return s.last_square - s.last_product;
}

}  // namespace

CrossedSpace::CrossedSpace(int v_in, const std::vector<int>& replication_in,
                           int labels_in, int labels_per_plot_in,
                           const std::vector<int>& plot_labels_in,
                           const std::vector<int>& treatment_of_in,
                           double ridge_in, bool allow_treatment_form,
                           Pacer* pacer)
    : CrossedSpace(v_in, common_replication(replication_in), labels_in,
                   labels_per_plot_in, plot_labels_in, treatment_of_in,
                   ridge_in, allow_treatment_form, pacer) {
  if (common_replication(replication_in) > 0) return;
  unequal = true;
  treatment_form = false;
  replication = replication_in;
  replication.resize(static_cast<size_t>(v), 0);
  first.assign(static_cast<size_t>(v) + 1, 0);
  for (int t = 0; t < v; ++t) first[t + 1] = first[t] + replication[t];
  n = first[v];
  const int d = labels_per_plot;
  // The delegated constructor saw no plots: the label sizes and the lists
  // are built here, as it builds them.
  count_label_sizes(*this);
  treatment_labels.assign(static_cast<size_t>(n) * d, 0);
  std::vector<int> fill(static_cast<size_t>(v), 0);
  for (int p = 0; p < n; ++p) {
    const int t = treatment_of[p];
    for (int f = 0; f < d; ++f) {
      treatment_labels[static_cast<size_t>(first[t]) * d + fill[t]] =
          plot_labels[at(p, f, d)];
      fill[t] += 1;
    }
  }
}

double CrossedSpace::refresh_work_unequal() const {
  const double m = static_cast<double>(n) * labels_per_plot;
  const double ll = labels;
  double squares = 0;
  for (int t = 0; t < v; ++t) {
    const double len = list_length(t);
    squares += len * len;
  }
  return squares + ll * ll * ll + m * ll;
}

double CrossedSpace::ratio_unequal(int i, int j) const {
  const int cnt = u_sparse(i, j);
  const int ti = treatment_of[i];
  const int tj = treatment_of[j];
  const int m = labels;
  const double wi = 1.0 / replication[ti];
  const double wj = 1.0 / replication[tj];
  const double* q = inv_sqrt_size.data();
  const double* gi = &g[at(ti, 0, m)];
  const double* gj = &g[at(tj, 0, m)];
  // G m = g_tj / r_tj - g_ti / r_ti, read at the labels that need it.
  SwapScalars c;
  c.alpha = u_form(*this, cnt);
  for (int k = 0; k < cnt; ++k) {
    const int l = u_labels[k];
    c.beta += (gj[l] * wj - gi[l] * wi) * u_values[k];
  }
  const int* li = labels_of(treatment_labels, ti);
  const int* lj = labels_of(treatment_labels, tj);
  const int len_i = list_length(ti);
  const int len_j = list_length(tj);
  double plus = 0;
  for (int p = 0; p < len_j; ++p) {
    const int a = lj[p];
    plus += (gj[a] * wj - gi[a] * wi) * q[a];
  }
  double minus = 0;
  for (int p = 0; p < len_i; ++p) {
    const int b = li[p];
    minus += (gj[b] * wj - gi[b] * wi) * q[b];
  }
  c.gamma = plus * wj - minus * wi;
  return ratio_of_unequal(*this, ti, tj, c);
}

void CrossedSpace::mg_of_unequal(int t1, int t2,
                                 std::vector<double>& out) const {
  const int m = labels;
  const double* q = inv_sqrt_size.data();
  const double w1 = 1.0 / replication[t1];
  const double w2 = 1.0 / replication[t2];
  std::fill(out.begin(), out.end(), 0.0);
  double* o = out.data();
  const int* l2 = labels_of(treatment_labels, t2);
  for (int p = 0; p < list_length(t2); ++p) {
    const int a = l2[p];
    const double* ga = &inverse[at(a, 0, m)];
    const double f = q[a] * w2;
    for (int c = 0; c < m; ++c) o[c] = ga[c] * f + o[c];
  }
  const int* l1 = labels_of(treatment_labels, t1);
  for (int p = 0; p < list_length(t1); ++p) {
    const int b = l1[p];
    const double* gb = &inverse[at(b, 0, m)];
    const double f = q[b] * w1;
    for (int c = 0; c < m; ++c) o[c] = o[c] - gb[c] * f;
  }
}

CrossedSpace::SwapScalars CrossedSpace::swap_scalars_unequal(int cnt, int ti,
                                                             int tj) const {
  return scalars_from_g<weighted_dot>(*this, cnt, ti, tj);
}

bool CrossedSpace::after_unequal(int i, int j, double& ratio_out,
                                 double& trace_out) const {
  trace_out = trace();
  const int cnt = u_sparse(i, j);
  if (cnt == 0) {
    ratio_out = 1;
    return true;
  }
  const int ti = treatment_of[i];
  const int tj = treatment_of[j];
  const SwapScalars scalars = swap_scalars_unequal(cnt, ti, tj);

  ratio_out = ratio_of_unequal(*this, ti, tj, scalars);
  if (!(ratio_out > 0)) return false;

  const double c = 1.0 / replication[ti] + 1.0 / replication[tj];
  trace_out = trace_after_swap(*this, swap_update(scalars, 1, c), trace_out);
  return true;
}

void CrossedSpace::apply_unequal(int i, int j, double ratio) {
  const int cnt = u_sparse(i, j);
  if (cnt == 0) {
    std::swap(treatment_of[i], treatment_of[j]);
    return;
  }
  const int ti = treatment_of[i];
  const int tj = treatment_of[j];
  const SwapScalars scalars = swap_scalars_unequal(cnt, ti, tj);
  const double c = 1.0 / replication[ti] + 1.0 / replication[tj];
  update_after_swap<weighted_dot>(*this, cnt, ti, tj,
                                  swap_update(scalars, 1, c));

  swap_labels(treatment_labels, i, j);
  log_det = std::log(ratio) + log_det;
  std::swap(treatment_of[i], treatment_of[j]);
}

}  // namespace trellbix
