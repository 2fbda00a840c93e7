# The budget of one call that runs its searches in stages, one after the
# other: a construction's random searches and then the search from it, the
# columns of rows within columns and then the row searches, the rows of a
# row-column design and then the row-column search. The time limit holds
# for the call, so every stage gets what the earlier ones left of it, on one
# clock started with the budget. The evaluation cap and the work cap are
# shared the same way unless `share_caps` is FALSE: the row-column search
# promises each of its two stages the whole of both caps.
call_budget <- function(search, control, share_caps = TRUE) {
  list(search = search, control = control, share_caps = share_caps,
       began = proc.time()[["elapsed"]], evaluations = 0, work = 0)
}

# The budget after a stage whose result (an engine result or a search
# record) counts its evaluations and its work.
spend_budget <- function(budget, result) {
  budget$evaluations <- budget$evaluations + result$evaluations
  budget$work <- budget$work + result$work
  budget
}

# The search options and the control of the next stage: the call's, less
# the time elapsed since the budget began and, where the caps are shared,
# the evaluations and the work spent. Nothing goes below 0; an infinite
# limit stays infinite.
budget_left <- function(budget) {
  search <- budget$search
  control <- budget$control
  search$time_limit <- max(0, search$time_limit -
                             (proc.time()[["elapsed"]] - budget$began))
  if (budget$share_caps) {
    search$max_evaluations <- max(0, search$max_evaluations -
                                    budget$evaluations)
    control$work_cap <- max(0, control$work_cap - budget$work)
  }
  list(search = search, control = control)
}
