// Benchmark of CrossedSpace::ratio, the inner loop of the crossed search.
//
// Builds row-by-column layouts (r replicates, each a complete grid of rows x
// columns with rows * columns = v), refreshes the joint space (row blocks and
// columns, two labels per plot) and times ratio() over random pairs of plots
// within one replicate, as the search prices them. Prints one line per size.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "crossed/crossed_space.h"

namespace {

struct Size {
  int reps;
  int rows;
  int cols;
};

struct Pair {
  int i;
  int j;
};

void run(const Size& z) {
  const int v = z.rows * z.cols;
  const int labels = z.reps * (z.rows + z.cols);
  std::mt19937_64 rng(20240611);

  std::vector<int> plot_labels;
  std::vector<int> design;
  for (int q = 0; q < z.reps; ++q) {
    std::vector<int> perm(v);
    for (int t = 0; t < v; ++t) perm[t] = t;
    for (int t = v - 1; t > 0; --t) {
      std::swap(perm[t], perm[rng() % static_cast<std::uint64_t>(t + 1)]);
    }
    for (int x = 0; x < v; ++x) {
      plot_labels.push_back(q * z.rows + x / z.cols);
      plot_labels.push_back(z.reps * z.rows + q * z.cols + x % z.cols);
      design.push_back(perm[x]);
    }
  }

  trellbix::CrossedSpace space(v, z.reps, labels, 2, plot_labels, design, 0.0,
                               true);
  if (!space.refresh()) {
    std::printf("v=%d: refresh failed\n", v);
    return;
  }

  // Pairs are drawn up front so the timed loop measures ratio() alone.
  std::vector<Pair> pairs(1 << 16);
  for (Pair& p : pairs) {
    const int q = static_cast<int>(rng() % static_cast<std::uint64_t>(z.reps));
    const int a = static_cast<int>(rng() % static_cast<std::uint64_t>(v));
    int b = static_cast<int>(rng() % static_cast<std::uint64_t>(v - 1));
    if (b >= a) b += 1;
    p = {q * v + a, q * v + b};
  }

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  double sum = 0;
  long calls = 0;
  double seconds = 0;
  do {
    for (const Pair& p : pairs) sum += space.ratio(p.i, p.j);
    calls += static_cast<long>(pairs.size());
    seconds = std::chrono::duration<double>(clock::now() - start).count();
  } while (seconds < 1.0);

  std::printf(
      "v=%d reps=%d grid=%dx%d labels=%d ratios=%ld seconds=%.3f "
      "ratios_per_second=%.3e checksum=%.6e\n",
      v, z.reps, z.rows, z.cols, labels, calls, seconds,
      static_cast<double>(calls) / seconds, sum);
}

}  // namespace

int main() {
  run({3, 10, 10});
  run({3, 25, 40});
  return 0;
}
