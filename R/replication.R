# What a design with unequal replication reports beside its efficiencies.
#
# With N the blocks-by-treatments counts, K the block sizes and R = diag(r)
# the replications, the treatment information is C = R - N' K^-1 N. Its
# rows sum to zero (C 1 = r - N' 1 = 0), and (C + J/v)^-1 = C^+ + J/v for a
# connected design, C^+ the Moore-Penrose inverse. The variance of the
# estimated difference of treatments i and j is (C^+_ii + C^+_jj - 2 C^+_ij)
# times the plot variance; as C^+ 1 = 0, its mean over the v (v - 1) / 2
# pairs is 2 trace(C^+) / (v - 1).

# Treatments beyond this count are not given the average variance: the
# v x v inversion in R would take too long (v = 3000 takes seconds).
max_pair_variance_treatments <- 3000L

# The average variance of a difference between two treatments, in units of
# the plot variance, of the design whose plot i holds treatment
# `treatment[i]` (1 .. v) in block `block[i]` (1 .. b). NA when the design
# is not connected, has no treatments, or has too many for the inversion.
pair_variance <- function(treatment, block, v, b) {
  if (anyNA(treatment) || v > max_pair_variance_treatments) {
    return(NA_real_)
  }
  cell <- as.integer(block) + b * (as.integer(treatment) - 1L)
  N <- matrix(as.double(tabulate(cell, b * v)), b, v)
  k <- rowSums(N)
  C <- diag(colSums(N), v) - crossprod(N / sqrt(k))
  inverse <- tryCatch(solve(C + 1 / v), error = function(e) NULL)
  if (is.null(inverse)) return(NA_real_)
  2 * (sum(diag(inverse)) - 1) / (v - 1)
}
