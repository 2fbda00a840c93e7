// "Crossed" is this code's word for the row-column design of the R surface
// (R's tbx_row_column() and `row_column`, the help's "row-column design"):
// plots in rows and columns at once, every replicate a complete grid.
//
// The crossed (row-column) engine: a staged search for a design whose
// joint information (rows and columns) is as large as possible by the
// D-criterion while its rows alone stay at least as good as a floor design
// (or the start design).
//
// Stages: set-up (layout, start and floor checks, the two information
// states, the budget with its finish reserve), a repair stage when the start's
// joint information is rank-deficient, a search stage of row-swap passes and
// kicks, and a finish that picks the final design, tests it against the row
// floors and scores it afresh. The result is a plain record; the host turns it
// into R's list.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "crossed/crossed_search.h"
#include "support/limits.h"

namespace trellbix {

struct CrossedEngineArgs {
  int v = 0;
  int r = 0;
  int b = 0;
  std::vector<int> block_of;   // row block of each plot, 0-based
  std::vector<int> column_of;  // column of each plot, 0-based
  std::vector<int> start;      // start design, 0-based
  int kicks = 0;
  int stall_limit = 0;
  SearchLimits limits;
  bool debug = false;
  int variant = 0;
  bool allow_treatment_form = false;
  std::vector<int> floor_design;  // 0-based, or empty for none
  // One replication per treatment (v of them), or empty when every
  // treatment has r plots. A p-rep design: its plots form one field, a
  // complete grid of the row blocks and the columns, and the swaps never
  // put two plots of a treatment in one row or one column.
  std::vector<int> replication;
};

// Codes of the repair stage.
enum RepairStatus : int {
  kRepairNotNeeded = 0,
  kRepaired = 1,
  kRepairStopped = 2,  // the budget stopped before or during the repair
  kRepairFailed = 3
};

// Codes of the finish's row-floor test.
enum FloorFallback : int {
  kFloorsMet = 0,
  kFloorReplaced = 1,      // the final design failed the floors
  kRepairFailedFloors = 2  // the repaired design failed the floors
};

// Everything the engine reports, in plain values; an empty optional is R's NA.
struct CrossedResult {
  std::vector<int> treatments;  // n, 1-based
  std::vector<int> blocks;      // n, row block 1-based
  std::optional<double> log_det;
  std::optional<double> d_efficiency;
  std::optional<double> a_efficiency;
  StopReason stop_reason = kRunning;
  SearchCounters counters;  // work includes the finish's reserve
  CrossedStats stats;
  std::optional<double> floor_d;  // "stage1_row_d"
  std::optional<double> floor_a;  // "stage1_row_a"
  std::optional<double> row_d;
  std::optional<double> row_a;
  bool full_rank = false;
  std::optional<double> repair_log_det_start;
  std::optional<double> repair_log_det;
  int floor_fallback = 0;
  bool treatment_form = false;
  bool start_full_rank = false;
  std::optional<double> start_trace;
  double start_joint_d = 0;          // "stage1_joint_d"
  std::optional<double> floor_diag;  // "row_diag"
  bool end_alarm = false;
  double start_work = 0;
  double finish_charged = 0;
  double finish_work = 0;
  int repair_status = 0;
  double start_seconds = 0;
  double finish_seconds = 0;
};

// Raises input errors for a bad layout, start or floor design; otherwise
// always returns a full result, whatever stopped the search.
CrossedResult crossed_engine(const CrossedEngineArgs& args);

// Raises an input error unless the start holds one treatment per plot; the
// engine checks it after the layout, and a caller that must know the start's
// length sooner (before the memory check) checks it with the same words.
void check_crossed_start(int v, int r, std::size_t start_size);
// The same for a call, equireplicate or with replications of its own.
void check_crossed_start(const CrossedEngineArgs& args);

// Estimated peak memory, in bytes, of a crossed search, from the sizes alone
// before the layout is checked: the joint space (row blocks and columns) and
// the row space, their copies at the best optimum, a fresh joint space for a
// confirmation and the temporaries of its refresh (the matrix, the
// inversion's scratch and the copy a large inversion writes to). Column
// labels out of range are left out; the layout checks refuse them later.
double crossed_memory_bytes(const CrossedEngineArgs& args);

// The same from the sizes alone: v treatments, r replicates, b row blocks
// and `columns` column labels in all.
double crossed_memory_bytes(int v, int r, int b, double columns);

}  // namespace trellbix
