#include "host/conversion.h"

#include <cmath>
#include <stdexcept>

#include "cpp11/as.hpp"
#include "cpp11/integers.hpp"

namespace trellbix {
namespace host {

int as_int(SEXP x) {
  if (Rf_isReal(x) && Rf_xlength(x) == 1) {
    const double d = REAL_ELT(x, 0);
    // INT_MIN is R's integer NA, so the smallest whole number accepted is
    // -INT_MAX.
    if (!ISNA(d) && !(d >= -2147483647.0 && d <= 2147483647.0)) {
      throw std::length_error("Expected single integer value");
    }
  }
  return cpp11::as_cpp<int>(x);
}

double as_double(SEXP x) { return cpp11::as_cpp<double>(x); }

bool as_bool(SEXP x) { return cpp11::as_cpp<bool>(x); }

std::vector<int> as_int_vector(SEXP x) {
  const cpp11::integers view(x);
  return std::vector<int>(view.begin(), view.end());
}

}  // namespace host
}  // namespace trellbix
