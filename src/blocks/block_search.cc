// The block design search: the start phase (around the start designs of
// blocks/start_designs.h), exchange passes, cycles with kicks, and the end
// steps that hand a search's best design to the record.
//
// Reproducibility under R's set.seed() rests on two things that every change
// here must keep: the random draws (their arguments and their order) and the
// budget charges (their amounts and their order, since a charge can stop the
// search or trigger an interrupt check-in). Sums of sizes are formed in int,
// products in double, so that charges are the same bits on every platform.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "blocks/block_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "blocks/block_search_internal.h"
#include "blocks/start_designs.h"
#include "support/r_services.h"

namespace trellbix {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Largest drift of the maintained inverse (or cache) that a check tolerates.
constexpr double kDriftTolerance = 1e-8;

// The state without the cache defers the update of M after an accepted
// exchange, kDeferredUpdates of them at a time, once b reaches
// kDeferredMinBlocks: there M (8 b^2 bytes, 18 MB at b = 1500) no longer
// stays in the last-level cache and each update would stream it from
// memory, while the pending updates are applied in one pass. Measured by
// bench_blocks with 370 ratios scored per exchange, as the focused sweep
// does: at b = 1000 (8 MB) deferring loses (0.29 against 0.25 ms an
// exchange), at b = 1500 and 2000 it wins (0.61 against 1.11, 1.0 against
// 2.4); 8 pending do as well as 16 at b = 2000 and better below, since
// every entry read while updates are pending adds each of them.
constexpr int kDeferredUpdates = 8;
constexpr int kDeferredMinBlocks = 1500;

// Consecutive kick draws without an applied kick (invalid pairs, or pairs
// refused because they would leave the design singular) after which the kick
// phase asks whether any kick can be made at all. Without it a layout that
// admits none (a single block, groups inside one block, or a design whose
// every exchange disconnects it) would draw forever under a budget without a
// finite limit. While some kick can be made, the draws go on as usual.
constexpr long kFruitlessDrawsBeforeProbe = 10000;

// A kick is taken when its ratio is above kKickFloor times its scale, or,
// when the swapped design stays connected, above kNearSingularFloor times it.
constexpr double kKickFloor = 1e-6;
constexpr double kNearSingularFloor = 1e-9;

std::size_t at(int i) { return static_cast<std::size_t>(i); }

// An exchange is taken only when it raises the determinant by more than the
// rounding error of its ratio, which is a difference of two terms of size
// last_scale.
bool improves(double ratio, const BlockSpace& space) {
  return ratio > 1.0000000001 && ratio > 1 + 1e-10 * space.last_scale();
}

// True when `test` holds for one of the sets of plots within which the
// search draws its exchanges: a group of a grouped layout, a replicate of a
// resolvable one, or all plots. `test` takes the plot at a position of the
// set and the size of the set.
template <typename Test>
bool any_exchange_set(const BlockLayout& layout, Test test) {
  if (layout.grouped()) {
    for (int g = 0; g < layout.group_count; ++g) {
      const std::size_t base = at(g) * at(layout.group_size);
      if (test([&](int i) { return layout.groups[base + at(i)]; },
               layout.group_size)) {
        return true;
      }
    }
    return false;
  }
  if (layout.resolvable) {
    for (int a = 0; a < layout.replicates; ++a) {
      if (test([&](int i) { return a * layout.v + i; }, layout.v)) return true;
    }
    return false;
  }
  return test([](int i) { return i; }, layout.n);
}

int find_root(std::vector<int>& parent, int x) {
  while (parent[at(x)] != x) {
    parent[at(x)] = parent[at(parent[at(x)])];  // path halving
    x = parent[at(x)];
  }
  return x;
}

// log_det of the design with these counts, computed from scratch. False when
// the fresh refresh refuses the matrix or the pacer stops it.
bool fresh_log_det(const BlockLayout& layout, const std::vector<int>& counts,
                   bool use_dot8, double& log_det, Pacer* pacer = nullptr) {
  BlockSpaceOptions options;
  options.dot8 = use_dot8;
  options.treatment_form = layout.treatment_form;
  BlockSpace fresh = layout_space(layout, counts, options, pacer);
  if (!fresh.refresh(pacer)) return false;
  log_det = fresh.log_det;
  return true;
}

// The state of one search. It owns the design, the spaces and the buffers;
// the layout, the budget and the record belong to the caller.
struct BlockSearch {
  const BlockLayout* layout;
  Budget* budget;
  SearchRecord* record;
  SearchSwitches switches;

  std::vector<int> design;  // the working design W
  std::optional<BlockSpace> space;
  std::vector<int> order;  // shuffled copy of the groups, sweeps only
  std::vector<int> best_design;
  double best = -kInfinity;
  std::optional<BlockSpace> saved;  // space of best_design, sweeps only
  std::int64_t counter = 0;
  int interval = 0;
  int stall = 0;
  WorkList work;  // focused sweeps only

  BlockSearch(const BlockLayout& layout_, Budget& budget_,
              SearchRecord& record_, SweepChoice sweep)
      : layout(&layout_),
        budget(&budget_),
        record(&record_),
        switches(search_switches(layout_, sweep)) {}

  bool prepare_space(bool use_dot8);
  bool attempts_from_scratch();
  bool start_phase(const std::vector<int>& start);

  bool apply(int p, int q, double ratio) {
    if (switches.focused) list_blocks(work, *layout, p, q);
    return apply_exchange(*space, *layout, design, p, q, ratio, counter,
                          interval, *record, *budget);
  }
  bool systematic_sweep();
  bool focused_sweep();
  bool random_pass();
  bool pass_end();
  bool compare(int stall_limit);
  bool kick_phase(int kicks);
  void run_cycles(int kicks, int stall_limit);
  void finish();
};

// Builds and first refreshes the space of W. The charge comes before the
// refresh, and nothing is charged once the budget has stopped.
bool BlockSearch::prepare_space(bool use_dot8) {
  BlockSpaceOptions options;
  options.cache = switches.cache;
  options.dot8 = use_dot8;
  options.treatment_form = layout->treatment_form;
  if (!switches.cache) options.deferred_updates = switches.deferred;
  space.reset();
  // The charge comes before the state is built: at large b building it
  // takes seconds, which a budget already spent must not pay. The state
  // costs the budget nothing, so the charges fall as they always have.
  if (budget->stop_reason != kRunning || !budget->work(refresh_cost(*layout))) {
    return false;
  }
  Pacer pacer(budget);
  std::vector<int> counts = incidence_counts(*layout, design, &pacer);
  if (pacer.stopped()) return false;
  space.emplace(layout_space(*layout, std::move(counts), options, &pacer));
  if (!pacer.stopped() && space->refresh(&pacer)) return true;
  space.reset();
  return false;
}

bool BlockSearch::attempts_from_scratch() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (budget->stop_reason != kRunning) return false;
    if (!budget->count_evaluations(
            static_cast<double>(layout->n + layout->b))) {
      return false;
    }
    shuffle_design(*layout, design);
    if (!connect_design(*layout, design, *budget, *record)) continue;
    if (prepare_space(layout->resolvable)) return true;
  }
  return false;
}

bool BlockSearch::start_phase(const std::vector<int>& start) {
  const bool given = !start.empty();
  if (!given) {
    // Grouped layouts only make sense from the user's start.
    if (layout->grouped()) return false;
    return attempts_from_scratch();
  }
  if (layout->segmented) {
    if (!budget->count_evaluations(
            static_cast<double>(layout->n + layout->b))) {
      return false;
    }
    design = start;
    shuffle_within_segments(*layout, design);
    return connect_start(*layout, design, *budget, *record) &&
           prepare_space(true);
  }
  if (layout->rows_within_columns) {
    design = start;
    return connect_start(*layout, design, *budget, *record) &&
           prepare_space(true);
  }
  if (!budget->count_evaluations(static_cast<double>(layout->n + layout->b)))
    return false;
  design = start;
  if (prepare_space(layout->resolvable)) return true;
  // A resolvable start is taken as the user's structure or not at all; a
  // plain start that cannot be refreshed is only a first arrangement, and the
  // random attempts go on from it.
  if (layout->resolvable) return false;
  return attempts_from_scratch();
}

// Every within-group pair in a shuffled order, cyclically, until one full
// cycle of pair positions brings no exchange (sweep_pairs).
bool BlockSearch::systematic_sweep() {
  const int gs = layout->group_size;
  order = layout->groups;
  for (int g = 0; g < layout->group_count; ++g) {
    if (gs >= 2) shuffle_range(order, g * gs, gs);
  }
  return sweep_pairs(*space, *layout, design, order, counter, interval, *record,
                     *budget);
}

// The focused sweep from the groups in a shuffled order (the draws of a
// full sweep); the plots of the blocks are indexed once per search.
bool BlockSearch::focused_sweep() {
  if (work.group_of.empty()) index_blocks(*layout, work);
  const int gs = layout->group_size;
  order = layout->groups;
  for (int g = 0; g < layout->group_count; ++g) {
    if (gs >= 2) shuffle_range(order, g * gs, gs);
  }
  return focused_pairs(*space, *layout, design, order, work, counter, interval,
                       *record, *budget);
}

// Random pairs until n draws in a row bring no exchange; every draw counts.
bool BlockSearch::random_pass() {
  int fails = 0;
  for (;;) {
    if (budget->stop_reason != kRunning) return false;
    if (!budget->count_evaluations(1)) return false;
    int p = 0;
    int q = 0;
    if (!draw_exchange(*layout, design, p, q)) {
      fails += 1;
    } else {
      const double ratio = space->delta(design[at(p)], layout->block_of[at(p)],
                                        design[at(q)], layout->block_of[at(q)]);
      if (improves(ratio, *space)) {
        if (!apply(p, q, ratio)) return false;
        fails = 0;
      } else {
        fails += 1;
      }
    }
    if (fails >= layout->n) return true;
  }
}

// A local optimum is compared with the best only after the incremental state
// has been checked (resolvable) or rebuilt (other layouts).
bool BlockSearch::pass_end() {
  if (budget->stop_reason != kRunning) return false;
  if (layout->resolvable)
    return drift_check(*space, *layout, interval, *budget, *record);
  if (!budget->work(refresh_cost(*layout))) return false;
  Pacer pacer(budget);
  if (!space->refresh(&pacer)) return false;
  record->counters.refreshes += 1;
  return true;
}

// The state of the best design is kept by copy_state, which polls the
// time limit (a copy moves the b x b inverse and the v x b cache). A copy
// that the time limit or a kept interrupt cuts short ends the search: the
// copy is dropped, and the working state, whole, is the best design's.
bool BlockSearch::compare(int stall_limit) {
  const double cur = space->log_det;
  if (cur > best + 1e-10) {
    best_design = design;
    best = cur;
    if (switches.systematic) {
      // An empty state to copy into the first time.
      if (!saved) saved.emplace(0, 0, 0, std::vector<int>());
      Pacer pacer(budget);
      if (!copy_state(*space, *saved, &pacer)) {
        saved.reset();
        return false;
      }
    }
    stall = 0;
    return true;
  }
  stall += 1;
  if (stall >= stall_limit) return false;
  // A sweep restarts from its best local optimum; a random-pass search goes
  // on from where it is, which is cheaper on the large layouts it serves.
  if (switches.systematic) {
    if (!saved) return false;  // unreachable: the first comparison improves
    design = best_design;
    // The best state becomes the working one at once, and the copy kept of
    // it is made afresh from there; cut short, the search ends on the best
    // state.
    std::swap(*space, *saved);
    Pacer pacer(budget);
    if (!copy_state(*space, *saved, &pacer)) {
      saved.reset();
      return false;
    }
    if (!budget->work(static_cast<double>(layout->v + layout->b) * layout->b))
      return false;
  }
  return true;
}

// Random exchanges applied whatever they do to the criterion, except those
// that would leave the information matrix singular or nearly so.
bool BlockSearch::kick_phase(int kicks) {
  long fruitless = 0;
  // True when the kicks of this cycle should end because none can be made.
  auto hopeless = [&]() {
    fruitless += 1;
    if (fruitless < kFruitlessDrawsBeforeProbe) return false;
    fruitless = 0;
    Pacer pacer(budget);
    return !any_acceptable_kick(*layout, design, *space, &pacer);
  };
  int k = 0;
  while (k < kicks) {
    if (budget->stop_reason != kRunning) return false;
    int p = 0;
    int q = 0;
    for (;;) {
      if (!budget->count_evaluations(1)) return false;
      if (draw_exchange(*layout, design, p, q)) break;
      if (hopeless()) return true;
    }
    if (layout->resolvable &&
        !budget->work(4.0 * layout->r * static_cast<double>(layout->r + 1))) {
      return false;
    }
    const int tp = design[at(p)];
    const int tq = design[at(q)];
    const int bp = layout->block_of[at(p)];
    const int bq = layout->block_of[at(q)];
    const double ratio = space->delta(tp, bp, tq, bq);
    const double s = space->last_scale();
    if (ratio > kKickFloor * s) {
      if (!apply(p, q, ratio)) return false;
      k += 1;
      fruitless = 0;
    } else if (ratio > kNearSingularFloor * s) {
      // Nearly singular: taken only if the design stays connected, and then
      // followed by a refresh, since the rank-2 update loses accuracy there.
      std::swap(design[at(p)], design[at(q)]);
      if (budget->stop_reason != kRunning) {
        std::swap(design[at(p)], design[at(q)]);
        continue;
      }
      if (!budget->work(
              static_cast<double>(layout->v + layout->n + layout->b))) {
        std::swap(design[at(p)], design[at(q)]);
        continue;
      }
      const int c = count_components(*layout, design);
      std::swap(design[at(p)], design[at(q)]);
      if (c == 1) {
        if (!apply(p, q, ratio)) return false;
        if (budget->stop_reason != kRunning) return false;
        if (!budget->work(refresh_cost(*layout))) return false;
        Pacer pacer(budget);
        if (!space->refresh(&pacer)) return false;
        record->counters.refreshes += 1;
        k += 1;
        fruitless = 0;
      } else if (hopeless()) {
        return true;
      }
    } else if (hopeless()) {
      return true;
    }
  }
  return true;
}

void BlockSearch::run_cycles(int kicks, int stall_limit) {
  for (;;) {
    bool pass_done = false;
    if (!switches.systematic) {
      pass_done = random_pass();
    } else if (switches.focused) {
      pass_done = focused_sweep();
    } else {
      pass_done = systematic_sweep();
    }
    if (!pass_done) return;
    if (!pass_end()) return;
    // A focused search makes one descent; finish() takes its local optimum.
    if (switches.focused) return;
    if (!compare(stall_limit)) return;
    if (!kick_phase(kicks)) return;
  }
}

// The last design (often a kicked one, or one left by a stopped pass) counts
// when it beats the best; a search out of time (or interrupted) with a
// result skips the fresh verification. The measurements here poll the time
// limit: a search whose time runs out before it could measure anything keeps
// its last design with the value its state holds, rather than nothing.
void BlockSearch::finish() {
  Pacer pacer(budget);
  bool steady = false;
  if (layout->resolvable) {
    space->settle();
    steady = space->drift_sparse(&pacer) <= kDriftTolerance &&
             space->drift_cache(&pacer) <= kDriftTolerance;
  }
  if (steady) {
    if (space->log_det > best) {
      best_design = design;
      best = space->log_det;
    }
  } else if (!pacer.stopped() && !((budget->stop_reason == kTimeLimit ||
                                    budget->stop_reason == kInterrupted) &&
                                   !best_design.empty())) {
    // Out of time, the measurement would stop at its first poll: asked
    // first, so that the b x v counts (hundreds of megabytes at large
    // sizes) are not built for nothing.
    double fresh = 0;
    std::vector<int> counts;
    if (pacer.poll()) counts = incidence_counts(*layout, design, &pacer);
    if (!pacer.stopped() &&
        fresh_log_det(*layout, counts, layout->resolvable, fresh, &pacer) &&
        fresh > best) {
      best_design = design;
      best = fresh;
    }
  }
  if (pacer.stopped() && best_design.empty() && std::isfinite(space->log_det)) {
    best_design = design;
    best = space->log_det;
  }
  if (!best_design.empty() && best > record->best_log_det) {
    record->best_log_det = best;
    record->best_design = best_design;
  }
}

}  // namespace

int draw(double k) { return static_cast<int>(random_index(k)); }

BlockSpace layout_space(const BlockLayout& layout, std::vector<int> counts,
                        const BlockSpaceOptions& options, Pacer* pacer) {
  if (layout.replication.empty()) {
    return BlockSpace(layout.v, layout.b, layout.r, std::move(counts), options,
                      pacer);
  }
  return BlockSpace(layout.v, layout.b, layout.replication, std::move(counts),
                    options, pacer);
}

void shuffle_range(std::vector<int>& design, int first, int count) {
  Pacer interrupts;
  for (int k = count - 1; k >= 1; --k) {
    interrupts.tick(1);
    const int u = draw(k + 1);
    std::swap(design[at(first + k)], design[at(first + u)]);
  }
}

bool draw_exchange(const BlockLayout& layout, const std::vector<int>& design,
                   int& p, int& q) {
  if (layout.grouped()) {
    const int g = draw(layout.group_count);
    const std::size_t base = at(g) * at(layout.group_size);
    p = layout.groups[base + at(draw(layout.group_size))];
    q = layout.groups[base + at(draw(layout.group_size))];
  } else if (layout.resolvable) {
    const int a = draw(layout.replicates);
    p = layout.v * a + draw(layout.v);
    q = layout.v * a + draw(layout.v);
  } else {
    p = draw(layout.n);
    q = draw(layout.n);
  }
  return layout.block_of[at(p)] != layout.block_of[at(q)] &&
         design[at(p)] != design[at(q)];
}

int count_components(const BlockLayout& layout,
                     const std::vector<int>& design) {
  const int v = layout.v;
  const int nodes = v + layout.b;
  std::vector<int> parent(at(nodes));
  for (int x = 0; x < nodes; ++x) parent[at(x)] = x;
  int count = nodes;
  for (int i = 0; i < layout.n; ++i) {
    const int rt = find_root(parent, design[at(i)]);
    const int rb = find_root(parent, v + layout.block_of[at(i)]);
    if (rt != rb) {
      parent[at(rt)] = rb;
      count -= 1;
    }
  }
  return count;
}

double refresh_cost(const BlockLayout& layout) {
  const double v = layout.v;
  const double r = layout.r;
  const double b = layout.b;
  const double n = layout.n;
  if (!layout.treatment_form) return r * n + b * b * b + b * n;
  return v * v * v + (n / b) * n + (v + 2 * b) * n + b * (2 * b);
}

SearchSwitches search_switches(const BlockLayout& layout, SweepChoice sweep) {
  SearchSwitches s;
  if (layout.resolvable) {
    // Every replicated or grouped layout is swept; the cache costs v b
    // doubles and is dropped only when that gets too large.
    s.systematic = true;
    s.cache = static_cast<double>(layout.v) * layout.b <= 25000000.0;
  } else {
    // Beyond about 200,000 pairs a full sweep per pass costs more than random
    // passes find; the cache pays only when pairs are swept.
    const double pairs = static_cast<double>(layout.group_count) *
                         layout.group_size * (layout.group_size - 1) * 0.5;
    s.systematic = s.cache = pairs <= 200000.0;
  }
  // A focused sweep applies an exchange for every few thousand pairs it
  // evaluates, and on the large layouts it serves the update of the cache
  // (v b entries) costs more than the cache saves: without it an exchange
  // costs 4 b^2, an evaluation O(r^2) instead of O(r).
  if (s.systematic && sweep == kSweepFocused) {
    s.focused = true;
    s.cache = false;
  }
  if (!s.cache && layout.b >= kDeferredMinBlocks) s.deferred = kDeferredUpdates;
  return s;
}

int shrink_interval(int interval) {
  return interval <= 33 ? 16 : interval >> 1;
}

bool any_valid_pair(const BlockLayout& layout, const std::vector<int>& design) {
  // A set of plots holds a pair of different blocks and treatments exactly
  // when it spans two blocks and two treatments: were every cross-block pair
  // to share its treatment, all plots would share one.
  auto admits = [&](auto plot_at, int count) {
    if (count < 2) return false;
    const int p0 = plot_at(0);
    bool blocks = false;
    bool treatments = false;
    for (int i = 1; i < count && !(blocks && treatments); ++i) {
      const int p = plot_at(i);
      blocks = blocks || layout.block_of[at(p)] != layout.block_of[at(p0)];
      treatments = treatments || design[at(p)] != design[at(p0)];
    }
    return blocks && treatments;
  };
  return any_exchange_set(layout, admits);
}

bool any_acceptable_kick(const BlockLayout& layout, std::vector<int>& design,
                         const BlockSpace& space, Pacer* pacer) {
  if (!any_valid_pair(layout, design)) return false;
  // A probe of every pair can be long on a large layout: it polls the pacer
  // (between trial swaps, never inside one) and, stopped, answers true so
  // that the kicks go on to the budget's stop.
  const double pair_cost = 4.0 * layout.r * layout.r + layout.n;
  // The kick rule on every valid pair, without draws or charges: a ratio
  // above 1e-6 of its scale, or above 1e-9 of it when the swapped design
  // stays connected.
  auto acceptable = [&](int p, int q) {
    const int bp = layout.block_of[at(p)];
    const int bq = layout.block_of[at(q)];
    const int tp = design[at(p)];
    const int tq = design[at(q)];
    if (bp == bq || tp == tq) return false;
    if (pacer != nullptr && !pacer->tick(pair_cost)) return true;
    const double ratio = space.delta(tp, bp, tq, bq);
    const double s = space.last_scale();
    if (ratio > kKickFloor * s) return true;
    if (!(ratio > kNearSingularFloor * s)) return false;
    std::swap(design[at(p)], design[at(q)]);
    const int c = count_components(layout, design);
    std::swap(design[at(p)], design[at(q)]);
    return c == 1;
  };
  auto any_in = [&](auto plot_at, int count) {
    for (int i = 0; i + 1 < count; ++i) {
      for (int j = i + 1; j < count; ++j) {
        if (acceptable(plot_at(i), plot_at(j))) return true;
      }
    }
    return false;
  };
  return any_exchange_set(layout, any_in);
}

namespace {

// The ratios of one first plot's exchanges with its partners (the plots of
// its group in the sweep's order), scored ahead a run at a time from what
// its pairs share: score_partners from the cache of an equireplicate state,
// score_partners_plain without the cache, the bits of delta_cached and
// delta. The sweeps take them in order, with the same counting and the same
// test as one by one; an applied exchange changes the state and often the
// first plot's treatment, and drops them. A cache gathers b entries per
// first plot, so where fewer partners than b / 8 are left the pairs go one
// by one. A state with a replication per treatment is always scored one by
// one.
struct PartnerScores {
  static constexpr int kRun = 512;
  bool ahead = false;
  bool complete = false;  // lists_complete, for a state without the cache
  int few = 0;
  // Partners j in [begin, end) have their scores in the run, from the state
  // as it is; first holds the plot's reads when `gathered`.
  int begin = 0;
  int end = 0;
  bool gathered = false;
  bool diagonal_ready = false;
  FirstPlot first;
  std::vector<int> t2s;
  std::vector<int> b2s;
  std::vector<double> ratios;
  std::vector<double> squares;
  std::vector<double> products;

  explicit PartnerScores(const BlockSpace& space)
      : ahead(!space.unequal),
        complete(!space.cache_on && lists_complete(space)),
        few(space.cache_on ? space.b / 8 : 1),
        t2s(at(kRun)),
        b2s(at(kRun)),
        ratios(at(kRun)),
        squares(at(kRun)),
        products(at(kRun)) {}

  // A new first plot: its reads are gathered again; M's diagonal stays.
  void next_plot() {
    begin = end = 0;
    gathered = false;
  }
  // After an applied exchange: nothing gathered or scored holds any more.
  void drop() {
    next_plot();
    diagonal_ready = false;
  }
};

// The ratio of the exchange of the first plot (treatment tp in block bp)
// with partner j of partners[0 .. count - 1] (treatment tq in block bq), as
// space.delta_cached (with the cache) or space.delta gives it, with their
// last_square and last_product. Within one first plot j only increases.
double partner_ratio(PartnerScores& scores, BlockSpace& space,
                     const BlockLayout& layout, const std::vector<int>& design,
                     const int* partners, int count, int j, int tp, int bp,
                     int tq, int bq) {
  if (!scores.ahead || (j >= scores.end && count - j < scores.few)) {
    return space.cache_on ? space.delta_cached(tp, bp, tq, bq)
                          : space.delta(tp, bp, tq, bq);
  }
  if (j >= scores.end) {
    scores.begin = j;
    scores.end = std::min(count, j + PartnerScores::kRun);
    const int run = scores.end - scores.begin;
    for (int k = 0; k < run; ++k) {
      const int partner = partners[j + k];
      scores.t2s[at(k)] = design[at(partner)];
      scores.b2s[at(k)] = layout.block_of[at(partner)];
    }
    if (space.cache_on) {
      if (!scores.diagonal_ready) gather_diagonal(space, scores.first);
      if (!scores.gathered) gather_first_plot(space, tp, bp, scores.first);
      scores.diagonal_ready = scores.gathered = true;
      score_partners(space, scores.first, scores.t2s.data(), scores.b2s.data(),
                     run, scores.ratios.data(), scores.squares.data(),
                     scores.products.data());
    } else {
      score_partners_plain(space, scores.complete, tp, bp, scores.t2s.data(),
                           scores.b2s.data(), run, scores.ratios.data(),
                           scores.squares.data(), scores.products.data());
    }
  }
  const std::size_t k = at(j - scores.begin);
  space.last_square = scores.squares[k];
  space.last_product = scores.products[k];
  return scores.ratios[k];
}

// Every pair with a plot in a listed block, block by block in the order
// they were listed, until the list is empty. An applied exchange lists its
// two blocks again, the one being examined included, since the exchange
// changed what its other pairs would bring. The partners of a plot come in
// the sweep's order of its group.
bool work_through_list(BlockSpace& space, const BlockLayout& layout,
                       std::vector<int>& design, const std::vector<int>& order,
                       WorkList& work, std::int64_t& counter, int& interval,
                       SearchRecord& record, Budget& budget) {
  const int gs = layout.group_size;
  PartnerScores scores(space);
  while (!work.blocks.empty()) {
    const int x = work.blocks.front();
    work.blocks.pop_front();
    work.listed[at(x)] = 0;
    for (int s = work.block_first[at(x)]; s < work.block_first[at(x) + 1];
         ++s) {
      const int p = work.block_plots[at(s)];
      const int g = work.group_of[at(p)];
      if (g < 0) continue;
      const int* partners = &order[at(g) * at(gs)];
      scores.next_plot();
      for (int j = 0; j < gs; ++j) {
        const int q = partners[j];
        const int bq = layout.block_of[at(q)];
        const int tp = design[at(p)];
        const int tq = design[at(q)];
        if (bq == x || tp == tq) continue;
        if (!budget.count_evaluations(1)) return false;
        const double ratio = partner_ratio(scores, space, layout, design,
                                           partners, gs, j, tp, x, tq, bq);
        if (improves(ratio, space)) {
          list_blocks(work, layout, p, q);
          if (!apply_exchange(space, layout, design, p, q, ratio, counter,
                              interval, record, budget) ||
              budget.stop_reason != kRunning) {
            return false;
          }
          scores.drop();
        }
      }
    }
  }
  return true;
}

}  // namespace

void index_blocks(const BlockLayout& layout, WorkList& work) {
  const int b = layout.b;
  work.block_first.assign(at(b) + 1, 0);
  for (int x : layout.block_of) work.block_first[at(x) + 1] += 1;
  for (int x = 0; x < b; ++x) {
    work.block_first[at(x) + 1] += work.block_first[at(x)];
  }
  work.block_plots.assign(at(layout.n), 0);
  std::vector<int> next(work.block_first.begin(), work.block_first.end() - 1);
  for (int p = 0; p < layout.n; ++p) {
    work.block_plots[at(next[at(layout.block_of[at(p)])]++)] = p;
  }
  work.group_of.assign(at(layout.n), -1);
  const int gs = layout.group_size;
  for (int g = 0; g < layout.group_count; ++g) {
    for (int i = 0; i < gs; ++i) {
      work.group_of[at(layout.groups[at(g) * at(gs) + at(i)])] = g;
    }
  }
  work.listed.assign(at(b), 0);
  work.blocks.clear();
}

void list_blocks(WorkList& work, const BlockLayout& layout, int p, int q) {
  for (int x : {layout.block_of[at(p)], layout.block_of[at(q)]}) {
    if (work.listed[at(x)] != 0) continue;
    work.listed[at(x)] = 1;
    work.blocks.push_back(x);
  }
}

namespace {

// The cyclic scan of both sweeps: every within-group pair in `order`,
// cyclically, until a whole cycle of pair positions brings no exchange.
// Pairs that cannot be exchanged cost nothing but still advance the count.
// With a work list (the focused sweep) the list is worked through first and
// after each applied exchange, which lists its two blocks; the scan then
// mostly confirms. Its own scores are dropped at its own exchanges, before
// the list runs, so none is taken from before the list's.
bool cyclic_scan(BlockSpace& space, const BlockLayout& layout,
                 std::vector<int>& design, const std::vector<int>& order,
                 WorkList* work, std::int64_t& counter, int& interval,
                 SearchRecord& record, Budget& budget) {
  const int gs = layout.group_size;
  const double bound =
      static_cast<double>(layout.group_count) * gs * (gs - 1) * 0.5;
  double since = 0;
  // Without any pair position the cyclic scan would never reach the bound.
  if (!(since < bound)) return true;
  const auto list_done = [&]() {
    return work == nullptr ||
           work_through_list(space, layout, design, order, *work, counter,
                             interval, record, budget);
  };
  if (!list_done()) return false;
  PartnerScores scores(space);
  for (;;) {
    for (int g = 0; g < layout.group_count; ++g) {
      const int* partners = &order[at(g) * at(gs)];
      for (int i = 0; i + 1 < gs; ++i) {
        const int p = partners[i];
        scores.next_plot();
        for (int j = i + 1; j < gs; ++j) {
          if (since >= bound) return true;
          since += 1;
          const int q = partners[j];
          const int bp = layout.block_of[at(p)];
          const int bq = layout.block_of[at(q)];
          const int tp = design[at(p)];
          const int tq = design[at(q)];
          if (bp == bq || tp == tq) continue;
          if (!budget.count_evaluations(1)) return false;
          const double ratio = partner_ratio(scores, space, layout, design,
                                             partners, gs, j, tp, bp, tq, bq);
          if (improves(ratio, space)) {
            if (work != nullptr) list_blocks(*work, layout, p, q);
            if (!apply_exchange(space, layout, design, p, q, ratio, counter,
                                interval, record, budget) ||
                budget.stop_reason != kRunning) {
              return false;
            }
            scores.drop();
            if (!list_done()) return false;
            since = 0;
          }
        }
      }
    }
  }
}

}  // namespace

bool sweep_pairs(BlockSpace& space, const BlockLayout& layout,
                 std::vector<int>& design, const std::vector<int>& order,
                 std::int64_t& counter, int& interval, SearchRecord& record,
                 Budget& budget) {
  return cyclic_scan(space, layout, design, order, nullptr, counter, interval,
                     record, budget);
}

bool focused_pairs(BlockSpace& space, const BlockLayout& layout,
                   std::vector<int>& design, const std::vector<int>& order,
                   WorkList& work, std::int64_t& counter, int& interval,
                   SearchRecord& record, Budget& budget) {
  return cyclic_scan(space, layout, design, order, &work, counter, interval,
                     record, budget);
}

bool drift_check(BlockSpace& space, const BlockLayout& layout, int& interval,
                 Budget& budget, SearchRecord& record) {
  const double b = layout.b;
  const double per_plot = space.cache_on ? 3 : 2;
  if (!budget.work((layout.n * per_plot + 3 * b) * b)) return false;
  // The sparse measure is cheap enough for every check; a refresh, a dense
  // inversion, is paid only when the state has actually drifted.
  Pacer pacer(&budget);
  // The measures read M whole: the pending updates are applied first,
  // once, rather than folded into every row they read.
  space.settle();
  const bool steady = space.drift_sparse(&pacer) <= kDriftTolerance &&
                      space.drift_cache(&pacer) <= kDriftTolerance;
  // A measurement cut short by the time limit ends the search unread.
  if (pacer.stopped()) return false;
  if (steady) return true;
  record.counters.drift_events += 1;
  interval = shrink_interval(interval);
  if (!budget.work(refresh_cost(layout))) return false;
  if (!space.refresh(&pacer)) return false;
  record.counters.refreshes += 1;
  return true;
}

bool apply_exchange(BlockSpace& space, const BlockLayout& layout,
                    std::vector<int>& design, int p, int q, double ratio,
                    std::int64_t& counter, int& interval, SearchRecord& record,
                    Budget& budget) {
  const int t1 = design[at(p)];
  const int b1 = layout.block_of[at(p)];
  const int t2 = design[at(q)];
  const int b2 = layout.block_of[at(q)];

  // The debug check compares the incremental ratio with the change of a
  // from-scratch log-determinant; it charges nothing and draws nothing, so
  // a search takes the same path with it on or off.
  Pacer pacer(&budget);
  double before = 0;
  if (record.debug &&
      !fresh_log_det(layout, space.counts, false, before, &pacer)) {
    before = 0;
  }
  space.apply(t1, b1, t2, b2, ratio);
  std::swap(design[at(p)], design[at(q)]);
  if (record.debug && !pacer.stopped()) {
    double after = 0;
    if (fresh_log_det(layout, space.counts, false, after, &pacer)) {
      const double e = std::exp(after - before);
      const double error = std::fabs(ratio - e) / std::max(e, 1.0);
      if (error > record.counters.debug_max_error)
        record.counters.debug_max_error = error;
    }
  }

  const double b = layout.b;
  const double width =
      layout.resolvable && !space.cache_on ? layout.r : layout.v;
  if (!budget.work(2 * b * width + 4 * b * b)) return false;

  counter += 1;
  if (interval <= 0 || counter % interval != 0 ||
      budget.stop_reason != kRunning) {
    return true;
  }
  // Periodic check. A refused count leaves the stop for the caller to see.
  if (!budget.count_evaluations(static_cast<double>(layout.b + layout.n))) {
    return true;
  }
  if (layout.resolvable) {
    return drift_check(space, layout, interval, budget, record);
  }
  // Other layouts refresh at every check; the dense drift only decides
  // whether checks should come more often.
  const double cost = refresh_cost(layout);
  if (!budget.work(cost)) return false;
  const double drift = space.drift(&pacer);
  if (pacer.stopped()) return false;
  if (drift > kDriftTolerance) {
    record.counters.drift_events += 1;
    interval = shrink_interval(interval);
  }
  if (!budget.work(cost)) return false;
  if (!space.refresh(&pacer)) return false;
  record.counters.refreshes += 1;
  return true;
}

void run_block_search(const BlockLayout& layout, int kicks, int stall_limit,
                      int check_interval, Budget& budget, SearchRecord& record,
                      const std::vector<int>& start, SweepChoice sweep,
                      int deferred_updates) {
  BlockSearch search(layout, budget, record, sweep);
  if (deferred_updates >= 0) search.switches.deferred = deferred_updates;
  search.design = sorted_design(layout);
  if (!search.start_phase(start)) return;
  search.counter = 0;
  search.interval = check_interval;
  search.run_cycles(kicks, stall_limit);
  search.finish();
}

}  // namespace trellbix
