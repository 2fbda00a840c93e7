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
