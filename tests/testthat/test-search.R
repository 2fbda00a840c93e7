check_reported_efficiency <- function(d) {
  expected <- independent_efficiency(d$plots$treatment, d$plots$block, d$v)
  expect_equal(d$efficiency, expected, tolerance = 1e-9)
}

expect_equireplicate <- function(d) {
  expect_true(all(tabulate(d$plots$treatment, d$v) == d$r))
}

test_that("the balanced design with v = b = 7, k = 3 is found", {
  set.seed(1)
  d <- tbx_blocks(v = 7, r = 3, k = 3, searches = 3)
  expect_s3_class(d, "tbx_design")
  expect_equal(unname(d$efficiency), c(7 / 9, 7 / 9), tolerance = 1e-12)
  check_reported_efficiency(d)
  expect_equireplicate(d)
  # Every pair of treatments meets exactly once.
  N <- table(d$plots$block, d$plots$treatment)
  concurrence <- crossprod(N)
  expect_true(all(concurrence[upper.tri(concurrence)] == 1))
  expect_equal(d$log_det, 6 * log(7 / 3), tolerance = 1e-12)
})

test_that("the 3 x 3 lattice is the optimum of its layout in plain and resolvable form", {
  # Square lattice, 3 replicates: factors 2/3 (six times) and 1 (twice).
  lattice <- c(d_efficiency = (2 / 3)^(6 / 8), a_efficiency = 8 / 11)
  set.seed(2)
  plain <- tbx_blocks(v = 9, r = 3, k = 3, searches = 2)
  expect_equal(plain$efficiency, lattice, tolerance = 1e-12)
  check_reported_efficiency(plain)
  set.seed(3)
  res <- tbx_resolvable(v = 9, r = 3, k = 3, searches = 4)
  expect_equal(res$efficiency, lattice, tolerance = 1e-12)
  check_reported_efficiency(res)
})

test_that("resolvable designs keep complete replicates", {
  set.seed(4)
  d <- tbx_resolvable(v = 20, r = 3, k = 4, searches = 2)
  expect_equireplicate(d)
  by_rep <- split(d$plots$treatment, d$plots$replicate)
  for (x in by_rep) expect_setequal(x, 1:20)
  # Blocks nest in replicates.
  expect_true(all(tapply(d$plots$replicate, d$plots$block,
                         function(x) length(unique(x))) == 1))
  check_reported_efficiency(d)
  expect_identical(d$search$stop_reason, 2L)
  expect_identical(d$search$stop, "search completed")
})

test_that("rows within columns keep every column of every replicate", {
  set.seed(5)
  start <- c(sample.int(12), sample.int(12))
  # The engine's order: the columns are where the start put them.
  d <- tbx_rows_within_columns(v = 12, r = 2, k = 4, start = start, randomize = FALSE)
  expect_equireplicate(d)
  key <- paste(d$plots$replicate, d$plots$column)
  before <- lapply(split(start, key), sort)
  after <- lapply(split(d$plots$treatment, key), sort)
  expect_identical(after, before)
  # Rows are the blocks: one plot per column.
  expect_true(all(table(d$plots$block, d$plots$column) == 1))
  check_reported_efficiency(d)
  # The default start is a random arrangement of each replicate.
  set.seed(6)
  d2 <- tbx_rows_within_columns(v = 12, r = 2, k = 4)
  expect_true(all(table(d2$plots$replicate, d2$plots$treatment) == 1))
  check_reported_efficiency(d2)
})

test_that("segmented blocks keep every segment", {
  set.seed(7)
  blocks <- rep(1:6, each = 4)
  # Segments cut across the blocks: the first two plots of each block of a
  # replicate form one segment, the last two another.
  segments <- rep(c(1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2), 2) + rep(c(0, 2), each = 12)
  start <- c(sample.int(12), sample.int(12))
  d <- tbx_segmented(v = 12, r = 2, block_of = blocks, segment_of = segments,
                     start = start, searches = 3)
  expect_equireplicate(d)
  before <- lapply(split(start, segments), sort)
  after <- lapply(split(d$plots$treatment, d$plots$segment), sort)
  expect_identical(unname(after), unname(before))
  check_reported_efficiency(d)
  expect_identical(d$search$searches_done, 3L)
})

test_that("the same seed gives the same design and leaves R's stream in the same state", {
  run <- function() {
    set.seed(99)
    d <- tbx_resolvable(v = 16, r = 3, k = 4, searches = 3)
    list(d = d, seed = .Random.seed)
  }
  a <- run()
  b <- run()
  expect_identical(a$d$plots, b$d$plots)
  expect_identical(a$d$efficiency, b$d$efficiency)
  expect_identical(a$d$search[names(a$d$search) != "work"],
                   b$d$search[names(b$d$search) != "work"])
  expect_identical(a$seed, b$seed)
  set.seed(99)
  untouched <- .Random.seed
  expect_false(identical(a$seed, untouched))
  set.seed(100)
  c <- tbx_resolvable(v = 16, r = 3, k = 4, searches = 3)
  expect_false(identical(c$plots$treatment, a$d$plots$treatment))
})

test_that("budget caps stop the search with the documented reasons", {
  # Evaluation cap inside the first pass: the design is still returned.
  set.seed(8)
  d <- tbx_resolvable(v = 30, r = 3, k = 5, max_evaluations = 500)
  expect_identical(d$search$stop_reason, 1L)
  expect_false(d$search$work_capped)
  expect_identical(d$search$stop, "evaluation cap reached")
  expect_equireplicate(d)
  check_reported_efficiency(d)
  expect_lte(d$search$evaluations, 500)

  # Fewer evaluations than a start attempt costs: no design at all.
  res <- engine(30L, 3L, 18L, max_evaluations = 50)
  expect_identical(res$stop_reason, 1L)
  expect_false(res$work_capped)
  expect_identical(res$searches_done, 1L)
  expect_true(all(is.na(res$treatments)))
  expect_true(is.na(res$d_efficiency))

  # Work cap, not strict: the step that passes the cap is recorded.
  set.seed(9)
  loose <- tbx_resolvable(v = 30, r = 3, k = 5,
                          control = tbx_control(work_cap = 2e5))
  expect_identical(loose$search$stop_reason, 1L)
  expect_true(loose$search$work_capped)
  expect_identical(loose$search$stop, "work cap reached")
  expect_gt(loose$search$work, 2e5)
  expect_equireplicate(loose)
  # Strict: a step that would pass the cap is refused before it is made.
  set.seed(9)
  strict <- tbx_resolvable(v = 30, r = 3, k = 5,
                           control = tbx_control(work_cap = 2e5, strict = TRUE))
  expect_true(strict$search$work_capped)
  expect_lte(strict$search$work, 2e5)
  expect_equireplicate(strict)
})

test_that("the time limit stops a search at a check-in and keeps its design", {
  # 90 treatments in blocks of 10 have no lattice to return at once.
  set.seed(10)
  expect_warning(
    d <- tbx_resolvable(v = 90, r = 3, k = 10, searches = 50, time_limit = 0),
    "1 of the 50 searches asked were made.*not reproducible")
  expect_identical(d$search$stop_reason, 3L)
  expect_identical(d$search$stop, "time limit reached")
  expect_false(d$search$work_capped)
  expect_equireplicate(d)
  check_reported_efficiency(d)
})

test_that("the evaluation cost prices the search but never steers it", {
  # Without a cap the price of an evaluation changes the bill, not the design.
  run <- function(cost, cap = Inf) {
    set.seed(12)
    tbx_resolvable(v = 30, r = 3, k = 5, searches = 2,
                   control = tbx_control(evaluation_cost = cost, work_cap = cap,
                                         strict = TRUE))
  }
  free <- run(0)
  priced <- run(3)
  expect_identical(priced$plots, free$plots)
  expect_identical(priced$search$evaluations, free$search$evaluations)
  expect_gt(priced$search$work, free$search$work)
  # Under one work cap, dearer evaluations end the search sooner, and the
  # strict cap holds whatever the price.
  cap <- free$search$work / 2
  cheap <- run(1, cap)
  dear <- run(50, cap)
  expect_true(cheap$search$work_capped && dear$search$work_capped)
  expect_lt(dear$search$evaluations, cheap$search$evaluations)
  expect_lte(dear$search$work, cap)
  expect_lte(cheap$search$work, cap)
})

test_that("debug mode checks every exchange at rounding level", {
  set.seed(13)
  d <- tbx_resolvable(v = 16, r = 3, k = 4, searches = 2,
                      control = tbx_control(debug = TRUE))
  expect_true(is.finite(d$search$debug_max_error))
  expect_lt(d$search$debug_max_error, 1e-9)
  set.seed(13)
  quiet <- tbx_resolvable(v = 16, r = 3, k = 4, searches = 2)
  expect_true(is.na(quiet$search$debug_max_error))
  # Debug only verifies; the search itself is the same.
  expect_identical(quiet$plots, d$plots)
  set.seed(14)
  p <- tbx_blocks(v = 10, r = 3, k = 5, searches = 2,
                  control = tbx_control(debug = TRUE))
  expect_lt(p$search$debug_max_error, 1e-9)
})

test_that("plain designs are evened out over the blocks", {
  set.seed(15)
  d <- tbx_blocks(v = 5, r = 4, b = 4, searches = 2)
  N <- table(d$plots$block, d$plots$treatment)
  spread <- apply(N, 2, function(x) max(x) - min(x))
  expect_true(all(spread <= 1))
  check_reported_efficiency(d)
  # Unequal block sizes (14 plots in 4 blocks) use the general A-efficiency.
  set.seed(16)
  u <- tbx_blocks(v = 7, r = 2, b = 4, searches = 2)
  expect_identical(as.vector(table(u$plots$block)), c(4L, 4L, 3L, 3L))
  check_reported_efficiency(u)
})

test_that("the treatment form gives correct efficiencies where it applies", {
  set.seed(17)
  d <- tbx_resolvable(v = 6, r = 4, k = 2, searches = 2,
                      control = tbx_control(treatment_form = TRUE))
  expect_true(d$search$treatment_form)
  check_reported_efficiency(d)
  off <- tbx_resolvable(v = 9, r = 3, k = 3, searches = 1,
                        control = tbx_control(treatment_form = TRUE))
  expect_false(off$search$treatment_form)  # v = b: not fewer treatments than blocks
  res <- engine(6L, 4L, 12L, mode = 0L, options = 1L)
  expect_false(res$treatment_form)  # never in plain blocks
})

test_that("the driver refuses bad calls in its documented order", {
  cases <- list(
    list(args = list(mode = -1L), msg = "`mode` must be 0, 1, 2, 3 or 4."),
    list(args = list(mode = 5L), msg = "`mode` must be 0, 1, 2, 3 or 4."),
    list(args = list(mode = 3L, options = 8L), msg = "`options` must be a whole number from 0 to 7."),
    list(args = list(mode = 3L), msg = "Crossed mode needs a `start` of one treatment per plot."),
    list(args = list(mode = 2L, column_of = 0:3),
         msg = "`column_of` must give the column of every plot."),
    list(args = list(mode = 2L, column_of = rep(0:2, 9)),
         msg = "Rows within columns needs a `start`."),
    list(args = list(mode = 2L, column_of = rep(c(0L, 0L, 1L), 9)),
         msg = "Every row must hold each column once."),
    list(args = list(mode = 4L, block_of = rep(0:8, each = 3), segment_of = rep(0:2, each = 9)),
         msg = "Segmented blocks need a `start`."),
    list(args = list(mode = 4L, block_of = rep(0:8, each = 3), segment_of = rep(0:2, each = 8)),
         msg = "`block_of` and `segment_of` must give the block and segment of every plot."),
    list(args = list(mode = 4L, block_of = c(9L, rep(0:8, each = 3)[-1]), segment_of = c(-1L, rep(0:2, each = 9)[-1])),
         msg = "`block_of` must lie in 0 .. b - 1."),
    list(args = list(mode = 1L, start = 1:26), msg = "`start` must hold one treatment per plot."),
    list(args = list(mode = 1L, check_interval = 0L), msg = "`check_interval` must be at least 1."),
    list(args = list(mode = 1L, v = 0L), msg = "`v` must be at least 1."),
    list(args = list(mode = 1L, r = -2L), msg = "`r` must be at least 1."),
    list(args = list(mode = 0L, b = 0L), msg = "`b` must be at least 1."),
    list(args = list(mode = 0L, b = 28L), msg = "`b` must not exceed the number of plots v r.")
  )
  for (mode in c(0L, 1L, 2L, 4L)) {
    for (bad in c(0L, 10L)) {
      start <- rep(1:9, 3)
      start[5] <- bad
      cases[[length(cases) + 1]] <- list(
        args = list(mode = mode, start = start, column_of = rep(0:2, 9),
                    block_of = rep(0:8, each = 3), segment_of = rep(0:2, each = 9)),
        msg = "`start` must hold treatments 1 .. v.")
    }
    start <- rep(1:9, 3)
    start[5] <- 1L
    cases[[length(cases) + 1]] <- list(
      args = list(mode = mode, start = start, column_of = rep(0:2, 9),
                  block_of = rep(0:8, each = 3), segment_of = rep(0:2, each = 9)),
      msg = "`start` must hold each treatment r times.")
  }
  for (cs in cases) {
    args <- modifyList(list(v = 9L, r = 3L, b = 9L), cs$args)
    err <- error_of(do.call(engine, args))
    expect_false(is.null(err), info = cs$msg)
    expect_identical(conditionMessage(err), cs$msg)
    expect_null(conditionCall(err))
  }
})

test_that("searches = 0 makes no search but still returns the layout", {
  res <- engine(10L, 3L, 6L, searches = 0L, mode = 0L)
  expect_identical(res$searches_done, 0L)
  expect_identical(res$stop_reason, 4L)
  expect_true(all(is.na(res$treatments)))
  expect_identical(res$blocks, rep(1:6, each = 5))
  expect_identical(res$work, 0)
  expect_length(res, 16L)
  expect_identical(names(res), c("treatments", "blocks", "log_det", "d_efficiency",
                                 "a_efficiency", "evaluations", "stop_reason",
                                 "searches_done", "refreshes", "drift_events",
                                 "repairs", "even_repairs", "work", "work_capped",
                                 "debug_max_error", "treatment_form"))
})

test_that("a search with a start makes one search from it", {
  set.seed(18)
  start <- c(sample.int(9), sample.int(9), sample.int(9))
  res <- engine(9L, 3L, 9L, searches = 5L, start = start, mode = 1L)
  expect_identical(res$searches_done, 1L)
  set.seed(18)
  d <- tbx_resolvable(v = 9, r = 3, k = 3, start = start)
  check_reported_efficiency(d)
})

test_that("an error raised inside the search's check-in ends the call cleanly", {
  # R's own elapsed-time limit fires in the interrupt check of the budget,
  # just as a user interrupt does: the call ends with R's condition.
  on.exit(setTimeLimit(), add = TRUE)
  err <- error_of({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    tbx_resolvable(v = 380, r = 3, k = 20, searches = 1000, time_limit = Inf)
  })
  setTimeLimit()
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "time limit")
  # The package still works afterwards.
  expect_equal(tbx_score(c(1, 2, 3, 3, 1, 2), v = 3, r = 2, k = 3)[[1]], 1)
})

test_that("the R functions check their arguments and name them", {
  expect_error(tbx_blocks(v = 1, r = 2, k = 1), "`v` must be a whole number of at least 2")
  expect_error(tbx_blocks(v = 6, r = 0, k = 2), "`r` must be a whole number of at least 1")
  expect_error(tbx_blocks(v = 6, r = 2, k = 5), "`k` must divide 12")
  expect_error(tbx_blocks(v = 6, r = 2, k = 2, b = 6), "exactly one of `k` and `b`")
  expect_error(tbx_resolvable(v = 6, r = 2, k = 4), "`k` must divide 6")
  expect_error(tbx_resolvable(v = 6, r = 2, k = 3, searches = 0), "`searches` must be")
  expect_error(tbx_resolvable(v = 6, r = 2, k = 3, kicks = -1), "`kicks` must be")
  expect_error(tbx_resolvable(v = 6, r = 2, k = 3, stall_limit = 1.5), "`stall_limit` must be")
  expect_error(tbx_resolvable(v = 6, r = 2, k = 3, time_limit = NA), "`time_limit` must be")
  expect_error(tbx_resolvable(v = 6, r = 2, k = 3, max_evaluations = -1), "`max_evaluations` must be")
  expect_error(tbx_control(check_interval = 0), "`check_interval` must be")
  expect_error(tbx_resolvable(v = 6, r = 2, k = 3, control = list(debug = NA)), "`debug` must be TRUE or FALSE")
  expect_error(tbx_resolvable(v = 6, r = 2, k = 3, start = rep(1:6, 2)[c(1, 1:11)]),
               "`start` must hold each treatment 2 times")
  expect_error(tbx_resolvable(v = 6, r = 2, k = 3, start = c(1:5, 1, 6, 2:6)),
               "each treatment once in every replicate")
  expect_error(tbx_blocks(v = 6, r = 2, k = 3, start = 1:5), "`start` must hold 12 whole numbers")
  expect_error(tbx_segmented(v = 4, r = 2, block_of = rep(1, 8), segment_of = rep(1, 8)),
               "at least 2 blocks")
  expect_error(tbx_segmented(v = 4, r = 2, block_of = rep(1:2, each = 4),
                             segment_of = c(1, 1, 1, 2, 2, 2, 2, 2)),
               "segments of equal size")
})

test_that("print and summary show the efficiencies and the blocks", {
  set.seed(19)
  d <- tbx_resolvable(v = 8, r = 3, k = 4, searches = 1)
  out <- capture.output(print(d))
  expect_match(out[1], "Resolvable block design: 8 treatments, 3 replicates, 6 blocks of 4")
  expect_match(out[2], sprintf("D-efficiency %.4f", d$efficiency[[1]]))
  expect_true(any(grepl("^Block 1 \\(rep 1\\)", out)))
  block1 <- d$plots$treatment[d$plots$block == 1]
  line <- out[grepl("^Block 1 ", out)]
  expect_identical(as.integer(strsplit(trimws(sub("^Block 1 \\(rep 1\\)", "", line)), " +")[[1]]),
                   block1)
  s <- capture.output(summary(d))
  expect_true(any(grepl("search completed", s)))
  expect_identical(as.data.frame(d), d$plots)
  none <- Trellbix:::new_tbx_design(engine(10L, 3L, 6L, searches = 0L, mode = 0L),
                                    "plain", 10L, 3L, 6L)
  expect_true(any(grepl("No design", capture.output(print(none)))))
})

test_that("a user interrupt ends a long search at once and R goes on", {
  skip_on_os("windows")
  skip_if(Sys.which("timeout") == "", "needs coreutils' timeout")
  # 10000 searches would take many minutes.
  out <- run_child(c(
    "set.seed(1)",
    interrupted_search(paste("tbx_resolvable(v = 500, r = 3, k = 20,",
                             "searches = 10000, time_limit = Inf)"))
  ), signal = "timeout --preserve-status -s INT 3")
  expect_interrupted_at_once(out)
})
