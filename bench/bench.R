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
  opts <- Trellbix:::search_options(10, 2, 10, 60, Inf, Inf, 50, 1, FALSE,
                                    FALSE)
  Trellbix:::new_tbx_design(
    Trellbix:::block_engine(1L, v, r, v * r / k, NULL, opts),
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
