// Internal interface of the SPD kernels: the same kernels on a chosen
// instruction path, for the tests (every path must give the bits of the
// plain kernels) and the benchmark. Callers outside src/linalg use spd.h.
#pragma once

#include <vector>

#include "linalg/spd.h"

namespace trellbix {
namespace spd_paths {

// How the eight lanes of dot8 and the independent sums of the blocked loops
// map onto the machine: one double at a time, two-wide vectors (SSE2 on
// x86-64, NEON on arm64), four-wide AVX vectors or eight-wide AVX-512
// vectors (x86 only, chosen at run time when the processor and the operating
// system support them). Every path gives the same bits.
enum class Path { scalar, vector2, avx, avx512 };

bool available(Path path);
Path best();

// Work, in multiply-adds, between two calls of a KernelCheck.
constexpr double kCheckWork = 3.0e7;

bool inverse8(Path path, std::vector<double>& a, int n, double& log_det,
              const KernelCheck* check, double check_work = kCheckWork);
bool inverse(Path path, std::vector<double>& a, int n, double& log_det,
             const KernelCheck* check, double check_work = kCheckWork);
bool cholesky8(Path path, const std::vector<double>& a, int n, double& log_det,
               const KernelCheck* check, double check_work = kCheckWork);
bool cholesky(Path path, double* a, int n, const KernelCheck* check,
              double check_work = kCheckWork);

}  // namespace spd_paths
}  // namespace trellbix
