# Speed of the block search on standard problems. For each: seconds,
# evaluations, evaluations per second, final D- and A-efficiency.
library(Trellbix)

run <- function(label, f) {
  set.seed(1)
  t <- system.time(d <- f())[["elapsed"]]
  data.frame(problem = label, seconds = round(t, 3),
             evaluations = d$search$evaluations,
             evals_per_sec = round(d$search$evaluations / t),
             d_eff = round(d$efficiency[[1]], 5),
             a_eff = round(d$efficiency[[2]], 5),
             stop = d$search$stop)
}

cat("Standard problems\n")
standard <- rbind(
  run("resolvable v=100 r=3 k=10", function()
    tbx_resolvable(v = 100, r = 3, k = 10, searches = 5)),
  run("resolvable v=500 r=3 k=20", function()
    tbx_resolvable(v = 500, r = 3, k = 20, searches = 1, time_limit = 60)),
  run("plain v=30 r=4 b=20 (k=6)", function()
    tbx_blocks(v = 30, r = 4, k = 6, searches = 10))
)
print(standard, row.names = FALSE)

# The cached sweep prices an exchange in O(r), whatever v and b: evaluations
# per second should stay roughly flat as v grows (applied exchanges and
# refreshes, which do grow with b, are a small share of the time).
cat("\nSweep rate against v (resolvable, r = 3, k = 10)\n")
sweep <- rbind(
  run("v=100", function() tbx_resolvable(v = 100, r = 3, k = 10, searches = 20,
                                         stall_limit = 3, kicks = 1)),
  run("v=500", function() tbx_resolvable(v = 500, r = 3, k = 10, searches = 2,
                                         stall_limit = 3, kicks = 1)),
  run("v=2000", function() tbx_resolvable(v = 2000, r = 3, k = 10, searches = 1,
                                          stall_limit = 2, kicks = 1,
                                          time_limit = 120))
)
print(sweep, row.names = FALSE)

# Lattice sizes: the construction reaches the bound and is returned without a
# search; beside it, the ten random-start searches that ran before it existed
# (the engine called directly), for comparison.
cat("\nLattice sizes: constructed against searched\n")
random_searches <- function(v, r, k) {
  search <- Trellbix:::search_options(10, 2, 10, 60, Inf)
  Trellbix:::new_tbx_design(
    Trellbix:::block_engine("resolvable", v, r, v * r / k, NULL, search,
                            tbx_control()),
    "resolvable", v, r, v * r / k)
}
lattice_row <- function(label, f, v, r, k) {
  set.seed(1)
  t <- system.time(d <- f())[["elapsed"]]
  bound <- tbx_bound(v, r, k)
  data.frame(problem = label, seconds = round(t, 3),
             evaluations = d$search$evaluations,
             d_eff = round(d$efficiency[[1]], 5),
             a_eff = round(d$efficiency[[2]], 5),
             d_bound = round(bound[[1]], 5), a_bound = round(bound[[2]], 5),
             stop = d$search$stop)
}
lattices <- rbind(
  lattice_row("v=64 r=4 k=8 tbx_resolvable", function()
    tbx_resolvable(v = 64, r = 4, k = 8), 64, 4, 8),
  lattice_row("v=64 r=4 k=8 random searches", function()
    random_searches(64, 4, 8), 64, 4, 8),
  lattice_row("v=81 r=4 k=9 tbx_resolvable", function()
    tbx_resolvable(v = 81, r = 4, k = 9), 81, 4, 9),
  lattice_row("v=81 r=4 k=9 random searches", function()
    random_searches(81, 4, 9), 81, 4, 9),
  lattice_row("v=72 r=4 k=8 (rectangular)", function()
    tbx_resolvable(v = 72, r = 4, k = 8), 72, 4, 8)
)
print(lattices, row.names = FALSE)

# Row-by-column designs: the rows are searched first as a resolvable design
# (blocks of `columns` plots, which for the nested layout are the rows of the
# grid), then the crossed search improves the columns from that start while
# keeping the rows at least as good. Seconds and evaluations are those of the
# crossed search; the efficiencies of the start come from R's eigen().
blocked_efficiency <- function(treatment, factors, v) {
  r <- length(treatment) / v
  S <- diag(v)
  for (f in factors) {
    N <- unclass(table(factor(f), factor(treatment, levels = seq_len(v))))
    S <- S - t(N) %*% diag(1 / rowSums(N), nrow = nrow(N)) %*% N / r
  }
  H <- contr.helmert(v)
  H <- sweep(H, 2L, sqrt(colSums(H^2)), "/")
  e <- eigen(t(H) %*% S %*% H, symmetric = TRUE, only.values = TRUE)$values
  if (min(e) < 1e-9) return(c(d = NA_real_, a = NA_real_))
  c(d = exp(mean(log(e))), a = 1 / mean(1 / e))
}

run_crossed <- function(v, r, rows, columns, searches, time_limit = 120) {
  set.seed(1)
  row_seconds <- system.time(
    rows_design <- tbx_resolvable(v = v, r = r, k = columns,
                                  searches = searches, randomize = FALSE)
  )[["elapsed"]]
  start <- rows_design$plots$treatment
  row_of <- rep(seq_len(r * rows), each = columns)
  column_of <- rep(seq_len(r) - 1L, each = v) * columns +
    rep(seq_len(columns), times = r * rows)
  start_rows <- blocked_efficiency(start, list(row_of), v)
  start_joint <- blocked_efficiency(start, list(row_of, column_of), v)
  t <- system.time(
    d <- tbx_row_column(v = v, r = r, rows = rows, columns = columns,
                        start = start, time_limit = time_limit,
                        randomize = FALSE)
  )[["elapsed"]]
  data.frame(problem = sprintf("v=%d r=%d %dx%d", v, r, rows, columns),
             row_search_s = round(row_seconds, 3),
             seconds = round(t, 3),
             evaluations = d$search$evaluations,
             evals_per_sec = round(d$search$evaluations / t),
             start_row_d = round(start_rows[["d"]], 5),
             start_row_a = round(start_rows[["a"]], 5),
             start_joint_d = round(start_joint[["d"]], 5),
             start_joint_a = round(start_joint[["a"]], 5),
             row_d = round(d$row_efficiency[[1]], 5),
             row_a = round(d$row_efficiency[[2]], 5),
             joint_d = round(d$efficiency[[1]], 5),
             joint_a = round(d$efficiency[[2]], 5),
             stop = d$search$stop)
}

cat("\nRow-by-column designs (rows first, then the crossed search)\n")
crossed <- rbind(
  run_crossed(48, 3, 6, 8, searches = 5),
  run_crossed(200, 2, 10, 20, searches = 2),
  run_crossed(500, 2, 20, 25, searches = 1)
)
print(crossed, row.names = FALSE)
