# What a design with unequal replication reports beside its efficiencies.
#
# With N the blocks-by-treatments counts, K the block sizes and R = diag(r)
# the replications, the treatment information is C = R - N' K^-1 N. Its
# rows sum to zero (C 1 = r - N' 1 = 0), and (C + J/v)^-1 = C^+ + J/v for a
# connected design, C^+ the Moore-Penrose inverse. The variance of the
# estimated difference of treatments i and j is (C^+_ii + C^+_jj - 2 C^+_ij)
# times the plot variance.
#
# The same figures come from any table of plots: the designs of the package
# and, in the bench, those of other programs, so that every design is
# measured by one computation (plot_variances()).

# The figures need C^+ only through its diagonal and its sums over sets of
# treatments, and C differs from the diagonal R by a term of the rank of the
# blocking units, which are few beside the treatments (12 blocks for 300
# entries, 36 rows and columns for 288 plots). So C^+ is kept in the low-rank
# form of variance_form(), never as a v x v matrix: a dense inversion in R
# took 21 s at 1500 entries, where the form takes a fraction of a second.
# Designs whose form would cost more than this many multiplications (v q^2,
# q the independent blocking units) are not given the average variances.
max_variance_work <- 1e10

# C^+ of plots whose blocking factors (`units`, a list of one vector per
# factor, one value per plot) are all fixed effects, treatment codes
# `treatment` (1 .. v): a block design is one factor, rows and columns two,
# crossed. With Z the indicators of every level of every factor, reduced by
# a pivoted QR to q independent columns (each factor's indicators sum to the
# ones, so the second factor repeats one of the first's), N = X'Z the
# treatment-by-unit counts and G = (Z'Z)^-1, C = R - N G N', and
#   C + J/v = R - U S U',  U = [N 1],  S = diag(G, -1/v),
# whose inverse Woodbury gives as R^-1 + W M W', W = R^-1 U,
# M = (S^-1 - U' W)^-1, a (q + 1)-square matrix. C^+ is that less J/v.
# Returns the form (its `diagonal`, and form_sum()), or NULL when the
# design holds no treatments, misses one, is not connected (M cannot be
# taken), or is too large for max_variance_work.
variance_form <- function(treatment, units, v) {
  if (anyNA(treatment)) return(NULL)
  treatment <- as.integer(treatment)
  reps <- tabulate(treatment, v)
  if (any(reps == 0L)) return(NULL)
  Z <- do.call(cbind, lapply(units, function(unit) {
    level <- match(unit, unique(unit))
    outer(level, seq_len(max(level)), "==") * 1
  }))
  decomposition <- qr(Z)
  q <- decomposition$rank
  if (as.double(v) * (q + 1)^2 > max_variance_work) return(NULL)
  Z <- Z[, decomposition$pivot[seq_len(q)], drop = FALSE]
  N <- matrix(0, v, q)
  N[sort(unique(treatment)), ] <- rowsum(Z, treatment)
  U <- cbind(N, 1)
  W <- U / reps
  S_inverse <- matrix(0, q + 1L, q + 1L)
  S_inverse[seq_len(q), seq_len(q)] <- crossprod(Z)
  S_inverse[q + 1L, q + 1L] <- -v
  M <- tryCatch(solve(S_inverse - crossprod(U, W)), error = function(e) NULL)
  if (is.null(M)) return(NULL)
  # The diagonal, which every mean variance reads, is taken once here.
  list(v = v, inverse_reps = 1 / reps, W = W, M = M,
       diagonal = 1 / reps + rowSums((W %*% M) * W) - 1 / v)
}

# The sum of C^+ over the rows `from` and the columns `to` (codes).
form_sum <- function(form, from, to) {
  across <- colSums(form$W[from, , drop = FALSE]) %*% form$M %*%
    colSums(form$W[to, , drop = FALSE])
  sum(form$inverse_reps[intersect(from, to)]) + across[[1L]] -
    length(from) * length(to) / form$v
}

# The mean variance of a difference between a treatment of `from` and one
# of `to` (codes), over all pairs of two different treatments, from the
# form of C^+ (variance_form()). NA without such pairs or without a form.
mean_pair_variance <- function(form, from, to = from) {
  if (is.null(form)) return(NA_real_)
  m <- length(from)
  p <- length(to)
  diagonal <- form$diagonal
  if (identical(from, to)) {
    if (m < 2L) return(NA_real_)
    trace <- sum(diagonal[from])
    # Over the m (m - 1) ordered pairs: each diagonal entry m - 1 times from
    # either side, each off-diagonal one twice.
    return((2 * (m - 1) * trace - 2 * (form_sum(form, from, from) - trace)) /
             (m * (m - 1)))
  }
  if (m < 1L || p < 1L) return(NA_real_)
  sum(diagonal[from]) / m + sum(diagonal[to]) / p -
    2 * form_sum(form, from, to) / (m * p)
}

# What a design of unequal replication reports, from its plots: treatment
# codes 1 .. v, the blocking factors `units` (the blocks; or the rows, then
# the columns), the replications `r` and the sizes of the first factor's
# units (the blocks, or the rows). `pair_variance`, the average variance of
# a difference between two treatments in units of the plot variance, and
# beside it `pair_variance_bound`, that of any design of these replications
# with the first factor's units as blocks; with the codes of `checks`, also
# `entry_variance` (between two entries, and between an entry and a check)
# and its bounds `entry_variance_bound`. One form of C^+ serves them all.
# The designs of unequal replication and tbx_score() take their figures
# from here.
variance_figures <- function(treatment, units, v, r, sizes,
                             checks = integer()) {
  form <- variance_form(treatment, units, v)
  out <- list(pair_variance = mean_pair_variance(form, seq_len(v)),
              pair_variance_bound = pair_variance_bound(r, sizes))
  if (length(checks)) {
    entries <- setdiff(seq_len(v), checks)
    out$entry_variance <- c(
      entries = mean_pair_variance(form, entries),
      entry_check = mean_pair_variance(form, entries, checks))
    out$entry_variance_bound <- c(
      entries = pair_variance_bound(r, sizes, entries),
      entry_check = pair_variance_bound(r, sizes, entries, checks))
  }
  out
}

# The variances of a design given as plots: treatment codes 1 .. v, the
# blocking factors `units` (fixed effects, crossed when more than one) and
# the codes of the checks. `all`: over all pairs of treatments; `entries`:
# between two entries (the treatments that are not checks); `entry_check`:
# between an entry and a check. The designs of tbx_augmented() report these
# figures, and the bench measures every program's design with them.
plot_variances <- function(treatment, units, v, checks = integer()) {
  g <- variance_form(treatment, units, v)
  entries <- setdiff(seq_len(v), checks)
  c(all = mean_pair_variance(g, seq_len(v)),
    entries = mean_pair_variance(g, entries),
    entry_check = if (length(checks)) mean_pair_variance(g, entries, checks)
                  else NA_real_)
}

# Lower bounds of the average variances.
#
# Write A = R^-1/2 C R^-1/2, whose eigenvalues on the contrasts (all but
# the 0 of u = R^1/2 1) are the canonical efficiency factors a_1 .. a_(v-1)
# in [0, 1]. For a contrast c, R^-1/2 A^+ R^-1/2 is a generalised inverse
# of C, so c'C^+c = d'A^+d with d = R^-1/2 c, and d is orthogonal to u. The
# average of the variances over a set of pairs (i, j) is then tr(Q A^+),
# with Q = R^-1/2 M R^-1/2 and M the mean of (e_i - e_j)(e_i - e_j)' over
# the pairs; Q u = 0. What every block design of the size must satisfy:
# - a_i <= 1 (C <= R - r r'/n in the Loewner order: blocks only take
#   information away from the design without blocks);
# - at least v - b of the a_i are 1: N'K^-1 N has rank at most b, and u is
#   its eigenvector of eigenvalue 1 in A's terms;
# - their sum, tr(A) = v - sum_ij n_ij^2 / (r_i k_j), is at most v minus the
#   least value of sum over plots of 1 / (r_i k_j) (n_ij^2 >= n_ij), which
#   puts the plots of the least replicated treatments in the largest
#   blocks, and at most v - 1 (the 0 of u).
# By von Neumann's trace inequality, tr(Q A^+) >= sum_i q_i / a_i with the
# eigenvalues q_i of Q in decreasing and the a_i in decreasing order too
# (the largest q meets the smallest 1 / a). So the v - b largest q_i count
# once each, and the b - 1 smallest are divided by a_i in [0, 1] that sum to
# at most tr(A) - (v - b): the convex problem is solved by
# a_i = min(1, sqrt(q_i) / lambda) (water-filling), lambda spending the sum.
# With equal replication and all pairs, the q_i are equal and the bound is
# the trace bound 2 / (r E) of the harmonic-mean argument, E the mean
# efficiency that tr(A) allows: a balanced incomplete block design reaches
# it. Without blocks (b = 1) it is the mean of 1/r_i + 1/r_j, reached by
# every design. Rows and columns only take more information away than their
# rows as blocks, so the bound of the rows holds for them too.

# The eigenvalues of Q for the pairs of `from` (within; `to` NULL) or of
# `from` against `to` (disjoint sets), replications `r`. Treatments of one
# set and one replication are alike, so Q acts on the vectors that sum to 0
# within such a group as a multiple of the identity, and what is left is a
# matrix of one line per group: no v x v decomposition.
pair_form_values <- function(r, from, to = NULL) {
  v <- length(r)
  set <- integer(v)
  set[from] <- 1L
  if (!is.null(to)) set[to] <- 2L
  m <- length(from)
  p <- length(to)
  # M_ii and M_ij (i != j) by the sets of i and j.
  diagonal <- if (is.null(to)) c(0, 2 / m, 0) else c(0, 1 / m, 1 / p)
  off <- matrix(0, 3L, 3L)
  if (is.null(to)) {
    off[2L, 2L] <- -2 / (m * (m - 1))
  } else {
    off[2L, 3L] <- off[3L, 2L] <- -1 / (m * p)
  }
  group <- paste(set, r)
  first <- !duplicated(group)
  g_set <- set[first] + 1L
  g_r <- as.double(r[first])
  size <- as.vector(table(factor(group, levels = group[first])))
  own <- diagonal[g_set] / g_r - diag(off)[g_set] / g_r
  between <- off[g_set, g_set, drop = FALSE] / sqrt(outer(g_r, g_r))
  lumped <- between * sqrt(outer(size, size))
  diag(lumped) <- own + size * diag(between)
  c(rep(own, size - 1L),
    eigen(lumped, symmetric = TRUE, only.values = TRUE)$values)
}

# The least value of sum over plots of 1 / (r_i k_j) when the plots of the
# treatments (replications `r`) fill blocks of sizes `sizes`: the plots of
# least replication in the largest blocks.
least_block_loss <- function(r, sizes) {
  weight <- sort(rep(1 / as.double(r), r), decreasing = TRUE)
  cost <- sort(rep(1 / as.double(sizes), sizes))
  sum(weight * cost)
}

# The lower bound above of the average variance of a difference between
# treatments of `from` (or of `from` against `to`) for designs of blocks of
# sizes `sizes` and replications `r`. NA when no design of the size is
# connected, or without pairs.
pair_variance_bound <- function(r, sizes, from = seq_along(r), to = NULL) {
  v <- length(r)
  if (length(from) < (if (is.null(to)) 2L else 1L) ||
      (!is.null(to) && length(to) < 1L)) {
    return(NA_real_)
  }
  q <- sort(pmax(pair_form_values(r, from, to), 0), decreasing = TRUE)
  q <- q[-v]  # the 0 of u
  b <- length(sizes)
  free <- min(v - 1L, b - 1L)
  trace <- min(v - 1, v - max(1, least_block_loss(r, sizes)))
  fixed <- v - 1L - free
  bound <- sum(q[seq_len(fixed)])
  # One block: all factors are 1, the design without blocks.
  if (free == 0L) return(bound)
  budget <- trace - fixed
  if (budget <= 0) return(NA_real_)
  waterfill(q[fixed + seq_len(free)], budget, bound)
}

# The least sum of q_i / a_i over a_i in (0, 1] summing to at most
# `budget`, q in decreasing order: the largest q_i take a_i = 1, the rest
# sqrt(q_i) / lambda. Added to `base`.
waterfill <- function(q, budget, base = 0) {
  s <- sqrt(q)
  positive <- sum(q > 0)
  if (budget >= positive) return(base + sum(q))
  tail_sum <- rev(cumsum(rev(s)))
  for (t in 0:(positive - 1L)) {
    lambda <- tail_sum[t + 1L] / (budget - t)
    if (s[t + 1L] <= lambda) {
      return(base + sum(q[seq_len(t)]) + tail_sum[t + 1L]^2 / (budget - t))
    }
  }
  base + sum(q)
}
