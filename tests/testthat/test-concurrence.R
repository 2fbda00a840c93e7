# Concurrence distributions of hand-worked designs.

square_lattice <- function(s, r) {
  x <- rep(0:(s - 1), each = s)
  y <- rep(0:(s - 1), times = s)
  classes <- list(x, y, (x + y) %% s, (x + 2 * y) %% s)
  unlist(lapply(classes[seq_len(r)], order))
}

test_that("a balanced incomplete block design has every pair meeting lambda times", {
  # The (7, 3, 1) design and its doubled (7, 6, 2) design.
  fano <- c(1, 2, 4, 2, 3, 5, 3, 4, 6, 4, 5, 7, 5, 6, 1, 6, 7, 2, 7, 1, 3)
  d <- hand_design(fano, rep(1:7, each = 3), "plain", 7, 3)
  expect_identical(summary(d)$concurrence, list(blocks = c(`0` = 0L, `1` = 21L)))
  twice <- hand_design(c(fano, rev(fano)), rep(1:14, each = 3), "plain", 7, 6)
  expect_identical(summary(twice)$concurrence$blocks,
                   c(`0` = 0L, `1` = 0L, `2` = 21L))
})

test_that("square lattices have pairs meeting 0 or 1 times in known numbers", {
  # Each treatment meets k - 1 others in each of r replicates once:
  # v r (k - 1) / 2 pairs meet once, the rest never.
  cases <- list(list(s = 3, r = 3, once = 27, never = 9),
                list(s = 4, r = 2, once = 48, never = 72),
                list(s = 5, r = 3, once = 150, never = 150))
  for (cs in cases) {
    v <- cs$s^2
    d <- hand_design(square_lattice(cs$s, cs$r), rep(seq_len(cs$r * cs$s), each = cs$s),
                     "resolvable", v, cs$r)
    expect_identical(summary(d)$concurrence$blocks,
                     c(`0` = as.integer(cs$never), `1` = as.integer(cs$once)))
    # The field layout changes nothing.
    set.seed(cs$s)
    expect_identical(summary(tbx_randomize(d))$concurrence,
                     summary(d)$concurrence)
  }
})

test_that("rows within columns count rows and columns, each within its replicate", {
  # Replicate 1: rows {1, 2}, {3, 4}; columns {1, 3}, {2, 4}.
  # Replicate 2: rows {1, 2}, {4, 3}; columns {1, 4}, {2, 3}.
  # Rows: 1-2 and 3-4 meet twice, the other four pairs never.
  # Columns: 1-3, 2-4, 1-4, 2-3 meet once, 1-2 and 3-4 never (columns 1 and
  # 2 of the two replicates are different columns).
  d <- hand_design(c(1, 2, 3, 4, 1, 2, 4, 3), rep(1:4, each = 2),
                   "rows_within_columns", 4, 2, column = rep(1:2, 4))
  expect_identical(summary(d)$concurrence,
                   list(rows = c(`0` = 4L, `1` = 0L, `2` = 2L),
                        columns = c(`0` = 2L, `1` = 4L)))
  out <- capture.output(summary(d))
  at <- grep("^Treatment pairs meeting in 0, 1, 2, \\.\\.\\. rows / columns:$", out)
  expect_length(at, 1)
  expect_identical(out[at + 1:2], c("  rows    0: 4, 1: 0, 2: 2",
                                    "  columns 0: 2, 1: 4"))
})

test_that("repeated treatments in a block count every meeting", {
  # Blocks {1, 1, 2, 3} and {1, 2, 2, 3}: N'N gives 1-2: 2 + 2, 1-3: 2 + 1,
  # 2-3: 1 + 2.
  d <- hand_design(c(1, 1, 2, 3, 1, 2, 2, 3), rep(1:2, each = 4), "plain", 3, 2)
  expect_identical(summary(d)$concurrence$blocks,
                   c(`0` = 0L, `1` = 0L, `2` = 0L, `3` = 2L, `4` = 1L))
})

test_that("summary prints the distribution of a search result", {
  set.seed(1)
  d <- tbx_blocks(v = 7, r = 3, k = 3, searches = 3)
  out <- capture.output(summary(d))
  at <- grep("^Treatment pairs meeting in 0, 1, 2, \\.\\.\\. blocks:$", out)
  expect_identical(out[at + 1], "  blocks 0: 0, 1: 21")
  # Treatment names as factor levels or strings count the same.
  named <- d
  named$plots$treatment <- factor(letters[d$plots$treatment], levels = letters[1:7])
  expect_identical(summary(named)$concurrence, summary(d)$concurrence)
  named$plots$treatment <- as.character(named$plots$treatment)
  expect_identical(summary(named)$concurrence, summary(d)$concurrence)
})

test_that("counting by pairs of plots and through N'N agree", {
  # Blocks large and small, repeated treatments, unequal sizes.
  set.seed(61)
  for (i in 1:10) {
    v <- sample(3:12, 1)
    treatment <- c(sample.int(v), sample.int(v, 3 * v, replace = TRUE))
    unit <- sample.int(sample(2:8, 1), length(treatment), replace = TRUE)
    by_pairs <- Trellbix:::concurrence_counts(treatment, unit, by_pairs = TRUE)
    dense <- Trellbix:::concurrence_counts(treatment, unit, by_pairs = FALSE)
    expect_identical(by_pairs, dense)
    # And both against a direct count of the pairs.
    N <- table(unit, treatment)
    direct <- integer()
    for (a in 1:(v - 1)) for (b in (a + 1):v) {
      direct <- c(direct, sum(N[, a] * N[, b]))
    }
    expect_identical(unname(dense), tabulate(direct + 1, max(direct) + 1))
  }
})
