# Large resolvable trials (r = 2, blocks of 10) with the default arguments:
# the large-trial search (one focused descent from a random start under the
# default budget) beside the search the defaults made before (the full sweep
# with its kicks from the alpha design, no cap, the time limit of 60 s), in
# one run. For each: seconds to the return and CPU seconds of the process
# (on a machine shared with other work the wall-clock time stretches with
# the load), peak memory of the process, D- and A-efficiency, evaluations,
# how the search ended; and the alpha design's own efficiencies. Each call
# runs in a child R process so that its peak memory is its own.
# TRELLBIX_BENCH_LARGE_V="1000 3000" runs only those sizes.
#
# On the 2-core machine shared with four other builds and test runs (load
# average 10), seconds to the return (CPU seconds), peak memory, D, A:
#   v      path    seconds (CPU)  memory  D         A         how it ended
#   10000  large   301 (68.9)     250 MB  0.861164  0.800811  default budget
#   10000  before   64 (11.7)     403 MB  NA        NA        time limit
# (the alpha design: D 0.849655, A 0.193071). Before, the time limit ended
# the search before its design could even be measured; the large-trial
# search ends at its default budget, the same design on every run. At that
# load a CPU second costs about three of an idle machine (the full search
# of v = 1000 took 16 CPU seconds against 5.3 idle).
#
# The focused sweep scoring a plot's partners ahead (same designs, same
# evaluations), against the sweep that scored them one by one, side by side
# with the defaults and seed 1 (load average 1 to 3), CPU seconds of the
# process:
#   v      one by one  ahead  D         A         evaluations  how it ended
#   3000   42.7        16.2   0.861759  0.802710  1.25e8       completed
#   10000  52.8        52.8   0.861168  0.800838  1.76e6       default budget
# The same pair on an idle machine (load average below 1), the parent
# build installed beside this one and run in turns: v = 3000 28.1 and
# 18.4 CPU seconds; v = 10000 49.3 / 45.5 before and 49.6 / 44.7 after
# (256 MB), the same design and evaluations every time.
# On the idle machine the next morning (load average below 1, one run at a
# time, the same build): v = 3000 11.7 CPU seconds twice (12.1 s to the
# return of the process, 81 MB), v = 10000 42.6 CPU seconds (43.5 s, 256 MB),
# the same designs as above; the side-by-side runs before had shared the
# processors' caches with each other.
# At v = 3000 the scoring now takes 64% of the time, the scan around it
# 18%, the updates of accepted exchanges 7% and the drift checks 5%; at
# v = 10000 the budget is spent on the updates (b = 2000), which scoring
# ahead does not touch.

sizes <- as.integer(strsplit(Sys.getenv("TRELLBIX_BENCH_LARGE_V",
                                        "1000 3000 10000"), " ")[[1]])
library(Trellbix)

case_code <- function(v, path) {
  call <- if (path == "large") {
    sprintf("tbx_resolvable(v = %d, r = 2, k = 10)", v)
  } else {
    sprintf(paste("tbx_resolvable(v = %d, r = 2, k = 10, max_evaluations =",
                  "Inf, control = tbx_control(sweep = \"full\"))"), v)
  }
  sprintf(paste0(
    "suppressMessages(library(Trellbix)); set.seed(1); ",
    "t <- system.time(d <- suppressWarnings(%s)); ",
    "cat(sprintf('%%.1f %%.1f %%.6f %%.6f %%.0f %%s', t[['elapsed']], ",
    "t[['user.self']] + t[['sys.self']], d$efficiency[[1]], ",
    "d$efficiency[[2]], d$search$evaluations, ",
    "gsub(' ', '_', d$search$stop)))"), call)
}

run_case <- function(v, path) {
  out <- tempfile()
  mem <- tempfile()
  status <- system2("/usr/bin/time", c("-f", "%M", "-o", mem, "Rscript", "-e",
                                       shQuote(case_code(v, path))),
                    stdout = out, stderr = FALSE,
                    env = paste0("R_LIBS=", Sys.getenv("R_LIBS")))
  fields <- strsplit(readLines(out, warn = FALSE), " ")[[1]]
  peak_mb <- as.numeric(tail(readLines(mem, warn = FALSE), 1)) / 1024
  data.frame(v = v, path = path, seconds = as.numeric(fields[1]),
             cpu = as.numeric(fields[2]), memory_mb = round(peak_mb),
             d = as.numeric(fields[3]), a = as.numeric(fields[4]),
             evaluations = as.numeric(fields[5]), stop = fields[6])
}

rows <- list()
for (v in sizes) {
  b <- 2L * v %/% 10L
  alpha <- Trellbix:::score_blocks(v, 2L, b, Trellbix:::construct_alpha(v, 2L, 10L))
  cat(sprintf("v = %d: alpha design D %.6f A %.6f\n", v, alpha[[1]],
              alpha[[2]]))
  for (path in c("large", "before")) {
    row <- run_case(v, path)
    row$alpha_a <- alpha[[2]]
    print(row, row.names = FALSE)
    rows[[length(rows) + 1L]] <- row
  }
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
