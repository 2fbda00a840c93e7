# Upper bounds on the efficiency of block designs.
#
# For a binary design with every treatment r times and every block k plots,
# the v - 1 canonical efficiency factors e_i add up to a fixed total:
# sum(1 - e_i) = S = v / k - 1. At most m of them can differ from 1, where m
# is the rank of the block part of the information: b - 1 for plain blocks,
# r (s - 1) for resolvable designs with s blocks per replicate. Both means of
# the factors are largest when the loss S is spread evenly over those m
# factors, each 1 - S / m; that design is the bound (for resolvable designs
# the Patterson-Williams bound).

#' Upper bounds on the efficiency of a block design
#'
#' The largest D- and A-efficiency that any binary block design of the given
#' size can reach: the loss of information that the blocks impose, v/k - 1 in
#' total over the v - 1 canonical efficiency factors, spread evenly over as
#' many factors as the blocks can affect (b - 1 for plain blocks, r(s - 1) for
#' a resolvable design with s blocks in each replicate, which gives the
#' Patterson-Williams bound). A design that reaches the bound on both
#' criteria is optimal among designs of its size: a balanced incomplete block
#' design, a square lattice, an affine resolvable design.
#'
#' @param v Number of treatments (at least 2).
#' @param r Number of replicates of each treatment.
#' @param k Plots per block.
#' @param resolvable `TRUE` for blocks nested in complete replicates (then `k`
#'   must divide `v`), `FALSE` for plain blocks (then `k` must divide `v * r`).
#' @return A named numeric vector: `d_bound` and `a_bound`. Both are 0 when no
#'   connected design of that size exists.
#' @examples
#' # A square lattice of 64 treatments in blocks of 8 reaches this bound.
#' tbx_bound(v = 64, r = 4, k = 8)
#' # The balanced incomplete block design of 7 treatments in blocks of 3.
#' tbx_bound(v = 7, r = 3, k = 3, resolvable = FALSE)
#' @export
tbx_bound <- function(v, r, k, resolvable = TRUE) {
  v <- check_count(v, "v", 2L)
  r <- check_count(r, "r", 1L)
  resolvable <- check_flag(resolvable, "resolvable")
  per <- if (resolvable) v else check_plots(v, r)
  k <- check_count(k, "k", 1L, per)
  if (per %% k != 0L) {
    abort(sprintf("`k` must divide %d, the plots of a %s.", per,
                  if (resolvable) "replicate" else "design"), arg = "k")
  }
  efficiency_bound(v, r, k, resolvable)
}

# The bound itself, for sizes already checked.
efficiency_bound <- function(v, r, k, resolvable) {
  v <- as.double(v)
  loss <- v / k - 1
  m <- if (resolvable) min(v - 1, r * (v / k - 1)) else min(v - 1, v * r / k - 1)
  if (loss <= 0) return(c(d_bound = 1, a_bound = 1))
  if (m <= loss) return(c(d_bound = 0, a_bound = 0))
  e <- 1 - loss / m
  c(d_bound = e^(m / (v - 1)),
    a_bound = (v - 1) / ((v - 1 - m) + m / e))
}

# The bound beside each efficiency of a search result, named as the
# efficiencies are; NA where no bound of this kind applies: unequal block
# sizes and segmented blocks (their segments restrict the design in ways the
# bound does not know). Rows within columns take the bound of their rows as
# resolvable blocks, since the columns only restrict which designs of rows
# can be had. A row-column design takes the joint bound of
# row_column_bound() when its rows and columns are nested in complete grids,
# and none otherwise.
design_bound <- function(d) {
  bound <- rep(NA_real_, length(d$efficiency))
  names(bound) <- names(d$efficiency)
  if (identical(d$layout, "row_column")) {
    layout <- crossed_layout(d$plots$replicate, d$plots$row, d$plots$column)
    if (is.null(layout)) return(bound)
    value <- crossed_bound(d$v, d$r, layout)
    bound[c("d_efficiency", "a_efficiency")] <- value[c("d_bound", "a_bound")]
    return(bound)
  }
  resolvable <- switch(d$layout, plain = FALSE, resolvable = TRUE,
                       rows_within_columns = TRUE, NA)
  sizes <- table(d$plots$block)
  if (is.na(resolvable) || length(unique(sizes)) != 1L || length(d$r) > 1L) {
    return(bound)
  }
  value <- efficiency_bound(d$v, d$r, as.integer(sizes[[1L]]), resolvable)
  bound[c("d_efficiency", "a_efficiency")] <- value[c("d_bound", "a_bound")]
  bound
}

# The joint bound of a row-column design.
#
# Let X be the plots-by-treatments incidence (X'X = r I), P the projection
# on the space spanned by the indicators of the rows and of the columns and
# P_mean that on the all-ones vector. The joint information is
# C = X'X - X'PX, and its canonical efficiency factors e_1 .. e_(v-1) are the
# eigenvalues of C / r on the treatment contrasts, each in [0, 1]. Two
# layouts give P in closed form:
# - nested: every replicate a complete grid with rows and columns of its
#   own. Given the replicate, its rows and columns are orthogonal, so P is
#   the sum over the replicates q of P_rows(q) + P_columns(q) - P_rep(q);
#   h = r replicate directions are shared by the rows and the columns.
# - orthogonal: rows and columns in proportional frequencies over the whole
#   design (each row meets each column in (row size)(column size) / n
#   plots), as when columns run through all the replicates;
#   P = P_rows + P_columns - P_mean, and h = 1.
# For any blocking factor tr(X' P_factor X) = sum over units and treatments
# of count^2 / unit size, which is at least the number of units (equal for
# units that hold a treatment at most once). With R rows and K columns, and
# tr(X' P_rep(q) X) = 1, tr(X' P_mean X) = r, the loss of information is
#   sum(1 - e_i) = tr(X'(P - P_mean)X) / r >= (R + K) / r - 2,
# which for the nested grid is exactly (rows - 1) + (columns - 1), whatever
# the design. At most m = min(v - 1, R + K - 2h) of the e_i differ from 1
# (the rank of X'(P - P_mean)X; in the nested layout each replicate's
# X' P_rep(q) X = J / v cancels against the mean). Both log and -1/x are
# concave, so the geometric and harmonic means of the factors are largest
# when the loss is spread evenly over m of them, each 1 - loss / m: the
# bound, the same form as efficiency_bound()'s. A design of full rank also
# needs as many residual degrees of freedom as contrasts,
# n - (R + K - h) >= v - 1; below that the bound is 0. Balanced lattice
# squares reach the nested bound (see construct_lattice_square()).

#' Upper bound on the joint efficiency of a row-column design
#'
#' The largest joint D- and A-efficiency that any row-column design of `r`
#' replicates, each a complete grid of `rows` x `columns` plots holding every
#' treatment once, can reach, its rows and columns nested in the replicate
#' (the layout of [tbx_row_column()] by default).
#'
#' In each replicate the rows take `rows - 1` and the columns `columns - 1`
#' of the treatment degrees of freedom, whatever the design. So the canonical
#' efficiency factors of the joint design (the eigenvalues of `C / r` on the
#' treatment contrasts, `C` the information of the treatments adjusted for
#' rows and columns) lose `(rows - 1) + (columns - 1)` in total, and at most
#' `m = min(v - 1, r (rows - 1) + r (columns - 1))` of them fall below 1.
#' Both the geometric mean (D) and the harmonic mean (A) of the factors are
#' largest when that loss is shared equally by `m` factors, each
#' `1 - (rows + columns - 2) / m`; with `m = v - 1` the bound is that common
#' value, `1 - (rows + columns - 2) / (v - 1)`, on both criteria. This is the
#' trace bound of the resolvable case ([tbx_bound()]) for two blocking
#' factors. A balanced lattice square (`v = s^2` with `s` a prime power, in
#' at most `(s + 1) / 2` replicates) reaches it. When the grids leave fewer
#' residual degrees of freedom than contrasts,
#' `(rows - 1) (columns - 1) r < v - 1`, no design of full rank exists and
#' the bound is 0.
#'
#' @param v Number of treatments (at least 2).
#' @param r Number of replicates.
#' @param rows,columns Rows and columns of each replicate's grid;
#'   `rows * columns` must equal `v`.
#' @return A named numeric vector: `d_bound` and `a_bound`.
#' @seealso [tbx_row_column()], [tbx_bound()]
#' @examples
#' # Two replicates of a 3 x 3 lattice square reach 0.5 on both criteria.
#' tbx_row_column_bound(v = 9, r = 2, rows = 3, columns = 3)
#' # With fewer rows and columns than contrasts to share them, the factors
#' # differ and the A-bound falls below the D-bound.
#' tbx_row_column_bound(v = 16, r = 2, rows = 4, columns = 4)
#' @export
tbx_row_column_bound <- function(v, r, rows, columns) {
  v <- check_count(v, "v", 2L)
  r <- check_count(r, "r", 1L)
  rows <- check_count(rows, "rows", 1L)
  columns <- check_count(columns, "columns", 1L)
  if (as.double(rows) * columns != v) {
    abort("`rows` times `columns` must equal `v`.")
  }
  row_column_bound(v, r, rows, columns)
}

# The bound of the nested layout, for sizes already checked.
row_column_bound <- function(v, r, rows, columns) {
  crossed_bound(v, r, list(rows = as.double(r) * rows,
                           columns = as.double(r) * columns, shared = r))
}

# The bound of a layout described by crossed_layout().
crossed_bound <- function(v, r, layout) {
  v <- as.double(v)
  units <- layout$rows + layout$columns
  loss <- units / r - 2
  m <- min(v - 1, units - 2 * layout$shared)
  if (v * r - (units - layout$shared) < v - 1) {
    return(c(d_bound = 0, a_bound = 0))
  }
  if (loss <= 0) return(c(d_bound = 1, a_bound = 1))
  if (m <= loss) return(c(d_bound = 0, a_bound = 0))
  e <- 1 - loss / m
  c(d_bound = e^(m / (v - 1)),
    a_bound = (v - 1) / ((v - 1 - m) + m / e))
}

# The counts the bound needs of a layout (labels per plot), when it is one
# that the bound covers: `rows` and `columns` (numbers of units) and
# `shared`, the number of directions the row and the column spaces share
# (the replicates of a nested layout, the mean of an orthogonal one). Also
# `grid` (rows and columns of each replicate) for a nested layout. NULL for
# other layouts.
crossed_layout <- function(replicate, row, column) {
  if (is.null(replicate) || is.null(row) || is.null(column)) return(NULL)
  rows <- length(unique(row))
  columns <- length(unique(column))
  grid <- nested_grid(replicate, row, column)
  if (!is.null(grid)) {
    return(list(rows = rows, columns = columns,
                shared = length(unique(replicate)), grid = grid))
  }
  if (as.double(rows) * columns > 1e7) return(NULL)
  cells <- table(factor(row), factor(column))
  expected <- outer(rowSums(cells), colSums(cells)) / length(row)
  if (all(abs(cells - expected) < 1e-9)) {
    return(list(rows = rows, columns = columns, shared = 1))
  }
  NULL
}

# The size of the grid of every replicate, c(rows = , columns = ), when the
# rows and the columns of the plots (labels per plot) are nested in their
# replicate: no row or column label in two replicates, and every replicate
# a complete grid of the same size, each row meeting each column in one
# plot. NULL for any other layout.
nested_grid <- function(replicate, row, column) {
  if (is.null(replicate) || is.null(row) || is.null(column)) return(NULL)
  # Pairs of whole-number labels as one exact double each.
  pair <- function(a, b) {
    a <- match(a, unique(a))
    b <- match(b, unique(b))
    as.double(a) * (max(b) + 1) + b
  }
  one_replicate <- function(label) {
    length(unique(pair(label, replicate))) == length(unique(label))
  }
  if (!one_replicate(row) || !one_replicate(column)) return(NULL)
  if (anyDuplicated(pair(row, column))) return(NULL)
  per <- table(replicate)
  rows <- tapply(row, replicate, function(x) length(unique(x)))
  columns <- tapply(column, replicate, function(x) length(unique(x)))
  if (length(unique(per)) != 1L || length(unique(rows)) != 1L ||
      length(unique(columns)) != 1L ||
      rows[[1L]] * columns[[1L]] != per[[1L]]) {
    return(NULL)
  }
  c(rows = rows[[1L]], columns = columns[[1L]])
}
