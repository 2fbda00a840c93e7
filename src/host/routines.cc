// The .Call routines: convert the arguments (last to first, explicitly, so
// that with several bad arguments the error names the last one whatever the
// compiler's evaluation order), call the engines, and hand back R values.
// BEGIN_CPP11 / END_CPP11 turn every failure into an R error raised after the
// native frames are gone: R's own errors and interrupts continue as R raised
// them, standard exceptions become errors without a call.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "blocks/blocks_engine.h"
#include "cpp11/declarations.hpp"
#include "cpp11/doubles.hpp"
#include "cpp11/external_pointer.hpp"
#include "cpp11/integers.hpp"
#include "cpp11/list.hpp"
#include "cpp11/named_arg.hpp"
#include "host/conversion.h"
#include "support/r_services.h"
#include "support/random_stream.h"

namespace trellbix {
namespace host {

namespace {

SEXP int_or_na(bool ok, int value) {
  return Rf_ScalarInteger(ok ? value : NA_INTEGER);
}

SEXP double_or_na(bool ok, double value) {
  return Rf_ScalarReal(ok ? value : NA_REAL);
}

// The memory the machine can give a call without swapping, in bytes: Linux's
// MemAvailable, else the free physical pages where the system reports them,
// else no limit. The engines take it as a plain number.
double available_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.compare(0, 13, "MemAvailable:") != 0) continue;
    std::istringstream fields(line.substr(13));
    double kilobytes = 0;
    if (fields >> kilobytes) return kilobytes * 1024;
  }
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    return static_cast<double>(pages) * static_cast<double>(page_size);
  }
#endif
  return std::numeric_limits<double>::infinity();
}

// The tag that marks an external pointer as one of our streams. Any other
// external pointer (another package's, or a registered routine's address
// with the class pasted on) is refused before its address is read.
SEXP stream_tag() {
  static SEXP tag = Rf_install("trellbix_stream");
  return tag;
}

// Draws between two interrupt polls of a long draw.
constexpr R_xlen_t kDrawsBetweenPolls = 1000000;

SEXP blocks_engine_list(const BlocksEngineResult& res) {
  const R_xlen_t n = static_cast<R_xlen_t>(res.blocks.size());
  cpp11::writable::integers treatments(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    treatments[i] = res.has_design ? res.treatments[static_cast<std::size_t>(i)]
                                   : NA_INTEGER;
  }
  cpp11::writable::integers blocks(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    blocks[i] = res.blocks[static_cast<std::size_t>(i)];
  }
  using cpp11::literals::operator""_nm;
  cpp11::writable::list out({
      "treatments"_nm = treatments,
      "blocks"_nm = blocks,
      "log_det"_nm = double_or_na(res.measured, res.log_det),
      "d_efficiency"_nm = double_or_na(res.measured, res.d_efficiency),
      "a_efficiency"_nm = double_or_na(
          res.measured && !std::isnan(res.a_efficiency), res.a_efficiency),
      "evaluations"_nm = Rf_ScalarReal(res.evaluations),
      "stop_reason"_nm = int_or_na(true, static_cast<int>(res.stop_reason)),
      "searches_done"_nm = int_or_na(true, res.searches_done),
      "refreshes"_nm = Rf_ScalarReal(res.refreshes),
      "drift_events"_nm = Rf_ScalarReal(res.drift_events),
      "repairs"_nm = Rf_ScalarReal(res.repairs),
      "even_repairs"_nm = int_or_na(true, res.even_repairs),
      "work"_nm = Rf_ScalarReal(res.work),
      "work_capped"_nm = Rf_ScalarLogical(res.work_capped ? TRUE : FALSE),
      "debug_max_error"_nm = double_or_na(res.debug, res.debug_max_error),
      "treatment_form"_nm = Rf_ScalarLogical(res.treatment_form ? TRUE : FALSE),
  });
  return out;
}

SEXP optional_double(const std::optional<double>& value) {
  return Rf_ScalarReal(value ? *value : NA_REAL);
}

SEXP logical(bool value) { return Rf_ScalarLogical(value ? TRUE : FALSE); }

cpp11::writable::integers integer_vector(const std::vector<int>& x) {
  const R_xlen_t n = static_cast<R_xlen_t>(x.size());
  cpp11::writable::integers out(n);
  for (R_xlen_t i = 0; i < n; ++i) out[i] = x[static_cast<std::size_t>(i)];
  return out;
}

// The crossed engine's 55 values. The first fifteen names are those of the
// block list, so code that reads a search record reads both.
SEXP crossed_engine_list(const CrossedResult& res) {
  const CrossedStats& st = res.stats;
  const bool dbg = st.debug;
  using cpp11::literals::operator""_nm;
  cpp11::writable::list out({
      "treatments"_nm = integer_vector(res.treatments),
      "blocks"_nm = integer_vector(res.blocks),
      "log_det"_nm = optional_double(res.log_det),
      "d_efficiency"_nm = optional_double(res.d_efficiency),
      "a_efficiency"_nm = optional_double(res.a_efficiency),
      "evaluations"_nm = Rf_ScalarReal(res.evaluations),
      "stop_reason"_nm = Rf_ScalarInteger(res.stop_reason),
      "searches_done"_nm = Rf_ScalarInteger(res.searches_done),
      "refreshes"_nm = Rf_ScalarReal(st.refreshes),
      "drift_events"_nm = Rf_ScalarReal(st.drift_events),
      "repairs"_nm = Rf_ScalarReal(0),
      "even_repairs"_nm = Rf_ScalarInteger(0),
      "work"_nm = Rf_ScalarReal(res.work),
      "work_capped"_nm = logical(res.work_capped),
      "debug_max_error"_nm = double_or_na(dbg, st.debug_max_error),
      "debug_bound"_nm = double_or_na(dbg, st.debug_bound),
      "debug_false_accepts"_nm = double_or_na(dbg, st.debug_false_accepts),
      "debug_state"_nm = double_or_na(dbg, st.debug_state),
      "debug_false_records"_nm = double_or_na(dbg, st.debug_false_records),
      "debug_optimum_drift"_nm = double_or_na(dbg, st.debug_optimum_drift),
      "stage1_row_d"_nm = optional_double(res.floor_d),
      "stage1_row_a"_nm = optional_double(res.floor_a),
      "row_d"_nm = optional_double(res.row_d),
      "row_a"_nm = optional_double(res.row_a),
      "joint_d"_nm = optional_double(res.d_efficiency),
      "joint_a"_nm = optional_double(res.a_efficiency),
      "joint_log_det"_nm = optional_double(res.log_det),
      "full_rank"_nm = logical(res.full_rank),
      "repair_swaps"_nm = Rf_ScalarReal(st.repair_swaps),
      "repair_evaluations"_nm = Rf_ScalarReal(st.repair_evaluations),
      "repair_log_det_start"_nm = optional_double(res.repair_log_det_start),
      "repair_log_det"_nm = optional_double(res.repair_log_det),
      "repair_score_error"_nm = Rf_ScalarReal(st.repair_score_error),
      "floor_fallback"_nm = Rf_ScalarInteger(res.floor_fallback),
      "treatment_form"_nm = logical(res.treatment_form),
      "start_full_rank"_nm = logical(res.start_full_rank),
      "start_trace"_nm = optional_double(res.start_trace),
      "accepted"_nm = Rf_ScalarReal(st.accepted),
      "stage1_joint_d"_nm = Rf_ScalarReal(res.start_joint_d),
      "row_swaps"_nm = Rf_ScalarReal(st.row_swaps),
      "row_confirmations"_nm = Rf_ScalarReal(st.row_confirmations),
      "row_checkpoints"_nm = Rf_ScalarReal(st.row_checkpoints),
      "row_rollbacks"_nm = Rf_ScalarReal(st.row_rollbacks),
      "row_drift_ld"_nm = Rf_ScalarReal(st.row_drift_ld),
      "row_drift_sum"_nm = Rf_ScalarReal(st.row_drift_sum),
      "row_diag"_nm = optional_double(res.floor_diag),
      "scoring_joint"_nm = Rf_ScalarReal(st.scoring_joint),
      "scoring_row"_nm = Rf_ScalarReal(st.scoring_row),
      "end_alarm"_nm = logical(res.end_alarm),
      "start_work"_nm = Rf_ScalarReal(res.start_work),
      "finish_charged"_nm = Rf_ScalarReal(res.finish_charged),
      "finish_work"_nm = Rf_ScalarReal(res.finish_work),
      "repair_status"_nm = Rf_ScalarInteger(res.repair_status),
      "start_seconds"_nm = Rf_ScalarReal(res.start_seconds),
      "finish_seconds"_nm = Rf_ScalarReal(res.finish_seconds),
  });
  return out;
}

}  // namespace

SEXP blocks_engine_cpp(BlocksEngineArgs args) {
  args.memory_limit = available_memory_bytes();
  BlocksEngineOutcome outcome = run_blocks_engine(args);
  if (const CrossedResult* crossed = std::get_if<CrossedResult>(&outcome)) {
    return crossed_engine_list(*crossed);
  }
  return blocks_engine_list(std::get<BlocksEngineResult>(outcome));
}

SEXP resolvable_score_cpp(int v, int r, int b, const std::vector<int>& start) {
  const ResolvableScore score =
      score_resolvable(v, r, b, start, available_memory_bytes());
  cpp11::writable::doubles out(static_cast<R_xlen_t>(2));
  out[0] = score.connected ? score.d_efficiency : NA_REAL;
  out[1] = score.connected ? score.a_efficiency : NA_REAL;
  return out;
}

SEXP simulation_rng_cpp(int seed) {
  cpp11::external_pointer<SimulationStream> stream(
      new SimulationStream(make_stream(seed)));
  SEXP pointer = stream;
  R_SetExternalPtrTag(pointer, stream_tag());
  return stream;
}

SEXP simulation_uniforms_cpp(SEXP stream_sexp, int n) {
  // The type first (with the conversion's own message), then the tag: only
  // then is the address known to be a stream's. A stream restored from a
  // saved workspace keeps its tag and has a null address.
  cpp11::external_pointer<SimulationStream> stream(stream_sexp);
  if (R_ExternalPtrTag(stream_sexp) != stream_tag()) {
    cpp11::stop("`stream` must be a stream made by tbx_stream().");
  }
  cpp11::writable::doubles out(static_cast<R_xlen_t>(n));
  if (n <= 0) return out;
  // operator* refuses a cleared pointer (a collected stream, or one
  // restored from a saved workspace) with bad_weak_ptr.
  SimulationStream& engine = *stream;
  // An interrupt leaves the stream where it was, as if no draw was made.
  const SimulationStream before = engine;
  try {
    for (R_xlen_t first = 0; first < n; first += kDrawsBetweenPolls) {
      if (first > 0) check_user_interrupt();
      const R_xlen_t last = std::min<R_xlen_t>(n, first + kDrawsBetweenPolls);
      for (R_xlen_t i = first; i < last; ++i) out[i] = next_uniform(engine);
    }
  } catch (...) {
    engine = before;
    throw;
  }
  return out;
}

}  // namespace host
}  // namespace trellbix

extern "C" SEXP _Trellbix_blocks_engine_cpp(
    SEXP v, SEXP r, SEXP b, SEXP searches, SEXP kicks, SEXP stall_limit,
    SEXP max_evaluations, SEXP time_limit, SEXP debug, SEXP start,
    SEXP work_cap, SEXP check_interval, SEXP evaluation_cost, SEXP mode,
    SEXP column_of, SEXP block_of, SEXP segment_of, SEXP options) {
  BEGIN_CPP11
  using namespace trellbix::host;
  trellbix::BlocksEngineArgs a;
  a.options = as_int(options);
  a.segment_of = as_int_vector(segment_of);
  a.block_of = as_int_vector(block_of);
  a.column_of = as_int_vector(column_of);
  a.mode = as_int(mode);
  a.evaluation_cost = as_double(evaluation_cost);
  a.check_interval = as_int(check_interval);
  a.work_cap = as_double(work_cap);
  a.start = as_int_vector(start);
  a.debug = as_bool(debug);
  a.time_limit = as_double(time_limit);
  a.max_evaluations = as_double(max_evaluations);
  a.stall_limit = as_int(stall_limit);
  a.kicks = as_int(kicks);
  a.searches = as_int(searches);
  a.b = as_int(b);
  a.r = as_int(r);
  a.v = as_int(v);
  return blocks_engine_cpp(std::move(a));
  END_CPP11
}

extern "C" SEXP _Trellbix_resolvable_score_cpp(SEXP v, SEXP r, SEXP b,
                                               SEXP start) {
  BEGIN_CPP11
  using namespace trellbix::host;
  const std::vector<int> start_ = as_int_vector(start);
  const int b_ = as_int(b);
  const int r_ = as_int(r);
  const int v_ = as_int(v);
  return resolvable_score_cpp(v_, r_, b_, start_);
  END_CPP11
}

extern "C" SEXP _Trellbix_simulation_rng_cpp(SEXP seed) {
  BEGIN_CPP11
  const int seed_ = trellbix::host::as_int(seed);
  return trellbix::host::simulation_rng_cpp(seed_);
  END_CPP11
}

extern "C" SEXP _Trellbix_simulation_uniforms_cpp(SEXP stream, SEXP n) {
  BEGIN_CPP11
  const int n_ = trellbix::host::as_int(n);
  return trellbix::host::simulation_uniforms_cpp(stream, n_);
  END_CPP11
}
