# Searches spread over workers: tbx_resolvable(v = 500, r = 3, k = 20) with
# 8 searches as tasks (parallel = TRUE), on plan(sequential) and on
# plan(multisession, workers = 2), in one run. The designs must be identical
# (each task has its own stream derived from the seed); the speed-up is the
# ratio of the elapsed times. The machine's load average is printed beside
# it, since other processes compete for the same cores.
library(Trellbix)
if (!requireNamespace("future.apply", quietly = TRUE)) {
  stop("bench_parallel.R needs the future.apply package.")
}

load_average <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_character_)
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " ")
}

search <- function() {
  set.seed(2026)
  tbx_resolvable(v = 500, r = 3, k = 20, searches = 8, parallel = TRUE,
                 time_limit = Inf, randomize = FALSE)
}

timed <- function(label) {
  load_before <- load_average()
  time <- system.time(d <- search())
  elapsed <- time[["elapsed"]]
  cat(sprintf("%-24s %6.2f s (CPU of this session %5.2f s)   D %.6f  A %.6f   load before %s\n",
              label, elapsed, time[["user.self"]] + time[["sys.self"]],
              d$efficiency[["d_efficiency"]], d$efficiency[["a_efficiency"]],
              load_before))
  list(design = d, elapsed = elapsed)
}

cores <- parallel::detectCores()
cat(sprintf("Parallel searches: v = 500, r = 3, k = 20, 8 searches; %s cores, load %s\n",
            cores, load_average()))
future::plan(future::sequential)
sequential <- timed("plan(sequential)")
future::plan(future::multisession, workers = 2)
# The workers start and load the package once, before the timing, as a
# user's plan would be set up once per session.
invisible(future.apply::future_lapply(1:2, function(i) {
  loadNamespace("Trellbix")
  NULL
}))
two <- timed("plan(multisession, 2)")
# What this machine gives two workers right now: 8 tasks of plain R
# arithmetic, on the same two plans.
busy <- function(i) {
  x <- 0
  for (j in seq_len(3e6)) x <- x + j %% 7
  x
}
reference_two <- system.time(future.apply::future_lapply(1:8, busy))[["elapsed"]]
future::plan(future::sequential)
reference_one <- system.time(future.apply::future_lapply(1:8, busy))[["elapsed"]]
cat(sprintf("Reference (8 tasks of R arithmetic): %.2f s sequential, %.2f s on two workers, speed-up %.2f\n",
            reference_one, reference_two, reference_one / reference_two))
# Where the time goes on two workers: the CPU seconds each task used and the
# process that ran it. CPU seconds close to the sequential ones mean the
# tasks themselves cost no more in the workers; a wall time above half the
# sequential one then comes from other processes sharing the cores.
future::plan(future::multisession, workers = 2)
task_cpu <- function(i) {
  start <- proc.time()
  Trellbix:::engine_task(i, "resolvable", 500L, 3L, 75L, NULL,
                         Trellbix:::search_options(8, 2, 10, Inf, Inf),
                         tbx_control(), integer(), integer())
  used <- proc.time() - start
  c(pid = Sys.getpid(), cpu = used[["user.self"]] + used[["sys.self"]],
    wall = used[["elapsed"]])
}
set.seed(2026)
wall <- system.time(tasks <- do.call(rbind, future.apply::future_lapply(
  1:8, task_cpu, future.seed = TRUE, future.chunk.size = 1L)))[["elapsed"]]
by_worker <- split(as.data.frame(tasks), tasks[, "pid"])
cat(sprintf("Two workers, tasks timed inside: wall %.2f s; %s\n", wall,
            paste(vapply(by_worker, function(x) {
              sprintf("worker %d: %d tasks, %.2f s CPU in %.2f s", x$pid[1],
                      nrow(x), sum(x$cpu), sum(x$wall))
            }, character(1)), collapse = "; ")))
future::plan(future::sequential)
cat(sprintf("Same design on both plans: %s\n",
            identical(two$design$plots, sequential$design$plots) &&
              identical(two$design$efficiency, sequential$design$efficiency)))
cat(sprintf("Speed-up with two workers: %.2f (load afterwards %s)\n",
            sequential$elapsed / two$elapsed, load_average()))
