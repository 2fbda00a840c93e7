# Upper bounds on the efficiency of block designs.
#
# Take a binary design: every treatment r times, b blocks of k plots, N its
# treatments-by-blocks incidence and K = N'N the blocks' intersections. Its
# canonical efficiency factors are e_i = 1 - x_i / r, where x_1 .. x_(v-1)
# are the eigenvalues of N N' / k on the treatment contrasts; A is the
# harmonic and D the geometric mean of the e_i. The nonzero x_i are the
# eigenvalues of K / k other than r (that of the all-ones), so at most n of
# them are not 0 (their e_i not 1): n = min(v - 1, b - 1) for plain blocks,
# and n = min(v - 1, r (s - 1)) for resolvable ones with s = v / k blocks in
# a replicate, whose r replicate indicators all map onto the same vector.
# What every design of the size fixes or limits of those n values in [0, r]:
# - their sum, tr(N N' / k) - r = r (v / k - 1);
# - their squares, through integers: the sum of squares of all eigenvalues
#   is tr((N N')^2) / k^2 = tr(K^2) / k^2, a sum of squared concurrences (or
#   of squared block intersections) whose totals are fixed, so it is least
#   when these integers are as even as they can be. A resolvable design has
#   more: blocks of one replicate share no treatment, and the blocks of two
#   replicates share v treatments over s^2 pairs of blocks;
# - their cubes, through triangles: tr((K - k I)^3) sums, over ordered
#   triples of distinct blocks, products of three intersections, each at
#   least the cube of the number of treatments the three blocks share; and
#   likewise for concurrences and the triples of treatments in a block.
#   Measured from 1 (blocks) or from r / k (treatments), the sum of cubes is
#   so bounded below whatever the squares are.
# The criteria add f(x) = 1 / e = r / (r - x) (A) or f(x) = -log(e) (D)
# over the n values, the rest adding 1 (A) or 0 (D); on x < r every
# derivative of either f is positive. Three lower bounds on that sum:
# - even: f is convex, so the sum is at least n f(mean) (the trace bound;
#   for resolvable designs the bound of Patterson and Williams).
# - squares: the quadratic p through f at 0 and touching f at t lies below
#   f on [0, r) (f - p = f'''(z) / 6 x (x - t)^2 >= 0) and its leading
#   coefficient is positive, so sum f >= sum p, in which only the sum and
#   the sum of squares (at least its least value L2) appear. With
#   t = L2 / sum, sum p is that of w = sum^2 / L2 values at t and n - w at
#   0 (Jarrett's kind of bound; Cauchy-Schwarz keeps L2 >= sum^2 / n).
# - cubes: the two-point measure of total weight n with the sum, L2 and the
#   least sum of cubes has points a < b; the cubic p touching f at a and at
#   b lies below f for every x < r (f - p = f''''(z) / 24 (x - a)^2
#   (x - b)^2), so when b < r and p's coefficients of (x - c)^2 and
#   (x - c)^3 are not negative (c the centre of the cubes' bound),
#   sum f >= sum p >= the measure's sum of f. For two replicates the
#   factors pair up as e and 1 - e, and this is the bound of Williams,
#   Patterson and John.
# Each is a lower bound on the sum, so the largest gives the bound.

#' Upper bounds on the efficiency of a block design
#'
#' The largest D- and A-efficiency that any binary block design of the given
#' size can reach, from what every such design must satisfy. A design that
#' reaches the bound on both criteria is optimal among designs of its size:
#' a balanced incomplete block design, a square lattice, an affine
#' resolvable design.
#'
#' The canonical efficiency factors \eqn{e_1, \dots, e_{v-1}} of a design
#' (A is their harmonic and D their geometric mean) lose \eqn{v/k - 1} in
#' total, and at most \eqn{b - 1} of them (\eqn{r(s - 1)} for a resolvable
#' design with \eqn{s = v/k} blocks in each replicate) differ from 1. The
#' bound is the smallest of these upper bounds, each in closed form:
#'
#' * The trace bound: both means are largest when that loss is spread
#'   evenly. For resolvable designs this is the bound of Patterson and
#'   Williams (1976). Only a design balanced in that sense (a balanced
#'   incomplete block design, a square lattice) reaches it.
#' * The bound of squares: the sum of squares of the \eqn{e_i} follows from
#'   the squared concurrences of the treatments, and from the squared
#'   numbers of treatments that two blocks share. Whole numbers with a fixed
#'   total can be no more even than rounding allows, so that sum has a
#'   least value, and the means are largest when the factors take one value
#'   besides 1 (Jarrett, 1977; for resolvable designs, where blocks of one
#'   replicate share nothing and blocks of two replicates share \eqn{v}
#'   treatments among \eqn{s^2} pairs, Williams and Patterson, 1977).
#' * The bound of cubes: the sum of cubes of the factors counts triangles of
#'   blocks (and of treatments), at least one for each treatment that three
#'   blocks share (each three treatments in a block). With the sum, the
#'   least sum of squares and the least sum of cubes, the means are largest
#'   when the factors take two values. For two replicates, whose factors
#'   pair up as \eqn{e} and \eqn{1 - e}, this is the bound of Williams,
#'   Patterson and John (1976), which the rectangular lattices reach.
#'
#' A resolvable design is also a plain one, and takes the smaller of the two
#' bounds. Rows within columns take the bound of their rows as resolvable
#' blocks, and so do the rows of a row-column design when each replicate
#' has rows of its own (rows that run through several replicates take the
#' trace bound of plain blocks; the joint bound is
#' [tbx_row_column_bound()]); blocks of unequal sizes and segmented blocks
#' get none. For 180 treatments in 3 replicates of blocks of 6 the trace
#' bound allows an A-efficiency of 0.8045, the bound of cubes 0.7717;
#' searched designs reach 0.7705.
#'
#' @references
#' Jarrett, R. G. (1977). Bounds for the efficiency factor of block designs.
#' *Biometrika* 64, 67--72.
#'
#' Patterson, H. D. and Williams, E. R. (1976). A new class of resolvable
#' incomplete block designs. *Biometrika* 63, 83--92.
#'
#' Williams, E. R., Patterson, H. D. and John, J. A. (1976). Resolvable
#' designs with two replications. *Journal of the Royal Statistical Society,
#' Series B* 38, 296--301.
#'
#' Williams, E. R. and Patterson, H. D. (1977). Upper bounds for efficiency
#' factors in block designs. *Australian Journal of Statistics* 19,
#' 194--201.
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
#' # No resolvable design of 180 treatments in blocks of 6 is balanced.
#' tbx_bound(v = 180, r = 3, k = 6)
#' @export
tbx_bound <- function(v, r, k, resolvable = TRUE) {
  v <- check_count(v, "v", 2L)
  r <- check_count(r, "r", 1L)
  resolvable <- check_flag(resolvable, "resolvable")
  per <- if (resolvable) v else check_plots(v, r)
  k <- check_block_size(k, per, if (resolvable) "replicate" else "design")
  efficiency_bound(v, r, k, resolvable)
}

# The bound itself, for sizes already checked.
efficiency_bound <- function(v, r, k, resolvable) {
  even <- trace_bound(v, r, k, resolvable)
  v <- as.double(v)
  r <- as.double(r)
  k <- as.double(k)
  n <- attr(even, "factors")
  if (is.null(n)) return(even)
  sums <- attr(even, "sums")
  m <- block_moments(v, r, k, resolvable, n)
  tight <- pmax(sums, square_sums(m),
                cube_sums(m, 1, m$blocks_cubed),
                cube_sums(m, r / k, m$treatments_cubed))
  # Where nothing beats the even spread, its closed form stands as it is.
  tighter <- tight > sums * (1 + 1e-12)
  bound <- c(d_bound = if (tighter[["d"]]) exp(-tight[["d"]] / (v - 1))
                       else even[["d_bound"]],
             a_bound = if (tighter[["a"]]) (v - 1) / ((v - 1 - n) + tight[["a"]])
                       else even[["a_bound"]])
  # A resolvable design is a plain one too, and the concurrences of plain
  # blocks can say more than the replicates do.
  if (resolvable) {
    plain <- efficiency_bound(v, r, k, FALSE)
    bound <- ifelse(plain < bound * (1 - 1e-12), plain, bound)
  }
  bound
}

# The trace bound: the loss spread evenly over the n factors that may differ
# from 1. Only a design balanced in that sense reaches it, and only such a
# design ends a search before it starts (reaches_bound()): a design that
# merely reaches efficiency_bound() is still searched from, so every seed
# keeps the design it gives. Carries n and the sums of 1 / e and -log(e)
# over those factors as attributes where some blocking loses information.
trace_bound <- function(v, r, k, resolvable) {
  v <- as.double(v)
  loss <- v / k - 1
  n <- if (resolvable) min(v - 1, r * loss) else min(v - 1, v * r / k - 1)
  if (loss <= 0) return(c(d_bound = 1, a_bound = 1))
  if (n <= loss) return(c(d_bound = 0, a_bound = 0))
  e <- 1 - loss / n
  structure(c(d_bound = e^(n / (v - 1)), a_bound = (v - 1) / ((v - 1 - n) + n / e)),
            factors = n, sums = c(d = -n * log(e), a = n / e))
}

# The least sum of x^power over `cells` whole numbers x >= 0 adding up to
# `total`: as even as they can be, some g and the rest g + 1.
least_power_sum <- function(total, cells, power) {
  if (cells <= 0) return(0)
  g <- floor(total / cells)
  cells * g^power + (total - g * cells) * ((g + 1)^power - g^power)
}

# What every design of the size has of its n values x = r (1 - e) that may
# differ from 0: the count n, their sum, a least sum of squares, and least
# sums of cubes about 1 (from the blocks) and about r / k (from the
# treatments). The last terms turn sums over all eigenvalues (of K / k or
# of N N' / k) into sums over these n, the others being 0 or the all-ones
# eigenvalue r.
block_moments <- function(v, r, k, resolvable, n) {
  b <- v * r / k
  total <- r * (v / k - 1)
  triples <- function(x) x * (x - 1) * (x - 2)
  squares <- max(
    (v * r^2 + v * least_power_sum(r * (k - 1), v - 1, 2)) / k^2 - r^2,
    b + b * least_power_sum(k * (r - 1), b - 1, 2) / k^2 - r^2,
    total^2 / n)
  if (resolvable) {
    s <- v / k
    squares <- max(squares, r * s + r * (r - 1) *
                     least_power_sum(v, s^2, 2) / k^2 - r^2)
    # Blocks of one replicate meet in nothing; the r - 1 replicate
    # contrasts add eigenvalues 0 to K / k.
    blocks <- triples(r) * (least_power_sum(v, s^3, 3) / k^3 - 1) - (r - 1)
  } else {
    blocks <- least_power_sum(v * triples(r), triples(b), 3) / k^3 -
      (r - 1)^3
  }
  centre <- r / k
  treatments <- least_power_sum(b * triples(k), triples(v), 3) / k^3 -
    (r - centre)^3
  list(n = n, r = r, sum = total, squares = squares,
       blocks_cubed = blocks + (b - 1 - n),
       treatments_cubed = treatments + (v - 1 - n) * centre^3)
}

# The criteria as sums over x = r (1 - e): f(x) and its derivative.
criterion_terms <- list(
  d = list(f = function(x, r) -log1p(-x / r),
           df = function(x, r) 1 / (r - x)),
  a = list(f = function(x, r) r / (r - x),
           df = function(x, r) r / (r - x)^2))

# Lower bounds on both sums from the count, the sum and the least sum of
# squares: w values at t, the rest at 0.
square_sums <- function(m) {
  t <- m$squares / m$sum
  w <- m$sum^2 / m$squares
  if (!(t < m$r)) return(c(d = Inf, a = Inf))
  c(d = w * criterion_terms$d$f(t, m$r),
    a = (m$n - w) + w * criterion_terms$a$f(t, m$r))
}

# Lower bounds on both sums when also sum((x - centre)^3) >= cubed: those
# of the two-point measure with these moments, where the cubic touching f
# at its points allows it (-Inf, no bound, where it does not).
cube_sums <- function(m, centre, cubed) {
  out <- c(d = -Inf, a = -Inf)
  n <- m$n
  mean <- m$sum / n
  cubes <- cubed + 3 * centre * m$squares - 3 * centre^2 * m$sum +
    n * centre^3
  spread2 <- m$squares / n - mean^2
  spread3 <- cubes / n - 3 * mean * m$squares / n + 2 * mean^3
  # Nearly even values: the even spread already says it, and the divided
  # differences below would lose their precision.
  if (!(spread2 > 1e-6 * max(1, mean^2))) return(out)
  skew <- spread3 / spread2
  root <- sqrt(skew^2 + 4 * spread2)
  a <- mean + (skew - root) / 2
  b <- mean + (skew + root) / 2
  if (!(b < m$r)) return(out)
  h <- b - a
  wa <- n * (b - mean) / h
  for (criterion in names(out)) {
    f <- criterion_terms[[criterion]]$f
    df <- criterion_terms[[criterion]]$df
    fab <- (f(b, m$r) - f(a, m$r)) / h
    faab <- (fab - df(a, m$r)) / h
    fabb <- (df(b, m$r) - fab) / h
    cubic <- (fabb - faab) / h
    square <- faab - cubic * (2 * (a - centre) + (b - centre))
    if (cubic > 0 && square >= 0) {
      out[[criterion]] <- wa * f(a, m$r) + (n - wa) * f(b, m$r)
    }
  }
  out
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
  check_grid(v, rows, columns)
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
