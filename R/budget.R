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

# The seconds that measuring one design of b blocks takes on an idle current
# processor: an inversion of order b, about b^3 / 6e9 seconds (4000 blocks:
# 10.3 s of CPU on the 2-core machine of the benchmarks, 2000 blocks: 1.4 s).
# The figure that a call out of time gives the user (refuse_unmeasured()),
# and the time a stage set before a search of b blocks leaves it.
measure_seconds <- function(b) as.double(b)^3 / 6e9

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

# Large trials. A resolvable design of more than `large_trial_plots` plots
# is searched, unless the call says otherwise, by one focused descent from a
# random start under a default budget:
# - the focused sweep (tbx_control(sweep = )) follows each exchange with the
#   pairs of the two blocks it changed and sweeps every pair only to confirm
#   the local optimum. The kicks and stall cycles of the full sweep cost a
#   whole sweep of pairs each to confirm their local optimum, and there
#   bring about 1e-4 in efficiency: at v = 1000, r = 2, k = 10 (2000 plots)
#   the full search made 1.85e8 evaluations for A 0.80692, its first descent
#   9e6 for A 0.80683.
# - the random start (search_beside_construction()): an alpha design of
#   r = 2 is a ring of blocks whose A-efficiency falls with its size (0.65 at
#   v = 1000, 0.43 at v = 3000, 0.19 at v = 10000, k = 10), while a random
#   resolvable design has A 0.800 at v = 10000; from it the descent reaches
#   the same D as from the alpha design (v = 3000: 0.861759 both) in 60% of
#   the time, and at v = 10000 in a time the alpha design never allows.
# - the default budget (default_budget()), which reproduces where a time
#   limit would not.
large_trial_plots <- 2000L

# Whether a call of this layout and size is a large trial.
large_trial <- function(layout, v, r) {
  layout == "resolvable" && length(r) == 1L && v * r > large_trial_plots
}

# The sweep the engine is asked for: the control's, with "auto" the focused
# one for a large trial and the full one elsewhere. `mode` is a name of
# engine_modes.
sweep_of <- function(control, mode, v, r) {
  sweep <- if (is.null(control$sweep)) "auto" else control$sweep
  if (sweep != "auto") return(sweep)
  if (large_trial(mode, v, r)) "focused" else "full"
}

# The default budget of a search whose `max_evaluations` was left NULL: for
# a large trial, caps on the evaluations and on the work that end it
# within a minute on a machine of 2 cores at v = 10000 (r = 2, k = 10; at
# v = 3000 neither binds, the descent ends first), and none elsewhere, so
# that every smaller search runs to its own end exactly as it would with
# `max_evaluations = Inf`. A cap, unlike a time limit, stops a search at
# the same step on every machine and every run, so the design follows from
# the seed. The work cap counts chiefly the exchanges applied, about 4 b^2
# units each: 6e10 is some 3,500 exchanges at b = 2000, beside the set-up
# and the measurement. A control's own
# finite work cap is kept. Returns the evaluation cap and the work cap.
default_budget <- function(layout, v, r, b, control) {
  if (layout == "row_column") return(row_column_budget(v, r, b, control))
  if (!large_trial(layout, v, r)) {
    return(list(max_evaluations = Inf, work_cap = control$work_cap))
  }
  # The set-up and the final measurement each invert a b x b matrix, about
  # b^3 units: they come on top of the exchanges' share, or a trial of many
  # small blocks (b = 4000 blocks of 4) would spend its whole budget before
  # its start was even measured.
  list(max_evaluations = default_evaluations,
       work_cap = min(control$work_cap,
                      default_work + 2 * as.double(b)^3))
}
default_evaluations <- 2e8
default_work <- 6e10

# The default budget of a row-column design of more than large_trial_plots
# plots: each of its two stages (the search of the rows, the joint search)
# gets the whole of both caps. The joint search gains little once it has
# left its start: at v = 2000 in two replicates of 40 x 50, 1e7 evaluations
# (6 s) reach a joint D of 0.940527, where 60 s and 2.2e8 evaluations reach
# 0.940546; but it spends them ever more slowly as the trial grows (0.4 us
# an evaluation at v = 2000, 8 us at v = 5000 in 50 x 100, where applying
# accepted swaps is most of the time), so the work cap ends the larger ones
# in about a minute. `b` counts the rows and the columns of all replicates:
# the set-up and the measurement factorise matrices of their order, which
# come on top. Smaller designs have no cap, as before.
row_column_budget <- function(v, r, b, control) {
  if (length(r) != 1L || v * r <= large_trial_plots) {
    return(list(max_evaluations = Inf, work_cap = control$work_cap))
  }
  list(max_evaluations = row_column_evaluations,
       work_cap = min(control$work_cap,
                      row_column_work + 2 * as.double(b)^3))
}
row_column_evaluations <- 2e7
row_column_work <- 2e10
# The time limit left NULL under a default budget: ten times the minute the
# budget takes, so that only a machine far slower or busier than that ends
# the search by time, and the design follows from the seed everywhere else.
default_budget_time_limit <- 600

# The search options and the control of a call, with the default budget of
# default_budget() in force where the call left `max_evaluations` NULL; the
# search options then say so (`budget_default`), for the words of a result
# that it stopped, and a time limit left NULL becomes the budget's safety
# net.
with_default_budget <- function(layout, v, r, b, search, control) {
  if (isTRUE(search$budget_default)) {
    budget <- default_budget(layout, v, r, b, control)
    search$max_evaluations <- budget$max_evaluations
    control$work_cap <- budget$work_cap
    search$budget_default <- is.finite(budget$max_evaluations)
    if (search$budget_default && isTRUE(search$time_default)) {
      search$time_limit <- default_budget_time_limit
    }
  }
  list(search = search, control = control)
}

# The result of a call under `search` options, marked when the default
# budget of a large trial stopped it.
mark_default_budget <- function(result, search) {
  result$default_budget <- isTRUE(search$budget_default) &&
    is_stop(result$stop_reason, "capped")
  result
}
