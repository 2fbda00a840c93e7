# What the progress bar costs: the v = 500 resolvable search (r = 3, blocks
# of 20; 8 random searches and one from the alpha design, on one bar), and a
# row-column search (v = 400, 2 replicates of 20 x 20: its row searches and
# its whole search on one bar), each with the bar forced on and with it off, in one process, the runs
# interleaved so that a drift of the machine's speed hits both alike. The
# bar is drawn as in an interactive session (redrawn every 200 ms, shown from
# the start); its lines go to a null device. Same seed for every run, so
# each run does the same work, and the designs must come out identical.
# On a machine shared with other work the wall-clock times scatter; the CPU
# seconds of the process, and the fastest runs, are the steadier measures.
library(Trellbix)

runs <- 5L
cli:::cli_tick_set(tick_time = 200)  # cli's interactive redraw interval
options(cli.progress_show_after = 0)
null <- file(nullfile(), open = "w")

# The time spent in cli's R code (the redraws and the closing of the bar),
# summed over a run: the part of the bar's cost that the noise of a shared
# machine cannot hide. The check-ins between redraws cost two comparisons.
in_cli <- new.env()
in_cli$seconds <- 0
in_cli$calls <- 0L
cli_ns <- asNamespace("cli")
for (name in c("progress_c_update", "progress_c_done")) local({
  original <- get(name, cli_ns)
  timed <- function(...) {
    t0 <- proc.time()[["elapsed"]]
    on.exit({
      in_cli$seconds <- in_cli$seconds + proc.time()[["elapsed"]] - t0
      in_cli$calls <- in_cli$calls + 1L
    })
    original(...)
  }
  unlockBinding(name, cli_ns)
  assign(name, timed, envir = cli_ns)
  lockBinding(name, cli_ns)
})

search <- function(shown) {
  options(tbx.progress = if (shown) "always" else FALSE)
  set.seed(1)
  sink(null, type = "message")
  on.exit(sink(type = "message"))
  t <- system.time(d <- tbx_resolvable(v = 500, r = 3, k = 20, searches = 8,
                                       time_limit = Inf))
  list(seconds = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]],
       design = d)

}

invisible(search(FALSE))  # warm-up
in_cli$seconds <- 0
in_cli$calls <- 0L
seconds <- list(on = numeric(), off = numeric())
cpu <- list(on = numeric(), off = numeric())
designs <- list()
for (i in seq_len(runs)) {
  for (mode in if (i %% 2L == 1L) c("on", "off") else c("off", "on")) {
    res <- search(mode == "on")
    seconds[[mode]] <- c(seconds[[mode]], res$seconds)
    cpu[[mode]] <- c(cpu[[mode]], res$cpu)
    designs[[mode]] <- res$design
  }
}
close(null)

cat("Progress bar on the resolvable search v=500 r=3 k=20, 8 searches,",
    runs, "runs each\n")
table <- data.frame(
  bar = c("forced on", "off"),
  median_s = round(c(median(seconds$on), median(seconds$off)), 3),
  min_s = round(c(min(seconds$on), min(seconds$off)), 3),
  max_s = round(c(max(seconds$on), max(seconds$off)), 3),
  median_cpu_s = round(c(median(cpu$on), median(cpu$off)), 3),
  min_cpu_s = round(c(min(cpu$on), min(cpu$off)), 3),
  evaluations = c(designs$on$search$evaluations, designs$off$search$evaluations))
print(table, row.names = FALSE)
cat(sprintf("median difference (on - off): %+.3f s (%+.2f%%)\n",
            median(seconds$on) - median(seconds$off),
            100 * (median(seconds$on) / median(seconds$off) - 1)))
cat(sprintf("CPU seconds, median difference: %+.3f s (%+.2f%%); of the fastest runs: %+.3f s (%+.2f%%)\n",
            median(cpu$on) - median(cpu$off),
            100 * (median(cpu$on) / median(cpu$off) - 1),
            min(cpu$on) - min(cpu$off),
            100 * (min(cpu$on) / min(cpu$off) - 1)))
cat(sprintf(paste("time in cli's redraws and closing: %.3f s per run (%d calls",
                  "per run), %.2f%% of the median run with the bar off\n"),
            in_cli$seconds / runs, in_cli$calls %/% runs,
            100 * in_cli$seconds / runs / median(seconds$off)))
cat("identical designs and records:", identical(designs$on, designs$off), "\n")

# The row-column search: the bar drawn through its row searches and its
# whole search, the counters of the engine the same.
row_column <- function(shown) {
  options(tbx.progress = if (shown) "always" else FALSE)
  set.seed(1)
  sink(null_rc, type = "message")
  on.exit(sink(type = "message"))
  t <- system.time(d <- tbx_row_column(v = 400, r = 2, rows = 20,
                                       columns = 20, time_limit = Inf))
  d$record <- d$record[!grepl("seconds", names(d$record))]  # the clock's
  list(seconds = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]],
       design = d)
}
null_rc <- file(nullfile(), open = "w")
rc <- list(on = numeric(), off = numeric())
rc_designs <- list()
for (i in seq_len(3L)) {
  for (mode in if (i %% 2L == 1L) c("on", "off") else c("off", "on")) {
    res <- row_column(mode == "on")
    rc[[mode]] <- c(rc[[mode]], res$cpu)
    rc_designs[[mode]] <- res$design
  }
}
close(null_rc)
cat("\nRow-column search v=400 r=2 20 x 20, 3 runs each: median CPU seconds",
    sprintf("on %.3f, off %.3f (%+.2f%%)\n", median(rc$on), median(rc$off),
            100 * (median(rc$on) / median(rc$off) - 1)))
cat("identical row-column designs and records:",
    identical(rc_designs$on, rc_designs$off), "\n")
