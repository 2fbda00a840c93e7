// The limits a search runs under and the counters it reports, shared by both
// engines: the block driver and the crossed engine take the same limits and
// hand back the same counters, which the host reports under the same names.
#pragma once

namespace trellbix {

// What one engine call may spend. A Budget is built from it; the searches
// read check_interval themselves.
struct SearchLimits {
  double max_evaluations = 0;  // counted evaluations before the search stops
  double work_cap = 0;         // work units (evaluations priced in) likewise
  double time_limit = 0;       // seconds on the budget's clock
  // Accepted swaps between two drift checks of an information state.
  int check_interval = 1;
  // Work units one counted evaluation costs against the work cap.
  double evaluation_cost = 0;
  // A strict budget refuses a step that would pass the work cap; a loose one
  // records it, then stops.
  bool strict = false;
  // A user interrupt ends the search as the time limit would, and the call
  // returns the best design so far; otherwise the interrupt leaves the call.
  bool keep_on_interrupt = false;
};

// What one engine call reports of its searches alike in both engines.
struct SearchCounters {
  double evaluations = 0;  // counted by the budget
  double work = 0;         // work units spent, evaluations priced in
  bool work_capped = false;
  int searches_done = 0;       // searches started
  double refreshes = 0;        // information states rebuilt from scratch
  double drift_events = 0;     // drift checks that called for a refresh
  double repairs = 0;          // disconnected designs repaired
  double debug_max_error = 0;  // with debug: largest drift seen
};

}  // namespace trellbix
