#' Search an augmented block design
#'
#' Early-generation trials test many entries, each on one plot, beside a few
#' check varieties planted in every block. The design has `b` blocks; every
#' block holds each check once, and the entries are spread over the blocks
#' so that the block sizes differ by at most one (the first blocks are the
#' larger). The arrangement is searched as a plain block design whose
#' treatments have replications of their own (see [tbx_blocks()]): each
#' check `b` times, each entry once.
#'
#' On a field of `rows` x `columns` plots instead (give both, and neither
#' `b` nor `k`), the design is a p-rep design (see [tbx_prep()]) blocked by
#' the field's rows and columns: every check on as many plots as the plots
#' left by the entries share out evenly, each check's copies spread so that
#' no two share a row or a column where the field allows, and the entries
#' once each, the arrangement searched for the joint information of rows
#' and columns.
#'
#' Besides the efficiencies of all the treatments, the design reports
#' `entry_variance`: the average variance of the estimated difference
#' between two entries (`entries`) and between an entry and a check
#' (`entry_check`), in units of the plot variance. An entry is compared
#' with another through the checks of their blocks, so both shrink as the
#' blocks get more checks or fewer entries.
#'
#' `entry_variance_bound` holds the least value of each that any block
#' design of these replications and block sizes can have (see
#' `pair_variance_bound` in [tbx_design]); with blocks of equal sizes, every
#' augmented design reaches the bound of entry against check,
#' \eqn{1 + 1/b + 1/c - 1/(bc)} for `c` checks. Two entries of one block
#' differ with variance 2 and of two blocks with \eqn{2 + 2/c}; the bound of
#' entry against entry is lower than their mean, as it holds for every
#' design of the size, checks in every block or not.
#'
#' @param entries Number of entries (test lines), or a character vector of
#'   their names.
#' @param checks Number of check varieties (at least 1), or their names.
#'   Numbered entries and checks are named `E1`, `E2`, ... and `C1`, `C2`,
#'   ....
#' @param b Number of blocks: from 1 to the number of entries.
#' @param k Plots per block, instead of `b`: the checks and at least one
#'   entry, with `k` minus the checks dividing the entries.
#' @param rows,columns Rows and columns of a field, instead of `b` and `k`:
#'   the plots the entries leave must share out evenly among the checks,
#'   each on at least 2.
#' @param searches Number of independent searches from random starts; the
#'   best design is kept. `NULL` (the default) makes one in blocks: every
#'   design that holds each check once in every block has the same
#'   variances, whichever entries share a block, so one search that reaches
#'   that form is enough; ten more are made when it does not. On a field,
#'   `NULL` makes as many as [tbx_prep()] does.
#' @inheritParams tbx_blocks
#' @return A [tbx_design] of layout `"plain"` (on a field, of
#'   [tbx_prep()]'s layout `"row_column"`) whose `r` holds each treatment's
#'   replication, with `checks` (the checks' names), `pair_variance`,
#'   `pair_variance_bound`, `entry_variance` and `entry_variance_bound`.
#' @examples
#' set.seed(1)
#' d <- tbx_augmented(entries = 20, checks = 3, b = 4, searches = 2)
#' d
#' d$entry_variance
#' # On a field of 6 rows x 8 columns: 30 entries and 3 checks on 6 plots
#' # each, one in every row.
#' set.seed(1)
#' f <- tbx_augmented(entries = 30, checks = 3, rows = 6, columns = 8,
#'                    searches = 2)
#' f$entry_variance
#' @export
tbx_augmented <- function(entries, checks, b = NULL, k = NULL,
                          rows = NULL, columns = NULL, searches = NULL,
                          kicks = 2, stall_limit = 10,
                          time_limit = 60, max_evaluations = Inf,
                          control = tbx_control(), randomize = TRUE,
                          parallel = FALSE) {
  randomize <- check_flag(randomize, "randomize")
  entry_names <- group_names(entries, "entries", "E", 1L)
  check_names <- group_names(checks, "checks", "C", 1L)
  both <- intersect(entry_names, check_names)
  if (length(both)) {
    abort(sprintf(paste("\"%s\" is named both in `entries` and in `checks`;",
                        "give every treatment one name."), both[1L]),
          arg = "checks")
  }
  e <- length(entry_names)
  m <- length(check_names)
  if (!is.null(rows) || !is.null(columns)) {
    if (!is.null(k) || !is.null(b)) {
      abort(paste("Give `rows` and `columns` of a field, or one of `k` and",
                  "`b` for blocks, not both."),
            arg = if (!is.null(k)) "k" else "b")
    }
    return(augmented_field(entry_names, check_names, rows, columns,
                           searches, kicks, stall_limit, time_limit,
                           max_evaluations, parallel,
                           check_control(control), randomize))
  }
  if (is.null(k) == is.null(b)) {
    abort(paste("Give exactly one of `k` and `b`: the blocks' number `b`",
                "(1 to the number of entries), or their plots `k`; or",
                "`rows` and `columns` of a field."),
          arg = "b")
  }
  if (!is.null(k)) {
    k <- check_count(k, "k", 1L)
    if (k <= m) {
      abort(sprintf(paste("`k` must be more than the %d checks (at least",
                          "%d): every block holds each check once and at",
                          "least one entry."),
                    m, m + 1L), arg = "k")
    }
    if (e %% (k - m) != 0L) {
      abort(sprintf(paste("`k` minus the %d checks must divide the %d",
                          "entries; blocks of %d plots hold %d entries",
                          "each. `k` of %s would fit."), m, e, k, k - m,
                    either_of(m + divisors(e), k)), arg = "k")
    }
    b <- as.integer(e %/% (k - m))
  } else {
    b <- check_count(b, "b", 1L, e)
  }
  if (as.double(e) + as.double(m) * b > .Machine$integer.max) {
    abort(sprintf("The entries and %d copies of each check make more than %d plots.",
                  b, .Machine$integer.max), class = "trellbix_size_error")
  }
  # The checks are the last m treatments: the design reports the variances
  # of entries and checks by their codes.
  trt <- list(v = e + m, names = c(entry_names, check_names),
              checks = e + seq_len(m))
  r <- c(rep(1L, e), rep(b, m))
  if (all(r == r[1L])) r <- r[1L]
  d <- search_augmented(trt, r, b, m, searches,
                        kicks, stall_limit, time_limit, max_evaluations,
                        control, randomize, parallel)
  d$checks <- check_names
  if (is.null(d$entry_variance)) {
    # One block holds every treatment once: a design of equal replication,
    # which reports no variances by itself.
    figures <- variance_figures(d$plots$treatment, list(d$plots$block), d$v,
                                rep(d$r, length.out = d$v),
                                block_runs(sum(r), d$b), trt$checks)
    d[names(figures)] <- figures
  }
  d
}

# The search of an augmented design of `m` checks, the last treatments.
# Every design that holds each check once in every block and each entry
# once has the same information whichever entries share a block: renaming
# the entries maps one onto any other with the same block sizes. So, with
# `searches` NULL, one search is made, and ten only when it missed that
# form; with `searches` given, that many.
search_augmented <- function(trt, r, b, m, searches, kicks, stall_limit,
                             time_limit, max_evaluations, control, randomize,
                             parallel) {
  run <- function(count, randomize) {
    search_layout("plain", trt, r, b, NULL,
                  search_options(count, kicks, stall_limit, time_limit,
                                 max_evaluations, parallel),
                  check_control(control), randomize = randomize)
  }
  if (!is.null(searches)) return(run(searches, randomize))
  d <- run(1L, FALSE)
  if (!checks_in_every_block(d, m)) d <- run(10L, FALSE)
  if (randomize && has_design(d)) d <- tbx_randomize(d)
  d
}

# Whether every block of `d` holds each of its last `m` treatments once.
checks_in_every_block <- function(d, m) {
  if (!has_design(d)) return(FALSE)
  code <- as.integer(d$plots$treatment)
  is_check <- code > d$v - m
  cell <- d$plots$block[is_check] + d$b * (code[is_check] - (d$v - m) - 1L)
  all(tabulate(cell, d$b * m) == 1L)
}

# An augmented design on a field of rows x columns: a p-rep design whose
# checks share out the plots the entries leave.
augmented_field <- function(entry_names, check_names, rows, columns,
                            searches, kicks, stall_limit, time_limit,
                            max_evaluations, parallel, control, randomize) {
  if (is.null(rows) || is.null(columns)) {
    abort("Give both `rows` and `columns` of the field.",
          arg = if (is.null(rows)) "rows" else "columns")
  }
  rows <- check_count(rows, "rows", 2L)
  columns <- check_count(columns, "columns", 2L)
  e <- length(entry_names)
  m <- length(check_names)
  n <- as.double(rows) * columns
  left <- n - e
  if (left < 2 * m || left %% m != 0) {
    copies <- max(2, ceiling(left / m)) + 0:3
    abort(sprintf(paste("A field of %d x %d = %.0f plots leaves %.0f for the",
                        "%d checks, which must share them evenly, at least 2",
                        "each: fields of %s plots would fit (the %d entries",
                        "and %s copies of each check). %s"),
                  rows, columns, n, left, m,
                  paste(sprintf("%.0f", e + m * copies), collapse = ", "),
                  e, paste(copies, collapse = ", "),
                  wider_field(e, m, rows, columns)),
          arg = "columns")
  }
  copies <- as.integer(left %/% m)
  search <- search_options(if (is.null(searches)) prep_searches(n) else
                             searches, kicks, stall_limit, time_limit,
                           max_evaluations, parallel)
  trt <- list(v = e + m, names = c(entry_names, check_names),
              checks = e + seq_len(m))
  r <- c(rep(1L, e), rep(copies, m))
  check_prep_freedom(trt$v, rows, columns, arg = "columns",
                     remedy = wider_field(e, m, rows, columns))
  check_memory_need("row_column", trt$v, ceiling(n / trt$v), rows, control,
                    columns = columns)
  d <- search_prep(trt, r, rows, columns, NULL, search, control)
  d <- finish_prep(d, randomize)
  d$checks <- check_names
  d
}

# The fewest columns, beyond `columns`, of a field of `rows` rows that holds
# `e` entries and `m` checks (the plots the entries leave shared evenly by
# the checks, at least 2 each) with the treatment contrasts of full rank
# once rows and columns are fitted, as a sentence; or, where no number of
# columns shares the plots evenly, the advice to change the field.
wider_field <- function(e, m, rows, columns) {
  rows <- as.double(rows)
  fits <- function(wide) {
    left <- rows * wide - e
    left >= 2 * m && left %% m == 0 && (rows - 1) * (wide - 1) >= e + m - 1
  }
  # Past enough columns for the rank, the remainder of rows * c modulo m
  # comes round within m more.
  enough <- columns + ceiling((e + 3 * m) / (rows - 1)) + m
  for (wide in seq(columns + 1, enough)) {
    if (fits(wide)) {
      return(sprintf("With %.0f rows, %.0f columns would fit.", rows, wide))
    }
  }
  "Give a field of other rows or more plots, or fewer entries."
}

# The names of a group of treatments given as a count or as names; numbered
# ones are `prefix`1, `prefix`2, ...
group_names <- function(x, name, prefix, min) {
  if (is.factor(x)) x <- as.character(x)
  if (is.character(x)) {
    if (anyNA(x) || any(!nzchar(x))) {
      abort(sprintf("`%s` must not hold missing or empty names.", name),
            arg = name)
    }
    if (anyDuplicated(x)) {
      abort(sprintf("`%s` names \"%s\" twice; give each one once.", name,
                    x[anyDuplicated(x)]), arg = name)
    }
    if (length(x) < min) {
      abort(sprintf("`%s` must name at least %d.", name, min), arg = name)
    }
    return(x)
  }
  if (!is_whole(x)) {
    abort(sprintf("`%s` must be a whole number or a character vector of names.",
                  name), arg = name)
  }
  paste0(prefix, seq_len(check_count(x, name, min)))
}
