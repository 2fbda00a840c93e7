# Plain block designs whose treatments have replications of their own.

# The canonical efficiency factors with replications r: the eigenvalues of
# R^-1/2 C R^-1/2, C = R - N' K^-1 N, but the zero of the contrasts' mean,
# and the average variance of a difference over all pairs, each pair read
# off a generalised inverse of C built from its eigen decomposition.
unequal_reference <- function(treatment, block, v) {
  N <- table(factor(block), factor(treatment, levels = seq_len(v)))
  N <- matrix(as.numeric(N), nrow = nrow(N))
  r <- colSums(N)
  C <- diag(r) - t(N) %*% diag(1 / rowSums(N), nrow = nrow(N)) %*% N
  scaled <- diag(1 / sqrt(r)) %*% C %*% diag(1 / sqrt(r))
  e <- sort(eigen(scaled, symmetric = TRUE, only.values = TRUE)$values)[-1L]
  ec <- eigen(C, symmetric = TRUE)
  keep <- ec$values > 1e-9
  G <- ec$vectors[, keep] %*% diag(1 / ec$values[keep]) %*%
    t(ec$vectors[, keep])
  pairs <- utils::combn(v, 2L)
  variance <- G[cbind(pairs[1L, ], pairs[1L, ])] +
    G[cbind(pairs[2L, ], pairs[2L, ])] - 2 * G[t(pairs)]
  list(efficiency = c(d_efficiency = exp(mean(log(e))),
                      a_efficiency = 1 / mean(1 / e)),
       pair_variance = mean(variance))
}

test_that("the replications are kept and the copies spread over the blocks", {
  r <- c(5, 5, 3, rep(2, 4), rep(1, 12))
  set.seed(11)
  d <- tbx_blocks(v = length(r), r = r, b = 4, searches = 2)
  expect_identical(d$r, as.integer(r))
  expect_identical(nrow(d$plots), as.integer(sum(r)))
  counts <- table(factor(d$plots$block), factor(d$plots$treatment,
                                                 levels = seq_along(r)))
  expect_identical(as.vector(colSums(counts)), r)
  # Treatments on more plots than blocks hold every block, evenly; the
  # others never meet themselves in a block.
  for (t in seq_along(r)) {
    if (r[t] >= 4) {
      expect_lte(max(counts[, t]) - min(counts[, t]), 1)
    } else {
      expect_lte(max(counts[, t]), 1)
    }
  }
  # 33 plots in 4 blocks: one of 9 and three of 8.
  expect_identical(as.vector(table(d$plots$block)), c(9L, 8L, 8L, 8L))
})

test_that("efficiencies and the pair variance match a dense computation", {
  cases <- list(list(r = c(4, 4, rep(1, 10)), k = 6),
                list(r = c(3, 3, 3, 2, 2, 2, 1, 1, 1, 1, 1), b = 5),
                list(r = c(6, 6, rep(2, 6), rep(1, 8)), k = 8))
  for (case in cases) {
    set.seed(3)
    d <- tbx_blocks(v = length(case$r), r = case$r, k = case$k, b = case$b,
                    searches = 2)
    ref <- unequal_reference(d$plots$treatment, d$plots$block, d$v)
    expect_equal(d$efficiency, ref$efficiency, tolerance = 1e-9)
    expect_equal(d$pair_variance, ref$pair_variance, tolerance = 1e-9)
    expect_true(all(is.na(d$bound)) || is.null(d$bound))
  }
})

test_that("the search improves on a random arrangement of the same plots", {
  r <- c(4, 4, 4, rep(1, 15))
  set.seed(5)
  d <- tbx_blocks(v = length(r), r = r, k = 9, searches = 3)
  # The A-criterion of 200 random arrangements; none beats the search.
  set.seed(6)
  plots <- rep(seq_along(r), r)
  block <- rep(1:3, each = 9)
  random <- replicate(200, {
    ref <- unequal_reference(sample(plots), block, length(r))
    ref$efficiency[["d_efficiency"]]
  })
  expect_gte(d$efficiency[["d_efficiency"]], max(random) - 1e-12)
})

test_that("equal replications given one per treatment are the scalar call", {
  set.seed(8)
  a <- tbx_blocks(v = 9, r = 2, k = 3, searches = 2)
  set.seed(8)
  b <- tbx_blocks(v = 9, r = rep(2, 9), k = 3, searches = 2)
  expect_identical(a, b)
  expect_identical(b$r, 2L)
})

test_that("names come with the replications, as a vector or a data frame", {
  entries <- paste0("E", 1:6)
  r <- c(C1 = 3, C2 = 3, stats::setNames(rep(1, 6), entries))
  set.seed(2)
  d <- tbx_blocks(v = c(entries, "C1", "C2"), r = r, b = 3, searches = 1)
  expect_identical(levels(d$plots$treatment), c(entries, "C1", "C2"))
  expect_identical(d$r, as.integer(c(rep(1, 6), 3, 3)))
  expect_identical(as.vector(table(d$plots$treatment)[c("C1", "C2")]),
                   c(3L, 3L))
  # Names of a vector name the treatments when `v` is their number.
  set.seed(2)
  e <- tbx_blocks(v = 8, r = r, b = 3, searches = 1)
  expect_identical(levels(e$plots$treatment), names(r))
  frame <- data.frame(entry = names(r), copies = unname(r))
  set.seed(2)
  f <- tbx_blocks(v = 8, r = frame, b = 3, searches = 1)
  expect_identical(f$plots, e$plots)
})

test_that("bad replications are refused with a sentence naming `r`", {
  expect_error(tbx_blocks(v = 4, r = c(2, 2, 1.5, 1), b = 2),
               "`r` must hold whole numbers of at least 1: r\\[3\\] is 1.5")
  expect_error(tbx_blocks(v = 4, r = c(2, 2, 0, 1), b = 2),
               "`r` must hold whole numbers of at least 1: r\\[3\\] is 0")
  expect_error(tbx_blocks(v = 4, r = c(2, NA, 1, 1), b = 2),
               "`r` must hold whole numbers of at least 1")
  expect_error(tbx_blocks(v = 4, r = c(2, 2, 1), b = 2),
               "one for each of the 4 treatments; it holds 3")
  expect_error(tbx_blocks(v = 3, r = c(A = 2, B = 1, A = 1), b = 2),
               "`r` names the entry \"A\" twice")
  expect_error(tbx_blocks(v = c("A", "B", "C"), r = c(A = 2, B = 1, D = 1),
                          b = 2),
               "it lacks \"C\"; it names \"D\", not in `v`")
  expect_error(tbx_blocks(v = 4, r = c(A = 2, B = 1, C = 2), b = 2),
               "`r` names 3 entries, but `v` is 4")
  # The plots (sum(r) = 7) must fill the blocks asked for.
  expect_error(tbx_blocks(v = 4, r = c(3, 2, 1, 1), k = 2),
               "`k` must divide 7")
  expect_error(tbx_blocks(v = 4, r = c(3, 2, 1, 1), b = 8),
               "`b` must be a whole number from 1 to 7")
  expect_error(tbx_blocks(v = 4, r = c(2, 2, 1, 1), b = 4),
               "takes at least 7 plots, and there are only 6")
  expect_error(tbx_blocks(v = 4, r = c(1, 1, 1, 1), b = 2),
               "`r` must be at least 2")
  err <- tryCatch(tbx_blocks(v = 4, r = c(2, 2, 0, 1), b = 2),
                  error = function(e) e)
  expect_s3_class(err, "trellbix_input_error")
})

test_that("a start keeps the replications", {
  r <- c(3, 3, 1, 1, 1, 1, 1, 1)
  start <- rep(seq_along(r), r)
  set.seed(4)
  d <- tbx_blocks(v = 8, r = r, b = 3, start = start, searches = 1)
  expect_identical(as.vector(table(d$plots$treatment)), as.integer(r))
  expect_error(tbx_blocks(v = 8, r = r, b = 3, start = c(start[-1], 2)),
               "`start` must hold each treatment as often as `r` gives")
})

test_that("the design object works with its methods", {
  r <- c(4, 4, rep(1, 10))
  set.seed(1)
  d <- tbx_blocks(v = 12, r = r, k = 6, searches = 1, randomize = FALSE)
  expect_match(format(d), "12 treatments, 1 to 4 replicates \\(18 plots\\)")
  expect_output(print(d), "3 blocks of 6")
  expect_output(print(summary(d)), "r = 1..4")
  expect_identical(nrow(as.data.frame(d)), 18L)
  laid <- tbx_randomize(d)
  expect_true(laid$randomized)
  expect_identical(sort(as.integer(laid$plots$treatment)),
                   sort(as.integer(d$plots$treatment)))
  book <- tbx_fieldbook(laid)
  expect_identical(nrow(book), 18L)
  # An edited design is refused: a plot removed, or a treatment changed.
  edited <- d
  edited$plots <- edited$plots[-1, ]
  expect_error(format(edited), "replications of `r` make 18")
  edited <- d
  edited$plots$treatment[edited$plots$treatment == 1][1] <- 3L
  expect_error(format(edited), "as often as the design's `r` gives")
})

test_that("an augmented design holds every check once in every block", {
  set.seed(21)
  d <- tbx_augmented(entries = 30, checks = 4, b = 4, searches = 2)
  expect_identical(d$checks, paste0("C", 1:4))
  expect_identical(levels(d$plots$treatment), c(paste0("E", 1:30), d$checks))
  counts <- table(factor(d$plots$block), d$plots$treatment)
  expect_true(all(counts[, d$checks] == 1))
  expect_true(all(colSums(counts[, paste0("E", 1:30)]) == 1))
  sizes <- as.vector(table(d$plots$block))
  expect_lte(max(sizes) - min(sizes), 1)
  expect_identical(sum(sizes), 46L)

  # The variances against a generalised inverse from an eigen decomposition.
  treatment <- as.integer(d$plots$treatment)
  N <- table(factor(d$plots$block), factor(treatment, levels = 1:34))
  N <- matrix(as.numeric(N), nrow = nrow(N))
  C <- diag(colSums(N)) - t(N) %*% diag(1 / rowSums(N)) %*% N
  ec <- eigen(C, symmetric = TRUE)
  keep <- ec$values > 1e-9
  G <- ec$vectors[, keep] %*% diag(1 / ec$values[keep]) %*%
    t(ec$vectors[, keep])
  variance <- function(i, j) G[i, i] + G[j, j] - 2 * G[i, j]
  entry_pairs <- utils::combn(30, 2L)
  entries <- mean(mapply(variance, entry_pairs[1L, ], entry_pairs[2L, ]))
  mixed <- expand.grid(i = 1:30, j = 31:34)
  entry_check <- mean(mapply(variance, mixed$i, mixed$j))
  expect_equal(d$entry_variance,
               c(entries = entries, entry_check = entry_check),
               tolerance = 1e-9)
  all_pairs <- utils::combn(34, 2L)
  expect_equal(d$pair_variance,
               mean(mapply(variance, all_pairs[1L, ], all_pairs[2L, ])),
               tolerance = 1e-9)
  # Two entries of one block differ by 2 plot variances; of two blocks,
  # also by the two block effects estimated from 4 checks each.
  expect_gt(d$entry_variance[["entries"]], 2)
  expect_identical(nrow(tbx_fieldbook(d)), 46L)
})

test_that("augmented designs take names and refuse what cannot fit", {
  set.seed(2)
  d <- tbx_augmented(entries = paste0("L", 1:9), checks = c("A", "B"),
                     k = 5, searches = 1)
  expect_identical(d$b, 3L)
  counts <- table(factor(d$plots$block), d$plots$treatment)
  expect_true(all(counts[, c("A", "B")] == 1))
  expect_error(tbx_augmented(entries = c("L1", "L2", "L1"), checks = 2, b = 2),
               "`entries` names \"L1\" twice")
  expect_error(tbx_augmented(entries = c("L1", "L2", "A"), checks = c("A", "B"),
                             b = 2),
               "\"A\" is named both in `entries` and in `checks`")
  expect_error(tbx_augmented(entries = 10, checks = 4, k = 4),
               "`k` must be more than the 4 checks")
  expect_error(tbx_augmented(entries = 10, checks = 2, k = 5),
               "`k` minus the 2 checks must divide the 10 entries")
  expect_error(tbx_augmented(entries = 10, checks = 2, b = 11),
               "`b` must be a whole number from 1 to 10")
  expect_error(tbx_augmented(entries = 10, checks = 0, b = 2),
               "`checks` must be a whole number of at least 1")
})
