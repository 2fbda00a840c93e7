# The budget of a call that searches in stages: each stage gets what the
# earlier ones left of the time limit and, where they are shared, of the
# evaluation cap and the work cap.

test_that("what is left is the call's budget less what the stages spent", {
  search <- Trellbix:::search_options(3, 2, 10, 100, 1000)
  control <- tbx_control(work_cap = 500)
  budget <- Trellbix:::call_budget(search, control)
  # The clock as if the call had begun 30 seconds ago.
  budget$began <- budget$began - 30
  budget <- Trellbix:::spend_budget(budget, list(evaluations = 300,
                                                 work = 200))
  budget <- Trellbix:::spend_budget(budget, list(evaluations = 400,
                                                 work = 400))
  left <- Trellbix:::budget_left(budget)
  expect_identical(left$search$max_evaluations, 300)
  expect_identical(left$control$work_cap, 0)  # 600 spent of 500
  expect_lte(left$search$time_limit, 70)
  expect_gt(left$search$time_limit, 10)
  # Everything else is the call's.
  expect_identical(left$search[c("searches", "kicks", "stall_limit")],
                   search[c("searches", "kicks", "stall_limit")])
  expect_identical(left$control[names(control) != "work_cap"],
                   control[names(control) != "work_cap"])
  # Caps not shared: only the time runs down.
  alone <- Trellbix:::call_budget(search, control, share_caps = FALSE)
  alone$began <- alone$began - 200
  alone <- Trellbix:::spend_budget(alone, list(evaluations = 300, work = 200))
  left <- Trellbix:::budget_left(alone)
  expect_identical(left$search$time_limit, 0)
  expect_identical(left$search$max_evaluations, 1000)
  expect_identical(left$control, control)
  # Infinite limits stay infinite.
  open <- Trellbix:::call_budget(Trellbix:::search_options(1, 2, 10, Inf, Inf),
                                 tbx_control())
  left <- Trellbix:::budget_left(Trellbix:::spend_budget(
    open, list(evaluations = 1e6, work = 1e9)))
  expect_identical(c(left$search$time_limit, left$search$max_evaluations,
                     left$control$work_cap), c(Inf, Inf, Inf))
})

# Runs `expr` with the namespace function `name` wrapped so that every call
# records its arguments, by name, and its result; returns the value of `expr`
# and the calls.
with_recorded <- function(name, expr) {
  calls <- list()
  real <- get(name, envir = asNamespace("Trellbix"))
  recorder <- function() {
    args <- mget(names(formals(real)), environment())
    result <- do.call(real, args)
    calls[[length(calls) + 1L]] <<- list(args = args, result = result)
    result
  }
  formals(recorder) <- formals(real)
  restore <- mock_binding(name, recorder)
  on.exit(restore())
  value <- expr
  list(value = value, calls = calls)
}

test_that("the row searches share the caps with the column stage", {
  search <- function(cap) {
    Trellbix:::search_options(3, 2, 10, Inf, cap)
  }
  run <- function(cap, work_cap) {
    set.seed(61)
    with_recorded("rows_task", Trellbix:::search_rows_within_columns(
      list(v = 30L, names = NULL), 3L, 18L, search(cap),
      tbx_control(work_cap = work_cap)))
  }
  cap <- 1e7
  work_cap <- 1e12
  free <- run(cap, work_cap)
  rows <- free$calls
  expect_length(rows, 3L)
  row_evaluations <- vapply(rows, function(x) x$result$evaluations, 1)
  row_work <- vapply(rows, function(x) x$result$work, 1)
  # The record adds up the column stage and the row searches.
  column_evaluations <- free$value$search$evaluations - sum(row_evaluations)
  column_work <- free$value$search$work - sum(row_work)
  expect_gt(column_evaluations, 0)
  for (i in seq_along(rows)) {
    before <- seq_len(i - 1L)
    expect_equal(rows[[i]]$args$search$max_evaluations,
                 cap - column_evaluations - sum(row_evaluations[before]))
    expect_equal(rows[[i]]$args$control$work_cap,
                 work_cap - column_work - sum(row_work[before]))
  }
  # A cap that leaves the second row search 10 evaluations: it stops there,
  # and the third is not made.
  tight <- run(column_evaluations + row_evaluations[1] + 10, work_cap)
  expect_length(tight$calls, 2L)
  expect_identical(tight$calls[[1]]$result$treatments,
                   rows[[1]]$result$treatments)
  expect_equal(tight$calls[[2]]$args$search$max_evaluations, 10)
  expect_identical(tight$value$search$stop_reason, 1L)
})

test_that("the column stage leaves the rows the time to measure two designs", {
  # 30 treatments in 3 replicates of 6 rows of 5 (18 rows): measuring a
  # design of 18 rows inverts a matrix of order 18, 18^3 / 6e9 seconds, and
  # the columns stop that much short of the limit twice over.
  reserve <- 2 * 18^3 / 6e9
  columns_get <- function(time_limit) {
    set.seed(64)
    out <- suppressWarnings(with_recorded(
      "search_with_construction", Trellbix:::search_rows_within_columns(
        list(v = 30L, names = NULL), 3L, 18L,
        Trellbix:::search_options(1, 2, 10, time_limit, Inf), tbx_control())))
    expect_length(out$calls, 1L)
    out$calls[[1]]$args$search$time_limit
  }
  expect_equal(columns_get(3 * reserve), 2 * reserve, tolerance = 1e-12)
  expect_identical(columns_get(reserve / 2), 0)
  expect_identical(columns_get(Inf), Inf)
})

test_that("the search from a construction gets what the random ones left", {
  set.seed(62)
  out <- with_recorded("block_engine", tbx_resolvable(
    v = 30, r = 3, k = 5, searches = 2, max_evaluations = 1e7,
    control = tbx_control(work_cap = 1e12)))
  calls <- out$calls
  expect_length(calls, 2L)
  # The random searches first, from the engine's own starts, with the whole
  # budget; then the construction's.
  expect_null(calls[[1]]$args$start)
  expect_identical(calls[[1]]$args$search$max_evaluations, 1e7)
  expect_false(is.null(calls[[2]]$args$start))
  random <- calls[[1]]$result
  expect_equal(calls[[2]]$args$search$max_evaluations,
               1e7 - random$evaluations)
  expect_equal(calls[[2]]$args$control$work_cap, 1e12 - random$work)
  expect_lte(calls[[2]]$args$search$time_limit, 60)
  expect_identical(out$value$search$evaluations,
                   random$evaluations + calls[[2]]$result$evaluations)
})

test_that("the row-column search shares only the time with the row stage", {
  set.seed(63)
  out <- with_recorded("row_column_engine", tbx_row_column(
    v = 12, r = 2, rows = 3, columns = 4, searches = 1,
    max_evaluations = 5000, control = tbx_control(work_cap = 1e9)))
  expect_length(out$calls, 1L)
  args <- out$calls[[1]]$args
  # Each of the two searches has the whole of both caps.
  expect_identical(args$search$max_evaluations, 5000)
  expect_identical(args$control$work_cap, 1e9)
  expect_lte(args$search$time_limit, 60)
  expect_gt(args$search$time_limit, 0)
})

test_that("a cap reached before any design is measured warns, naming the cap", {
  blocks <- rep(1:4, each = 4)
  segments <- rep(1:2, each = 8)
  start <- c(1:12, 5, 9, 1, 12, 3, 7, 10, 2, 8, 11, 4, 6)
  # Every search function, plain and staged: the call, the cap it names and
  # whether the result holds a design that could not be measured.
  cases <- list(
    list(quote(tbx_blocks(12, 2, k = 4, max_evaluations = 1)), "max_evaluations"),
    list(quote(tbx_blocks(12, 2, k = 4, control = tbx_control(work_cap = 1))),
         "work_cap"),
    list(quote(tbx_resolvable(12, 2, k = 4, control = tbx_control(work_cap = 10))),
         "work_cap"),
    list(quote(tbx_resolvable(12, 2, k = 4, start = start, max_evaluations = 1)),
         "max_evaluations"),
    list(quote(tbx_rows_within_columns(12, 2, k = 4,
                                       control = tbx_control(work_cap = 1))),
         "work_cap"),
    list(quote(tbx_rows_within_columns(12, 2, k = 4, start = start,
                                       control = tbx_control(work_cap = 1))),
         "work_cap"),
    list(quote(tbx_segmented(8, 2, blocks, segments, max_evaluations = 1)),
         "max_evaluations"),
    # A singular start whose repair the cap cuts short.
    list(quote(tbx_row_column(12, 2, 3, 4, start = c(1:12, 1:12),
                              control = tbx_control(work_cap = 0))),
         "work_cap"))
  if (requireNamespace("future.apply", quietly = TRUE)) {
    cases <- c(cases, list(list(quote(tbx_blocks(12, 2, k = 4, max_evaluations = 1,
                                                 parallel = TRUE)),
                                "max_evaluations")))
  }
  for (cs in cases) {
    set.seed(3)
    out <- collect_warnings(eval(cs[[1]]))
    info <- deparse(cs[[1]])
    # One warning for the call, whatever its stages.
    expect_length(out$warnings, 1L)
    if (length(out$warnings) != 1L) {
      fail(info)
      next
    }
    w <- out$warnings[[1]]
    expect_s3_class(w, "trellbix_budget_warning")
    expect_false(inherits(w, "tbx_time_limit"), info = info)
    expect_null(conditionCall(w))
    expect_match(conditionMessage(w), sprintf("Raise %s`%s`",
                                              if (cs[[2]] == "work_cap") "the " else "",
                                              cs[[2]]), fixed = TRUE, info = info)
    cap <- if (cs[[2]] == "work_cap") "work cap" else "evaluation cap"
    expect_match(conditionMessage(w), paste("The", cap, "was reached before"),
                 fixed = TRUE, info = info)
    expect_true(all(is.na(out$value$efficiency)), info = info)
    expect_identical(out$value$search$stop, paste(cap, "reached"), info = info)
    # The sentence tells a result without a design from an unmeasured one.
    has_none <- all(is.na(out$value$plots$treatment))
    expect_identical(grepl("the result holds none", conditionMessage(w)),
                     has_none, info = info)
  }
  # A cap that stops a search after its design was measured is the result
  # asked for: reproducible, and given without a word.
  set.seed(1)
  out <- collect_warnings(tbx_resolvable(v = 30, r = 3, k = 5,
                                         control = tbx_control(work_cap = 2e5)))
  expect_identical(out$value$search$stop, "work cap reached")
  expect_false(anyNA(out$value$efficiency))
  expect_length(out$warnings, 0L)
  set.seed(1)
  out <- collect_warnings(tbx_row_column(12, 2, 3, 4, start = start,
                                         max_evaluations = 0))
  expect_identical(out$value$search$stop, "evaluation cap reached")
  expect_false(anyNA(out$value$efficiency))
  expect_length(out$warnings, 0L)
})

test_that("a time limit already passed ends a large row-column call with its start", {
  # Orders of about 900: the row-column engine polls the time before each of
  # its refreshes, so a limit of 0 skips its set-up and search, and the
  # design of the row stage comes back, scored where the grace allows.
  set.seed(31)
  w <- tryCatch(tbx_row_column(v = 600, r = 3, rows = 300, columns = 2,
                               time_limit = 0, randomize = FALSE),
                warning = function(w) w)
  expect_s3_class(w, "tbx_time_limit")
  expect_s3_class(w, "trellbix_budget_warning")
  set.seed(31)
  d <- suppressWarnings(tbx_row_column(v = 600, r = 3, rows = 300,
                                       columns = 2, time_limit = 0,
                                       randomize = FALSE))
  expect_identical(d$search$stop_reason, 3L)
  expect_identical(d$search$evaluations, 0)
  expect_identical(d$stages$repair, "stopped by the budget")
  treatment <- as.integer(d$plots$treatment)
  for (q in 1:3) {
    expect_setequal(treatment[d$plots$replicate == q], 1:600)
  }
  row <- paste(d$plots$replicate, d$plots$row)
  if (!anyNA(d$row_efficiency)) {
    expect_equal(unname(d$row_efficiency),
                 unname(independent_efficiency(treatment, row, 600)),
                 tolerance = 1e-8)
  }
})
