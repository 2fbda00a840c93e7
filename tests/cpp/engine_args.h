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
  BlocksEngineArgs a;
  a.v = v;
  a.r = r;
  a.b = b;
  a.mode = mode;
  a.searches = searches;
  a.kicks = kicks;
  a.stall_limit = stall_limit;
  a.max_evaluations = kNone;
  a.time_limit = kNone;
  a.work_cap = kNone;
  a.check_interval = check_interval;
  a.evaluation_cost = 1;
  return a;
}

}  // namespace test_args
}  // namespace trellbix
