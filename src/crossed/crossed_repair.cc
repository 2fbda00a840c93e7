// The repair pass: climbs from a rank-deficient joint design towards a
// full-rank one by swaps whose improvement is proved by a fresh
// log-determinant. The joint space it works on carries a small ridge, so the
// log-determinants of singular designs stay finite and comparable; the cached
// ratio only screens the candidates.
// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include <cmath>
#include <cstddef>

#include "crossed/crossed_search.h"

namespace trellbix {

void CrossedSearch::repair(CrossedSpace& joint, CrossedSpace& rows,
                           double row_floor, double row_ceiling, bool& found) {
  const int v = layout->v;
  const int r = layout->r;
  const int groups = layout->groups;
  const int size = layout->group_size;
  const double b = layout->row_blocks;
  const double c = layout->label_count;
  found = false;
  shuffle_order();

  repair_log_det = std::numeric_limits<double>::quiet_NaN();
  if (!budget->work(factor_cost)) return;
  // The factorisations and refreshes below take seconds at large orders:
  // they answer the time limit and interrupts while they run.
  Pacer pacer(budget);
  if (!joint.log_det_of(joint.treatment_labels, repair_log_det, &pacer)) {
    repair_log_det = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  repair_log_det_start = repair_log_det;

  const double cycle =
      ((static_cast<double>(groups) * size) * (size - 1)) * 0.5;
  double since = 0;  // pairs evaluated since the last applied swap
  for (;;) {
    for (int q = 0; q < groups; ++q) {
      for (int p1 = 0; p1 < size - 1; ++p1) {
        for (int p2 = p1 + 1; p2 < size; ++p2) {
          const int x = order[static_cast<std::size_t>(q * size + p1)];
          const int y = order[static_cast<std::size_t>(q * size + p2)];
          if (cycle <= since) return;
          if (spread && !movable(joint, x, y)) {
            since += 1;
            continue;
          }
          if (30 * cycle <= stats->repair_evaluations) return;
          since += 1;
          if (stopped()) return;
          if (!budget->work(evaluation_price)) return;
          stats->repair_evaluations += 1;

          const double w = joint.ratio(x, y);
          if (!(w > 1.0000000001 && w > joint.last_scale() * 1e-10 + 1)) {
            continue;
          }
          const bool same = layout->row_block_of[static_cast<std::size_t>(x)] ==
                            layout->row_block_of[static_cast<std::size_t>(y)];
          double h = 1;
          if (!same) {
            if (!budget->work((4.0 * r + 8) * b)) return;
            double e = 0;
            if (!rows.after(x, y, h, e)) continue;
            const double ld = rows.log_det + std::log(h);
            if (row_floor - 1e-10 > ld) continue;
            const double te = ((e - b) + v) - 1;
            if (te > 1.0000000001 * row_ceiling) continue;
            if (confirm) {
              work_design = rows.treatment_of;
              std::swap(work_design[static_cast<std::size_t>(x)],
                        work_design[static_cast<std::size_t>(y)]);
              if (!budget->work(layout->n + row_refresh_cost)) return;
              Pacer pacer(budget);
              const RowScores s = row_scores(*layout, work_design, &pacer);
              stats->row_confirmations += 1;
              if (!s.refreshed) {
                if (stopped()) return;
                continue;
              }
              note_row_drift(ld, te, s);
              if (!meets_row_floors(s, row_d_floor, row_a_floor)) {
                if (stopped()) return;
                continue;
              }
            }
          }
          if (!budget->work(factor_cost)) return;
          double fresh = 0;
          if (!joint.log_det_after(x, y, fresh, &pacer)) {
            if (pacer.stopped()) return;
            continue;
          }
          if (!(fresh > repair_log_det + 1e-8)) continue;
          running_max(stats->repair_score_error,
                      std::fabs(std::log(w) - (fresh - repair_log_det)));

          const double p = 4 * r * c + (4 * c * c + 2 * c * v);
          const double update = same ? p + joint.refresh_work() + factor_cost
                                     : (4 * b * b + 2 * b * v + 4 * r * b) + p +
                                           joint.refresh_work() +
                                           rows.refresh_work() + factor_cost;
          if (!budget->work(update)) return;
          joint.apply(x, y, w);
          rows.apply(x, y, h);
          if (!joint.refresh(&pacer)) return;
          counters->refreshes += 1;
          if (!same) {
            if (!rows.refresh(&pacer)) return;
            counters->refreshes += 1;
          }
          repair_log_det = fresh;
          stats->repair_swaps += 1;
          if (joint.full_rank(&pacer)) {
            found = true;
            return;
          }
          since = 0;
        }
      }
    }
  }
}

}  // namespace trellbix
