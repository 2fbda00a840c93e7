# The search of a plain or resolvable design without a user start, staged
# around a classical construction (constructions.R). Where a construction
# exists (a lattice; for resolvable layouts else an alpha design, for plain
# ones a cyclic balanced design):
# - if it reaches the trace bound on both criteria (to 1e-12), no search can
#   do better, so it is the answer, laid out at random and returned without
#   calling the engine;
# - otherwise the usual searches from random starts run first, exactly as
#   without the construction (same draws, same design), and then one search
#   from the construction laid out at random, with what is left of the
#   budget. The construction's result replaces the random searches' only
#   when it is better (by D, then A, beyond rounding), so ties keep the
#   result the user would have had anyway; and the construction itself is
#   kept when neither search beat it, so the result is never worse than the
#   construction. With `parallel`, the random searches and the search from
#   the construction run as tasks side by side (construction_task()).
# A plain layout on which the engine starts from its own square lattice is
# left to the engine unless the construction reaches the bound. A resolvable
# layout of more than `random_searches_up_to` plots makes, unless `searches`
# was given, only the search from the construction; one of more than
# `large_trial_plots` (budget.R) a single search from a random start.
#
# The draws from R's generator come in one order: the random searches (or
# the tasks' streams), the layout of the construction, the search from it.

# Constructions of up to this many blocks are measured before any search (a
# second or less).
max_measured_blocks <- 2000L

# Up to this many plots a resolvable search without a start runs its default
# searches from random starts beside the one from a construction; beyond it,
# the construction's search alone (measured on 13 sizes from 270 to 1600
# plots: the random starts cost 5 to 35 times as long and gained at most
# 3e-5 in either efficiency).
random_searches_up_to <- 250L

search_with_construction <- function(layout, trt, r, b, search, control) {
  v <- trt$v
  finish <- function(result) {
    new_tbx_design(mark_default_budget(result, search), layout, v, r, b,
                   treatments = trt$names, checks = trt$checks)
  }
  # No construction gives treatments replications of their own.
  built <- if (length(r) == 1L) choose_construction(layout, v, r, b)
  if (is.null(built)) {
    return(finish(run_searches(layout, v, r, b, NULL, search, control)))
  }
  score <- measure_construction(built, v, r, b)
  optimal <- reaches_bound(score, layout, v, r, b)
  if (!optimal && layout != "resolvable" && engine_builds_lattice(v, r, b)) {
    return(finish(run_searches(layout, v, r, b, NULL, search, control)))
  }
  if (optimal) {
    result <- constructed_result(relabel_construction(built, layout, v, r, b),
                                 score, layout, v, r, b, control)
    result$construction <- attr(built, "construction")
    return(finish(result))
  }
  runs <- search_beside_construction(layout, built, v, r, b, search, control)
  finish(pick_result(runs, built, score, layout, v, r, b, control))
}

# The construction for a layout: a lattice, or else an alpha design
# (resolvable) or a cyclic balanced design (plain); NULL when none applies,
# blocks of unequal size among them.
choose_construction <- function(layout, v, r, b) {
  n <- v * r
  if (n %% b != 0L) return(NULL)
  k <- n %/% b
  built <- construct_lattice(v, r, k)
  if (is.null(built)) {
    built <- if (layout == "resolvable") construct_alpha(v, r, k) else
      construct_difference_set(v, r, k)
  }
  built
}

# The efficiencies of a construction measured before any search, or NULL.
# Lattices and balanced designs are measured at once: they may be optimal.
# An alpha design is not, and a measurement costs O(b^3) outside any budget,
# so alpha designs and constructions of more than `max_measured_blocks`
# blocks are measured only if they have to stand in for their search (which
# measures its start under the budget).
measure_construction <- function(built, v, r, b) {
  if (attr(built, "construction") != "alpha design" &&
      b <= max_measured_blocks) {
    unname(score_blocks(v, r, b, built))
  }
}

# Whether measured efficiencies reach the trace bound on both criteria (see
# trace_bound() for why not the tighter one).
reaches_bound <- function(score, layout, v, r, b) {
  bound <- trace_bound(v, r, (v * r) %/% b, layout == "resolvable")
  !is.null(score) && !anyNA(score) && all(score >= bound - 1e-12)
}

# Whether the native plain search already starts its first search from a
# square lattice of its own: v = K^2, b = K r, with r <= 3, or K prime and
# r <= K + 1. The engine's rule, written again here; a test holds the two
# together.
engine_builds_lattice <- function(v, r, b) {
  K <- round(sqrt(v))
  K > 1 && K * K == v && r > 1 && r * K == b &&
    (r <= 3 || (smallest_prime_factor(K) == K && r <= K + 1))
}

# The randomisation that every construction gets before use: treatment
# labels, the order of the plots within each block, and the order of the
# blocks (within their replicate for a resolvable layout, whose replicates
# are shuffled too). Draws from R's generator, so set.seed() reproduces it.
relabel_construction <- function(design, layout, v, r, b) {
  n <- length(design)
  k <- n %/% b
  label <- sample.int(v)
  block <- rep(seq_len(b), each = k)
  design <- design[order(block, sample.int(n))]
  if (layout == "resolvable") {
    per <- v %/% k
    replicate_order <- sample.int(r)
    block_order <- unlist(lapply(replicate_order, function(m) {
      (m - 1L) * per + sample.int(per)
    }))
  } else {
    block_order <- sample.int(b)
  }
  plots <- as.vector(outer(seq_len(k), (block_order - 1L) * k, "+"))
  as.integer(label[design[plots]])
}

# The searches beside a construction that is not optimal: the random
# searches (unless the layout is too large for them), then one search from
# the construction laid out at random. In one session the budget is shared,
# so that search gets what the random ones left; in parallel every task has
# the whole budget, and so has this one. Returns the two results (NULL for a
# search not made) and the construction as laid out: it stands in for a
# search that found nothing.
search_beside_construction <- function(layout, built, v, r, b, search,
                                       control) {
  if (sweep_of(control, layout, v, r) == "focused" &&
      large_trial(layout, v, r) && !isTRUE(search$searches_given)) {
    # A large trial makes one search, from a random start (see
    # large_trial_plots); the construction is measured afterwards and kept
    # only where it is better.
    search$searches <- 1L
    random <- run_searches(layout, v, r, b, NULL, search, control)
    return(list(random = random, from_start = NULL,
                start = relabel_construction(built, layout, v, r, b)))
  }
  with_random <- layout != "resolvable" || isTRUE(search$searches_given) ||
    v * r <= random_searches_up_to
  random <- NULL
  from_start <- NULL
  left <- list(search = search, control = control)
  if (with_random && isTRUE(search$parallel)) {
    # The search from the construction is one more task beside the random
    # ones, so that no worker waits for it at the end.
    count <- search$searches
    results <- run_tasks(count + 1L, construction_task, random_tasks = count,
                         layout = layout, v = v, r = r, b = b, built = built,
                         search = search, control = control)
    random <- best_of(results[seq_len(count)])
    from_start <- results[[count + 1L]]
  } else if (with_random) {
    # The search from the construction follows the random ones on the same
    # bar.
    plan_searches(search$searches + 1L)
    budget <- call_budget(search, control)
    random <- run_searches(layout, v, r, b, NULL, search, control)
    left <- budget_left(spend_budget(budget, random))
  }
  start <- relabel_construction(built, layout, v, r, b)
  if (is.null(from_start) &&
      (is.null(random) || !is_budget_stop(random$stop_reason))) {
    from_start <- block_engine(layout, v, r, b, start, left$search,
                               left$control)
  }
  list(random = random, from_start = from_start, start = start)
}

# Task `task` of a parallel search with a construction: tasks 1 ..
# random_tasks search from the engine's random starts, the next one from the
# construction laid out at random, drawn from that task's own stream.
construction_task <- function(task, random_tasks, layout, v, r, b, built,
                              search, control) {
  start <- if (task > random_tasks) {
    relabel_construction(built, layout, v, r, b)
  }
  engine_task(task, layout, v, r, b, start, search, control,
              block_of = integer(), segment_of = integer())
}

# The result kept of the searches beside a construction, with the counters
# of both: the random searches' unless the search from the construction did
# better, and the construction itself where it beats them or stands in for
# a search that found nothing.
pick_result <- function(runs, built, score, layout, v, r, b, control) {
  random <- runs$random
  from_start <- runs$from_start
  result <- if (is.null(random)) from_start else random
  from_construction <- is.null(random)
  if (!is.null(random) && !is.null(from_start) &&
      better_design(c(from_start$d_efficiency, from_start$a_efficiency),
                    c(random$d_efficiency, random$a_efficiency))) {
    result <- from_start
    from_construction <- TRUE
  }
  kept <- construction_kept(runs, built, score, result, layout, v, r, b,
                            control)
  if (!is.null(kept)) {
    result <- kept
    from_construction <- TRUE
  }
  result <- merge_records(result, list(random, from_start))
  result$construction <- attr(built, "construction")
  result$from_construction <- from_construction
  result
}

# The construction as a result, when it is better than `result` or must
# stand in for it; NULL otherwise. A search from the construction ends at
# least as well as the construction. When it ended with no design, the
# construction stands in for it: measured unless the time is up (then, like
# a search out of time, it is returned unmeasured, if nothing better was
# found).
construction_kept <- function(runs, built, score, result, layout, v, r, b,
                              control) {
  no_search <- is.null(runs$from_start) || anyNA(runs$from_start$treatments)
  # A search the clock or a kept interrupt ended leaves no time for the
  # measurement of the construction, an O(b^3) step outside any budget
  # (seconds at thousands of blocks).
  timed_out <- any(vapply(list(runs$random, runs$from_start), function(x) {
    !is.null(x) && (is_stop(x$stop_reason, "time_limit") ||
                      is_stop(x$stop_reason, "interrupted"))
  }, logical(1)))
  if (is.null(score) && no_search && !timed_out) {
    score <- unname(score_blocks(v, r, b, built))
  }
  if (!is.null(score)) {
    if (better_design(score, c(result$d_efficiency, result$a_efficiency))) {
      return(constructed_result(runs$start, score, layout, v, r, b, control))
    }
  } else if (no_search && anyNA(result$treatments)) {
    return(constructed_result(runs$start, c(NA_real_, NA_real_), layout, v,
                              r, b, control))
  }
  NULL
}

# An engine-shaped result for a design that was built, not searched.
# log_det = ln det(D + J/b) follows from the D-efficiency, whose log times
# (v - 1) is ln(n / b) - b ln k + log_det for blocks of k. The treatment
# form is the one the engine would have used for the layout.
constructed_result <- function(design, score, layout, v, r, b, control) {
  n <- v * r
  k <- n %/% b
  list(treatments = as.integer(design),
       blocks = rep(seq_len(b), each = k),
       log_det = (v - 1) * log(score[1L]) - log(n / b) + b * log(k),
       d_efficiency = score[1L], a_efficiency = score[2L],
       evaluations = 0, stop_reason = stop_code("constructed"),
       searches_done = 0L, refreshes = 0, drift_events = 0, repairs = 0,
       even_repairs = 0L, work = 0, work_capped = FALSE,
       debug_max_error = if (control$debug) 0 else NA_real_,
       treatment_form = control$treatment_form && layout == "resolvable" &&
         v < b,
       constructed = TRUE, from_construction = TRUE)
}
