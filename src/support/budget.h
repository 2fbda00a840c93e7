// The work and time budget of one engine call.
//
// A search charges every step that costs real work before it runs: counted
// evaluations and work units estimated from the sizes of the matrices
// involved. The budget ends the search at an evaluation cap, a work cap or a
// time limit and records why. It is also the only place where a search asks R
// about a user interrupt, at a coarse cadence (every 2e7 work units and every
// 10000 evaluations), so the common path stays a handful of comparisons.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/limits.h"
#include "support/r_services.h"

namespace trellbix {

class ProgressReport;

// Stop reasons as reported in the result lists. The codes are part of the
// results R reads, so they never change; kStopReasons names them.
enum StopReason : int {
  kRunning = 0,
  kCapped = 1,     // evaluation cap or work cap
  kCompleted = 2,  // set by the engines: the search ran to its own end
  kTimeLimit = 3,
  // Set by the engines: no completed search. From the block driver, no
  // search found a design; from the crossed engine, no search ran at all
  // (the start could not be repaired or searched), and its result is the
  // start or the repair's design.
  kNothingFound = 4,
  // A user interrupt ended the search, with keep_on_interrupt set (code 5
  // is R's own, for a design built without a search).
  kInterrupted = 6
};

struct StopReasonName {
  StopReason code;
  const char* name;
};

// Every stop reason with its short name, in code order: the table that R's
// own copy of the names is tested against.
inline constexpr StopReasonName kStopReasons[] = {
    {kRunning, "running"},
    {kCapped, "capped"},
    {kCompleted, "completed"},
    {kTimeLimit, "time_limit"},
    {kNothingFound, "nothing_found"},
    {kInterrupted, "interrupted"}};

struct Budget {
  SearchLimits limits;
  double evaluations = 0;
  double next_evaluation_check = 10000;
  double work_spent = 0;
  double next_work_check = 2e7;
  bool capped = false;
  StopReason stop_reason = kRunning;
  std::int64_t start_ns = 0;
  // Progress display updated at every check-in (and poll of keep_going);
  // not owned. It only reads and shows, so a search takes the same path
  // with it or without it.
  ProgressReport* progress = nullptr;

  // The clock is read last, so set-up before the budget does not count.
  explicit Budget(const SearchLimits& limits);
  // The same from the four limits a Budget reads (tests and benchmarks set
  // them inline).
  Budget(double max_evaluations, double time_limit, double work_cap,
         double evaluation_cost, bool strict);

  // Charges x work units as one step of a search; false means stop now.
  bool work(double x);
  // Adds x work units with no poll and no result; the caller reads
  // stop_reason afterwards. Still records work after a stop.
  void charge(double x);
  // Counts k evaluations about to be made; false means stop now.
  bool count_evaluations(double k);

  double effective_work() const;
  double elapsed_seconds() const;
  // Writes what the budget counted (evaluations, work, whether the work cap
  // stopped it) into an engine's counters.
  void report(SearchCounters& counters) const;

  // Interrupt poll and time test for work that is not charged step by step
  // (long refreshes, drift measures, the final balancing and measurement).
  // May be called after a stop: false whenever the time limit plus `grace`
  // seconds has passed, and the time limit becomes the stop reason if the
  // budget was still running. Leaves every field but stop_reason (and, on a
  // kept interrupt, the time limit) alone, so a search that is never stopped
  // by it takes the same path as without it.
  bool keep_going(double grace = 0);

  // Asks R about a user interrupt. Without keep_on_interrupt an interrupt
  // leaves as an exception. With it, an interrupt moves the time limit to
  // now, so that whatever follows ends as it would at the time limit (the
  // final measurement keeps its grace), and becomes the stop reason if the
  // budget was still running.
  void poll_interrupt();

 private:
  // Interrupt poll, then the time limit. An interrupt leaves as an
  // exception, or with keep_on_interrupt stops the budget.
  bool check_in();
};

// The progress display of one engine call: the searches done of those asked
// and the best efficiency so far, handed to the host's display at the
// budget's check-ins only, so the hot path never pays for it. Owns the
// display and closes it on every way out, an interrupt included. Between
// check-ins the driver only stores into it.
class ProgressReport {
 public:
  // `offset` and `factors` turn a log-determinant into the D-efficiency
  // shown: exp((offset + log_det) / factors).
  ProgressReport(int searches_asked, double offset, int factors,
                 ProgressMeasure measure = ProgressMeasure::kBlocks);
  ~ProgressReport() { progress_done(display_, progress_); }
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;

  // A search has finished; `best_log_det` is the best of all finished so
  // far (minus infinity while none found a design). Stores only.
  void search_done(double best_log_det);
  // Shows the progress now (a check-in).
  void report(double elapsed_seconds);
  const SearchProgress& progress() const { return progress_; }

 private:
  SearchProgress progress_;
  double offset_;
  int factors_;
  ProgressDisplay* display_;
};

// Work units a second that no current processor beats in the factorisations
// of a refresh: four times what the kernels reach on the 2-core machine of
// the benchmarks (order 4000, 6.4e10 units, in 7.5 CPU seconds), so that a
// step refused for want of time could not have ended in it anywhere.
inline constexpr double kFastestUnitsPerSecond = 3.4e10;

// Paces the polls of a long loop that the budget does not charge step by
// step: the loop reports the work of each step in the budget's units, and
// every kPollUnits units the pacer asks R about an interrupt and, with a
// budget, tests its time limit. Without a budget it only polls for
// interrupts and never stops. A loop too short to reach kPollUnits never
// polls, so small problems behave exactly as without pacing.
class Pacer {
 public:
  static constexpr double kPollUnits = 2e7;

  // `grace`: seconds past the time limit that the work may still take (for
  // the final measurement, which makes a result usable).
  explicit Pacer(Budget* budget = nullptr, double grace = 0)
      : budget_(budget), grace_(grace) {}

  // Counts `units` of work just done or about to be done; false once the
  // time is up (the loop then abandons its work).
  bool tick(double units) {
    if (stopped_) return false;
    pending_ += units;
    if (pending_ < kPollUnits) return true;
    return poll();
  }
  // Polls now, whatever the work counted so far.
  bool poll();
  // Whether work of `units` may still begin: false, and the pacer stops with
  // the time limit as the budget's reason, when even a processor running at
  // kFastestUnitsPerSecond could not end it in the time left (the limit
  // plus the grace). A factorisation of order 4000 takes seconds, and one
  // begun in the last second of the grace is only thrown away when the
  // grace runs out. Without a budget, with no time limit, or for less than
  // a poll's worth of work (which would run to its end anyway) it always
  // may.
  bool may_begin(double units);
  // The same as a plain callback, for computations that call back at a
  // coarse cadence of their own (the check-in hook of the inversion
  // kernels): `pacer` is a Pacer*.
  static bool keep_going(void* pacer) {
    return static_cast<Pacer*>(pacer)->poll();
  }
  bool stopped() const { return stopped_; }
  Budget* budget() const { return budget_; }

 private:
  Budget* budget_;
  double grace_;
  double pending_ = 0;
  bool stopped_ = false;
};

// Taking a large matrix is slow in itself: the first touch of every page
// costs the kernel a fault and a clearing, and at a few hundred megabytes
// that runs for a second or more under load. The two helpers below fill or
// copy a vector a slice at a time, polling the pacer between slices, so that
// an interrupt or the time limit is answered within one slice. Each element
// counts kPacedUnitsPerElement units, which puts a poll about every 20 MB.
// A null pacer polls nothing.
inline constexpr double kPacedUnitsPerElement = 8;
inline constexpr std::size_t kPacedSlice = std::size_t{1} << 18;

// Sets `out` to `count` copies of `value`, as assign() does; false once the
// pacer stops, with `out` then holding only the slices taken so far.
template <typename T>
bool paced_assign(std::vector<T>& out, std::size_t count, const T& value,
                  Pacer* pacer) {
  out.clear();
  out.reserve(count);
  while (out.size() < count) {
    const std::size_t step = std::min(kPacedSlice, count - out.size());
    if (pacer != nullptr && !pacer->tick(kPacedUnitsPerElement * step)) {
      return false;
    }
    out.insert(out.end(), step, value);
  }
  return true;
}

// Sets `out` to a copy of `from`, as assignment does (reusing the capacity
// `out` already has); false once the pacer stops, with `out` then holding a
// leading part of `from` only.
template <typename T>
bool paced_copy(std::vector<T>& out, const std::vector<T>& from, Pacer* pacer) {
  out.clear();
  out.reserve(from.size());
  while (out.size() < from.size()) {
    const std::size_t first = out.size();
    const std::size_t step = std::min(kPacedSlice, from.size() - first);
    if (pacer != nullptr && !pacer->tick(kPacedUnitsPerElement * step)) {
      return false;
    }
    const auto begin = from.begin() + static_cast<std::ptrdiff_t>(first);
    out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(step));
  }
  return true;
}

}  // namespace trellbix
