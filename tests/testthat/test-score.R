test_that("scores equal the eigenvalues of C / r on several resolvable designs", {
  set.seed(11)
  cases <- list(
    list(v = 9, r = 3, k = 3),
    list(v = 12, r = 2, k = 4),
    list(v = 16, r = 4, k = 4),
    list(v = 20, r = 3, k = 5),
    list(v = 6, r = 3, k = 2)
  )
  for (cs in cases) {
    for (rep in 1:3) {
      design <- unlist(lapply(seq_len(cs$r), function(i) sample.int(cs$v)))
      block <- rep(seq_len(cs$r * cs$v / cs$k), each = cs$k)
      expected <- independent_efficiency(design, block, cs$v)
      got <- tbx_score(design, cs$v, cs$r, k = cs$k)
      expect_equal(got, expected, tolerance = 1e-10)
    }
  }
})

test_that("hand-worked designs score as expected", {
  # One complete block per replicate: every efficiency factor is 1.
  expect_equal(tbx_score(c(1, 2, 3, 3, 1, 2), v = 3, r = 2, k = 3),
               c(d_efficiency = 1, a_efficiency = 1), tolerance = 1e-12)
  # Blocks {1,2}, {3,4}, {1,3}, {2,4}: factors 1/2, 1/2 and 1.
  expect_equal(tbx_score(c(1, 2, 3, 4, 1, 3, 2, 4), v = 4, r = 2, k = 2),
               c(d_efficiency = 2^(-2 / 3), a_efficiency = 0.6),
               tolerance = 1e-12)
})

test_that("a disconnected design scores NA, NA", {
  got <- tbx_score(c(1, 2, 3, 4, 1, 2, 3, 4), v = 4, r = 2, k = 2)
  expect_identical(got, c(d_efficiency = NA_real_, a_efficiency = NA_real_))
  expect_identical(score_routine(4L, 2L, 4L, c(1L, 2L, 3L, 4L, 1L, 2L, 3L, 4L)),
                   c(NA_real_, NA_real_))
})

test_that("unequal blocks get the general A-efficiency", {
  # v = 5, r = 2, b = 4: blocks of 3, 3, 2, 2 plots (the first n mod b larger).
  set.seed(5)
  for (i in 1:5) {
    design <- c(sample.int(5), sample.int(5))
    block <- rep(1:4, times = c(3, 3, 2, 2))
    expected <- independent_efficiency(design, block, 5)
    got <- score_routine(5L, 2L, 4L, as.integer(design))
    if (is.na(expected[[1]])) {
      expect_true(all(is.na(got)))
    } else {
      expect_equal(got, unname(expected), tolerance = 1e-10)
    }
  }
})

test_that("the scoring routine refuses bad designs with its own sentences", {
  cases <- list(
    list(start = c(1L, 2L, 3L, 3L, 1L), msg = "`start` must hold one treatment per plot."),
    list(start = c(1L, 2L, 3L, 3L, 1L, 4L), msg = "`start` must hold treatments 1 .. v."),
    list(start = c(0L, 2L, 3L, 3L, 1L, 2L), msg = "`start` must hold treatments 1 .. v."),
    list(start = c(1L, 1L, 3L, 3L, 1L, 2L), msg = "`start` must hold each treatment r times.")
  )
  for (cs in cases) {
    err <- error_of(score_routine(3L, 2L, 2L, cs$start))
    expect_identical(conditionMessage(err), cs$msg)
    expect_null(conditionCall(err))
  }
  expect_error(score_routine(1L, 2L, 2L, c(1L, 1L)), "`v` must be at least 2.",
               fixed = TRUE)
  expect_error(score_routine(3L, 0L, 2L, integer()), "`r` must be at least 1.",
               fixed = TRUE)
  expect_error(score_routine(3L, 2L, 0L, integer()), "`b` must be at least 1.",
               fixed = TRUE)
  expect_error(score_routine(3L, 2L, NA_integer_, integer()),
               "`b` must be at least 1.", fixed = TRUE)
  expect_error(score_routine(100000L, 100000L, 2L, integer()),
               "`v` times `r`", fixed = TRUE)
})

test_that("tbx_score checks its arguments in R", {
  expect_error(tbx_score(c(1, 2, 3), v = 3, r = 2, k = 3), "`design` must hold 6")
  expect_error(tbx_score(c(1, 2, 3, 3, 1, 2), v = 3, r = 2, k = 2), "`k` must divide 3")
  expect_error(tbx_score(c(1, 2, 3, 3, 1, 2), v = 3, r = 2), "exactly one of `k` and `b`")
  expect_error(tbx_score(c(1, 2, 3, 3, 1, 1), v = 3, r = 2, k = 3),
               "`design` must hold each treatment 2 times")
  expect_error(tbx_score(1:6, v = 1.5, r = 2, k = 3), "`v` must be a whole number")
})
