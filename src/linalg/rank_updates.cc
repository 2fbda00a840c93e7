// The rank updates of rank_updates.h on each instruction path. Only
// vector multiplies and adds are used, one rounding each (see
// fp_contract.h), so an entry gets the same bits in a lane as in a scalar
// register.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "linalg/rank_updates.h"

#include <cstddef>

#include "linalg/spd_vector.h"

namespace trellbix {

namespace {

using spd_detail::load;
using spd_detail::splat;
using spd_detail::store;
using spd_detail::Width;

// One row of the symmetric update: i fixed, over j.
template <class V>
TBX_INLINE void rank2_row(double* row, const double* y, const double* z, int n,
                          double ey, double gz, double f, double yi,
                          double zi) {
  constexpr int kW = Width<V>::value;
  V vey, vgz, vf, vyi, vzi;
  splat(vey, ey);
  splat(vgz, gz);
  splat(vf, f);
  splat(vyi, yi);
  splat(vzi, zi);
  int j = 0;
  for (; j + kW <= n; j += kW) {
    V yj, zj, m;
    load(yj, y + j);
    load(zj, z + j);
    load(m, row + j);
    store(row + j, ((yj * vey) * vyi +
                    (((zj * vgz) * vzi) + ((yj * vzi + zj * vyi) * vf))) +
                       m);
  }
  for (; j < n; ++j) {
    row[j] = ((y[j] * ey) * yi +
              (((z[j] * gz) * zi) + ((y[j] * zi + z[j] * yi) * f))) +
             row[j];
  }
}

template <class V>
TBX_INLINE void rank2_all(double* m, const double* y, const double* z, int n,
                          double ey, double gz, double f) {
  for (int i = 0; i < n; ++i) {
    rank2_row<V>(m + static_cast<std::size_t>(i) * static_cast<std::size_t>(n),
                 y, z, n, ey, gz, f, y[i], z[i]);
  }
}

template <class V>
TBX_INLINE void two_term(double* row, const double* cz, const double* cy,
                         double a, double c, int count) {
  constexpr int kW = Width<V>::value;
  V va, vc;
  splat(va, a);
  splat(vc, c);
  int i = 0;
  for (; i + 2 * kW <= count; i += 2 * kW) {
    V z0, z1, y0, y1, r0, r1;
    load(z0, cz + i);
    load(z1, cz + i + kW);
    load(y0, cy + i);
    load(y1, cy + i + kW);
    load(r0, row + i);
    load(r1, row + i + kW);
    store(row + i, (va * z0 + vc * y0) + r0);
    store(row + i + kW, (va * z1 + vc * y1) + r1);
  }
  for (; i < count; ++i) row[i] = (a * cz[i] + c * cy[i]) + row[i];
}

void rank2_scalar(double* m, const double* y, const double* z, int n, double ey,
                  double gz, double f) {
  rank2_all<double>(m, y, z, n, ey, gz, f);
}
void two_term_scalar(double* row, const double* cz, const double* cy, double a,
                     double c, int count) {
  two_term<double>(row, cz, cy, a, c, count);
}

#if TBX_HAVE_VECTORS
void rank2_vector2(double* m, const double* y, const double* z, int n,
                   double ey, double gz, double f) {
  rank2_all<spd_detail::Vec2>(m, y, z, n, ey, gz, f);
}
void two_term_vector2(double* row, const double* cz, const double* cy, double a,
                      double c, int count) {
  two_term<spd_detail::Vec2>(row, cz, cy, a, c, count);
}
#endif

#if TBX_HAVE_AVX
TBX_TARGET_AVX void rank2_avx(double* m, const double* y, const double* z,
                              int n, double ey, double gz, double f) {
  rank2_all<spd_detail::Vec4>(m, y, z, n, ey, gz, f);
}
TBX_TARGET_AVX void two_term_avx(double* row, const double* cz,
                                 const double* cy, double a, double c,
                                 int count) {
  two_term<spd_detail::Vec4>(row, cz, cy, a, c, count);
}
TBX_TARGET_AVX512 void rank2_avx512(double* m, const double* y, const double* z,
                                    int n, double ey, double gz, double f) {
  rank2_all<spd_detail::Vec8>(m, y, z, n, ey, gz, f);
}
TBX_TARGET_AVX512 void two_term_avx512(double* row, const double* cz,
                                       const double* cy, double a, double c,
                                       int count) {
  two_term<spd_detail::Vec8>(row, cz, cy, a, c, count);
}
#endif

spd_paths::Path usable(spd_paths::Path path) {
  return spd_paths::available(path) ? path : spd_paths::Path::scalar;
}

}  // namespace

void rank2_symmetric_update(spd_paths::Path path, double* m, const double* y,
                            const double* z, int n, double ey, double gz,
                            double f) {
  switch (usable(path)) {
#if TBX_HAVE_AVX
    case spd_paths::Path::avx512:
      return rank2_avx512(m, y, z, n, ey, gz, f);
    case spd_paths::Path::avx:
      return rank2_avx(m, y, z, n, ey, gz, f);
#endif
#if TBX_HAVE_VECTORS
    case spd_paths::Path::vector2:
      return rank2_vector2(m, y, z, n, ey, gz, f);
#endif
    default:
      return rank2_scalar(m, y, z, n, ey, gz, f);
  }
}

void two_term_update(spd_paths::Path path, double* row, const double* cz,
                     const double* cy, double a, double c, int count) {
  switch (usable(path)) {
#if TBX_HAVE_AVX
    case spd_paths::Path::avx512:
      return two_term_avx512(row, cz, cy, a, c, count);
    case spd_paths::Path::avx:
      return two_term_avx(row, cz, cy, a, c, count);
#endif
#if TBX_HAVE_VECTORS
    case spd_paths::Path::vector2:
      return two_term_vector2(row, cz, cy, a, c, count);
#endif
    default:
      return two_term_scalar(row, cz, cy, a, c, count);
  }
}

void rank2_symmetric_update(double* m, const double* y, const double* z, int n,
                            double ey, double gz, double f) {
  rank2_symmetric_update(spd_paths::best(), m, y, z, n, ey, gz, f);
}

void two_term_update(double* row, const double* cz, const double* cy, double a,
                     double c, int count) {
  two_term_update(spd_paths::best(), row, cz, cy, a, c, count);
}

}  // namespace trellbix
