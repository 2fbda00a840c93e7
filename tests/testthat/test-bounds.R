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
