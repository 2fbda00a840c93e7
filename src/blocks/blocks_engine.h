// The block search driver and the scoring of a block design: the two entry
// points of the block side, in plain C++. The host converts R values to
// these records and the results back to R lists.
#pragma once

#include <limits>
#include <vector>

#include "blocks/block_search.h"
#include "support/budget.h"
#include "support/limits.h"

namespace trellbix {

// Layout modes of the block search. The registered routine's mode 3 is the
// crossed engine's: the host sends it there and it never reaches the driver.
enum BlockMode : int {
  kPlainBlocks = 0,
  kResolvableBlocks = 1,
  kRowsWithinColumns = 2,
  kSegmentedBlocks = 4
};

struct BlocksEngineArgs {
  int v = 0;
  int r = 0;
  // One replication per treatment (v of them), plain layouts only; empty when
  // every treatment has r plots. Replications that are all equal are the
  // equireplicate call with that r, bit for bit.
  std::vector<int> replication;
  int b = 0;
  int searches = 0;
  int kicks = 0;
  int stall_limit = 0;
  SearchLimits limits;
  bool debug = false;
  std::vector<int> start;  // treatments 1 .. v, or empty for none
  int mode = kPlainBlocks;
  std::vector<int> column_of;   // mode 2, 0-based
  std::vector<int> block_of;    // mode 4, 0-based
  std::vector<int> segment_of;  // mode 4, 0-based
  // The treatment form may be used where it applies (a layout of complete
  // replicates with fewer treatments than blocks).
  bool allow_treatment_form = false;
  // How swept layouts scan their pairs (see SweepChoice).
  SweepChoice sweep = kSweepFull;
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
  StopReason stop_reason = kRunning;
  SearchCounters counters;
  int even_repairs = 0;
  bool debug = false;
  bool treatment_form = false;
};

// Validates the arguments (raising input errors), runs the searches under R's
// random state and measures the best design.
BlocksEngineResult run_blocks_engine(const BlocksEngineArgs& args);

struct BlockDesignScore {
  bool connected = false;  // false: the scores are undefined (NA)
  double d_efficiency = 0;
  double a_efficiency = 0;
};

// D- and A-efficiency of a block design given as treatments 1 .. v of every
// plot, its b blocks runs of consecutive plots (the first n mod b of them
// one plot larger), as a resolvable design lists its plots replicate by
// replicate, block by block.
BlockDesignScore score_block_design(
    int v, int r, int b, const std::vector<int>& design,
    double memory_limit = std::numeric_limits<double>::infinity());

// Estimated peak memory, in bytes, of a block search on a problem of these
// sizes: the information states the search keeps (its working state and the
// copy of its best one), the temporaries of a refresh with the inversion's
// scratch, and the layout and design vectors. mode and treatment_form as
// for the driver. Computed in double, so it never overflows.
double search_memory_bytes(int v, int r, int b, int mode, bool treatment_form);

// The same for scoring one design: one state and one refresh.
double score_memory_bytes(int v, int r, int b);

// search_memory_bytes() for the sizes, mode and treatment form of a call,
// as the driver estimates them before it builds anything; the host asks for
// it too, so that R can refuse a problem before it builds vectors of the
// problem's size.
double block_call_memory_bytes(const BlocksEngineArgs& args);

// Raises the size error of a block problem whose `need` bytes exceed
// `limit`.
void check_block_memory(double need, double limit);

}  // namespace trellbix
