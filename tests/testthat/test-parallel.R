# Searches as future tasks (parallel = TRUE).

# The four search functions with parallel = TRUE, on problems with no
# construction (so every search is a task) and small enough to run at once,
# and a resolvable one whose construction's search is a task too.
parallel_calls <- list(
  plain = function() tbx_blocks(v = 15, r = 3, k = 5, searches = 3,
                                parallel = TRUE),
  resolvable = function() tbx_resolvable(v = 30, r = 3, k = 6, searches = 3,
                                         parallel = TRUE),
  rows_columns = function() tbx_rows_within_columns(v = 20, r = 3, k = 4,
                                                    searches = 3, parallel = TRUE),
  # A rectangular lattice: three random tasks and one from the construction.
  constructed = function() tbx_resolvable(v = 30, r = 2, k = 5, searches = 3,
                                          parallel = TRUE),
  segmented = function() {
    tbx_segmented(v = 12, r = 2, block_of = rep(1:6, each = 4),
                  segment_of = rep(c(1, 1, 2, 2), 6) + rep(c(0, 2), each = 12),
                  searches = 3, parallel = TRUE)
  }
)

# Every result of the calls, and the state of R's generator after each.
run_all <- function(seed) {
  lapply(parallel_calls, function(make) {
    set.seed(seed)
    d <- make()
    list(design = d, after = .Random.seed)
  })
}

test_that("the same seed gives the same designs on every plan", {
  skip_if_not_installed("future.apply")
  skip_on_cran()
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  future::plan(future::sequential)
  sequential <- run_all(70)
  # The workers are other R sessions: they load the package from the
  # libraries of this one (multisession passes .libPaths() to them).
  future::plan(future::multisession, workers = 2)
  two_workers <- run_all(70)
  for (name in names(parallel_calls)) {
    expect_identical(two_workers[[name]], sequential[[name]], info = name)
    d <- sequential[[name]]$design
    expect_identical(d$search$searches_done,
                     switch(name, rows_columns = 6L, constructed = 4L, 3L),
                     info = name)
    expect_equal(d$efficiency,
                 independent_efficiency(d$plots$treatment, d$plots$block, d$v),
                 tolerance = 1e-9, info = name)
  }
  # Another seed, another design: the tasks' streams come from the seed.
  future::plan(future::sequential)
  other <- run_all(71)
  expect_false(identical(other$resolvable$design$plots,
                         sequential$resolvable$design$plots))
})

test_that("a cluster of PSOCK workers gives the designs of a sequential plan", {
  skip_if_not_installed("future.apply")
  skip_on_cran()
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  future::plan(future::sequential)
  sequential <- run_all(72)
  # Two PSOCK workers on this machine, started as those of a cluster of
  # machines are (one R session each, reached over a socket): each loads the
  # package from the libraries of this session, passed on as its library
  # path, as a cluster of machines needs it installed where their R finds it.
  pids <- tryCatch({
    future::plan(future::cluster, workers = 2L, rscript_libs = .libPaths())
    future.apply::future_sapply(1:4, function(i) Sys.getpid(),
                                future.chunk.size = 1L)
  }, error = function(e) NULL)
  skip_if(is.null(pids), "no PSOCK workers can be started here")
  # The tasks run on the workers, not in this session.
  expect_false(Sys.getpid() %in% pids)
  clustered <- run_all(72)
  for (name in names(parallel_calls)) {
    expect_identical(clustered[[name]], sequential[[name]], info = name)
  }
})

test_that("parallel = FALSE is one call of the engine with all the searches", {
  set.seed(72)
  d <- tbx_resolvable(v = 30, r = 3, k = 6, searches = 3, randomize = FALSE)
  set.seed(72)
  direct <- engine(30L, 3L, 15L, searches = 3L, kicks = 2L, stall_limit = 10L,
                   time_limit = 60, mode = 1L)
  expect_identical(d$plots$treatment, direct$treatments)
  expect_identical(d$search$evaluations, direct$evaluations)
  expect_identical(d$search$searches_done, 3L)
})

test_that("the best task is kept and the record adds up the tasks", {
  skip_if_not_installed("future.apply")
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  future::plan(future::sequential)
  # Four tasks with known results: task 2 and task 4 tie on D; task 2 wins
  # on A; task 3 is better on A but worse on D; task 4 hit the work cap.
  scores <- list(c(0.70, 0.60), c(0.75, 0.65), c(0.74, 0.70), c(0.75, 0.65))
  stops <- c(2L, 2L, 2L, 1L)
  fake_task <- function(task, layout, v, r, b, ...) {
    list(treatments = rep(task, v * r), blocks = rep(seq_len(b), each = v * r / b),
         log_det = as.double(task), d_efficiency = scores[[task]][1],
         a_efficiency = scores[[task]][2], evaluations = 10 * task,
         stop_reason = stops[task], searches_done = 1L, refreshes = task,
         drift_events = 0, repairs = 1, even_repairs = 0L, work = 100 * task,
         work_capped = task == 4L, debug_max_error = NA_real_,
         treatment_form = FALSE)
  }
  restore <- mock_binding("engine_task", fake_task)
  on.exit(restore(), add = TRUE)
  set.seed(73)
  d <- tbx_segmented(v = 4, r = 2, block_of = rep(1:2, each = 4),
                     segment_of = rep(1:2, each = 4), searches = 4,
                     parallel = TRUE, randomize = FALSE)
  expect_identical(d$log_det, 2)
  expect_identical(d$search$evaluations, 100)
  expect_identical(d$search$work, 1000)
  expect_identical(d$search$refreshes, 10)
  expect_identical(d$search$repairs, 4)
  expect_identical(d$search$searches_done, 4L)
  expect_identical(d$search$stop_reason, 1L)
  expect_identical(d$search$stop, "work cap reached")
})

test_that("an error in a task reaches the caller as that error", {
  skip_if_not_installed("future.apply")
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  future::plan(future::sequential)
  failing_task <- function(task, ...) {
    if (task == 2L) {
      stop(structure(class = c("tbx_test_failure", "error", "condition"),
                     list(message = "task 2 failed", call = NULL)))
    }
    list()
  }
  restore <- mock_binding("engine_task", failing_task)
  on.exit(restore(), add = TRUE)
  set.seed(74)
  expect_error(tbx_resolvable(v = 30, r = 3, k = 6, searches = 3,
                              parallel = TRUE),
               "task 2 failed", class = "tbx_test_failure")
  # Through other R sessions too: the runner relays the task's error.
  skip_on_cran()
  future::plan(future::multisession, workers = 2)
  fail_second <- function(task) if (task == 2L) stop("task 2 failed") else task
  expect_error(Trellbix:::run_tasks(3L, fail_second), "task 2 failed")
  expect_identical(Trellbix:::run_tasks(3L, function(task) task * 2L),
                   list(2L, 4L, 6L))
})

test_that("an optimal construction needs no task; another is one more task", {
  skip_if_not_installed("future.apply")
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  future::plan(future::sequential)
  # An optimal square lattice is returned without any task.
  set.seed(75)
  lattice <- tbx_resolvable(v = 64, r = 4, k = 8, parallel = TRUE)
  expect_true(lattice$search$constructed)
  expect_identical(lattice$search$searches_done, 0L)
  # A rectangular lattice (v = 30 = 6 x 5, blocks of 5) is not optimal: the
  # random tasks and the one from the construction run, and the result is
  # never worse than the construction.
  set.seed(76)
  d <- tbx_resolvable(v = 30, r = 2, k = 5, searches = 3, parallel = TRUE)
  expect_identical(d$search$construction, "rectangular lattice")
  expect_identical(d$search$searches_done, 4L)
  built <- Trellbix:::construct_lattice(30, 2, 5)
  floor <- independent_efficiency(built, rep(1:12, each = 5), 30)
  expect_gte(d$efficiency[["d_efficiency"]], floor[["d_efficiency"]] - 1e-12)
})

test_that("`parallel` is checked before any search", {
  expect_error(tbx_blocks(v = 7, r = 3, k = 3, parallel = NA),
               "`parallel` must be TRUE or FALSE.", fixed = TRUE)
  restore <- mock_binding("has_future_apply", function() FALSE)
  on.exit(restore(), add = TRUE)
  set.seed(77)
  before <- .Random.seed
  expect_error(tbx_resolvable(v = 12, r = 2, k = 4, parallel = TRUE),
               "`parallel = TRUE` needs the future.apply package", fixed = TRUE)
  expect_identical(.Random.seed, before)
})
