// Conversion of .Call arguments into native values.
#pragma once

#include <vector>

#include "cpp11/R.hpp"

namespace trellbix {
namespace host {

// An int argument: an integer of length 1, a whole double of length 1, or an
// NA. A whole double outside the int range (or infinite) is refused like a
// fractional one rather than converted with undefined behaviour.
int as_int(SEXP x);
double as_double(SEXP x);
bool as_bool(SEXP x);
// A copy of an R integer vector; any other type is refused with the type
// message.
std::vector<int> as_int_vector(SEXP x);

}  // namespace host
}  // namespace trellbix
