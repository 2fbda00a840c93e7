// Vector primitives of the blocked SPD kernels: the vector types of each
// instruction path and their loads, stores and splats. Kept apart so that
// the inner loops (spd_tiles.h) are written once over a vector type and only
// the instantiations (spd_paths.cc) know which types a machine has.
#pragma once

#include <cstring>

#if defined(__GNUC__) || defined(__clang__)
#define TBX_HAVE_VECTORS 1
#define TBX_INLINE inline __attribute__((always_inline))
#define TBX_UNROLL _Pragma("GCC unroll 16")
// (Not on Windows: gcc there cannot align the stack for spilled AVX
// registers.)
#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
#define TBX_HAVE_AVX 1
#define TBX_TARGET_AVX __attribute__((target("avx")))
#define TBX_TARGET_AVX512 __attribute__((target("avx512f")))
#endif
#else
#define TBX_INLINE inline
#define TBX_UNROLL
#endif

namespace trellbix {
namespace spd_detail {

// Vectors. The loads and stores go through memcpy (unaligned moves); a
// splat copies the value itself, so that the sign of a zero is kept.

#if TBX_HAVE_VECTORS
typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
typedef double Vec8 __attribute__((vector_size(64)));
#endif

template <class V>
struct Width {
  static constexpr int value = sizeof(V) / sizeof(double);
};

template <class V>
TBX_INLINE void load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof(V));
}
template <class V>
TBX_INLINE void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof(V));
}
TBX_INLINE void splat(double& v, double a) { v = a; }
#if TBX_HAVE_VECTORS
TBX_INLINE void splat(Vec2& v, double a) { v = Vec2{a, a}; }
TBX_INLINE void splat(Vec4& v, double a) { v = Vec4{a, a, a, a}; }
TBX_INLINE void splat(Vec8& v, double a) { v = Vec8{a, a, a, a, a, a, a, a}; }
#endif

}  // namespace spd_detail
}  // namespace trellbix
