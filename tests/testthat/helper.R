# Independent computation of the efficiency factors of a block design: the
# eigenvalues of C / r on the treatment contrasts, C = rI - N' K^-1 N, from a
# plain eigen decomposition in R.
efficiency_factors <- function(treatment, block, v) {
  N <- table(factor(block), factor(treatment, levels = seq_len(v)))
  N <- matrix(as.numeric(N), nrow = nrow(N))
  r <- length(treatment) / v
  C <- r * diag(v) - t(N) %*% diag(1 / rowSums(N), nrow = nrow(N)) %*% N
  e <- sort(eigen(C / r, symmetric = TRUE, only.values = TRUE)$values)
  e[-1L]  # the zero of the all-ones vector
}

independent_efficiency <- function(treatment, block, v) {
  e <- efficiency_factors(treatment, block, v)
  if (min(e) < 1e-9) return(c(d_efficiency = NA_real_, a_efficiency = NA_real_))
  c(d_efficiency = exp(mean(log(e))), a_efficiency = 1 / mean(1 / e))
}

# Direct access to the registered routines, for the boundary's own behaviour.
engine <- function(v, r, b, searches = 1L, kicks = 2L, stall_limit = 5L,
                   max_evaluations = Inf, time_limit = Inf, debug = FALSE,
                   start = integer(), work_cap = Inf, check_interval = 50L,
                   evaluation_cost = 1, mode = 1L, column_of = integer(),
                   block_of = integer(), segment_of = integer(),
                   options = 0L) {
  .Call(Trellbix:::`_Trellbix_blocks_engine_cpp`, v, r, b, searches, kicks,
        stall_limit, max_evaluations, time_limit, debug, start, work_cap,
        check_interval, evaluation_cost, mode, column_of, block_of,
        segment_of, options)
}

score_routine <- function(v, r, b, start) {
  .Call(Trellbix:::`_Trellbix_resolvable_score_cpp`, v, r, b, start)
}

# The error an expression raises, with its call.
error_of <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}
