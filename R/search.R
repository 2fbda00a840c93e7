#' Search options shared by the design searches
#'
#' @name search-options
#' @param start Optional start design: the treatment of every plot in plot
#'   order, each treatment `r` times, given as numbers 1 .. v, as treatment
#'   names when `v` names them, or as a `tbx_design`.
#' @param searches Number of independent searches from random starts; the
#'   best design is kept. With a `start`, plain, resolvable and
#'   rows-within-columns layouts make one search, from it; segmented layouts
#'   make `searches` searches, each from the start shuffled within its
#'   segments. `NULL` (the default of the resolvable searches) means 10,
#'   except that a resolvable design of more than 250 plots that starts from
#'   a construction makes only the search from it (see [tbx_resolvable()]).
#' @param kicks Random exchanges made after each local optimum to leave it.
#' @param stall_limit Cycles in a row without improvement that end a search.
#' @param time_limit Seconds after which the search stops and returns the best
#'   design found so far (`Inf` for none). Checked at a coarse cadence, so a
#'   search may run a little over it; a search stopped by time is not
#'   reproducible. The final evening-out of a plain design stops at the limit
#'   too, and the final measurement may take up to a second more. When the
#'   time runs out before the searches are done, a warning says how many of
#'   the searches asked were made (or that no design was found or measured).
#' @param max_evaluations Cap on the number of exchanges evaluated (`Inf` for
#'   none). A search stopped by it (or by the work cap of `control`) is
#'   reproducible; one stopped before any design was found or measured warns
#'   which cap to raise. [tbx_resolvable()] has a default budget for large
#'   trials: there `NULL`, its default, sizes the cap from the problem, and a
#'   time limit is only a safety net.
#' @param control Engine settings made by [tbx_control()] (or a list of its
#'   arguments): work cap, check interval, evaluation cost, strict budget,
#'   debug checks, treatment form, progress bar. They are checked again
#'   where they are used, so a control edited after it was made is held to
#'   the rules of [tbx_control()].
#' @param randomize If `TRUE`, the design found is laid out at random for
#'   the field by [tbx_randomize()], drawing from R's generator after the
#'   search; if `FALSE`, its plots come in the engine's order.
#' @param parallel If `TRUE`, the `searches` (and the search from a
#'   construction, when there is one) run as independent tasks of the
#'   future framework (the future.apply package, which must be installed), on
#'   whatever [future::plan()] is set: `plan(multisession, workers = 4)` for
#'   four R sessions on this machine, a cluster, or a batch scheduler through
#'   future.batchtools; without a plan, in this session. Each task is one
#'   search with its own L'Ecuyer-CMRG random stream derived from R's
#'   generator (`future.seed = TRUE`), so the design is the same on every plan
#'   and for any number of workers, and `set.seed()` reproduces it; it
#'   differs from the design of `parallel = FALSE`, whose searches share one
#'   stream. The best design over the tasks is kept, by D-efficiency (the
#'   criterion of the search), then A-efficiency, ties going to the earlier
#'   task, and the search record adds up the tasks' counters
#'   (`searches_done` counts the searches of all tasks; a budget stop in any
#'   task is the stop reported). `time_limit`, `max_evaluations` and the work
#'   cap of `control` apply to each task on its own, not to the call. An
#'   error in a task reaches the caller as that error; an interrupt stops
#'   the call (workers of other sessions may finish the task they hold). A
#'   call with a `start` that makes one search (plain, resolvable, rows
#'   within columns) is not split.
#'
#'   Beyond one machine, every worker needs Trellbix installed where its R
#'   finds it. Machines of a cluster reached by ssh:
#'   `future::plan(future::cluster, workers = c("node1", "node1", "node2"))`
#'   (one R session per name; `rscript_libs = "/path/to/library"` adds the
#'   library where Trellbix is installed). Jobs of a batch scheduler, with
#'   the future.batchtools package and a template of the scheduler's job
#'   script: `future::plan(future.batchtools::batchtools_slurm, template =
#'   "slurm.tmpl")` (`batchtools_sge`, `batchtools_lsf`, ... for other
#'   schedulers), then the call as usual, say `tbx_resolvable(v = 400, r =
#'   3, k = 20, searches = 40, parallel = TRUE)`: each search is one job,
#'   and the design is the same as on any other plan. A job waits in the
#'   scheduler's queue before it runs, so this pays only for searches of
#'   minutes each.
#' @keywords internal
NULL

# The problem-side settings of a search, validated.
search_options <- function(searches, kicks, stall_limit, time_limit,
                           max_evaluations, parallel = FALSE) {
  list(
    searches = if (is.null(searches)) 10L else
      check_count(searches, "searches", 1L),
    searches_given = !is.null(searches),
    kicks = check_count(kicks, "kicks", 0L),
    stall_limit = check_count(stall_limit, "stall_limit", 1L),
    # NULL: 60 s, or the safety net of a default budget (with_default_budget()).
    time_limit = if (is.null(time_limit)) 60 else
      check_limit(time_limit, "time_limit"),
    time_default = is.null(time_limit),
    # NULL: the default budget of the problem, set by with_default_budget()
    # once the sizes are known.
    max_evaluations = if (is.null(max_evaluations)) Inf else
      check_limit(max_evaluations, "max_evaluations"),
    budget_default = is.null(max_evaluations),
    parallel = check_parallel(parallel)
  )
}

# The start of every layout when the user gives none. Plain and resolvable
# layouts get none here: the engine draws random starts itself (a plain
# layout's first search starts from a square lattice where one exists). The
# other two need one, drawn or built here:
# - rows within columns: every replicate a random arrangement of the
#   treatments, drawn with R's generator; used only where the columns cannot
#   be searched first (columns of one plot, or no column design found in the
#   budget; see search_rows_within_columns());
# - segmented: the plots filled segment by segment with 1, 2, ..., v, 1, 2,
#   ..., so that a segment of v plots holds every treatment once.
default_start <- function(layout, v, r, segment_of = NULL) {
  switch(layout,
         plain = ,
         resolvable = NULL,
         rows_within_columns = as.integer(unlist(
           lapply(seq_len(r), function(i) sample.int(v)))),
         segmented = {
           n <- v * r
           position <- integer(n)
           position[order(segment_of, seq_len(n))] <- seq_len(n) - 1L
           as.integer(position %% v + 1L)
         },
         abort(sprintf("No default start for the layout \"%s\".", layout)))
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
#' Some sizes have a known optimal design, returned at once without a search
#' (`d$search$constructed` is `TRUE`): a square lattice that reaches the
#' bound of [tbx_bound()] (an affine plane, say), and the cyclic balanced
#' incomplete block designs of `b = v` blocks of `k = r` plots (the blocks
#' D, D + 1, ... modulo v of a difference set D: the projective planes of
#' prime order q, `v = q^2 + q + 1`, `k = q + 1`, the quadratic residues of
#' primes `v = 3` mod 4, and the others a short search finds).
#'
#' @param v Number of treatments (at least 2), or a character vector of their
#'   names (entry codes, say); the plots then carry the names as a factor
#'   with the levels in the order given.
#' @param r Number of replicates of each treatment, or one number per
#'   treatment: a vector in the order of the treatments, a vector named by
#'   the treatments (whose names then name the treatments when `v` is a
#'   number), or a data frame of entries and their copies (columns `entry`
#'   and `copies`, or else its first two). With replications that differ,
#'   the plots number `sum(r)`, `d$r` keeps the replications, no
#'   construction is tried, and the design reports `pair_variance` (see
#'   [tbx_design]).
#' @param k Plots per block; the number of plots (`v * r`, or `sum(r)`) must
#'   be a multiple of `k`.
#' @param b Number of blocks, instead of `k`.
#' @inheritParams search-options
#' @return A [tbx_design].
#' @seealso [tbx_resolvable()], [tbx_score()], [tbx_control()]
#' @examples
#' set.seed(1)
#' d <- tbx_blocks(v = 7, r = 3, k = 3, searches = 2)
#' d
#' d$efficiency   # the balanced design: both 7/9
#' # Named treatments, 14 plots in 4 blocks of 4, 4, 3 and 3:
#' set.seed(1)
#' tbx_blocks(v = c("A", "B", "C", "D", "E", "F", "G"), r = 2, b = 4,
#'            searches = 2)
#' # Two checks on 4 plots each beside 10 entries once, in 3 blocks of 6:
#' set.seed(1)
#' u <- tbx_blocks(v = 12, r = c(4, 4, rep(1, 10)), k = 6, searches = 2)
#' u$efficiency
#' u$pair_variance
#' @export
tbx_blocks <- function(v, r, k = NULL, b = NULL, start = NULL,
                       searches = 10, kicks = 2, stall_limit = 10,
                       time_limit = 60, max_evaluations = Inf,
                       control = tbx_control(), randomize = TRUE,
                       parallel = FALSE) {
  randomize <- check_flag(randomize, "randomize")
  entries <- check_entries(v, r)
  trt <- entries$trt
  r <- entries$r
  n <- if (length(r) > 1L) sum(r) else check_plots(trt$v, r)
  b <- blocks_from(k, b, n, n)
  check_connectable(trt$v, r, b, by = if (is.null(k)) "b" else "k")
  if (!is.null(start)) start <- check_start(start, trt$v, r, trt$names)
  search_layout("plain", trt, r, b, start,
                search_options(searches, kicks, stall_limit, time_limit,
                               max_evaluations, parallel),
                check_control(control), randomize = randomize)
}

#' Search a resolvable block design
#'
#' The plots form `r` complete replicates of `v` plots, each split into
#' blocks of `k` plots; treatments are exchanged only within a replicate, so
#' every replicate holds each treatment once.
#'
#' Without a `start`, a classical design is built first where one exists: a
#' square lattice (`v = k^2`; up to `k + 1` replicates when `k` is a prime
#' power, 3 otherwise), a rectangular lattice (`v = k (k + 1)`), or else an
#' alpha design (`v = s k` with `s` at least `k` and `r`: the treatments on a
#' `k` x `s` array, replicate m putting the treatment of row i and column j
#' in block `j - a_m i` modulo `s`, with generators `a_m` chosen so that no
#' two treatments share a block twice where that is possible). A
#' construction that reaches the upper bound of [tbx_bound()] is the answer,
#' returned without a search. Otherwise one search starts from it (after the
#' `searches` from random starts, which run first), and the best design is
#' kept; the result is never worse than the construction. By default
#' (`searches = NULL`), designs of more than 250 plots make only the search
#' from the construction: there a search from a random start takes 5 to 35
#' times as long and rarely ends better. The search record says which
#' construction was used (`construction`) and whether the result came from
#' it (`from_construction`).
#'
#' Large trials, of more than 2000 plots, are searched otherwise by default
#' (`searches = NULL`, `max_evaluations = NULL`, `tbx_control(sweep =
#' "auto")`): one search from a random start, by the focused sweep of
#' [tbx_control()] (one descent, no kicks), under a default budget. An
#' alpha design of two replicates is a poor start there (its A-efficiency
#' falls with its size: 0.65 at 1000 treatments in blocks of 10, 0.19 at
#' 10000, where a random design has 0.80), so it is only measured at the
#' end and kept if it is better. The default budget, some 2e8 evaluations
#' and 6e10 units of work, ends a search of 10000 treatments within a
#' minute on a machine of two cores (8 to 10 seconds on the machine of the
#' package's benchmarks); smaller trials run to their end within it. Unlike the time limit, it stops the search at the same step on every
#' run, so the design follows from the seed; a design it stopped says
#' "default budget reached". For a large trial: keep the defaults for a
#' reproducible design within a minute; give `max_evaluations = Inf` and a
#' longer `time_limit` to search to the end; give `searches` to have random
#' starts and the construction searched as for smaller trials; and
#' `control = tbx_control(sweep = "full")` for the search from the
#' construction with the full sweep and its kicks, as for smaller trials
#' (hours at 10000 treatments).
#'
#' A `start` is searched as given, so its blocks must connect all the
#' treatments (every treatment linked to every other through blocks that
#' share treatments); a start that leaves them in separate groups is
#' refused.
#'
#' @inheritParams tbx_blocks
#' @param r Number of replicates of each treatment.
#' @param k Plots per block; must divide `v`.
#' @param b Number of blocks over all replicates, instead of `k`: `r` times a
#'   divisor of `v`.
#' @param max_evaluations Cap on the number of exchanges evaluated (`Inf`
#'   for none). `NULL`, the default, is no cap up to 2000 plots and the
#'   default budget of a large trial beyond (see Details). A search stopped
#'   by a cap is reproducible.
#' @param time_limit Seconds after which the search stops and returns the
#'   best design found so far (`Inf` for none); see [search-options].
#'   `NULL`, the default, is 60 seconds, or 600 for a large trial under its
#'   default budget, where the limit is only a safety net for a machine
#'   much slower or busier than the budget was sized on.
#' @return A [tbx_design].
#' @examples
#' set.seed(42)
#' d <- tbx_resolvable(v = 9, r = 3, k = 3, searches = 2)
#' d$efficiency
#' table(d$plots$replicate, d$plots$treatment)[, 1:3]
#' # The searches as tasks of the future framework, on the plan set by
#' # future::plan() (here the default, this session): the same design on
#' # every plan.
#' if (requireNamespace("future.apply", quietly = TRUE)) {
#'   set.seed(42)
#'   p <- tbx_resolvable(v = 30, r = 3, k = 5, searches = 2, parallel = TRUE)
#'   p$search$searches_done
#' }
#' @export
tbx_resolvable <- function(v, r, k = NULL, b = NULL, start = NULL,
                           searches = NULL, kicks = 2, stall_limit = 10,
                           time_limit = NULL, max_evaluations = NULL,
                           control = tbx_control(), randomize = TRUE,
                           parallel = FALSE) {
  search_replicated("resolvable", v, r, k, b, start, searches, kicks, stall_limit,
                    time_limit, max_evaluations, control, randomize, parallel)
}

#' Search a design of rows within columns
#'
#' Every replicate is a grid of `v / k` rows by `k` columns. The rows are the
#' blocks; the search moves treatments only between the rows of their column,
#' so the columns keep the contents the start gave them. The columns are a
#' second resolvable blocking, searched on their own: the search does not
#' adjust for rows and columns together, as the search of a row-column
#' design ([tbx_row_column()]) does.
#'
#' Without a `start`, the columns are searched first, as a resolvable design
#' whose blocks are the columns (`v / k` plots each; with the same search
#' settings, and a lattice where one applies, as [tbx_resolvable()]). Block j
#' of each replicate becomes column j of that replicate, and the rows are
#' searched within these columns `searches` times, each search from its own
#' arrangement of the columns (the treatments of every column shuffled among
#' its rows, drawn with R's generator); the best rows are kept, by
#' D-efficiency, then A-efficiency, ties going to the earlier search. The
#' column stage and the row searches share the time limit and the caps (in
#' parallel, each task has its own). With a `start`, the columns are the
#' start's and one search is made, from it.
#'
#' The result reports the efficiency of the columns beside that of the rows:
#' `column_efficiency` (each column of each replicate a block) and
#' `column_bound`, shown by `print()` and `summary()`.
#'
#' @inheritParams tbx_resolvable
#' @param k Plots per row (the number of columns); must divide `v`.
#' @param b Number of rows over all replicates, instead of `k`: `r` times a
#'   divisor of `v`.
#' @param start Optional start design: treatments in plot order, replicate by
#'   replicate, row by row, each replicate holding every treatment once.
#' @param max_evaluations Cap on the number of exchanges evaluated (`Inf` for
#'   none). A search stopped by it (or by the work cap of `control`) is
#'   reproducible.
#' @param time_limit Seconds after which the search stops and returns the
#'   best design found so far (`Inf` for none); see [search-options]. A
#'   search stopped by time is not reproducible.
#' @return A [tbx_design] with a `column` for every plot, and
#'   `column_efficiency` and `column_bound`.
#' @seealso [tbx_resolvable()], whose search lays out the columns;
#'   [tbx_row_column()] for a row-column design.
#' @examples
#' set.seed(3)
#' d <- tbx_rows_within_columns(v = 12, r = 2, k = 4, searches = 3)
#' d
#' d$column_efficiency
#' @export
tbx_rows_within_columns <- function(v, r, k = NULL, b = NULL, start = NULL,
                                    searches = NULL, kicks = 2,
                                    stall_limit = 10, time_limit = 60,
                                    max_evaluations = Inf,
                                    control = tbx_control(), randomize = TRUE,
                                    parallel = FALSE) {
  search_replicated("rows_within_columns", v, r, k, b, start, searches, kicks, stall_limit,
                    time_limit, max_evaluations, control, randomize, parallel)
}

# The common checks of the layouts whose blocks (or rows) nest in complete
# replicates: each replicate holds every treatment once, so a start must too.
search_replicated <- function(layout, v, r, k, b, start, searches, kicks,
                              stall_limit, time_limit, max_evaluations,
                              control, randomize, parallel) {
  randomize <- check_flag(randomize, "randomize")
  trt <- check_treatments(v)
  r <- check_count(r, "r", 1L)
  n <- check_plots(trt$v, r)
  b <- blocks_from(k, b, n, trt$v)
  check_connectable(trt$v, r, b, by = if (is.null(k)) "b" else "k")
  if (!is.null(start)) {
    start <- check_replicates(check_start(start, trt$v, r, trt$names), trt$v)
    # The search of rows within columns repairs a disconnected start within
    # its columns; a resolvable search takes its start as given.
    if (layout == "resolvable") start <- check_connected_start(start, trt$v, b)
  }
  budgeted <- with_default_budget(
    layout, trt$v, r, b,
    search_options(searches, kicks, stall_limit, time_limit,
                   max_evaluations, parallel),
    check_control(control))
  search_layout(layout, trt, r, b, start, budgeted$search, budgeted$control,
                randomize = randomize)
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
#' @inheritParams tbx_blocks
#' @param r Number of replicates of each treatment.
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
                          control = tbx_control(), randomize = TRUE,
                          parallel = FALSE) {
  randomize <- check_flag(randomize, "randomize")
  trt <- check_treatments(v)
  r <- check_count(r, "r", 1L)
  n <- check_plots(trt$v, r)
  block_of <- check_int_vector(block_of, "block_of", n, 1L, n)
  segment_of <- check_int_vector(segment_of, "segment_of", n, 1L, n)
  b <- max(block_of)
  if (b < 2L || any(tabulate(block_of, b) != n / b)) {
    abort("`block_of` must give at least 2 blocks of equal size.", arg = "block_of")
  }
  check_connectable(trt$v, r, b, by = "block_of")
  segments <- max(segment_of)
  if (any(tabulate(segment_of, segments) != n / segments)) {
    abort("`segment_of` must give segments of equal size.", arg = "segment_of")
  }
  if (!is.null(start)) start <- check_start(start, trt$v, r, trt$names)
  search_layout("segmented", trt, r, b, start,
                search_options(searches, kicks, stall_limit, time_limit,
                               max_evaluations, parallel),
                check_control(control), block_of = block_of,
                segment_of = segment_of, randomize = randomize)
}

# The common end of the block searches: the default start, the layout
# vectors in the driver's 0-based form, one call of the driver or its tasks
# (or, for plain and resolvable layouts without a start, a classical
# construction first; for rows within columns without one, the columns
# first) and the design object, laid out for the field when asked. `trt`
# comes from check_treatments(); `block_of` and `segment_of` are 1-based
# here.
search_layout <- function(layout, trt, r, b, start, search, control,
                          block_of = NULL, segment_of = NULL,
                          randomize = TRUE) {
  # Every argument is checked before the default start draws from R's
  # generator, so a refused call leaves the stream untouched.
  force(search)
  force(control)
  # One progress bar for the whole call, whichever stages it runs.
  opened <- open_call_bar("blocks")
  on.exit(close_call_bar(opened), add = TRUE)
  v <- trt$v
  # Before anything of the problem's size is built: the search itself and,
  # for rows within columns without a start, the search of its columns as
  # resolvable blocks of v / k plots.
  check_memory_need(layout, v, max(r), b, control)
  k <- (v * max(r)) %/% b
  if (is.null(start) && layout == "rows_within_columns" && v %/% k >= 2L) {
    check_memory_need("resolvable", v, r, r * k, control)
  }
  if (is.null(start) && layout %in% c("plain", "resolvable")) {
    d <- search_with_construction(layout, trt, r, b, search, control)
    return(finish_design(d, randomize))
  }
  if (is.null(start) && layout == "rows_within_columns") {
    return(finish_design(search_rows_within_columns(trt, r, b, search,
                                                    control), randomize))
  }
  if (is.null(start)) start <- default_start(layout, v, r, segment_of)
  column_of <- if (layout == "rows_within_columns") {
    rep(seq_len(v * r / b) - 1L, times = b)
  }
  result <- if (layout == "segmented") {
    run_searches(layout, v, r, b, start, search, control,
                 block_of = block_of - 1L, segment_of = segment_of - 1L)
  } else {
    block_engine(layout, v, r, b, start, search, control,
                 column_of = if (is.null(column_of)) integer() else column_of)
  }
  d <- new_tbx_design(mark_default_budget(result, search), layout, v, r, b,
                      column = if (!is.null(column_of)) column_of + 1L,
                      segment = segment_of, treatments = trt$names)
  finish_design(d, randomize)
}
