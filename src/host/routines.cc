// The .Call routines: convert the arguments (last to first, explicitly, so
// that with several bad arguments the error names the last one whatever the
// compiler's evaluation order), call the engines, and hand back R values.
// BEGIN_CPP11 / END_CPP11 turn every failure into an R error raised after the
// native frames are gone: R's own errors and interrupts continue as R raised
// them, standard exceptions become errors without a call.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "blocks/blocks_engine.h"
#include "cpp11/declarations.hpp"
#include "cpp11/doubles.hpp"
#include "cpp11/external_pointer.hpp"
#include "cpp11/integers.hpp"
#include "cpp11/list.hpp"
#include "cpp11/named_arg.hpp"
#include "cpp11/strings.hpp"
#include "crossed/crossed_engine.h"
#include "host/conversion.h"
#include "host/engine_call.h"
#include "support/budget.h"
#include "support/memory.h"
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

// The kilobytes of a "Name:   1234 kB" line of a /proc file, or NaN when the
// file or the line is missing.
double proc_kilobytes(const char* file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) != 0) continue;
    std::istringstream fields(line.substr(name.size()));
    double kilobytes = 0;
    if (fields >> kilobytes) return kilobytes;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// The memory the machine can give a call without swapping, in bytes: Linux's
// MemAvailable, else the free physical pages where the system reports them,
// else no limit.
double machine_memory_bytes() {
  const double kilobytes = proc_kilobytes("/proc/meminfo", "MemAvailable:");
  if (!std::isnan(kilobytes)) return kilobytes * 1024;
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    return static_cast<double>(pages) * static_cast<double>(page_size);
  }
#endif
  return std::numeric_limits<double>::infinity();
}

// The address space the process may still map under its limit (`ulimit -v`,
// RLIMIT_AS): the limit less what it maps already (VmSize), or no limit.
// Under such a limit an allocation fails long before the machine runs out,
// so the memory check must see it.
double address_space_left_bytes() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<double>::infinity();
  }
  const double mapped = proc_kilobytes("/proc/self/status", "VmSize:") * 1024;
  const double cap = static_cast<double>(limit.rlim_cur);
  // Without /proc the limit alone is the best bound there is.
  if (std::isnan(mapped)) return cap;
  return std::max(0.0, cap - mapped);
}

// The memory a call may take, in bytes: the smaller of what the machine has
// available and what the process's address-space limit leaves. The engines
// take it as a plain number.
double available_memory_bytes() {
  return std::min(machine_memory_bytes(), address_space_left_bytes());
}

// The value of `run()`, an engine call, with a std::bad_alloc that escapes
// it (an allocation the estimate did not foresee, under a tight limit)
// turned into a sentence about size; R classes it as a size error.
template <class Run>
SEXP within_memory(Run run, const char* what) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    const std::string sentence =
        std::string(what) +
        " ran out of memory: the machine, or the memory limit of this R "
        "process, could not give it what it needed. Try a smaller problem, "
        "or free memory.";
    cpp11::stop("%s", sentence.c_str());
  }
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

SEXP blocks_engine_list(const BlocksEngineResult& result) {
  const SearchCounters& counters = result.counters;
  const R_xlen_t n = static_cast<R_xlen_t>(result.blocks.size());
  cpp11::writable::integers treatments(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    treatments[i] = result.has_design
                        ? result.treatments[static_cast<std::size_t>(i)]
                        : NA_INTEGER;
  }
  cpp11::writable::integers blocks(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    blocks[i] = result.blocks[static_cast<std::size_t>(i)];
  }
  using cpp11::literals::operator""_nm;
  cpp11::writable::list out({
      "treatments"_nm = treatments,
      "blocks"_nm = blocks,
      "log_det"_nm = double_or_na(result.measured, result.log_det),
      "d_efficiency"_nm = double_or_na(result.measured, result.d_efficiency),
      "a_efficiency"_nm =
          double_or_na(result.measured && !std::isnan(result.a_efficiency),
                       result.a_efficiency),
      "evaluations"_nm = Rf_ScalarReal(counters.evaluations),
      "stop_reason"_nm = int_or_na(true, static_cast<int>(result.stop_reason)),
      "searches_done"_nm = int_or_na(true, counters.searches_done),
      "refreshes"_nm = Rf_ScalarReal(counters.refreshes),
      "drift_events"_nm = Rf_ScalarReal(counters.drift_events),
      "repairs"_nm = Rf_ScalarReal(counters.repairs),
      "even_repairs"_nm = int_or_na(true, result.even_repairs),
      "work"_nm = Rf_ScalarReal(counters.work),
      "work_capped"_nm = Rf_ScalarLogical(counters.work_capped ? TRUE : FALSE),
      "debug_max_error"_nm =
          double_or_na(result.debug, counters.debug_max_error),
      "treatment_form"_nm =
          Rf_ScalarLogical(result.treatment_form ? TRUE : FALSE),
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
SEXP crossed_engine_list(const CrossedResult& result) {
  const SearchCounters& counters = result.counters;
  const CrossedStats& stats = result.stats;
  const bool dbg = stats.debug;
  using cpp11::literals::operator""_nm;
  cpp11::writable::list out({
      "treatments"_nm = integer_vector(result.treatments),
      "blocks"_nm = integer_vector(result.blocks),
      "log_det"_nm = optional_double(result.log_det),
      "d_efficiency"_nm = optional_double(result.d_efficiency),
      "a_efficiency"_nm = optional_double(result.a_efficiency),
      "evaluations"_nm = Rf_ScalarReal(counters.evaluations),
      "stop_reason"_nm = Rf_ScalarInteger(static_cast<int>(result.stop_reason)),
      "searches_done"_nm = Rf_ScalarInteger(counters.searches_done),
      "refreshes"_nm = Rf_ScalarReal(counters.refreshes),
      "drift_events"_nm = Rf_ScalarReal(counters.drift_events),
      "repairs"_nm = Rf_ScalarReal(counters.repairs),
      "even_repairs"_nm = Rf_ScalarInteger(0),
      "work"_nm = Rf_ScalarReal(counters.work),
      "work_capped"_nm = logical(counters.work_capped),
      "debug_max_error"_nm = double_or_na(dbg, counters.debug_max_error),
      "debug_bound"_nm = double_or_na(dbg, stats.debug_bound),
      "debug_false_accepts"_nm = double_or_na(dbg, stats.debug_false_accepts),
      "debug_state"_nm = double_or_na(dbg, stats.debug_state),
      "debug_false_records"_nm = double_or_na(dbg, stats.debug_false_records),
      "debug_optimum_drift"_nm = double_or_na(dbg, stats.debug_optimum_drift),
      "stage1_row_d"_nm = optional_double(result.floor_d),
      "stage1_row_a"_nm = optional_double(result.floor_a),
      "row_d"_nm = optional_double(result.row_d),
      "row_a"_nm = optional_double(result.row_a),
      "joint_d"_nm = optional_double(result.d_efficiency),
      "joint_a"_nm = optional_double(result.a_efficiency),
      "joint_log_det"_nm = optional_double(result.log_det),
      "full_rank"_nm = logical(result.full_rank),
      "repair_swaps"_nm = Rf_ScalarReal(stats.repair_swaps),
      "repair_evaluations"_nm = Rf_ScalarReal(stats.repair_evaluations),
      "repair_log_det_start"_nm = optional_double(result.repair_log_det_start),
      "repair_log_det"_nm = optional_double(result.repair_log_det),
      "repair_score_error"_nm = Rf_ScalarReal(stats.repair_score_error),
      "floor_fallback"_nm = Rf_ScalarInteger(result.floor_fallback),
      "treatment_form"_nm = logical(result.treatment_form),
      "start_full_rank"_nm = logical(result.start_full_rank),
      "start_trace"_nm = optional_double(result.start_trace),
      "accepted"_nm = Rf_ScalarReal(stats.accepted),
      "stage1_joint_d"_nm = Rf_ScalarReal(result.start_joint_d),
      "row_swaps"_nm = Rf_ScalarReal(stats.row_swaps),
      "row_confirmations"_nm = Rf_ScalarReal(stats.row_confirmations),
      "row_checkpoints"_nm = Rf_ScalarReal(stats.row_checkpoints),
      "row_rollbacks"_nm = Rf_ScalarReal(stats.row_rollbacks),
      "row_drift_ld"_nm = Rf_ScalarReal(stats.row_drift_ld),
      "row_drift_sum"_nm = Rf_ScalarReal(stats.row_drift_sum),
      "row_diag"_nm = optional_double(result.floor_diag),
      "scoring_joint"_nm = Rf_ScalarReal(stats.scoring_joint),
      "scoring_row"_nm = Rf_ScalarReal(stats.scoring_row),
      "end_alarm"_nm = logical(result.end_alarm),
      "start_work"_nm = Rf_ScalarReal(result.start_work),
      "finish_charged"_nm = Rf_ScalarReal(result.finish_charged),
      "finish_work"_nm = Rf_ScalarReal(result.finish_work),
      "repair_status"_nm = Rf_ScalarInteger(result.repair_status),
      "start_seconds"_nm = Rf_ScalarReal(result.start_seconds),
      "finish_seconds"_nm = Rf_ScalarReal(result.finish_seconds),
  });
  return out;
}

}  // namespace

// The search routine: the mode and options first, then the engine the mode
// names, under the memory the machine has available.
SEXP blocks_engine_cpp(const EngineCall& call) {
  check_codes(call);
  const double memory_limit = available_memory_bytes();
  return within_memory(
      [&]() -> SEXP {
        if (call.mode == kCrossedMode) {
          return crossed_engine_list(
              crossed_engine(crossed_engine_args(call, memory_limit)));
        }
        return blocks_engine_list(
            run_blocks_engine(blocks_engine_args(call, memory_limit)));
      },
      "The search");
}

SEXP score_blocks_cpp(int v, int r, int b, const std::vector<int>& design) {
  return within_memory(
      [&]() -> SEXP {
        const BlockDesignScore score =
            score_block_design(v, r, b, design, available_memory_bytes());
        cpp11::writable::doubles out(static_cast<R_xlen_t>(2));
        out[0] = score.connected ? score.d_efficiency : NA_REAL;
        out[1] = score.connected ? score.a_efficiency : NA_REAL;
        return out;
      },
      "The scoring");
}

// The memory estimate of a call, in bytes, and the memory available to it,
// refusing with the engine's own sentence a call whose estimate exceeds
// what is available. R asks before it builds anything of the problem's
// size, so that a problem too large is refused at once; the engine checks
// again when it is called. `mode` is the routine's (3, the crossed engine,
// reads `b` as the row blocks and `columns` as the column labels), or
// kScoreMode for the scoring of one design.
SEXP memory_need_cpp(int v, int r, int b, int mode, int options, int columns) {
  const double limit = available_memory_bytes();
  double need = 0;
  if (mode == kScoreMode) {
    need = score_memory_bytes(v, r, b);
    check_block_memory(need, limit);
  } else {
    EngineCall call;
    call.v = v;
    call.r = r;
    call.b = b;
    call.mode = mode;
    call.options = options;
    check_codes(call);
    if (mode == kCrossedMode) {
      need = crossed_memory_bytes(v, r, b, columns);
      check_crossed_memory(need, limit);
    } else {
      need = block_call_memory_bytes(blocks_engine_args(call, limit));
      check_block_memory(need, limit);
    }
  }
  cpp11::writable::doubles out(static_cast<R_xlen_t>(2));
  out[0] = need;
  out[1] = limit;
  return out;
}

// The stop reasons' codes and names, so that R's copy can be checked
// against them.
SEXP stop_reasons_cpp() {
  const R_xlen_t n =
      static_cast<R_xlen_t>(sizeof kStopReasons / sizeof kStopReasons[0]);
  cpp11::writable::integers codes(n);
  cpp11::writable::strings names(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    codes[i] = static_cast<int>(kStopReasons[i].code);
    names[i] = kStopReasons[i].name;
  }
  using cpp11::literals::operator""_nm;
  cpp11::writable::list out({"code"_nm = codes, "name"_nm = names});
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
  // Only a draw looks at the stream, and only a draw that fits is made.
  if (n > 0) {
    // A stream restored from a saved workspace has lost its address.
    if (R_ExternalPtrAddr(stream_sexp) == nullptr) {
      cpp11::stop(
          "`stream` was restored from a saved session and no longer holds "
          "its state; make a new one with tbx_stream().");
    }
    check_memory(8.0 * n, available_memory_bytes(),
                 "Drawing `n` numbers needs about ",
                 " of memory, more than the ", " available.");
  }
  cpp11::writable::doubles out(static_cast<R_xlen_t>(n));
  if (n <= 0) return out;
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
  trellbix::host::EngineCall call;
  // `options`: the flags, then optionally the sweep (0 when absent).
  if (Rf_isInteger(options) && Rf_xlength(options) == 2) {
    call.sweep = INTEGER_ELT(options, 1);
    call.options = INTEGER_ELT(options, 0);
  } else {
    call.options = as_int(options);
  }
  call.segment_of = as_int_vector(segment_of);
  call.block_of = as_int_vector(block_of);
  call.column_of = as_int_vector(column_of);
  call.mode = as_int(mode);
  call.evaluation_cost = as_double(evaluation_cost);
  call.check_interval = as_int(check_interval);
  call.work_cap = as_double(work_cap);
  call.start = as_int_vector(start);
  call.debug = as_bool(debug);
  call.time_limit = as_double(time_limit);
  call.max_evaluations = as_double(max_evaluations);
  call.stall_limit = as_int(stall_limit);
  call.kicks = as_int(kicks);
  call.searches = as_int(searches);
  call.b = as_int(b);
  // `r` of any length but one is the replication of every treatment.
  if (Rf_xlength(r) == 1) {
    call.r = as_int(r);
  } else {
    call.replication = as_int_vector(r);
  }
  call.v = as_int(v);
  return blocks_engine_cpp(call);
  END_CPP11
}

extern "C" SEXP _Trellbix_score_blocks_cpp(SEXP v, SEXP r, SEXP b,
                                           SEXP design) {
  BEGIN_CPP11
  using namespace trellbix::host;
  const std::vector<int> design_ = as_int_vector(design);
  const int b_ = as_int(b);
  const int r_ = as_int(r);
  const int v_ = as_int(v);
  return score_blocks_cpp(v_, r_, b_, design_);
  END_CPP11
}

extern "C" SEXP _Trellbix_memory_need_cpp(SEXP v, SEXP r, SEXP b, SEXP mode,
                                          SEXP options, SEXP columns) {
  BEGIN_CPP11
  using namespace trellbix::host;
  const int columns_ = as_int(columns);
  const int options_ = as_int(options);
  const int mode_ = as_int(mode);
  const int b_ = as_int(b);
  const int r_ = as_int(r);
  const int v_ = as_int(v);
  return memory_need_cpp(v_, r_, b_, mode_, options_, columns_);
  END_CPP11
}

extern "C" SEXP _Trellbix_stop_reasons_cpp() {
  BEGIN_CPP11
  return trellbix::host::stop_reasons_cpp();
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
