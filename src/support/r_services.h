// The few services of R that the engines need, as plain declarations.
//
// The package implements them on top of R (src/host/services_on_r.cc); the C++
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

// The same question without leaving: true when the user has interrupted
// (the interrupt is then spent), false otherwise. For a call that ends its
// search on an interrupt instead of leaving.
bool user_interrupted();

// Raise an input error with a fixed sentence. Never returns.
[[noreturn]] void input_error(const char* message);

// What a progress display shows of a running engine call.
struct SearchProgress {
  int searches_done = 0;   // searches finished
  int searches_asked = 0;  // searches the call will make if time allows
  // Best D-efficiency of the finished searches, from the searches' own
  // running log-determinant (the final measurement may differ in the last
  // digits); NaN while no search has finished with a design.
  double best_d_efficiency = 0;
  double elapsed_seconds = 0;  // on the budget's clock
};

// What the efficiency of an engine's searches measures: the blocks of a
// block layout, or the rows and columns together. One R call may run
// engines of both kinds (a row-column call lays its rows with block
// searches); its bar shows the best efficiency of the kind the call is
// about only.
enum class ProgressMeasure { kBlocks, kJoint };

// A progress display of one engine call, opaque to the engines: the package
// shows a console progress bar, the C++ tests a recording stand-in. In the
// package the display carries on the bar of the R call that runs the engine,
// so that every engine call of one R call draws on one bar.
// progress_start returns nullptr when no display is wanted (turned off, or R
// is not interactive); the other two do nothing with nullptr.
// progress_update is called only at the budget's check-ins, so it never runs
// in a hot loop; like check_user_interrupt it may leave with an exception
// (a user interrupt while R draws the bar). progress_done hands over the
// engine call's last progress, then closes and frees the display; it never
// throws, so it is safe on every way out of a call, an exception included.
struct ProgressDisplay;
ProgressDisplay* progress_start(int searches_asked, ProgressMeasure measure);
void progress_update(ProgressDisplay* display, const SearchProgress& progress);
void progress_done(ProgressDisplay* display,
                   const SearchProgress& progress) noexcept;

}  // namespace trellbix
