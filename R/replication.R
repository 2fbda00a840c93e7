# What a design with unequal replication reports beside its efficiencies.
#
# With N the blocks-by-treatments counts, K the block sizes and R = diag(r)
# the replications, the treatment information is C = R - N' K^-1 N. Its
# rows sum to zero (C 1 = r - N' 1 = 0), and (C + J/v)^-1 = C^+ + J/v for a
# connected design, C^+ the Moore-Penrose inverse. The variance of the
# estimated difference of treatments i and j is (C^+_ii + C^+_jj - 2 C^+_ij)
# times the plot variance.

# Treatments beyond this count are not given the average variances: the
# v x v inversion in R would take too long (v = 3000 takes seconds).
max_pair_variance_treatments <- 3000L

# C^+ of the design whose plot i holds treatment `treatment[i]` (1 .. v) in
# block `block[i]` (1 .. b); NULL when the design holds no treatments, is
# not connected, or has too many treatments for the inversion.
treatment_ginverse <- function(treatment, block, v, b) {
  if (anyNA(treatment) || v > max_pair_variance_treatments) return(NULL)
  cell <- as.integer(block) + b * (as.integer(treatment) - 1L)
  N <- matrix(as.double(tabulate(cell, b * v)), b, v)
  k <- rowSums(N)
  C <- diag(colSums(N), v) - crossprod(N / sqrt(k))
  inverse <- tryCatch(solve(C + 1 / v), error = function(e) NULL)
  if (is.null(inverse)) return(NULL)
  inverse - 1 / v
}

# The mean variance of a difference between a treatment of `from` and one
# of `to` (codes), over all pairs of two different treatments, from C^+
# `g`. NA without such pairs or without `g`.
mean_pair_variance <- function(g, from, to = from) {
  if (is.null(g)) return(NA_real_)
  m <- length(from)
  p <- length(to)
  if (identical(from, to)) {
    if (m < 2L) return(NA_real_)
    trace <- sum(diag(g)[from])
    # Over the m (m - 1) ordered pairs: each diagonal entry m - 1 times from
    # either side, each off-diagonal one twice.
    return((2 * (m - 1) * trace - 2 * (sum(g[from, from]) - trace)) /
             (m * (m - 1)))
  }
  if (m < 1L || p < 1L) return(NA_real_)
  sum(diag(g)[from]) / m + sum(diag(g)[to]) / p -
    2 * sum(g[from, to]) / (m * p)
}

# The average variance of a difference between two treatments, in units of
# the plot variance, over all pairs.
pair_variance <- function(treatment, block, v, b) {
  mean_pair_variance(treatment_ginverse(treatment, block, v, b), seq_len(v))
}
