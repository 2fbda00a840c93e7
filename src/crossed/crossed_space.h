// CrossedSpace: the information state of an equireplicate design blocked by
// one factor (row blocks) or two crossed factors (row blocks and columns).
//
// The blocking factors are flattened into `labels` block labels and every plot
// carries d = labels_per_plot of them. With N the v x labels incidence counts,
// k_j the label sizes, q_j = 1/sqrt(k_j) (0 for an unused label), s_j =
// sqrt(k_j), P = N diag(q) and gamma = 1 + ridge, the state works with
//
//   W = gamma I + s s'/n - P'P / r                       (order labels)
//   S = gamma I + (d/v) J - N diag(1/k) N' / r           (order v)
//
// linked by det W = gamma^(labels - v) det S. The s s'/n and (d/v) J terms
// give the overall mean, which the blocking leaves singular, the eigenvalue
// gamma; with ridge 0 every other eigenvalue of S is an efficiency factor.
// The state keeps G = W^-1 ("inverse"), the cache g = P G and log_det =
// ln det W. A move swaps the treatments of two plots; it changes W by a
// rank-2 term, so its determinant ratio costs O(d^2 + r d) from the cache and
// an accepted swap updates G and g in O(labels^2 + v labels).
//
// With a replication r_t of its own for every treatment (R = diag(r_t)),
// the treatment information over the joint blocking is C = R - N K^-1 N' +
// r r'/n and the efficiency factors are the eigenvalues of R^-1/2 C R^-1/2
// on the contrasts. With u = R^1/2 1 / sqrt(n) in place of 1 / sqrt(v),
//
//   W = gamma I + s s'/n - K^-1/2 N' R^-1 N K^-1/2       (order labels)
//
// keeps both links: W s = gamma s, and W's other eigenvalues are gamma,
// and the efficiency factors shifted by the ridge, so log_det, the trace and
// the efficiencies read from them mean what they mean above. Every
// treatment's terms in W, in the swap scalars and in the updates carry its
// own 1/r_t; the rank-2 term of a swap of t_i and t_j has 1/r_ti + 1/r_tj
// where the equireplicate state has 2/r. A swap exchanges the treatments of
// two plots, so the replications stay fixed. Where its arithmetic differs
// that state runs its own functions (crossed_space_unequal.cc), chosen once
// when it is built; elsewhere one function reads both layouts of the lists
// with the same expressions. It always works in the label form, so an
// equireplicate state computes exactly what it always has.
//
// Every floating-point sum is taken in one fixed order so that a design scores
// the same bits on every run. The state is a copyable value: a search keeps
// copies of its best state. Evaluations are logically const but write scratch
// fields, so one CrossedSpace must not be evaluated from two threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include "support/budget.h"

namespace trellbix {

struct CrossedSpace {
  int v = 0;
  int r = 0;
  int labels = 0;
  int labels_per_plot = 0;  // d: 1 (rows only) or 2 (rows and columns)
  int n = 0;
  double ridge = 0;
  bool treatment_form = false;   // refresh through S (order v) instead of W
  std::vector<int> label_start;  // labels + 1 prefix offsets of label sizes
  double sum_sq_sizes = 0;
  std::vector<int> plot_labels;       // n x d, fixed
  std::vector<double> inv_sqrt_size;  // q
  std::vector<double> sqrt_size;      // s
  std::vector<int> treatment_of;      // n: the design
  // v x (r d): the labels of each treatment's plots. Built in plot order;
  // swaps edit entries in place, so the order afterwards is the moves' order.
  std::vector<int> treatment_labels;
  std::vector<double> inverse;  // labels x labels, G
  std::vector<double> g;        // v x labels, P G
  mutable std::array<int, 4> u_labels{};
  mutable std::array<double, 4> u_values{};
  mutable double last_square = 0;
  mutable double last_product = 0;
  mutable std::vector<double> mu_scratch;  // labels: G u
  mutable std::vector<double> mg_scratch;  // labels: G (p_tj - p_ti)
  double log_det = std::numeric_limits<double>::quiet_NaN();
  // Unequal replication: r is 0, replication holds r_t, and treatment t's
  // labels are treatment_labels[first[t] d .. first[t + 1] d - 1]. Empty
  // when every treatment has r plots.
  bool unequal = false;
  std::vector<int> replication;  // v
  std::vector<int> first;        // v + 1: prefix sums of the replications

  // Given a pacer, the construction polls it as it takes its matrices (the
  // labels x labels inverse and the v x labels cache, gigabytes at large
  // sizes), and once the pacer stops it gives up: the state then holds its
  // sizes and label lists but no matrix (inverse and g empty, log_det NaN),
  // and every refresh refuses it. Without one only an interrupt (an
  // exception) ends it.
  CrossedSpace(int v, int r, int labels, int labels_per_plot,
               const std::vector<int>& plot_labels,
               const std::vector<int>& treatment_of, double ridge,
               bool allow_treatment_form, Pacer* pacer = nullptr);
  // One replication per treatment (v of them). When they are all equal the
  // state is the equireplicate one, bit for bit; otherwise it never takes
  // the treatment form.
  CrossedSpace(int v, const std::vector<int>& replication, int labels,
               int labels_per_plot, const std::vector<int>& plot_labels,
               const std::vector<int>& treatment_of, double ridge,
               bool allow_treatment_form, Pacer* pacer = nullptr);
  // Whether the state holds its matrices: false after a construction that
  // gave up, and then nothing may read them.
  bool whole() const;
  void give_up_construction();

  // Construction and refresh. A failed refresh leaves the state as it was;
  // given a pacer, a refresh polls it through its inversion and its other
  // long loops (the treatment form's products, the cache) and gives up
  // (false) once it stops, the state then as it was too.
  bool refresh(Pacer* pacer = nullptr);
  void build_what(const std::vector<int>& lists, std::vector<double>& out,
                  double diagonal) const;
  void build_s(const std::vector<int>& lists, std::vector<double>& out,
               double diagonal, std::vector<int>* members = nullptr) const;
  double refresh_work() const;
  double factor_work() const;

  // Swap evaluation and update. Plots i and j must hold different treatments
  // and the state must have been refreshed.
  int u_sparse(int i, int j) const;
  std::vector<int> lists_after(int i, int j) const;
  double ratio(int i, int j) const;
  double last_scale() const;
  void mg_of(int t1, int t2, std::vector<double>& out) const;
  bool after(int i, int j, double& ratio_out, double& trace_out) const;
  void apply(int i, int j, double ratio);
  // alpha = u'G u, beta = u'G (p_tj - p_ti), gamma = (p_tj - p_ti)'G (p_tj -
  // p_ti) for the u of the last u_sparse; leaves G u in mu_scratch and
  // G (p_tj - p_ti) in mg_scratch.
  struct SwapScalars {
    double alpha = 0;
    double beta = 0;
    double gamma = 0;
  };
  SwapScalars swap_scalars(int cnt, int ti, int tj) const;

  // Measures, fresh log-determinants and rank checks.
  double trace() const;
  double max_diag() const;
  double d_efficiency() const;
  double a_efficiency() const;
  double drift() const;
  double drift_cache() const;
  double ratio_error_bound(int i, int j, bool use_cache, double g_error,
                           double cache_error) const;
  // The fresh factorisations given a pacer poll it before they start and
  // while they run, and fail (false) once it stops, as for a matrix they
  // refuse; the pacer's stopped() tells the two apart.
  bool log_det_of(const std::vector<int>& lists, double& out,
                  Pacer* pacer = nullptr) const;
  bool log_det_fresh(double& out) const;
  bool log_det_after(int i, int j, double& out, Pacer* pacer = nullptr) const;
  bool full_rank_of(const std::vector<int>& lists,
                    Pacer* pacer = nullptr) const;
  bool full_rank(Pacer* pacer = nullptr) const;
  bool full_rank_after(int i, int j) const;
  bool full_rank_refreshed(bool& refreshed, Pacer* pacer = nullptr) const;

  // Where treatment t's labels begin in a per-treatment list, the labels of
  // its plots and how many there are (r_t d). Kept inline: the search asks
  // for them at every pair it prices.
  std::size_t list_offset(int t) const {
    if (unequal) {
      return static_cast<std::size_t>(first[t]) *
             static_cast<std::size_t>(labels_per_plot);
    }
    return static_cast<std::size_t>(t) *
           static_cast<std::size_t>(r * labels_per_plot);
  }
  const int* labels_of(const std::vector<int>& lists, int t) const {
    return &lists[list_offset(t)];
  }
  int list_length(int t) const {
    return (unequal ? replication[t] : r) * labels_per_plot;
  }
  // Edits per-treatment label lists as the swap of plots i and j leaves
  // them: for each factor whose labels differ, ti's first a becomes b and
  // tj's first b becomes a.
  void swap_labels(std::vector<int>& lists, int i, int j) const;

  // The same state with unequal replication (crossed_space_unequal.cc).
  double refresh_work_unequal() const;
  double ratio_unequal(int i, int j) const;
  void mg_of_unequal(int t1, int t2, std::vector<double>& out) const;
  SwapScalars swap_scalars_unequal(int cnt, int ti, int tj) const;
  bool after_unequal(int i, int j, double& ratio_out, double& trace_out) const;
  void apply_unequal(int i, int j, double ratio);
};

// Sets `to` to a copy of `from`, as assignment does, its two large tables
// (inverse and g) copied a slice at a time under the pacer: copying the best
// state of a large search runs for seconds. `from` lends its tables for the
// copy and has them back, unchanged, on return. False once the pacer stops:
// `to` then holds `from`'s sizes and design but partial tables, and must be
// given up (give_up_construction) or dropped.
bool copy_state(CrossedSpace& from, CrossedSpace& to, Pacer* pacer);

}  // namespace trellbix
