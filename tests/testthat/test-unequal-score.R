# tbx_score(pair_variance = TRUE): the average variance of a difference
# between two treatments and its bound, for designs of unequal replication
# as those designs report them, and for their field books.

# The average variance of the estimated difference between two treatments
# from the normal equations of the whole model, treatments and every
# blocking factor as fixed effects: G a generalised inverse of [X Z]'[X Z]
# (from its eigen decomposition), and for treatments i and j the estimable
# contrast c = e_i - e_j on the treatment effects has variance c'G c. The
# mean is over all pairs.
full_model_pair_variance <- function(treatment, units, v) {
  X <- outer(as.integer(treatment), seq_len(v), "==") * 1
  Z <- do.call(cbind, lapply(units, function(u) {
    outer(u, sort(unique(u)), "==") * 1
  }))
  A <- cbind(X, Z)
  e <- eigen(crossprod(A), symmetric = TRUE)
  keep <- e$values > 1e-9 * max(e$values)
  G <- e$vectors[, keep] %*% (t(e$vectors[, keep]) / e$values[keep])
  Gt <- G[seq_len(v), seq_len(v)]
  V <- outer(diag(Gt), diag(Gt), "+") - 2 * Gt
  mean(V[upper.tri(V)])
}

figures_of <- function(x) x[c("pair_variance", "pair_variance_bound")]

test_that("a p-rep design scores the variance it reports, as the model has it", {
  set.seed(21)
  r <- c(rep(2, 8), rep(1, 20), 6, 6)
  d <- tbx_prep(v = 30, r = r, rows = 6, columns = 8, searches = 1)
  got <- tbx_score(d, pair_variance = TRUE)
  expect_named(got, c("d_efficiency", "a_efficiency", "row_d_efficiency",
                      "row_a_efficiency", "pair_variance",
                      "pair_variance_bound"))
  p <- d$plots
  expect_equal(got[["pair_variance"]],
               full_model_pair_variance(p$treatment, list(p$row, p$column),
                                        30), tolerance = 1e-9)
  expect_equal(unname(figures_of(got)),
               c(d$pair_variance, d$pair_variance_bound), tolerance = 1e-12)
  # The efficiencies are those scored without the variances.
  expect_identical(got[1:4], tbx_score(d))
  # The field book, in any order of its lines, scores the same.
  book <- tbx_fieldbook(d)
  for (i in 1:2) {
    expect_equal(figures_of(tbx_score(shuffle_lines(book),
                                      pair_variance = TRUE)),
                 figures_of(got), tolerance = 1e-12)
  }
  # The fitted rows and columns make the variance no less than the bound,
  # which needs only the replications and the field: 20 single plots, 8
  # doubles and 2 of six, in rows of 8.
  expect_gt(got[["pair_variance"]], got[["pair_variance_bound"]])
  expect_equal(got[["pair_variance_bound"]],
               Trellbix:::pair_variance_bound(r, rep(8, 6)))
})

test_that("augmented designs and tbx_blocks() with r per treatment score their own figures", {
  set.seed(22)
  a <- tbx_augmented(entries = 20, checks = 3, b = 4)
  f <- tbx_augmented(entries = 30, checks = 3, rows = 6, columns = 8,
                     searches = 1)
  u <- tbx_blocks(v = 8, r = c(4, 4, 3, 3, 3, 3, 2, 2), k = 4)
  # Each design, its blocking factors and its treatments.
  cases <- list(list(d = a, factors = "block", v = 23),
                list(d = f, factors = c("row", "column"), v = 33),
                list(d = u, factors = "block", v = 8))
  for (case in cases) {
    d <- case$d
    got <- tbx_score(d, pair_variance = TRUE)
    expect_equal(got[["pair_variance"]],
                 full_model_pair_variance(d$plots$treatment,
                                          unname(as.list(
                                            d$plots[case$factors])),
                                          case$v),
                 tolerance = 1e-9)
    expect_equal(unname(figures_of(got)),
                 c(d$pair_variance, d$pair_variance_bound), tolerance = 1e-12)
  }
  expect_equal(figures_of(tbx_score(tbx_fieldbook(a), pair_variance = TRUE)),
               figures_of(tbx_score(a, pair_variance = TRUE)),
               tolerance = 1e-12)
})

test_that("an augmented field computes its entries' variances once, as the model has them", {
  set.seed(23)
  f <- tbx_augmented(entries = 30, checks = 3, rows = 6, columns = 8,
                     searches = 1)
  p <- f$plots
  code <- as.integer(p$treatment)
  # Entries against entries, read off the same inverse by the test's own
  # computation, restricted to the entries' pairs.
  entries <- 1:30
  X <- outer(code, seq_len(33), "==") * 1
  Z <- cbind(outer(p$row, 1:6, "==") * 1, outer(p$column, 1:8, "==") * 1)
  A <- cbind(X, Z)
  e <- eigen(crossprod(A), symmetric = TRUE)
  keep <- e$values > 1e-9 * max(e$values)
  G <- (e$vectors[, keep] %*% (t(e$vectors[, keep]) / e$values[keep]))[1:33, 1:33]
  V <- outer(diag(G), diag(G), "+") - 2 * G
  expect_equal(f$entry_variance[["entries"]],
               mean(V[entries, entries][upper.tri(V[entries, entries])]),
               tolerance = 1e-9)
  expect_equal(f$entry_variance[["entry_check"]], mean(V[entries, 31:33]),
               tolerance = 1e-9)
  expect_equal(f$pair_variance, mean(V[upper.tri(V)]), tolerance = 1e-9)
})

test_that("a hand-made field book and a vector score their pair variance by definition", {
  # Blocks {A, B}, {A, C}, {A, B, C}.
  book <- data.frame(blk = c("x", "x", "y", "y", "z", "z", "z"),
                     entry = c("A", "B", "A", "C", "A", "B", "C"))
  got <- tbx_score(book, treatment = "entry", block = "blk",
                   pair_variance = TRUE)
  expect_equal(got[["pair_variance"]],
               full_model_pair_variance(factor(book$entry), list(book$blk),
                                        3),
               tolerance = 1e-10)
  # Equal replication: two replicates of 4 treatments in blocks of 2 with
  # A-efficiency 3/5 give 2 / (r E) = 5/3; the trace bound of blocks of 2,
  # E = (k - 1) v / (k (v - 1)) = 2/3, gives 3/2.
  got <- tbx_score(c(1, 2, 3, 4, 1, 3, 2, 4), v = 4, r = 2, k = 2,
                   pair_variance = TRUE)
  expect_equal(unname(got[c("a_efficiency", "pair_variance",
                            "pair_variance_bound")]),
               c(3 / 5, 5 / 3, 3 / 2), tolerance = 1e-12)
  # Several locations: one line each, the variances beside the efficiencies.
  two <- rbind(transform(book, location = 1), transform(book, location = 2))
  out <- tbx_score(two, treatment = "entry", block = "blk",
                   pair_variance = TRUE)
  expect_identical(names(out), c("location", "d_efficiency", "a_efficiency",
                                 "pair_variance", "pair_variance_bound"))
  one <- tbx_score(book, treatment = "entry", block = "blk",
                   pair_variance = TRUE)
  expect_equal(out$pair_variance, rep(one[["pair_variance"]], 2))
})

test_that("a disconnected design has no pair variance, and the flag is checked", {
  # Blocks {1, 2} and {3, 4, 3}: nothing joins the two pairs.
  book <- data.frame(block = c(1, 1, 2, 2, 2), treatment = c(1, 2, 3, 4, 3))
  got <- suppressWarnings(tbx_score(book, pair_variance = TRUE))
  expect_true(is.na(got[["pair_variance"]]))
  expect_true(is.finite(got[["pair_variance_bound"]]))
  err <- error_of(tbx_score(book, pair_variance = NA))
  expect_s3_class(err, "trellbix_input_error")
  expect_identical(err$arg, "pair_variance")
})
