#' Search a partially replicated (p-rep) design on a field of rows and columns
#'
#' A p-rep trial tests many entries on a field of `rows` x `columns` plots,
#' some entries on several plots and most on one, often beside checks on
#' many: every treatment has a replication of its own, `r`, and the plots
#' number `sum(r)`. The design is blocked by the field's rows and columns
#' together, and the search raises the D-criterion of that joint
#' information (the treatments adjusted for rows and columns), as
#' [tbx_row_column()] does for a design of complete replicates, while it
#' keeps the rows alone at least as efficient as those of its start.
#'
#' The copies of every treatment are spread: no two of them share a row or a
#' column where the field allows (a treatment on more plots than the field
#' has rows or columns cannot be spread so). Each search starts from a
#' random arrangement that spreads them, laid treatment by treatment from
#' the most replicated, each copy on a free plot of a row and a column that
#' do not yet hold the treatment (the row with the most free plots first);
#' the search then never moves a copy into a row or a column that already
#' holds the treatment. The design returned is checked again, and
#' `spread` counts the pairs of copies that share a row or a column (0 when
#' every copy stands apart); a design with such pairs where the field would
#' allow none warns. Without a `start`, `searches` searches are made, each
#' from its own random arrangement (R's generator), and the best is kept, by
#' joint D- and then A-efficiency.
#'
#' What the design reports, to compare it with another of the same field
#' and replications: `efficiency` holds the joint D- and A-criteria, the
#' geometric and harmonic means of the canonical efficiency factors (the
#' eigenvalues of \eqn{R^{-1/2} C R^{-1/2}} on the treatment contrasts, C
#' the information with rows and columns fitted, R the replications); the
#' larger the better. The A-criterion reads more directly as
#' `pair_variance`: the variance of the estimated difference between two
#' treatments, averaged over all pairs, in units of the plot variance; the
#' smaller the better (two treatments on one plot each, in a field without
#' rows or columns to fit, differ with variance 2). `pair_variance_bound` is
#' the least average variance of any block design of these replications
#' with the field's rows as its blocks. Fitting the columns too can only
#' raise the variance, so no arrangement goes below the bound; but the
#' bound does not count what the columns take, so the gap to it is wide on
#' a field of many columns and is no measure of what a better arrangement
#' could gain. [tbx_augmented()] on a field reports the variances of entry
#' against entry and against a check.
#'
#' Lattice squares, the bound of the joint efficiency and floors from a
#' bound assume equal replication and are not used. Replications that are
#' all equal make a row-column design: give the grids of its replicates to
#' [tbx_row_column()].
#'
#' @inheritParams tbx_blocks
#' @param r One replication per treatment (whole numbers of at least 1, not
#'   all equal): a vector in the order of the treatments, a vector named by
#'   the treatments, or a data frame of entries and their copies, as
#'   [tbx_blocks()] takes it.
#' @param rows,columns Rows and columns of the field; `rows * columns` must
#'   equal the number of plots, `sum(r)`.
#' @param blocks Blocks of whole columns: `NULL` or 1 for the whole field,
#'   or the number of blocks, each of `columns / blocks` neighbouring whole
#'   columns (it must divide `columns`). The search is the same with or
#'   without them: with the columns fitted, a block of whole columns is a
#'   sum of column effects, so the information, the D- and A-criteria and
#'   `pair_variance` are exactly those of the design without blocks. After
#'   the search the whole columns are put in an order that spreads the
#'   copies of each entry over different blocks where the field allows (a
#'   reordering of whole columns keeps every row's and every column's
#'   contents, so no figure changes), and randomisation shuffles the
#'   columns within their blocks and the blocks among themselves. A field
#'   book then carries the `block`; [tbx_score()] scores such a book (one
#'   whose every column lies in one block) by its rows and columns, as it
#'   does the design itself.
#' @param start Optional start design: the treatment of every plot, the field
#'   read row by row, each treatment as often as `r` gives.
#' @param searches Searches, each from its own random start, of which the
#'   best is kept. `NULL` (the default) means 10 on fields of up to 100
#'   plots and 1 beyond. With a `start`, one search, from it.
#' @param stall_limit Cycles in a row without improvement that end a search:
#'   15 by default, more than the 10 of the other designs. On a field of a
#'   few hundred plots one search carried that far finds designs as good as
#'   three searches with 10, in half their time; a larger limit buys
#'   slightly better designs with more time.
#' @return A [tbx_design] with layout `"row_column"` whose `r` holds each
#'   treatment's replication and `prep` is `TRUE`. `plots` has `plot`,
#'   `replicate` (1: the field is one replicate of the layout), `row`,
#'   `column` (the field's, numbered from 1) and `treatment`, with `block`
#'   (numbered from 1, left to right) before `row` when `blocks` is over 1;
#'   `efficiency`
#'   holds the joint D- and A-efficiency, `row_efficiency` those of the rows
#'   alone, `pair_variance` the average variance of the estimated
#'   difference between two treatments in units of the plot variance (the
#'   rows and columns fitted), `pair_variance_bound` the least that any
#'   design of the replications could have with the rows alone as blocks
#'   (see Details), and `spread` the pairs of copies of a treatment sharing
#'   a row or a column. With `blocks` over 1, `blocks` holds their number
#'   and `block_clashes` the entries of 2 to `blocks` copies that have two
#'   of them in one block.
#' @seealso [tbx_augmented()] with `rows` and `columns`, [tbx_row_column()]
#' @examples
#' set.seed(3)
#' # 28 entries, 8 on two plots and 20 on one, and 2 checks on 6 plots
#' # each, on a field of 6 rows x 8 columns.
#' d <- tbx_prep(v = 30, r = c(rep(2, 8), rep(1, 20), 6, 6), rows = 6,
#'               columns = 8, searches = 2)
#' d
#' d$pair_variance        # the A-criterion as a variance: smaller is better
#' d$pair_variance_bound  # no arrangement of this field goes below it
#' table(table(d$plots$treatment))
#' # The same field in 2 blocks of 4 whole columns: the same information.
#' b <- tbx_prep(v = 30, r = c(rep(2, 8), rep(1, 20), 6, 6), rows = 6,
#'               columns = 8, blocks = 2, searches = 2)
#' table(b$plots$block, b$plots$column)
#' @export
tbx_prep <- function(v, r, rows, columns, blocks = NULL, start = NULL,
                     searches = NULL, kicks = 2, stall_limit = 15,
                     time_limit = 60, max_evaluations = Inf,
                     control = tbx_control(), randomize = TRUE,
                     parallel = FALSE) {
  randomize <- check_flag(randomize, "randomize")
  entries <- check_entries(v, r)
  trt <- entries$trt
  r <- entries$r
  if (length(r) == 1L) {
    abort(sprintf(paste("`r` gives every treatment %d plots: that is a",
                        "row-column design of complete replicates, searched",
                        "by tbx_row_column(); a p-rep design needs",
                        "replications that differ."), as.integer(r)),
          arg = "r")
  }
  rows <- check_count(rows, "rows", 1L)
  columns <- check_count(columns, "columns", 1L)
  check_field_size(sum(r), rows, columns)
  blocks <- if (is.null(blocks)) 1L else check_column_blocks(blocks, columns)
  search <- search_options(if (is.null(searches)) prep_searches(sum(r)) else
                             searches, kicks, stall_limit, time_limit,
                           max_evaluations, parallel)
  control <- check_control(control)
  check_prep_freedom(trt$v, rows, columns)
  check_memory_need("row_column", trt$v, ceiling(sum(r) / trt$v), rows,
                    control, columns = columns)
  if (!is.null(start)) start <- check_start(start, trt$v, r, trt$names)
  d <- search_prep(trt, r, rows, columns, start, search, control)
  if (blocks > 1L) d <- block_columns(d, blocks)
  finish_prep(d, randomize)
}

# The searches of a call without `searches`: many short ones on a small
# field, one beyond. On the field of 12 x 24 plots (200 entries, 40 of them
# twice, 4 checks 12 times), one search with a stall limit of 15 made
# designs as good as three with 10 in half their evaluations (the average
# variance of a difference between two entries 2.5639 for both, mean of
# seeds 1 .. 8; 2.3e6 evaluations against 4.5e6), and with 20 better ones
# (2.5631) in as many: a restart spends its passes over all pairs of plots
# on the way down from a poor start, where one search carried further
# spends them near its optimum.
prep_searches <- function(plots) {
  if (plots <= 100) 10L else 1L
}

# A field of `rows` x `columns` plots must hold the `n` plots of the
# replications; otherwise the sentence names the shapes that would.
check_field_size <- function(n, rows, columns) {
  if (as.double(rows) * columns == n) return(invisible(NULL))
  fits <- field_shapes(n)
  abort(sprintf(paste("`rows` x `columns` (%d x %d = %.0f plots) must equal",
                      "the %.0f plots that `r` gives (its sum); fields of",
                      "%.0f plots: %s."), rows, columns,
                as.double(rows) * columns, n, n, fits),
        arg = if (as.double(rows) * columns > n) "rows" else "columns")
}

# Blocks of whole columns: a number of them that divides the columns, so
# every block has as many neighbouring columns.
check_column_blocks <- function(blocks, columns) {
  blocks <- check_count(blocks, "blocks", 1L, columns)
  if (columns %% blocks == 0L) return(blocks)
  abort(sprintf(paste("`blocks` must divide the %d columns, so that every",
                      "block has as many whole columns: %s."), columns,
                either_of(divisors(columns), blocks)), arg = "blocks")
}

# Blocks of whole neighbouring columns laid on a searched field. The columns
# are fitted, so a block of whole columns is a sum of column effects: it
# takes out nothing the columns have not, and the information is that of
# the design without blocks. Reordering whole columns keeps every row's and
# every column's contents, so it changes no figure either; the order is
# chosen so that the copies of each entry fall in different blocks where
# the field allows (see spread_column_order()).
block_columns <- function(d, blocks) {
  p <- d$plots
  columns <- d$columns
  width <- columns %/% blocks
  if (has_design(d)) {
    place <- spread_column_order(as.integer(p$treatment), p$column, d$r,
                                 columns, blocks)
    p$column <- match(p$column, place)
    p <- p[order(p$row, p$column), , drop = FALSE]
    p$plot <- seq_len(nrow(p))
    rownames(p) <- NULL
  }
  p$block <- as.integer((p$column - 1L) %/% width + 1L)
  d$plots <- p[c("plot", "replicate", "block", "row", "column", "treatment")]
  d$blocks <- blocks
  d$block_clashes <- if (has_design(d)) {
    block_clashes(p$treatment, p$block, d$r, blocks)
  } else {
    NA_integer_
  }
  d
}

# The entries that could stand in different blocks (2 .. `blocks` copies)
# but have two copies in one.
block_clashes <- function(treatment, block, r, blocks) {
  counts <- table(as.integer(treatment), block)
  twice <- apply(counts, 1L, max) > 1L
  code <- as.integer(rownames(counts))
  as.integer(sum(twice & r[code] <= blocks))
}

# An order of the field's columns (place[j] is the column put j-th) that
# spreads the copies over the blocks of `columns / blocks` columns each.
# The cost counts the pairs of copies of one treatment in one block: those
# of an entry that could stand in different blocks (at most `blocks`
# copies) first, weighted above all the others, then those of treatments
# with more copies than blocks (checks), which are better spread evenly. A
# local search swaps two columns of different blocks while that lowers the
# cost, from the columns in their order and then from random orders (R's
# generator), until a cost that no order can beat or `restarts` are made.
spread_column_order <- function(codes, column, r, columns, blocks,
                                restarts = 10L) {
  v <- length(r)
  width <- columns %/% blocks
  copies <- matrix(tabulate(codes + v * (column - 1L), v * columns), v,
                   columns)
  held <- lapply(seq_len(columns), function(c) which(copies[, c] > 0L))
  crowded <- r > blocks
  weight <- ifelse(crowded, 1, ifelse(r > 1, sum(choose(r[crowded], 2)) + 1,
                                      0))
  # Treatments with more copies than blocks share blocks at least as much
  # as copies spread evenly do.
  per <- r[crowded] %/% blocks
  extra <- r[crowded] %% blocks
  least <- sum(extra * choose(per + 1, 2) + (blocks - extra) * choose(per, 2))
  best <- seq_len(columns)
  best_cost <- Inf
  for (attempt in seq_len(restarts)) {
    place <- if (attempt == 1L) seq_len(columns) else sample.int(columns)
    in_block <- matrix(0, v, blocks)
    for (b in seq_len(blocks)) {
      in_block[, b] <- rowSums(copies[, place[(b - 1L) * width +
                                                seq_len(width)],
                                      drop = FALSE])
    }
    cost <- sum(weight * choose(in_block, 2))
    repeat {
      improved <- FALSE
      for (i in seq_len(columns - 1L)) {
        for (j in (i + 1L):columns) {
          from <- (i - 1L) %/% width + 1L
          to <- (j - 1L) %/% width + 1L
          if (from == to) next
          a <- place[i]
          b <- place[j]
          t <- union(held[[a]], held[[b]])
          moved <- copies[t, b] - copies[t, a]
          old_from <- in_block[t, from]
          old_to <- in_block[t, to]
          delta <- sum(weight[t] * (choose(old_from + moved, 2) +
                                      choose(old_to - moved, 2) -
                                      choose(old_from, 2) -
                                      choose(old_to, 2)))
          if (delta < 0) {
            in_block[t, from] <- old_from + moved
            in_block[t, to] <- old_to - moved
            place[i] <- b
            place[j] <- a
            cost <- cost + delta
            improved <- TRUE
          }
        }
      }
      if (!improved) break
    }
    if (cost < best_cost) {
      best <- place
      best_cost <- cost
    }
    if (best_cost <= least) break
  }
  best
}

# Rows and columns take rows + columns - 1 of the n plots' degrees of
# freedom (with the mean): the treatment contrasts need v - 1 of the rest.
# `arg` names the argument at fault and `remedy` says what would fit.
check_prep_freedom <- function(
    v, rows, columns, arg = "r",
    remedy = "Give fewer treatments or more copies.") {
  n <- as.double(rows) * columns
  left <- n - (rows + columns - 1)
  if (columns < 2L || rows < 2L) {
    abort(paste("A field of one row or one column leaves no comparison of",
                "treatments once rows and columns are fitted: use at least",
                "2 of each."), arg = if (rows < 2L) "rows" else "columns")
  }
  if (left >= v - 1) return(invisible(NULL))
  abort(sprintf(paste("No arrangement has joint information of full rank:",
                      "of the %.0f plots, rows and columns take %.0f",
                      "degrees of freedom (with the mean) and leave %.0f for",
                      "the %d treatments, whose contrasts need %d. %s"),
                n, n - left, left, v, v - 1L, remedy), arg = arg)
}

# The field's plots read row by row: plot p in row (p - 1) %/% columns and
# column (p - 1) %% columns, numbered from 0 as the engine takes them.
field_index <- function(rows, columns) {
  p <- seq_len(rows * columns) - 1L
  list(row = as.integer(p %/% columns), column = as.integer(p %% columns))
}

# A random start that spreads the copies: treatments from the most
# replicated (ties in random order), each copy on a free plot in a row and a
# column that do not yet hold the treatment, in the row with the most free
# plots (ties at random) and there the column with the most free plots
# (ties at random). Where no such plot is left (the field cannot spread a
# treatment of more copies than it has rows or columns, or the free plots
# ran short), the copy goes to a free plot of the fewest clashes. Draws from
# R's generator. Where the field is tight (checks in every row, say) such a
# greedy lay can paint itself into a corner, so it is made again, up to
# `attempts` times, until no pair of copies shares a row or a column that
# the field would let stand apart; the lay with the fewest such pairs is
# kept.
prep_start <- function(r, rows, columns, attempts = 20L) {
  at <- field_index(rows, columns)
  least <- unavoidable_clashes(r, rows, columns)
  best <- NULL
  best_clashes <- Inf
  for (i in seq_len(attempts)) {
    design <- lay_copies(r, rows, columns)
    clashes <- spread_clashes(design, at$row, at$column)
    if (clashes <= least) return(design)
    if (clashes < best_clashes) {
      best <- design
      best_clashes <- clashes
    }
  }
  best
}

# One greedy lay of the copies (see prep_start()).
lay_copies <- function(r, rows, columns) {
  n <- rows * columns
  at <- field_index(rows, columns)
  row <- at$row + 1L
  column <- at$column + 1L
  free <- rep(TRUE, n)
  design <- integer(n)
  for (t in order(-r, sample.int(length(r)))) {
    used_rows <- logical(rows)
    used_columns <- logical(columns)
    for (copy in seq_len(r[t])) {
      clashes <- used_rows[row] + used_columns[column]
      clashes[!free] <- NA
      best <- which(clashes == min(clashes, na.rm = TRUE))
      row_free <- tabulate(row[free], rows)
      column_free <- tabulate(column[free], columns)
      score <- row_free[row[best]] * (columns + 1) + column_free[column[best]]
      top <- best[score == max(score)]
      p <- top[sample.int(length(top), 1L)]
      design[p] <- t
      free[p] <- FALSE
      used_rows[row[p]] <- TRUE
      used_columns[column[p]] <- TRUE
    }
  }
  design
}

# The pairs of copies of one treatment that share a row or a column.
spread_clashes <- function(treatment, row, column) {
  pairs <- function(unit) {
    counts <- table(treatment, unit)
    sum(counts * (counts - 1) / 2)
  }
  as.integer(pairs(row) + pairs(column))
}

# The pairs that no field of these rows and columns can avoid: a treatment
# of more copies than rows (columns) must share rows (columns).
unavoidable_clashes <- function(r, rows, columns) {
  least <- function(copies, units) {
    per <- copies %/% units
    extra <- copies %% units
    extra * (per + 1) * per / 2 + (units - extra) * per * (per - 1) / 2
  }
  as.integer(sum(least(r, rows)) + sum(least(r, columns)))
}

prep_task <- function(task, v, r, rows, columns, at, search, control) {
  search$searches <- 1L
  start <- prep_start(r, rows, columns)
  row_column_engine(v, r, start, NULL, at$row, at$column, search, control)
}

# The searches of a checked p-rep problem: from the start given, or from
# `searches` random spread starts (in parallel as tasks, each with the
# whole budget), the best kept by joint D and then A, ties going to the
# earlier search.
search_prep <- function(trt, r, rows, columns, start, search, control) {
  v <- trt$v
  at <- field_index(rows, columns)
  opened <- open_call_bar("joint")
  on.exit(close_call_bar(opened), add = TRUE)
  given <- !is.null(start)
  count <- if (given) 1L else search$searches
  if (!given && isTRUE(search$parallel) && count > 1L) {
    runs <- run_tasks(count, prep_task, v = v, r = r, rows = rows,
                      columns = columns, at = at, search = search,
                      control = control)
  } else {
    budget <- call_budget(search, control, share_caps = FALSE)
    plan_searches(count)
    runs <- list()
    for (i in seq_len(count)) {
      left <- budget_left(budget)
      from <- if (given) start else prep_start(r, rows, columns)
      result <- row_column_engine(v, r, from, NULL, at$row, at$column,
                                  left$search, left$control)
      runs <- c(runs, list(result))
      if (is_budget_stop(result$stop_reason)) break
    }
  }
  kept <- runs[[1L]]
  for (result in runs[-1L]) {
    if (better_design(c(result$joint_d, result$joint_a),
                      c(kept$joint_d, kept$joint_a))) {
      kept <- result
    }
  }
  if (length(runs) > 1L) kept <- add_up_runs(kept, runs)
  check_repaired(kept, given)
  new_prep(kept, trt, r, rows, columns, at)
}

# The tbx_design of the engine's result, shaped as new_row_column() shapes
# a row-column design, on one field and with a replication per treatment;
# with the variances of entries and checks where `trt$checks` names the
# checks' codes (an augmented field).
new_prep <- function(result, trt, r, rows, columns, at) {
  warn_time_limit(result)
  warn_interrupted(result)
  warn_cap(result, c(result$joint_d, result$joint_a))
  v <- trt$v
  treatment <- result$treatments
  if (!is.null(trt$names)) {
    treatment <- factor(trt$names[treatment], levels = trt$names)
  }
  plots <- data.frame(plot = seq_len(rows * columns), replicate = 1L,
                      row = at$row + 1L, column = at$column + 1L,
                      treatment = treatment)
  # The rows alone as blocks lose no more information than rows and columns
  # together, so the bound of the rows holds for the field.
  figures <- variance_figures(result$treatments,
                              list(plots$row, plots$column), v, r,
                              rep(columns, rows), trt$checks)
  structure(
    c(list(plots = plots),
      row_column_fields(result, c(d_bound = NA_real_, a_bound = NA_real_),
                        floor_source = "start"),
      list(
        layout = "row_column", v = v, r = r, b = rows,
        treatments = trt$names, rows = rows, columns = columns,
        prep = TRUE),
      figures,
      list(
        spread = spread_clashes(treatment, plots$row, plots$column),
        spread_least = unavoidable_clashes(r, rows, columns))),
    class = "tbx_design")
}

# The last step: no bound (it assumes equal replication), then the field
# layout unless the engine's order was asked for, and the check of the
# spread.
finish_prep <- function(d, randomize) {
  d$bound <- c(d_efficiency = NA_real_, a_efficiency = NA_real_)
  d$randomized <- FALSE
  if (randomize && has_design(d)) d <- tbx_randomize(d)
  warn_clashes(d)
  d
}

warn_clashes <- function(d) {
  if (!has_design(d) || d$spread <= d$spread_least) return(invisible(NULL))
  warning(structure(class = c("trellbix_warning", "warning", "condition"),
                    list(message = sprintf(paste(
                      "%d pairs of copies of a treatment share a row or a",
                      "column where the field would allow %d; give the",
                      "search more time or searches."), d$spread,
                      d$spread_least), call = NULL)))
}

# "P-rep design: 28 treatments, 1 to 6 replicates (48 plots), a field of 6
# rows x 8 columns"
prep_header <- function(x) {
  sprintf(paste("P-rep design: %d %streatments, %s, a field of %d rows x",
                "%d columns%s"),
          x$v, if (is.null(x$treatments)) "" else "named ",
          replicates_text(x$r), x$rows, x$columns, column_blocks_text(x))
}

# " in 2 blocks of 4 columns" for a field in blocks of whole columns, else "".
column_blocks_text <- function(x) {
  if (is.null(x$blocks) || x$blocks <= 1L) return("")
  sprintf(" in %d blocks of %d columns", x$blocks, x$columns %/% x$blocks)
}

# The lines on the spread and the variances that print() and summary() show.
prep_lines <- function(x) {
  spread <- if (is.null(x$spread)) NA_integer_ else x$spread
  lines <- c(
    if (!is.null(x$pair_variance)) {
      sprintf(paste("Pair variance: %s (the average variance of a",
                    "difference of two treatments, in plot variances; %s)"),
              format_eff(x$pair_variance),
              variance_bound_text(x$pair_variance_bound))
    },
    if (!is.null(x$entry_variance)) {
      bound <- x$entry_variance_bound
      sprintf(paste("Entry variance: %s between entries (%s), %s between",
                    "an entry and a check (%s)"),
              format_eff(x$entry_variance[["entries"]]),
              variance_bound_text(bound[["entries"]]),
              format_eff(x$entry_variance[["entry_check"]]),
              variance_bound_text(bound[["entry_check"]]))
    },
    if (is.na(spread)) NULL else if (spread == 0L) {
      "Copies: no two copies of a treatment share a row or a column."
    } else {
      sprintf(paste("Copies: %d pairs share a row or a column (the field",
                    "allows no fewer than %d)."), spread, x$spread_least)
    },
    if (is.null(x$block_clashes) || is.na(x$block_clashes)) NULL else
      if (x$block_clashes == 0L) {
        "Blocks: every entry's copies stand in different blocks."
      } else {
        sprintf("Blocks: %d %s two copies in one block.", x$block_clashes,
                if (x$block_clashes == 1L) "entry has" else "entries have")
      })
  lines
}

print_prep <- function(x, max_rows = 20, ...) {
  max_rows <- floor(check_shown(max_rows, "max_rows"))
  cat(prep_header(x), "\n", sep = "")
  cat(sprintf("Joint: D-efficiency %s, A-efficiency %s\n",
              format_eff(x$efficiency[[1L]]), format_eff(x$efficiency[[2L]])))
  cat(sprintf("Rows:  D-efficiency %s, A-efficiency %s\n",
              format_eff(x$row_efficiency[[1L]]),
              format_eff(x$row_efficiency[[2L]])))
  cat(prep_lines(x), sep = "\n")
  cat(stop_line(x), "\n", sep = "")
  if (has_field(x)) cat(field_line(x), "\n", sep = "")
  if (!has_design(x)) {
    cat("No design.\n")
    return(invisible(x))
  }
  width <- max(nchar(as.character(x$plots$treatment)))
  p <- x$plots
  grid <- matrix(NA_character_, max(p$row), max(p$column))
  grid[cbind(p$row, p$column)] <- as.character(p$treatment)
  cat("\nField (rows down, columns across)\n")
  cat(grid_lines(grid, width, max_rows), sep = "\n")
  invisible(x)
}

print_prep_summary <- function(x) {
  cat(sprintf(paste("P-rep design: v = %d, r = %d..%d (%.0f plots), %d rows",
                    "x %d columns%s\n"),
              x$v, as.integer(min(x$r)), as.integer(max(x$r)),
              sum(as.double(x$r)), x$rows, x$columns, column_blocks_text(x)))
  cat(sprintf(paste("Joint D-efficiency: %s\nJoint A-efficiency: %s\nJoint",
                    "log det:      %s (the criterion the search raises)\n"),
              format_eff(x$efficiency[[1L]]), format_eff(x$efficiency[[2L]]),
              format(x$log_det, digits = 10)))
  cat(sprintf("Rows: D-efficiency %s, A-efficiency %s\n",
              format_eff(x$row_efficiency[[1L]]),
              format_eff(x$row_efficiency[[2L]])))
  cat(floor_line(x), "\n", sep = "")
  cat(prep_lines(x), sep = "\n")
  s <- x$search
  cat(search_lines(s, found = length(x$concurrence) > 0L, row_column = TRUE),
      sep = "\n")
  cat(c(count_line("Evaluations", s$evaluations,
                   "candidate swaps of two plots' treatments scored"),
        count_line("Accepted swaps", s$accepted,
                   "improvements made, copies kept apart"),
        work_line(s$work),
        refresh_lines(s$refreshes, s$drift_events)), sep = "\n")
  invisible(x)
}

# "bound 1.234", or "no bound" where none is known.
variance_bound_text <- function(bound) {
  if (is.null(bound) || is.na(bound)) "no bound" else
    paste("bound", format_eff(bound))
}
