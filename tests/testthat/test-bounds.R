# Designs known to reach the bound, scored by the independent eigenvalue
# computation of helper.R.

test_that("a balanced incomplete block design reaches the plain bound", {
  # The (7, 3, 1) design: the lines of the Fano plane.
  blocks <- list(c(1, 2, 4), c(2, 3, 5), c(3, 4, 6), c(4, 5, 7), c(5, 6, 1),
                 c(6, 7, 2), c(7, 1, 3))
  got <- independent_efficiency(unlist(blocks), rep(1:7, each = 3), 7)
  bound <- tbx_bound(v = 7, r = 3, k = 3, resolvable = FALSE)
  expect_equal(unname(bound), c(7 / 9, 7 / 9), tolerance = 1e-14)
  expect_equal(unname(got), unname(bound), tolerance = 1e-12)
})

test_that("square lattices reach the resolvable bound", {
  # Rows, columns and the two Latin-square classes of the 3 x 3 grid.
  s <- 3
  x <- rep(0:(s - 1), each = s)
  y <- rep(0:(s - 1), times = s)
  classes <- list(x, y, (x + y) %% s, (x + 2 * y) %% s)
  for (r in 2:4) {
    treatment <- unlist(lapply(classes[seq_len(r)], function(g) order(g)))
    block <- rep(seq_len(r * s), each = s)
    got <- independent_efficiency(treatment, block, s^2)
    expect_equal(unname(got), unname(tbx_bound(v = 9, r = r, k = 3)),
                 tolerance = 1e-12)
  }
})

test_that("an affine resolvable design reaches the resolvable bound", {
  # The planes of AG(3, 2): for each nonzero a, the classes a.x = 0 and 1.
  points <- as.matrix(expand.grid(0:1, 0:1, 0:1))
  treatment <- integer()
  for (a in 1:7) {
    coef <- as.integer(intToBits(a))[1:3]
    side <- (points %*% coef) %% 2
    treatment <- c(treatment, order(side))
  }
  block <- rep(1:14, each = 4)
  got <- independent_efficiency(treatment, block, 8)
  bound <- tbx_bound(v = 8, r = 7, k = 4)
  expect_equal(unname(bound), c(6 / 7, 6 / 7), tolerance = 1e-14)
  expect_equal(unname(got), unname(bound), tolerance = 1e-12)
})

test_that("sizes without a connected design or without blocking", {
  # One block per replicate: nothing is lost.
  expect_equal(unname(tbx_bound(v = 5, r = 2, k = 5)), c(1, 1))
  # A single replicate split into blocks can never be connected.
  expect_equal(unname(tbx_bound(v = 6, r = 1, k = 3)), c(0, 0))
  expect_error(tbx_bound(v = 6, r = 2, k = 4), "`k` must divide 6")
  expect_error(tbx_bound(v = 6, r = 2, k = 4, resolvable = FALSE), NA)
  expect_error(tbx_bound(v = 1, r = 2, k = 1), "`v`")
})

test_that("no search result exceeds its bound", {
  set.seed(21)
  cases <- list(list(v = 12, r = 3, k = 4), list(v = 20, r = 2, k = 5),
                list(v = 16, r = 3, k = 4))
  for (cs in cases) {
    d <- tbx_resolvable(v = cs$v, r = cs$r, k = cs$k, searches = 2)
    bound <- tbx_bound(cs$v, cs$r, cs$k)
    expect_lte(d$efficiency[["d_efficiency"]], bound[["d_bound"]] + 1e-12)
    expect_lte(d$efficiency[["a_efficiency"]], bound[["a_bound"]] + 1e-12)
  }
  d <- tbx_blocks(v = 10, r = 3, k = 5, searches = 2)
  bound <- tbx_bound(10, 3, 5, resolvable = FALSE)
  expect_lte(d$efficiency[["d_efficiency"]], bound[["d_bound"]] + 1e-12)
  expect_lte(d$efficiency[["a_efficiency"]], bound[["a_bound"]] + 1e-12)
})

test_that("every search result carries the bound of its size", {
  set.seed(22)
  cases <- list(
    list(d = tbx_blocks(v = 10, r = 3, k = 5, searches = 2),
         bound = tbx_bound(10, 3, 5, resolvable = FALSE)),
    list(d = tbx_resolvable(v = 12, r = 3, k = 4, searches = 2),
         bound = tbx_bound(12, 3, 4)),
    # Rows within columns: the bound of their rows as resolvable blocks.
    list(d = tbx_rows_within_columns(v = 12, r = 2, k = 3),
         bound = tbx_bound(12, 2, 3)),
    # No bound for unequal blocks or segmented blocks.
    list(d = tbx_blocks(v = 7, r = 2, b = 4, searches = 2),
         bound = c(NA_real_, NA_real_)),
    list(d = tbx_segmented(v = 8, r = 2, block_of = rep(1:4, each = 4),
                           segment_of = rep(1:2, each = 8), searches = 2),
         bound = c(NA_real_, NA_real_)))
  for (cs in cases) {
    expect_identical(names(cs$d$bound), c("d_efficiency", "a_efficiency"))
    expect_equal(unname(cs$d$bound), unname(cs$bound), tolerance = 1e-15)
  }
  # The engine's order carries it too.
  set.seed(22)
  d <- tbx_blocks(v = 10, r = 3, k = 5, searches = 2, randomize = FALSE)
  expect_equal(unname(d$bound), unname(cases[[1]]$bound))
})

test_that("no search result of any layout exceeds its bound", {
  set.seed(23)
  results <- list()
  for (seed in 1:3) {
    results <- c(results, list(
      tbx_blocks(v = 9, r = 2, k = 3, searches = 1),
      tbx_blocks(v = 15, r = 2, k = 6, searches = 1),
      tbx_blocks(v = 7, r = 3, k = 3, searches = 2),
      tbx_resolvable(v = 15, r = 2, k = 5, searches = 1),
      tbx_resolvable(v = 25, r = 3, k = 5, searches = 1),
      tbx_resolvable(v = 8, r = 7, k = 4, searches = 1),
      tbx_rows_within_columns(v = 16, r = 3, k = 4),
      tbx_rows_within_columns(v = 12, r = 4, k = 3)))
  }
  for (d in results) {
    # The efficiencies from the plots, not the reported ones.
    got <- independent_efficiency(d$plots$treatment, d$plots$block, d$v)
    expect_false(anyNA(d$bound))
    expect_true(all(got <= d$bound + 1e-12),
                label = paste(d$layout, d$v, d$r, d$b))
  }
})

test_that("print and summary show each efficiency beside its bound", {
  set.seed(1)
  d <- tbx_blocks(v = 7, r = 3, k = 3)
  out <- capture.output(print(d))
  # The balanced design reaches its bound, 7/9 on both criteria.
  expect_identical(out[2], "D-efficiency 0.7778 (bound 0.7778), A-efficiency 0.7778 (bound 0.7778)")
  expect_match(out[3], "^Constructed as a cyclic balanced design; laid out at random for the field\\.$")
  s <- capture.output(summary(d))
  expect_true("D-efficiency: 0.7778 (bound 0.7778)" %in% s)
  expect_true("A-efficiency: 0.7778 (bound 0.7778)" %in% s)
  set.seed(2)
  u <- tbx_blocks(v = 7, r = 2, b = 4, searches = 1, randomize = FALSE)
  out <- capture.output(print(u))
  expect_match(out[2], "^D-efficiency 0\\.[0-9]{4} \\(no bound\\), A-efficiency 0\\.[0-9]{4} \\(no bound\\)$")
  expect_match(out[3], "; not randomized: the plots are in the order the search left them\\.$")
  expect_true(any(grepl("A-efficiency: 0\\.[0-9]{4} \\(no bound\\)", capture.output(summary(u)))))
})
