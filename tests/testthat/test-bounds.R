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

# The bound of the trace argument alone: the loss v/k - 1 spread evenly over
# the factors the blocks can affect.
trace_only <- function(v, r, k, resolvable) {
  loss <- v / k - 1
  m <- if (resolvable) min(v - 1, r * loss) else min(v - 1, v * r / k - 1)
  e <- 1 - loss / m
  c(e^(m / (v - 1)), (v - 1) / ((v - 1 - m) + m / e))
}

# The treatments of a resolvable design of two replicates in which block i
# of the first and block j of the second share meet[i, j] treatments.
two_replicates <- function(meet) {
  cell <- rep(seq_along(meet), meet)
  row <- (cell - 1) %% nrow(meet) + 1
  column <- (cell - 1) %/% nrow(meet) + 1
  list(treatment = c(order(row), order(column)),
       block = c(sort(row), nrow(meet) + sort(column)))
}

test_that("the bound of 180 treatments in blocks of 6 is near what designs reach", {
  bound <- tbx_bound(v = 180, r = 3, k = 6)
  # Searched designs reach A 0.7706; the trace bound says 0.8045.
  expect_lt(bound[["a_bound"]], 0.80)
  expect_gte(bound[["a_bound"]], 0.7706)
  expect_equal(trace_only(180, 3, 6, TRUE)[2], 0.8045, tolerance = 1e-4)
  set.seed(3)
  d <- tbx_resolvable(v = 180, r = 3, k = 6, searches = 1,
                      max_evaluations = 20000)
  got <- independent_efficiency(d$plots$treatment, d$plots$block, 180)
  expect_true(all(got <= bound + 1e-9))
  expect_equal(unname(d$bound), unname(bound))
})

test_that("two replicates: the factors pair up as e and 1 - e", {
  # Block i of one replicate and block j of the other share M[i, j]
  # treatments; the factors other than 1 are (1 -+ sigma / k) / 2 for the
  # singular values sigma of M other than k. Their squares add up to
  # sum(M^2) - k^2, at least the least sum of squares of s^2 whole numbers
  # adding up to v, and 1 / e + 1 / (1 - e) = 4 / (1 - sigma^2 / k^2) is
  # convex in sigma^2: the bound has all sigma equal.
  least <- function(total, cells) {
    g <- floor(total / cells)
    cells * g^2 + (total - g * cells) * (2 * g + 1)
  }
  for (v in c(6, 12, 15, 20, 24, 30, 36, 48, 60, 90, 120, 180, 200)) {
    for (k in 2:10) {
      if (v %% k != 0 || k >= v) next
      s <- v / k
      x <- (least(v, s^2) - k^2) / (k^2 * (s - 1))
      expected <- c(((1 - x) / 4)^((s - 1) / (v - 1)),
                    (v - 1) / ((v - 1 - 2 * (s - 1)) + (s - 1) * 4 / (1 - x)))
      expect_equal(unname(tbx_bound(v, 2, k)), expected, tolerance = 1e-12,
                   info = paste(v, k))
    }
  }
})

test_that("designs with all their factors where the bound puts them reach it", {
  # Two replicates of 12 in blocks of 4: blocks of different replicates
  # share 2 treatments on the diagonal and 1 elsewhere, M = J + I, whose
  # singular values other than 4 are equal.
  d <- two_replicates(matrix(1, 3, 3) + diag(3))
  got <- independent_efficiency(d$treatment, d$block, 12)
  expect_equal(unname(got), unname(tbx_bound(12, 2, 4)), tolerance = 1e-12)
  expect_lt(tbx_bound(12, 2, 4)[["a_bound"]], trace_only(12, 2, 4, TRUE)[2] - 0.02)
  # The rectangular lattice of 30: the off-diagonal cells of a 6 x 6 grid,
  # in its rows and its columns.
  d <- two_replicates(1 - diag(6))
  got <- independent_efficiency(d$treatment, d$block, 30)
  expect_equal(unname(got), unname(tbx_bound(30, 2, 5)), tolerance = 1e-12)
  expect_lt(tbx_bound(30, 2, 5)[["a_bound"]], trace_only(30, 2, 5, TRUE)[2] - 0.01)
  # Plain blocks: 9 treatments in 6 blocks of 6, each the complement of a
  # row or a column of the 3 x 3 grid. Not balanced, yet optimal.
  grid <- matrix(1:9, 3)
  lines <- c(lapply(1:3, function(i) grid[i, ]), lapply(1:3, function(j) grid[, j]))
  treatment <- unlist(lapply(lines, function(l) setdiff(1:9, l)))
  got <- independent_efficiency(treatment, rep(1:6, each = 6), 9)
  bound <- tbx_bound(9, 4, 6, resolvable = FALSE)
  expect_equal(unname(got), unname(bound), tolerance = 1e-12)
  expect_lt(bound[["a_bound"]], trace_only(9, 4, 6, FALSE)[2] - 1e-3)
})

test_that("the bound never exceeds the trace bound and is never exceeded", {
  set.seed(24)
  sizes <- list(c(6, 2, 2), c(6, 3, 3), c(8, 2, 4), c(8, 3, 2), c(10, 2, 5),
                c(10, 3, 2), c(12, 3, 4), c(12, 4, 3), c(14, 2, 7),
                c(15, 3, 5), c(16, 3, 4), c(18, 2, 6), c(20, 3, 4),
                c(20, 4, 5), c(24, 3, 6), c(28, 2, 7), c(30, 3, 5),
                c(30, 2, 10), c(36, 3, 4), c(40, 4, 8), c(48, 3, 6),
                c(60, 2, 6), c(72, 3, 8), c(90, 2, 9), c(100, 3, 10),
                c(120, 2, 8), c(150, 3, 10), c(200, 2, 10))
  for (size in sizes) {
    v <- size[1]
    r <- size[2]
    k <- size[3]
    for (resolvable in c(TRUE, FALSE)) {
      info <- paste(v, r, k, resolvable)
      bound <- tbx_bound(v, r, k, resolvable = resolvable)
      expect_true(all(bound <= trace_only(v, r, k, resolvable) + 1e-12),
                  info = info)
      d <- if (resolvable) {
        tbx_resolvable(v, r, k, searches = 2, max_evaluations = 5000)
      } else {
        tbx_blocks(v, r, k, searches = 2, max_evaluations = 5000)
      }
      got <- independent_efficiency(d$plots$treatment, d$plots$block, v)
      expect_false(anyNA(got), info = info)
      expect_true(all(got <= bound + 1e-9), info = info)
      # A plain design of the size does at least as well as any resolvable
      # one, and its bound knows less.
      if (resolvable) {
        expect_true(all(bound <= tbx_bound(v, r, k, resolvable = FALSE) + 1e-12),
                    info = info)
      }
    }
  }
})
