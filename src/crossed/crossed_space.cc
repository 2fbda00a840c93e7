// CrossedSpace: construction, refresh (label and treatment form), rank-2 swap
// evaluation and update, drift and error measures, and fresh factorisations.
//
// Every sum below runs in one fixed order and every expression is evaluated
// as written (no reassociation): the search compares ratios against
// thresholds, so the last bits of a ratio decide which swaps are taken, and a
// design must score the same bits on every run.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "crossed/crossed_space.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "crossed/crossed_space_internal.h"
#include "linalg/spd.h"

namespace trellbix {

using namespace crossed_space_internal;

namespace {

using std::size_t;

// 2^-53, the unit roundoff of a double.
constexpr double kEpsilon = 1.1102230246251565e-16;
// 2^-50: the rounding allowance of the final subtraction of a ratio.
constexpr double kFinalRounding = 8.881784197001252e-16;

// Polls the pacer, if any, before a factorisation of this order is begun
// (building its matrix alone takes a while at large orders), so that none
// starts once the time is up.
bool factor_may_start(Pacer* pacer, int order) {
  const double o = order;
  return pacer == nullptr || pacer->tick(o * o * o / 3);
}

// The pieces of the swap scalars, for the u of the last u_sparse. Every
// evaluation and update of a swap forms its sums through these, so each sum
// has one order of terms wherever it is taken.

// u'x and u'G u: u_dot and u_form (crossed_space_internal.h).

// (p_tj - p_ti)'x over the label lists of treatments ti and tj, position by
// position.
double label_dot(const CrossedSpace& s, int ti, int tj, const double* x) {
  const int len = s.r * s.labels_per_plot;
  const double* q = s.inv_sqrt_size.data();
  const int* li = &s.treatment_labels[at(ti, 0, len)];
  const int* lj = &s.treatment_labels[at(tj, 0, len)];
  double sum = 0;
  for (int p = 0; p < len; ++p) {
    const int a = lj[p];
    const int b = li[p];
    sum += q[a] * x[a] - q[b] * x[b];
  }
  return sum;
}

// The swap scalars with beta and gamma read from the cache rows of ti and tj
// (g_t = p_t'G): beta = u'(g_tj - g_ti), gamma = (g_tj - g_ti)(p_tj - p_ti);
// alpha comes from G.
CrossedSpace::SwapScalars cached_swap_scalars(const CrossedSpace& s, int cnt,
                                              int ti, int tj) {
  const int m = s.labels;
  const int len = s.r * s.labels_per_plot;
  const double* q = s.inv_sqrt_size.data();
  const double* gi = &s.g[at(ti, 0, m)];
  const double* gj = &s.g[at(tj, 0, m)];
  const int* li = &s.treatment_labels[at(ti, 0, len)];
  const int* lj = &s.treatment_labels[at(tj, 0, len)];
  CrossedSpace::SwapScalars out;
  out.alpha = u_form(s, cnt);
  for (int k = 0; k < cnt; ++k) {
    const int l = s.u_labels[k];
    out.beta += (gj[l] - gi[l]) * s.u_values[k];
  }
  for (int p = 0; p < len; ++p) {
    const int a = lj[p];
    const int b = li[p];
    out.gamma = (out.gamma + (gj[a] - gi[a]) * q[a]) - (gj[b] - gi[b]) * q[b];
  }
  return out;
}

// The determinant ratio of a swap from its scalars; keeps its two terms for
// last_scale.
double ratio_of(const CrossedSpace& s, const CrossedSpace::SwapScalars& c) {
  const double x = 1 - c.beta / s.r;
  s.last_square = x * x;
  s.last_product =
      (c.gamma / (static_cast<double>(s.r) * s.r) + 2.0 / s.r) * c.alpha;
  return s.last_square - s.last_product;
}

// The cache P G of the state's lists for the labels x labels matrix `inverse`
// (G), into `out`. Under a pacer the table is taken and filled a treatment
// at a time, polling as it goes (v x labels doubles, gigabytes at large
// sizes); false once the pacer stops, with `out` then partial.
bool fill_cache(const CrossedSpace& s, const std::vector<double>& inverse,
                std::vector<double>& out, Pacer* pacer) {
  const int m = s.labels;
  const double* q = s.inv_sqrt_size.data();
  if (!paced_assign(out, static_cast<size_t>(s.v) * m, 0.0, pacer)) {
    return false;
  }
  for (int t = 0; t < s.v; ++t) {
    const int len = s.list_length(t);
    if (pacer != nullptr && !pacer->tick(static_cast<double>(len) * m)) {
      return false;
    }
    double* gt = &out[at(t, 0, m)];
    const int* list = s.labels_of(s.treatment_labels, t);
    for (int x = 0; x < len; ++x) {
      const int l = list[x];
      const double* row = &inverse[at(l, 0, m)];
      for (int c = 0; c < m; ++c) gt[c] = row[c] * q[l] + gt[c];
    }
  }
  return true;
}

// G = W^-1 by inverting W (order labels), with ln det W.
bool inverse_of_w(const CrossedSpace& s, std::vector<double>& out, double& ld,
                  Pacer* pacer) {
  // The label form serves both halves (a state with unequal replication
  // never takes the treatment form): build_what builds the half's W.
  s.build_what(s.treatment_labels, out, 1 + s.ridge);
  const double order = s.labels;
  if (pacer != nullptr && !pacer->tick(order * order * order)) return false;
  // A large inversion also answers the time limit and interrupts while it
  // runs; stopped, it fails like a refused pivot and the pacer says why.
  KernelCheck check{&Pacer::keep_going, pacer};
  return spd_inverse8(out, s.labels, ld, check_for_order(check, s.labels));
}

// G = W^-1 through S (order v), for states with more labels than
// treatments, with ln det W.
bool inverse_through_s(const CrossedSpace& s, std::vector<double>& out,
                       double& ld, Pacer* pacer) {
  const double gamma = 1 + s.ridge;
  const int v = s.v;
  const int m = s.labels;
  const int len = s.r * s.labels_per_plot;
  const double* q = s.inv_sqrt_size.data();
  const double* sq = s.sqrt_size.data();

  std::vector<double> a;
  std::vector<int> members;
  s.build_s(s.treatment_labels, a, gamma, &members);
  double ld_s = 0;
  const double order = v;
  if (pacer != nullptr && !pacer->tick(order * order * order)) return false;
  KernelCheck check{&Pacer::keep_going, pacer};
  if (!spd_inverse8(a, v, ld_s, check_for_order(check, v))) return false;

  // B = diag(q) N' S^-1, labels x v.
  std::vector<double> b;
  if (!paced_assign(b, static_cast<size_t>(m) * v, 0.0, pacer)) return false;
  for (int j = 0; j < m; ++j) {
    const int begin = s.label_start[j];
    const int end = s.label_start[j + 1];
    if (pacer != nullptr &&
        !pacer->tick((end - begin + 1) * static_cast<double>(v))) {
      return false;
    }
    double* bj = &b[at(j, 0, v)];
    for (int e = begin; e < end; ++e) {
      const double* row = &a[at(members[e], 0, v)];
      for (int c = 0; c < v; ++c) bj[c] += row[c];
    }
    for (int c = 0; c < v; ++c) bj[c] *= q[j];
  }

  // T = P' S^-1 P, labels x labels.
  std::vector<double> t;
  if (!paced_assign(t, static_cast<size_t>(m) * m, 0.0, pacer)) return false;
  for (int i = 0; i < m; ++i) {
    if (pacer != nullptr && !pacer->tick(static_cast<double>(v) * len)) {
      return false;
    }
    double* ti = &t[at(i, 0, m)];
    const double* bi = &b[at(i, 0, v)];
    for (int u = 0; u < v; ++u) {
      const int* list = &s.treatment_labels[at(u, 0, len)];
      for (int x = 0; x < len; ++x) {
        const int l = list[x];
        ti[l] = q[l] * bi[u] + ti[l];
      }
    }
  }

  // W^-1 = (I + P' S^-1 P / r - s s' / (n gamma)) / gamma, symmetrised. The
  // entries read for (i, j), j <= i, have not been overwritten yet.
  const double n_gamma = s.n * gamma;
  for (int i = 0; i < m; ++i) {
    if (pacer != nullptr && !pacer->tick(2.0 * (i + 1))) return false;
    for (int j = 0; j <= i; ++j) {
      const double value = ((((t[at(j, i, m)] + t[at(i, j, m)]) * 0.5) / s.r +
                             (i == j ? 1.0 : 0.0)) -
                            (sq[i] * sq[j]) / n_gamma) /
                           gamma;
      t[at(i, j, m)] = value;
      t[at(j, i, m)] = value;
    }
  }
  out.swap(t);
  ld = (m - v) * std::log(gamma) + ld_s;
  return true;
}

}  // namespace

namespace crossed_space_internal {

void count_label_sizes(CrossedSpace& s) {
  const int d = s.labels_per_plot;
  std::vector<int> k(static_cast<size_t>(s.labels), 0);
  for (int p = 0; p < s.n; ++p) {
    for (int f = 0; f < d; ++f) k[s.plot_labels[at(p, f, d)]] += 1;
  }
  s.sum_sq_sizes = 0;
  for (int j = 0; j < s.labels; ++j) {
    const double kj = k[j];
    s.sqrt_size[j] = std::sqrt(kj);
    s.inv_sqrt_size[j] = k[j] > 0 ? 1.0 / std::sqrt(kj) : 0.0;
    s.sum_sq_sizes += kj * kj;
    s.label_start[j + 1] = s.label_start[j] + k[j];
  }
}

}  // namespace crossed_space_internal

CrossedSpace::CrossedSpace(int v_, int r_, int labels_, int labels_per_plot_,
                           const std::vector<int>& plot_labels_,
                           const std::vector<int>& treatment_of_, double ridge_,
                           bool allow_treatment_form, Pacer* pacer)
    : v(v_),
      r(r_),
      labels(labels_),
      labels_per_plot(labels_per_plot_),
      n(v_ * r_),
      ridge(ridge_),
      treatment_form(v_ < labels_ && allow_treatment_form),
      label_start(static_cast<size_t>(labels_) + 1, 0),
      plot_labels(plot_labels_),
      inv_sqrt_size(static_cast<size_t>(labels_), 0.0),
      sqrt_size(static_cast<size_t>(labels_), 0.0),
      treatment_of(treatment_of_),
      treatment_labels(static_cast<size_t>(v_) * r_ * labels_per_plot_, 0),
      mu_scratch(static_cast<size_t>(labels_), 0.0),
      mg_scratch(static_cast<size_t>(labels_), 0.0) {
  const int d = labels_per_plot;
  count_label_sizes(*this);
  const int len = r * d;
  std::vector<int> fill(static_cast<size_t>(v), 0);
  for (int p = 0; p < n; ++p) {
    const int t = treatment_of[p];
    for (int f = 0; f < d; ++f) {
      treatment_labels[at(t, fill[t], len)] = plot_labels[at(p, f, d)];
      fill[t] += 1;
    }
  }
  // The inverse and the cache are the slow part at large sizes (the first
  // touch of every page): taken in slices, so that a stop comes within one.
  Pacer interrupts;
  Pacer* poll = pacer != nullptr ? pacer : &interrupts;
  if (!paced_assign(inverse, static_cast<size_t>(labels) * labels, 0.0, poll) ||
      !paced_assign(g, static_cast<size_t>(v) * labels, 0.0, poll)) {
    give_up_construction();
  }
}

bool CrossedSpace::whole() const {
  return inverse.size() == static_cast<size_t>(labels) * labels &&
         g.size() == static_cast<size_t>(v) * labels;
}

void CrossedSpace::give_up_construction() {
  std::vector<double>().swap(inverse);
  std::vector<double>().swap(g);
  log_det = std::numeric_limits<double>::quiet_NaN();
}

bool copy_state(CrossedSpace& from, CrossedSpace& to, Pacer* pacer) {
  // Every field but the two tables is copied by the assignment itself, so
  // that none is left behind; the tables are lent out of `from` for it and
  // put back at once, and `to` keeps the room of its own.
  std::vector<double> inverse;
  std::vector<double> g;
  inverse.swap(from.inverse);
  g.swap(from.g);
  std::vector<double> to_inverse;
  std::vector<double> to_g;
  to_inverse.swap(to.inverse);
  to_g.swap(to.g);
  struct PutBack {
    std::vector<double>& inverse;
    std::vector<double>& g;
    CrossedSpace& from;
    ~PutBack() {
      from.inverse.swap(inverse);
      from.g.swap(g);
    }
  };
  {
    const PutBack put_back{inverse, g, from};
    to = from;
  }
  to.inverse.swap(to_inverse);
  to.g.swap(to_g);
  return paced_copy(to.inverse, from.inverse, pacer) &&
         paced_copy(to.g, from.g, pacer);
}

void CrossedSpace::build_what(const std::vector<int>& lists,
                              std::vector<double>& out, double diagonal) const {
  // Either half: treatment t's terms carry its own 1/r_t.
  const int m = labels;
  out.assign(static_cast<size_t>(m) * m, 0.0);
  const double* s = sqrt_size.data();
  const double* q = inv_sqrt_size.data();
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < m; ++j) {
      out[at(i, j, m)] = (s[i] * s[j]) / n + (i == j ? diagonal : 0.0);
    }
  }
  for (int t = 0; t < v; ++t) {
    const int* list = labels_of(lists, t);
    const int len = list_length(t);
    const double rt = unequal ? replication[t] : r;
    for (int x = 0; x < len; ++x) {
      const int a = list[x];
      for (int y = 0; y < len; ++y) {
        const int b = list[y];
        out[at(b, a, m)] -= (q[b] * q[a]) / rt;
      }
    }
  }
}

void CrossedSpace::build_s(const std::vector<int>& lists,
                           std::vector<double>& out, double diagonal,
                           std::vector<int>* members) const {
  const int len = r * labels_per_plot;
  // Members of every label in increasing treatment order, with multiplicity.
  std::vector<int> member(static_cast<size_t>(n) * labels_per_plot, 0);
  std::vector<int> cursor(label_start.begin(), label_start.end() - 1);
  for (int t = 0; t < v; ++t) {
    const int* list = &lists[at(t, 0, len)];
    for (int x = 0; x < len; ++x) {
      member[cursor[list[x]]] = t;
      cursor[list[x]] += 1;
    }
  }
  out.assign(static_cast<size_t>(v) * v,
             static_cast<double>(labels_per_plot) / v);
  for (int i = 0; i < v; ++i) out[at(i, i, v)] += diagonal;
  for (int j = 0; j < labels; ++j) {
    const int begin = label_start[j];
    const int end = label_start[j + 1];
    const int kj = end - begin;
    if (kj <= 0) continue;
    const double w = 1.0 / (static_cast<double>(kj) * r);
    for (int e = begin; e < end; ++e) {
      double* row = &out[at(member[e], 0, v)];
      for (int f = begin; f < end; ++f) row[member[f]] -= w;
    }
  }
  if (members != nullptr) *members = std::move(member);
}

bool CrossedSpace::refresh(Pacer* pacer) {
  // A construction cut short holds no matrix to refresh into; and a state
  // asked to stop builds nothing more.
  if (!whole() || (pacer != nullptr && pacer->stopped())) return false;
  std::vector<double> fresh;
  double ld = 0;
  if (!(treatment_form ? inverse_through_s(*this, fresh, ld, pacer)
                       : inverse_of_w(*this, fresh, ld, pacer))) {
    return false;
  }
  // Under a pacer the new cache goes to a table of its own, swapped in only
  // whole, so that a stop at any poll leaves the state as it was. Without
  // one nothing stops, and the cache is filled in place.
  if (pacer == nullptr) {
    fill_cache(*this, fresh, g, nullptr);
  } else {
    std::vector<double> cache;
    if (!fill_cache(*this, fresh, cache, pacer)) return false;
    g.swap(cache);
  }
  inverse.swap(fresh);
  log_det = ld;
  return true;
}

double CrossedSpace::refresh_work() const {
  if (unequal) return refresh_work_unequal();
  const double m = static_cast<double>(n) * labels_per_plot;
  const double vv = v;
  const double ll = labels;
  if (treatment_form) {
    return vv * vv * vv + sum_sq_sizes + (vv + 2 * ll) * m + 2 * ll * ll;
  }
  return (static_cast<double>(r) * labels_per_plot) * m + ll * ll * ll + m * ll;
}

double CrossedSpace::factor_work() const {
  if (treatment_form) {
    const double vv = v;
    return vv * vv * vv / 3 + sum_sq_sizes + vv * vv;
  }
  return refresh_work();
}

int CrossedSpace::u_sparse(int i, int j) const {
  const int d = labels_per_plot;
  int cnt = 0;
  for (int f = 0; f < d; ++f) {
    const int a = plot_labels[at(i, f, d)];
    const int b = plot_labels[at(j, f, d)];
    if (a != b) {
      u_labels[cnt] = a;
      u_values[cnt] = inv_sqrt_size[a];
      u_labels[cnt + 1] = b;
      u_values[cnt + 1] = -inv_sqrt_size[b];
      cnt += 2;
    }
  }
  return cnt;
}

void CrossedSpace::swap_labels(std::vector<int>& lists, int i, int j) const {
  const int d = labels_per_plot;
  const int ti = treatment_of[i];
  const int tj = treatment_of[j];
  int* li = &lists[list_offset(ti)];
  int* lj = &lists[list_offset(tj)];
  const int len_i = list_length(ti);
  const int len_j = list_length(tj);
  for (int f = 0; f < d; ++f) {
    const int a = plot_labels[at(i, f, d)];
    const int b = plot_labels[at(j, f, d)];
    if (a == b) continue;
    for (int p = 0; p < len_i; ++p) {
      if (li[p] == a) {
        li[p] = b;
        break;
      }
    }
    for (int p = 0; p < len_j; ++p) {
      if (lj[p] == b) {
        lj[p] = a;
        break;
      }
    }
  }
}

std::vector<int> CrossedSpace::lists_after(int i, int j) const {
  std::vector<int> lists = treatment_labels;
  swap_labels(lists, i, j);
  return lists;
}

double CrossedSpace::ratio(int i, int j) const {
  if (unequal) return ratio_unequal(i, j);
  const int cnt = u_sparse(i, j);
  return ratio_of(
      *this, cached_swap_scalars(*this, cnt, treatment_of[i], treatment_of[j]));
}

double CrossedSpace::last_scale() const {
  double x = std::fabs(last_product);
  if (x <= std::fabs(last_square)) x = std::fabs(last_square);
  return x > 1 ? x : 1;
}

void CrossedSpace::mg_of(int t1, int t2, std::vector<double>& out) const {
  if (unequal) return mg_of_unequal(t1, t2, out);
  const int m = labels;
  const int len = r * labels_per_plot;
  const double* q = inv_sqrt_size.data();
  std::fill(out.begin(), out.end(), 0.0);
  double* o = out.data();
  const int* l1 = &treatment_labels[at(t1, 0, len)];
  const int* l2 = &treatment_labels[at(t2, 0, len)];
  for (int p = 0; p < len; ++p) {
    const int a = l2[p];
    const int b = l1[p];
    const double* ga = &inverse[at(a, 0, m)];
    const double* gb = &inverse[at(b, 0, m)];
    for (int c = 0; c < m; ++c) o[c] = (ga[c] * q[a] - gb[c] * q[b]) + o[c];
  }
}

// The three scalars of a swap from G alone, with m = p_tj - p_ti.
CrossedSpace::SwapScalars CrossedSpace::swap_scalars(int cnt, int ti,
                                                     int tj) const {
  if (unequal) return swap_scalars_unequal(cnt, ti, tj);
  return scalars_from_g<label_dot>(*this, cnt, ti, tj);
}

bool CrossedSpace::after(int i, int j, double& ratio_out,
                         double& trace_out) const {
  if (unequal) return after_unequal(i, j, ratio_out, trace_out);
  trace_out = trace();
  const int cnt = u_sparse(i, j);
  if (cnt == 0) {
    ratio_out = 1;
    return true;
  }
  const int ti = treatment_of[i];
  const int tj = treatment_of[j];
  const SwapScalars scalars = swap_scalars(cnt, ti, tj);

  ratio_out = ratio_of(*this, scalars);
  if (!(ratio_out > 0)) return false;

  trace_out =
      trace_after_swap(*this, swap_update(scalars, r, 2.0 * r), trace_out);
  return true;
}

void CrossedSpace::apply(int i, int j, double ratio) {
  if (unequal) return apply_unequal(i, j, ratio);
  const int cnt = u_sparse(i, j);
  if (cnt == 0) {
    std::swap(treatment_of[i], treatment_of[j]);
    return;
  }
  const int ti = treatment_of[i];
  const int tj = treatment_of[j];
  const SwapScalars scalars = swap_scalars(cnt, ti, tj);
  update_after_swap<label_dot>(*this, cnt, ti, tj,
                               swap_update(scalars, r, 2.0 * r));

  swap_labels(treatment_labels, i, j);
  log_det = std::log(ratio) + log_det;
  std::swap(treatment_of[i], treatment_of[j]);
}

double CrossedSpace::trace() const {
  double t = 0;
  for (int c = 0; c < labels; ++c) t += inverse[at(c, c, labels)];
  return t;
}

double CrossedSpace::max_diag() const {
  double x = 0;
  for (int c = 0; c < labels; ++c) {
    const double e = inverse[at(c, c, labels)];
    if (e > x) x = e;  // a NaN fails the comparison and is passed over
  }
  return x;
}

double CrossedSpace::d_efficiency() const {
  return std::exp(log_det / (v - 1));
}

double CrossedSpace::a_efficiency() const {
  return (v - 1) / (((trace() - labels) + v) - 1);
}

double CrossedSpace::drift() const {
  const int m = labels;
  const double* s = sqrt_size.data();
  const double* q = inv_sqrt_size.data();
  const double gamma = ridge + 1;
  std::vector<double> e(static_cast<size_t>(m), 0.0);
  double worst = 0;
  for (int i = 0; i < m; ++i) {
    const double* gi = &inverse[at(i, 0, m)];
    double t = 0;
    for (int j = 0; j < m; ++j) t += s[j] * gi[j];
    for (int k = 0; k < m; ++k) e[k] = (s[k] * t) / n + gi[k] * gamma;
    e[i] -= 1;
    for (int tau = 0; tau < v; ++tau) {
      const int* list = labels_of(treatment_labels, tau);
      const int len = list_length(tau);
      const double rt = unequal ? replication[tau] : r;
      double w = 0;
      for (int x = 0; x < len; ++x) w += q[list[x]] * gi[list[x]];
      for (int x = 0; x < len; ++x) e[list[x]] -= q[list[x]] * (w / rt);
    }
    for (int k = 0; k < m; ++k) {
      const double a = std::fabs(e[k]);
      if (a > worst) worst = a;
    }
  }
  return worst;
}

double CrossedSpace::drift_cache() const {
  const int m = labels;
  const double* q = inv_sqrt_size.data();
  std::vector<double> e(static_cast<size_t>(m), 0.0);
  double worst = 0;
  for (int t = 0; t < v; ++t) {
    std::fill(e.begin(), e.end(), 0.0);
    const int* list = labels_of(treatment_labels, t);
    const int len = list_length(t);
    for (int x = 0; x < len; ++x) {
      const int l = list[x];
      const double* row = &inverse[at(l, 0, m)];
      for (int c = 0; c < m; ++c) e[c] = q[l] * row[c] + e[c];
    }
    const double* gt = &g[at(t, 0, m)];
    for (int c = 0; c < m; ++c) {
      const double a = std::fabs(gt[c] - e[c]);
      if (a > worst) worst = a;
    }
  }
  return worst;
}

double CrossedSpace::ratio_error_bound(int i, int j, bool use_cache,
                                       double g_error,
                                       double cache_error) const {
  // No a-priori bound is derived for unequal replication: the debug mode
  // measures such a state's ratios against fresh determinants only.
  if (unequal) return std::numeric_limits<double>::infinity();
  const int cnt = u_sparse(i, j);
  if (cnt == 0) return 0;
  const int len = r * labels_per_plot;
  const int ti = treatment_of[i];
  const int tj = treatment_of[j];
  const double* q = inv_sqrt_size.data();
  const int* li = &treatment_labels[at(ti, 0, len)];
  const int* lj = &treatment_labels[at(tj, 0, len)];

  double u_sum = 0;
  for (int k = 0; k < cnt; ++k) u_sum += std::fabs(u_values[k]);
  double q_sum = 0;
  for (int p = 0; p < len; ++p) q_sum += q[lj[p]] + q[li[p]];

  // The scalars as the ratio being bounded computes them: from the cache, or
  // from G alone (without touching the scratch of the last evaluation).
  SwapScalars scalars;
  double e = 0;
  if (use_cache) {
    scalars = cached_swap_scalars(*this, cnt, ti, tj);
    e = (0.5 * q_sum * g_error + cache_error) * 2;
  } else {
    std::vector<double> mg(static_cast<size_t>(labels), 0.0);
    mg_of(ti, tj, mg);
    scalars.alpha = u_form(*this, cnt);
    scalars.beta = u_dot(*this, cnt, mg.data());
    scalars.gamma = label_dot(*this, ti, tj, mg.data());
    e = g_error * q_sum;
  }
  const auto [alpha, beta, gamma] = scalars;

  const double h = std::fmax(1.0, max_diag());
  const double kk = cnt;
  const double ll = len;
  const double u2 = u_sum * u_sum;
  const double e_alpha = (kk * kk + 1) * kEpsilon * u2 * h + u2 * g_error;
  const double e_beta =
      u_sum * e + (kk + 2 * ll + 2) * kEpsilon * u_sum * q_sum * h;
  const double e_gamma =
      (4 * ll + 2) * kEpsilon * (q_sum * q_sum) * h + e * q_sum;

  const double rr = static_cast<double>(r) * r;
  const double x = 1 - beta / r;
  const double b = gamma / rr + 2.0 / r;
  const double big = std::fmax(std::fabs(b * alpha), x * x);
  const double f = big > 1 ? big * kFinalRounding : kFinalRounding;
  return 2 * std::fabs(x) * e_beta / r + e_beta * e_beta / rr +
         std::fabs(b) * e_alpha + std::fabs(alpha) * e_gamma / rr +
         e_alpha * e_gamma / rr + f;
}

bool CrossedSpace::log_det_of(const std::vector<int>& lists, double& out,
                              Pacer* pacer) const {
  const double gamma = 1 + ridge;
  std::vector<double> a;
  KernelCheck check{&Pacer::keep_going, pacer};
  if (treatment_form) {
    if (!factor_may_start(pacer, v)) return false;
    build_s(lists, a, gamma);
    double ld = 0;
    if (!spd_cholesky8(a, v, ld, check_for_order(check, v))) return false;
    out = (labels - v) * std::log(gamma) + ld;
    return true;
  }
  if (!factor_may_start(pacer, labels)) return false;
  build_what(lists, a, gamma);
  if (!spd_cholesky(a.data(), labels, check_for_order(check, labels))) {
    return false;
  }
  double ld = 0;
  for (int i = 0; i < labels; ++i) {
    const double u = a[at(i, i, labels)];
    ld = (std::log(u) + std::log(u)) + ld;
  }
  out = ld;
  return true;
}

bool CrossedSpace::log_det_fresh(double& out) const {
  return log_det_of(treatment_labels, out);
}

bool CrossedSpace::log_det_after(int i, int j, double& out,
                                 Pacer* pacer) const {
  return log_det_of(lists_after(i, j), out, pacer);
}

bool CrossedSpace::full_rank_of(const std::vector<int>& lists,
                                Pacer* pacer) const {
  // Ridge-free: the fills have eigenvalue 1 and every other eigenvalue is an
  // efficiency factor, so shifting the diagonal by 1e-7 leaves the matrix
  // positive definite exactly when every efficiency factor exceeds 1e-7.
  std::vector<double> a;
  KernelCheck check{&Pacer::keep_going, pacer};
  if (treatment_form) {
    if (!factor_may_start(pacer, v)) return false;
    build_s(lists, a, 1.0);
    for (int i = 0; i < v; ++i) a[at(i, i, v)] -= 1e-7;
    double ld = 0;
    return spd_cholesky8(a, v, ld, check_for_order(check, v));
  }
  if (!factor_may_start(pacer, labels)) return false;
  build_what(lists, a, 1.0);
  for (int i = 0; i < labels; ++i) a[at(i, i, labels)] -= 1e-7;
  return spd_cholesky(a.data(), labels, check_for_order(check, labels));
}

bool CrossedSpace::full_rank(Pacer* pacer) const {
  return full_rank_of(treatment_labels, pacer);
}

bool CrossedSpace::full_rank_after(int i, int j) const {
  return full_rank_of(lists_after(i, j));
}

bool CrossedSpace::full_rank_refreshed(bool& refreshed, Pacer* pacer) const {
  if (ridge == 0) {
    if (labels < 1) {
      refreshed = false;
      return true;
    }
    // A finite inverse of moderate trace proves full rank without a factor.
    const double t = trace();
    if (t <= 1e7) {
      refreshed = false;
      return true;
    }
  }
  refreshed = true;
  return full_rank_of(treatment_labels, pacer);
}

}  // namespace trellbix
