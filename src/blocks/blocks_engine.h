// The block search driver and the scoring of resolvable designs: the two
// entry points of the block side, in plain C++. The host converts R values to
// these records and the results back to R lists.
#pragma once

#include <limits>
#include <variant>
#include <vector>

#include "crossed/crossed_engine.h"
#include "support/budget.h"

namespace trellbix {

// Layout modes of the block search.
enum BlockMode : int {
  kPlainBlocks = 0,
  kResolvableBlocks = 1,
  kRowsWithinColumns = 2,
  kCrossed = 3,
  kSegmentedBlocks = 4
};

struct BlocksEngineArgs {
  int v = 0;
  int r = 0;
  int b = 0;
  int searches = 0;
  int kicks = 0;
  int stall_limit = 0;
  double max_evaluations = 0;
  double time_limit = 0;
  bool debug = false;
  std::vector<int> start;  // treatments 1 .. v, or empty for none
  double work_cap = 0;
  int check_interval = 0;
  double evaluation_cost = 0;
  int mode = 0;
  std::vector<int> column_of;   // mode 2, 0-based
  std::vector<int> block_of;    // mode 4, 0-based
  std::vector<int> segment_of;  // mode 4, 0-based
  int options = 0;  // bit 0: treatment form where it applies; bit 1: strict
  // Bytes of memory the call may take, passed in by the host (the memory
  // the machine has available); a problem whose estimate exceeds it is
  // refused before anything is allocated.
  double memory_limit = std::numeric_limits<double>::infinity();
};

struct BlocksEngineResult {
  bool has_design = false;
  std::vector<int> treatments;  // n, 1-based; meaningful when has_design
  std::vector<int> blocks;      // n, 1-based
  bool measured = false;        // the final refresh succeeded
  double log_det = 0;
  double d_efficiency = 0;
  double a_efficiency = 0;
  double evaluations = 0;
  StopReason stop_reason = kRunning;
  int searches_done = 0;
  double refreshes = 0;
  double drift_events = 0;
  double repairs = 0;
  int even_repairs = 0;
  double work = 0;
  bool work_capped = false;
  bool debug = false;
  double debug_max_error = 0;
  bool treatment_form = false;
};

// What the driver answers: the block result, or in crossed mode the crossed
// engine's result, which the host reports as it is.
using BlocksEngineOutcome = std::variant<BlocksEngineResult, CrossedResult>;

// Validates the arguments (raising input errors), runs the searches under R's
// random state and measures the best design. Crossed mode is handed whole to
// the crossed engine after the mode and option checks.
BlocksEngineOutcome run_blocks_engine(const BlocksEngineArgs& args);

// The crossed engine's arguments from the driver's: the start and floor
// (carried in segment_of) designs made 0-based.
CrossedEngineArgs crossed_hand_off(const BlocksEngineArgs& args);

struct ResolvableScore {
  bool connected = false;  // false: the scores are undefined (NA)
  double d_efficiency = 0;
  double a_efficiency = 0;
};

// D- and A-efficiency of a resolvable design given as treatments 1 .. v of
// every plot, replicate by replicate, block by block.
ResolvableScore score_resolvable(
    int v, int r, int b, const std::vector<int>& start,
    double memory_limit = std::numeric_limits<double>::infinity());

// Estimated peak memory, in bytes, of a block search on a problem of these
// sizes: the information states the search keeps (its working state and the
// copy of its best one), the temporaries of a refresh with the inversion's
// scratch, and the layout and design vectors. mode and treatment_form as
// for the driver. Computed in double, so it never overflows.
double search_memory_bytes(int v, int r, int b, int mode, bool treatment_form);

// The same for scoring one design: one state and one refresh.
double score_memory_bytes(int v, int r, int b);

}  // namespace trellbix
