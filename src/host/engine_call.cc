/*
 * Turns one decoded call into the argument struct of either the block driver or the crossed
 * engine, copying slots across and unpacking the option flags through shared helpers. Neither
 * builder looks at the mode or checks the flags, so check_codes has to run before them. The
 * crossed path also shifts its designs to 0-based and tests its memory estimate here, while the
 * block path hands its memory limit on in the arguments.
 */
#include "host/engine_call.h"

#include <climits>
#include <cstddef>

#include "support/memory.h"
#include "support/r_services.h"

namespace trellbix {
namespace host {

namespace {

SearchLimits call_limits(const EngineCall& call) {
  SearchLimits limits;
  limits.max_evaluations = call.max_evaluations;
  limits.work_cap = call.work_cap;
  limits.time_limit = call.time_limit;
  limits.check_interval = call.check_interval;
  limits.evaluation_cost = call.evaluation_cost;
  // The flags are independent bits: options 5 (4 + 1) keeps the best design on an interrupt and
  // allows the treatment form, but leaves the work cap soft.
  limits.strict = (call.options & 2) != 0;
  limits.keep_on_interrupt = (call.options & 4) != 0;
  return limits;
}

bool allows_treatment_form(const EngineCall& call) {
  return (call.options & 1) != 0;
}

// 1-based to 0-based. R's integer NA is the smallest int, which would overflow;
// it stays out of range so that the engine's own checks refuse it.
std::vector<int> less_one(const std::vector<int>& x) {
  // An empty vector stays empty, so "no start" survives the shift; an entry of 0 becomes -1.
  std::vector<int> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    out[i] = x[i] == INT_MIN ? INT_MIN : x[i] - 1;
  }
  return out;
}

}  // namespace

void check_codes(const EngineCall& call) {
  // The unsigned cast turns a negative code, R's NA included, into a huge value, so one comparison
  // refuses both ends of the range.
  if (static_cast<unsigned>(call.mode) > 4u) {
    input_error("`mode` must be 0, 1, 2, 3 or 4.");
  }
  if (static_cast<unsigned>(call.options) > 7u) {
    input_error("`options` must be a whole number from 0 to 7.");
  }
  if (static_cast<unsigned>(call.sweep) > 1u) {
    input_error("The sweep in `options` must be 0 (full) or 1 (focused).");
  }
}

BlocksEngineArgs blocks_engine_args(const EngineCall& call,
                                    double memory_limit) {
  BlocksEngineArgs args;
  args.v = call.v;
  args.r = call.r;
  args.replication = call.replication;
  args.b = call.b;
  args.searches = call.searches;
  args.kicks = call.kicks;
  args.stall_limit = call.stall_limit;
  args.limits = call_limits(call);
  args.debug = call.debug;
  // Passed on still 1-based, unlike the crossed start.
  args.start = call.start;
  args.mode = call.mode;
  args.column_of = call.column_of;
  args.block_of = call.block_of;
  args.segment_of = call.segment_of;
  args.allow_treatment_form = allows_treatment_form(call);
  // The cast checks nothing itself; it relies on check_codes having limited sweep to 0 or 1.
  args.sweep = static_cast<SweepChoice>(call.sweep);
  args.memory_limit = memory_limit;
  return args;
}

CrossedEngineArgs crossed_engine_args(const EngineCall& call,
                                      double memory_limit) {
  CrossedEngineArgs args;
  args.v = call.v;
  args.r = call.r;
  // `r` of length v: the replication of every treatment, a p-rep design.
  args.replication = call.replication;
  // The start goes in as given for the check, which can read only the sizes and replication set
  // above; the 0-based copy replaces it below.
  args.start = call.start;
  check_crossed_start(args);
  args.b = call.b;
  args.block_of = call.block_of;
  args.column_of = call.column_of;
  args.start = less_one(call.start);
  args.kicks = call.kicks;
  args.stall_limit = call.stall_limit;
  args.limits = call_limits(call);
  args.debug = call.debug;
  args.variant = call.searches;
  args.allow_treatment_form = allows_treatment_form(call);
  args.floor_design = less_one(call.segment_of);
  // Kept last because the estimate is taken from the filled arguments.
  check_crossed_memory(crossed_memory_bytes(args), memory_limit);
  return args;
}

void check_crossed_memory(double need, double limit) {
  check_memory(need, limit, "This row-column problem needs about ",
               " of memory for its information matrices, more than the ",
               " available.");
}

}  // namespace host
}  // namespace trellbix
