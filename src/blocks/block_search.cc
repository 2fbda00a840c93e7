// The block design search: start designs, exchange passes, cycles with kicks,
// the end steps that hand a search's best design to the record, and the even
// repair of a finished plain design.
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
#include <optional>
#include <utility>

#include "support/r_services.h"

namespace trellbix {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Largest drift of the maintained inverse (or cache) that a check tolerates.
constexpr double kDriftTolerance = 1e-8;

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
  BlockSpace fresh(layout.v, layout.b, layout.r, counts);
  fresh.use_dot8 = use_dot8;
  if (layout.treatment_form) fresh.enable_treatment_form();
  if (!fresh.refresh(pacer)) return false;
  log_det = fresh.log_det;
  return true;
}

// Fisher-Yates over the given entries of the design, from the last down.
void shuffle_range(std::vector<int>& design, int first, int count) {
  Pacer interrupts;
  for (int k = count - 1; k >= 1; --k) {
    interrupts.tick(1);
    const int u = draw(k + 1);
    std::swap(design[at(first + k)], design[at(first + u)]);
  }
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

  BlockSearch(const BlockLayout& l, Budget& bu, SearchRecord& re)
      : layout(&l), budget(&bu), record(&re), switches(search_switches(l)) {}

  void fill_sorted();
  void shuffle_from_scratch();
  void shuffle_segments();
  bool prepare_space(bool use_dot8);
  bool attempts_from_scratch();
  bool connect_start();
  bool start_phase(const std::vector<int>& start);

  bool apply(int p, int q, double ratio) {
    return apply_exchange(*space, *layout, design, p, q, ratio, counter,
                          interval, *record, *budget);
  }
  bool systematic_sweep();
  bool random_pass();
  bool pass_end();
  bool compare(int stall_limit);
  bool kick_phase(int kicks);
  void run_cycles(int kicks, int stall_limit);
  void finish();
};

// Resolvable layouts start with each replicate holding every treatment once,
// the others with each treatment on r consecutive plots.
void BlockSearch::fill_sorted() {
  const BlockLayout& l = *layout;
  design.assign(at(l.n), 0);
  Pacer interrupts;
  for (int j = 0; j < l.n; ++j) {
    interrupts.tick(1);
    design[at(j)] = l.resolvable ? j % l.v : j / l.r;
  }
}

// Shuffles within replicates on a resolvable layout, so that every replicate
// stays complete, and over all plots otherwise. Permutes whatever W holds.
void BlockSearch::shuffle_from_scratch() {
  const BlockLayout& l = *layout;
  if (l.resolvable) {
    for (int a = 0; a < l.replicates; ++a) shuffle_range(design, a * l.v, l.v);
  } else {
    shuffle_range(design, 0, l.n);
  }
}

// Each segment keeps its multiset of treatments; the draws make the searches
// of a segmented layout start from different arrangements of one start.
void BlockSearch::shuffle_segments() {
  const BlockLayout& l = *layout;
  for (int g = 0; g < l.group_count; ++g) {
    const std::size_t base = at(g) * at(l.group_size);
    for (int k = l.group_size - 1; k >= 1; --k) {
      const int u = draw(k + 1);
      std::swap(design[at(l.groups[base + at(k)])],
                design[at(l.groups[base + at(u)])]);
    }
  }
}

// Builds and first refreshes the space of W. The charge comes before the
// refresh, and nothing is charged once the budget has stopped.
bool BlockSearch::prepare_space(bool use_dot8) {
  const BlockLayout& l = *layout;
  space.emplace(l.v, l.b, l.r, incidence_counts(l, design));
  if (switches.cache) space->enable_cache();
  space->use_dot8 = use_dot8;
  if (l.treatment_form) space->enable_treatment_form();
  Pacer pacer(budget);
  if (budget->stop_reason == kRunning && budget->work(refresh_cost(l)) &&
      space->refresh(&pacer)) {
    return true;
  }
  space.reset();
  return false;
}

bool BlockSearch::attempts_from_scratch() {
  const BlockLayout& l = *layout;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (budget->stop_reason != kRunning) return false;
    if (!budget->count_evaluations(static_cast<double>(l.n + l.b))) {
      return false;
    }
    shuffle_from_scratch();
    if (!connect_design(l, design, *budget, *record)) continue;
    if (prepare_space(l.resolvable)) return true;
  }
  return false;
}

// A given start of a grouped layout may be disconnected; repeated repairs
// give the random walk of connect_design more chances to merge components.
bool BlockSearch::connect_start() {
  const BlockLayout& l = *layout;
  for (int i = 0; i < 10; ++i) {
    if (count_components(l, design) < 2) break;
    if (!connect_design(l, design, *budget, *record) &&
        budget->stop_reason != kRunning) {
      return false;
    }
  }
  return count_components(l, design) <= 1;
}

bool BlockSearch::start_phase(const std::vector<int>& start) {
  const BlockLayout& l = *layout;
  const bool given = !start.empty();
  if (!given) {
    // Grouped layouts only make sense from the user's start.
    if (l.grouped()) return false;
    return attempts_from_scratch();
  }
  if (l.segmented) {
    if (!budget->count_evaluations(static_cast<double>(l.n + l.b))) {
      return false;
    }
    design = start;
    shuffle_segments();
    return connect_start() && prepare_space(true);
  }
  if (l.rows_within_columns) {
    design = start;
    return connect_start() && prepare_space(true);
  }
  if (!budget->count_evaluations(static_cast<double>(l.n + l.b))) return false;
  design = start;
  if (prepare_space(l.resolvable)) return true;
  // A resolvable start is taken as the user's structure or not at all; a
  // plain start that cannot be refreshed is only a first arrangement, and the
  // random attempts go on from it.
  if (l.resolvable) return false;
  return attempts_from_scratch();
}

// Every within-group pair in a shuffled order, cyclically, until one full
// cycle of pair positions brings no exchange. Pairs that cannot be exchanged
// cost nothing but still advance the count.
bool BlockSearch::systematic_sweep() {
  const BlockLayout& l = *layout;
  const int gs = l.group_size;
  order = l.groups;
  for (int g = 0; g < l.group_count; ++g) {
    if (gs >= 2) shuffle_range(order, g * gs, gs);
  }
  const double bound = static_cast<double>(l.group_count) * gs * (gs - 1) * 0.5;
  double since = 0;
  // Without any pair position the cyclic scan would never reach the bound.
  if (!(since < bound)) return true;
  for (;;) {
    for (int g = 0; g < l.group_count; ++g) {
      const std::size_t base = at(g) * at(gs);
      for (int i = 0; i + 1 < gs; ++i) {
        for (int j = i + 1; j < gs; ++j) {
          if (since >= bound) return true;
          since += 1;
          const int p = order[base + at(i)];
          const int q = order[base + at(j)];
          const int bp = l.block_of[at(p)];
          const int bq = l.block_of[at(q)];
          const int tp = design[at(p)];
          const int tq = design[at(q)];
          if (bp == bq || tp == tq) continue;
          if (!budget->count_evaluations(1)) return false;
          const double ratio = space->cache_on
                                   ? space->delta_cached(tp, bp, tq, bq)
                                   : space->delta(tp, bp, tq, bq);
          if (improves(ratio, *space)) {
            if (!apply(p, q, ratio) || budget->stop_reason != kRunning) {
              return false;
            }
            since = 0;
          }
        }
      }
    }
  }
}

// Random pairs until n draws in a row bring no exchange; every draw counts.
bool BlockSearch::random_pass() {
  const BlockLayout& l = *layout;
  int fails = 0;
  for (;;) {
    if (budget->stop_reason != kRunning) return false;
    if (!budget->count_evaluations(1)) return false;
    int p = 0;
    int q = 0;
    if (!draw_exchange(l, design, p, q)) {
      fails += 1;
    } else {
      const double ratio = space->delta(design[at(p)], l.block_of[at(p)],
                                        design[at(q)], l.block_of[at(q)]);
      if (improves(ratio, *space)) {
        if (!apply(p, q, ratio)) return false;
        fails = 0;
      } else {
        fails += 1;
      }
    }
    if (fails >= l.n) return true;
  }
}

// A local optimum is compared with the best only after the incremental state
// has been checked (resolvable) or rebuilt (other layouts).
bool BlockSearch::pass_end() {
  const BlockLayout& l = *layout;
  if (budget->stop_reason != kRunning) return false;
  if (l.resolvable) return drift_check(*space, l, interval, *budget, *record);
  if (!budget->work(refresh_cost(l))) return false;
  Pacer pacer(budget);
  if (!space->refresh(&pacer)) return false;
  record->refreshes += 1;
  return true;
}

bool BlockSearch::compare(int stall_limit) {
  const BlockLayout& l = *layout;
  const double cur = space->log_det;
  if (cur > best + 1e-10) {
    best_design = design;
    best = cur;
    if (switches.systematic) saved = *space;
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
    *space = *saved;
    if (!budget->work(static_cast<double>(l.v + l.b) * l.b)) return false;
  }
  return true;
}

// Random exchanges applied whatever they do to the criterion, except those
// that would leave the information matrix singular or nearly so.
bool BlockSearch::kick_phase(int kicks) {
  const BlockLayout& l = *layout;
  long fruitless = 0;
  // True when the kicks of this cycle should end because none can be made.
  auto hopeless = [&]() {
    fruitless += 1;
    if (fruitless < kFruitlessDrawsBeforeProbe) return false;
    fruitless = 0;
    Pacer pacer(budget);
    return !any_acceptable_kick(l, design, *space, &pacer);
  };
  int k = 0;
  while (k < kicks) {
    if (budget->stop_reason != kRunning) return false;
    int p = 0;
    int q = 0;
    for (;;) {
      if (!budget->count_evaluations(1)) return false;
      if (draw_exchange(l, design, p, q)) break;
      if (hopeless()) return true;
    }
    if (l.resolvable &&
        !budget->work(4.0 * l.r * static_cast<double>(l.r + 1))) {
      return false;
    }
    const int tp = design[at(p)];
    const int tq = design[at(q)];
    const int bp = l.block_of[at(p)];
    const int bq = l.block_of[at(q)];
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
      if (!budget->work(static_cast<double>(l.v + l.n + l.b))) {
        std::swap(design[at(p)], design[at(q)]);
        continue;
      }
      const int c = count_components(l, design);
      std::swap(design[at(p)], design[at(q)]);
      if (c == 1) {
        if (!apply(p, q, ratio)) return false;
        if (budget->stop_reason != kRunning) return false;
        if (!budget->work(refresh_cost(l))) return false;
        Pacer pacer(budget);
        if (!space->refresh(&pacer)) return false;
        record->refreshes += 1;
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
    const bool pass_done =
        switches.systematic ? systematic_sweep() : random_pass();
    if (!pass_done) return;
    if (!pass_end()) return;
    if (!compare(stall_limit)) return;
    if (!kick_phase(kicks)) return;
  }
}

// The last design (often a kicked one, or one left by a stopped pass) counts
// when it beats the best; a search out of time with a result skips the fresh
// verification. The measurements here poll the time limit: a search whose
// time runs out before it could measure anything keeps its last design with
// the value its state holds, rather than nothing.
void BlockSearch::finish() {
  const BlockLayout& l = *layout;
  Pacer pacer(budget);
  bool steady = false;
  if (l.resolvable) {
    steady = space->drift_sparse(&pacer) <= kDriftTolerance &&
             space->drift_cache(&pacer) <= kDriftTolerance;
  }
  if (steady) {
    if (space->log_det > best) {
      best_design = design;
      best = space->log_det;
    }
  } else if (!pacer.stopped() &&
             !(budget->stop_reason == kTimeLimit && !best_design.empty())) {
    double fresh = 0;
    if (fresh_log_det(l, incidence_counts(l, design), l.resolvable, fresh,
                      &pacer) &&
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

SearchSwitches search_switches(const BlockLayout& layout) {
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

std::vector<int> lattice_start(const BlockLayout& layout) {
  const int v = layout.v;
  const int r = layout.r;
  const int b = layout.b;
  const long k_rounded = std::lround(std::sqrt(static_cast<double>(v)));
  const int K = static_cast<int>(k_rounded);
  auto is_prime = [](int x) {
    if (x < 2) return false;
    for (long d = 2; d * d <= x; ++d) {
      if (x % d == 0) return false;
    }
    return true;
  };
  // With r <= 3 the row, column and one diagonal class always form a
  // lattice; more replicates need the further classes of a prime K.
  const bool admits = K > 1 && static_cast<long long>(K) * K == v && r > 1 &&
                      static_cast<long long>(r) * K == b &&
                      (r <= 3 || (is_prime(K) && r <= K + 1));
  if (!admits) return {};

  std::vector<int> t_order(at(v));
  for (int j = 0; j < v; ++j) t_order[at(j)] = j;
  for (int j = v - 1; j >= 1; --j) {
    const int u = draw(j + 1);
    std::swap(t_order[at(j)], t_order[at(u)]);
  }
  std::vector<int> b_order(at(b));
  for (int k = 0; k < b; ++k) b_order[at(k)] = k;
  for (int k = b - 1; k >= 1; --k) {
    const int u = draw(k + 1);
    std::swap(b_order[at(k)], b_order[at(u)]);
  }

  std::vector<int> fill(at(b), 0);
  std::vector<int> design(at(layout.n), 0);
  Pacer interrupts;
  for (int i = 0; i < K; ++i) {
    interrupts.tick(static_cast<double>(K) * r);
    for (int j = 0; j < K; ++j) {
      const int t = t_order[at(i * K + j)];
      for (int m = 0; m < r; ++m) {
        const int index = m == 0 ? i : m == 1 ? j : (i + (m - 1) * j) % K;
        const int block = b_order[at(m * K + index)];
        design[at(K * block + fill[at(block)])] = t;
        fill[at(block)] += 1;
      }
    }
  }
  return design;
}

bool connect_design(const BlockLayout& layout, std::vector<int>& design,
                    Budget& budget, SearchRecord& record) {
  int c = count_components(layout, design);
  if (c <= 1) return c == 1;
  const bool grouped = layout.grouped();
  const double limit = 50.0 * layout.n;
  double attempts = 0;
  while (attempts < limit) {
    if (!grouped) {
      if (!budget.count_evaluations(1)) return false;
    } else if (budget.stop_reason != kRunning) {
      return false;
    }
    if (!budget.work(static_cast<double>(layout.n + layout.v + layout.b))) {
      return false;
    }
    int p = 0;
    int q = 0;
    if (!draw_exchange(layout, design, p, q)) {
      attempts += 1;
      continue;
    }
    std::swap(design[at(p)], design[at(q)]);
    const int c_new = count_components(layout, design);
    if (c_new > c) {
      std::swap(design[at(p)], design[at(q)]);
    } else {
      // A swap that keeps the count stays: walking among designs with no
      // more components lets a later swap merge two of them.
      record.repairs += 1;
      c = c_new;
    }
    attempts += 1;
    if (c <= 1) break;
  }
  return c == 1;
}

bool drift_check(BlockSpace& space, const BlockLayout& layout, int& interval,
                 Budget& budget, SearchRecord& record) {
  const double b = layout.b;
  const double per_plot = space.cache_on ? 3 : 2;
  if (!budget.work((layout.n * per_plot + 3 * b) * b)) return false;
  // The sparse measure is cheap enough for every check; a refresh, a dense
  // inversion, is paid only when the state has actually drifted.
  Pacer pacer(&budget);
  const bool steady = space.drift_sparse(&pacer) <= kDriftTolerance &&
                      space.drift_cache(&pacer) <= kDriftTolerance;
  // A measurement cut short by the time limit ends the search unread.
  if (pacer.stopped()) return false;
  if (steady) return true;
  record.drift_events += 1;
  interval = shrink_interval(interval);
  if (!budget.work(refresh_cost(layout))) return false;
  if (!space.refresh(&pacer)) return false;
  record.refreshes += 1;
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
      if (error > record.debug_max_error) record.debug_max_error = error;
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
    record.drift_events += 1;
    interval = shrink_interval(interval);
  }
  if (!budget.work(cost)) return false;
  if (!space.refresh(&pacer)) return false;
  record.refreshes += 1;
  return true;
}

void run_block_search(const BlockLayout& layout, int kicks, int stall_limit,
                      int check_interval, Budget& budget, SearchRecord& record,
                      const std::vector<int>& start) {
  BlockSearch search(layout, budget, record);
  search.fill_sorted();
  if (!search.start_phase(start)) return;
  search.counter = 0;
  search.interval = check_interval;
  search.run_cycles(kicks, stall_limit);
  search.finish();
}

int balance_design(const BlockLayout& layout, std::vector<int>& design,
                   Budget* budget) {
  const int v = layout.v;
  const int b = layout.b;
  int result = 0;
  // Every round makes a full refresh; with a budget, the rounds and their
  // refreshes poll its time limit, and running out of time ends the
  // balancing unfinished (-1), with the swaps made so far kept.
  Pacer pacer(budget);
  const double round_cost =
      refresh_cost(layout) + static_cast<double>(v) * b + layout.n;
  for (;;) {
    const std::vector<int> counts = incidence_counts(layout, design);
    auto count = [&](int x, int t) { return counts[at(x) * at(v) + at(t)]; };

    // The treatment whose counts over the blocks spread most, with its
    // first fullest block e and first emptiest block f.
    int g = -1;
    int e = 0;
    int f = 0;
    int widest = 1;
    for (int t = 0; t < v; ++t) {
      int low = 0;
      int high = 0;
      for (int x = 1; x < b; ++x) {
        if (count(x, t) < count(low, t)) low = x;
        if (count(x, t) > count(high, t)) high = x;
      }
      const int spread = count(high, t) - count(low, t);
      if (spread > widest) {
        widest = spread;
        g = t;
        e = high;
        f = low;
      }
    }
    if (g < 0) return result;

    check_user_interrupt();
    if (!pacer.tick(round_cost)) return -1;
    BlockSpace space(v, b, layout.r, counts);
    if (!space.refresh(&pacer)) return -1;

    // Swaps of a plot of g in e with a plot of l in f, where l is more
    // frequent in f than in e, even out g without unbalancing l.
    std::vector<std::pair<double, int>> candidates;
    for (int l = 0; l < v; ++l) {
      if (l == g || count(f, l) <= count(e, l)) continue;
      const double d = space.delta(g, e, l, f);
      if (d > 1e-9 * space.last_scale()) candidates.emplace_back(d, l);
    }

    bool swapped = false;
    while (!candidates.empty() && !swapped) {
      double m = candidates[0].first;
      for (const auto& c : candidates) m = std::max(m, c.first);
      // A near tie goes to the lowest-numbered treatment.
      std::size_t pick = 0;
      while (!(candidates[pick].first >= m - std::fabs(m) * 1e-10)) ++pick;
      const int l = candidates[pick].second;
      candidates.erase(candidates.begin() + static_cast<long>(pick));

      int a = -1;
      int c = -1;
      for (int i = 0; i < layout.n && (a < 0 || c < 0); ++i) {
        const int x = layout.block_of[at(i)];
        if (a < 0 && x == e && design[at(i)] == g) a = i;
        if (c < 0 && x == f && design[at(i)] == l) c = i;
      }
      std::swap(design[at(a)], design[at(c)]);
      if (count_components(layout, design) == 1) {
        result += 1;
        swapped = true;
      } else {
        std::swap(design[at(a)], design[at(c)]);
      }
    }
    if (!swapped) return -1;
  }
}

}  // namespace trellbix
