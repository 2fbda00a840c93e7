# Rows within columns without a user start.
#
# The search of rows within columns moves treatments only between the rows of
# their column, so the columns keep whatever the start gave them: a random
# start leaves them as poor as a random resolvable design. So the columns
# are searched first, as a resolvable design whose blocks are the columns
# (v / k plots each, k of them in every replicate), with the same search
# settings as the rows (and the lattice construction where one applies).
# That design is laid on the grid, block j of replicate m becoming column j
# of replicate m, and the rows are searched within those columns: `searches`
# times, each from its own arrangement of the columns (every column's
# treatments shuffled among the rows, drawn with R's generator), keeping the
# best rows by D-efficiency, then A-efficiency, ties to the earlier search.
#
# Budget: in one session the column stage and the row searches share the
# time limit, the evaluation cap and the work cap of the call, each row
# search getting what is left; the column stage stops short of the time
# limit by what measuring two designs of rows takes (measure_seconds()).
# With `parallel`, both stages run as tasks and every task has the whole
# budget.

# Plots of a rows-within-columns layout of b rows of k: plot p (0-based) is
# in column p mod k of its row, rows being runs of k consecutive plots.
grid_columns <- function(n, b) rep(seq_len(n %/% b) - 1L, times = b)

# The grid from a resolvable design of the columns, `columns` in plot order
# (replicate by replicate, block by block, d = v / k plots per block): each
# column's treatments shuffled among the rows when `shuffle`, with one
# sample.int(d) per column, replicate by replicate, column by column. The
# result is in the grid's plot order: replicate by replicate, row by row.
arrange_columns <- function(columns, v, r, k, shuffle = TRUE) {
  d <- v %/% k
  unlist(lapply(seq_len(r), function(m) {
    grid <- matrix(columns[(m - 1L) * v + seq_len(v)], nrow = d, ncol = k)
    if (shuffle) {
      for (j in seq_len(k)) grid[, j] <- grid[sample.int(d), j]
    }
    as.vector(t(grid))
  }), use.names = FALSE)
}

# One search of the rows within the given columns, from a fresh arrangement
# of them; a task of a parallel call, or one step of the loop below.
rows_task <- function(task, v, r, b, columns, search, control) {
  k <- (v * r) %/% b
  start <- arrange_columns(columns, v, r, k)
  search$searches <- 1L
  block_engine("rows_within_columns", v, r, b, start, search, control,
               column_of = grid_columns(v * r, b))
}

# The default search of rows within columns: columns first, then the rows.
# Returns a tbx_design in the engine's order.
search_rows_within_columns <- function(trt, r, b, search, control) {
  v <- trt$v
  n <- v * r
  k <- n %/% b
  column_of <- grid_columns(n, b)
  finish <- function(result, column_stage = NULL) {
    if (!is.null(column_stage)) {
      result$construction <- column_stage$search$construction
      result$from_construction <- column_stage$search$from_construction
    }
    new_tbx_design(result, "rows_within_columns", v, r, b,
                   column = column_of + 1L, treatments = trt$names)
  }
  if (v %/% k < 2L) {
    # Columns of one plot hold nothing to search (every row is a whole
    # replicate): a random start, searched once.
    start <- default_start("rows_within_columns", v, r)
    return(finish(block_engine("rows_within_columns", v, r, b, start, search,
                               control, column_of = column_of)))
  }
  budget <- call_budget(search, control)
  # The columns leave the rows the time to measure their start and their
  # result, or a column search that took the whole limit would leave rows
  # that no time lets the call measure.
  column_search <- search
  column_search$time_limit <- max(0, search$time_limit -
                                    2 * measure_seconds(b))
  column_stage <- without_budget_warnings(
    search_with_construction("resolvable", list(v = v, names = NULL), r,
                             r * k, column_search, control))
  budget <- spend_budget(budget, column_stage$search)
  # When the budget ran out before any column design, the rows start from a
  # random arrangement instead, with what is left.
  columns <- if (has_design(column_stage)) {
    as.integer(column_stage$plots$treatment)
  } else {
    default_start("rows_within_columns", v, r)
  }
  # A kept interrupt of the column stage ends the call: the rows stay as
  # the columns were arranged, measured without a search.
  interrupted <- is_stop(column_stage$search$stop_reason, "interrupted")
  if (interrupted) budget$search$max_evaluations <- 0
  rows <- if (isTRUE(search$parallel) && !interrupted) {
    run_tasks(search$searches, rows_task, v = v, r = r, b = b,
              columns = columns, search = search, control = control)
  } else {
    row_searches(v, r, b, columns, budget)
  }
  # The column stage's counters join the rows'; the record's treatment form
  # is the rows'.
  result <- merge_records(best_of(rows),
                          c(rows, list(column_stage_record(column_stage))))
  result$treatment_form <- rows[[1L]]$treatment_form
  result$even_repairs <- 0L
  finish(stage_interrupted(result, column_stage$search$stop_reason),
         column_stage)
}

# The row searches of one session, one after the other, each with what the
# column stage and the searches before it left of the call's budget; a
# budget stop ends them.
row_searches <- function(v, r, b, columns, budget) {
  rows <- list()
  plan_searches(budget$search$searches)
  for (s in seq_len(budget$search$searches)) {
    left <- budget_left(budget)
    result <- rows_task(s, v, r, b, columns, left$search, left$control)
    rows[[s]] <- result
    budget <- spend_budget(budget, result)
    if (is_budget_stop(result$stop_reason)) break
  }
  rows
}

# The counters of the column stage in the shape merge_records() reads.
column_stage_record <- function(stage) {
  s <- stage$search
  list(evaluations = s$evaluations, refreshes = s$refreshes,
       drift_events = s$drift_events, repairs = s$repairs, work = s$work,
       searches_done = s$searches_done, work_capped = s$work_capped,
       debug_max_error = s$debug_max_error, stop_reason = s$stop_reason,
       treatment_form = s$treatment_form)
}

# D- and A-efficiency of the columns of a rows-within-columns design, each
# column of each replicate a block, from the package's scoring routine: the
# plots are put in column order (replicate, column, then plot) so that every
# column is a run of consecutive plots. NA for other layouts.
column_efficiency <- function(d) {
  p <- d$plots
  if (d$layout != "rows_within_columns" ||
      !all(c("replicate", "column") %in% names(p)) ||
      !has_design(d)) {
    return(c(d_efficiency = NA_real_, a_efficiency = NA_real_))
  }
  columns <- length(unique(p$column))
  position <- order(p$replicate, p$column, p$plot)
  score_blocks(d$v, d$r, d$r * columns, as.integer(p$treatment)[position])
}

# The bound of the columns as resolvable blocks of v / k plots.
column_bound <- function(d) {
  columns <- length(unique(d$plots$column))
  value <- efficiency_bound(d$v, d$r, d$v / columns, TRUE)
  c(d_efficiency = value[["d_bound"]], a_efficiency = value[["a_bound"]])
}
