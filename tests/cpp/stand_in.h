// Controls of the deterministic stand-in for R's services used by the C++
// tests and benchmarks.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/r_services.h"

namespace trellbix {
namespace stand_in {

// Restarts the stream of random_index() from a seed.
void seed(std::uint64_t value);
// Draws made since the last seed().
long draws();
// Calls of random_state_get() and random_state_put() since the last seed(),
// and the puts made when every get had already been matched.
long state_gets();
long state_puts();
long unmatched_puts();
// The n-th interrupt check from now finds an interrupt (n <= 0: never):
// check_user_interrupt() throws Interrupted, user_interrupted() returns true
// (the checks of both count together).
void interrupt_after(long n);
long interrupt_checks();

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// Progress displays: none unless turned on; when on, progress_start() hands
// out a display that records every call. show_progress() clears the log.
void show_progress(bool on);
struct ProgressLog {
  int starts = 0;
  int asked = 0;  // searches_asked of the last start
  ProgressMeasure measure = ProgressMeasure::kBlocks;  // of the last start
  int dones = 0;
  std::vector<SearchProgress> updates;
  SearchProgress last;  // handed over by the last progress_done()
};
const ProgressLog& progress_log();

// input_error() throws this.
struct InputError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

}  // namespace stand_in
}  // namespace trellbix
