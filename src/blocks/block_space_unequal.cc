// BlockSpace with a replication of its own for every treatment: the same
// state as the equireplicate one, with each treatment's terms scaled by its
// own 1/r_t. Kept apart from block_space.cc so that the equireplicate
// arithmetic, which fixes the bits of every search with one replication,
// stays exactly as it is.
//
// As there, every sum runs in one fixed order.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include <cmath>
#include <limits>
#include <utility>

#include "blocks/block_space.h"
#include "blocks/block_space_internal.h"
#include "linalg/spd.h"

namespace trellbix {

using namespace block_space_internal;

namespace {

// The replication shared by every treatment, or 0 when they differ (or there
// are none to share).
int common_replication(const std::vector<int>& replication) {
  if (replication.empty()) return 0;
  for (int rt : replication) {
    if (rt != replication[0]) return 0;
  }
  return replication[0];
}

}  // namespace

BlockSpace::BlockSpace(int v_in, int b_in,
                       const std::vector<int>& replication_in,
                       std::vector<int> counts_in,
                       const BlockSpaceOptions& options, Pacer* pacer)
    : BlockSpace(v_in, b_in, common_replication(replication_in),
                 std::move(counts_in), options, pacer) {
  if (common_replication(replication_in) > 0) return;
  // The common construction was cut short: nothing more to build.
  if (pacer != nullptr && pacer->stopped()) return;
  unequal = true;
  treatment_form = false;
  replication = replication_in;
  replication.resize(static_cast<std::size_t>(v), 0);
  first.assign(static_cast<std::size_t>(v) + 1, 0);
  int most = 0;
  for (int t = 0; t < v; ++t) {
    first[t + 1] = first[t] + replication[t];
    if (replication[t] > most) most = replication[t];
  }
  n = first[v];
  treatment_blocks.assign(static_cast<std::size_t>(first[v]), 0);
  if (cache_on) g_own.assign(treatment_blocks.size(), 0.0);
  h_blocks.assign(2 * static_cast<std::size_t>(most), 0);
  h_values.assign(2 * static_cast<std::size_t>(most), 0.0);
  // As in the equireplicate state: lists in increasing block order, a count
  // beyond r_t ignored.
  std::vector<int> filled(static_cast<std::size_t>(v), 0);
  Pacer interrupts;
  Pacer* poll = pacer != nullptr ? pacer : &interrupts;
  for (int x = 0; x < b; ++x) {
    if (!poll->tick(v)) {
      give_up_construction();
      return;
    }
    for (int t = 0; t < v; ++t) {
      const int c = counts[at(x, t, v)];
      for (int k = 0; k < c && filled[t] < replication[t]; ++k) {
        treatment_blocks[first[t] + filled[t]] = x;
        ++filled[t];
      }
    }
  }
}

void BlockSpace::weighted_cross(std::vector<double>& out, Pacer* pacer) const {
  if (!go_on(pacer, static_cast<double>(b) * b)) return;
  if (!paced_assign(out, static_cast<std::size_t>(b) * b, 0.0, pacer)) return;
  for (int t = 0; t < v; ++t) {
    const int rt = replication[t];
    if (!go_on(pacer, static_cast<double>(rt) * rt)) return;
    const double w = 1.0 / rt;
    const int* list = &treatment_blocks[first[t]];
    for (int s = 0; s < rt; ++s) {
      for (int s2 = 0; s2 < rt; ++s2) out[at(list[s2], list[s], b)] += w;
    }
  }
}

bool BlockSpace::refresh_unequal(Pacer* pacer) {
  std::vector<double> a;
  weighted_cross(a, pacer);
  if (pacer != nullptr && pacer->stopped()) return false;
  const double inv_b = 1.0 / b;
  for (int c = 0; c < b; ++c) {
    if (!go_on(pacer, 4 * kStridedUnits * (c + 1.0))) return false;
    for (int i = 0; i <= c; ++i) {
      const double x = ((i == c ? block_sizes[c] : 0) - a[at(i, c, b)]) + inv_b;
      a[at(i, c, b)] = x;
      a[at(c, i, b)] = x;
    }
  }
  double ld = 0;
  if (!go_on(pacer, static_cast<double>(b) * b * b)) return false;
  KernelCheck check{&Pacer::keep_going, pacer};
  const KernelCheck* during = check_for_order(check, b);
  const bool ok =
      use_dot8 ? spd_inverse8(a, b, ld, during) : spd_inverse(a, b, ld, during);
  if (!ok) return false;
  inverse.swap(a);
  log_det = ld;
  if (cache_on) rebuild_g_unequal();
  return true;
}

void BlockSpace::rebuild_g_unequal() { rebuild_cache(*this); }

int BlockSpace::h_sparse_unequal(int t1, int t2) const {
  // h = n_t1 / r_t1 - n_t2 / r_t2 on the blocks of either treatment.
  const int r1 = replication[t1];
  const int r2 = replication[t2];
  for (int s = 0; s < r1; ++s) h_blocks[s] = treatment_blocks[first[t1] + s];
  for (int s = 0; s < r2; ++s) {
    h_blocks[r1 + s] = treatment_blocks[first[t2] + s];
  }
  const int len = r1 + r2;
  for (int i = 1; i < len; ++i) {
    const int key = h_blocks[i];
    int j = i - 1;
    while (j >= 0 && h_blocks[j] > key) {
      h_blocks[j + 1] = h_blocks[j];
      --j;
    }
    h_blocks[j + 1] = key;
  }
  int m = 0;
  int previous = 0;
  for (int i = 0; i < len; ++i) {
    const int x = h_blocks[i];
    if (i > 0 && x == previous) continue;
    previous = x;
    const double value = static_cast<double>(counts[at(x, t1, v)]) / r1 -
                         static_cast<double>(counts[at(x, t2, v)]) / r2;
    if (value != 0) {
      h_blocks[m] = x;
      h_values[m] = value;
      ++m;
    }
  }
  return m;
}

double BlockSpace::delta_unequal(int t1, int b1, int t2, int b2) const {
  const int m = h_sparse_unequal(t1, t2);
  double a = 0;
  double first_term = 1;
  if (m > 0) {
    double p = 0;
    double q = 0;
    for (int i = 0; i < m; ++i) {
      const double* row = &inverse[at(h_blocks[i], 0, b)];
      const double hi = h_values[i];
      for (int j = 0; j < m; ++j) a += (row[h_blocks[j]] * h_values[j]) * hi;
      p += row[b2] * hi;
      q += row[b1] * hi;
    }
    const double beta = p - q;
    first_term = (1 - beta) * (1 - beta);
  }
  const double c = (inverse[at(b1, b1, b)] + inverse[at(b2, b2, b)]) -
                   inverse[at(b2, b1, b)] * 2;
  const double t = 1.0 / replication[t1] + 1.0 / replication[t2];
  const double second = (a + t) * c;
  last_square = first_term;
  last_product = second;
  return first_term - second;
}

double BlockSpace::delta_cached_unequal(int t1, int b1, int t2, int b2) const {
  const double beta =
      (g_at(t1, b2) - g_at(t2, b2)) - (g_at(t1, b1) - g_at(t2, b1));
  const double first_term = (1 - beta) * (1 - beta);
  // a = h' M h = h' (g1 - g2), h spread over each treatment's own list.
  const int r1 = replication[t1];
  const int r2 = replication[t2];
  double sum1 = 0;
  for (int s = 0; s < r1; ++s) {
    const int x = treatment_blocks[first[t1] + s];
    sum1 += g_own[first[t1] + s] - g_at(t2, x);
  }
  double sum2 = 0;
  for (int s = 0; s < r2; ++s) {
    const int x = treatment_blocks[first[t2] + s];
    sum2 += g_at(t1, x) - g_own[first[t2] + s];
  }
  const double a = sum1 / r1 - sum2 / r2;
  const double t = 1.0 / r1 + 1.0 / r2;
  const double c = (inverse[at(b1, b1, b)] + inverse[at(b2, b2, b)]) -
                   inverse[at(b2, b1, b)] * 2;
  const double second = (a + t) * c;
  last_square = first_term;
  last_product = second;
  return first_term - second;
}

double BlockSpace::apply_unequal(int t1, int b1, int t2, int b2, double ratio) {
  const int m = h_sparse_unequal(t1, t2);
  double* z = diff_scratch.data();  // M (e_b2 - e_b1)
  double* y = mh_scratch.data();    // M h
  {
    const double* row1 = &inverse[at(b1, 0, b)];
    const double* row2 = &inverse[at(b2, 0, b)];
    for (int i = 0; i < b; ++i) {
      z[i] = row2[i] - row1[i];
      y[i] = 0;
    }
  }
  for (int i = 0; i < m; ++i) {
    const double* row = &inverse[at(h_blocks[i], 0, b)];
    const double hi = h_values[i];
    for (int j = 0; j < b; ++j) y[j] = row[j] * hi + y[j];
  }
  const double c = z[b2] - z[b1];
  const double beta = y[b2] - y[b1];
  double a = 0;
  for (int j = 0; j < m; ++j) a += y[h_blocks[j]] * h_values[j];

  const int r1 = replication[t1];
  const int r2 = replication[t2];
  const double t = 1.0 / r1 + 1.0 / r2;
  const double den = (t + a) * c - (1 - beta) * (1 - beta);
  const double f = -(1 - beta) / den;
  const double gz = (-t - a) / den;
  const double ey = -c / den;

  woodbury_update(inverse.data(), y, z, b, ey, gz, f);

  if (cache_on) {
    // g at (x, i) is (M n_i / r_i)_x: the update of M carries over with
    // n_i' z / r_i and n_i' y / r_i = g_i' h, read off the cache before the
    // lists move, for every treatment i at once along the rows of g.
    cz_scratch.resize(static_cast<std::size_t>(v));
    cy_scratch.resize(static_cast<std::size_t>(v));
    const double* g_b1 = &g[at(b1, 0, v)];
    const double* g_b2 = &g[at(b2, 0, v)];
    for (int i = 0; i < v; ++i) {
      const double d = g_b2[i] - g_b1[i];
      double sum1 = 0;
      for (int s = 0; s < r1; ++s) {
        sum1 += g[at(treatment_blocks[first[t1] + s], i, v)];
      }
      double sum2 = 0;
      for (int s = 0; s < r2; ++s) {
        sum2 += g[at(treatment_blocks[first[t2] + s], i, v)];
      }
      const double s_val = sum1 / r1 - sum2 / r2;
      cz_scratch[i] = gz * d + f * s_val;
      cy_scratch[i] = d * f + s_val * ey;
    }
    update_cache(*this, t1, b1, t2, b2, r1, r2, z, y);
  }

  update_counts_unequal(t1, b1, t2, b2);
  if (cache_on) own_after_exchange(*this, t1, t2);
  log_det = std::log(ratio) + log_det;
  return log_det;
}

void BlockSpace::update_counts_unequal(int t1, int b1, int t2, int b2) {
  counts[at(b1, t1, v)] -= 1;
  counts[at(b2, t1, v)] += 1;
  counts[at(b2, t2, v)] -= 1;
  counts[at(b1, t2, v)] += 1;
  for (int s = first[t1]; s < first[t1 + 1]; ++s) {
    if (treatment_blocks[s] == b1) {
      treatment_blocks[s] = b2;
      break;
    }
  }
  for (int s = first[t2]; s < first[t2 + 1]; ++s) {
    if (treatment_blocks[s] == b2) {
      treatment_blocks[s] = b1;
      break;
    }
  }
}

double BlockSpace::a_efficiency_unequal(Pacer* pacer) const {
  // K^-1/2 (K - N R^-1 N') K^-1/2 + w w', w = K^1/2 1 / sqrt(n): its
  // eigenvalues are 1 on w and the b - 1 block-side efficiency factors,
  // which with v - b unit ones give the v - 1 treatment-side factors.
  std::vector<double> a;
  weighted_cross(a, pacer);
  if (pacer != nullptr && pacer->stopped()) return kNaN;
  for (int c = 0; c < b; ++c) {
    if (!go_on(pacer, 4 * kStridedUnits * (c + 1.0))) return kNaN;
    const int kc = block_sizes[c];
    for (int i = 0; i <= c; ++i) {
      const int ki = block_sizes[i];
      const double scale = std::sqrt(static_cast<double>(ki) * kc);
      const double p = std::sqrt(kc / n);
      const double q = std::sqrt(ki / n);
      const double value = p * q + ((i == c ? kc : 0) - a[at(i, c, b)]) / scale;
      a[at(i, c, b)] = value;
      a[at(c, i, b)] = value;
    }
  }
  double ld = 0;
  if (!go_on(pacer, static_cast<double>(b) * b * b)) return kNaN;
  KernelCheck check{&Pacer::keep_going, pacer};
  if (!spd_inverse(a, b, ld, check_for_order(check, b))) {
    return pacer != nullptr && pacer->stopped() ? kNaN : 0;
  }
  double f = -1;
  for (int i = 0; i < b; ++i) f += a[at(i, i, b)];
  return (v - 1.0) / (static_cast<double>(v - b) + f);
}

double BlockSpace::drift_unequal(Pacer* pacer) const {
  std::vector<double> a;
  weighted_cross(a, pacer);
  if (pacer != nullptr && pacer->stopped()) return kNaN;
  const double inv_b = 1.0 / b;
  for (int i = 0; i < b; ++i) {
    if (!go_on(pacer, b)) return kNaN;
    for (int j = 0; j < b; ++j) {
      a[at(j, i, b)] = ((j == i ? block_sizes[i] : 0) - a[at(j, i, b)]) + inv_b;
    }
  }
  double worst = 0;
  for (int i = 0; i < b; ++i) {
    if (!go_on(pacer, static_cast<double>(b) * b)) return kNaN;
    const double* ai = &a[at(i, 0, b)];
    for (int j = 0; j < b; ++j) {
      const double* mj = &inverse[at(j, 0, b)];
      double d = 0;
      for (int k = 0; k < b; ++k) d += ai[k] * mj[k];
      raise_to(worst, j == i ? std::fabs(d - 1) : std::fabs(d));
    }
  }
  return worst;
}

double BlockSpace::drift_sparse_unequal(Pacer* pacer) const {
  std::vector<double> w(static_cast<std::size_t>(b), 0.0);
  double worst = 0;
  for (int i = 0; i < b; ++i) {
    if (!go_on(pacer, 3.0 * b + 2 * n)) return kNaN;
    const double* mi = &inverse[at(i, 0, b)];
    double d = 0;
    for (int j = 0; j < b; ++j) d += mi[j];
    for (int j = 0; j < b; ++j) w[j] = block_sizes[j] * mi[j] + d / b;
    w[i] -= 1;
    for (int t = 0; t < v; ++t) {
      double s = 0;
      for (int k = first[t]; k < first[t + 1]; ++k) {
        s += mi[treatment_blocks[k]];
      }
      for (int k = first[t]; k < first[t + 1]; ++k) {
        w[treatment_blocks[k]] -= s / replication[t];
      }
    }
    for (int j = 0; j < b; ++j) raise_to(worst, std::fabs(w[j]));
  }
  return worst;
}

double BlockSpace::drift_cache_unequal(Pacer* pacer) const {
  return cache_drift(*this, pacer);
}

}  // namespace trellbix
