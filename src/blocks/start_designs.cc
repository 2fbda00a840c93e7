// Start designs of the block search. The draws of every start come from R's
// generator in the order written here; the search that follows depends on
// them, so a change of order changes every design found from a random start.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "blocks/start_designs.h"

#include <cmath>
#include <cstddef>
#include <utility>

#include "blocks/block_search_internal.h"

namespace trellbix {

namespace {

std::size_t at(int i) { return static_cast<std::size_t>(i); }

}  // namespace

std::vector<int> sorted_design(const BlockLayout& layout) {
  std::vector<int> design(at(layout.n), 0);
  Pacer interrupts;
  if (!layout.replication.empty()) {
    // Each treatment on r_t consecutive plots.
    int j = 0;
    for (int t = 0; t < layout.v; ++t) {
      interrupts.tick(layout.replication[at(t)]);
      for (int s = 0; s < layout.replication[at(t)]; ++s) design[at(j++)] = t;
    }
    return design;
  }
  for (int j = 0; j < layout.n; ++j) {
    interrupts.tick(1);
    design[at(j)] = layout.resolvable ? j % layout.v : j / layout.r;
  }
  return design;
}

void shuffle_design(const BlockLayout& layout, std::vector<int>& design) {
  if (!layout.replication.empty()) {
    spread_design(layout, design);
    return;
  }
  if (layout.resolvable) {
    for (int a = 0; a < layout.replicates; ++a) {
      shuffle_range(design, a * layout.v, layout.v);
    }
  } else {
    shuffle_range(design, 0, layout.n);
  }
}

void spread_design(const BlockLayout& layout, std::vector<int>& design) {
  std::vector<int> order(at(layout.v));
  for (int t = 0; t < layout.v; ++t) order[at(t)] = t;
  shuffle_range(order, 0, layout.v);
  // Plot j of the treatments' copies, in that order, goes to block j mod b:
  // the blocks fill to the layout's sizes (the first n mod b of them one
  // larger), and the r_t copies of a treatment fall in r_t blocks in a row.
  const int b = layout.b;
  std::vector<int> fill(at(b), 0);
  for (int i = 0; i < layout.n; ++i) {
    if (i == 0 || layout.block_of[at(i)] != layout.block_of[at(i - 1)]) {
      fill[at(layout.block_of[at(i)])] = i;
    }
  }
  design.assign(at(layout.n), 0);
  Pacer interrupts;
  int j = 0;
  for (int t : order) {
    const int copies = layout.replication[at(t)];
    interrupts.tick(copies);
    for (int s = 0; s < copies; ++s, ++j) design[at(fill[at(j % b)]++)] = t;
  }
}

void shuffle_within_segments(const BlockLayout& layout,
                             std::vector<int>& design) {
  for (int g = 0; g < layout.group_count; ++g) {
    const std::size_t base = at(g) * at(layout.group_size);
    for (int k = layout.group_size - 1; k >= 1; --k) {
      const int u = draw(k + 1);
      std::swap(design[at(layout.groups[base + at(k)])],
                design[at(layout.groups[base + at(u)])]);
    }
  }
}

std::vector<int> lattice_start(const BlockLayout& layout) {
  if (!layout.replication.empty()) return {};
  const int v = layout.v;
  const int r = layout.r;
  const int b = layout.b;
  const long k_rounded = std::lround(std::sqrt(static_cast<double>(v)));
  const int K = static_cast<int>(k_rounded);
  auto is_prime = [](int x) {
    if (x < 2) return false;
    for (long d = 2; d * d <= x; ++d) {
      if (x % d == 0) return false;
    }
    return true;
  };
  // With r <= 3 the row, column and one diagonal class always form a
  // lattice; more replicates need the further classes of a prime K.
  const bool admits = K > 1 && static_cast<long long>(K) * K == v && r > 1 &&
                      static_cast<long long>(r) * K == b &&
                      (r <= 3 || (is_prime(K) && r <= K + 1));
  if (!admits) return {};

  std::vector<int> t_order(at(v));
  for (int j = 0; j < v; ++j) t_order[at(j)] = j;
  for (int j = v - 1; j >= 1; --j) {
    const int u = draw(j + 1);
    std::swap(t_order[at(j)], t_order[at(u)]);
  }
  std::vector<int> b_order(at(b));
  for (int k = 0; k < b; ++k) b_order[at(k)] = k;
  for (int k = b - 1; k >= 1; --k) {
    const int u = draw(k + 1);
    std::swap(b_order[at(k)], b_order[at(u)]);
  }

  std::vector<int> fill(at(b), 0);
  std::vector<int> design(at(layout.n), 0);
  Pacer interrupts;
  for (int i = 0; i < K; ++i) {
    interrupts.tick(static_cast<double>(K) * r);
    for (int j = 0; j < K; ++j) {
      const int t = t_order[at(i * K + j)];
      for (int m = 0; m < r; ++m) {
        const int index = m == 0 ? i : m == 1 ? j : (i + (m - 1) * j) % K;
        const int block = b_order[at(m * K + index)];
        design[at(K * block + fill[at(block)])] = t;
        fill[at(block)] += 1;
      }
    }
  }
  return design;
}

bool connect_design(const BlockLayout& layout, std::vector<int>& design,
                    Budget& budget, SearchRecord& record) {
  int c = count_components(layout, design);
  if (c <= 1) return c == 1;
  const bool grouped = layout.grouped();
  const double limit = 50.0 * layout.n;
  double attempts = 0;
  while (attempts < limit) {
    if (!grouped) {
      if (!budget.count_evaluations(1)) return false;
    } else if (budget.stop_reason != kRunning) {
      return false;
    }
    if (!budget.work(static_cast<double>(layout.n + layout.v + layout.b))) {
      return false;
    }
    int p = 0;
    int q = 0;
    if (!draw_exchange(layout, design, p, q)) {
      attempts += 1;
      continue;
    }
    std::swap(design[at(p)], design[at(q)]);
    const int c_new = count_components(layout, design);
    if (c_new > c) {
      std::swap(design[at(p)], design[at(q)]);
    } else {
      // A swap that keeps the count stays: walking among designs with no
      // more components lets a later swap merge two of them.
      record.counters.repairs += 1;
      c = c_new;
    }
    attempts += 1;
    if (c <= 1) break;
  }
  return c == 1;
}

bool connect_start(const BlockLayout& layout, std::vector<int>& design,
                   Budget& budget, SearchRecord& record) {
  // Repeated repairs give the random walk of connect_design more chances to
  // merge components.
  for (int i = 0; i < 10; ++i) {
    if (count_components(layout, design) < 2) break;
    if (!connect_design(layout, design, budget, record) &&
        budget.stop_reason != kRunning) {
      return false;
    }
  }
  return count_components(layout, design) <= 1;
}

}  // namespace trellbix
