// Speed of the SPD kernels behind every refresh: the plain kernels (one sum
// at a time) against the blocked and vectorised ones, on the same matrix, in
// one run. The matrix is the information matrix shape of a block design:
// SPD, order b, entries small off the diagonal. Both results are compared
// bit for bit as well.
//
//   bench_spd [b ...]        orders to run (default 600 1500 3000 6000)
//   TRELLBIX_BENCH_SPD_MAX   skip the plain kernels above this order
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "linalg/spd.h"
#include "linalg/spd_paths.h"
#include "linalg/spd_reference.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The seed is fixed, so an order gives the same matrix on every run. Diagonal entries are at least
// 4 and the others lie between -1/n and 0, so a row's off-diagonal magnitudes sum to less than 1
// (at n = 600, 599 entries below 1/600 each). The diagonal dominates, which makes the matrix
// positive definite at every order.
std::vector<double> information_like(int n) {
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Widened before the product, which would overflow an int from n = 46341.
  std::vector<double> a(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) {
      const double x = i == j ? 4.0 + u(rng) : -u(rng) / n;
      a[static_cast<std::size_t>(i) * n + j] = x;
      a[static_cast<std::size_t>(j) * n + i] = x;
    }
  }
  return a;
}

// Compares bytes, which is stricter than ==: 0.0 and -0.0 count as different, and NaNs with the
// same bits as equal.
bool same(const std::vector<double>& x, const std::vector<double>& y) {
  return x.size() == y.size() &&
         std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

struct Timing {
  // A negative time means the kernel was not run; report() tests plain for this.
  double plain = -1;
  double fast = -1;
  bool identical = true;
};

// Best of a few runs below b = 2000 (the machine is shared), one above.
template <class Kernel>
double best_time(const std::vector<double>& a, int n, Kernel kernel,
                 std::vector<double>& result, double& log_det) {
  const int runs = n < 2000 ? 3 : 1;
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    // The kernels overwrite their input, so each run starts from a new copy, made before the clock
    // starts.
    result = a;
    const auto start = Clock::now();
    kernel(result, log_det);
    const double t = seconds_since(start);
    if (run == 0 || t < best) best = t;
  }
  return best;
}

template <class Plain, class Fast>
Timing time_pair(const std::vector<double>& a, int n, bool run_plain,
                 Plain plain, Fast fast) {
  Timing t;
  std::vector<double> x, y;
  // Both start at 0, so a kernel that leaves its log determinant unset still compares equal below.
  double ld_fast = 0, ld_plain = 0;
  t.fast = best_time(a, n, fast, x, ld_fast);
  if (run_plain) {
    t.plain = best_time(a, n, plain, y, ld_plain);
    t.identical = same(x, y) && std::memcmp(&ld_fast, &ld_plain, 8) == 0;
  }
  return t;
}

void report(const char* name, int n, const Timing& t) {
  if (t.plain >= 0) {
    std::printf(
        "  %-14s b=%5d  plain %9.3f s  fast %8.3f s  speed-up %5.1fx  %s\n",
        name, n, t.plain, t.fast, t.plain / t.fast,
        t.identical ? "bit-identical" : "DIFFERENT BITS");
  } else {
    std::printf("  %-14s b=%5d  plain (skipped)  fast %8.3f s\n", name, n,
                t.fast);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trellbix;
  std::vector<int> orders;
  for (int i = 1; i < argc; ++i) orders.push_back(std::atoi(argv[i]));
  if (orders.empty()) orders = {600, 1500, 3000, 6000};
  // Without the variable the limit is 2^30, so the plain kernels run at every practical order.
  // With it set to 1500, the default orders 3000 and 6000 time the fast kernels alone.
  int plain_max = 1 << 30;
  if (const char* env = std::getenv("TRELLBIX_BENCH_SPD_MAX")) {
    plain_max = std::atoi(env);
  }
  // Indexed by the numeric value of the path, so the names must stay in the order of its
  // enumerators.
  const char* names[] = {"scalar", "two-wide", "AVX", "AVX-512"};
  std::printf(
      "SPD kernels (refresh = spd_inverse8 or spd_inverse of order b);"
      " fast path: %s\n",
      names[static_cast<int>(spd_paths::best())]);
  for (int n : orders) {
    // One matrix serves all four comparisons of this order. While a pair is timed, it and the two
    // results are held together: 3 x 288 MB at n = 6000.
    const std::vector<double> a = information_like(n);
    const bool plain = n <= plain_max;
    report("spd_inverse8", n,
           time_pair(
               a, n, plain,
               [&](std::vector<double>& m, double& ld) {
                 reference::spd_inverse8(m, n, ld);
               },
               [&](std::vector<double>& m, double& ld) {
                 spd_inverse8(m, n, ld);
               }));
    report("spd_inverse", n,
           time_pair(
               a, n, plain,
               [&](std::vector<double>& m, double& ld) {
                 reference::spd_inverse(m, n, ld);
               },
               [&](std::vector<double>& m, double& ld) {
                 spd_inverse(m, n, ld);
               }));
    report("spd_cholesky8", n,
           time_pair(
               a, n, plain,
               [&](std::vector<double>& m, double& ld) {
                 reference::spd_cholesky8(m, n, ld);
               },
               [&](std::vector<double>& m, double& ld) {
                 spd_cholesky8(m, n, ld);
               }));
    // This kernel takes a bare pointer and returns no log determinant through the argument, so
    // only the matrices can differ here.
    report("spd_cholesky", n,
           time_pair(
               a, n, plain,
               [&](std::vector<double>& m, double&) {
                 reference::spd_cholesky(m.data(), n);
               },
               [&](std::vector<double>& m, double&) {
                 spd_cholesky(m.data(), n);
               }));
    // Shows an order's lines before the next, longer one starts, even when the output goes to a
    // file or pipe.
    std::fflush(stdout);
  }
  return 0;
}
