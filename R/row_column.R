#' Search a row-column design
#'
#' Every replicate is a complete grid of `rows` x `columns` plots
#' (`rows * columns = v`), holding each treatment once. The search raises the
#' D-criterion of the joint design, in which the treatments are adjusted for
#' rows and columns together, while it keeps the rows alone at least as
#' efficient as a floor: the rows of `floor` when it is given, otherwise the
#' rows of the start design. (A design of rows within columns,
#' [tbx_rows_within_columns()], is searched for its rows alone, with the
#' columns a second blocking searched apart.)
#'
#' Without a `start`, the call makes `searches` independent searches of the
#' whole design and keeps the best, by joint D- and then A-efficiency. Each
#' lays rows on the grid and then searches rows and columns together, never
#' letting the rows fall below what they were laid with. The first search's
#' rows come from a search of the rows as a resolvable block design (blocks
#' of `columns` plots, a classical construction where one exists, with the
#' same search controls and R's random stream), laid in plot order. The
#' second takes the same rows with their columns spread: each row's
#' treatments are placed in its columns so that pairs already met in a row
#' or in a column meet as rarely as possible, a resolvable design of the
#' columns built to cut across the rows. The design returned is never less
#' D-efficient than that start. (On grids of more than 300 plots the
#' default makes this search alone.) Every later search lays the rows of a
#' search of the rows from a random start, spread likewise: rows equally
#' efficient alone can differ jointly (in 3 replicates of 4 x 4, the rows of
#' the affine plane reach a joint A-efficiency of 0.5641 at best, those of
#' the other Latin square of order 4 reach 0.5696), and a construction
#' would give every search the same rows. One whose rows come out poorer
#' than the first search's goes no further, so the rows of the design kept
#' are never poorer than those. A start whose joint information is singular
#' is first repaired towards full rank; one that cannot be repaired within
#' the row floors is refused.
#'
#' A grid is refused before any search when no arrangement of it can have
#' joint information of full rank: the rows and columns must leave at least
#' `v - 1` degrees of freedom for the treatments. In the nested layout they
#' leave `(rows - 1) (columns - 1) r`, so two replicates of a 2 x 2 grid, or
#' grids of one row, are refused; in general they leave the `v * r` plots
#' less the rows and columns, plus the number of groups of rows and columns
#' joined by shared plots.
#'
#' Where a lattice square exists (`v = s^2` treatments in `s` x `s` grids,
#' `s` a prime power, up to `s + 1` replicates) and neither `start` nor
#' `floor` is given, it comes first. The treatments are the points of the
#' affine plane of order `s`; the rows and the columns of every replicate
#' are two of its `s + 1` parallel classes, different classes in different
#' replicates as far as they go. With at most `(s + 1) / 2` replicates no
#' class serves twice, and the design reaches the joint bound below: it is
#' optimal and is returned at once, its labels, replicates, rows and columns
#' put in random order (from R's generator), without a search. With more
#' replicates the usual search runs as it would without the lattice square,
#' then one more search starts from it, and the better design is kept.
#'
#' @section Bound of the joint efficiency:
#' Whatever the design, the rows of each replicate take `rows - 1` and its
#' columns `columns - 1` of the treatment degrees of freedom. The canonical
#' efficiency factors of the joint design thus lose
#' `(rows - 1) + (columns - 1)` in total, shared by at most
#' `m = min(v - 1, r (rows + columns - 2))` of them; the D- and A-efficiency
#' are largest when all `m` lose the same, and that is the bound printed
#' beside the joint efficiency (see [tbx_row_column_bound()]). It covers the
#' nested layout and layouts whose rows and columns are orthogonal over the
#' whole design (each row meeting each column equally often, as when the
#' columns run through all replicates), where the rows and columns take at
#' least that share; other layouts given by `row_of` and `column_of` print
#' "no bound".
#'
#' @section Row floors:
#' The rows alone, the treatments adjusted for rows and not for columns, are
#' how a design is analysed when the columns turn out to explain little of
#' the field's variation, and the blocking most trials rely on. The joint
#' search could often gain joint efficiency by letting the rows become
#' worse; the floors forbid it. They are the D- and A-efficiency of the rows
#' of a reference design: without a `start`, of the rows laid by the search
#' kept (so the rows stay as good as the best resolvable design found by the
#' first search's row search, or better), of the start when one
#' is given, of `floor` when it is given, and of the lattice square when the
#' design came from one (its rows are a square lattice, at the bound of the
#' rows). `print()` shows them beside the rows and names their source. A
#' `floor` design with poorer rows (a random one, say) lowers them: the
#' search is then free to trade efficiency of the rows alone for joint
#' efficiency, and what it gives up is the precision of an analysis with
#' rows only.
#'
#' By default rows and columns are nested in their replicate: replicate q's
#' rows and columns carry labels of their own, and the plots of a replicate
#' run row by row. Another layout, for example columns that run through all
#' replicates, is given by `row_of` and `column_of`.
#'
#' @inheritParams tbx_resolvable
#' @param rows,columns Rows and columns of the grid of each replicate;
#'   `rows * columns` must equal the number of treatments.
#' @param start Optional start design: the treatment of every plot in plot
#'   order (numbers 1 .. v, or names when `v` names the treatments), each
#'   replicate holding every treatment once, or a `tbx_design`.
#' @param floor Optional floor design of the same form: the rows of the result
#'   are kept at least as D- and A-efficient as its rows (see "Row floors"
#'   below). The start must meet them.
#' @param row_of,column_of Optional row and column labels (whole numbers from
#'   1 to `v * r`) of every plot, replacing the nested layout. Plots
#'   `(q - 1) v + 1` to `q v` form replicate q; each replicate must be a
#'   complete grid, and every row label and every column label must hold the
#'   same number of plots. A label names one row (column) wherever it
#'   stands: a row label used in two replicates is one row running through
#'   both, measured as one blocking unit in the joint design and in the rows
#'   alone, and laid out by [tbx_randomize()] as one, like columns that run
#'   through the replicates. For rows nested in their replicates, give every
#'   replicate labels of its own.
#' @param searches Independent searches of the whole design (its rows,
#'   then rows and columns together) when no `start` is given; the best is
#'   kept. The first search's rows are searched with `searches` searches
#'   beside their construction, as [tbx_resolvable()] would. `NULL` (the
#'   default) means 10 on grids of up to 100 plots in all and 3 up to 300
#'   plots; beyond, one search, from the rows with their columns spread.
#'   With a `floor` design at most the first 2 are made. With a `start`
#'   there is one search, from it.
#' @param stall_limit Local optima in a row without improvement that end a
#'   search. `NULL` (the default) means 10 for the searches of the rows and
#'   for a search from a `start`, and, for the joint searches of a call
#'   without one, 20 on grids of up to 300 plots in all and 10 beyond.
#' @param time_limit Seconds for the whole call: the row search and the
#'   row-column search after it share them (`Inf` for none). `NULL`, the
#'   default, is 60 seconds, or 600 for a large design under its default
#'   budget, where the limit is only a safety net for a machine much slower
#'   or busier than the budget was sized on.
#' @param max_evaluations Cap on the evaluations of each search of the rows
#'   and of each row-column search (`Inf` for none). `NULL`, the default, is
#'   no cap up to 2000 plots and, beyond, the default budget of a large
#'   design: 2e7 evaluations and about 2e10 units of work for each search
#'   of the rows and each row-column search, which end a design of 2000
#'   treatments in two replicates of 40 x 50 in seconds and one of 5000 in
#'   about a minute on a machine of two cores. Unlike the time limit, a cap
#'   stops the search at the same step on every run, so the design follows
#'   from the seed; a design the default budget stopped says "default
#'   budget reached". Give `max_evaluations = Inf` and a longer
#'   `time_limit` to search to the end.
#' @param control Engine settings made by [tbx_control()]. Its `variant`
#'   (advanced) selects a variant of the row-column search: 0 the default;
#'   2 no fresh row confirmations, 3 no checkpoints, 4 a checkpoint after
#'   every row-changing swap, 5 a perturbation before every drift check, 6 a
#'   refresh after every accepted swap. The variants exist to test the
#'   engine's safeguards; the default is what a user wants.
#' @return A [tbx_design] with layout `"row_column"`: `plots` has `plot`,
#'   `replicate`, `row`, `column` and `treatment`; `efficiency` holds the
#'   joint D- and A-efficiency, `row_efficiency` those of the rows alone,
#'   `bound` the upper bound of the joint efficiency (`NA` for a layout it
#'   does not cover), `row_bound` the upper bound of the rows alone (see
#'   [tbx_bound()]: the bound of resolvable blocks of `columns` plots for
#'   rows nested in their replicates, the trace bound of plain blocks of all
#'   the plots a row holds for rows that run through replicates),
#'   `row_floor` the floors the rows were kept at,
#'   `start_efficiency` the joint D-efficiency of the start (0 when
#'   singular), and `stages` the stage report (`repair_status`, `repair`,
#'   `floor_fallback`, `fallback`, with codes and words, and `floor_source`,
#'   the design whose rows gave the floors). `search` records, as for block
#'   designs, `construction` (`"lattice square"` when one was built, else
#'   `NA`), `constructed` (`TRUE` when it was returned without a search) and
#'   `from_construction` (`TRUE` when the design kept is the lattice square or
#'   was found by the search from it). The full record of the engine is in
#'   `record`.
#' @seealso [tbx_resolvable()], [tbx_rows_within_columns()],
#'   [tbx_row_column_bound()]
#' @examples
#' set.seed(5)
#' d <- tbx_row_column(v = 12, r = 2, rows = 3, columns = 4, searches = 2)
#' d
#' d$row_efficiency
#' # A lattice square of 25 treatments reaches the bound at once.
#' tbx_row_column(v = 25, r = 3, rows = 5, columns = 5)$efficiency
#' @export
tbx_row_column <- function(v, r, rows, columns, start = NULL, floor = NULL,
                           row_of = NULL, column_of = NULL, searches = NULL,
                           kicks = 2, stall_limit = NULL, time_limit = NULL,
                           max_evaluations = NULL, control = tbx_control(),
                           randomize = TRUE) {
  randomize <- check_flag(randomize, "randomize")
  trt <- check_treatments(v)
  v <- trt$v
  r <- check_count(r, "r", 1L)
  n <- check_plots(v, r)
  rows <- check_count(rows, "rows", 1L)
  columns <- check_count(columns, "columns", 1L)
  # Designs that no arrangement can make of full rank, refused before any
  # search: a single grid leaves fewer degrees of freedom than contrasts, and
  # rows of one plot compare no treatments.
  if (r < 2L) {
    abort(paste("`r` must be at least 2: a single grid of rows and columns",
                "leaves too few degrees of freedom for the treatments."), arg = "r")
  }
  if (columns < 2L) {
    abort("`columns` must be at least 2: rows of a single plot compare no treatments.",
          arg = "columns")
  }
  check_grid(v, rows, columns)
  row_of_given <- row_of
  column_of_given <- column_of
  search <- search_options(searches, kicks,
                           if (is.null(stall_limit)) 10L else stall_limit,
                           time_limit, max_evaluations)
  # A search from a given start keeps the stall limit it always had.
  search$joint_stall_limit <- if (is.null(stall_limit) && is.null(start)) {
    joint_stall_limit(v, r)
  } else {
    search$stall_limit
  }
  budgeted <- with_default_budget("row_column", v, r, r * (rows + columns),
                                  search, check_control(control))
  search <- budgeted$search
  control <- budgeted$control
  # Before the labels and the start are built: the search of the rows as
  # resolvable blocks, and the row-column search on nested labels (labels
  # given by the user are counted when the engine is called).
  if (is.null(start)) check_memory_need("resolvable", v, r, r * rows, control)
  if (is.null(row_of) && is.null(column_of)) {
    check_memory_need("row_column", v, r, r * rows, control,
                      columns = r * columns)
  }
  if (is.null(row_of)) {
    row_of <- rep(seq_len(r * rows), each = columns)
  } else {
    row_of <- check_int_vector(row_of, "row_of", n, 1L, n)
  }
  if (is.null(column_of)) {
    column_of <- as.integer(rep(seq_len(r) - 1L, each = v) * columns +
                              rep(seq_len(columns), times = r * rows))
  } else {
    column_of <- check_int_vector(column_of, "column_of", n, 1L, n)
  }
  if (!is.null(start)) {
    start <- check_replicates(check_start(start, v, r, trt$names), v)
  }
  if (!is.null(floor)) {
    floor <- check_replicates(check_start(floor, v, r, trt$names,
                                          name = "floor"), v, "floor")
  }
  check_joint_freedom(v, r, rows, row_of, column_of,
                      nested = is.null(row_of_given) && is.null(column_of_given))
  d <- search_row_column(trt, r, rows, columns, row_of, column_of, start,
                         floor, search, control)
  finish_design(d, randomize)
}

# The joint model fits a row effect and a column effect to every plot, so
# the treatments are compared on what is left: n plots less the rank of the
# row and column indicators, which is rows + columns less the number of
# pieces of the graph whose nodes are the row and column labels and whose
# edges are the plots (one piece per replicate in the nested layout, whose
# complete grids leave r (rows - 1) (columns - 1)). With fewer than the
# v - 1 degrees of freedom of the treatment contrasts, no arrangement has
# joint information of full rank, and a search would only report NAs; so
# such grids are refused before any search.
check_joint_freedom <- function(v, r, rows, row_of, column_of, nested) {
  n <- v * r
  row_label <- match(row_of, unique(row_of))
  column_label <- match(column_of, unique(column_of))
  row_count <- max(row_label)
  column_count <- max(column_label)
  pieces <- count_components(row_label, row_count + column_label,
                             row_count + column_count)
  left <- n - (row_count + column_count - pieces)
  if (left >= v - 1) return(invisible(NULL))
  remedy <- if (!nested) {
    paste("Give `row_of` and `column_of` fewer rows or columns, or use more",
          "replicates.")
  } else if (rows < 2L) {
    paste("Use a grid of at least 2 rows: in a grid of one row every column",
          "is a single plot.")
  } else {
    sprintf("Use at least %d replicates (`r`), or a grid with more rows and columns.",
            as.integer(ceiling((v - 1) / ((rows - 1) * (v / rows - 1)))))
  }
  abort(sprintf(paste("No arrangement of this grid has joint information of",
                      "full rank: of the %d plots, rows and columns take %d",
                      "degrees of freedom (with the mean) and leave %d for",
                      "the treatments, whose contrasts need %d. %s"),
                as.integer(n), as.integer(n - left), as.integer(left),
                as.integer(v - 1), remedy),
        arg = if (!nested) NULL else if (rows < 2L) "rows" else "r")
}

# The search of a checked row-column problem: without a start, the rows
# first (row_start()), then the row-column search. `row_of` and
# `column_of` are the user's labels (1-based), kept for the result.
#
# Where a lattice square fits the problem (no start and no floor given,
# rows and columns nested in their replicate), it comes first. One that
# reaches the joint bound is optimal: it is returned, relabelled at random,
# without any search. Otherwise the usual search runs exactly as without
# it (same draws, same design), then one more search starts from the
# lattice square with what is left of the time, and its result replaces the
# first only when it is better (by D, then A, beyond rounding).
search_row_column <- function(trt, r, rows, columns, row_of, column_of,
                              start, floor, search, control) {
  v <- trt$v
  # One progress bar for the whole call: its row searches, each whole
  # search and the search from a lattice square. It shows the best joint
  # efficiency.
  opened <- open_call_bar("joint")
  on.exit(close_call_bar(opened), add = TRUE)
  # The time limit holds for the whole call: the row-column search gets what
  # the row search left of it; each has the whole of the caps.
  budget <- call_budget(search, control, share_caps = FALSE)
  given <- !is.null(start)
  # The engine numbers rows and columns from 0 without gaps.
  row_index <- match(row_of, sort(unique(row_of))) - 1L
  column_index <- match(column_of, sort(unique(column_of))) - 1L
  built <- if (is.null(start) && is.null(floor)) {
    row_column_construction(v, r, rows, columns, row_of, column_of)
  }
  finish <- function(result, floor_source) {
    result <- mark_default_budget(result, search)
    d <- new_row_column(result, v, r, rows, columns, row_of, column_of,
                        treatments = trt$names)
    d$stages$floor_source <- floor_source
    d
  }
  if (!is.null(built) && built$optimal) {
    design <- lay_on_grid(relabel_lattice_square(built$design, v, r, rows,
                                                 columns),
                          v, r, rows, columns, row_of, column_of)
    return(finish(constructed_row_column(design, built, v, r, rows, columns,
                                         control),
                  "lattice square"))
  }
  floor_source <- if (!is.null(floor)) "floor design" else
    if (!is.null(start)) "start" else "row search"
  result <- if (is.null(start)) {
    whole_searches(trt, r, rows, columns, row_of, column_of, floor, search,
                   control, budget, row_index, column_index)
  } else {
    left <- budget_left(budget)
    left$search$stall_limit <- search$joint_stall_limit
    row_column_engine(v, r, start, floor, row_index, column_index,
                      left$search, left$control)
  }
  check_repaired(result, given)
  if (!is.null(built)) {
    result <- beside_lattice_square(result, built, budget, v, r, rows,
                                    columns, row_of, column_of, row_index,
                                    column_index)
    if (isTRUE(result$from_construction)) floor_source <- "lattice square"
  }
  finish(result, floor_source)
}

# The independent searches of the whole design that a call without a start
# makes, each a layout of rows and a search of rows and columns together
# from it that keeps the rows at least as efficient as they were laid. The
# best design is kept, by joint D and then A, ties going to the earlier
# search:
# 1. the rows of the row search of the call's options (a classical
#    construction where one exists), each laid in plot order, as a single
#    search has always done (so `searches = 1` and `stall_limit = 10` give
#    the design of earlier versions);
# 2. the same rows with their columns spread by spread_columns(), a
#    resolvable design of columns built to cut across the rows: the
#    construction the joint search starts from, which the call's result
#    therefore never falls below;
# 3. and later, the rows of one search of the rows from a random start,
#    spread likewise. A construction would hand every search the same rows
#    up to their labels, and rows equally efficient alone can differ much
#    jointly (in 3 replicates of 4 x 4, the rows of the affine plane allow
#    a joint A-efficiency of 0.5641 at best, those of the other 4 x 4 Latin
#    square 0.5696). One whose rows are poorer than the first's (by more
#    than rounding) goes no further, so that the rows of the design kept are
#    never poorer than those of the first search.
# Which of them a call makes is whole_search_kinds()'s choice. With a
# `floor` design only the first two are made: later rows might not meet its
# floors.
#
# The time runs on the call's one clock; each search of the rows and each
# joint search gets the whole of the caps. A budget stop, a kept interrupt
# or a start that could not be repaired ends the searches with the one it
# stopped.
whole_searches <- function(trt, r, rows, columns, row_of, column_of, floor,
                           search, control, budget, row_index,
                           column_index) {
  v <- trt$v
  kinds <- whole_search_kinds(search, v, r)
  if (!is.null(floor)) kinds <- kinds[kinds != "random"]
  # The rows run on the call's clock too: the time the checks and the
  # layout took before them counts.
  left <- budget_left(budget)
  first <- row_start(trt, r, rows, columns, row_of, left$search,
                     left$control)
  # Each whole search is one search of the engine; a later one searches its
  # rows first, one more.
  plan_searches(length(kinds) + sum(kinds == "random"))
  row_stop <- attr(first, "stop_reason")
  runs <- list()
  kept <- NULL
  for (i in seq_along(kinds)) {
    # With the time spent (the row search took it all), no further search
    # is begun and the first builds no start of its own: the rows as the row
    # search laid them go to the engine, which measures them within its
    # grace.
    spent <- budget_left(budget)$search$time_limit <= 0
    if (spent && i > 1L) break
    if (kinds[i] == "plain" || spent) {
      start <- as.integer(first)
    } else if (kinds[i] == "spread") {
      start <- spread_columns(as.integer(first), v, r, row_of, column_of)
    } else {
      left <- budget_left(budget)
      laid <- random_row_start(v, r, rows, columns, row_of, left$search,
                               left$control)
      runs <- c(runs, list(attr(laid, "found")))
      if (is_budget_stop(attr(laid, "stop_reason"))) break
      if (poorer_rows(attr(laid, "rows"), attr(first, "rows"))) next
      start <- spread_columns(as.integer(laid), v, r, row_of, column_of)
    }
    left <- budget_left(budget)
    # A kept interrupt of the row search ends the call: the start it gave is
    # measured without a row-column search.
    if (is_stop(row_stop, "interrupted")) left$search$max_evaluations <- 0
    left$search$stall_limit <- search$joint_stall_limit
    result <- stage_interrupted(
      row_column_engine(v, r, start, floor, row_index, column_index,
                        left$search, left$control), row_stop)
    runs <- c(runs, list(result))
    if (is.null(kept) || better_design(c(result$joint_d, result$joint_a),
                                       c(kept$joint_d, kept$joint_a))) {
      kept <- result
    }
    if (is_budget_stop(result$stop_reason) ||
        (i == 1L && identical(as.integer(result$repair_status), 3L))) break
  }
  merge_whole_searches(kept, runs)
}

# The starts of the whole searches, in order: "plain" the rows of the row
# search in plot order, "spread" the same rows with their columns spread,
# "random" rows of a search from a random start, spread. `searches` given
# makes that many, in that order. Without it, grids of up to 300 plots make
# more on small grids, where one search ends in a local optimum within
# milliseconds and different rows lead to different joint optima; larger
# grids, where a joint search takes seconds, make the one from the spread
# start, which alone found as good designs as the plain and the spread
# starts together (on 2 replicates of 10 x 20 and 3 of 10 x 12, 4 seeds).
# Measured with the stall limits of joint_stall_limit() (10 seeds each): on
# 48 plots of 3 replicates of 4 x 4 and 60 of 2 of 5 x 6, 10 searches found
# the best design known for every seed (0.5696 and 0.6005 in A), where 5
# searches, or 3 with a stall of 30, or 1 with a stall of 100, missed it for
# some; on 144 and 200 plots 3 searches did about as well as 10.
whole_search_kinds <- function(search, v, r) {
  plots <- v * r
  count <- if (isTRUE(search$searches_given)) search$searches else
    if (plots <= 100) 10L else if (plots <= 300) 3L else 0L
  if (count == 0L) return("spread")
  c("plain", "spread", rep("random", max(0L, count - 2L)))[seq_len(count)]
}

# The stall limit of the joint search when `stall_limit` is not given: 20
# local optima without a gain on grids of up to 300 plots, where a local
# optimum costs milliseconds and 10 often ended a search that had more to
# find; 10 on larger grids, as the searches of the rows. The rows are
# searched with 10.
joint_stall_limit <- function(v, r) {
  if (v * r <= 300) 20L else 10L
}

# Whether rows of efficiencies `rows` are poorer than `reference` on either
# criterion, beyond rounding.
poorer_rows <- function(rows, reference) {
  anyNA(rows) || any(rows < reference - 1e-12)
}

# The record of the whole searches: the design kept with the counters of
# every engine call added up (the joint searches and the row searches of
# the later whole searches), the first budget stop among them, and the
# number of joint searches made.
merge_whole_searches <- function(kept, runs) {
  if (length(runs) == 1L) return(kept)
  add_up_runs(kept, runs, Filter(function(x) !is.null(x$joint_d), runs))
}

# The lattice square of a row-column problem and what it reaches, or NULL
# when none fits: the layout must nest rows and columns in complete grids
# (as the construction does). `optimal` when it reaches the joint bound on
# both criteria (to 1e-12), as a balanced lattice square does.
row_column_construction <- function(v, r, rows, columns, row_of, column_of) {
  grid <- nested_grid(rep(seq_len(r), each = v), row_of, column_of)
  if (is.null(grid) || grid[["rows"]] != rows) return(NULL)
  design <- construct_lattice_square(v, r, rows, columns)
  if (is.null(design)) return(NULL)
  e <- attr(design, "factors")
  score <- c(exp(mean(log(e))), 1 / mean(1 / e))
  bound <- row_column_bound(v, r, rows, columns)
  list(design = design, score = score,
       optimal = all(score >= c(bound[["d_bound"]], bound[["a_bound"]]) - 1e-12))
}

# A lattice square made ready for use: the treatment labels, the order of
# the replicates and, within each, the order of its rows and of its columns
# at random, from R's generator (set.seed() reproduces it). Nothing that the
# efficiencies see changes. `design` is in the nested layout, each grid row
# by row, and so is the result.
relabel_lattice_square <- function(design, v, r, rows, columns) {
  label <- sample.int(v)
  replicate_order <- sample.int(r)
  out <- integer(v * r)
  for (q in seq_len(r)) {
    from <- (replicate_order[q] - 1L) * v + seq_len(v)
    grid <- matrix(design[from], rows, columns, byrow = TRUE)
    grid <- grid[sample.int(rows), sample.int(columns), drop = FALSE]
    out[(q - 1L) * v + seq_len(v)] <- label[t(grid)]
  }
  out
}

# A design in the nested layout (each replicate's grid row by row) put on
# the user's labels: in replicate q, the i-th row label and the j-th column
# label to appear take the cell (i, j) of grid q.
lay_on_grid <- function(design, v, r, rows, columns, row_of, column_of) {
  out <- integer(v * r)
  for (q in seq_len(r)) {
    plots <- (q - 1L) * v + seq_len(v)
    i <- match(row_of[plots], unique(row_of[plots]))
    j <- match(column_of[plots], unique(column_of[plots]))
    out[plots] <- design[(q - 1L) * v + (i - 1L) * columns + j]
  }
  out
}

# An engine-shaped result for a lattice square returned without a search.
# Its efficiencies are exact: the joint factors come with the construction,
# and the rows, r different parallel classes, are a square lattice with
# factors 1 - 1/r on r (s - 1) contrasts and 1 on the others. The joint
# log-determinant is the engine's, ln det of the joint information / r with
# the mean direction filled by 1: the sum of the logs of the factors.
constructed_row_column <- function(design, built, v, r, rows, columns,
                                   control) {
  e <- attr(built$design, "factors")
  row_e <- rep(c(1 - 1 / r, 1), c(r * (rows - 1L), v - 1 - r * (rows - 1L)))
  joint <- built$score
  row <- c(exp(mean(log(row_e))), 1 / mean(1 / row_e))
  list(treatments = as.integer(design),
       blocks = rep(seq_len(r * rows), each = columns),
       log_det = sum(log(e)), d_efficiency = joint[1L],
       a_efficiency = joint[2L], evaluations = 0,
       stop_reason = stop_code("constructed"), searches_done = 0L,
       refreshes = 0, drift_events = 0, repairs = 0, even_repairs = 0L,
       work = 0, work_capped = FALSE,
       debug_max_error = if (control$debug) 0 else NA_real_,
       stage1_row_d = row[1L], stage1_row_a = row[2L],
       row_d = row[1L], row_a = row[2L], joint_d = joint[1L],
       joint_a = joint[2L], joint_log_det = sum(log(e)), full_rank = TRUE,
       floor_fallback = 0L,
       treatment_form = control$treatment_form && v < r * (rows + columns),
       start_full_rank = TRUE, accepted = 0, stage1_joint_d = joint[1L],
       row_swaps = 0, row_confirmations = 0, row_checkpoints = 0,
       row_rollbacks = 0, repair_status = 0L, constructed = TRUE,
       construction = "lattice square", from_construction = TRUE)
}

# The usual search's `result` beside a lattice square that is not optimal:
# one more search, from the lattice square relabelled at random, with the
# time left (and the whole of the caps, as every search of the call). It is
# skipped when a budget already stopped the usual search; then the lattice
# square itself stands in when it is better. The result kept has the
# counters of both searches and the first budget stop among them.
beside_lattice_square <- function(result, built, budget, v, r, rows, columns,
                                  row_of, column_of, row_index,
                                  column_index) {
  design <- lay_on_grid(relabel_lattice_square(built$design, v, r, rows,
                                               columns),
                        v, r, rows, columns, row_of, column_of)
  runs <- list(result)
  kept <- result
  from_construction <- FALSE
  if (!is_budget_stop(result$stop_reason)) {
    left <- budget_left(budget)
    left$search$stall_limit <- left$search$joint_stall_limit
    from <- row_column_engine(v, r, design, NULL, row_index, column_index,
                              left$search, left$control)
    runs <- c(runs, list(from))
    if (better_design(c(from$joint_d, from$joint_a),
                      c(result$joint_d, result$joint_a))) {
      kept <- from
      from_construction <- TRUE
    }
  } else if (better_design(built$score, c(result$joint_d, result$joint_a))) {
    kept <- constructed_row_column(design, built, v, r, rows, columns,
                                   budget$control)
    kept$constructed <- FALSE
    from_construction <- TRUE
  }
  kept <- add_up_runs(kept, runs)
  kept$construction <- "lattice square"
  kept$from_construction <- from_construction
  kept
}

# A start of singular joint information that the engine's repair could not
# bring to full rank (within the row floors) leaves nothing to search: the
# result would only be NAs, so the call stops and says what to change. A
# repair cut short by a budget is not this: it returns and warns.
check_repaired <- function(result, start_given) {
  if (!identical(as.integer(result$repair_status), 3L)) return(invisible(NULL))
  if (start_given) {
    abort(paste("`start` has singular joint information, and its repair",
                "found no arrangement of full rank that keeps the rows as",
                "efficient as their floors, so there is nothing to search.",
                "Give another start, one whose rows connect the treatments,",
                "or no start."), arg = "start")
  }
  abort(paste("The rows laid out first left singular joint information that",
              "the repair could not bring to full rank, so there is nothing",
              "to search. Try more `searches` or another seed."))
}

# The default start: the rows searched as a resolvable design with blocks of
# `columns` plots (a classical construction where one exists), block j of
# replicate q laid on the j-th row of replicate q (rows in order of first
# appearance, plots of a row in plot order). Its attribute `rows` holds the
# D- and A-efficiency of those rows.
row_start <- function(trt, r, rows, columns, row_of, search, control) {
  v <- trt$v
  # The row-column search's result warns if a budget ran out; this stage
  # not.
  found <- without_budget_warnings(
    search_with_construction("resolvable", list(v = v, names = NULL), r,
                             r * rows, search, control))
  structure(lay_rows(as.integer(found$plots$treatment), v, r, rows, columns,
                     row_of),
            stop_reason = found$search$stop_reason,
            rows = unname(found$efficiency))
}

# The start of a later whole search: the rows of one search of the rows as
# resolvable blocks from the engine's random start, laid out as row_start()
# lays its own. Its attribute `found` is the engine's record.
random_row_start <- function(v, r, rows, columns, row_of, search, control) {
  search$searches <- 1L
  search$parallel <- FALSE
  found <- block_engine("resolvable", v, r, r * rows, NULL, search, control)
  structure(lay_rows(as.integer(found$treatments), v, r, rows, columns,
                     row_of),
            stop_reason = found$stop_reason,
            rows = c(found$d_efficiency, found$a_efficiency),
            found = found)
}

# Blocks of `columns` plots, replicate by replicate, laid on the rows of the
# grid: block j of replicate q on the j-th row label of replicate q.
lay_rows <- function(blocks, v, r, rows, columns, row_of) {
  if (anyNA(blocks)) {
    # The budget ended the row search before any design: start from a random
    # arrangement instead, so that the row-column search still has a start.
    blocks <- as.integer(unlist(lapply(seq_len(r), function(i) sample.int(v))))
  }
  start <- integer(v * r)
  for (q in seq_len(r)) {
    plots <- (q - 1L) * v + seq_len(v)
    labels <- row_of[plots]
    grid_rows <- unique(labels)
    row <- match(labels, grid_rows)
    if (length(grid_rows) != rows || any(tabulate(row, rows) != columns)) {
      abort(sprintf(
        "`row_of` must give every replicate %d rows of %d plots.", rows,
        columns), arg = "row_of")
    }
    # The plots of the replicate row by row, each row's in plot order (order()
    # keeps ties in place): block j's `columns` treatments, which follow one
    # another in `blocks`, fall on the plots of row j in turn.
    start[plots[order(row)]] <- blocks[plots]
  }
  start
}

max_spread_treatments <- 2500L

# The columns of a start whose rows are laid: each row's treatments moved
# among its plots so that the columns cut across the rows as evenly as a
# greedy pass can, a resolvable design of the columns built around the rows.
# Rows are taken replicate by replicate in plot order; a row's treatments go
# to its columns in order of least cost, the cost of treatment t in column c
# being how often t already meets the treatments of c in a row or in a
# column placed before (ties to the first treatment and the first column).
# The rows keep their treatments, so their efficiency is unchanged; nothing
# is drawn. The joint search starts from a design that already avoids the
# pairs the rows repeat, instead of the plot order of the row search.
spread_columns <- function(start, v, r, row_of, column_of) {
  # The table of meetings takes v^2 doubles: beyond this the start keeps the
  # plot order of the row search.
  if (v > max_spread_treatments) return(start)
  n <- v * r
  replicate <- rep(seq_len(r), each = v)
  row_label <- match(paste(replicate, row_of), unique(paste(replicate, row_of)))
  column_label <- match(column_of, unique(column_of))
  meets <- matrix(0, v, v)
  for (plots in split(seq_len(n), row_label)) {
    t <- start[plots]
    meets[t, t] <- meets[t, t] + 1
  }
  members <- vector("list", max(column_label))
  out <- start
  for (plots in split(seq_len(n), row_label)) {
    t <- start[plots]
    cols <- column_label[plots]
    size <- length(plots)
    cost <- matrix(0, size, size)
    for (j in seq_len(size)) {
      m <- members[[cols[j]]]
      if (length(m)) cost[, j] <- rowSums(meets[t, m, drop = FALSE])
    }
    open_t <- rep(TRUE, size)
    open_c <- rep(TRUE, size)
    for (step in seq_len(size)) {
      masked <- cost
      masked[!open_t, ] <- Inf
      masked[, !open_c] <- Inf
      # The first least cost in row-major order: treatment first, column
      # second.
      at <- which.min(t(masked)) - 1L
      i <- at %/% size + 1L
      j <- at %% size + 1L
      out[plots[j]] <- t[i]
      m <- members[[cols[j]]]
      if (length(m)) {
        meets[t[i], m] <- meets[t[i], m] + 1
        meets[m, t[i]] <- meets[m, t[i]] + 1
      }
      members[[cols[j]]] <- c(m, t[i])
      open_t[i] <- FALSE
      open_c[j] <- FALSE
    }
  }
  out
}

repair_words <- c("not needed", "repaired", "stopped by the budget", "failed")
fallback_words <- c("row floors met",
                    "final design replaced: it failed the row floors",
                    "repaired design failed the row floors")

new_row_column <- function(result, v, r, rows, columns, row_of, column_of,
                           treatments = NULL) {
  warn_time_limit(result)
  warn_interrupted(result)
  warn_cap(result, c(result$joint_d, result$joint_a))
  n <- v * r
  treatment <- result$treatments
  if (!is.null(treatments)) {
    treatment <- factor(treatments[treatment], levels = treatments)
  }
  plots <- data.frame(plot = seq_len(n),
                      replicate = rep(seq_len(r), each = v),
                      row = row_of,
                      column = column_of,
                      treatment = treatment)
  # The engine measures the rows by their labels over the whole design, and
  # every label holds the same number of plots (it refuses any other
  # layout). Rows nested in their replicates are resolvable blocks of that
  # size. A label used in several replicates is one row through them: a
  # plain block, which may hold a treatment once in each replicate it
  # spans, so only the trace bound, which allows for that, holds.
  row_size <- n %/% length(unique(row_of))
  row_bound <- if (spans_replicates(row_of, plots$replicate)) {
    trace_bound(v, r, row_size, FALSE)
  } else {
    efficiency_bound(v, r, row_size, TRUE)
  }
  structure(
    c(list(plots = plots),
      row_column_fields(result, row_bound),
      list(layout = "row_column", v = v, r = r, b = length(unique(row_of)),
           treatments = treatments, rows = rows, columns = columns)),
    class = "tbx_design")
}

# The treatments of replicate q as a grid of labels: its rows and columns in
# the order they first appear (the field order once laid out).
replicate_grid <- function(plots, q) {
  p <- plots[plots$replicate == q, ]
  row_index <- match(p$row, unique(p$row))
  column_index <- match(p$column, unique(p$column))
  grid <- matrix(NA_character_, max(row_index), max(column_index))
  grid[cbind(row_index, column_index)] <- as.character(p$treatment)
  grid
}

# "0.7193 (bound 0.7512)" or "0.7193 (no bound)" for each efficiency.
with_bound <- function(efficiency, bound) {
  text <- bound_text(if (is.null(bound)) rep(NA_real_, 2L) else bound)
  sprintf("%s (%s)", vapply(efficiency, format_eff, character(1)), text)
}

# "Row-column design: 12 treatments, 2 replicates of 3 rows x 4 columns"
row_column_header <- function(x) {
  if (isTRUE(x$prep)) return(prep_header(x))
  # A grid made by hand may lack the numbers of rows and columns: they are
  # those of its first replicate.
  first <- x$plots[x$plots$replicate == x$plots$replicate[1L], ]
  rows <- if (is.null(x$rows)) length(unique(first$row)) else x$rows
  columns <- if (is.null(x$columns)) length(unique(first$column)) else x$columns
  sprintf("%s: %d %streatments, %d replicates of %d rows x %d columns",
          title_of("row_column"), x$v,
          if (is.null(x$treatments)) "" else "named ", x$r, rows, columns)
}

print_row_column <- function(x, max_replicates = 6, max_rows = 20, ...) {
  if (isTRUE(x$prep)) return(print_prep(x, max_rows = max_rows, ...))
  max_replicates <- floor(check_shown(max_replicates, "max_replicates"))
  max_rows <- floor(check_shown(max_rows, "max_rows"))
  cat(row_column_header(x), "\n", sep = "")
  joint <- with_bound(x$efficiency, x$bound)
  rows <- with_bound(x$row_efficiency, x$row_bound)
  cat(sprintf("Joint: D-efficiency %s, A-efficiency %s\n", joint[[1L]],
              joint[[2L]]))
  cat(sprintf("Rows:  D-efficiency %s, A-efficiency %s\n", rows[[1L]],
              rows[[2L]]))
  cat(floor_line(x), "\n", sep = "")
  cat(row_column_stop_line(x), "\n", sep = "")
  if (has_field(x)) cat(field_line(x), "\n", sep = "")
  if (all(is.na(x$plots$treatment))) {
    cat("No design.\n")
    return(invisible(x))
  }
  width <- max(nchar(as.character(x$plots$treatment)))
  shown <- seq_len(min(x$r, max_replicates))
  for (q in shown) {
    cat(sprintf("\nReplicate %d\n", q))
    cat(grid_lines(replicate_grid(x$plots, q), width, max_rows), sep = "\n")
  }
  if (x$r > max_replicates) {
    left <- x$r - max_replicates
    cat(sprintf("... %d more replicate%s\n", left, if (left == 1) "" else "s"))
  }
  invisible(x)
}

# The lines that print a grid of treatment labels, each `width` wide: its
# first `max_rows` rows and as many columns as the console's width holds, so
# that a grid of thousands of plots prints as a readable corner of itself
# rather than as lines the terminal wraps. What is left out is counted in a
# last line that says where to see all of it.
grid_lines <- function(grid, width, max_rows) {
  fit <- max(1L, (getOption("width", 80L) - 2L) %/% (width + 1L))
  shown_rows <- min(nrow(grid), max_rows)
  shown_columns <- min(ncol(grid), fit)
  lines <- apply(grid[seq_len(shown_rows), seq_len(shown_columns),
                      drop = FALSE], 1L, function(row) {
    paste(formatC(row, width = width), collapse = " ")
  })
  lines <- if (shown_rows > 0L) paste0("  ", lines) else character()
  left <- c(rows = nrow(grid) - shown_rows,
            columns = ncol(grid) - shown_columns)
  if (all(left == 0L)) return(lines)
  counted <- sprintf("%d more %s", left,
                     ifelse(left == 1L, sub("s$", "", names(left)), names(left)))
  c(lines, sprintf("  ... %s (as.data.frame() or tbx_fieldbook() lists every plot)",
                   paste(counted[left > 0L], collapse = " and ")))
}

# The floors of the rows, what they are and where they come from:
# "Row floors: D 0.7071, A 0.6667 (the rows of the lattice square; the
# search that then improved the columns kept the rows at least this
# efficient)". One line, whatever its length, so that the words stand
# beside the figures they explain.
floor_line <- function(x) {
  source <- x$stages$floor_source
  origin <- if (is.null(source) || identical(source, "row search")) {
    "the rows as first searched alone"
  } else {
    paste("the rows of the", source)
  }
  sprintf(paste("Row floors: D %s, A %s (%s; the search that then improved",
                "the columns kept the rows at least this efficient)"),
          format_eff(x$row_floor[[1L]]), format_eff(x$row_floor[[2L]]),
          origin)
}

# How the search ended, naming the lattice square that the design is or
# was searched from: "Constructed as a lattice square; laid out at random
# for the field."
row_column_stop_line <- function(x) {
  line <- stop_line(x)
  built <- x$search$construction
  if (is.null(built) || is.na(built)) return(line)
  order <- sub("^[^;]*; ", "", line)
  if (isTRUE(x$search$constructed)) {
    return(sprintf("Constructed as a %s; %s", built, order))
  }
  if (isTRUE(x$search$from_construction)) {
    return(sprintf("%s from a %s; %s", sub(";.*$", "", line), built, order))
  }
  line
}

print_row_column_summary <- function(x) {
  # A p-rep design: one replication per treatment, on one field.
  if (length(x$r) > 1L) return(print_prep_summary(x))
  cat(sprintf("%s: v = %d, r = %d, %d rows x %d columns per replicate\n",
              title_of("row_column"), x$v, x$r, x$rows, x$columns))
  joint <- with_bound(x$efficiency, x$bound)
  rows <- with_bound(x$row_efficiency, x$row_bound)
  cat(sprintf("Joint D-efficiency: %s\nJoint A-efficiency: %s\nJoint log det:      %s (the criterion the search raises)\n",
              joint[[1L]], joint[[2L]], format(x$log_det, digits = 10)))
  cat(sprintf("Rows: D-efficiency %s, A-efficiency %s\n", rows[[1L]],
              rows[[2L]]))
  cat(floor_line(x), "\n", sep = "")
  cat(efficiency_note(), sep = "\n")
  cat(explained("Joint", paste("the efficiency of an analysis that removes",
                               "rows and columns; Rows: of one that removes",
                               "the rows alone")), sep = "\n")
  s <- x$search
  cat(search_lines(s, found = length(x$concurrence) > 0L,
                   row_column = !isTRUE(s$constructed)), sep = "\n")
  if (!is.null(s$construction) && !is.na(s$construction)) {
    cat(sprintf("Construction: %s; %s\n", s$construction,
                if (isTRUE(s$constructed)) "optimal, returned without a search"
                else if (isTRUE(s$from_construction)) "the design kept came from it"
                else "the usual search, rows first, did better"))
  }
  st <- x$stages
  cat(explained("Repair", sprintf(paste(
    "%s (%d); a start whose rows and columns leave some treatment",
    "comparisons inestimable is first mended by swaps"), st$repair,
    st$repair_status)), sep = "\n")
  cat(explained("Floor test", sprintf(paste(
    "%s (%d); the rows of the design returned, measured afresh, against",
    "the row floors"), st$fallback, st$floor_fallback)), sep = "\n")
  cat(c(count_line("Evaluations", s$evaluations,
                   "candidate swaps of two plots' treatments scored"),
        count_line("Accepted swaps", s$accepted, sprintf(paste(
          "improvements made, %s of them between rows (checked against",
          "the row floors), the others within a row"),
          format(s$row_swaps, big.mark = ",", scientific = FALSE))),
        work_line(s$work),
        refresh_lines(s$refreshes, s$drift_events)), sep = "\n")
  if (!is.na(s$debug_max_error)) {
    cat(sprintf("Largest relative error of an update: %.3g\n",
                s$debug_max_error))
  }
  cat(paste0(concurrence_lines(x$concurrence), "\n"), sep = "")
  invisible(x)
}
