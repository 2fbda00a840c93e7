// Speed of the block information state on resolvable designs of growing
// size (r = 2, blocks of 10): exchange ratios per second in the pattern of
// the systematic sweep (one first plot, its partners in a shuffled order of
// the same replicate) and applied exchanges per second, each beside the
// treatment-major cache the state kept before (v x b rows of g, written out
// below as it read and updated them), measured in the same run on the same
// design. Both columns must give the same bits; the checksums say so.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "blocks/block_layout.h"
#include "blocks/block_space.h"

namespace {

using trellbix::BlockLayout;
using trellbix::BlockSpace;

// The thread's processor time: the rates stay comparable on a machine that
// other jobs share (the loss to their traffic in the caches remains).
double now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) +
         1e-9 * static_cast<double>(ts.tv_nsec);
}

double seconds_since(double start) { return now() - start; }

std::size_t at(int i, int j, int cols) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) +
         static_cast<std::size_t>(j);
}

// The state as it was: g as v rows of b, the ratio read from them and the
// update after an exchange, loop by loop.
struct RowCache {
  int v, b, r;
  std::vector<int> counts;
  std::vector<int> lists;  // v x r
  std::vector<double> inverse;
  std::vector<double> g;  // v x b
  std::vector<double> z, y;
};

double row_ratio(const RowCache& o, int t1, int b1, int t2, int b2) {
  const int b = o.b;
  const int r = o.r;
  const double* g1 = &o.g[at(t1, 0, b)];
  const double* g2 = &o.g[at(t2, 0, b)];
  const double beta = (g1[b2] - g2[b2]) - (g1[b1] - g2[b1]);
  const double first = (1 - beta) * (1 - beta);
  double sum = 0;
  for (int s = 0; s < r; ++s) {
    const int x1 = o.lists[at(t1, s, r)];
    const int x2 = o.lists[at(t2, s, r)];
    sum += (g1[x1] - g2[x1]) - (g1[x2] - g2[x2]);
  }
  sum += 2;
  const double c = (o.inverse[at(b1, b1, b)] + o.inverse[at(b2, b2, b)]) -
                   o.inverse[at(b2, b1, b)] * 2;
  return first - (c * sum) / r;
}

void row_apply(RowCache& o, int t1, int b1, int t2, int b2) {
  const int v = o.v;
  const int b = o.b;
  const int r = o.r;
  std::vector<int> hb;
  for (int s = 0; s < r; ++s) hb.push_back(o.lists[at(t1, s, r)]);
  for (int s = 0; s < r; ++s) hb.push_back(o.lists[at(t2, s, r)]);
  std::sort(hb.begin(), hb.end());
  hb.erase(std::unique(hb.begin(), hb.end()), hb.end());
  std::vector<int> h_blocks;
  std::vector<double> h_values;
  for (int x : hb) {
    const double value =
        static_cast<double>(o.counts[at(x, t1, v)] - o.counts[at(x, t2, v)]) /
        r;
    if (value != 0) {
      h_blocks.push_back(x);
      h_values.push_back(value);
    }
  }
  double* z = o.z.data();
  double* y = o.y.data();
  for (int i = 0; i < b; ++i) {
    z[i] = o.inverse[at(b2, i, b)] - o.inverse[at(b1, i, b)];
    y[i] = 0;
  }
  for (std::size_t i = 0; i < h_blocks.size(); ++i) {
    const double* row = &o.inverse[at(h_blocks[i], 0, b)];
    for (int j = 0; j < b; ++j) y[j] = row[j] * h_values[i] + y[j];
  }
  const double c = z[b2] - z[b1];
  const double beta = y[b2] - y[b1];
  double a = 0;
  for (std::size_t j = 0; j < h_blocks.size(); ++j) {
    a += y[h_blocks[j]] * h_values[j];
  }
  const double t = 2.0 / r;
  const double den = (t + a) * c - (1 - beta) * (1 - beta);
  const double f = -(1 - beta) / den;
  const double gz = (-t - a) / den;
  const double ey = -c / den;
  for (int i = 0; i < b; ++i) {
    double* row = &o.inverse[at(i, 0, b)];
    const double yi = y[i];
    const double zi = z[i];
    for (int j = 0; j < b; ++j) {
      row[j] = ((y[j] * ey) * yi +
                (((z[j] * gz) * zi) + ((y[j] * zi + z[j] * yi) * f))) +
               row[j];
    }
  }
  for (int i = 0; i < v; ++i) {
    double* gi = &o.g[at(i, 0, b)];
    const double d = gi[b2] - gi[b1];
    double sum = 0;
    for (int s = 0; s < r; ++s) {
      sum += gi[o.lists[at(t1, s, r)]] - gi[o.lists[at(t2, s, r)]];
    }
    const double s_val = sum / r;
    const double cz = gz * d + f * s_val;
    const double cy = d * f + s_val * ey;
    for (int j = 0; j < b; ++j) gi[j] = (z[j] * cz + y[j] * cy) + gi[j];
  }
  for (int j = 0; j < b; ++j) {
    const double d = (o.inverse[at(b2, j, b)] - o.inverse[at(b1, j, b)]) / r;
    o.g[at(t1, j, b)] += d;
    o.g[at(t2, j, b)] -= d;
  }
  o.counts[at(b1, t1, v)] -= 1;
  o.counts[at(b2, t1, v)] += 1;
  o.counts[at(b2, t2, v)] -= 1;
  o.counts[at(b1, t2, v)] += 1;
  for (int s = 0; s < r; ++s) {
    if (o.lists[at(t1, s, r)] == b1) {
      o.lists[at(t1, s, r)] = b2;
      break;
    }
  }
  for (int s = 0; s < r; ++s) {
    if (o.lists[at(t2, s, r)] == b2) {
      o.lists[at(t2, s, r)] = b1;
      break;
    }
  }
}

struct Rate {
  double per_second;
  double checksum;
};

void bench(int v, int r, int k) {
  const int b = r * (v / k);
  const BlockLayout layout = trellbix::plain_layout(v, r, b, true);
  std::mt19937_64 rng(7);
  std::vector<int> design(static_cast<std::size_t>(layout.n));
  for (int a = 0; a < r; ++a) {
    std::vector<int> perm(static_cast<std::size_t>(v));
    for (int t = 0; t < v; ++t) perm[t] = t;
    std::shuffle(perm.begin(), perm.end(), rng);
    for (int t = 0; t < v; ++t) design[a * v + t] = perm[t];
  }
  trellbix::BlockSpaceOptions options;
  options.cache = true;
  options.dot8 = true;
  BlockSpace space(v, b, r, trellbix::incidence_counts(layout, design),
                   options);
  auto t0 = now();
  if (!space.refresh()) {
    std::printf("v = %d: the random start is disconnected\n", v);
    return;
  }
  const double refresh_s = seconds_since(t0);
  RowCache rows{v,
                b,
                r,
                space.counts,
                space.treatment_blocks,
                space.inverse,
                space.g_rows(),
                std::vector<double>(b),
                std::vector<double>(b)};

  // First plots in the sweep's pattern: a replicate in a shuffled order,
  // a position i in it, the partners at positions i + 1 .. v - 1. The same
  // first plots for every column.
  std::vector<int> order(static_cast<std::size_t>(layout.n));
  for (int a = 0; a < r; ++a) {
    for (int t = 0; t < v; ++t) order[a * v + t] = a * v + t;
    std::shuffle(order.begin() + a * v, order.begin() + (a + 1) * v, rng);
  }
  const long target = 20000000;             // partners per column
  std::vector<std::pair<int, int>> firsts;  // replicate, position
  {
    long partners = 0;
    std::uniform_int_distribution<int> rep(0, r - 1), pos(0, v - 2);
    while (partners < target) {
      const int i = pos(rng);
      firsts.emplace_back(rep(rng), i);
      partners += v - 1 - i;
    }
  }
  auto sweep_pattern = [&](int how) {
    constexpr int kRun = 512;
    trellbix::FirstPlot first;
    std::vector<int> t2s(kRun), b2s(kRun);
    std::vector<double> ratios(kRun), squares(kRun), products(kRun);
    double sum = 0;
    long n = 0;
    auto start = now();
    if (how == 2) trellbix::gather_diagonal(space, first);
    for (std::size_t f = 0; f < firsts.size(); ++f) {
      const auto [a, i] = firsts[f];
      const int p = order[a * v + i];
      const int t1 = design[p];
      const int b1 = layout.block_of[p];
      if (how == 2) {
        trellbix::gather_first_plot(space, t1, b1, first);
        for (int j0 = i + 1; j0 < v; j0 += kRun) {
          const int count = std::min(kRun, v - j0);
          for (int j = 0; j < count; ++j) {
            const int q = order[a * v + j0 + j];
            t2s[j] = design[q];
            b2s[j] = layout.block_of[q];
          }
          trellbix::score_partners(space, first, t2s.data(), b2s.data(), count,
                                   ratios.data(), squares.data(),
                                   products.data());
          for (int j = 0; j < count; ++j) {
            if (b2s[j] == b1) continue;
            sum += ratios[j];
            ++n;
          }
        }
        continue;
      }
      for (int j = i + 1; j < v; ++j) {
        const int q = order[a * v + j];
        const int b2 = layout.block_of[q];
        if (b2 == b1) continue;
        sum += how == 0 ? row_ratio(rows, t1, b1, design[q], b2)
                        : space.delta_cached(t1, b1, design[q], b2);
        ++n;
      }
    }
    const double s = seconds_since(start);
    return Rate{n / s, sum};
  };
  const Rate before = sweep_pattern(0);
  const Rate one = sweep_pattern(1);
  const Rate ahead = sweep_pattern(2);

  // Applied exchanges: the same ones on both states, for about a second.
  std::uniform_int_distribution<int> rep(0, r - 1), pos(0, v - 1);
  std::vector<std::pair<int, int>> exchanges;
  {
    std::vector<int> d = design;
    BlockSpace probe = space;
    auto start = now();
    while (seconds_since(start) < 1.0 && exchanges.size() < 20000) {
      const int a = rep(rng);
      const int p = a * v + pos(rng), q = a * v + pos(rng);
      const int bp = layout.block_of[p], bq = layout.block_of[q];
      if (bp == bq || d[p] == d[q]) continue;
      const double ratio = probe.delta_cached(d[p], bp, d[q], bq);
      if (ratio < 0.5) continue;
      probe.apply(d[p], bp, d[q], bq, ratio);
      std::swap(d[p], d[q]);
      exchanges.emplace_back(p, q);
    }
  }
  auto apply_all = [&](bool new_layout) {
    std::vector<int> d = design;
    auto start = now();
    for (const auto& [p, q] : exchanges) {
      const int bp = layout.block_of[p], bq = layout.block_of[q];
      if (new_layout) {
        const double ratio = space.delta_cached(d[p], bp, d[q], bq);
        space.apply(d[p], bp, d[q], bq, ratio);
      } else {
        row_apply(rows, d[p], bp, d[q], bq);
      }
      std::swap(d[p], d[q]);
    }
    return exchanges.size() / seconds_since(start);
  };
  const double apply_before = apply_all(false);
  const double apply_after = apply_all(true);
  const bool same = space.inverse == rows.inverse && space.g_rows() == rows.g;

  std::printf(
      "v=%5d b=%4d refresh %7.3f s | sweep ratios /s: v x b rows %11.0f, "
      "block-major one by one %11.0f, scored ahead %11.0f (x%.1f) | "
      "applied /s: %8.1f -> %8.1f (x%.2f, %.2f ms each) | same bits: %s\n",
      v, b, refresh_s, before.per_second, one.per_second, ahead.per_second,
      ahead.per_second / before.per_second, apply_before, apply_after,
      apply_after / apply_before, 1000.0 / apply_after,
      before.checksum == one.checksum && one.checksum == ahead.checksum && same
          ? "yes"
          : "NO");
}

}  // namespace

int main() {
  std::printf("Block information state, resolvable designs, r = 2, k = 10\n");
  for (int v : {300, 1000, 3000, 10000}) bench(v, 2, 10);
  return 0;
}
