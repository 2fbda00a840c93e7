// R's services for the engines: random index draws from R's generator, the
// interrupt check-in under unwind protection, input errors raised as R
// errors without a call, and the progress bar of long searches (cli's).
#include <R_ext/Random.h>
#include <R_ext/Utils.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "cpp11/list.hpp"
#include "cpp11/named_arg.hpp"
#include "cpp11/protect.hpp"
#include "support/r_services.h"

// After R's headers: cli's C interface needs SEXP and vsnprintf.
#include <cli/progress.h>

namespace trellbix {

double random_index(double k) { return R_unif_index(k); }

void random_state_get() { GetRNGstate(); }

void random_state_put() { PutRNGstate(); }

void check_user_interrupt() {
  // An interrupt becomes cpp11::unwind_exception here; the routine lets R's
  // interrupt proceed once the native frames are gone.
  cpp11::safe[R_CheckUserInterrupt]();
}

bool user_interrupted() {
  // R_ToplevelExec runs the check in a top-level context of its own: an
  // interrupt (or an error that R raises while it processes its events)
  // ends that context instead of jumping over the native frames, and the
  // check reports FALSE.
  return !R_ToplevelExec([](void*) { R_CheckUserInterrupt(); }, nullptr);
}

void input_error(const char* message) { cpp11::stop(message); }

// A cli progress bar and the status last shown (a new status string is
// made only when it changes). The bar is either the display's own, kept
// from the garbage collector for the life of the display, or the bar of the
// R call that runs the engine (`call` is then that call's record, an
// environment of the package that holds the bar and outlives the display):
// the count shown then carries on from the searches of the call's earlier
// engine calls, and the best efficiency from theirs.
struct ProgressDisplay {
  SEXP bar = R_NilValue;
  SEXP call = R_NilValue;
  int done_before = 0;      // searches of the call's earlier engine calls
  double best_before = 0;   // their best efficiency of the call's kind, or NaN
  bool counts_best = true;  // this engine's efficiency is of the call's kind
  bool joint = false;       // the efficiency shown is of rows and columns
  int shown_done = -1;
  bool shown_efficiency = false;
  double next_draw = 0;  // budget seconds before which no redraw is asked
};

namespace {

// A redraw of a cli bar runs R code that takes about ten milliseconds. The
// bar is redrawn at most once a second, and less often when a redraw is
// slower, so that the redraws take no more than 1/200 of a search's time;
// but at least every three seconds (a first redraw also pays for cli's
// set-up and would otherwise space the next ones too far).
constexpr double kRedrawSeconds = 1.0;
constexpr double kRedrawSecondsMax = 3.0;
constexpr double kRedrawShare = 1.0 / 200;

double clock_seconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// options(tbx.progress = FALSE) turns the bar off; "always" shows it even
// when R is not interactive (for testing); otherwise it shows in
// interactive sessions only, so scripts and tests print nothing.
bool progress_wanted() {
  SEXP option = Rf_GetOption1(Rf_install("tbx.progress"));
  if (TYPEOF(option) == STRSXP && Rf_xlength(option) == 1 &&
      STRING_ELT(option, 0) != NA_STRING &&
      std::strcmp(CHAR(STRING_ELT(option, 0)), "always") == 0) {
    return true;
  }
  if (TYPEOF(option) == LGLSXP && Rf_xlength(option) == 1 &&
      LOGICAL(option)[0] == FALSE) {
    return false;
  }
  SEXP call = PROTECT(Rf_lang1(Rf_install("interactive")));
  SEXP value = Rf_eval(call, R_BaseEnv);
  const bool interactive = TYPEOF(value) == LGLSXP && Rf_xlength(value) == 1 &&
                           LOGICAL(value)[0] == TRUE;
  UNPROTECT(1);
  return interactive;
}

SEXP new_bar(int total) {
  using cpp11::literals::operator""_nm;
  // cli shows the bar only once the call has run for its show_after time
  // (2 seconds unless options(cli.progress_show_after) says otherwise), and
  // clears it when done.
  const cpp11::writable::list config({
      "format"_nm = Rf_mkString(
          "{cli::pb_bar} {cli::pb_current}/{cli::pb_total} searches | "
          "{cli::pb_status}| {cli::pb_elapsed}"),
      "status"_nm = Rf_mkString("no search finished"),
      "clear"_nm = Rf_ScalarLogical(TRUE),
      "auto_terminate"_nm = Rf_ScalarLogical(FALSE),
  });
  SEXP config_sexp = config;
  return cpp11::unwind_protect(
      [&] { return cli_progress_bar(total, config_sexp); });
}

// The record of the R call's bar (`call_bar` in the package's namespace,
// kept by R/engine.R) while a call has it open; R_NilValue otherwise.
SEXP open_call_record() {
  SEXP name = PROTECT(Rf_mkString("Trellbix"));
  SEXP ns = R_FindNamespace(name);
  UNPROTECT(1);
  SEXP record = Rf_findVarInFrame(ns, Rf_install("call_bar"));
  // Lazy loading binds it to a promise, which the R side has forced.
  if (TYPEOF(record) == PROMSXP) {
    PROTECT(record);
    record = Rf_eval(record, R_BaseEnv);
    UNPROTECT(1);
  }
  if (TYPEOF(record) != ENVSXP) return R_NilValue;
  SEXP open = Rf_findVarInFrame(record, Rf_install("open"));
  const bool is_open = TYPEOF(open) == LGLSXP && Rf_xlength(open) == 1 &&
                       LOGICAL(open)[0] == TRUE;
  return is_open ? record : R_NilValue;
}

double record_number(SEXP record, const char* name, double otherwise) {
  SEXP value = Rf_findVarInFrame(record, Rf_install(name));
  if ((TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) &&
      Rf_xlength(value) == 1) {
    return Rf_asReal(value);
  }
  return otherwise;
}

void set_number(SEXP record, const char* name, double value) {
  SEXP number = PROTECT(Rf_ScalarReal(value));
  Rf_defineVar(Rf_install(name), number, record);
  UNPROTECT(1);
}

// Takes the display onto the R call's bar, made at the call's first engine
// call that shows one. The bar's total is what the call planned, grown to
// take this engine call's searches when the plan falls short.
void join_call_bar(ProgressDisplay* display, SEXP record, int searches_asked,
                   ProgressMeasure measure) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  display->call = record;
  display->done_before = static_cast<int>(record_number(record, "done", 0));
  display->best_before = record_number(record, "best", nan);
  SEXP wanted = Rf_findVarInFrame(record, Rf_install("measure"));
  const char* engine_kind =
      measure == ProgressMeasure::kJoint ? "joint" : "blocks";
  const bool named = TYPEOF(wanted) == STRSXP && Rf_xlength(wanted) == 1 &&
                     STRING_ELT(wanted, 0) != NA_STRING;
  display->counts_best =
      !named || std::strcmp(CHAR(STRING_ELT(wanted, 0)), engine_kind) == 0;
  display->joint = named
                       ? std::strcmp(CHAR(STRING_ELT(wanted, 0)), "joint") == 0
                       : measure == ProgressMeasure::kJoint;
  const double total =
      std::max(record_number(record, "planned", 0),
               static_cast<double>(display->done_before + searches_asked));
  set_number(record, "planned", total);
  SEXP bar = Rf_findVarInFrame(record, Rf_install("bar"));
  if (TYPEOF(bar) != ENVSXP) {
    bar = PROTECT(new_bar(static_cast<int>(total)));
    Rf_defineVar(Rf_install("bar"), bar, record);
    UNPROTECT(1);
  } else {
    set_number(bar, "total", total);
  }
  display->bar = bar;
}

// The best of two efficiencies, NaN standing for none.
double best_of(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace

ProgressDisplay* progress_start(int searches_asked, ProgressMeasure measure) {
  if (searches_asked <= 0) return nullptr;
  // R's jumps are caught around the plain steps only: no C++ object with a
  // destructor lives inside an unwind-protected call.
  if (!cpp11::unwind_protect(progress_wanted)) return nullptr;
  auto display = std::make_unique<ProgressDisplay>();
  ProgressDisplay* raw = display.get();
  SEXP record = cpp11::unwind_protect([] { return open_call_record(); });
  if (record != R_NilValue) {
    cpp11::unwind_protect(
        [&] { join_call_bar(raw, record, searches_asked, measure); });
    return display.release();
  }
  display->joint = measure == ProgressMeasure::kJoint;
  SEXP bar = PROTECT(new_bar(searches_asked));
  R_PreserveObject(bar);
  UNPROTECT(1);
  display->bar = bar;
  return display.release();
}

namespace {

// The count and the best efficiency the bar shows for an engine call's
// progress.
int shown_count(const ProgressDisplay* display,
                const SearchProgress& progress) {
  return display->done_before + progress.searches_done;
}

double shown_best(const ProgressDisplay* display,
                  const SearchProgress& progress) {
  return display->counts_best
             ? best_of(display->best_before, progress.best_d_efficiency)
             : display->best_before;
}

// Sets the bar's status for `done` searches and the best efficiency
// `best`, when either has changed since it was last set.
void show_status(ProgressDisplay* display, int done, double best) {
  const bool has_efficiency = !std::isnan(best);
  if (done == display->shown_done &&
      has_efficiency == display->shown_efficiency) {
    return;
  }
  char status[80];
  if (has_efficiency) {
    std::snprintf(status, sizeof status, "best %sD-efficiency %.4f",
                  display->joint ? "joint " : "", best);
  } else if (done == 0) {
    std::snprintf(status, sizeof status, "no search finished");
  } else {
    // A row-column call's first searches lay its rows: no design of rows
    // and columns yet.
    std::snprintf(status, sizeof status, "%s",
                  display->joint ? "no row-column search finished"
                                 : "no design found yet");
  }
  cli_progress_set_status(display->bar, status);
  display->shown_done = done;
  display->shown_efficiency = has_efficiency;
}

}  // namespace

void progress_update(ProgressDisplay* display, const SearchProgress& progress) {
  // cli's timer thread raises this flag when a redraw is due (every 200 ms
  // in an interactive session); between redraws a check-in costs two tests.
  if (display == nullptr || !CLI_SHOULD_TICK ||
      progress.elapsed_seconds < display->next_draw) {
    return;
  }
  const double before = clock_seconds();
  const int done = shown_count(display, progress);
  const double best = shown_best(display, progress);
  // Under unwind protection: a user interrupt while cli draws the bar leaves
  // as the interrupt check-in's does.
  cpp11::unwind_protect([&] {
    show_status(display, done, best);
    cli_progress_set(display->bar, done);
  });
  const double took = clock_seconds() - before;
  display->next_draw = progress.elapsed_seconds + took +
                       std::min(kRedrawSecondsMax,
                                std::max(kRedrawSeconds, took / kRedrawShare));
}

namespace {

struct HandOver {
  ProgressDisplay* display;
  int done;
  double best;
};

// Leaves the engine call's count and best efficiency to the R call's record
// for its next engine call, and sets the count on the bar (which redraws it
// only when a redraw is due).
void hand_over(void* data) {
  const HandOver* h = static_cast<HandOver*>(data);
  set_number(h->display->call, "done", h->done);
  set_number(h->display->call, "best", h->best);
  show_status(h->display, h->done, h->best);
  cli_progress_set(h->display->bar, h->done);
}

}  // namespace

void progress_done(ProgressDisplay* display,
                   const SearchProgress& progress) noexcept {
  if (display == nullptr) return;
  // Runs on every way out, also while an interrupt or an R error unwinds
  // the call: R_ToplevelExec keeps any R error from jumping over native
  // frames.
  if (display->call != R_NilValue) {
    // The R call's bar stays open for its next engine call; the call closes
    // it when it ends.
    HandOver h{display, shown_count(display, progress),
               shown_best(display, progress)};
    R_ToplevelExec(hand_over, &h);
    delete display;
    return;
  }
  R_ToplevelExec([](void* bar) { cli_progress_done(static_cast<SEXP>(bar)); },
                 display->bar);
  R_ReleaseObject(display->bar);
  delete display;
}

}  // namespace trellbix

// Closes the bar of an R call, as the call ends (R/engine.R). No C++ object
// lives here, so an R error of cli's may leave as R's errors do.
extern "C" SEXP _Trellbix_close_call_bar_cpp(SEXP bar) {
  if (TYPEOF(bar) == ENVSXP) cli_progress_done(bar);
  return R_NilValue;
}
