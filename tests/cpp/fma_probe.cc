// Prints fingerprints of the numeric results of the engines: the SPD kernels
// on every instruction path, block searches (plain and resolvable), and the
// crossed information state (equireplicate and p-rep). `make fma-check` builds
// it once normally and once with fused multiply-adds enabled (gcc and clang,
// -march=haswell) and requires the same output: the results must not depend on
// whether the compiler may fuse.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "blocks/blocks_engine.h"
#include "crossed/crossed_engine.h"
#include "crossed/crossed_space.h"
#include "engine_args.h"
#include "linalg/rank_updates.h"
#include "linalg/spd.h"
#include "linalg/spd_paths.h"
#include "stand_in.h"

namespace {

using trellbix::spd_paths::Path;

// FNV-1a over the bytes of the values.
struct Fingerprint {
  std::uint64_t h = 1469598103934665603ULL;
  void add(const void* data, std::size_t bytes) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) {
      h ^= p[i];
      h *= 1099511628211ULL;
    }
  }
  void add(double x) { add(&x, sizeof x); }
  void add(const std::vector<double>& x) {
    add(x.data(), x.size() * sizeof(double));
  }
  void add(const std::vector<int>& x) { add(x.data(), x.size() * sizeof(int)); }
};

std::vector<double> probe_matrix(int n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> b(static_cast<std::size_t>(n) * n);
  for (double& x : b) x = u(rng);
  std::vector<double> a(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += b[i * n + k] * b[j * n + k];
      a[i * n + j] = a[j * n + i] = s + (i == j ? 0.5 : 0.0);
    }
  }
  return a;
}

void probe_kernels() {
  std::mt19937_64 rng(42);
  for (int n : {7, 64, 131}) {
    const std::vector<double> a = probe_matrix(n, rng);
    for (Path path : {Path::scalar, Path::vector2, Path::avx, Path::avx512}) {
      if (!trellbix::spd_paths::available(path)) continue;
      Fingerprint f;
      std::vector<double> x = a;
      double ld = 0;
      f.add(trellbix::spd_paths::inverse8(path, x, n, ld, nullptr));
      f.add(x);
      f.add(ld);
      x = a;
      f.add(trellbix::spd_paths::inverse(path, x, n, ld, nullptr));
      f.add(x);
      f.add(ld);
      f.add(trellbix::spd_paths::cholesky8(path, a, n, ld, nullptr));
      f.add(ld);
      x = a;
      f.add(trellbix::spd_paths::cholesky(path, x.data(), n, nullptr));
      f.add(x);
      std::printf("spd n=%d path=%d %016llx\n", n, static_cast<int>(path),
                  static_cast<unsigned long long>(f.h));
    }
  }
  // Several rank-2 updates in one pass, the deferred updates of M.
  for (int n : {7, 131, 300}) {
    const std::size_t nn = static_cast<std::size_t>(n);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> m(nn * nn), ys(3 * nn), zs(3 * nn);
    for (double& x : m) x = u(rng);
    for (double& x : ys) x = u(rng);
    for (double& x : zs) x = u(rng);
    const double ey[3] = {u(rng), u(rng), u(rng)};
    const double gz[3] = {u(rng), u(rng), u(rng)};
    const double f3[3] = {u(rng), u(rng), u(rng)};
    for (Path path : {Path::scalar, Path::vector2, Path::avx, Path::avx512}) {
      if (!trellbix::spd_paths::available(path)) continue;
      Fingerprint f;
      std::vector<double> x = m;
      trellbix::rank2_symmetric_updates(path, x.data(), ys.data(), zs.data(), n,
                                        ey, gz, f3, 3);
      f.add(x);
      std::printf("rank2 updates n=%d path=%d %016llx\n", n,
                  static_cast<int>(path), static_cast<unsigned long long>(f.h));
    }
  }
}

// The probe's searches: finite caps, so that a build whose arithmetic went
// astray still ends.
trellbix::BlocksEngineArgs probe_args(int v, int r, int b, int mode,
                                      int searches, int kicks,
                                      int check_interval) {
  trellbix::BlocksEngineArgs args = trellbix::test_args::engine_args(
      v, r, b, mode, searches, kicks, 4, check_interval);
  args.limits.max_evaluations = 3e5;
  args.limits.time_limit = 1e9;
  args.limits.work_cap = 1e15;
  return args;
}

void probe_search(int mode, int v, int r, int b) {
  trellbix::stand_in::seed(7);
  trellbix::BlocksEngineArgs args = probe_args(v, r, b, mode, 2, 3, 64);
  const trellbix::BlocksEngineResult result = trellbix::run_blocks_engine(args);
  Fingerprint f;
  f.add(result.treatments);
  f.add(result.log_det);
  f.add(result.d_efficiency);
  f.add(result.a_efficiency);
  f.add(result.counters.evaluations);
  f.add(result.counters.work);
  std::printf("search mode=%d v=%d %016llx (A %.6f)\n", mode, v,
              static_cast<unsigned long long>(f.h), result.a_efficiency);
}

void probe_crossed() {
  const int reps = 3, rows = 6, cols = 5, v = rows * cols;
  const int labels = reps * (rows + cols);
  std::mt19937_64 rng(3);
  std::vector<int> plot_labels, design;
  for (int q = 0; q < reps; ++q) {
    std::vector<int> perm(v);
    for (int t = 0; t < v; ++t) perm[t] = t;
    for (int t = v - 1; t > 0; --t) {
      std::swap(perm[t], perm[rng() % static_cast<std::uint64_t>(t + 1)]);
    }
    for (int x = 0; x < v; ++x) {
      plot_labels.push_back(q * rows + x / cols);
      plot_labels.push_back(reps * rows + q * cols + x % cols);
      design.push_back(perm[x]);
    }
  }
  trellbix::CrossedSpace space(v, reps, labels, 2, plot_labels, design, 0.0,
                               true);
  Fingerprint f;
  f.add(space.refresh());
  for (int i = 0; i < v; ++i) f.add(space.ratio(i, (i * 7 + 3) % v));
  std::printf("crossed %016llx\n", static_cast<unsigned long long>(f.h));
}

// The row-column searches below: two kicks, a stall limit of 4, and an
// evaluation budget as their only limit, so that they end alike everywhere.
void short_search(trellbix::CrossedEngineArgs& args) {
  args.kicks = 2;
  args.stall_limit = 4;
  args.limits.max_evaluations = 3e5;
  args.limits.time_limit = 1e9;
  args.limits.work_cap = 1e15;
  args.limits.check_interval = 50;
  args.limits.evaluation_cost = 1;
}

// The fingerprint of a row-column search's result, printed under its name.
void print_result(const char* name, const trellbix::CrossedResult& result) {
  Fingerprint f;
  f.add(result.treatments);
  f.add(result.log_det.value_or(-1.0));
  f.add(result.counters.evaluations);
  f.add(result.counters.work);
  std::printf("%s %016llx\n", name, static_cast<unsigned long long>(f.h));
}

// A whole row-column search: every decision of the crossed engine rests on
// the ratios and refreshes above, so any fused instruction shows here too.
void probe_crossed_search() {
  const int reps = 2, rows = 4, cols = 5, v = rows * cols;
  // Variant 0: the crossed engine's default.
  trellbix::CrossedEngineArgs args;
  args.v = v;
  args.r = reps;
  args.b = reps * rows;
  short_search(args);
  for (int q = 0; q < reps; ++q) {
    for (int x = 0; x < v; ++x) {
      args.block_of.push_back(q * rows + x / cols);
      args.column_of.push_back(q * cols + x % cols);
      args.start.push_back((x * (q == 0 ? 3 : 7)) % v);
    }
  }
  const trellbix::CrossedResult result = trellbix::crossed_engine(args);
  print_result("crossed search", result);
}

// A p-rep search: 26 treatments of replications 4, 2 and 1 on a field of
// 6 x 8 plots, each copy laid along broken diagonals of the field.
void probe_prep_search() {
  const int rows = 6, cols = 8;
  trellbix::CrossedEngineArgs args;
  for (int t = 0; t < 26; ++t) {
    args.replication.push_back(t < 4 ? 4 : (t < 14 ? 2 : 1));
  }
  args.v = 26;
  args.b = rows;
  short_search(args);
  std::vector<int> copies;
  for (int t = 0; t < 26; ++t)
    copies.insert(copies.end(), args.replication[t], t);
  args.start.assign(rows * cols, 0);
  int k = 0;
  for (int shift = 0; shift < cols; ++shift) {
    for (int row = 0; row < rows; ++row) {
      args.start[row * cols + (row + shift) % cols] = copies[k++];
    }
  }
  for (int p = 0; p < rows * cols; ++p) {
    args.block_of.push_back(p / cols);
    args.column_of.push_back(p % cols);
  }
  trellbix::stand_in::seed(7);
  const trellbix::CrossedResult result = trellbix::crossed_engine(args);
  print_result("prep search", result);
}

}  // namespace

int main() {
  probe_kernels();
  probe_search(0, 40, 3, 12);
  probe_search(1, 60, 3, 18);
  probe_crossed();
  probe_crossed_search();
  probe_prep_search();
  return 0;
}
