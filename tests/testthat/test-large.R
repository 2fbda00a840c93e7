# Large trials: the focused sweep, the random start and the default budget
# that ends a large search at the same point on every run.

test_that("the default budget binds only large resolvable trials", {
  budget <- Trellbix:::default_budget
  ctl <- tbx_control()
  small <- budget("resolvable", 1000, 2, 200, ctl)
  expect_identical(small$max_evaluations, Inf)
  expect_identical(small$work_cap, Inf)
  large <- budget("resolvable", 1010, 2, 202, ctl)
  expect_true(is.finite(large$max_evaluations))
  expect_true(is.finite(large$work_cap))
  # The work cap leaves room for the set-up and the measurement of the
  # design, two inversions of order b, beyond the exchanges: a trial of
  # many small blocks must not spend it all before its start is measured.
  many <- budget("resolvable", 8000, 2, 4000, ctl)$work_cap
  expect_gte(many - large$work_cap, 2 * (4000^3 - 202^3))
  # A control's own smaller work cap is kept.
  expect_identical(budget("resolvable", 5000, 2, 1000,
                          tbx_control(work_cap = 10))$work_cap, 10)
  # Other layouts run to their end whatever their size.
  expect_identical(budget("plain", 5000, 2, 1000, ctl)$max_evaluations, Inf)
  expect_identical(budget("rows_within_columns", 5000, 2, 1000,
                          ctl)$max_evaluations, Inf)
  # The sweep follows the same line, unless the control names one.
  sweep_of <- Trellbix:::sweep_of
  expect_identical(sweep_of(ctl, "resolvable", 1000, 2), "full")
  expect_identical(sweep_of(ctl, "resolvable", 1001, 2), "focused")
  expect_identical(sweep_of(ctl, "plain", 5000, 2), "full")
  expect_identical(sweep_of(tbx_control(sweep = "full"), "resolvable", 5000,
                            2), "full")
  expect_identical(sweep_of(tbx_control(sweep = "focused"), "resolvable", 30,
                            2), "focused")
  expect_error(tbx_control(sweep = "fast"),
               "`sweep` must be \"auto\", \"full\" or \"focused\".",
               fixed = TRUE)
})

test_that("a small problem's default budget never binds", {
  set.seed(21)
  by_default <- tbx_resolvable(v = 30, r = 3, k = 5, searches = 2)
  set.seed(21)
  unbounded <- tbx_resolvable(v = 30, r = 3, k = 5, searches = 2,
                              max_evaluations = Inf)
  expect_identical(by_default$plots, unbounded$plots)
  expect_identical(by_default$efficiency, unbounded$efficiency)
  expect_identical(by_default$search$evaluations,
                   unbounded$search$evaluations)
  expect_false(by_default$search$default_budget)
  expect_identical(by_default$search$stop, "search completed")
})

test_that("a focused design is measured right", {
  set.seed(8)
  d <- tbx_resolvable(v = 60, r = 2, k = 6, searches = 1,
                      control = tbx_control(sweep = "focused"))
  expect_equal(unname(d$efficiency),
               unname(independent_efficiency(as.integer(d$plots$treatment),
                                             d$plots$block, 60)),
               tolerance = 1e-10)
  expect_equal(tbx_score(d), d$efficiency, tolerance = 1e-12)
  # Its single descent is no worse than a random start's design.
  set.seed(8)
  start <- c(sample.int(60), sample.int(60))
  expect_gt(d$efficiency[["d_efficiency"]],
            independent_efficiency(start, rep(1:20, each = 6), 60)[[1]])
})

test_that("a large trial searches once from a random start, reproducibly", {
  skip_on_cran()
  run <- function() {
    set.seed(30)
    tbx_resolvable(v = 1010, r = 2, k = 10, time_limit = 1e6)
  }
  a <- run()
  b <- run()
  expect_identical(a$plots, b$plots)
  expect_identical(a$search[names(a$search) != "work"],
                   b$search[names(b$search) != "work"])
  expect_identical(a$search$searches_done, 1L)
  expect_false(a$search$from_construction)
  expect_identical(a$search$construction, "alpha design")
  expect_equal(unname(a$efficiency),
               unname(independent_efficiency(as.integer(a$plots$treatment),
                                             a$plots$block, 1010)),
               tolerance = 1e-9)
  # Well above the alpha design of these sizes (A 0.65 at v = 1000).
  expect_gt(a$efficiency[["a_efficiency"]], 0.80)
})

test_that("a default budget that binds says so, and follows from the seed", {
  # The call tbx_resolvable() makes, with its default budget made small
  # enough to bind here.
  run <- function(cap, default) {
    search <- Trellbix:::search_options(NULL, 2, 10, 1e6, NULL)
    search$max_evaluations <- cap
    search$budget_default <- default
    set.seed(12)
    Trellbix:::search_layout("resolvable", Trellbix:::check_treatments(1010),
                             2L, 202L, NULL, search, tbx_control())
  }
  a <- run(20000, TRUE)
  expect_identical(a$search$stop_reason, 1L)
  expect_true(a$search$default_budget)
  expect_identical(a$search$stop, "default budget reached")
  # The cap is reached, or the next step would pass it.
  expect_lte(a$search$evaluations, 20000)
  expect_gt(a$search$evaluations, 15000)
  expect_output(print(a), "Default budget reached", fixed = TRUE)
  expect_match(paste(capture.output(summary(a)), collapse = " "),
               "follows from the seed", fixed = TRUE)
  b <- run(20000, TRUE)
  expect_identical(a$plots, b$plots)
  # The same cap given by the user is the same search, in the user's words.
  given <- run(20000, FALSE)
  expect_identical(given$plots, a$plots)
  expect_identical(given$search$stop, "evaluation cap reached")
  expect_false(given$search$default_budget)
  # And what tbx_resolvable() does with the default left NULL.
  budgeted <- Trellbix:::with_default_budget(
    "resolvable", 1010, 2L, 202L,
    Trellbix:::search_options(NULL, 2, 10, 60, NULL), tbx_control())
  expect_true(budgeted$search$budget_default)
  # A time limit given is kept; one left NULL is only a safety net.
  expect_identical(budgeted$search$time_limit, 60)
  net <- Trellbix:::with_default_budget(
    "resolvable", 1010, 2L, 202L,
    Trellbix:::search_options(NULL, 2, 10, NULL, NULL), tbx_control())
  expect_identical(net$search$time_limit, 600)
  small <- Trellbix:::with_default_budget(
    "resolvable", 30, 3L, 18L,
    Trellbix:::search_options(NULL, 2, 10, NULL, NULL), tbx_control())
  expect_identical(small$search$time_limit, 60)
  expect_false(small$search$budget_default)
  expect_identical(budgeted$search$max_evaluations,
                   Trellbix:::default_budget("resolvable", 1010, 2L, 202L,
                                             tbx_control())$max_evaluations)
})

test_that("large row-column designs have a default budget of their own", {
  budget <- Trellbix:::default_budget
  ctl <- tbx_control()
  # Up to 2000 plots no cap: every smaller call searches as it always did.
  small <- budget("row_column", 1000, 2, 2 * (25 + 40), ctl)
  expect_identical(small$max_evaluations, Inf)
  expect_identical(small$work_cap, Inf)
  large <- budget("row_column", 2000, 2, 2 * (40 + 50), ctl)
  expect_true(is.finite(large$max_evaluations))
  expect_true(is.finite(large$work_cap))
  # Room for factorising the rows and columns, which grow with the grid.
  wide <- budget("row_column", 20000, 2, 2 * (100 + 200), ctl)$work_cap
  expect_gte(wide - large$work_cap, 2 * (600^3 - 180^3))
  expect_identical(budget("row_column", 5000, 2, 300,
                          tbx_control(work_cap = 10))$work_cap, 10)
  # Unequal replication is not a row-column layout of this budget.
  expect_identical(budget("row_column", 1500, c(2, 1), 300,
                          ctl)$max_evaluations, Inf)

  set.seed(4)
  by_default <- tbx_row_column(v = 20, r = 2, rows = 4, columns = 5)
  set.seed(4)
  unbounded <- tbx_row_column(v = 20, r = 2, rows = 4, columns = 5,
                              max_evaluations = Inf, time_limit = 60)
  expect_identical(by_default$plots, unbounded$plots)
  expect_identical(by_default$search$evaluations,
                   unbounded$search$evaluations)
  expect_false(by_default$search$default_budget)
})

test_that("a row-column default budget that binds says so, reproducibly", {
  # The default budget made small enough to bind on a small grid.
  restore <- mock_binding("row_column_budget", function(v, r, b, control) {
    list(max_evaluations = 3000, work_cap = control$work_cap)
  })
  on.exit(restore())
  run <- function(...) {
    set.seed(17)
    tbx_row_column(v = 30, r = 2, rows = 5, columns = 6, searches = 1, ...)
  }
  a <- run()
  expect_true(a$search$default_budget)
  expect_identical(a$search$stop, "default budget reached")
  expect_output(print(a), "Default budget reached", fixed = TRUE)
  expect_match(paste(capture.output(summary(a)), collapse = " "),
               "follows from the seed", fixed = TRUE)
  expect_identical(run()$plots, a$plots)
  # The same cap given by the user is the same search, in the user's words.
  given <- run(max_evaluations = 3000)
  expect_identical(given$plots, a$plots)
  expect_identical(given$search$stop, "evaluation cap reached")
  expect_false(given$search$default_budget)
  # Its joint efficiency is what a projection on rows and columns gives.
  p <- a$plots
  X <- model.matrix(~ factor(row) + factor(column), p)
  T <- outer(as.integer(p$treatment), seq_len(30), "==") + 0
  C <- crossprod(T, T - qr.fitted(qr(X), T)) / 2
  e <- sort(eigen(C, symmetric = TRUE, only.values = TRUE)$values)[-1L]
  expect_equal(unname(a$efficiency), c(exp(mean(log(e))), 1 / mean(1 / e)),
               tolerance = 1e-9)
})
