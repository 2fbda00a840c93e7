// The plain SPD kernels: one sum at a time, in the loop order that defines
// every result. The fast kernels of spd.h must equal them bit for bit; the
// tests and the benchmark compare against these.
#pragma once

#include <vector>

namespace trellbix {
namespace reference {

bool spd_inverse8(std::vector<double>& a, int n, double& log_det);
bool spd_inverse(std::vector<double>& a, int n, double& log_det);
bool spd_cholesky8(const std::vector<double>& a, int n, double& log_det);
bool spd_cholesky(double* a, int n);

}  // namespace reference
}  // namespace trellbix
