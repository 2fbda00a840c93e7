# Concurrences: how often two treatments meet in a block.
#
# The concurrence of treatments i and j is the (i, j) entry of N'N, N the
# unit-by-treatment incidence counts (a binary design: the number of blocks
# holding both). Its distribution over the v (v - 1) / 2 pairs is the usual
# check of how evenly a design is balanced: a balanced incomplete block design
# has every pair at one value, a square lattice only 0 and 1.

# The number of treatment pairs at each concurrence 0, 1, 2, ..., max, as an
# integer vector named by the concurrence.
concurrence_counts <- function(treatment, unit) {
  treatment <- as.factor(treatment)
  unit <- as.factor(unit)
  v <- nlevels(treatment)
  if (v < 2L) return(stats::setNames(integer(), character()))
  units <- nlevels(unit)
  cell <- as.integer(unit) + units * (as.integer(treatment) - 1)
  N <- matrix(as.double(tabulate(cell, units * v)), units, v)
  lambda <- as.integer(round(crossprod(N)[upper.tri(diag(v))]))
  out <- tabulate(lambda + 1L, max(lambda) + 1L)
  stats::setNames(out, seq_along(out) - 1L)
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
