// Speed of the block information state: exchange ratios per second from the
// cache (delta_cached), from the inverse (delta), and applied exchanges per
// second, for resolvable designs of growing size. The cached ratio should
// cost the same whatever v and b are.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "blocks/block_layout.h"
#include "blocks/block_space.h"

namespace {

using trellbix::BlockLayout;
using trellbix::BlockSpace;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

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
  auto t0 = std::chrono::steady_clock::now();
  if (!space.refresh()) {
    std::printf("v = %d: the random start is disconnected\n", v);
    return;
  }
  const double refresh_s = seconds_since(t0);

  // Pairs drawn up front so that the timed loop is the evaluation alone.
  const int pairs = 2000000;
  std::vector<int> ps(pairs), qs(pairs);
  std::uniform_int_distribution<int> rep(0, r - 1), pos(0, v - 1);
  for (int i = 0; i < pairs; ++i) {
    const int a = rep(rng);
    ps[i] = a * v + pos(rng);
    qs[i] = a * v + pos(rng);
  }
  auto evaluate = [&](bool cached) {
    double sum = 0;
    long n = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < pairs; ++i) {
      const int p = ps[i], q = qs[i];
      const int bp = layout.block_of[p], bq = layout.block_of[q];
      if (bp == bq) continue;
      sum += cached ? space.delta_cached(design[p], bp, design[q], bq)
                    : space.delta(design[p], bp, design[q], bq);
      ++n;
    }
    const double s = seconds_since(start);
    return std::make_pair(n / s, sum);
  };
  const auto cached = evaluate(true);
  const auto plain = evaluate(false);

  // Applied exchanges: each costs O(b^2 + v b).
  int applied = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < pairs && seconds_since(start) < 1.0; ++i) {
    const int p = ps[i], q = qs[i];
    const int bp = layout.block_of[p], bq = layout.block_of[q];
    if (bp == bq) continue;
    const double ratio = space.delta_cached(design[p], bp, design[q], bq);
    if (ratio < 0.5) continue;
    space.apply(design[p], bp, design[q], bq, ratio);
    std::swap(design[p], design[q]);
    ++applied;
  }
  const double apply_rate = applied / seconds_since(start);
  std::printf(
      "v=%5d r=%d k=%2d b=%4d  refresh %8.4f s  delta_cached %11.0f /s  "
      "delta %11.0f /s  apply %9.0f /s  (checksum %.3g)\n",
      v, r, k, b, refresh_s, cached.first, plain.first, apply_rate,
      cached.second + plain.second);
}

}  // namespace

int main() {
  std::printf("Block information state, resolvable designs\n");
  for (int v : {100, 500, 2000}) bench(v, 3, 10);
  return 0;
}
