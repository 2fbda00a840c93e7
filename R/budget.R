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

# The warning of a search that a user interrupt ended, with
# `keep_on_interrupt`: the result is what the search had, and, like a search
# out of time, another run would stop elsewhere.
warn_interrupted <- function(res) {
  if (!is_stop(res$stop_reason, "interrupted")) return(invisible(NULL))
  held <- if (all(is.na(res$treatments))) {
    "before any design was found, so the result holds none"
  } else if (is.na(res$d_efficiency) || is.na(res$a_efficiency)) {
    paste("before its design could be measured, so the design returned is",
          "the best found so far and its efficiencies are NA")
  } else {
    "and the design returned is the best found so far"
  }
  message <- sprintf(paste("The search was interrupted %s. It does not",
                           "follow from the seed: another run may stop",
                           "elsewhere."), held)
  warning(structure(class = c("trellbix_interrupt", "trellbix_budget_warning",
                              "trellbix_warning", "warning", "condition"),
                    list(message = message, call = NULL)))
}

# The result of the last stage of a call whose earlier stage a kept
# interrupt ended: that stage's stop is the call's.
stage_interrupted <- function(result, earlier) {
  if (is_stop(earlier, "interrupted")) {
    result$stop_reason <- stop_code("interrupted")
  }
  result
}
