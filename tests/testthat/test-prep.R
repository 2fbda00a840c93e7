# P-rep designs: treatments with replications of their own on one field of
# rows and columns, and augmented designs on such a field.

# The average variance of a difference over all pairs of treatments, each
# pair read off a generalised inverse of the joint information built from
# its definition (C = X'X - X'Z (Z'Z)^- Z'X, rows and columns in Z) and its
# eigen decomposition; `from` and `to` pick the pairs.
definition_pair_variance <- function(treatment, row, column, v,
                                     from = seq_len(v), to = from,
                                     block = NULL) {
  treatment <- as.integer(treatment)
  X <- outer(treatment, seq_len(v), "==") * 1
  Z <- cbind(outer(row, sort(unique(row)), "==") * 1,
             outer(column, sort(unique(column)), "==") * 1)
  # A further blocking factor (blocks of whole columns), fitted with them.
  if (!is.null(block)) {
    Z <- cbind(Z, outer(block, sort(unique(block)), "==") * 1)
  }
  ez <- eigen(crossprod(Z), symmetric = TRUE)
  keep <- ez$values > 1e-8 * max(ez$values)
  ZZ <- ez$vectors[, keep] %*% (t(ez$vectors[, keep]) / ez$values[keep])
  C <- crossprod(X) - t(crossprod(Z, X)) %*% ZZ %*% crossprod(Z, X)
  ec <- eigen(C, symmetric = TRUE)
  keep <- ec$values > 1e-9
  G <- ec$vectors[, keep] %*% (t(ec$vectors[, keep]) / ec$values[keep])
  total <- 0
  count <- 0
  for (i in from) {
    for (j in to) {
      if (i == j) next
      total <- total + G[i, i] + G[j, j] - 2 * G[i, j]
      count <- count + 1
    }
  }
  total / count
}

# Whether no two copies of a treatment share a row or a column.
spread_apart <- function(d) {
  p <- d$plots
  !any(duplicated(paste(p$treatment, p$row))) &&
    !any(duplicated(paste(p$treatment, p$column)))
}

test_that("the replications are kept and the copies spread on the field", {
  r <- c(rep(2, 8), rep(1, 20), 6, 6)
  set.seed(21)
  d <- tbx_prep(v = length(r), r = r, rows = 6, columns = 8, searches = 2)
  expect_s3_class(d, "tbx_design")
  expect_true(d$prep)
  expect_identical(d$r, as.integer(r))
  expect_identical(nrow(d$plots), 48L)
  counts <- tabulate(as.integer(d$plots$treatment), length(r))
  expect_identical(counts, as.integer(r))
  expect_true(spread_apart(d))
  expect_identical(d$spread, 0L)
  # Every plot of the field once.
  expect_identical(sort(paste(d$plots$row, d$plots$column)),
                   sort(paste(rep(1:6, each = 8), rep(1:8, 6))))
})

test_that("efficiencies and the pair variance match their definitions", {
  cases <- list(list(r = c(rep(2, 8), rep(1, 20), 6, 6), rows = 6, cols = 8),
                list(r = c(3, 3, 3, rep(2, 5), rep(1, 11)), rows = 5,
                     cols = 6),
                list(r = c(rep(2, 40), rep(1, 20), rep(4, 5)), rows = 10,
                     cols = 12))
  for (case in cases) {
    set.seed(4)
    d <- tbx_prep(v = length(case$r), r = case$r, rows = case$rows,
                  columns = case$cols, searches = 1)
    p <- d$plots
    expect_equal(d$efficiency,
                 definition_efficiency(p$treatment, p$row, p$column),
                 tolerance = 1e-9)
    expect_equal(d$row_efficiency,
                 definition_efficiency(p$treatment, p$row),
                 tolerance = 1e-9)
    expect_equal(d$pair_variance,
                 definition_pair_variance(p$treatment, p$row, p$column, d$v),
                 tolerance = 1e-9)
    # The scoring of a design by its own layout agrees.
    expect_equal(unname(tbx_score(d)),
                 unname(c(d$efficiency, d$row_efficiency)), tolerance = 1e-9)
    expect_true(spread_apart(d))
  }
})

test_that("the search raises the joint information of its random start", {
  r <- c(rep(2, 8), rep(1, 20), 6, 6)
  set.seed(8)
  start <- Trellbix:::prep_start(r, 6, 8)
  d <- tbx_prep(v = length(r), r = r, rows = 6, columns = 8, start = start,
                randomize = FALSE)
  at <- Trellbix:::field_index(6, 8)
  before <- definition_efficiency(start, at$row, at$column)
  expect_gt(d$efficiency[["d_efficiency"]], before[["d_efficiency"]])
  # The random start already spreads the copies.
  expect_false(any(duplicated(paste(start, at$row))))
  expect_false(any(duplicated(paste(start, at$column))))
  # Not randomized: the plots are the field read row by row.
  expect_identical(d$plots$row, at$row + 1L)
  expect_identical(d$plots$column, at$column + 1L)
  expect_true(all(tabulate(as.integer(d$plots$treatment), 30) == r))
})

test_that("random starts spread the copies where the field is tight", {
  # Three checks in every row and every column of an 8 x 8 field, beside 40
  # entries: each check's copies must form a permutation of the field.
  r <- c(rep(1, 40), rep(8, 3))
  at <- Trellbix:::field_index(8, 8)
  for (seed in 1:30) {
    set.seed(seed)
    start <- Trellbix:::prep_start(r, 8, 8)
    expect_identical(tabulate(start, 43), as.integer(r))
    expect_false(any(duplicated(paste(start, at$row))))
    expect_false(any(duplicated(paste(start, at$column))))
  }
  # A check on more plots than the field has rows must share rows: 9 copies
  # on 4 rows at best 3, 2, 2, 2 (3 + 1 + 1 + 1 pairs), on 6 columns at best
  # 2, 2, 2, 1, 1, 1 (3 pairs); the start has no more than those 9.
  r <- c(rep(1, 12), 9, 3)
  expect_identical(Trellbix:::unavoidable_clashes(r, 4, 6), 9L)
  set.seed(2)
  start <- Trellbix:::prep_start(r, 4, 6)
  at <- Trellbix:::field_index(4, 6)
  expect_identical(Trellbix:::spread_clashes(start, at$row, at$column), 9L)
})

test_that("the same seed gives the same design", {
  r <- c(3, 3, rep(2, 6), rep(1, 12))
  set.seed(5)
  a <- tbx_prep(v = 20, r = r, rows = 5, columns = 6, searches = 2)
  set.seed(5)
  b <- tbx_prep(v = 20, r = r, rows = 5, columns = 6, searches = 2)
  expect_identical(a$plots, b$plots)
  expect_identical(a$efficiency, b$efficiency)
})

test_that("named entries and data frames of copies", {
  entries <- data.frame(entry = c(sprintf("L%02d", 1:16), "C1", "C2"),
                        copies = c(rep(1, 12), rep(2, 4), 5, 5))
  set.seed(6)
  d <- tbx_prep(v = nrow(entries), r = entries, rows = 5, columns = 6,
                blocks = 1, searches = 1)
  expect_identical(levels(d$plots$treatment), entries$entry)
  expect_identical(as.vector(table(d$plots$treatment)),
                   as.integer(entries$copies))
  expect_true(all(d$plots$replicate == 1L))
  expect_true(spread_apart(d))
  # Blocks of whole columns: three of two columns each.
  b <- tbx_prep(v = 18, r = entries, rows = 5, columns = 6, blocks = 3,
                searches = 1)
  expect_identical(b$plots$block, (b$plots$column + 1L) %/% 2L)
  expect_identical(levels(b$plots$treatment), entries$entry)
})

test_that("bad replications, fields and names are refused", {
  r <- c(rep(2, 8), rep(1, 20), 6, 6)
  e <- expect_error(tbx_prep(v = 30, r = r, rows = 6, columns = 9),
                    class = "trellbix_input_error")
  expect_match(conditionMessage(e), "48 plots that `r` gives")
  expect_match(conditionMessage(e), "6 x 8")
  expect_identical(e$arg, "rows")
  e <- expect_error(tbx_prep(v = 30, r = replace(r, 3, 1.5), rows = 6,
                             columns = 8), class = "trellbix_input_error")
  expect_match(conditionMessage(e), "whole numbers of at least 1")
  expect_identical(e$arg, "r")
  expect_error(tbx_prep(v = 30, r = replace(r, 3, 0), rows = 6, columns = 8),
               "r\\[3\\] is 0", class = "trellbix_input_error")
  named <- stats::setNames(c(2, 2, 1, 1), c("A", "B", "C", "A"))
  e <- expect_error(tbx_prep(v = 4, r = named, rows = 2, columns = 3),
                    class = "trellbix_input_error")
  expect_match(conditionMessage(e), "\"A\" twice")
  e <- expect_error(tbx_prep(v = 10, r = 2, rows = 4, columns = 5),
                    class = "trellbix_input_error")
  expect_match(conditionMessage(e), "tbx_row_column")
  # Too many treatments for the degrees of freedom rows and columns leave.
  e <- expect_error(tbx_prep(v = 11, r = c(2, rep(1, 10)), rows = 3,
                             columns = 4), class = "trellbix_input_error")
  expect_match(conditionMessage(e), "full rank")
  expect_error(tbx_prep(v = 30, r = r, rows = 6, columns = 8,
                        start = rep(1:6, 8)),
               "as often as `r` gives", class = "trellbix_input_error")
})

test_that("print, format, summary, plot and the field books work", {
  r <- c(rep(2, 8), rep(1, 20), 6, 6)
  set.seed(7)
  d <- tbx_prep(v = 30, r = r, rows = 6, columns = 8, searches = 1)
  out <- capture.output(print(d))
  expect_match(out[1L], "^P-rep design: 30 treatments, 1 to 6 replicates \\(48 plots\\), a field of 6 rows x 8 columns$")
  expect_true(any(grepl("^Pair variance: ", out)))
  expect_true(any(grepl("no two copies of a treatment share a row", out)))
  expect_length(grep("^  ", out), 6L)
  expect_match(format(d), "^P-rep design: .*; joint; D-efficiency 0\\.")
  s <- capture.output(summary(d))
  expect_match(s[1L], "^P-rep design: v = 30, r = 1\\.\\.6 \\(48 plots\\)")
  expect_identical(nrow(as.data.frame(d)), 48L)
  book <- tbx_fieldbook(d)
  expect_identical(nrow(book), 48L)
  # The field book scores as the design does.
  expect_equal(unname(tbx_score(book)),
               unname(c(d$efficiency, d$row_efficiency)), tolerance = 1e-9)
  laid <- tbx_field(d)
  expect_identical(nrow(laid$field$book), 48L)
  expect_identical(max(laid$field$book$field_row) *
                     max(laid$field$book$field_column), 48L)
  expect_output(print(laid), "P-rep design")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(d))
  # Laid out again at random, the design keeps its efficiency.
  again <- tbx_randomize(d)
  expect_equal(unname(tbx_score(again)),
               unname(c(d$efficiency, d$row_efficiency)), tolerance = 1e-9)
})

test_that("an augmented design on a field spreads its checks", {
  set.seed(9)
  d <- tbx_augmented(entries = 40, checks = 3, rows = 8, columns = 8,
                     searches = 2)
  expect_identical(d$checks, c("C1", "C2", "C3"))
  expect_identical(as.vector(table(d$plots$treatment)[d$checks]),
                   c(8L, 8L, 8L))
  expect_true(spread_apart(d))
  p <- d$plots
  expect_equal(d$efficiency,
               definition_efficiency(p$treatment, p$row, p$column),
               tolerance = 1e-9)
  code <- as.integer(p$treatment)
  expect_equal(d$entry_variance[["entries"]],
               definition_pair_variance(code, p$row, p$column, 43, 1:40),
               tolerance = 1e-9)
  expect_equal(d$entry_variance[["entry_check"]],
               definition_pair_variance(code, p$row, p$column, 43, 1:40,
                                        41:43),
               tolerance = 1e-9)
  expect_equal(d$pair_variance,
               definition_pair_variance(code, p$row, p$column, 43),
               tolerance = 1e-9)
  # Checks in every row: 6 copies of 3 checks on a field of 6 rows.
  set.seed(10)
  f <- tbx_augmented(entries = 30, checks = 3, rows = 6, columns = 8,
                     searches = 1)
  for (check in f$checks) {
    expect_setequal(f$plots$row[f$plots$treatment == check], 1:6)
  }
  expect_true(spread_apart(f))
  e <- expect_error(tbx_augmented(entries = 41, checks = 2, rows = 6,
                                  columns = 8), class = "trellbix_input_error")
  expect_match(conditionMessage(e), "share them evenly")
  expect_error(tbx_augmented(entries = 30, checks = 3, b = 4, rows = 6,
                             columns = 8), "not both",
               class = "trellbix_input_error")
})

test_that("searches run as tasks give a spread design of the same kind", {
  skip_if_not_installed("future.apply")
  r <- c(3, 3, rep(2, 6), rep(1, 12))
  set.seed(12)
  d <- tbx_prep(v = 20, r = r, rows = 5, columns = 6, searches = 2,
                parallel = TRUE)
  expect_identical(tabulate(as.integer(d$plots$treatment), 20),
                   as.integer(r))
  expect_true(spread_apart(d))
  expect_identical(d$search$searches_done, 2L)
  p <- d$plots
  expect_equal(d$efficiency,
               definition_efficiency(p$treatment, p$row, p$column),
               tolerance = 1e-9)
  # The same on every plan: reproduced by the seed.
  set.seed(12)
  again <- tbx_prep(v = 20, r = r, rows = 5, columns = 6, searches = 2,
                    parallel = TRUE)
  expect_identical(again$plots, d$plots)
})

# The least number of entries (treatments of 2 to `blocks` copies) with two
# copies in one block, over every way of putting the field's whole columns
# into `blocks` blocks of equal size: all labellings of the columns.
least_block_clashes <- function(d, blocks) {
  p <- d$plots
  columns <- max(p$column)
  width <- columns / blocks
  code <- as.integer(p$treatment)
  entries <- which(d$r >= 2 & d$r <= blocks)
  labels <- as.matrix(expand.grid(rep(list(seq_len(blocks)), columns)))
  even <- apply(labels, 1L, function(l) all(tabulate(l, blocks) == width))
  labels <- labels[even, , drop = FALSE]
  clashes <- apply(labels, 1L, function(l) {
    block <- l[p$column]
    sum(vapply(entries, function(t) anyDuplicated(block[code == t]) > 0L,
               logical(1)))
  })
  min(clashes)
}

test_that("blocks of whole columns keep the information and spread copies", {
  doubled <- c(rep(2, 4), rep(1, 12), 5, 5)
  cases <- list(
    list(v = 18, r = doubled, rows = 5, columns = 6, blocks = 2, seed = 1),
    list(v = 18, r = doubled, rows = 5, columns = 6, blocks = 3, seed = 2),
    list(v = 30, r = c(rep(2, 8), rep(1, 20), 6, 6), rows = 6, columns = 8,
         blocks = 2, seed = 3),
    list(v = 30, r = c(rep(2, 8), rep(1, 20), 6, 6), rows = 6, columns = 8,
         blocks = 4, seed = 4))
  for (case in cases) {
    label <- sprintf("%d x %d in %d blocks", case$rows, case$columns,
                     case$blocks)
    width <- case$columns / case$blocks
    set.seed(case$seed)
    d <- tbx_prep(v = case$v, r = case$r, rows = case$rows,
                  columns = case$columns, blocks = case$blocks,
                  searches = 1)
    p <- d$plots
    # Neighbouring whole columns, as many in every block.
    expect_identical(p$block, as.integer((p$column - 1L) %/% width + 1L),
                     label = label)
    expect_identical(as.vector(table(p$block)),
                     rep(as.integer(case$rows * width), case$blocks),
                     label = label)
    expect_identical(as.vector(table(p$treatment)), as.integer(case$r),
                     label = label)
    # The same information with the blocks fitted as without them, and
    # both what the design reports.
    plain <- definition_pair_variance(p$treatment, p$row, p$column, case$v)
    blocked <- definition_pair_variance(p$treatment, p$row, p$column, case$v,
                                        block = p$block)
    expect_equal(blocked, plain, tolerance = 1e-9, label = label)
    expect_equal(d$pair_variance, plain, tolerance = 1e-9, label = label)
    score <- tbx_score(p[c("row", "column", "treatment")],
                       pair_variance = TRUE)
    expect_equal(d$efficiency[[1L]], score[["d_efficiency"]],
                 tolerance = 1e-9, label = label)
    expect_equal(d$efficiency[[2L]], score[["a_efficiency"]],
                 tolerance = 1e-9, label = label)
    # The search without blocks from the same seed found the same design.
    set.seed(case$seed)
    a <- tbx_prep(v = case$v, r = case$r, rows = case$rows,
                  columns = case$columns, searches = 1)
    expect_identical(d$log_det, a$log_det, label = label)
    expect_identical(d$efficiency, a$efficiency, label = label)
    # The copies as spread over the blocks as any order of the columns
    # allows; checked by trying every order on the smaller fields.
    seen <- sum(tapply(seq_len(nrow(p)), as.integer(p$treatment), function(i)
      anyDuplicated(p$block[i]) > 0L)[d$r >= 2 & d$r <= case$blocks])
    expect_identical(d$block_clashes, as.integer(seen), label = label)
    if (case$blocks^case$columns <= 1000) {
      expect_identical(d$block_clashes, as.integer(least_block_clashes(
        d, case$blocks)), label = label)
    }
    expect_true(spread_apart(d), label = label)
  }
})

test_that("copies stand in different blocks where the field allows", {
  # Four entries twice, 2 blocks of 3 columns: every doubled entry can have
  # a copy in each block.
  set.seed(5)
  d <- tbx_prep(v = 18, r = c(rep(2, 4), rep(1, 12), 5, 5), rows = 5,
                columns = 6, blocks = 2, searches = 1)
  p <- d$plots
  for (t in which(d$r == 2)) {
    expect_identical(sort(p$block[as.integer(p$treatment) == t]), 1:2)
  }
  expect_identical(d$block_clashes, 0L)
  expect_output(print(d), "in 2 blocks of 3 columns")
  expect_output(print(d), "every entry's copies stand in different blocks")
  expect_output(print(summary(d)), "in 2 blocks of 3 columns")
})

test_that("laying out keeps the blocks whole and the field book carries them", {
  set.seed(6)
  d <- tbx_prep(v = 30, r = c(rep(2, 8), rep(1, 20), 6, 6), rows = 6,
                columns = 8, blocks = 2, searches = 1, randomize = FALSE)
  contents <- function(p, unit) {
    sort(unname(vapply(split(seq_len(nrow(p)), p[[unit]]), function(i)
      paste(sort(as.integer(p$treatment[i])), collapse = " "), "")))
  }
  for (i in 1:3) {
    field <- tbx_randomize(d)
    p <- field$plots
    expect_identical(p$block, as.integer((p$column - 1L) %/% 4L + 1L))
    expect_identical(contents(p, "block"), contents(d$plots, "block"))
    expect_identical(contents(p, "column"), contents(d$plots, "column"))
    expect_identical(contents(p, "row"), contents(d$plots, "row"))
  }
  book <- tbx_fieldbook(field)
  expect_true("block" %in% names(book))
  expect_identical(book$block, as.integer((book$column - 1L) %/% 4L + 1L))
  expect_identical(book$field_column, book$column)
  scored <- tbx_score(book, block = NULL, pair_variance = TRUE)
  expect_equal(scored[["pair_variance"]],
               definition_pair_variance(book$treatment, book$row,
                                        book$column, 30),
               tolerance = 1e-9)
  # Its blocks are whole columns: by default the book is scored by its rows
  # and columns too, not as a design of blocks.
  expect_identical(tbx_score(book, pair_variance = TRUE), scored)
  # Blocks that cut a column are blocks of their own: the book is scored by
  # them.
  cut <- book
  cut$block[1L] <- if (cut$block[1L] == 1L) 2L else 1L
  expect_false(isTRUE(all.equal(tbx_score(cut, pair_variance = TRUE),
                                scored)))
  expect_equal(tbx_score(field)[["d_efficiency"]], d$efficiency[[1L]],
               tolerance = 1e-12)
})

test_that("one block is the whole field, and bad blocks are refused", {
  r <- c(rep(2, 4), rep(1, 12), 5, 5)
  set.seed(7)
  a <- tbx_prep(v = 18, r = r, rows = 5, columns = 6, searches = 2)
  set.seed(7)
  b <- tbx_prep(v = 18, r = r, rows = 5, columns = 6, blocks = 1,
                searches = 2)
  expect_identical(b$plots, a$plots)
  expect_identical(b$efficiency, a$efficiency)
  expect_identical(b$log_det, a$log_det)
  expect_false("block" %in% names(a$plots))
  bad <- list(
    list(blocks = 4, match = "must divide the 6 columns.*1, 2, 3 or 6"),
    list(blocks = 7, match = "from 1 to 6"),
    list(blocks = 1.5, match = "whole number"),
    list(blocks = 0, match = "whole number"))
  for (case in bad) {
    e <- expect_error(tbx_prep(v = 18, r = r, rows = 5, columns = 6,
                               blocks = case$blocks),
                      class = "trellbix_input_error")
    expect_identical(e$arg, "blocks")
    expect_match(conditionMessage(e), case$match)
  }
})
