// Tests of the SPD kernels: refusals and the two pivot tests, the upper
// triangle contract, small orders, inverses and log-determinants against an
// independent Gaussian elimination, and the summation order of dot8.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "linalg/spd.h"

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

}  // namespace
}  // namespace trellbix
