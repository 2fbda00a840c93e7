// The few services of R that the engines need, as plain declarations.
//
// The package implements them on top of R (src/host/r_services.cc); the C++
// tests and benchmarks link a deterministic stand-in instead. Nothing in the
// engines includes R or cpp11, so they build and run without R.
#pragma once

namespace trellbix {

// A whole number drawn uniformly from 0 .. k - 1, returned as a double
// (R's R_unif_index). The caller truncates it to an int.
double random_index(double k);

// Take R's random number state before the first draw of a call, and hand it
// back after the last one (GetRNGstate / PutRNGstate).
void random_state_get();
void random_state_put();

// Ask R whether the user has interrupted. An interrupt leaves as an exception
// that the engines never catch; the call boundary lets R's interrupt proceed
// once every native frame is gone.
void check_user_interrupt();

// Raise an input error with a fixed sentence. Never returns.
[[noreturn]] void input_error(const char* message);

}  // namespace trellbix
