// The two moves of the crossed search: the row-swap pass, a first-improvement
// local search over the pairs of plots of every replicate, and the kick, a
// burst of random swaps within rows that keeps the joint design of full rank.
//
// A pair is priced by the joint space's cached ratio; only a row-changing
// candidate that already improves the joint design pays for the row space's
// evaluation, and only candidates near the row floors (or every one, without
// checkpoints) pay for a fresh row score.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include <cmath>
#include <cstddef>

#include "crossed/crossed_search.h"
#include "support/r_services.h"

namespace trellbix {

namespace {

using std::size_t;

// A swap must raise the determinant by more than this factor, and by more
// than a rounding allowance proportional to the scale of its terms.
constexpr double kImproves = 1.0000000001;
constexpr double kScaleMargin = 1e-10;

bool improves(double w, double scale) {
  return w > kImproves && w > scale * kScaleMargin + 1;
}

}  // namespace

bool CrossedSearch::swap_pass(CrossedSpace& joint, CrossedSpace& rows,
                              double row_floor, double row_ceiling,
                              bool& converged) {
  const int v = layout->v;
  const int r = layout->r;
  const int groups = layout->groups;
  const int size = layout->group_size;
  const double b = layout->row_blocks;
  converged = false;
  shuffle_order();

  double streak = 0;
  const double cycle =
      ((static_cast<double>(groups) * size) * (size - 1)) * 0.5;
  for (;;) {
    for (int q = 0; q < groups; ++q) {
      for (int p1 = 0; p1 < size - 1; ++p1) {
        for (int p2 = p1 + 1; p2 < size; ++p2) {
          const int x = order[static_cast<size_t>(q * size + p1)];
          const int y = order[static_cast<size_t>(q * size + p2)];
          if (cycle <= streak) {
            converged = true;
            return true;
          }
          if (spread && !movable(joint, x, y)) {
            streak += 1;
            continue;
          }
          if (!budget->count_evaluations(1)) return true;
          const double w = joint.ratio(x, y);
          if (!improves(w, joint.last_scale())) {
            streak += 1;
            continue;
          }
          const double scale = joint.last_scale();
          bool ok = false;
          if (layout->row_block_of[static_cast<size_t>(x)] ==
              layout->row_block_of[static_cast<size_t>(y)]) {
            ok = accept(joint, rows, x, y, w, 1, scale, 1, true);
          } else {
            if (!budget->work((4.0 * r + 8) * b)) return false;
            double h = 0;
            double e = 0;
            if (!rows.after(x, y, h, e)) {
              streak += 1;
              continue;
            }
            const double row_scale = rows.last_scale();
            const double ld = rows.log_det + std::log(h);
            const double te = ((e - b) + v) - 1;
            if (row_floor - 1e-10 > ld || te > 1.0000000001 * row_ceiling) {
              streak += 1;
              continue;
            }
            bool confirmed = false;
            const bool full_check =
                confirm &&
                (!checkpointing || ld < row_floor + confirm_margin_ld ||
                 te > (1 - confirm_margin_a) * row_ceiling);
            if (full_check) {
              work_design = rows.treatment_of;
              std::swap(work_design[static_cast<size_t>(x)],
                        work_design[static_cast<size_t>(y)]);
              if (!budget->work(layout->n + row_refresh_cost)) return false;
              Pacer pacer(budget);
              const RowScores s = row_scores(*layout, work_design, &pacer);
              stats->row_confirmations += 1;
              if (s.refreshed) {
                note_row_drift(ld, te, s);
                confirmed = meets_row_floors(s, row_d_floor, row_a_floor);
              }
              if (!confirmed) {
                if (stopped()) return false;
                streak += 1;
                continue;
              }
            }
            if (!full_check && checkpointing && pending == 0) {
              record_if_better(joint);
            }
            const double before = stats->accepted;
            ok = accept(joint, rows, x, y, w, h, scale, row_scale, true);
            if (stats->accepted > before) {
              stats->row_swaps += 1;
              if (checkpointing) pending = confirmed ? 0 : pending + 1;
            }
          }
          if (!ok) return false;
          if (stopped()) return true;
          if (checkpointing) {
            if (refresh_rows) {
              refresh_rows = false;
              if (!refresh_space(rows)) return false;
            }
            if (pending >= max_pending) {
              const int c = checkpoint(joint, rows);
              if (c == 2) return false;
              if (c == 1) {
                rollback_needed = true;
                return true;
              }
            }
          }
          streak = 0;
        }
      }
    }
  }
}

bool CrossedSearch::kick(CrossedSpace& joint, CrossedSpace& rows, int count) {
  if (layout->row_size < 2 || count <= 0) return true;
  int done = 0;
  double attempts = 0;
  const double limit = 100.0 * count;
  const double r = layout->r;
  while (done < count) {
    if (!(limit > attempts)) return true;
    if (stopped()) return true;
    const int row = static_cast<int>(random_index(layout->row_count));
    const size_t base =
        static_cast<size_t>(row) * static_cast<size_t>(layout->row_size);
    const int x = layout->plots_by_row[base + static_cast<size_t>(random_index(
                                                  layout->row_size))];
    const int y = layout->plots_by_row[base + static_cast<size_t>(random_index(
                                                  layout->row_size))];
    if (x == y || (spread && !movable(joint, x, y))) {
      attempts += 1;
      continue;
    }
    if (!budget->work(8 * r + 16)) return false;
    const double w = joint.ratio(x, y);
    const double sc = joint.last_scale();
    if (w <= 1e-9 * sc) {
      attempts += 1;
      continue;
    }
    if (!budget->work(factor_cost)) return false;
    if (!joint.full_rank_after(x, y)) {
      attempts += 1;
      continue;
    }
    if (stopped()) return true;
    if (!budget->count_evaluations(1)) return true;
    if (!accept(joint, rows, x, y, w, 1, sc, 1, false)) return false;
    if (w <= 1e-6 * sc && sc <= 1000) {
      if (!refresh_space(joint)) return false;
    }
    done += 1;
    attempts += 1;
  }
  return true;
}

}  // namespace trellbix
