#' Search options shared by the design searches
#'
#' @name search-options
#' @param start Optional start design: the treatment (1 .. v) of every plot in
#'   plot order, each treatment `r` times, or a `tbx_design`.
#' @param searches Number of independent searches; the best design is kept.
#' @param kicks Random exchanges made after each local optimum to leave it.
#' @param stall_limit Cycles in a row without improvement that end a search.
#' @param time_limit Seconds after which the search stops and returns the best
#'   design found so far (`Inf` for none). Checked at a coarse cadence, so a
#'   search may run a little over it; a search stopped by time is not
#'   reproducible. The final evening-out of a plain design stops at the limit
#'   too, and the final measurement may take up to a second more; when the
#'   time runs out before a design is found or measured, a warning says so.
#' @param max_evaluations Cap on the number of exchanges evaluated (`Inf` for
#'   none).
#' @param work_cap Cap on the work of the search, in the units reported as
#'   `work` (`Inf` for none).
#' @param check_interval Exchanges between checks of the accumulated rounding
#'   error of the incremental updates.
#' @param evaluation_cost Work units charged for each evaluation.
#' @param strict If `TRUE`, a step that would pass `work_cap` is refused
#'   before it is made; otherwise it is made and the search then stops.
#' @param debug If `TRUE`, every applied exchange is checked against a fresh
#'   computation and the largest relative error is reported as
#'   `debug_max_error` in the search record. Slow.
#' @keywords internal
NULL

search_options <- function(searches, kicks, stall_limit, time_limit,
                           max_evaluations, work_cap, check_interval,
                           evaluation_cost, strict, debug) {
  if (!is.numeric(evaluation_cost) || length(evaluation_cost) != 1L ||
      !is.finite(evaluation_cost) || evaluation_cost < 0) {
    abort("`evaluation_cost` must be a single non-negative number.")
  }
  list(
    searches = check_count(searches, "searches", 1L),
    kicks = check_count(kicks, "kicks", 0L),
    stall_limit = check_count(stall_limit, "stall_limit", 1L),
    time_limit = check_limit(time_limit, "time_limit"),
    max_evaluations = check_limit(max_evaluations, "max_evaluations"),
    work_cap = check_limit(work_cap, "work_cap"),
    check_interval = check_count(check_interval, "check_interval", 1L),
    evaluation_cost = as.double(evaluation_cost),
    strict = check_flag(strict, "strict"),
    debug = check_flag(debug, "debug")
  )
}

# One call of the native block engine.
block_engine <- function(mode, v, r, b, start, opts, treatment_form = FALSE,
                         column_of = integer(), block_of = integer(),
                         segment_of = integer()) {
  options <- (if (treatment_form) 1L else 0L) + (if (opts$strict) 2L else 0L)
  .Call(`_Trellbix_blocks_engine_cpp`,
        as.integer(v), as.integer(r), as.integer(b),
        opts$searches, opts$kicks, opts$stall_limit,
        opts$max_evaluations, opts$time_limit, opts$debug,
        if (is.null(start)) integer() else as.integer(start),
        opts$work_cap, opts$check_interval, opts$evaluation_cost,
        as.integer(mode), as.integer(column_of), as.integer(block_of),
        as.integer(segment_of), options)
}

#' Search a plain block design
#'
#' Assigns `v` treatments, each on `r` plots, to `b` blocks of consecutive
#' plots so that the D-criterion of the treatment information is as large as
#' possible. Blocks have `k` plots each, or, with `b` given, sizes that differ
#' by at most one (the first blocks are the larger). Without a `start`, the
#' first search starts from a square lattice where one exists; the best design
#' is finally evened out so that each treatment's counts over the blocks
#' differ by at most one where that keeps the design connected.
#'
#' @param v Number of treatments (at least 2).
#' @param r Number of replicates of each treatment.
#' @param k Plots per block; `v * r` must be a multiple of `k`.
#' @param b Number of blocks, instead of `k`.
#' @inheritParams search-options
#' @return A [tbx_design].
#' @seealso [tbx_resolvable()], [tbx_score()]
#' @examples
#' set.seed(1)
#' d <- tbx_blocks(v = 7, r = 3, k = 3, searches = 2)
#' d
#' d$efficiency   # the balanced design: both 7/9
#' @export
tbx_blocks <- function(v, r, k = NULL, b = NULL, start = NULL,
                       searches = 10, kicks = 2, stall_limit = 10,
                       time_limit = 60, max_evaluations = Inf, work_cap = Inf,
                       check_interval = 50, evaluation_cost = 1,
                       strict = FALSE, debug = FALSE) {
  v <- check_count(v, "v", 2L)
  r <- check_count(r, "r", 1L)
  n <- check_plots(v, r)
  b <- blocks_from(k, b, n, n)
  check_connectable(v, r, b)
  if (!is.null(start)) start <- check_start(start, v, r)
  opts <- search_options(searches, kicks, stall_limit, time_limit,
                         max_evaluations, work_cap, check_interval,
                         evaluation_cost, strict, debug)
  res <- block_engine(0L, v, r, b, start, opts)
  new_tbx_design(res, "plain", v, r, b)
}

#' Search a resolvable block design
#'
#' The plots form `r` complete replicates of `v` plots, each split into
#' `v / k` blocks of `k` plots; treatments are exchanged only within a
#' replicate, so every replicate holds each treatment once.
#'
#' @inheritParams tbx_blocks
#' @param k Plots per block; must divide `v`.
#' @param treatment_form If `TRUE`, the information is computed through the
#'   treatment-side matrix where there are fewer treatments than blocks, which
#'   is cheaper for designs with many small blocks. The result is the same to
#'   rounding.
#' @return A [tbx_design].
#' @examples
#' set.seed(42)
#' d <- tbx_resolvable(v = 9, r = 3, k = 3, searches = 2)
#' d$efficiency
#' table(d$plots$replicate, d$plots$treatment)[, 1:3]
#' @export
tbx_resolvable <- function(v, r, k, start = NULL, searches = 10, kicks = 2,
                           stall_limit = 10, time_limit = 60,
                           max_evaluations = Inf, work_cap = Inf,
                           check_interval = 50, evaluation_cost = 1,
                           treatment_form = FALSE, strict = FALSE,
                           debug = FALSE) {
  v <- check_count(v, "v", 2L)
  r <- check_count(r, "r", 1L)
  n <- check_plots(v, r)
  b <- blocks_from(k, NULL, n, v)
  check_connectable(v, r, b)
  if (!is.null(start)) start <- check_replicates(check_start(start, v, r), v)
  opts <- search_options(searches, kicks, stall_limit, time_limit,
                         max_evaluations, work_cap, check_interval,
                         evaluation_cost, strict, debug)
  treatment_form <- check_flag(treatment_form, "treatment_form")
  res <- block_engine(1L, v, r, b, start, opts, treatment_form)
  new_tbx_design(res, "resolvable", v, r, b)
}

#' Search a design of rows within columns
#'
#' Every replicate is a grid of `v / k` rows by `k` columns. The rows are the
#' blocks; the treatments of each column of each replicate are fixed by the
#' start design, and the search moves them between the rows of their column.
#' Without a `start`, each replicate starts from a random arrangement of the
#' treatments drawn with R's generator.
#'
#' @inheritParams tbx_resolvable
#' @param k Plots per row (the number of columns); must divide `v`.
#' @param kicks,stall_limit,time_limit,max_evaluations,work_cap See
#'   [tbx_blocks()]; one search is made, from the start.
#' @param start Optional start design: treatments in plot order, replicate by
#'   replicate, row by row, each replicate holding every treatment once.
#' @return A [tbx_design] with a `column` for every plot.
#' @examples
#' set.seed(3)
#' d <- tbx_rows_columns(v = 12, r = 2, k = 4)
#' d
#' @export
tbx_rows_columns <- function(v, r, k, start = NULL, kicks = 2,
                             stall_limit = 10, time_limit = 60,
                             max_evaluations = Inf, work_cap = Inf,
                             check_interval = 50, evaluation_cost = 1,
                             treatment_form = FALSE, strict = FALSE,
                             debug = FALSE) {
  v <- check_count(v, "v", 2L)
  r <- check_count(r, "r", 1L)
  n <- check_plots(v, r)
  b <- blocks_from(k, NULL, n, v)
  k <- as.integer(v * r / b)
  check_connectable(v, r, b)
  if (!is.null(start)) start <- check_replicates(check_start(start, v, r), v)
  # The columns' contents are fixed by the start, so one search from it is
  # all there is to do.
  opts <- search_options(1L, kicks, stall_limit, time_limit,
                         max_evaluations, work_cap, check_interval,
                         evaluation_cost, strict, debug)
  treatment_form <- check_flag(treatment_form, "treatment_form")
  column_of <- rep(seq_len(k) - 1L, times = b)
  if (is.null(start)) {
    start <- as.integer(unlist(lapply(seq_len(r), function(i) sample.int(v))))
  }
  res <- block_engine(2L, v, r, b, start, opts, treatment_form,
                      column_of = column_of)
  new_tbx_design(res, "rows_columns", v, r, b, column = column_of + 1L)
}

#' Search a design of segmented blocks
#'
#' The plots fall into blocks and, across them, into segments of equal size;
#' the treatments of every segment are fixed by the start design and the
#' search moves them between the plots of their segment. Every search starts
#' from the start shuffled within segments. Without a `start`, the plots are
#' filled segment by segment with treatments 1, 2, ..., v, 1, 2, ..., so that
#' a segment of v plots holds every treatment once.
#'
#' @inheritParams tbx_resolvable
#' @param block_of Block (1 .. b) of every plot, `v * r` values; every block
#'   must hold the same number of plots, and there must be at least 2 blocks.
#' @param segment_of Segment (1 .. S) of every plot; every segment must hold
#'   the same number of plots.
#' @return A [tbx_design] with a `segment` for every plot.
#' @examples
#' # 8 treatments in 2 replicates; each replicate is a segment of 2 blocks.
#' set.seed(7)
#' blocks <- rep(1:4, each = 4)
#' segments <- rep(1:2, each = 8)
#' d <- tbx_segmented(v = 8, r = 2, block_of = blocks, segment_of = segments,
#'                    searches = 2)
#' d$efficiency
#' @export
tbx_segmented <- function(v, r, block_of, segment_of, start = NULL,
                          searches = 10, kicks = 2, stall_limit = 10,
                          time_limit = 60, max_evaluations = Inf,
                          work_cap = Inf, check_interval = 50,
                          evaluation_cost = 1, treatment_form = FALSE,
                          strict = FALSE, debug = FALSE) {
  v <- check_count(v, "v", 2L)
  r <- check_count(r, "r", 1L)
  n <- check_plots(v, r)
  block_of <- check_int_vector(block_of, "block_of", n, 1L, n)
  segment_of <- check_int_vector(segment_of, "segment_of", n, 1L, n)
  b <- max(block_of)
  if (b < 2L || any(tabulate(block_of, b) != n / b)) {
    abort("`block_of` must give at least 2 blocks of equal size.")
  }
  check_connectable(v, r, b)
  segments <- max(segment_of)
  if (any(tabulate(segment_of, segments) != n / segments)) {
    abort("`segment_of` must give segments of equal size.")
  }
  if (!is.null(start)) {
    start <- check_start(start, v, r)
  } else {
    position <- integer(n)
    position[order(segment_of, seq_len(n))] <- seq_len(n) - 1L
    start <- as.integer(position %% v + 1L)
  }
  opts <- search_options(searches, kicks, stall_limit, time_limit,
                         max_evaluations, work_cap, check_interval,
                         evaluation_cost, strict, debug)
  treatment_form <- check_flag(treatment_form, "treatment_form")
  res <- block_engine(4L, v, r, b, start, opts, treatment_form,
                      block_of = block_of - 1L, segment_of = segment_of - 1L)
  new_tbx_design(res, "segmented", v, r, b, segment = segment_of)
}
