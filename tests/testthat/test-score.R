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
  expect_warning(got <- tbx_score(c(1, 2, 3, 4, 1, 2, 3, 4), v = 4, r = 2, k = 2),
                 class = "trellbix_disconnected_warning")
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

# Designs of every layout the package makes; the field book of each must
# score as the design reported.
score_designs <- list(
  plain = function() tbx_blocks(v = 7, r = 3, k = 3, searches = 2),
  plain_unequal = function() tbx_blocks(v = 10, r = 3, b = 7, searches = 2),
  named = function() tbx_blocks(v = c("Ob", "Ax", "Ru", "Ka", "Bo", "Ze"),
                                r = 2, k = 3, searches = 2),
  resolvable = function() tbx_resolvable(v = 12, r = 3, k = 4, searches = 2),
  rows_within_columns = function() tbx_rows_within_columns(v = 12, r = 2, k = 3,
                                                           searches = 2),
  segmented = function() tbx_segmented(8, 2, rep(1:4, each = 4),
                                       rep(1:2, each = 8), searches = 2),
  row_column = function() tbx_row_column(v = 12, r = 2, rows = 3, columns = 4,
                                         searches = 1),
  lattice_square = function() tbx_row_column(v = 25, r = 3, rows = 5,
                                             columns = 5)
)

# The blocking of a field book as the definition needs it: blocks (or rows
# and columns) nested in their replicate.
book_units <- function(book) {
  nest <- function(unit) paste(book$replicate, unit)
  if ("block" %in% names(book)) return(list(nest(book$block)))
  list(nest(book$row), nest(book$column))
}

test_that("field books of every layout score as their designs, in any order", {
  set.seed(101)
  for (name in names(score_designs)) {
    d <- score_designs[[name]]()
    book <- tbx_fieldbook(d)
    own <- if (d$layout == "row_column") {
      c(d$efficiency, row = d$row_efficiency)
    } else {
      d$efficiency
    }
    units <- book_units(book)
    expected <- do.call(definition_efficiency, c(list(book$treatment), units))
    if (length(units) == 2L) {
      expected <- c(expected, definition_efficiency(book$treatment, units[[1]]))
    }
    first <- NULL
    for (i in 1:3) {
      got <- tbx_score(shuffle_lines(book))
      expect_equal(unname(got), unname(own), tolerance = 1e-10, info = name)
      expect_equal(unname(got), unname(expected), tolerance = 1e-10, info = name)
      # The lines are put in one order before any sum: the same bits.
      if (is.null(first)) first <- got else expect_identical(got, first)
    }
    expect_identical(tbx_score(as.data.frame(d)), first, info = name)
    expect_equal(unname(tbx_score(d)), unname(own), tolerance = 1e-10,
                 info = name)
  }
})

test_that("a row-column design scores its joint information and its rows", {
  set.seed(102)
  d <- tbx_row_column(v = 9, r = 3, rows = 3, columns = 3, searches = 1)
  got <- tbx_score(d)
  expect_named(got, c("d_efficiency", "a_efficiency", "row_d_efficiency",
                      "row_a_efficiency"))
  p <- d$plots
  expect_equal(unname(got[1:2]),
               unname(definition_efficiency(p$treatment, p$row, p$column)),
               tolerance = 1e-10)
  expect_equal(unname(got[3:4]),
               unname(definition_efficiency(p$treatment, p$row)),
               tolerance = 1e-10)
  expect_match(format(d), "^Row-column design: 9 treatments")
  # Columns running through all replicates are scored as the search laid
  # them out: one column wherever its label stands.
  set.seed(103)
  through <- tbx_row_column(v = 12, r = 2, rows = 3, columns = 4, searches = 1,
                            column_of = rep(rep(1:4, 3), 2),
                            row_of = rep(1:6, each = 4), randomize = FALSE)
  expect_equal(unname(tbx_score(through)),
               unname(c(through$efficiency, through$row_efficiency)),
               tolerance = 1e-10)
  expect_error(tbx_score(d, k = 3), class = "trellbix_input_error")
})

test_that("a hand-made field book scores by hand, in any order", {
  # Blocks {A, B}, {A, C}, {A, B, C}: A three times, B and C twice. By hand,
  # C = R - N K^-1 N' has C[A, A] = 5/3, C[B, B] = C[C, C] = 7/6,
  # C[A, B] = C[A, C] = -5/6, C[B, C] = -1/3, and R^-1/2 C R^-1/2 has the
  # eigenvalue 3/4 on (0, 1, -1) and, by its trace 31/18, 35/36 on the
  # other contrast.
  book <- data.frame(plot = 1:7, plot_block = c("x", "x", "y", "y", "z", "z", "z"),
                     entry = c("A", "B", "A", "C", "A", "B", "C"))
  expected <- c(d_efficiency = sqrt(3 / 4 * 35 / 36),
                a_efficiency = 2 / (4 / 3 + 36 / 35))
  set.seed(104)
  for (i in 1:3) {
    expect_equal(tbx_score(shuffle_lines(book), treatment = "entry",
                           block = "plot_block"),
                 expected, tolerance = 1e-12)
  }
  # Six entries in blocks of 2 to 5 plots, replicated 2 to 4 times, read as
  # from a CSV file with other names and a replicate column: the blocks are
  # numbered afresh in each replicate.
  book <- data.frame(
    REP = c(1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2),
    BLK = c(1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 2, 2, 3, 3, 3),
    ENTRY = c(11, 12, 13, 14, 15, 16, 11, 12, 16, 11, 13, 14, 15, 16, 11))
  units <- paste(book$REP, book$BLK)
  expected <- definition_efficiency(book$ENTRY, units)
  for (i in 1:3) {
    got <- tbx_score(shuffle_lines(book), treatment = "ENTRY", block = "BLK",
                     replicate = "REP")
    expect_equal(got, expected, tolerance = 1e-10)
  }
  # Without the replicates, block 1 of both replicates is one block.
  expect_equal(tbx_score(book, treatment = "ENTRY", block = "BLK",
                         replicate = NULL),
               definition_efficiency(book$ENTRY, book$BLK), tolerance = 1e-10)
  expect_false(isTRUE(all.equal(
    tbx_score(book, treatment = "ENTRY", block = "BLK", replicate = NULL),
    expected)))
  # Codes 11 .. 16 as names, and with `v` naming them (entry 17 never
  # planted is refused).
  expect_equal(tbx_score(transform(book, ENTRY = paste0("G", ENTRY)),
                         treatment = "ENTRY", block = "BLK", replicate = "REP"),
               expected, tolerance = 1e-10)
  expect_equal(tbx_score(transform(book, ENTRY = factor(ENTRY)), v = c("11", "12", "13", "14", "15", "16"),
                         treatment = "ENTRY", block = "BLK", replicate = "REP"),
               expected, tolerance = 1e-10)
  err <- error_of(tbx_score(book, v = as.character(11:17), treatment = "ENTRY",
                            block = "BLK", replicate = "REP"))
  expect_s3_class(err, "trellbix_input_error")
  expect_identical(err$arg, "v")
  expect_match(conditionMessage(err), "1 of them (\"17\") are on no line",
               fixed = TRUE)
})

test_that("equal replication in blocks of any sizes scores as defined", {
  # Blocks of 2 and 4 plots cannot go through the compiled routine.
  d <- hand_design(c(1, 2, 3, 4, 5, 6, 1, 3, 5, 2, 4, 6),
                   c(1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4), "plain", 6, 2)
  expected <- definition_efficiency(d$plots$treatment, d$plots$block)
  expect_equal(tbx_score(d), expected, tolerance = 1e-10)
  expect_equal(tbx_score(as.data.frame(d)), expected, tolerance = 1e-10)
  # Blocks that hold a treatment twice, and blocks larger than the number
  # of treatments.
  book <- data.frame(block = rep(1:3, c(5, 4, 3)),
                     treatment = c(1, 1, 2, 3, 3, 2, 2, 3, 1, 1, 2, 3))
  expect_equal(tbx_score(book),
               definition_efficiency(book$treatment, book$block),
               tolerance = 1e-10)
})

test_that("several locations give one line each", {
  set.seed(105)
  d <- tbx_resolvable(v = 12, r = 2, k = 4, searches = 2)
  book <- tbx_fieldbook(d, locations = c("North", "South", "East"))
  got <- tbx_score(shuffle_lines(book))
  expect_s3_class(got, "data.frame")
  # In the order of the locations' factor, whatever the order of the lines.
  expect_identical(as.character(got$location), c("North", "South", "East"))
  for (i in 1:3) {
    expect_equal(unname(unlist(got[i, -1])), unname(d$efficiency),
                 tolerance = 1e-10)
  }
  # A location whose treatments were swapped scores its own design.
  south <- book$location == "South"
  book$treatment[which(south)[1:2]] <- book$treatment[which(south)[2:1]]
  got <- tbx_score(book)
  lines <- book[south, ]
  expect_equal(unname(unlist(got[got$location == "South", -1])),
               unname(definition_efficiency(lines$treatment,
                                            paste(lines$replicate, lines$block))),
               tolerance = 1e-10)
})

test_that("a disconnected design warns in words and scores NA", {
  book <- data.frame(block = c(1, 1, 2, 2, 3, 3, 4, 4),
                     treatment = c(1, 2, 1, 2, 3, 4, 3, 4))
  w <- NULL
  got <- withCallingHandlers(tbx_score(shuffle_lines(book)),
                             warning = function(cnd) {
                               w <<- cnd
                               invokeRestart("muffleWarning")
                             })
  expect_identical(got, c(d_efficiency = NA_real_, a_efficiency = NA_real_))
  expect_s3_class(w, "trellbix_disconnected_warning")
  expect_s3_class(w, "trellbix_warning")
  expect_match(conditionMessage(w), "split its 4 treatments into 2 groups",
               fixed = TRUE)
  expect_warning(tbx_score(c(1, 2, 3, 4, 1, 2, 3, 4), v = 4, r = 2, k = 2),
                 "into 2 groups", class = "trellbix_disconnected_warning")
  # Two 2 x 2 grids: rows and columns leave 2 degrees of freedom for the 3
  # treatment contrasts, while the rows alone connect the treatments.
  grid <- data.frame(replicate = rep(1:2, each = 4), row = c(1, 1, 2, 2, 1, 1, 2, 2),
                     column = c(1, 2, 1, 2, 1, 2, 1, 2),
                     treatment = c(1, 2, 3, 4, 1, 3, 2, 4))
  lost <- sum(definition_factors(grid$treatment, paste(grid$replicate, grid$row),
                                 paste(grid$replicate, grid$column)) < 1e-9)
  expect_gte(lost, 1L)
  expect_warning(got <- tbx_score(grid),
                 sprintf("leave %d of its 3 treatment contrasts", lost),
                 class = "trellbix_disconnected_warning")
  expect_true(all(is.na(got[1:2])))
  expect_equal(unname(got[3:4]),
               unname(definition_efficiency(grid$treatment,
                                            paste(grid$replicate, grid$row))),
               tolerance = 1e-10)
})

test_that("bad field books are refused with a sentence naming the argument", {
  book <- data.frame(replicate = rep(1:2, each = 4), block = rep(1:2, 4),
                     treatment = c(1, 2, 3, 4, 1, 3, 2, 4))
  refused <- function(expr, arg, text, class = "trellbix_input_error") {
    err <- error_of(expr)
    expect_s3_class(err, class)
    expect_identical(err$arg, arg)
    expect_match(conditionMessage(err), text, fixed = TRUE)
  }
  refused(tbx_score(transform(book, treatment = replace(treatment, 3, NA))),
          "treatment", "missing on line 3")
  refused(tbx_score(transform(book, treatment = replace(treatment, 3, 2.5))),
          "treatment", "whole numbers or names, which 2.5 is not")
  refused(tbx_score(book, v = 3), "treatment", "from 1 to 3 (`v`), which 4 is not")
  refused(tbx_score(book, v = 5), "v", "1 of them (5) are on no line")
  refused(tbx_score(book, v = c("a", "b", "c", "d")), "treatment",
          "names that `v` does not give")
  refused(tbx_score(transform(book, treatment = letters[treatment]), v = 4),
          "v", "are names, but `v` gives a number")
  refused(tbx_score(transform(book, treatment = 1)), "treatment",
          "a single treatment")
  refused(tbx_score(book, block = "blk"), "block", "`block` = \"blk\" names no column")
  refused(tbx_score(book, treatment = "entry"), "treatment", "names no column")
  refused(tbx_score(transform(book, block = replace(block, 2, NA))), "block",
          "missing on line 2")
  refused(tbx_score(book, block = NULL, replicate = NULL), "design",
          "no column of blocks")
  refused(tbx_score(book, k = 2), "k", "leave `k` out")
  refused(tbx_score(transform(book, row = 1, column = 1), row = "row"), "row",
          "Give either `block`")
  refused(tbx_score(book, block = "treatment"), "block", "name the same column")
  refused(tbx_score(book[0, ]), "design", "no lines")
  # The eigen decomposition is refused beyond its size.
  chain <- data.frame(block = rep(1:2000, each = 2),
                      treatment = as.vector(rbind(1:2000, 2:2001)))
  refused(tbx_score(chain), "design", "2001 treatments",
          class = "trellbix_size_error")
  grid <- data.frame(replicate = rep(1:200, each = 100),
                     row = rep(rep(1:10, each = 10), 200),
                     column = rep(1:10, 2000),
                     treatment = as.vector(replicate(200, sample.int(100))))
  refused(tbx_score(grid), "design", "more than the 10000000",
          class = "trellbix_size_error")
})

test_that("the blocks present are the default; others are chosen by name", {
  set.seed(106)
  d <- tbx_rows_within_columns(v = 12, r = 2, k = 3, searches = 2)
  book <- tbx_fieldbook(d)
  # A rows-within-columns field book has `block` (its rows) and `column`.
  expect_equal(tbx_score(book), d$efficiency, tolerance = 1e-10)
  # Its columns, scored as blocks.
  expect_equal(tbx_score(book, block = "column", column = NULL),
               definition_efficiency(book$treatment,
                                     paste(book$replicate, book$column)),
               tolerance = 1e-10)
  # Row and column named explicitly: the joint information.
  expect_equal(tbx_score(book, block = NULL, row = "block"),
               c(definition_efficiency(book$treatment,
                                       paste(book$replicate, book$block),
                                       paste(book$replicate, book$column)),
                 row = d$efficiency),
               tolerance = 1e-10, ignore_attr = TRUE)
  # Only replicates: each replicate a complete block.
  only <- book[c("replicate", "treatment")]
  expect_equal(tbx_score(only), c(d_efficiency = 1, a_efficiency = 1),
               tolerance = 1e-12)
})

test_that("designs with a replication per treatment score as they are", {
  set.seed(17)
  d <- tbx_blocks(v = 8, r = c(4, 4, 3, 3, 3, 3, 2, 2), k = 4)
  plots <- d$plots
  expected <- definition_efficiency(plots$treatment, plots$block)
  expect_equal(tbx_score(d), expected, tolerance = 1e-10)
  expect_equal(tbx_score(d), d$efficiency, tolerance = 1e-10)
  book <- tbx_fieldbook(tbx_field(d))
  for (i in 1:3) {
    expect_equal(tbx_score(shuffle_lines(book)), expected, tolerance = 1e-10)
  }
})
