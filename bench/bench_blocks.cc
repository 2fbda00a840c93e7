// Speed of the block information state on resolvable designs of growing
// size (r = 2, blocks of 10): exchange ratios per second in the pattern of
// the systematic sweep (one first plot, its partners in a shuffled order of
// the same replicate) and applied exchanges per second, each beside the
// treatment-major cache the state kept before (v x b rows of g, written out
// in tests/cpp/row_state.h as it read and updated them), measured in the same
// run on the same design. Both columns must give the same bits; the checksums
// say so. A second line does the same for the state without the cache that
// large trials search (more than 2000 plots): delta one by one against the
// partners scored ahead. A third times the check of the inverse's drift on
// that state, one row of M at a time and in groups of rows in vector lanes.
// A fourth and fifth (run alone with the argument "deferred") time the
// applied exchanges of that state with M updated at once and with 8 or 16
// updates deferred, the exchanges alone and with 370 ratios scored between
// two, as the large-trial search scores: at v = 10000 (M of 32 MB) deferred
// updates took 0.83-1.01 against 2.37-2.56 ms an exchange alone, 0.96-1.10
// against 2.3-2.6 with the ratios; at v = 5000 (8 MB, within the
// last-level cache) the ratios, which add every pending update to each
// entry they read, make it lose, 0.29-0.31 against 0.25-0.27 ms.
//
// Scoring a pair without the cache reads M at the rows of the partner's two
// blocks, rows that change from pair to pair: at v = 3000 (M of 2.9 MB, past
// the 2 MB second-level cache) those reads are the time. Staging the pairs
// so that eight are scored at once in the lanes of a vector (same bits) ran
// the v = 3000 search in 22-23 CPU seconds against 16-18 for the pair at a
// time, and gathering the first plot's two columns of M beforehand did not
// pay for its gathering either; neither was kept. Nor was the two together
// with copies that take M out of the pair's way altogether (the first
// plot's two columns gathered, each partner's 2 x 2 block of M copied once
// per state, pairs grouped by the order of their four blocks so that eight
// are scored in the lanes of a vector without rearranging their entries):
// the same bits, but side by side with the pair at a time 13.6 against 17
// million ratios a second at v = 300, even at v = 3000 and 8.2-9.0 against
// 6.6-7.1 at v = 10000. Copying a pair's entries into lanes costs about as
// many instructions as the pair's form does one at a time, and the form is
// what bounds the pair (at v = 300, where M lies in the first-level cache,
// it scores no faster than at v = 3000).
//
// Nor can a pair be refused exactly before its last term. Its ratio is
// (1 - beta)^2 - (a + t) c, where a and c are quadratic forms of M and t > 0,
// so the ratio is at most the first term, and at most the first term less
// t c; a pair whose bound fell below the acceptance margin could skip the
// rest. Counted in the default searches of v = 1000 and 3000 (1.85e8 and
// 1.25e8 pairs scored), neither bound fell below the margin for a single
// pair: every refused pair is refused by its a c alone.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "blocks/block_layout.h"
#include "blocks/block_space.h"
#include "row_state.h"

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

// The state as it was: g as v rows of b, the ratio read from them and the
// update after an exchange (row_state.h).
using trellbix::row_major::row_apply;
using trellbix::row_major::row_ratio;
using trellbix::row_major::row_state;
using trellbix::row_major::RowState;

struct Rate {
  double per_second;
  double checksum;
};

// A resolvable design: each replicate a random permutation of the
// treatments.
std::vector<int> random_replicates(const BlockLayout& layout,
                                   std::mt19937_64& rng) {
  const int v = layout.v;
  std::vector<int> design(static_cast<std::size_t>(layout.n));
  for (int a = 0; a < layout.r; ++a) {
    std::vector<int> perm(static_cast<std::size_t>(v));
    for (int t = 0; t < v; ++t) perm[t] = t;
    std::shuffle(perm.begin(), perm.end(), rng);
    for (int t = 0; t < v; ++t) design[a * v + t] = perm[t];
  }
  return design;
}

// Exchanges of two plots of a replicate whose ratio is at least 0.5, each
// applied to a copy of `probe` (from `design`) before the next is drawn:
// for `seconds` or until there are `most` of them.
std::vector<std::pair<int, int>> draw_exchanges(
    const BlockLayout& layout, std::vector<int> d, BlockSpace probe,
    double seconds, std::size_t most, std::mt19937_64& rng) {
  const int v = layout.v;
  std::uniform_int_distribution<int> rep(0, layout.r - 1), pos(0, v - 1);
  std::vector<std::pair<int, int>> exchanges;
  auto start = now();
  while (seconds_since(start) < seconds && exchanges.size() < most) {
    const int a = rep(rng);
    const int p = a * v + pos(rng), q = a * v + pos(rng);
    const int bp = layout.block_of[p], bq = layout.block_of[q];
    if (bp == bq || d[p] == d[q]) continue;
    const double ratio = probe.cache_on ? probe.delta_cached(d[p], bp, d[q], bq)
                                        : probe.delta(d[p], bp, d[q], bq);
    if (ratio < 0.5) continue;
    probe.apply(d[p], bp, d[q], bq, ratio);
    std::swap(d[p], d[q]);
    exchanges.emplace_back(p, q);
  }
  return exchanges;
}

void bench(int v, int r, int k) {
  const int b = r * (v / k);
  const BlockLayout layout = trellbix::plain_layout(v, r, b, true);
  std::mt19937_64 rng(7);
  const std::vector<int> design = random_replicates(layout, rng);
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
  RowState rows = row_state(space);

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
  // The state of the large-trial search, without the cache.
  trellbix::BlockSpaceOptions plain_options;
  plain_options.dot8 = true;
  BlockSpace plain(v, b, r, trellbix::incidence_counts(layout, design),
                   plain_options);
  plain.refresh();
  const bool complete = trellbix::lists_complete(plain);

  // The ratios of every first plot with its partners: one by one from the
  // old rows, from the cache (delta_cached) or without it (delta); or scored
  // ahead a run at a time, from the cache or without it.
  enum How { kRows, kCached, kAheadCached, kPlain, kAheadPlain };
  auto sweep_pattern = [&](How how) {
    constexpr int kRun = 512;
    trellbix::FirstPlot first;
    std::vector<int> t2s(kRun), b2s(kRun);
    std::vector<double> ratios(kRun), squares(kRun), products(kRun);
    double sum = 0;
    long n = 0;
    auto start = now();
    if (how == kAheadCached) trellbix::gather_diagonal(space, first);
    for (std::size_t f = 0; f < firsts.size(); ++f) {
      const auto [a, i] = firsts[f];
      const int p = order[a * v + i];
      const int t1 = design[p];
      const int b1 = layout.block_of[p];
      if (how == kAheadCached || how == kAheadPlain) {
        if (how == kAheadCached) {
          trellbix::gather_first_plot(space, t1, b1, first);
        }
        for (int j0 = i + 1; j0 < v; j0 += kRun) {
          const int count = std::min(kRun, v - j0);
          for (int j = 0; j < count; ++j) {
            const int q = order[a * v + j0 + j];
            t2s[j] = design[q];
            b2s[j] = layout.block_of[q];
          }
          if (how == kAheadCached) {
            trellbix::score_partners(space, first, t2s.data(), b2s.data(),
                                     count, ratios.data(), squares.data(),
                                     products.data());
          } else {
            trellbix::score_partners_plain(plain, complete, t1, b1, t2s.data(),
                                           b2s.data(), count, ratios.data(),
                                           squares.data(), products.data());
          }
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
        const int t2 = design[q];
        sum += how == kRows     ? row_ratio(rows, t1, b1, t2, b2)
               : how == kCached ? space.delta_cached(t1, b1, t2, b2)
                                : plain.delta(t1, b1, t2, b2);
        ++n;
      }
    }
    const double s = seconds_since(start);
    return Rate{n / s, sum};
  };
  const Rate before = sweep_pattern(kRows);
  const Rate one = sweep_pattern(kCached);
  const Rate ahead = sweep_pattern(kAheadCached);
  const Rate plain_one = sweep_pattern(kPlain);
  const Rate plain_ahead = sweep_pattern(kAheadPlain);

  // Applied exchanges: the same ones on both states, for about a second.
  const std::vector<std::pair<int, int>> exchanges =
      draw_exchanges(layout, design, space, 1.0, 20000, rng);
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
  // The check of the inverse's drift, one row at a time and in the groups
  // of rows of the widest path.
  auto drift_seconds = [&](trellbix::spd_paths::Path path, double& drift) {
    auto start = now();
    int calls = 0;
    do {
      drift = trellbix::drift_sparse_on(plain, path);
      ++calls;
    } while (seconds_since(start) < 0.5);
    return seconds_since(start) / calls;
  };
  double drift_row = 0, drift_lanes = 0;
  const double row_s =
      drift_seconds(trellbix::spd_paths::Path::scalar, drift_row);
  const double lanes_s =
      drift_seconds(trellbix::spd_paths::best(), drift_lanes);
  std::printf(
      "        without the cache: sweep ratios /s: one by one %11.0f, "
      "scored ahead %11.0f (x%.1f) | same bits: %s\n",
      plain_one.per_second, plain_ahead.per_second,
      plain_ahead.per_second / plain_one.per_second,
      plain_one.checksum == plain_ahead.checksum ? "yes" : "NO");
  std::printf(
      "        drift check: one row at a time %8.4f s, rows in lanes %8.4f s "
      "(x%.1f) | same bits: %s\n",
      row_s, lanes_s, row_s / lanes_s, drift_row == drift_lanes ? "yes" : "NO");
}

// Applied exchanges per second on the state without the cache, M updated
// at once against deferred updates (K pending, applied in one pass), with
// the ratio of each exchange and kPartners further ratios scored between
// exchanges, about as many as the large-trial search scores per exchange it
// accepts. The same exchanges on every state; M after the last (pending
// updates applied) and the sum of the ratios must be the same bits.
void bench_deferred(int v, int r, int k) {
  constexpr int kPartners = 370;
  const int b = r * (v / k);
  const BlockLayout layout = trellbix::plain_layout(v, r, b, true);
  std::mt19937_64 rng(11);
  const std::vector<int> design = random_replicates(layout, rng);
  auto state = [&](int deferred) {
    trellbix::BlockSpaceOptions options;
    options.dot8 = true;
    options.deferred_updates = deferred;
    BlockSpace s(v, b, r, trellbix::incidence_counts(layout, design), options);
    s.refresh();
    return s;
  };
  const std::vector<std::pair<int, int>> exchanges =
      draw_exchanges(layout, design, state(0), 1.5, 4000, rng);
  std::uniform_int_distribution<int> pos(0, v - 1);
  std::vector<int> partners(kPartners);
  for (int& q : partners) q = pos(rng);
  auto run = [&](int deferred, bool score, double& checksum,
                 std::vector<double>& m) {
    BlockSpace s = state(deferred);
    const bool complete = trellbix::lists_complete(s);
    std::vector<int> d = design;
    std::vector<int> t2s(kPartners), b2s(kPartners);
    std::vector<double> ratios(kPartners), squares(kPartners),
        products(kPartners);
    double sum = 0;
    auto start = now();
    for (const auto& [p, q] : exchanges) {
      const int bp = layout.block_of[p], bq = layout.block_of[q];
      if (score) {
        for (int j = 0; j < kPartners; ++j) {
          t2s[j] = d[partners[j]];
          b2s[j] = layout.block_of[partners[j]];
        }
        trellbix::score_partners_plain(s, complete, d[p], bp, t2s.data(),
                                       b2s.data(), kPartners, ratios.data(),
                                       squares.data(), products.data());
        for (int j = 0; j < kPartners; ++j) sum += ratios[j];
      }
      const double ratio = s.delta(d[p], bp, d[q], bq);
      sum += ratio;
      s.apply(d[p], bp, d[q], bq, ratio);
      std::swap(d[p], d[q]);
    }
    s.settle();
    const double seconds = seconds_since(start);
    checksum = sum;
    m = s.inverse;
    return 1000.0 * seconds / static_cast<double>(exchanges.size());
  };
  for (const bool score : {false, true}) {
    double sum0 = 0, sum8 = 0, sum16 = 0;
    std::vector<double> m0, m8, m16;
    const double ms0 = run(0, score, sum0, m0);
    const double ms8 = run(8, score, sum8, m8);
    const double ms16 = run(16, score, sum16, m16);
    std::printf(
        "        without the cache, %zu exchanges%s: ms each: at once %.3f, "
        "8 deferred %.3f (x%.2f), 16 deferred %.3f (x%.2f) | same bits: %s\n",
        exchanges.size(), score ? " and 370 ratios each" : "", ms0, ms8,
        ms0 / ms8, ms16, ms0 / ms16,
        sum0 == sum8 && sum0 == sum16 && m0 == m8 && m0 == m16 ? "yes" : "NO");
  }
}

}  // namespace

// With the argument "deferred", only the lines of the deferred updates.
int main(int argc, char** argv) {
  std::printf("Block information state, resolvable designs, r = 2, k = 10\n");
  const bool deferred_only =
      argc > 1 && std::string(argv[1]) == std::string("deferred");
  // v = 5000 (b = 1000, M of 8 MB) only for the deferred updates: it
  // places the size from which the search defers them.
  for (int v : {300, 1000, 3000, 5000, 7500, 10000}) {
    if (deferred_only || v == 5000 || v == 7500) {
      std::printf("v=%5d b=%4d\n", v, 2 * (v / 10));
    } else {
      bench(v, 2, 10);
    }
    bench_deferred(v, 2, 10);
  }
  return 0;
}
