# The efficiency of the columns of a rows-within-columns design, each column
# of each replicate a block, from the eigenvalues of helper.R.
independent_columns <- function(d) {
  independent_efficiency(d$plots$treatment,
                         paste(d$plots$replicate, d$plots$column), d$v)
}

test_that("rows and columns are both reported and match an independent computation", {
  set.seed(59)
  random_start <- as.vector(replicate(3, sample.int(12)))
  cases <- list(
    list(v = 12, r = 2, k = 4, start = NULL),
    list(v = 20, r = 3, k = 4, start = NULL),
    list(v = 12, r = 3, k = 3, start = random_start)
  )
  for (case in cases) {
    set.seed(60)
    d <- tbx_rows_within_columns(v = case$v, r = case$r, k = case$k,
                                 start = case$start, searches = 2)
    info <- sprintf("v = %d, r = %d, k = %d", case$v, case$r, case$k)
    expect_equal(d$efficiency,
                 independent_efficiency(d$plots$treatment, d$plots$block, d$v),
                 tolerance = 1e-9, info = info)
    expect_equal(d$column_efficiency, independent_columns(d), tolerance = 1e-9,
                 info = info)
    # The columns' bound: resolvable blocks of v / k plots, k of them in a
    # replicate; never above the trace bound, factors 1 - (k - 1) / m on
    # m = r (k - 1) contrasts and 1 on the rest.
    m <- min(case$v - 1, case$r * (case$k - 1))
    e <- 1 - (case$k - 1) / m
    expect_equal(unname(d$column_bound),
                 unname(tbx_bound(case$v, case$r, case$v / case$k)),
                 tolerance = 1e-12, info = info)
    expect_lte(d$column_bound[["a_efficiency"]],
               (case$v - 1) / ((case$v - 1 - m) + m / e) + 1e-12)
    expect_true(all(d$column_efficiency <= d$column_bound + 1e-12), info = info)
  }
  # A design made without them (by hand) gets them when shown.
  hand <- hand_design(c(1, 2, 3, 4, 1, 3, 2, 4), rep(1:4, each = 2),
                      "rows_within_columns", 4, 2, column = rep(1:2, 4))
  columns <- independent_columns(hand)
  expect_output(print(hand), sprintf("Columns: D-efficiency %.4f (bound 0.6300), A-efficiency %.4f",
                                     columns[[1]], columns[[2]]), fixed = TRUE)
  set.seed(61)
  expect_output(print(tbx_rows_within_columns(v = 12, r = 2, k = 4, searches = 2)),
                "Rows: +D-efficiency [0-9.]+ \\(bound [0-9.]+\\).*\nColumns: D-efficiency")
})

test_that("v = 36, r = 3, k = 6 gets optimal columns and rows beyond a random start's", {
  # Columns of 6 plots of a 6 x 6 grid: the square lattice, whose efficiency
  # factors are 2/3 on 15 contrasts and 1 on 20.
  lattice <- c(d_efficiency = (2 / 3)^(15 / 35), a_efficiency = 35 / (20 + 15 * 1.5))
  set.seed(62)
  d <- tbx_rows_within_columns(v = 36, r = 3, k = 6)
  expect_equal(independent_columns(d), lattice, tolerance = 1e-9)
  rows <- independent_efficiency(d$plots$treatment, d$plots$block, 36)
  # One search from a random start reached rows A 0.8202 and columns A
  # 0.7934; the rows' bound is the lattice's too.
  expect_gt(rows[["a_efficiency"]], 0.8202)
  expect_true(all(rows <= lattice + 1e-9))
  expect_identical(d$search$construction, "square lattice")
  expect_identical(d$search$searches_done, 10L)  # the lattice, then 10 row searches
  # Every replicate holds each treatment once; every row one per column.
  expect_true(all(table(d$plots$replicate, d$plots$treatment) == 1))
  expect_true(all(table(d$plots$block, d$plots$column) == 1))
})

test_that("a start keeps its columns and makes one search, whatever `searches` says", {
  set.seed(63)
  start <- c(sample.int(12), sample.int(12))
  d <- tbx_rows_within_columns(v = 12, r = 2, k = 4, start = start, searches = 5,
                               randomize = FALSE)
  expect_identical(d$search$searches_done, 1L)
  key <- paste(d$plots$replicate, d$plots$column)
  expect_identical(lapply(split(d$plots$treatment, key), sort),
                   lapply(split(start, key), sort))
})

test_that("rows within columns share one budget between columns and rows", {
  # An evaluation cap that the column stage alone exhausts: the rows get
  # nothing left, and the stop is reported.
  set.seed(64)
  d <- suppressWarnings(tbx_rows_within_columns(v = 30, r = 3, k = 5,
                                                max_evaluations = 2000))
  expect_identical(d$search$stop_reason, 1L)
  expect_lte(d$search$evaluations, 2000 + 200)
  # Columns of a single plot (k = v): nothing to search in them, and the
  # rows are whole replicates.
  set.seed(65)
  whole <- tbx_rows_within_columns(v = 6, r = 3, k = 6)
  expect_equal(whole$efficiency,
               independent_efficiency(whole$plots$treatment, whole$plots$block, 6),
               tolerance = 1e-9)
  expect_true(all(is.na(whole$column_efficiency)))
})
