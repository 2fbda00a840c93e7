# The average variances of a difference from any table of plots, and their
# lower bounds.

plot_variances <- Trellbix:::plot_variances
pair_variance_bound <- Trellbix:::pair_variance_bound
pair_form_values <- Trellbix:::pair_form_values
checks_in_every_block <- Trellbix:::checks_in_every_block
count_components <- Trellbix:::count_components
block_runs <- Trellbix:::block_runs

# The variance of the difference of treatments i and j from the normal
# equations of the whole model, treatments and every blocking factor side
# by side (no elimination): a Moore-Penrose inverse of W'W from its eigen
# decomposition is a generalised inverse, and the contrast is estimable in
# a connected design.
full_model_variances <- function(treatment, units, v) {
  X <- outer(treatment, seq_len(v), "==") * 1
  W <- cbind(X, do.call(cbind, lapply(units, function(unit) {
    outer(unit, unique(unit), "==") * 1
  })))
  e <- eigen(crossprod(W), symmetric = TRUE)
  keep <- e$values > 1e-9 * max(e$values)
  G <- e$vectors[, keep] %*% (t(e$vectors[, keep]) / e$values[keep])
  G <- G[seq_len(v), seq_len(v)]
  outer(diag(G), diag(G), "+") - 2 * G
}

mean_over <- function(variance, from, to = NULL) {
  if (is.null(to)) {
    pairs <- utils::combn(from, 2L)
    return(mean(variance[t(pairs)]))
  }
  mean(variance[from, to])
}

# Every arrangement of the plots of replications `r` into consecutive
# blocks of sizes `sizes`, one per distinct multiset of blocks (plots within
# a block in increasing order).
arrangements <- function(r, sizes) {
  plots <- rep(seq_along(r), r)
  out <- list()
  fill <- function(left, block, done) {
    if (block > length(sizes)) {
      out[[length(out) + 1L]] <<- done
      return(invisible())
    }
    counts <- table(factor(left, levels = seq_along(r)))
    choices <- utils::combn(length(left), sizes[block])
    seen <- character()
    for (c in seq_len(ncol(choices))) {
      chosen <- sort(left[choices[, c]])
      key <- paste(chosen, collapse = ",")
      if (key %in% seen) next
      seen <- c(seen, key)
      rest <- left
      for (t in chosen) rest <- rest[-match(t, rest)]
      fill(rest, block + 1L, c(done, chosen))
    }
  }
  fill(plots, 1L, integer())
  out
}

test_that("the variances of plots match the whole model's normal equations", {
  set.seed(12)
  r <- c(3, 3, 2, 2, 1, 1, 1, 1, 1)
  treatment <- sample(rep(seq_along(r), r))
  block <- rep(1:3, each = 5)
  variance <- full_model_variances(treatment, list(block), 9)
  got <- plot_variances(treatment, list(block), 9, checks = 1:2)
  expect_equal(got[["all"]], mean_over(variance, 1:9), tolerance = 1e-9)
  expect_equal(got[["entries"]], mean_over(variance, 3:9), tolerance = 1e-9)
  expect_equal(got[["entry_check"]], mean_over(variance, 3:9, 1:2),
               tolerance = 1e-9)

  # Rows and columns crossed: 8 entries and 4 checks 4 times, on 4 x 6.
  r <- c(4, 4, 4, 4, rep(1, 8))
  row <- rep(1:4, each = 6)
  column <- rep(1:6, times = 4)
  repeat {
    treatment <- sample(rep(seq_along(r), r))
    # Connected: only the two sums of ones repeat the treatments' one.
    X <- outer(treatment, 1:12, "==") * 1
    Z <- cbind(outer(row, 1:4, "==") * 1, outer(column, 1:6, "==") * 1)
    if (qr(cbind(X, Z))$rank == 12 + 4 + 6 - 2) break
  }
  variance <- full_model_variances(treatment, list(row, column), 12)
  got <- plot_variances(treatment, list(row, column), 12, checks = 1:4)
  expect_equal(got[["entries"]], mean_over(variance, 5:12), tolerance = 1e-9)
  expect_equal(got[["entry_check"]], mean_over(variance, 5:12, 1:4),
               tolerance = 1e-9)
  expect_equal(got[["all"]], mean_over(variance, 1:12), tolerance = 1e-9)
})

test_that("a design that does not connect its treatments has no variances", {
  # Treatments 1 and 2 never meet 3 and 4, in blocks or in rows.
  got <- plot_variances(c(1, 2, 1, 2, 3, 4, 3, 4), list(rep(1:4, each = 2)),
                        4, checks = 1)
  expect_true(all(is.na(got)))
  got <- plot_variances(c(1, 2, 3, 4), list(c(1, 1, 2, 2), c(1, 1, 2, 2)), 4)
  expect_true(all(is.na(got)))
  # Nor has one that leaves a treatment out.
  expect_true(all(is.na(plot_variances(c(1, 2, 1, 2), list(c(1, 1, 2, 2)),
                                       3))))
})

test_that("hand-worked designs give their variances", {
  # A 4 x 4 Latin square: every difference has variance 2 / 4 with rows and
  # columns eliminated, as in complete blocks of 4.
  square <- c(1, 2, 3, 4, 2, 3, 4, 1, 3, 4, 1, 2, 4, 1, 2, 3)
  got <- plot_variances(square, list(rep(1:4, each = 4), rep(1:4, 4)), 4)
  expect_equal(got[["all"]], 0.5, tolerance = 1e-12)
  expect_true(is.na(got[["entry_check"]]))
  # The cyclic balanced incomplete block design of 7 treatments in 7 blocks
  # of 3 (lambda = 1): every difference 2 k / (lambda v) = 6 / 7.
  blocks <- lapply(0:6, function(i) (c(0, 1, 3) + i) %% 7 + 1)
  got <- plot_variances(unlist(blocks), list(rep(1:7, each = 3)), 7)
  expect_equal(got[["all"]], 6 / 7, tolerance = 1e-12)
  # No blocks at all (one block): 1 / r_i + 1 / r_j.
  r <- c(3, 2, 1, 1)
  got <- plot_variances(rep(1:4, r), list(rep(1, 7)), 4, checks = 1)
  expect_equal(got[["entries"]], mean(c(1 / 2 + 1, 1 / 2 + 1, 2)),
               tolerance = 1e-12)
  expect_equal(got[["entry_check"]], mean(1 / 3 + 1 / r[2:4]),
               tolerance = 1e-12)
})

test_that("augmented designs have the variances worked out by hand", {
  # c checks once in each of b blocks, entries once: two entries of a block
  # differ by 2, of two blocks by 2 + 2 / c (the blocks compared through
  # their checks), an entry and a check by 1 + 1 / b + 1 / c - 1 / (b c).
  # The last, beyond what a dense v x v inversion could take in seconds.
  for (case in list(c(e = 24, c = 3, b = 4), c(e = 30, c = 5, b = 6),
                    c(e = 12, c = 2, b = 3), c(e = 4000, c = 4, b = 40))) {
    e <- case[["e"]]
    m <- case[["c"]]
    b <- case[["b"]]
    set.seed(e)
    d <- tbx_augmented(entries = e, checks = m, b = b, searches = 1)
    same <- b * choose(e / b, 2) / choose(e, 2)
    entries <- 2 * same + (2 + 2 / m) * (1 - same)
    entry_check <- 1 + 1 / b + 1 / m - 1 / (b * m)
    expect_equal(d$entry_variance,
                 c(entries = entries, entry_check = entry_check),
                 tolerance = 1e-9)
    # The entry-check bound is reached; the entries' bound is below.
    expect_equal(d$entry_variance_bound[["entry_check"]], entry_check,
                 tolerance = 1e-9)
    expect_lt(d$entry_variance_bound[["entries"]], entries)
    expect_gte(d$entry_variance_bound[["entries"]], 2)
  }
})

test_that("the eigenvalues of the pairs' form match a dense decomposition", {
  r <- c(1, 1, 1, 2, 2, 3, 5, 5, 1, 2)
  v <- length(r)
  form <- function(pairs) {
    M <- matrix(0, v, v)
    for (p in seq_len(nrow(pairs))) {
      e <- numeric(v)
      e[pairs[p, 1L]] <- 1
      e[pairs[p, 2L]] <- -1
      M <- M + tcrossprod(e)
    }
    M / nrow(pairs) / sqrt(outer(r, r))
  }
  dense <- function(pairs) {
    sort(eigen(form(pairs), symmetric = TRUE, only.values = TRUE)$values)
  }
  within <- t(utils::combn(c(1:6, 9, 10), 2L))
  expect_equal(sort(pair_form_values(r, c(1:6, 9, 10))), dense(within),
               tolerance = 1e-12)
  across <- as.matrix(expand.grid(c(1:6, 9), c(7, 8, 10)))
  expect_equal(sort(pair_form_values(r, c(1:6, 9), c(7, 8, 10))),
               dense(across), tolerance = 1e-12)
  all <- t(utils::combn(v, 2L))
  expect_equal(sort(pair_form_values(r, seq_len(v))), dense(all),
               tolerance = 1e-12)
})

test_that("the bound is reached where theory says it is", {
  # The balanced incomplete block design of 7 in blocks of 3: 6 / 7.
  expect_equal(pair_variance_bound(rep(3, 7), rep(3, 7)), 6 / 7,
               tolerance = 1e-12)
  # A square lattice of 9 in 4 replicates of blocks of 3 is balanced:
  # lambda = 1, so 2 k / (lambda v) = 2 / 3.
  expect_equal(pair_variance_bound(rep(4, 9), rep(3, 12)), 2 / 3,
               tolerance = 1e-12)
  # Without blocks it is the mean of 1 / r_i + 1 / r_j.
  r <- c(4, 3, 2, 1, 1)
  pairs <- utils::combn(5, 2L)
  expect_equal(pair_variance_bound(r, sum(r)),
               mean(1 / r[pairs[1L, ]] + 1 / r[pairs[2L, ]]),
               tolerance = 1e-12)
  # Never below that, with blocks.
  expect_gte(pair_variance_bound(r, c(4, 4, 3)),
             mean(1 / r[pairs[1L, ]] + 1 / r[pairs[2L, ]]))
  # No connected design: 6 treatments once each in 2 blocks.
  expect_true(is.na(pair_variance_bound(rep(1, 6), c(3, 3))))
})

test_that("no design of a small size goes below its bound", {
  cases <- list(list(r = c(2, 2, 1, 1), sizes = c(3, 3)),
                list(r = c(3, 2, 1, 1, 1), sizes = c(4, 4)),
                list(r = c(2, 2, 2, 1, 1), sizes = c(4, 4)),
                list(r = c(3, 3, 1, 1, 1, 1), sizes = c(4, 3, 3)),
                list(r = c(2, 2, 1, 1, 1), sizes = c(3, 2, 2)))
  for (case in cases) {
    r <- case$r
    v <- length(r)
    block <- rep(seq_along(case$sizes), case$sizes)
    checks <- which(r == max(r))
    entries <- setdiff(seq_len(v), checks)
    bound <- c(all = pair_variance_bound(r, case$sizes),
               entries = pair_variance_bound(r, case$sizes, entries),
               entry_check = pair_variance_bound(r, case$sizes, entries,
                                                 checks))
    best <- c(all = Inf, entries = Inf, entry_check = Inf)
    for (design in arrangements(r, case$sizes)) {
      variance <- full_model_variances(design, list(block), v)
      # A disconnected design has no finite variances to compare.
      if (count_components(design, v + block, v + max(block)) > 1L) next
      got <- c(all = mean_over(variance, seq_len(v)),
               entries = if (length(entries) > 1L)
                 mean_over(variance, entries) else NA,
               entry_check = mean_over(variance, entries, checks))
      best <- pmin(best, got)
    }
    ok <- !is.na(bound)
    expect_true(all(is.finite(best[ok])))
    expect_true(all(bound[ok] <= best[ok] + 1e-9),
                info = paste(r, collapse = ","))
  }
})

test_that("searched designs never beat their bound", {
  set.seed(31)
  for (i in 1:12) {
    v <- sample(6:14, 1L)
    r <- sample(c(1, 1, 1, 2, 2, 3, 4), v, replace = TRUE)
    if (all(r == r[1L])) r[1L] <- r[1L] + 1
    n <- sum(r)
    b <- sample(2:max(2, min(5, n %/% 3)), 1L)
    if (n < v + b - 1) next
    d <- tbx_blocks(v = v, r = r, b = b, searches = 1, randomize = FALSE)
    if (is.na(d$pair_variance)) next
    expect_lte(d$pair_variance_bound, d$pair_variance + 1e-9)
    # Random arrangements of the same plots, measured independently.
    block <- rep(seq_len(b), block_runs(n, b))
    for (j in 1:5) {
      design <- sample(rep(seq_len(v), r))
      if (count_components(design, v + block, v + b) > 1L) next
      variance <- full_model_variances(design, list(block), v)
      expect_lte(d$pair_variance_bound, mean_over(variance, seq_len(v)) + 1e-9)
    }
  }
})

test_that("print and summary show the variances beside their bounds", {
  set.seed(4)
  d <- tbx_augmented(entries = 12, checks = 2, b = 3, searches = 1)
  expect_output(print(d), paste0(
    "Mean variance of a difference: [0-9.]+ \\(bound [0-9.]+\\)\n",
    "  entry vs entry [0-9.]+ \\(bound [0-9.]+\\), entry vs check 1.6667 ",
    "\\(bound 1.6667\\)"))
  expect_output(print(summary(d)), "no design of this size can go below")
  set.seed(4)
  u <- tbx_blocks(v = 8, r = c(3, 3, rep(1, 6)), b = 3, searches = 1)
  expect_output(print(u), sprintf("Mean variance of a difference: %s \\(bound %s\\)",
                                  formatC(u$pair_variance, digits = 4,
                                          format = "f"),
                                  formatC(u$pair_variance_bound, digits = 4,
                                          format = "f")))
  equal <- tbx_blocks(v = 6, r = 2, k = 3, searches = 1)
  expect_false(any(grepl("Mean variance", capture.output(print(equal)))))
})

test_that("bad input to the augmented design names the argument", {
  expect_error(tbx_augmented(entries = 10, checks = 3, k = 3),
               "`k` must be more than the 3 checks \\(at least 4\\)",
               class = "trellbix_input_error")
  err <- tryCatch(tbx_augmented(entries = 10, checks = 3, k = 2),
                  error = function(e) e)
  expect_identical(err$arg, "k")
  err <- tryCatch(tbx_augmented(entries = 10, checks = 3),
                  error = function(e) e)
  expect_s3_class(err, "trellbix_input_error")
  expect_identical(err$arg, "b")
  expect_match(conditionMessage(err), "1 to the number of entries")
  expect_error(tbx_augmented(entries = 2.5, checks = 2, b = 2),
               "`entries` must be a whole number",
               class = "trellbix_input_error")
  expect_error(tbx_augmented(entries = 10, checks = -1, b = 2),
               "`checks` must be a whole number of at least 1",
               class = "trellbix_input_error")
  expect_error(tbx_augmented(entries = 10, checks = c("A", "A"), b = 2),
               "`checks` names \"A\" twice", class = "trellbix_input_error")
  expect_error(tbx_blocks(v = c("A", "B", "A"), r = c(2, 1, 1), b = 2),
               "\"A\" is repeated", class = "trellbix_input_error")
  expect_error(tbx_blocks(v = 3, r = c(2, -1, 1), b = 2),
               "r\\[2\\] is -1", class = "trellbix_input_error")
  expect_error(tbx_blocks(v = 4, r = c(3, 2, 1, Inf), b = 2),
               "r\\[4\\] is Inf", class = "trellbix_input_error")
  expect_error(tbx_blocks(v = 3, r = c(2, 1, 1), k = 3),
               "`k` must divide 4", class = "trellbix_input_error")
})

test_that("an augmented design by default makes one search, enough for it", {
  set.seed(9)
  d <- tbx_augmented(entries = 40, checks = 4, b = 5)
  expect_identical(d$search$searches_done, 1L)
  expect_true(checks_in_every_block(d, 4L))
  # Every such design has the variances worked out by hand (8 entries a
  # block), so the ten searches of an explicit call find no better.
  same <- 5 * choose(8, 2) / choose(40, 2)
  expect_equal(d$entry_variance[["entries"]],
               2 * same + 2.5 * (1 - same), tolerance = 1e-9)
  set.seed(9)
  ten <- tbx_augmented(entries = 40, checks = 4, b = 5, searches = 10)
  expect_identical(ten$search$searches_done, 10L)
  expect_equal(ten$entry_variance, d$entry_variance, tolerance = 1e-9)
  # A check moved into another block's place breaks the form.
  moved <- d
  first <- which(as.integer(moved$plots$treatment) == 41L)[1L]
  entry <- which(as.integer(moved$plots$treatment) <= 40L &
                   moved$plots$block != moved$plots$block[first])[1L]
  moved$plots$treatment[c(first, entry)] <- moved$plots$treatment[c(entry,
                                                                     first)]
  expect_false(checks_in_every_block(moved, 4L))
})
