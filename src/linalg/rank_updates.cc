// The rank updates of rank_updates.h on each instruction path. Only
// vector multiplies and adds are used, one rounding each (see
// fp_contract.h), so an entry gets the same bits in a lane as in a scalar
// register.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "linalg/rank_updates.h"

#include <cstddef>
#include <vector>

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
  // Lanes per V, which is both the step of the vector loop and the bound that keeps its loads
  // inside the n entries.
  constexpr int kW = Width<V>::value;
  V vey, vgz, vf, vyi, vzi;
  splat(vey, ey);
  splat(vgz, gz);
  splat(vf, f);
  splat(vyi, yi);
  splat(vzi, zi);
  int j = 0;
  // Whole vectors only: with kW = 4 and n = 10 this covers j = 0 to 7 and leaves 8 and 9 to the
  // scalar loop below. A row shorter than kW goes entirely to that loop.
  for (; j + kW <= n; j += kW) {
    V yj, zj, m;
    load(yj, y + j);
    load(zj, z + j);
    load(m, row + j);
    // m is read and written through the reference, so it must be loaded before this call and
    // stored after it. The products with vey and vgz are formed here, per column, because
    // rank2_apply expects y_j ey and z_j gz already rounded.
    rank2_apply<V>(m, yj * vey, zj * vgz, yj, zj, vyi, vzi, vf);
    store(row + j, m);
  }
  for (; j < n; ++j) {
    // The remaining columns use the same expression and the same grouping of products as the
    // lanes, so the bits of an entry do not depend on which loop reaches it.
    rank2_apply<double>(row[j], y[j] * ey, z[j] * gz, y[j], z[j], yi, zi, f);
  }
}

// Computes both triangles instead of mirroring one. Entry (i, j) rounds y_j ey first while entry
// (j, i) rounds y_i ey first, so the two can differ in the last bit, and copying one onto the
// other could change results. y and z must not lie inside m, since rows written early would then
// alter the inputs of later ones.
template <class V>
TBX_INLINE void rank2_all(double* m, const double* y, const double* z, int n,
                          double ey, double gz, double f) {
  for (int i = 0; i < n; ++i) {
    // The offset is widened before multiplying: at n = 50000 and i = 49999 it is 2499950000, which
    // a 32-bit int cannot hold.
    rank2_row<V>(m + static_cast<std::size_t>(i) * static_cast<std::size_t>(n),
                 y, z, n, ey, gz, f, y[i], z[i]);
  }
}

// Row i of `count` pending updates, in place. Each chunk of the row is
// loaded once and the updates are added to it in order, so that an entry
// goes through the same roundings as under one update after the other;
// the vectors y and z of the updates are read from the second-level cache.
template <class V>
TBX_INLINE void rank2_multi_row(double* row, int i, const double* ys,
                                const double* zs, int n, const double* ey,
                                const double* gz, const double* f, int count) {
  constexpr int kW = Width<V>::value;
  const std::size_t stride = static_cast<std::size_t>(n);
  int j = 0;
  // The chunk stays in m across the whole inner loop, so three pending updates cost one load and
  // one store of the row instead of three. With count = 0 the values are written back as they
  // were.
  for (; j + kW <= n; j += kW) {
    V m;
    load(m, row + j);
    // Updates must run from 0 upwards. Each addition to m rounds, so another order could give
    // other bits than the updates applied singly.
    for (int u = 0; u < count; ++u) {
      const double* y = ys + static_cast<std::size_t>(u) * stride;
      const double* z = zs + static_cast<std::size_t>(u) * stride;
      V yj, zj, vey, vgz, vf, vyi, vzi;
      load(yj, y + j);
      load(zj, z + j);
      splat(vey, ey[u]);
      splat(vgz, gz[u]);
      splat(vf, f[u]);
      // i serves only to pick y_i and z_i here. row is not offset by it and points at the first of
      // the n entries, so it may be a separate copy of row i.
      splat(vyi, y[i]);
      splat(vzi, z[i]);
      rank2_apply<V>(m, yj * vey, zj * vgz, yj, zj, vyi, vzi, vf);
    }
    store(row + j, m);
  }
  for (; j < n; ++j) {
    // The scalar tail follows the same scheme: one entry is held in a local, takes the updates in
    // order and is written back once.
    double m = row[j];
    for (int u = 0; u < count; ++u) {
      const double* y = ys + static_cast<std::size_t>(u) * stride;
      const double* z = zs + static_cast<std::size_t>(u) * stride;
      const double yi = y[i];
      const double zi = z[i];
      rank2_apply<double>(m, y[j] * ey[u], z[j] * gz[u], y[j], z[j], yi, zi,
                          f[u]);
    }
    row[j] = m;
  }
}

// Rows i0 .. i0 + R - 1 of `count` pending updates, in place, with the
// products y_j ey and z_j gz of every update taken beforehand (rows of yey
// and zgz, n apart: the same products the one-update loop forms, so the
// same bits). The rows are worked through in tiles of kTile columns, and
// within a tile update after update, each over the R rows: the R row
// tiles and the update's four tiles of y, z, yey, zgz stay in the
// first-level cache, and each entry still takes the updates in order.
constexpr int kTile = 256;

// One chunk of one row under one update (rank2_apply), with y_j ey and
// z_j gz taken beforehand.
template <class V>
TBX_INLINE void multi_chunk(double* row, const V& aj, const V& cj, const V& yj,
                            const V& zj, const V& vyi, const V& vzi,
                            const V& vf) {
  // The chunk goes back to memory after each update, unlike in rank2_multi_row, where it stays in
  // a register. The next update of the same tile reloads it, which is why the tile has to be small
  // enough to stay cached.
  V m;
  load(m, row);
  rank2_apply<V>(m, aj, cj, yj, zj, vyi, vzi, vf);
  store(row, m);
}

// R must be from 1 to 4, because the vector loop names four rows at most while the scalar tail
// runs over R. The caller also keeps i0 + R <= n, as y, z and m are indexed up to row i0 + R - 1.
template <class V, int R>
TBX_INLINE void rank2_multi_rows(double* m, int i0, const double* ys,
                                 const double* zs, const double* yey,
                                 const double* zgz, int n, const double* f,
                                 int count) {
  constexpr int kW = Width<V>::value;
  const std::size_t stride = static_cast<std::size_t>(n);
  double* rows[R];
  for (int r = 0; r < R; ++r) {
    rows[r] = m + static_cast<std::size_t>(i0 + r) * stride;
  }
  // With n = 605 the tiles are columns 0 to 255, 256 to 511 and 512 to 604. A tile of one row is 2
  // kB, so four rows and the four input tiles take 16 kB.
  for (int j0 = 0; j0 < n; j0 += kTile) {
    const int j1 = j0 + kTile < n ? j0 + kTile : n;
    // Running all updates on one tile before moving on keeps the order per entry, since tiles
    // share no columns and no entry depends on another entry of m.
    for (int u = 0; u < count; ++u) {
      const std::size_t off = static_cast<std::size_t>(u) * stride;
      const double* y = ys + off;
      const double* z = zs + off;
      const double* a = yey + off;
      const double* c = zgz + off;
      V vf, vy0, vy1, vy2, vy3, vz0, vz1, vz2, vz3;
      splat(vf, f[u]);
      // Rows past R repeat the last row's values and are never written.
      splat(vy0, y[i0]);
      splat(vz0, z[i0]);
      // For R = 1 the offset is 0 and y[i0] is simply read again. Without the condition, the last
      // row, i0 = n - 1, would read y[n], past the end of this update's vector.
      splat(vy1, y[i0 + (R > 1 ? 1 : 0)]);
      splat(vz1, z[i0 + (R > 1 ? 1 : 0)]);
      splat(vy2, y[i0 + (R > 2 ? 2 : 0)]);
      splat(vz2, z[i0 + (R > 2 ? 2 : 0)]);
      splat(vy3, y[i0 + (R > 3 ? 3 : 0)]);
      splat(vz3, z[i0 + (R > 3 ? 3 : 0)]);
      int j = j0;
      // kTile is a multiple of 2, 4 and 8, so at these widths only the last tile can leave a tail:
      // for n = 605 and kW = 8 it has 93 columns, of which 88 go here and 5 to the loop below.
      for (; j + kW <= j1; j += kW) {
        V yj, zj, aj, cj;
        load(yj, y + j);
        load(zj, z + j);
        load(aj, a + j);
        load(cj, c + j);
        multi_chunk(rows[0] + j, aj, cj, yj, zj, vy0, vz0, vf);
        // R is known at compile time, and for R = 1 the array rows has a single element, so these
        // guards keep rows[1] to rows[3] from being used.
        if (R > 1) multi_chunk(rows[1] + j, aj, cj, yj, zj, vy1, vz1, vf);
        if (R > 2) multi_chunk(rows[2] + j, aj, cj, yj, zj, vy2, vz2, vf);
        if (R > 3) multi_chunk(rows[3] + j, aj, cj, yj, zj, vy3, vz3, vf);
      }
      for (; j < j1; ++j) {
        for (int r = 0; r < R; ++r) {
          const double yi = y[i0 + r];
          const double zi = z[i0 + r];
          rank2_apply<double>(rows[r][j], a[j], c[j], y[j], z[j], yi, zi, f[u]);
        }
      }
    }
  }
}

// Both work arrays are allocated before m is first written, so a failed allocation leaves m as it
// was. count must not be negative, as it is converted to an unsigned size; with count = 0 the
// arrays are empty and m does not change.
template <class V>
TBX_INLINE void rank2_multi_all(double* m, const double* ys, const double* zs,
                                int n, const double* ey, const double* gz,
                                const double* f, int count) {
  const std::size_t stride = static_cast<std::size_t>(n);
  std::vector<double> yey(static_cast<std::size_t>(count) * stride);
  std::vector<double> zgz(static_cast<std::size_t>(count) * stride);
  for (int u = 0; u < count; ++u) {
    const std::size_t off = static_cast<std::size_t>(u) * stride;
    for (int j = 0; j < n; ++j) {
      // Taking these products once saves repeating them for each group of rows. The operands are
      // those of rank2_row and the product is rounded once here too, so the bits agree.
      yey[off + j] = ys[off + j] * ey[u];
      zgz[off + j] = zs[off + j] * gz[u];
    }
  }
  constexpr int kRows = 4;
  int i = 0;
  // For n = 10, rows 0 to 3 and 4 to 7 go in groups, then rows 8 and 9 one at a time. Grouping
  // affects speed only, as no row reads another.
  for (; i + kRows <= n; i += kRows) {
    rank2_multi_rows<V, kRows>(m, i, ys, zs, yey.data(), zgz.data(), n, f,
                               count);
  }
  for (; i < n; ++i) {
    rank2_multi_rows<V, 1>(m, i, ys, zs, yey.data(), zgz.data(), n, f, count);
  }
}

// cz and cy must not overlap row at a shifted position: how many old values are read before a
// store depends on kW, so the result would then vary with the path.
template <class V>
TBX_INLINE void two_term(double* row, const double* cz, const double* cy,
                         double a, double c, int count) {
  constexpr int kW = Width<V>::value;
  V va, vc;
  splat(va, a);
  splat(vc, c);
  int i = 0;
  // Two vectors per pass, with no single-vector step after it: for kW = 4 and count = 11, one pass
  // takes 8 entries and the scalar loop takes 3.
  for (; i + 2 * kW <= count; i += 2 * kW) {
    V z0, z1, y0, y1, r0, r1;
    load(z0, cz + i);
    load(z1, cz + i + kW);
    load(y0, cy + i);
    load(y1, cy + i + kW);
    load(r0, row + i);
    load(r1, row + i + kW);
    // The two products are summed before the old value is added. Regrouping would change the
    // rounding, and the scalar tail must keep the same parentheses.
    store(row + i, (va * z0 + vc * y0) + r0);
    store(row + i + kW, (va * z1 + vc * y1) + r1);
  }
  for (; i < count; ++i) row[i] = (a * cz[i] + c * cy[i]) + row[i];
}

void rank2_scalar(double* m, const double* y, const double* z, int n, double ey,
                  double gz, double f) {
  // With double as the vector type the same template serves as the scalar path, so a change to the
  // loops reaches all paths together.
  rank2_all<double>(m, y, z, n, ey, gz, f);
}
void multi_scalar(double* m, const double* ys, const double* zs, int n,
                  const double* ey, const double* gz, const double* f,
                  int count) {
  rank2_multi_all<double>(m, ys, zs, n, ey, gz, f, count);
}
void multi_row_scalar(double* row, int i, const double* ys, const double* zs,
                      int n, const double* ey, const double* gz,
                      const double* f, int count) {
  rank2_multi_row<double>(row, i, ys, zs, n, ey, gz, f, count);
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
void multi_vector2(double* m, const double* ys, const double* zs, int n,
                   const double* ey, const double* gz, const double* f,
                   int count) {
  rank2_multi_all<spd_detail::Vec2>(m, ys, zs, n, ey, gz, f, count);
}
void multi_row_vector2(double* row, int i, const double* ys, const double* zs,
                       int n, const double* ey, const double* gz,
                       const double* f, int count) {
  rank2_multi_row<spd_detail::Vec2>(row, i, ys, zs, n, ey, gz, f, count);
}
void two_term_vector2(double* row, const double* cz, const double* cy, double a,
                      double c, int count) {
  two_term<spd_detail::Vec2>(row, cz, cy, a, c, count);
}
#endif

#if TBX_HAVE_AVX
// To be called only after usable() has confirmed the path, since a processor without AVX cannot
// execute these instructions. The same holds for the other AVX and AVX-512 wrappers below.
TBX_TARGET_AVX void rank2_avx(double* m, const double* y, const double* z,
                              int n, double ey, double gz, double f) {
  rank2_all<spd_detail::Vec4>(m, y, z, n, ey, gz, f);
}
TBX_TARGET_AVX void multi_avx(double* m, const double* ys, const double* zs,
                              int n, const double* ey, const double* gz,
                              const double* f, int count) {
  rank2_multi_all<spd_detail::Vec4>(m, ys, zs, n, ey, gz, f, count);
}
TBX_TARGET_AVX void multi_row_avx(double* row, int i, const double* ys,
                                  const double* zs, int n, const double* ey,
                                  const double* gz, const double* f,
                                  int count) {
  rank2_multi_row<spd_detail::Vec4>(row, i, ys, zs, n, ey, gz, f, count);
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
TBX_TARGET_AVX512 void multi_avx512(double* m, const double* ys,
                                    const double* zs, int n, const double* ey,
                                    const double* gz, const double* f,
                                    int count) {
  rank2_multi_all<spd_detail::Vec8>(m, ys, zs, n, ey, gz, f, count);
}
TBX_TARGET_AVX512 void multi_row_avx512(double* row, int i, const double* ys,
                                        const double* zs, int n,
                                        const double* ey, const double* gz,
                                        const double* f, int count) {
  rank2_multi_row<spd_detail::Vec8>(row, i, ys, zs, n, ey, gz, f, count);
}
TBX_TARGET_AVX512 void two_term_avx512(double* row, const double* cz,
                                       const double* cy, double a, double c,
                                       int count) {
  two_term<spd_detail::Vec8>(row, cz, cy, a, c, count);
}
#endif

// Turns a path the processor cannot run into the scalar one. The dispatchers below switch on this
// result, never on the path as requested.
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
    // Takes the scalar path and also any path whose case is compiled out by the macros above, so
    // the switch always performs the update.
    default:
      return rank2_scalar(m, y, z, n, ey, gz, f);
  }
}

void rank2_symmetric_updates(spd_paths::Path path, double* m, const double* ys,
                             const double* zs, int n, const double* ey,
                             const double* gz, const double* f, int count) {
  switch (usable(path)) {
#if TBX_HAVE_AVX
    case spd_paths::Path::avx512:
      return multi_avx512(m, ys, zs, n, ey, gz, f, count);
    case spd_paths::Path::avx:
      return multi_avx(m, ys, zs, n, ey, gz, f, count);
#endif
#if TBX_HAVE_VECTORS
    case spd_paths::Path::vector2:
      return multi_vector2(m, ys, zs, n, ey, gz, f, count);
#endif
    default:
      return multi_scalar(m, ys, zs, n, ey, gz, f, count);
  }
}

// Gives the bits of row i, not of column i, because y_j ey is rounded before the product with y_i.
// row must hold the values from before update 0, or updates would be applied twice.
void rank2_updates_row(spd_paths::Path path, double* row, int i,
                       const double* ys, const double* zs, int n,
                       const double* ey, const double* gz, const double* f,
                       int count) {
  switch (usable(path)) {
#if TBX_HAVE_AVX
    case spd_paths::Path::avx512:
      return multi_row_avx512(row, i, ys, zs, n, ey, gz, f, count);
    case spd_paths::Path::avx:
      return multi_row_avx(row, i, ys, zs, n, ey, gz, f, count);
#endif
#if TBX_HAVE_VECTORS
    case spd_paths::Path::vector2:
      return multi_row_vector2(row, i, ys, zs, n, ey, gz, f, count);
#endif
    default:
      return multi_row_scalar(row, i, ys, zs, n, ey, gz, f, count);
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
  // The leading Path argument selects the overload above, so this does not call itself. Since the
  // paths agree bit for bit, results from this form and from a chosen path can be mixed freely.
  rank2_symmetric_update(spd_paths::best(), m, y, z, n, ey, gz, f);
}

void rank2_symmetric_updates(double* m, const double* ys, const double* zs,
                             int n, const double* ey, const double* gz,
                             const double* f, int count) {
  rank2_symmetric_updates(spd_paths::best(), m, ys, zs, n, ey, gz, f, count);
}

void rank2_updates_row(double* row, int i, const double* ys, const double* zs,
                       int n, const double* ey, const double* gz,
                       const double* f, int count) {
  // Uses the same rank2_apply as the full update, so a row read early matches the row of m once
  // rank2_symmetric_updates has run with the same arguments.
  rank2_updates_row(spd_paths::best(), row, i, ys, zs, n, ey, gz, f, count);
}

void two_term_update(double* row, const double* cz, const double* cy, double a,
                     double c, int count) {
  two_term_update(spd_paths::best(), row, cz, cy, a, c, count);
}

}  // namespace trellbix
