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
#include <cstddef>
#include <utility>
#include <vector>

#include "blocks/block_space.h"
#include "blocks/block_space_internal.h"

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
  return refresh_from(*this, a, 1, pacer);
}

int BlockSpace::h_sparse_unequal(int t1, int t2) const {
  // h = n_t1 / r_t1 - n_t2 / r_t2 on the blocks of either treatment.
  const int r1 = replication[t1];
  const int r2 = replication[t2];
  for (int s = 0; s < r1; ++s) h_blocks[s] = treatment_blocks[first[t1] + s];
  for (int s = 0; s < r2; ++s) {
    h_blocks[r1 + s] = treatment_blocks[first[t2] + s];
  }
  return compact_h(*this, r1 + r2, [this, t1, t2, r1, r2](int x) {
    return static_cast<double>(counts[at(x, t1, v)]) / r1 -
           static_cast<double>(counts[at(x, t2, v)]) / r2;
  });
}

double BlockSpace::delta_unequal(int t1, int b1, int t2, int b2) const {
  const int m = h_sparse_unequal(t1, t2);
  const double t = 1.0 / replication[t1] + 1.0 / replication[t2];
  return exchange_ratio(*this, m, b1, b2, t);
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
  const int r1 = replication[t1];
  const int r2 = replication[t2];
  const double t = 1.0 / r1 + 1.0 / r2;
  const ExchangeUpdate k = update_inverse(*this, m, b1, b2, t);
  const auto hg = [this, t1, t2, r1, r2](int i) {
    double sum1 = 0;
    for (int s = 0; s < r1; ++s) {
      sum1 += g[at(treatment_blocks[first[t1] + s], i, v)];
    }
    double sum2 = 0;
    for (int s = 0; s < r2; ++s) {
      sum2 += g[at(treatment_blocks[first[t2] + s], i, v)];
    }
    return sum1 / r1 - sum2 / r2;
  };
  return finish_exchange(*this, k, t1, b1, t2, b2, r1, r2, ratio, hg);
}

double BlockSpace::a_efficiency_unequal(Pacer* pacer) const {
  std::vector<double> a;
  weighted_cross(a, pacer);
  return a_efficiency_from(*this, a, 1, pacer);
}

double BlockSpace::drift_unequal(Pacer* pacer) const {
  std::vector<double> a;
  weighted_cross(a, pacer);
  return drift_from(*this, a, 1, pacer);
}

}  // namespace trellbix
