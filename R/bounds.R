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
# sizes, segmented blocks (their segments restrict the design in ways the
# bound does not know) and layouts crossed by rows and columns, whose joint
# efficiency it does not cover. Rows within columns take the bound of their
# rows as resolvable blocks, since the columns only restrict which designs of
# rows can be had.
design_bound <- function(d) {
  bound <- rep(NA_real_, length(d$efficiency))
  names(bound) <- names(d$efficiency)
  resolvable <- switch(d$layout, plain = FALSE, resolvable = TRUE,
                       rows_within_columns = TRUE, NA)
  sizes <- table(d$plots$block)
  if (is.na(resolvable) || length(unique(sizes)) != 1L) return(bound)
  value <- efficiency_bound(d$v, d$r, as.integer(sizes[[1L]]), resolvable)
  bound[c("d_efficiency", "a_efficiency")] <- value[c("d_bound", "a_bound")]
  bound
}
