// Calls of the engines for the C++ tests and the FMA probe: the sizes, the
// layout and the search settings a test chooses, with no caps and the
// default cost of an evaluation; a test sets the rest (start, layout
// vectors, caps) on the record it gets.
#pragma once

#include <limits>
#include <vector>

#include "blocks/blocks_engine.h"
#include "crossed/crossed_engine.h"
#include "crossed_fixtures.h"
#include "support/limits.h"

namespace trellbix {
namespace test_args {

// No cap, no time limit, the default cost of an evaluation.
inline SearchLimits no_limits(int check_interval = 50) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  SearchLimits limits;
  limits.max_evaluations = kNone;
  limits.time_limit = kNone;
  limits.work_cap = kNone;
  limits.check_interval = check_interval;
  limits.evaluation_cost = 1;
  return limits;
}

inline BlocksEngineArgs engine_args(int v, int r, int b, int mode, int searches,
                                    int kicks, int stall_limit,
                                    int check_interval = 50) {
  BlocksEngineArgs args;
  args.v = v;
  args.r = r;
  args.b = b;
  args.mode = mode;
  args.searches = searches;
  args.kicks = kicks;
  args.stall_limit = stall_limit;
  args.limits = no_limits(check_interval);
  return args;
}

// The row-column engine on a nested grid from `start` (0-based), with 2
// kicks and a stall limit of 4.
inline CrossedEngineArgs crossed_args(const crossed_test::Grid& grid,
                                      const std::vector<int>& start,
                                      bool allow_treatment_form) {
  CrossedEngineArgs args;
  args.v = grid.v;
  args.r = grid.r;
  args.b = grid.b;
  args.block_of = grid.block_of;
  args.column_of = grid.column_of;
  args.start = start;
  args.kicks = 2;
  args.stall_limit = 4;
  args.limits = no_limits();
  args.allow_treatment_form = allow_treatment_form;
  return args;
}

}  // namespace test_args
}  // namespace trellbix
