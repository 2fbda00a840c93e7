# Concurrences: how often two treatments meet in a block.
#
# The concurrence of treatments i and j is the (i, j) entry of N'N, N the
# unit-by-treatment incidence counts (a binary design: the number of blocks
# holding both). Its distribution over the v (v - 1) / 2 pairs is the usual
# check of how evenly a design is balanced: a balanced incomplete block design
# has every pair at one value, a square lattice only 0 and 1.

# The number of treatment pairs at each concurrence 0, 1, 2, ..., max, as an
# integer vector named by the concurrence. Small units are counted pair by
# pair of plots (a block of k plots has k (k - 1) / 2 of them, each adding
# one to its treatments' concurrence: together n_i n_j); large ones through
# N'N, whose v x v cost does not depend on the block size.
concurrence_counts <- function(treatment, unit, by_pairs = NULL) {
  treatment <- as.factor(treatment)
  unit <- as.factor(unit)
  v <- nlevels(treatment)
  if (v < 2L) return(stats::setNames(integer(), character()))
  size <- tabulate(as.integer(unit), nlevels(unit))
  if (is.null(by_pairs)) by_pairs <- sum(as.double(size)^2) <= as.double(v)^2
  lambda <- if (by_pairs) {
    met <- plot_pair_keys(as.integer(treatment), as.integer(unit), size, v)
    ukey <- unique(met)
    c(tabulate(match(met, ukey), length(ukey)),
      integer(choose(v, 2) - length(ukey)))
  } else {
    units <- nlevels(unit)
    cell <- as.integer(unit) + units * (as.integer(treatment) - 1)
    N <- matrix(as.double(tabulate(cell, units * v)), units, v)
    as.integer(round(crossprod(N)[upper.tri(diag(v))]))
  }
  out <- tabulate(lambda + 1L, max(lambda) + 1L)
  stats::setNames(out, seq_along(out) - 1L)
}

# For every pair of plots in one unit with different treatments, the pair
# of treatments as one number (i - 1) v + j, i < j.
plot_pair_keys <- function(treatment, unit, size, v) {
  order_by_unit <- order(unit)
  treatment <- treatment[order_by_unit]
  offset <- cumsum(c(0L, size))[seq_along(size)]
  first <- second <- integer()
  for (k in setdiff(unique(size), c(0L, 1L))) {
    within <- utils::combn(k, 2L)
    at <- offset[size == k]
    first <- c(first, as.vector(outer(within[1L, ], at, "+")))
    second <- c(second, as.vector(outer(within[2L, ], at, "+")))
  }
  a <- treatment[first]
  b <- treatment[second]
  differ <- a != b
  lo <- pmin(a, b)[differ]
  hi <- pmax(a, b)[differ]
  (lo - 1) * as.double(v) + hi
}

# The concurrence distributions of a design: over its blocks, or over the
# rows and over the columns of a grid. Rows and columns are units of their
# replicate, whatever their labels.
design_concurrence <- function(d) {
  p <- d$plots
  if (all(is.na(p$treatment))) return(list())
  replicate <- if ("replicate" %in% names(p)) p$replicate else 1L
  within <- function(unit) interaction(replicate, unit, drop = TRUE)
  if ("column" %in% names(p)) {
    row <- if ("row" %in% names(p)) p$row else p$block
    list(rows = concurrence_counts(p$treatment, within(row)),
         columns = concurrence_counts(p$treatment, within(p$column)))
  } else {
    list(blocks = concurrence_counts(p$treatment, p$block))
  }
}

concurrence_lines <- function(concurrence) {
  if (length(concurrence) == 0L) return(character())
  unit <- names(concurrence)
  body <- vapply(concurrence, function(x) {
    paste(sprintf("%s: %s", names(x), format(x, big.mark = ",", trim = TRUE)),
          collapse = ", ")
  }, character(1))
  c(sprintf("Treatment pairs meeting in 0, 1, 2, ... %s:",
            paste(unit, collapse = " / ")),
    sprintf("  %s %s", formatC(unit, width = -max(nchar(unit))), body))
}
