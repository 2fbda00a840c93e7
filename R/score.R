#' Score a design
#'
#' Computes the D- and A-efficiency of a given design: of a design that
#' Trellbix returned, of a field book (a data frame with one line per plot,
#' written by [tbx_fieldbook()], by another package or read from a CSV
#' file), or of a vector of treatments in layout order.
#'
#' @section What is scored:
#' * A `tbx_design` is scored on its own layout, so `tbx_score(d)` needs
#'   nothing else: the blocks of a plain, resolvable or segmented design, the
#'   rows of a rows-within-columns design, and the rows and columns of a
#'   row-column design as its search measured them (a label names one row,
#'   or one column, wherever it stands). `v`, `r`, `k` or `b` given with it
#'   must agree with it.
#' * A data frame is scored from its columns, named by `treatment`,
#'   `block`, `replicate`, `row` and `column`. A name left at its default is
#'   used only where the data frame has that column; a name written in the
#'   call must be one of its columns; `NULL` ignores a column. With a
#'   `block` column the design is a block design (the rows of a
#'   rows-within-columns field book are its blocks); without one, a `row`
#'   and a `column` column make a row-column design; a single one of them,
#'   or failing all three the `replicate` column, is taken as the blocks.
#'   With a `replicate` column, blocks, rows and columns are nested in the
#'   replicates: block 1 of replicate 2 is not block 1 of replicate 1, as in
#'   a field book that numbers them afresh in every replicate. (A row-column
#'   design whose columns run through all the replicates is scored as such
#'   from its `tbx_design`.) The order of the lines does not matter, nor do
#'   other columns. A `location` column with more than one value gives one
#'   score per location: each location is a field of its own, and the
#'   result has one line per location.
#'   Treatments may be numbers or names. Without `v` they are the ones that
#'   appear; a number `v` asks for codes 1 .. v, names in `v` for those
#'   names, and every one of them must be planted.
#' * Any other `design` is a vector of treatments in layout order, each
#'   treatment `r` times: replicate by replicate, block by block, the blocks
#'   being runs of consecutive plots.
#'
#' @section The measure:
#' Let \eqn{R} be the diagonal matrix of the replications \eqn{r_t} of the
#' treatments and \eqn{C} the information matrix of the treatments after the
#' blocking is eliminated: \eqn{C = R - N K^{-1} N'} for blocks, with
#' \eqn{N} the treatment-by-block incidence and \eqn{K} the block sizes; for
#' rows and columns, \eqn{C = X'(I - P)X}, with \eqn{X} the treatment
#' indicators of the plots and \eqn{P} the projection on the row and column
#' indicators. The canonical efficiency factors are the eigenvalues of
#' \eqn{R^{-1/2} C R^{-1/2}} on the treatment contrasts (all but the zero
#' of \eqn{R^{1/2} 1}); with equal replication \eqn{r} they are the
#' eigenvalues of \eqn{C / r}. The D-efficiency is their geometric mean and
#' the A-efficiency their harmonic mean; both are 1 for complete blocks.
#' Block sizes and replications need not be equal.
#'
#' A design in which some treatments cannot be compared (blocks that split
#' the treatments into groups no block joins, or rows and columns that leave
#' a contrast without information) is disconnected: its efficiencies are
#' `NA`, with a warning of class `trellbix_disconnected_warning` that says
#' why.
#'
#' Designs with every treatment equally replicated and block sizes that
#' differ by at most one are scored by the package's compiled routine, for
#' thousands of treatments in moments. Any other design (and the joint
#' information of rows and columns) takes an eigen decomposition in R, of
#' time growing with the cube of the number of treatments: it is refused with
#' a `trellbix_size_error` beyond 2000 treatments, and, for rows and
#' columns, beyond 10 million cells of their indicator matrix (plots times
#' rows and columns).
#'
#' @param design A `tbx_design`; a data frame with one line per plot; or the
#'   treatments of the plots in layout order, each treatment `r` times:
#'   numbers 1 .. v, or names when `v` gives names.
#' @param v Number of treatments (at least 2), or a character vector of their
#'   names. Needed with a vector; optional with a data frame.
#' @param r Number of replicates (a vector only).
#' @param k Plots per block (a vector only); must divide `v`, so that the
#'   blocks nest in the replicates.
#' @param b Total number of blocks over all replicates, instead of `k` (a
#'   vector only). Blocks are runs of consecutive plots, the first
#'   `v * r %% b` of them one plot larger.
#' @param pair_variance `TRUE` adds, after the efficiencies, the average
#'   variance of the estimated difference between two treatments, in units
#'   of the plot variance, with the blocks (or the rows and columns) fitted
#'   as fixed effects (`pair_variance`), and the least that any block design
#'   of the same replications and block sizes could have, the rows taken
#'   as the blocks of a row-column design (`pair_variance_bound`). These are
#'   the figures a design of unequal replication reports, computed the same
#'   way from its plots, so a field book of such a design, or one written by
#'   another program, can be set beside it. Designs too large for the
#'   computation get `NA`.
#' @param treatment,block,replicate,row,column Names of the columns of a
#'   data frame `design` that hold the treatments, blocks, replicates, rows
#'   and columns; `NULL` to ignore a column. See "What is scored".
#' @return A named numeric vector: `d_efficiency` and `a_efficiency`. For a
#'   row-column design, these are the joint efficiencies (rows and columns
#'   eliminated together) and `row_d_efficiency` and `row_a_efficiency`
#'   follow, those of the rows alone. With `pair_variance = TRUE`,
#'   `pair_variance` and `pair_variance_bound` come last, as the designs of
#'   [tbx_prep()], [tbx_augmented()] and [tbx_blocks()] with one `r` per
#'   treatment report them (see [tbx_design]). The efficiencies of a
#'   disconnected design are `NA`, and so is its pair variance. A data frame with several locations gives a data frame
#'   instead: `location` and the same columns, one line per location.
#' @seealso [tbx_fieldbook()], [tbx_design]
#' @examples
#' # Two replicates of four treatments in blocks of two.
#' tbx_score(c(1, 2, 3, 4, 1, 3, 2, 4), v = 4, r = 2, k = 2)
#' # The same two blocks in both replicates: disconnected.
#' tbx_score(c(1, 2, 3, 4, 1, 2, 3, 4), v = 4, r = 2, k = 2)
#' # A design found by a search scores what the search reported, and so
#' # does its field book, in any order of its lines.
#' set.seed(1)
#' d <- tbx_resolvable(v = 12, r = 2, k = 4, searches = 2)
#' tbx_score(d)
#' d$efficiency
#' book <- tbx_fieldbook(d)
#' tbx_score(book[sample(nrow(book)), ])
#' # A field book typed by hand: blocks of 3, 2 and 3 plots, treatment A
#' # in three of them.
#' book <- data.frame(
#'   plot = 1:8, blk = c(1, 1, 1, 2, 2, 3, 3, 3),
#'   entry = c("A", "B", "C", "A", "D", "A", "C", "D"))
#' tbx_score(book, treatment = "entry", block = "blk")
#' # A row-column design: the joint efficiencies and those of the rows.
#' rc <- tbx_row_column(v = 12, r = 2, rows = 3, columns = 4, searches = 1)
#' tbx_score(tbx_fieldbook(rc))
#' # A p-rep design: its field book gives the variance the design reports.
#' p <- tbx_prep(v = 30, r = c(rep(2, 8), rep(1, 20), 6, 6), rows = 6,
#'               columns = 8, searches = 1)
#' tbx_score(tbx_fieldbook(p), pair_variance = TRUE)
#' p$pair_variance
#' @export
tbx_score <- function(design, v = NULL, r = NULL, k = NULL, b = NULL,
                      treatment = "treatment", block = "block",
                      replicate = "replicate", row = "row",
                      column = "column", pair_variance = FALSE) {
  pair_variance <- check_flag(pair_variance, "pair_variance")
  if (inherits(design, "tbx_design")) {
    return(score_design(design, v, r, k, b, pair_variance))
  }
  if (is.data.frame(design)) {
    columns <- list(treatment = treatment, block = block,
                    replicate = replicate, row = row, column = column)
    written <- c(treatment = !missing(treatment), block = !missing(block),
                 replicate = !missing(replicate), row = !missing(row),
                 column = !missing(column))
    return(score_book(design, v, r, k, b, columns, written, pair_variance))
  }
  if (is.null(v) || is.null(r)) {
    abort(paste("Give `v` and `r` with a design that is not a tbx_design",
                "or a data frame."), arg = if (is.null(v)) "v" else "r")
  }
  trt <- check_treatments(v)
  r <- check_count(r, "r", 1L)
  n <- check_plots(trt$v, r)
  b <- blocks_from(k, b, n, trt$v, nested = FALSE)
  check_memory_need("score", trt$v, r, b)
  design <- check_start(design, trt$v, r, trt$names, name = "design")
  out <- score_blocks(trt$v, r, b, design)
  block <- rep(seq_len(b), times = block_runs(n, b))
  if (anyNA(out)) {
    warn_apart("blocks", "`design`", trt$v,
               count_components(design, trt$v + block, trt$v + b))
  }
  if (!pair_variance) return(out)
  with_pair_variance(out, design, trt$v, list(list(id = block, count = b)))
}

score_blocks <- function(v, r, b, design) {
  out <- with_native_conditions(
    .Call(`_Trellbix_score_blocks_cpp`, as.integer(v), as.integer(r),
          as.integer(b), as.integer(design)))
  c(d_efficiency = out[1L], a_efficiency = out[2L])
}

# The sizes of the b blocks in which the scoring routine lays n plots: runs
# of consecutive plots, the first n mod b of them one plot larger.
block_runs <- function(n, b) {
  as.integer(rep(n %/% b, b) + (seq_len(b) <= n %% b))
}

# Scores a tbx_design on its own layout. The scoring routine takes blocks
# as runs of consecutive plots (the first n mod b one plot larger); the
# scores depend only on which treatments share a block, so the plots are
# put in block order first, which lets designs whose blocks are not runs
# (segmented layouts) be scored too.
score_design <- function(d, v, r, k, b, pair_variance = FALSE) {
  check_design(d, "design")
  crossed <- identical(d$layout, "row_column")
  contradiction <- function(name, given, own) {
    abort(sprintf("`%s` = %s contradicts the design, which has %s.", name,
                  given, own), arg = name)
  }
  if (!is.null(v)) {
    # The number must agree; names, where both sides have them, too.
    trt <- check_treatments(v)
    if (trt$v != d$v) {
      contradiction("v", if (is.null(trt$names)) trt$v else
        sprintf("%d names", trt$v), sprintf("%d treatments", d$v))
    }
    if (!is.null(trt$names) && !is.null(d$treatments) &&
        !identical(trt$names, d$treatments)) {
      abort("`v` names other treatments than the design, or in another order.",
            arg = "v")
    }
  }
  if (!is.null(r) && !identical(check_count(r, "r", 1L), as.integer(d$r))) {
    contradiction("r", r, sprintf("%d replicates", d$r))
  }
  if (crossed && (!is.null(k) || !is.null(b))) {
    abort(paste("`design` is a row-column design, with rows and columns",
                "rather than blocks: leave out `k` and `b`."),
          arg = if (is.null(k)) "b" else "k")
  }
  sizes <- if (!crossed) tabulate(d$plots$block, d$b)
  if (!is.null(k)) {
    k <- check_count(k, "k", 1L)
    if (any(sizes != k)) {
      contradiction("k", k, if (length(unique(sizes)) == 1L)
        sprintf("blocks of %d plots", sizes[1L]) else
          sprintf("blocks of %d to %d plots", min(sizes), max(sizes)))
    }
  }
  if (!is.null(b) && !identical(check_count(b, "b", 1L), as.integer(d$b))) {
    contradiction("b", b, sprintf("%d blocks", d$b))
  }
  if (!has_design(d)) {
    abort("`design` holds no design: its search found none.", arg = "design")
  }
  p <- d$plots
  codes <- design_codes(p$treatment, d)
  if (crossed) {
    # The rows and columns as the search measured them: a label names one
    # row (column) wherever it stands. In the nested layout the labels of
    # different replicates differ.
    rows <- unit_index(list(p$row))
    columns <- unit_index(list(p$column))
    out <- score_crossed(codes, d$v, rows, columns, "`design`")
    if (!pair_variance) return(out)
    return(with_pair_variance(out, codes, d$v, list(rows, columns)))
  }
  blocks <- list(id = as.integer(p$block), count = d$b)
  out <- score_design_blocks(d, codes, sizes, blocks)
  if (!pair_variance) return(out)
  with_pair_variance(out, codes, d$v, list(blocks))
}

# The efficiencies of a block design `d` with treatment codes `codes`,
# blocks of `sizes` plots and `blocks` (unit_index() form).
score_design_blocks <- function(d, codes, sizes, blocks) {
  p <- d$plots
  n <- nrow(p)
  equal <- length(d$r) == 1L && all(tabulate(codes, d$v) == d$r)
  if (equal && identical(sort(sizes, decreasing = TRUE), block_runs(n, d$b))) {
    # Larger blocks first, as the routine lays them out.
    block_rank <- order(-sizes, seq_len(d$b))
    position <- order(match(p$block, block_rank), p$plot)
    out <- score_blocks(d$v, d$r, d$b, codes[position])
    if (anyNA(out)) {
      warn_apart("blocks", "`design`", d$v,
                 count_components(codes, d$v + p$block, d$v + d$b))
    }
    return(out)
  }
  score_units(codes, d$v, blocks, "blocks", "`design`")
}

# The treatment codes 1 .. v of a design's plots: the design's names where
# it has them, else the numbers (or names given in place of numbers, in the
# order they appear).
design_codes <- function(x, d) {
  if (!is.null(d$treatments)) return(match(as.character(x), d$treatments))
  if (is.numeric(x)) return(as.integer(x))
  x <- as.character(x)
  match(x, unique(x))
}

# Scores a field book: `columns` holds the column names given for each
# role (or their defaults), `written` which of them the caller wrote.
score_book <- function(book, v, r, k, b, columns, written,
                       pair_variance = FALSE) {
  vector_only <- c(r = !is.null(r), k = !is.null(k), b = !is.null(b))
  if (any(vector_only)) {
    name <- names(vector_only)[vector_only][1L]
    abort(sprintf(paste("`%s` describes the layout of a vector of",
                        "treatments; a data frame says where each plot lies",
                        "in its columns, so leave `%s` out."), name, name),
          arg = name)
  }
  if (nrow(book) == 0L) abort("`design` has no lines.", arg = "design")
  roles <- book_roles(book, columns, written)
  for (role in names(roles)) check_book_column(book, role, roles[[role]])
  place <- "`design`"
  location <- if ("location" %in% names(book) &&
                  !"location" %in% unlist(roles)) book$location
  if (is.null(location) || length(unique(location)) < 2L) {
    return(score_lines(book, v, roles, place, pair_variance))
  }
  if (anyNA(location)) {
    abort(sprintf(paste("The column \"location\" of `design` is missing on",
                        "%s: every line of a field book with several",
                        "locations needs its location."),
                  line_list(which(is.na(location)))), arg = "design")
  }
  sites <- sort(unique(location))
  scores <- lapply(sites, function(site) {
    score_lines(book[location == site, , drop = FALSE], v, roles,
                sprintf("%s at location \"%s\"", place, site), pair_variance)
  })
  out <- data.frame(location = sites, do.call(rbind, scores))
  rownames(out) <- NULL
  out
}

# Which column serves which role, from the names given and the columns the
# data frame has: "treatment" always, "replicate" when present, and either
# "block" or "row" and "column". A single row or column column, or else the
# replicates, serve as the blocks.
book_roles <- function(book, columns, written) {
  present <- names(book)
  used <- list()
  for (role in names(columns)) {
    name <- columns[[role]]
    if (is.null(name)) next
    if (!is.character(name) || length(name) != 1L || is.na(name) ||
        !nzchar(name)) {
      abort(sprintf("`%s` must be the name of a column of `design`, or NULL.",
                    role), arg = role)
    }
    if (name %in% present) {
      used[[role]] <- name
    } else if (written[[role]] || role == "treatment") {
      abort(sprintf(paste("`%s` = \"%s\" names no column of `design`, whose",
                          "columns are %s."), role, name,
                    paste0("\"", utils::head(present, 12L), "\"",
                           collapse = ", ")), arg = role)
    }
  }
  if (identical(used$replicate, used$block)) used$replicate <- NULL
  if (!is.null(used$block)) {
    also <- intersect(c("row", "column"), names(used)[written[names(used)]])
    if (length(also)) {
      abort(sprintf(paste("Give either `block`, for a block design, or `row`",
                          "and `column`, for a row-column design: `design`",
                          "cannot be scored as both (`%s` = NULL ignores a",
                          "column)."), also[1L]), arg = also[1L])
    }
    if (!written[["block"]] && !is.null(used$row) && !is.null(used$column) &&
        whole_columns(book, used)) {
      # Blocks of whole columns (a p-rep field in blocks): the columns take
      # out all that the blocks would, so the rows and columns are scored.
      used$block <- NULL
    } else {
      used$row <- NULL
      used$column <- NULL
    }
  } else if (is.null(used$row) != is.null(used$column)) {
    # One blocking column: its units are the blocks.
    used$block <- c(used$row, used$column)
    used$row <- NULL
    used$column <- NULL
  } else if (is.null(used$row) && !is.null(used$replicate)) {
    used$block <- used$replicate
    used$replicate <- NULL
  } else if (is.null(used$row)) {
    abort(paste("`design` has no column of blocks, of rows and columns, or",
                "of replicates: name them with `block`, or with `row` and",
                "`column`."), arg = "design")
  }
  twice <- anyDuplicated(unlist(used))
  if (twice) {
    name <- unlist(used)[twice]
    roles <- names(used)[unlist(used) == name]
    abort(sprintf("`%s` and `%s` name the same column \"%s\".", roles[1L],
                  roles[2L], name), arg = roles[2L])
  }
  used
}

# Whether every column of the book (within its location and replicate,
# where it has them) lies in one block.
whole_columns <- function(book, used) {
  within <- intersect(c("location", used$replicate), names(book))
  column <- interaction(book[c(within, used$column)], drop = TRUE)
  block <- interaction(book[c(within, used$block)], drop = TRUE)
  all(lengths(lapply(split(block, column), unique)) == 1L)
}

# A column used for a role: atomic values, none missing.
check_book_column <- function(book, role, name) {
  x <- book[[name]]
  if (!is.atomic(x) || is.null(x) || is.matrix(x)) {
    abort(sprintf("The column \"%s\" of `design` (`%s`) must hold one value per line.",
                  name, role), arg = role)
  }
  gone <- is.na(x)
  if (is.character(x)) gone <- gone | !nzchar(x)
  if (any(gone)) {
    abort(sprintf(paste("The column \"%s\" of `design` (`%s`) is missing on",
                        "%s: every plot needs its %s."), name, role,
                  line_list(which(gone)), role), arg = role)
  }
}

# "line 3" or "lines 3, 7, 9, ..." (the first five).
line_list <- function(lines) {
  shown <- paste(utils::head(lines, 5L), collapse = ", ")
  sprintf("line%s %s%s", if (length(lines) > 1L) "s" else "", shown,
          if (length(lines) > 5L) ", ..." else "")
}

# The efficiencies of the lines of one field: the treatments as codes, the
# blocks (nested in the replicates where there are replicates) or the rows
# and the columns as units numbered in the sorted order of their labels.
# Nothing depends on the order of the lines.
score_lines <- function(book, v, roles, place, pair_variance = FALSE) {
  trt <- book_treatments(book[[roles$treatment]], v, roles$treatment, place)
  nest <- if (!is.null(roles$replicate)) list(book[[roles$replicate]])
  if (!is.null(roles$block)) {
    units <- list(unit_index(c(nest, list(book[[roles$block]]))))
    out <- score_units(trt$codes, trt$v, units[[1L]], "blocks", place)
  } else {
    units <- list(unit_index(c(nest, list(book[[roles$row]]))),
                  unit_index(c(nest, list(book[[roles$column]]))))
    out <- score_crossed(trt$codes, trt$v, units[[1L]], units[[2L]], place)
  }
  if (!pair_variance) return(out)
  with_pair_variance(out, trt$codes, trt$v, units)
}

# The scores `out` of treatments `t` (codes 1 .. v) in the blocking `units`
# (unit_index() lists: the blocks, or the rows and the columns) followed by
# the figures that the designs of unequal replication report, by the same
# computation (variance_figures()): `pair_variance`, the average variance
# of a difference between two treatments in plot variances, and
# `pair_variance_bound`, the least of any design of these replications with
# the blocks (or the rows) as blocks. A disconnected design, whose
# efficiencies are NA, has no finite such variance: NA.
with_pair_variance <- function(out, t, v, units) {
  figures <- variance_figures(t, lapply(units, `[[`, "id"), v,
                              tabulate(t, v),
                              tabulate(units[[1L]]$id, units[[1L]]$count))
  variance <- if (anyNA(out[1:2])) NA_real_ else figures$pair_variance
  c(out, pair_variance = variance,
    pair_variance_bound = figures$pair_variance_bound)
}

# Units numbered 1 .. count from the labels in `keys` (one vector, or the
# replicate and the label), in the sorted order of the labels.
unit_index <- function(keys) {
  keys <- unname(keys)
  n <- length(keys[[1L]])
  o <- do.call(order, keys)
  starts <- rep(FALSE, n)
  for (key in keys) {
    sorted <- as.character(key[o])
    starts <- starts | c(TRUE, sorted[-1L] != sorted[-n])
  }
  id <- integer(n)
  id[o] <- cumsum(starts)
  list(id = id, count = sum(starts))
}

# The treatment codes 1 .. v of a field book's treatment column `x`
# (numbers or names), and v. Without `v` the treatments are those that
# appear, in sorted order.
book_treatments <- function(x, v, name, place) {
  what <- sprintf("The treatments of %s (column \"%s\")", place, name)
  if (is.factor(x)) x <- droplevels(x)
  if (!is.numeric(x) && !is.character(x) && !is.factor(x)) {
    abort(sprintf("%s must be numbers or names.", what), arg = "treatment")
  }
  if (is.numeric(x)) x <- whole_codes(x, what)
  if (is.null(v)) {
    labels <- if (is.factor(x)) levels(x) else sort(unique(x))
    codes <- if (is.factor(x)) as.integer(x) else match(x, labels)
    if (length(labels) < 2L) {
      abort(sprintf("%s hold a single treatment, and scoring compares at least 2.",
                    what), arg = "treatment")
    }
    return(list(codes = codes, v = length(labels)))
  }
  trt <- check_treatments(v)
  if (!is.null(trt$names)) {
    # Names in `v`: the column's values are read as names, numbers too.
    x <- as.character(x)
    codes <- match(x, trt$names)
    if (anyNA(codes)) {
      unknown <- utils::head(unique(x[is.na(codes)]), 5L)
      abort(sprintf("%s hold names that `v` does not give: %s.", what,
                    paste0("\"", unknown, "\"", collapse = ", ")),
            arg = "treatment")
    }
  } else {
    codes <- book_codes(x, trt$v, what)
  }
  absent <- which(tabulate(codes, trt$v) == 0L)
  if (length(absent)) {
    labels <- if (is.null(trt$names)) absent else
      paste0("\"", trt$names[absent], "\"")
    abort(sprintf(paste("`v` gives %d treatments, but %d of them (%s) are on",
                        "no line of %s: a treatment never planted cannot be",
                        "compared with the others. Leave `v` out to score",
                        "the treatments planted."), trt$v, length(absent),
                  paste(utils::head(labels, 5L), collapse = ", "), place),
          arg = "v")
  }
  list(codes = codes, v = trt$v)
}

# Numbers that label treatments must be whole: 2.5 is a typing error, not
# a treatment.
whole_codes <- function(x, what) {
  bad <- !is.finite(x) | x != round(x)
  if (any(bad)) {
    abort(sprintf("%s must be whole numbers or names, which %s is not.",
                  what, format(x[bad][1L])), arg = "treatment")
  }
  x
}

# The codes 1 .. v of a treatment column when `v` is a number: numbers, or
# numbers that travelled as text.
book_codes <- function(x, v, what) {
  if (!is.numeric(x)) {
    numbers <- suppressWarnings(as.numeric(as.character(x)))
    if (anyNA(numbers)) {
      abort(sprintf(paste("%s are names, but `v` gives a number of",
                          "treatments: give `v` as their names, or leave it",
                          "out."), what), arg = "v")
    }
    x <- whole_codes(numbers, what)
  }
  outside <- x < 1 | x > v
  if (any(outside)) {
    abort(sprintf("%s must be whole numbers from 1 to %d (`v`), which %s is not.",
                  what, v, format(x[outside][1L])), arg = "treatment")
  }
  as.integer(x)
}

# The D- and A-efficiency of treatments `t` (codes 1 .. v) in the units
# `units$id` (1 .. units$count) taken as blocks; `what` names the units in
# the warning of a disconnected design. Equal replication with unit sizes
# that differ by at most one goes to the compiled routine, with the units
# in a fixed order (larger first, then by number) and the treatments sorted
# within them, so that the result does not depend on the order of the
# lines; anything else to the eigen decomposition in R.
score_units <- function(t, v, units, what, place) {
  g <- units$id
  b <- units$count
  groups <- count_components(t, v + g, v + b)
  if (groups > 1L) {
    warn_apart(what, place, v, groups)
    return(c(d_efficiency = NA_real_, a_efficiency = NA_real_))
  }
  replication <- tabulate(t, v)
  sizes <- tabulate(g, b)
  if (all(replication == replication[1L]) &&
      identical(sort(sizes, decreasing = TRUE), block_runs(length(t), b))) {
    r <- replication[1L]
    check_memory_need("score", v, r, b)
    rank <- order(-sizes, seq_len(b))
    position <- order(match(g, rank), t)
    return(score_blocks(v, r, b, t[position]))
  }
  check_dense_size(v, place)
  efficiency_of(canonical_factors(block_information(t, v, g, b),
                                  replication))
}

# The joint efficiencies of rows and columns and those of the rows alone.
score_crossed <- function(t, v, rows, columns, place) {
  n <- length(t)
  cells <- as.double(n) * (rows$count + columns$count)
  check_dense_size(v, place)
  if (cells > dense_cells) {
    abort(sprintf(paste("%s has %d plots in %d rows and %d columns: scoring",
                        "rows and columns jointly takes a matrix of %.0f",
                        "cells, more than the %.0f it is allowed."),
                  place, as.integer(n), as.integer(rows$count),
                  as.integer(columns$count), cells, dense_cells),
          class = "trellbix_size_error", arg = "design")
  }
  row_scores <- score_units(t, v, rows, "rows", place)
  e <- canonical_factors(joint_information(t, v, rows, columns),
                         tabulate(t, v))
  lost <- sum(e < factor_zero)
  joint <- efficiency_of(e)
  if (lost > 0L) {
    disconnected_warning(sprintf(paste(
      "The rows and columns of %s together leave %d of its %d treatment",
      "contrasts without information, so the design is disconnected in its",
      "rows and columns and its joint efficiencies are NA."),
      place, lost, as.integer(v - 1L)))
  }
  c(joint, row_d_efficiency = row_scores[[1L]],
    row_a_efficiency = row_scores[[2L]])
}

# The most treatments scored by an eigen decomposition in R (seconds at
# 2000 with the reference BLAS), and the most cells of the row and column
# indicators of the joint information (80 MB).
dense_treatments <- 2000L
dense_cells <- 1e7

check_dense_size <- function(v, place) {
  if (v <= dense_treatments) return(invisible(NULL))
  abort(sprintf(paste("%s has %d treatments, unequally replicated or in",
                      "blocks whose sizes differ by more than one, or in",
                      "rows and columns: such designs are scored by an",
                      "eigen decomposition of a %d x %d matrix, for at most",
                      "%d treatments."), place, as.integer(v),
                as.integer(v), as.integer(v), dense_treatments),
        class = "trellbix_size_error", arg = "design")
}

# Canonical efficiency factors at most this small are zeros of a
# disconnected design: they lie in [0, 1], and rounding leaves a zero near
# 1e-15.
factor_zero <- 1e-9

# C = R - N K^-1 N' of treatments `t` in blocks `g` (1 .. b). N K^-1 N'
# adds, block by block, 1/k for every ordered pair of plots of a block of
# k plots: the blocks of one size are counted together, in chunks that
# keep the pairs' vector small, or, for blocks larger than v (treatments
# repeated within blocks), through their incidence matrix.
block_information <- function(t, v, g, b) {
  sizes <- tabulate(g, b)
  o <- order(g, t)
  t <- t[o]
  g <- g[o]
  shared <- matrix(0, v, v)
  for (k in sort(unique(sizes))) {
    members <- sizes[g] == k
    plots <- matrix(t[members], nrow = k)
    if (k > v) {
      block <- rep(seq_len(ncol(plots)), each = k)
      incidence <- matrix(tabulate(as.vector(plots) + v * (block - 1L),
                                   v * ncol(plots)), v)
      shared <- shared + tcrossprod(incidence) / k
      next
    }
    per_chunk <- max(1L, as.integer(1e7 %/% (k * k)))
    for (from in seq(1L, ncol(plots), by = per_chunk)) {
      chunk <- plots[, from:min(ncol(plots), from + per_chunk - 1L),
                     drop = FALSE]
      first <- chunk[rep(seq_len(k), times = k), , drop = FALSE]
      second <- chunk[rep(seq_len(k), each = k), , drop = FALSE]
      pairs <- tabulate(as.vector(first) + v * (as.vector(second) - 1L), v * v)
      shared <- shared + pairs / k
    }
  }
  diag(tabulate(t, v), v) - shared
}

# C = X'(I - P)X for treatments `t` with P the projection on the row and
# column indicators Z. A QR decomposition of Z (which drops the columns
# that its rank does not need) gives an orthonormal basis Q of its span;
# X'P X = G G' with G = X'Q, whose rows are sums of the rows of Q over the
# plots of each treatment. The plots are put in a fixed order first, so
# that the sums do not depend on the order of the lines.
joint_information <- function(t, v, rows, columns) {
  o <- order(rows$id, columns$id, t)
  t <- t[o]
  n <- length(t)
  z <- matrix(0, n, rows$count + columns$count)
  z[cbind(seq_len(n), rows$id[o])] <- 1
  z[cbind(seq_len(n), rows$count + columns$id[o])] <- 1
  decomposition <- qr(z)
  q <- qr.Q(decomposition)[, seq_len(decomposition$rank), drop = FALSE]
  g <- rowsum(q, t, reorder = TRUE)
  diag(tabulate(t, v), v) - tcrossprod(g)
}

# The eigenvalues of R^-1/2 C R^-1/2 on the contrasts. Its zero of
# u = R^1/2 1 / |R^1/2 1| is removed exactly, not by dropping the smallest
# eigenvalue (a disconnected design has several): the Householder
# reflection H = I - 2 w w' / w'w, w = u + e1, maps u to -e1, so H M H
# holds the restriction of M to the contrasts in all but its first row and
# column.
canonical_factors <- function(information, replication) {
  scale <- 1 / sqrt(replication)
  m <- information * tcrossprod(scale)
  u <- sqrt(replication / sum(replication))
  w <- u
  w[1L] <- w[1L] + 1
  norm2 <- sum(w * w)
  mw <- as.vector(m %*% w)
  wmw <- sum(w * mw)
  reflected <- m - (2 / norm2) * (tcrossprod(w, mw) + tcrossprod(mw, w)) +
    (4 * wmw / norm2^2) * tcrossprod(w)
  eigen(reflected[-1L, -1L, drop = FALSE], symmetric = TRUE,
        only.values = TRUE)$values
}

# The geometric and harmonic means of efficiency factors `e`; NA for a
# disconnected design (a factor of zero).
efficiency_of <- function(e) {
  if (any(e < factor_zero)) {
    return(c(d_efficiency = NA_real_, a_efficiency = NA_real_))
  }
  c(d_efficiency = exp(mean(log(e))), a_efficiency = 1 / mean(1 / e))
}

# Says that `what` (blocks or rows) of `place` split its v treatments into
# `groups` groups.
warn_apart <- function(what, place, v, groups) {
  unit <- sub("s$", "", what)
  scores <- if (what == "rows") {
    "the rows alone are disconnected and their efficiencies are NA"
  } else {
    "the design is disconnected and its efficiencies are NA"
  }
  disconnected_warning(sprintf(paste(
    "The %s of %s split its %d treatments into %d groups that no %s joins:",
    "treatments of different groups cannot be compared, so %s."),
    what, place, as.integer(v), as.integer(groups), unit, scores))
}

# A warning of class "trellbix_disconnected_warning".
disconnected_warning <- function(message) {
  warning(structure(class = c("trellbix_disconnected_warning",
                              "trellbix_warning", "warning", "condition"),
                    list(message = message, call = NULL)))
}
