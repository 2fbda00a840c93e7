// A call of the block driver for the C++ tests and the FMA probe: the sizes,
// the layout mode and the search settings a test chooses, with no caps and
// the default cost of an evaluation; a test sets the rest (start, layout
// vectors, caps) on the record it gets.
#pragma once

#include <limits>

#include "blocks/blocks_engine.h"

namespace trellbix {
namespace test_args {

inline BlocksEngineArgs engine_args(int v, int r, int b, int mode, int searches,
                                    int kicks, int stall_limit,
                                    int check_interval = 50) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  BlocksEngineArgs args;
  args.v = v;
  args.r = r;
  args.b = b;
  args.mode = mode;
  args.searches = searches;
  args.kicks = kicks;
  args.stall_limit = stall_limit;
  args.limits.max_evaluations = kNone;
  args.limits.time_limit = kNone;
  args.limits.work_cap = kNone;
  args.limits.check_interval = check_interval;
  args.limits.evaluation_cost = 1;
  return args;
}

}  // namespace test_args
}  // namespace trellbix
