# Results of several engine calls made into one: which design is better,
# and the record of a call that kept one design of several searches.

# Better by D-efficiency, then by A-efficiency, beyond rounding; a missing
# design is worse than any.
better_design <- function(a, b, tol = 1e-12) {
  da <- if (is.na(a[1L])) -Inf else a[1L]
  db <- if (is.na(b[1L])) -Inf else b[1L]
  if (da > db + tol) return(TRUE)
  if (da < db - tol) return(FALSE)
  aa <- if (is.na(a[2L])) -Inf else a[2L]
  ab <- if (is.na(b[2L])) -Inf else b[2L]
  aa > ab + tol
}

# The best of several engine results (in task order; ties go to the
# earlier), with the counters of all of them added up.
best_of <- function(results) {
  kept <- 1L
  for (i in seq_along(results)[-1L]) {
    if (better_design(c(results[[i]]$d_efficiency, results[[i]]$a_efficiency),
                      c(results[[kept]]$d_efficiency,
                        results[[kept]]$a_efficiency))) {
      kept <- i
    }
  }
  merge_records(results[[kept]], results)
}

# The search record of a call that made several engine calls (the random
# searches and the search from the construction, the tasks of a parallel
# search, the stages of rows within columns): the kept design with the
# counters of all calls added up. A budget stop in any call is reported (the
# first in call order); `NULL` entries of `calls` are calls not made.
merge_records <- function(kept, calls) {
  calls <- Filter(Negate(is.null), calls)
  # A counter that a call does not report (a constructed design asks no
  # searches) counts 0.
  total <- function(name) {
    sum(vapply(calls, function(x) {
      if (is.null(x[[name]])) 0 else as.double(x[[name]])
    }, double(1)))
  }
  out <- kept
  for (name in c("evaluations", "refreshes", "drift_events", "repairs",
                 "work")) {
    out[[name]] <- total(name)
  }
  out$searches_done <- as.integer(total("searches_done"))
  out$searches_asked <- as.integer(total("searches_asked"))
  out$work_capped <- any(vapply(calls, function(x) isTRUE(x$work_capped),
                                logical(1)))
  errors <- vapply(calls, function(x) as.double(x$debug_max_error), double(1))
  out$debug_max_error <- if (all(is.na(errors))) NA_real_ else
    max(errors, na.rm = TRUE)
  out$treatment_form <- calls[[1L]]$treatment_form
  stops <- vapply(calls, function(x) x$stop_reason, integer(1))
  budget <- stops[is_budget_stop(stops)]
  out$stop_reason <- if (length(budget)) budget[1L] else
    stop_code(if (anyNA(out$treatments)) "nothing_found" else "completed")
  out$constructed <- FALSE
  out
}

# The same for the calls of a row-column search (its whole searches, or a
# lattice square and the search beside it): their records keep their own
# repairs and stop, so only the counters are added up, the searches over
# `searched` (the calls whose searches the record reports), and the first
# budget stop among the calls replaces the kept one.
add_up_runs <- function(kept, runs, searched = runs) {
  for (name in c("evaluations", "work", "refreshes", "drift_events")) {
    kept[[name]] <- sum(vapply(runs, function(x) as.double(x[[name]]),
                               double(1)))
  }
  kept$searches_done <- as.integer(sum(vapply(searched, function(x) {
    as.double(x$searches_done)
  }, double(1))))
  stops <- vapply(runs, function(x) x$stop_reason, integer(1))
  if (any(is_budget_stop(stops))) {
    kept$stop_reason <- stops[is_budget_stop(stops)][1L]
    kept$work_capped <- any(vapply(runs, function(x) isTRUE(x$work_capped),
                                   logical(1)))
  }
  kept
}
