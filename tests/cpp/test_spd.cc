// Tests of the SPD kernels: refusals and the two pivot tests, the upper
// triangle contract, small orders, inverses and log-determinants against an
// independent Gaussian elimination, the summation order of dot8, the fast
// kernels on every instruction path against the plain ones bit for bit, and
// the check-in hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "linalg/spd.h"
#include "linalg/spd_paths.h"
#include "linalg/spd_reference.h"

namespace trellbix {
namespace {

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
  return x.size() == y.size() &&
         std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

bool same_bits(double x, double y) {
  return std::memcmp(&x, &y, sizeof(double)) == 0;
}

// Random SPD matrix B B' + n I, full (both triangles).
std::vector<double> random_spd(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> b(static_cast<std::size_t>(n) * n);
  for (double& x : b) x = u(rng);
  std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += b[i * n + k] * b[j * n + k];
      a[i * n + j] = s + (i == j ? n : 0);
    }
  }
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];  // exact symmetry
  }
  return a;
}

// ln det by Gaussian elimination without pivoting (fine for SPD), as the sum
// of the logs of the pivots.
double gauss_log_det(std::vector<double> a, int n) {
  double log_det = 0;
  for (int k = 0; k < n; ++k) {
    const double p = a[k * n + k];
    log_det += std::log(p);
    for (int i = k + 1; i < n; ++i) {
      const double f = a[i * n + k] / p;
      for (int j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
    }
  }
  return log_det;
}

double max_residual(const std::vector<double>& a,
                    const std::vector<double>& inv, int n) {
  double worst = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += a[i * n + k] * inv[k * n + j];
      worst = std::max(worst, std::fabs(s - (i == j ? 1 : 0)));
    }
  }
  return worst;
}

// ---------------------------------------------------------------------------

TEST(SpdRefusal, SingularMatrixIsRefusedAndLeftAlone) {
  const std::vector<double> singular = {1, 1, 1, 1};
  double ld = 0;
  std::vector<double> a = singular;
  EXPECT_FALSE(spd_inverse8(a, 2, ld));
  EXPECT_TRUE(same_bits(a, singular));
  a = singular;
  EXPECT_FALSE(spd_inverse(a, 2, ld));
  EXPECT_TRUE(same_bits(a, singular));
  a = singular;
  EXPECT_FALSE(spd_cholesky8(a, 2, ld));
  EXPECT_TRUE(same_bits(a, singular));
  a = singular;
  EXPECT_FALSE(spd_cholesky(a.data(), 2));
}

TEST(SpdRefusal, NanDiagonalIsRefusedByEveryKernel) {
  for (int pos = 0; pos < 3; ++pos) {
    SCOPED_TRACE(pos);
    std::vector<double> base = {4, 1, 0, 1, 3, 1, 0, 1, 2};
    base[pos * 3 + pos] = std::numeric_limits<double>::quiet_NaN();
    double ld = 0;
    std::vector<double> a = base;
    EXPECT_FALSE(spd_inverse8(a, 3, ld));
    EXPECT_TRUE(same_bits(a, base));
    a = base;
    EXPECT_FALSE(spd_inverse(a, 3, ld));
    EXPECT_TRUE(same_bits(a, base));
    EXPECT_FALSE(spd_cholesky8(base, 3, ld));
    a = base;
    EXPECT_FALSE(spd_cholesky(a.data(), 3));
  }
}

TEST(SpdPivot, RelativeTestOnlyInInverseKernels) {
  // Second pivot about 1e-12 <= 1e-9 * A11: too small for an inverse, but
  // positive for a factor.
  const std::vector<double> near = {1, 1, 1, 1 + 1e-12};
  double ld = 0;
  std::vector<double> a = near;
  EXPECT_FALSE(spd_inverse8(a, 2, ld));
  a = near;
  EXPECT_FALSE(spd_inverse(a, 2, ld));
  EXPECT_TRUE(spd_cholesky8(near, 2, ld));
  a = near;
  EXPECT_TRUE(spd_cholesky(a.data(), 2));
}

TEST(SpdPivot, TinyDiagonalPassesEveryKernel) {
  // Nothing is eliminated, so each pivot equals its own diagonal.
  const int n = 3;
  std::vector<double> tiny(9, 0.0);
  for (int i = 0; i < n; ++i) tiny[i * n + i] = 1e-200;
  const double expected_ld = 3 * std::log(1e-200);
  for (int kernel = 0; kernel < 2; ++kernel) {
    std::vector<double> a = tiny;
    double ld = 0;
    ASSERT_TRUE(kernel ? spd_inverse(a, n, ld) : spd_inverse8(a, n, ld));
    EXPECT_NEAR(ld, expected_ld, 1e-13 * std::fabs(expected_ld));
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        if (i == j) {
          EXPECT_NEAR(a[i * n + j], 1e200, 1e186);
        } else {
          EXPECT_EQ(a[i * n + j], 0.0);
        }
      }
    }
  }
  double ld = 0;
  EXPECT_TRUE(spd_cholesky8(tiny, n, ld));
  EXPECT_NEAR(ld, expected_ld, 1e-13 * std::fabs(expected_ld));
  std::vector<double> a = tiny;
  ASSERT_TRUE(spd_cholesky(a.data(), n));
  EXPECT_NEAR(a[0], 1e-100, 1e-114);
}

TEST(SpdContract, OnlyUpperTriangleIsRead) {
  std::mt19937 rng(17);
  const int n = 11;  // dot8 takes its lane path for the longer sums
  const std::vector<double> clean = random_spd(n, rng);
  std::vector<double> dirty = clean;
  const double garbage[] = {std::numeric_limits<double>::quiet_NaN(), 1e300,
                            -7.0, std::numeric_limits<double>::infinity()};
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j) dirty[i * n + j] = garbage[(i + j) % 4];
  }

  double ld_clean = 0, ld_dirty = 0;
  std::vector<double> x = clean, y = dirty;
  ASSERT_TRUE(spd_inverse8(x, n, ld_clean));
  ASSERT_TRUE(spd_inverse8(y, n, ld_dirty));
  EXPECT_TRUE(same_bits(x, y));
  EXPECT_TRUE(same_bits(ld_clean, ld_dirty));

  x = clean;
  y = dirty;
  ASSERT_TRUE(spd_inverse(x, n, ld_clean));
  ASSERT_TRUE(spd_inverse(y, n, ld_dirty));
  EXPECT_TRUE(same_bits(x, y));
  EXPECT_TRUE(same_bits(ld_clean, ld_dirty));

  ASSERT_TRUE(spd_cholesky8(clean, n, ld_clean));
  ASSERT_TRUE(spd_cholesky8(dirty, n, ld_dirty));
  EXPECT_TRUE(same_bits(ld_clean, ld_dirty));

  x = clean;
  y = dirty;
  ASSERT_TRUE(spd_cholesky(x.data(), n));
  ASSERT_TRUE(spd_cholesky(y.data(), n));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * n + j;
      if (j >= i) {
        EXPECT_TRUE(same_bits(x[k], y[k])) << i << "," << j;
      } else {  // the lower triangle is left alone
        EXPECT_TRUE(same_bits(y[k], dirty[k])) << i << "," << j;
      }
    }
  }
}

TEST(SpdEdge, NonPositiveOrderIsTrivial) {
  for (int n : {0, -3}) {
    SCOPED_TRACE(n);
    const std::vector<double> untouched = {5.0};
    std::vector<double> a = untouched;
    double ld = 123;
    EXPECT_TRUE(spd_inverse8(a, n, ld));
    EXPECT_EQ(ld, 0.0);
    EXPECT_TRUE(same_bits(a, untouched));
    ld = 123;
    EXPECT_TRUE(spd_inverse(a, n, ld));
    EXPECT_EQ(ld, 0.0);
    EXPECT_TRUE(same_bits(a, untouched));
    ld = 123;
    EXPECT_TRUE(spd_cholesky8(a, n, ld));
    EXPECT_EQ(ld, 0.0);
    EXPECT_TRUE(spd_cholesky(a.data(), n));
    EXPECT_TRUE(same_bits(a, untouched));
  }
}

TEST(SpdEdge, OrderOne) {
  for (int kernel = 0; kernel < 2; ++kernel) {
    std::vector<double> a = {4};
    double ld = 0;
    ASSERT_TRUE(kernel ? spd_inverse(a, 1, ld) : spd_inverse8(a, 1, ld));
    EXPECT_EQ(a[0], 0.25);
    EXPECT_DOUBLE_EQ(ld, 2 * std::log(2.0));
  }
  double ld = 0;
  ASSERT_TRUE(spd_cholesky8({4}, 1, ld));
  EXPECT_DOUBLE_EQ(ld, 2 * std::log(2.0));
  std::vector<double> a = {4};
  ASSERT_TRUE(spd_cholesky(a.data(), 1));
  EXPECT_EQ(a[0], 2.0);
}

TEST(SpdEdge, IdentityOfOrderTenIsItsOwnInverse) {
  const int n = 10;
  std::vector<double> eye(n * n, 0.0);
  for (int i = 0; i < n; ++i) eye[i * n + i] = 1;
  for (int kernel = 0; kernel < 2; ++kernel) {
    std::vector<double> a = eye;
    double ld = 1;
    ASSERT_TRUE(kernel ? spd_inverse(a, n, ld) : spd_inverse8(a, n, ld));
    EXPECT_EQ(a, eye);
    EXPECT_EQ(ld, 0.0);
  }
  double ld = 1;
  ASSERT_TRUE(spd_cholesky8(eye, n, ld));
  EXPECT_EQ(ld, 0.0);
  std::vector<double> a = eye;
  ASSERT_TRUE(spd_cholesky(a.data(), n));
  EXPECT_EQ(a, eye);
}

// Random well-conditioned SPD matrices of orders around the lane boundaries.
TEST(SpdInverse, RandomMatricesAgainstIndependentComputation) {
  std::mt19937 rng(5);
  for (int n : {1, 2, 3, 7, 8, 9, 13, 16, 17, 24}) {
    SCOPED_TRACE(n);
    const std::vector<double> a = random_spd(n, rng);
    const double ref_ld = gauss_log_det(a, n);
    const double tol_ld = 1e-12 * std::max(1.0, std::fabs(ref_ld));

    std::vector<double> inv8 = a, inv = a;
    double ld8 = 0, ld = 0;
    ASSERT_TRUE(spd_inverse8(inv8, n, ld8));
    ASSERT_TRUE(spd_inverse(inv, n, ld));
    EXPECT_LT(max_residual(a, inv8, n), 1e-12);
    EXPECT_LT(max_residual(a, inv, n), 1e-12);
    EXPECT_NEAR(ld8, ref_ld, tol_ld);
    EXPECT_NEAR(ld, ref_ld, tol_ld);
    // The two summation orders agree to rounding (entries are below 1).
    double worst = 0;
    for (int k = 0; k < n * n; ++k) {
      worst = std::max(worst, std::fabs(inv8[k] - inv[k]));
    }
    EXPECT_LT(worst, 1e-14);
    EXPECT_NEAR(ld8, ld, tol_ld);
    // Both write a symmetric result.
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < i; ++j) {
        EXPECT_EQ(inv8[i * n + j], inv8[j * n + i]);
        EXPECT_EQ(inv[i * n + j], inv[j * n + i]);
      }
    }

    double ldc = 0;
    ASSERT_TRUE(spd_cholesky8(a, n, ldc));
    EXPECT_NEAR(ldc, ref_ld, tol_ld);

    // U'U = A for the in-place factor.
    std::vector<double> u = a;
    ASSERT_TRUE(spd_cholesky(u.data(), n));
    double worst_factor = 0;
    for (int i = 0; i < n; ++i) {
      for (int j = i; j < n; ++j) {
        double s = 0;
        for (int k = 0; k <= i; ++k) s += u[k * n + i] * u[k * n + j];
        worst_factor = std::max(worst_factor, std::fabs(s - a[i * n + j]));
      }
    }
    EXPECT_LT(worst_factor, 1e-12 * n);
  }
}

// ---------------------------------------------------------------------------
// dot8: lane j adds the products 8q + j; the lanes are combined as
// ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)); the remainder follows
// one term at a time. Inputs mix 1e16 with small values so that the order
// decides the result.

double lane_order_sum(const std::vector<double>& x,
                      const std::vector<double>& y) {
  const int m = static_cast<int>(x.size());
  double s = 0;
  if (m < 8) {
    for (int k = 0; k < m; ++k) s += x[k] * y[k];
    return s;
  }
  double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const int full = m / 8;
  for (int q = 0; q < full; ++q) {
    for (int j = 0; j < 8; ++j) lane[j] += x[8 * q + j] * y[8 * q + j];
  }
  s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) +
      ((lane[4] + lane[5]) + (lane[6] + lane[7]));
  for (int k = 8 * full; k < m; ++k) s += x[k] * y[k];
  return s;
}

double left_to_right(const std::vector<double>& x,
                     const std::vector<double>& y) {
  double s = 0;
  for (std::size_t k = 0; k < x.size(); ++k) s += x[k] * y[k];
  return s;
}

double pairwise_first_four(const std::vector<double>& x,
                           const std::vector<double>& y) {
  double s = (x[0] * y[0] + x[1] * y[1]) + (x[2] * y[2] + x[3] * y[3]);
  for (std::size_t k = 4; k < x.size(); ++k) s += x[k] * y[k];
  return s;
}

TEST(SpdDot8, LaneOrderIsTheDocumentedOne) {
  for (int m : {7, 8, 9, 16, 17}) {
    SCOPED_TRACE(m);
    std::vector<double> x(m, 0.0), y(m, 1.0);
    // First block: 1e16 + 1 and -1e16 + 1 both round back to +-1e16 in
    // lanes 0..3, while a running sum keeps one of the ones.
    x[0] = 1e16;
    x[1] = 1;
    x[2] = -1e16;
    x[3] = 1;
    if (m > 4) x[4] = 3;
    if (m > 5) {
      x[5] = 2;
      y[5] = -1;
    }
    if (m >= 16) {  // lanes accumulate across blocks
      x[8] = -1e16;
      x[9] = 2;
      x[13] = 0.5;
      y[13] = -4;
    }
    if (m % 8 != 0 && m > 8) x[m - 1] = 1e16;  // a remainder term
    const double expected = lane_order_sum(x, y);
    const double got = dot8(x.data(), y.data(), m);
    EXPECT_TRUE(same_bits(got, expected)) << got << " vs " << expected;
    if (m >= 8) {
      // The input is one where the order shows.
      EXPECT_NE(expected, left_to_right(x, y));
    } else {
      // Below 8 terms: a plain running sum, not a pairwise one.
      EXPECT_NE(expected, pairwise_first_four(x, y));
    }
  }
}

// ---------------------------------------------------------------------------
// The fast kernels against the plain ones, bit for bit. The blocked kernels
// cut their loops at multiples of 8 (lanes), 64 (panels) and 32 (row blocks),
// and take rows eight apart four at a time (32 rows), so the orders straddle
// those.

using spd_paths::Path;

std::vector<Path> available_paths() {
  std::vector<Path> paths;
  for (Path p : {Path::scalar, Path::vector2, Path::avx, Path::avx512}) {
    if (spd_paths::available(p)) paths.push_back(p);
  }
  return paths;
}

const char* path_name(Path p) {
  switch (p) {
    case Path::scalar:
      return "scalar";
    case Path::vector2:
      return "vector2";
    case Path::avx:
      return "avx";
    case Path::avx512:
      return "avx512";
  }
  return "?";
}

// Diagonally dominant SPD matrix of the shape of an information matrix,
// O(n^2) to build, with garbage below the diagonal (never read).
std::vector<double> dominant_spd(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) {
      a[static_cast<std::size_t>(i) * n + j] =
          i == j ? 2.0 + u(rng) : u(rng) / n;
    }
    for (int j = 0; j < i; ++j) a[static_cast<std::size_t>(i) * n + j] = 1e300;
  }
  return a;
}

// B B' with row `copy` of B a copy of row `from` (from < copy), and the
// diagonal entry `copy` lowered by `lower` times itself: the pivot at `copy`
// is about -lower * A_cc (refused by every kernel when lower > 0) or a
// rounding residue (refused by the inverse kernels) when lower == 0.
std::vector<double> near_singular(int n, int from, int copy, double lower,
                                  std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> b(static_cast<std::size_t>(n) * n);
  for (double& x : b) x = u(rng);
  for (int k = 0; k < n; ++k) b[copy * n + k] = b[from * n + k];
  std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += b[i * n + k] * b[j * n + k];
      a[i * n + j] = s;
    }
  }
  a[copy * n + copy] -= lower * a[copy * n + copy];
  return a;
}

struct Outcome {
  bool ok = false;
  std::vector<double> matrix;
  double log_det = 0;
};

// Runs one kernel (0 inverse8, 1 inverse, 2 cholesky8, 3 cholesky) on a copy
// of `a`, on the plain kernels (reference) or on a path.
Outcome run_kernel(int kernel, const std::vector<double>& a, int n,
                   const Path* path, const KernelCheck* check = nullptr,
                   double check_work = spd_paths::kCheckWork) {
  Outcome out;
  out.matrix = a;
  out.log_det = 12345.0;  // a kernel that gives a log_det must set it
  if (path == nullptr) {
    switch (kernel) {
      case 0:
        out.ok = reference::spd_inverse8(out.matrix, n, out.log_det);
        break;
      case 1:
        out.ok = reference::spd_inverse(out.matrix, n, out.log_det);
        break;
      case 2:
        out.ok = reference::spd_cholesky8(out.matrix, n, out.log_det);
        break;
      default:
        out.ok = reference::spd_cholesky(out.matrix.data(), n);
    }
    return out;
  }
  switch (kernel) {
    case 0:
      out.ok = spd_paths::inverse8(*path, out.matrix, n, out.log_det, check,
                                   check_work);
      break;
    case 1:
      out.ok = spd_paths::inverse(*path, out.matrix, n, out.log_det, check,
                                  check_work);
      break;
    case 2:
      out.ok = spd_paths::cholesky8(*path, out.matrix, n, out.log_det, check,
                                    check_work);
      break;
    default:
      out.ok =
          spd_paths::cholesky(*path, out.matrix.data(), n, check, check_work);
  }
  return out;
}

const char* kKernelNames[] = {"spd_inverse8", "spd_inverse", "spd_cholesky8",
                              "spd_cholesky"};

void expect_same_outcome(const Outcome& fast, const Outcome& plain) {
  EXPECT_EQ(fast.ok, plain.ok);
  EXPECT_TRUE(same_bits(fast.matrix, plain.matrix));
  EXPECT_TRUE(same_bits(fast.log_det, plain.log_det))
      << fast.log_det << " vs " << plain.log_det;
}

TEST(SpdFast, EveryPathEqualsThePlainKernelsBitForBit) {
  std::mt19937 rng(2026);
  std::vector<int> orders;
  for (int n = 1; n <= 17; ++n) orders.push_back(n);
  for (int n : {31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 200, 250}) {
    orders.push_back(n);
  }
  const std::vector<Path> paths = available_paths();
  for (int n : orders) {
    // A dense B B' + n I for the small orders, an information-shaped one for
    // the larger.
    const std::vector<double> a =
        n <= 65 ? random_spd(n, rng) : dominant_spd(n, rng);
    for (int kernel = 0; kernel < 4; ++kernel) {
      const Outcome plain = run_kernel(kernel, a, n, nullptr);
      ASSERT_TRUE(plain.ok) << kKernelNames[kernel] << " n=" << n;
      for (const Path& path : paths) {
        SCOPED_TRACE(::testing::Message() << kKernelNames[kernel] << " n=" << n
                                          << " path=" << path_name(path));
        expect_same_outcome(run_kernel(kernel, a, n, &path), plain);
      }
    }
  }
}

// The blocked kernels carry their lane states over chunks of 512 columns:
// 513 has one chunk and one column more, 577 two chunks in the factor, the
// inverse of the factor and the product alike.
TEST(SpdFast, LargerOrdersOnTheScalarAndTheBestPath) {
  std::mt19937 rng(11);
  for (int n : {513, 577}) {
    const std::vector<double> a = dominant_spd(n, rng);
    for (int kernel = 0; kernel < 4; ++kernel) {
      SCOPED_TRACE(::testing::Message() << kKernelNames[kernel] << " n=" << n);
      const Path best = spd_paths::best();
      const Path scalar = Path::scalar;
      const Outcome fast = run_kernel(kernel, a, n, &best);
      expect_same_outcome(fast, run_kernel(kernel, a, n, nullptr));
      expect_same_outcome(run_kernel(kernel, a, n, &scalar), fast);
    }
  }
}

TEST(SpdFast, PublicKernelsTakeTheFastPath) {
  // The public kernels on a matrix where the plain kernels' bits are known
  // only through the plain kernels themselves.
  std::mt19937 rng(3);
  const int n = 150;
  const std::vector<double> a = dominant_spd(n, rng);
  std::vector<double> x = a;
  double ld = 0;
  ASSERT_TRUE(spd_inverse8(x, n, ld));
  const Outcome plain8 = run_kernel(0, a, n, nullptr);
  EXPECT_TRUE(same_bits(x, plain8.matrix));
  EXPECT_TRUE(same_bits(ld, plain8.log_det));
  x = a;
  ASSERT_TRUE(spd_inverse(x, n, ld));
  const Outcome plain = run_kernel(1, a, n, nullptr);
  EXPECT_TRUE(same_bits(x, plain.matrix));
  EXPECT_TRUE(same_bits(ld, plain.log_det));
  // And the inverse is right: A A^-1 = I (A symmetrised for the product).
  std::vector<double> full = a;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j) full[i * n + j] = full[j * n + i];
  }
  EXPECT_LT(max_residual(full, x, n), 1e-12);
  EXPECT_NEAR(ld, gauss_log_det(full, n), 1e-10);
}

// Refusals at pivots in the first panel, past it, at a panel edge and in the
// last rows: the same verdict, the same partial log_det, and the matrix left
// exactly as the plain kernels leave it (untouched, or for spd_cholesky the
// factor's first rows and the rest as given).
TEST(SpdFast, RefusalsAtVariousPivotsMatchThePlainKernels) {
  struct Case {
    int n;
    int from;
    int copy;
    double lower;
  };
  const Case cases[] = {{9, 2, 5, 0.0},      {17, 0, 16, 1e-3},
                        {70, 10, 40, 1e-3},  {70, 3, 64, 0.0},
                        {130, 5, 100, 1e-3}, {130, 64, 65, 0.0},
                        {129, 1, 128, 1e-3}, {200, 20, 150, 0.0}};
  std::mt19937 rng(99);
  const std::vector<Path> paths = available_paths();
  for (const Case& c : cases) {
    const std::vector<double> a =
        near_singular(c.n, c.from, c.copy, c.lower, rng);
    for (int kernel = 0; kernel < 4; ++kernel) {
      const Outcome plain = run_kernel(kernel, a, c.n, nullptr);
      // The inverse kernels refuse every case, the factor kernels those with
      // a lowered diagonal; a refused non-in-place kernel leaves A alone.
      if (kernel < 2 || c.lower > 0) {
        EXPECT_FALSE(plain.ok) << kKernelNames[kernel] << " copy=" << c.copy;
      }
      if (!plain.ok && kernel < 3) {
        EXPECT_TRUE(same_bits(plain.matrix, a));
      }
      for (const Path& path : paths) {
        SCOPED_TRACE(::testing::Message()
                     << kKernelNames[kernel] << " n=" << c.n
                     << " copy=" << c.copy << " path=" << path_name(path));
        expect_same_outcome(run_kernel(kernel, a, c.n, &path), plain);
      }
    }
  }
}

TEST(SpdFast, NanOrInfinityPastTheFirstPanelIsRefusedAlike) {
  std::mt19937 rng(5);
  const int n = 100;
  const std::vector<Path> paths = available_paths();
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()};
  for (double value : bad) {
    for (int where : {70, 99}) {
      std::vector<double> a = dominant_spd(n, rng);
      a[where * n + where] = value;  // a diagonal entry
      std::vector<double> b = dominant_spd(n, rng);
      b[3 * n + where] = value;  // an entry above it, in that column
      for (const std::vector<double>* m : {&a, &b}) {
        for (int kernel = 0; kernel < 4; ++kernel) {
          const Outcome plain = run_kernel(kernel, *m, n, nullptr);
          EXPECT_FALSE(plain.ok);
          for (const Path& path : paths) {
            SCOPED_TRACE(::testing::Message()
                         << kKernelNames[kernel] << " where=" << where
                         << " path=" << path_name(path));
            expect_same_outcome(run_kernel(kernel, *m, n, &path), plain);
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The check-in hook.

struct StopAfter {
  int stop_at;  // the call that answers false (0: never)
  int calls = 0;
};

bool stop_after(void* context) {
  StopAfter* s = static_cast<StopAfter*>(context);
  ++s->calls;
  return s->stop_at == 0 || s->calls < s->stop_at;
}

TEST(SpdCheck, AHookThatGoesOnChangesNothing) {
  std::mt19937 rng(8);
  const int n = 140;
  const std::vector<double> a = dominant_spd(n, rng);
  const Path path = spd_paths::best();
  for (int kernel = 0; kernel < 4; ++kernel) {
    SCOPED_TRACE(kKernelNames[kernel]);
    StopAfter never{0};
    const KernelCheck check{stop_after, &never};
    const Outcome checked = run_kernel(kernel, a, n, &path, &check, 1.0);
    EXPECT_GT(never.calls, 3);
    expect_same_outcome(checked, run_kernel(kernel, a, n, nullptr));
  }
  // Through the public kernels, at their own cadence.
  StopAfter never{0};
  const KernelCheck check{stop_after, &never};
  std::vector<double> x = a;
  double ld = 0;
  ASSERT_TRUE(spd_inverse8(x, n, ld, &check));
  EXPECT_TRUE(same_bits(x, run_kernel(0, a, n, nullptr).matrix));
}

TEST(SpdCheck, StoppingAbandonsTheKernelAsARefusalDoes) {
  std::mt19937 rng(9);
  const int n = 200;
  const std::vector<double> a = dominant_spd(n, rng);
  const Outcome factor = run_kernel(3, a, n, nullptr);
  for (const Path& path : available_paths()) {
    for (int kernel = 0; kernel < 4; ++kernel) {
      // How many times the hook is asked over a whole run.
      StopAfter count{0};
      const KernelCheck counting{stop_after, &count};
      ASSERT_TRUE(run_kernel(kernel, a, n, &path, &counting, 1.0).ok);
      ASSERT_GT(count.calls, 2);
      for (int stop_at : {1, 2, count.calls / 2, count.calls}) {
        SCOPED_TRACE(::testing::Message()
                     << kKernelNames[kernel] << " path=" << path_name(path)
                     << " stop_at=" << stop_at << " of " << count.calls);
        StopAfter stop{stop_at};
        const KernelCheck check{stop_after, &stop};
        const Outcome out = run_kernel(kernel, a, n, &path, &check, 1.0);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(stop.calls, stop_at);  // not asked again once told to stop
        if (kernel < 3) {
          EXPECT_TRUE(same_bits(out.matrix, a));
          continue;
        }
        // spd_cholesky: some first rows hold the factor, the rest is as
        // given (upper triangles compared; the lower one is never touched).
        int done = 0;
        auto row_equals = [&](const std::vector<double>& m, int i) {
          return std::memcmp(&out.matrix[i * n + i], &m[i * n + i],
                             (n - i) * sizeof(double)) == 0;
        };
        while (done < n && row_equals(factor.matrix, done)) ++done;
        EXPECT_LT(done, n);
        for (int i = done; i < n; ++i) EXPECT_TRUE(row_equals(a, i)) << i;
        for (int i = 0; i < n; ++i) {
          EXPECT_EQ(0, std::memcmp(&out.matrix[i * n], &a[i * n],
                                   i * sizeof(double)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace trellbix
