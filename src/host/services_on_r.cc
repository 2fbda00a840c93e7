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

// A cli progress bar, kept from the garbage collector for the life of the
// display, and the status last shown (a new status string is made only
// when it changes).
struct ProgressDisplay {
  SEXP bar = R_NilValue;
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

SEXP new_bar(int searches_asked) {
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
      [&] { return cli_progress_bar(searches_asked, config_sexp); });
}

}  // namespace

ProgressDisplay* progress_start(int searches_asked) {
  if (searches_asked <= 0) return nullptr;
  // R's jumps are caught around the plain steps only: no C++ object with a
  // destructor lives inside an unwind-protected call.
  if (!cpp11::unwind_protect(progress_wanted)) return nullptr;
  auto display = std::make_unique<ProgressDisplay>();
  SEXP bar = PROTECT(new_bar(searches_asked));
  R_PreserveObject(bar);
  UNPROTECT(1);
  display->bar = bar;
  return display.release();
}

void progress_update(ProgressDisplay* display, const SearchProgress& progress) {
  // cli's timer thread raises this flag when a redraw is due (every 200 ms
  // in an interactive session); between redraws a check-in costs two tests.
  if (display == nullptr || !CLI_SHOULD_TICK ||
      progress.elapsed_seconds < display->next_draw) {
    return;
  }
  const double before = clock_seconds();
  // Under unwind protection: a user interrupt while cli draws the bar leaves
  // as the interrupt check-in's does.
  cpp11::unwind_protect([&] {
    const bool has_efficiency = !std::isnan(progress.best_d_efficiency);
    if (progress.searches_done != display->shown_done ||
        has_efficiency != display->shown_efficiency) {
      char status[80];
      if (has_efficiency) {
        std::snprintf(status, sizeof status, "best D-efficiency %.4f",
                      progress.best_d_efficiency);
      } else {
        std::snprintf(status, sizeof status, "%s",
                      progress.searches_done == 0 ? "no search finished"
                                                  : "no design found yet");
      }
      cli_progress_set_status(display->bar, status);
      display->shown_done = progress.searches_done;
      display->shown_efficiency = has_efficiency;
    }
    cli_progress_set(display->bar, progress.searches_done);
  });
  const double took = clock_seconds() - before;
  display->next_draw = progress.elapsed_seconds + took +
                       std::min(kRedrawSecondsMax,
                                std::max(kRedrawSeconds, took / kRedrawShare));
}

void progress_done(ProgressDisplay* display) noexcept {
  if (display == nullptr) return;
  // Runs on every way out, also while an interrupt or an R error unwinds
  // the call: R_ToplevelExec keeps any R error of cli's from jumping over
  // native frames.
  R_ToplevelExec([](void* bar) { cli_progress_done(static_cast<SEXP>(bar)); },
                 display->bar);
  R_ReleaseObject(display->bar);
  delete display;
}

}  // namespace trellbix
