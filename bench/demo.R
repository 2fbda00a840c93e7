# The main job: search a resolvable design for 50 treatments in 3 replicates
# of 10 blocks of 5 plots (a size with no lattice: the engine searches from
# ten random starts and then from an alpha design), and show what it found.
library(Trellbix)

set.seed(2026)
elapsed <- system.time(
  d <- tbx_resolvable(v = 50, r = 3, k = 5, searches = 10, time_limit = 30)
)[["elapsed"]]
print(d, max_blocks = 10)
cat("\n")
summary(d)
cat(sprintf("\nSearched in %.3f s.\n", elapsed))

# The same design scored afresh.
cat("\nScore of the design found:\n")
print(tbx_score(d))

# A row-by-column design: 48 treatments in 3 replicates, each a grid of 6 rows
# by 8 columns. The rows are searched first as a resolvable design (blocks of
# 8), then the columns are improved while the rows keep their efficiency.
cat("\n")
set.seed(2026)
elapsed <- system.time(
  rc <- tbx_row_column(v = 48, r = 3, rows = 6, columns = 8, searches = 5,
                       time_limit = 30)
)[["elapsed"]]
print(rc, max_replicates = 1)
cat("\n")
summary(rc)
cat(sprintf("\nSearched in %.3f s.\n", elapsed))
