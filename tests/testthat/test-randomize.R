# The field layout may reorder anything but what the analysis sees: the
# efficiencies are recomputed from the randomised plots by the independent
# eigenvalue computation of helper.R.

segmented_case <- function(randomize) {
  blocks <- rep(1:6, each = 4)
  # Segments across the blocks: the first two plots of each block of a
  # replicate are one segment, the last two another.
  segments <- rep(c(1, 1, 2, 2), 6) + rep(c(0, 2), each = 12)
  tbx_segmented(v = 12, r = 2, block_of = blocks, segment_of = segments,
                searches = 2, randomize = randomize)
}

layouts <- list(
  plain = function(randomize) {
    tbx_blocks(v = 10, r = 3, k = 5, searches = 2, randomize = randomize)
  },
  plain_unequal = function(randomize) {
    tbx_blocks(v = 7, r = 2, b = 4, searches = 2, randomize = randomize)
  },
  resolvable = function(randomize) {
    tbx_resolvable(v = 16, r = 3, k = 4, searches = 2, randomize = randomize)
  },
  rows_columns = function(randomize) {
    tbx_rows_within_columns(v = 12, r = 3, k = 4, randomize = randomize)
  },
  segmented = segmented_case
)

# Every unit that holds treatments together, as sorted contents; columns and
# replicates are units of their replicate.
held_together <- function(d) {
  p <- d$plots
  out <- list(blocks = unit_contents(p$treatment, p$block))
  if ("replicate" %in% names(p)) {
    out$replicates <- unit_contents(p$treatment, p$replicate)
    # The blocks of each replicate, as one sorted list per replicate.
    block_sets <- tapply(seq_len(nrow(p)), p$replicate, function(i) {
      paste(unit_contents(p$treatment[i], p$block[i]), collapse = " | ")
    })
    out$blocks_by_replicate <- sort(unname(block_sets))
  }
  if ("column" %in% names(p)) {
    out$columns <- unit_contents(p$treatment, paste(p$replicate, p$column))
  }
  if ("segment" %in% names(p)) {
    out$segments <- unname(lapply(split(p$treatment, p$segment), sort))
  }
  out
}

test_that("randomising keeps every unit and every efficiency, for every layout", {
  for (name in names(layouts)) {
    set.seed(31)
    engine_order <- layouts[[name]](FALSE)
    field <- tbx_randomize(engine_order)
    p <- field$plots
    expect_true(field$randomized, label = name)
    expect_false(engine_order$randomized, label = name)
    expect_false(identical(p$treatment, engine_order$plots$treatment),
                 label = name)
    # Efficiencies recomputed from the field plots, as reported.
    expect_equal(independent_efficiency(p$treatment, p$block, field$v),
                 engine_order$efficiency, tolerance = 1e-9, label = name)
    expect_identical(field$efficiency, engine_order$efficiency, label = name)
    expect_identical(held_together(field), held_together(engine_order),
                     label = name)
    if (name == "rows_columns") {
      # The columns' information too.
      before <- engine_order$plots
      expect_equal(independent_efficiency(p$treatment,
                                          paste(p$replicate, p$column), 12),
                   independent_efficiency(before$treatment,
                                          paste(before$replicate,
                                                before$column), 12),
                   tolerance = 1e-12)
    }
  }
})

test_that("the plots come in field order with their field positions", {
  for (name in setdiff(names(layouts), "segmented")) {
    set.seed(32)
    p <- layouts[[name]](TRUE)$plots
    n <- nrow(p)
    expect_identical(p$plot, seq_len(n), label = name)
    # Blocks (rows) run 1, 2, ... in field order, each in one piece.
    runs <- rle(p$block)
    expect_identical(runs$values, seq_along(runs$values), label = name)
    if ("replicate" %in% names(p)) {
      expect_false(is.unsorted(p$replicate), label = name)
      expect_true(all(tapply(p$replicate, p$block,
                             function(x) length(unique(x))) == 1))
    }
    if ("column" %in% names(p)) {
      expect_false("position" %in% names(p))
      expect_true(all(tapply(p$column, p$block,
                             function(x) identical(x, seq_along(x)))))
    } else {
      expect_identical(names(p)[match("block", names(p)) + 1L], "position")
      expect_true(all(tapply(p$position, p$block,
                             function(x) identical(x, seq_along(x)))))
    }
  }
  # Unequal blocks keep the places of their sizes: the larger ones first.
  set.seed(33)
  u <- tbx_blocks(v = 7, r = 2, b = 4, searches = 2)
  expect_identical(as.vector(table(u$plots$block)), c(4L, 4L, 3L, 3L))
  # A field book.
  file <- tempfile(fileext = ".csv")
  utils::write.csv(as.data.frame(u), file, row.names = FALSE)
  book <- utils::read.csv(file)
  expect_identical(names(book), c("plot", "block", "position", "treatment"))
  expect_equal(book$treatment, u$plots$treatment)
})

test_that("segments keep their places in the field", {
  set.seed(34)
  before <- segmented_case(FALSE)
  field <- tbx_randomize(before)
  p <- field$plots
  # The layout given stays as it was; only the treatments move.
  expect_identical(p$plot, before$plots$plot)
  expect_identical(p$block, before$plots$block)
  expect_identical(p$segment, before$plots$segment)
  expect_identical(p$position, rep(1:4, 6))
  # Each segment holds the same treatments, and each block the same
  # treatments in each of its segments as some block of the design before.
  expect_identical(lapply(split(p$treatment, p$segment), sort),
                   lapply(split(before$plots$treatment, before$plots$segment), sort))
  parts <- function(q) unit_contents(q$treatment, paste(q$block, q$segment))
  key <- function(q) {
    sort(vapply(split(seq_len(nrow(q)), q$block), function(i) {
      paste(unit_contents(q$treatment[i], q$segment[i]), collapse = " | ")
    }, character(1), USE.NAMES = FALSE))
  }
  expect_identical(key(field$plots), key(before$plots))
  expect_identical(parts(field$plots), parts(before$plots))
})

test_that("a block moves only to the place of a block with its segments", {
  # Blocks 1 and 2 span segments 1 and 2 in the same places, block 3 has
  # them in other places, block 4 lies in segment 3 alone.
  block <- rep(1:4, each = 4)
  segment <- c(1, 1, 2, 2, 1, 1, 2, 2, 1, 2, 1, 2, 3, 3, 3, 3)
  treatment <- c(1, 2, 3, 4, 5, 6, 7, 8, 1, 3, 5, 7, 2, 4, 6, 8)
  d <- hand_design(treatment, block, "segmented", 8, 2, segment = segment)
  set.seed(35)
  seen <- list()
  kept <- logical(200)
  for (i in 1:200) {
    p <- tbx_randomize(d)$plots
    kept[i] <- identical(p$segment, as.integer(segment)) &&
      setequal(p$treatment[block == 3], c(1, 3, 5, 7)) &&
      setequal(p$treatment[block == 4], c(2, 4, 6, 8)) &&
      setequal(p$treatment[block == 3 & segment == 1], c(1, 5))
    seen[[i]] <- p$treatment[block == 1]
  }
  expect_true(all(kept))
  # Block 1's place takes the contents of block 1 or of block 2, each in its
  # segments' places and in either order within a segment.
  contents <- unique(vapply(seen, function(x) paste(sort(x), collapse = " "),
                            character(1)))
  expect_setequal(contents, c("1 2 3 4", "5 6 7 8"))
  first_two <- unique(vapply(seen, function(x) paste(sort(x[1:2]), collapse = " "),
                             character(1)))
  expect_setequal(first_two, c("1 2", "5 6"))
  expect_length(unique(vapply(seen, paste, character(1), collapse = " ")), 8)
})

test_that("the order is random in every part the layout leaves free", {
  # Tag every plot with where it was in the engine's order; the tags travel
  # with their plots. Then count where the first plot of the field came
  # from: every replicate, block, row, column and place, about equally often.
  tag <- function(d) {
    for (col in intersect(c("plot", "replicate", "block", "column"),
                          names(d$plots))) {
      d$plots[[paste0("from_", col)]] <- d$plots[[col]]
    }
    d$plots$from_place <- ave(d$plots$plot, d$plots$block, FUN = seq_along)
    d
  }
  s <- 3
  x <- rep(0:(s - 1), each = s)
  y <- rep(0:(s - 1), times = s)
  lattice <- unlist(lapply(list(x, y, (x + y) %% s), order))
  designs <- list(
    plain = tag(hand_design(lattice, rep(1:9, each = 3), "plain", 9, 3)),
    resolvable = tag(hand_design(lattice, rep(1:9, each = 3), "resolvable", 9, 3)),
    rows_columns = tag(hand_design(lattice, rep(1:9, each = 3),
                                   "rows_within_columns", 9, 3,
                                   column = rep(1:3, 9))))
  equal_share <- function(x, levels) {
    counts <- tabulate(x, levels)
    expected <- length(x) / levels
    all(counts > 0.6 * expected & counts < 1.4 * expected)
  }
  set.seed(36)
  draws <- 600
  for (name in names(designs)) {
    d <- designs[[name]]
    first <- matrix(NA_integer_, draws, 4,
                    dimnames = list(NULL, c("replicate", "block", "column", "place")))
    kept <- logical(draws)
    one_source <- function(from, to) {
      all(tapply(from, to, function(z) length(unique(z))) == 1)
    }
    for (i in seq_len(draws)) {
      p <- tbx_randomize(d)$plots
      # A block (row) of the field is one block (row) of the engine's order,
      # and in a grid a column of the field is one column of its replicate.
      kept[i] <- identical(p$treatment, d$plots$treatment[p$from_plot]) &&
        one_source(p$from_block, p$block)
      if (name == "rows_columns") {
        kept[i] <- kept[i] &&
          one_source(paste(p$from_replicate, p$from_column),
                     paste(p$replicate, p$column))
        first[i, "column"] <- p$from_column[1]
      }
      if (name != "plain") first[i, "replicate"] <- p$from_replicate[1]
      first[i, "block"] <- p$from_block[1]
      first[i, "place"] <- p$from_place[1]
    }
    expect_true(all(kept), label = name)
    if (name != "plain") expect_true(equal_share(first[, "replicate"], 3), label = name)
    expect_true(equal_share(first[, "block"], 9), label = name)
    if (name == "rows_columns") {
      expect_true(equal_share(first[, "column"], 3))
      # The plots of a row keep their columns: the place in the row is the
      # column.
      expect_identical(first[, "place"], first[, "column"])
    } else {
      expect_true(equal_share(first[, "place"], 3), label = name)
    }
  }
})

test_that("randomize = FALSE returns the engine's order, untouched", {
  set.seed(37)
  # 10 treatments in blocks of 5 have no lattice, so the call is the
  # engine's alone.
  d <- tbx_resolvable(v = 10, r = 2, k = 5, searches = 2, randomize = FALSE)
  after_search <- .Random.seed
  set.seed(37)
  res <- engine(10L, 2L, 4L, searches = 2L, kicks = 2L, stall_limit = 10L,
                time_limit = 60, mode = 1L)
  # No draw was made after the search.
  expect_identical(after_search, .Random.seed)
  expect_identical(d$plots$treatment, res$treatments)
  expect_identical(d$plots$block, res$blocks)
  expect_identical(names(d$plots), c("plot", "replicate", "block", "treatment"))
  expect_identical(d$plots$plot, 1:20)
  expect_false(d$randomized)
  # randomize = TRUE makes its draws after the same search.
  set.seed(37)
  field <- tbx_resolvable(v = 12, r = 2, k = 3, searches = 2)
  set.seed(37)
  again <- tbx_randomize(tbx_resolvable(v = 12, r = 2, k = 3, searches = 2,
                                        randomize = FALSE))
  expect_identical(field, again)
  expect_true(field$randomized)
})

test_that("the field layout is reproducible under set.seed()", {
  for (name in names(layouts)) {
    run <- function() {
      set.seed(38)
      layouts[[name]](TRUE)
    }
    expect_identical(run(), run(), label = name)
  }
  set.seed(39)
  d <- tbx_blocks(v = 9, r = 2, k = 3, searches = 1, randomize = FALSE)
  set.seed(40)
  a <- tbx_randomize(d)
  set.seed(40)
  expect_identical(tbx_randomize(d), a)
  expect_false(identical(tbx_randomize(d)$plots, a$plots))
})

test_that("any layout with replicate, row and column columns is laid out as a grid", {
  # A layout crossed by rows and columns within each replicate, numbered
  # within the replicate, with treatment names.
  names <- c("Alpha", "Bravo", "Charlie", "Delta")
  d <- structure(list(
    plots = data.frame(plot = 1:8, replicate = rep(1:2, each = 4),
                       row = rep(c(1, 1, 2, 2), 2), column = rep(1:2, 4),
                       block = rep(1:4, each = 2),
                       treatment = factor(names[c(1, 2, 3, 4, 2, 1, 4, 3)],
                                          levels = names)),
    efficiency = c(d_efficiency = NA_real_, a_efficiency = NA_real_),
    layout = "row_column", v = 4L, r = 2L, b = 4L), class = "tbx_design")
  key <- function(q, unit) unit_contents(q$treatment, paste(q$replicate, q[[unit]]))
  set.seed(41)
  seen <- character(20)
  kept <- logical(20)
  for (i in 1:20) {
    p <- tbx_randomize(d)$plots
    kept[i] <- identical(names(p), names(d$plots)) && is.factor(p$treatment) &&
      all(p$row %in% 1:2) && all(p$column %in% 1:2) &&
      identical(key(p, "row"), key(d$plots, "row")) &&
      identical(key(p, "column"), key(d$plots, "column")) &&
      all(table(p$replicate, p$row, p$column) == 1) &&
      # A block numbered over the whole design is renumbered in field order.
      identical(p$block, rep(1:4, each = 2)) &&
      identical(key(p, "block"), key(d$plots, "block"))
    seen[i] <- paste(p$treatment, collapse = " ")
  }
  expect_true(all(kept))
  # Its row and column labels are 1 and 2 in both replicates, so each names
  # one row (column) through both, in the same place in each: the field can
  # only change the order of the replicates, of the two rows and of the two
  # columns. Every such order, and nothing else, comes out.
  cell <- function(q, i, j) {
    p <- d$plots
    as.character(p$treatment[p$replicate == q & p$row == i & p$column == j])
  }
  orders <- list(1:2, 2:1)
  possible <- character()
  for (o in orders) for (ro in orders) for (co in orders) {
    possible <- c(possible, paste(unlist(lapply(o, function(q) {
      lapply(ro, function(i) vapply(co, function(j) cell(q, i, j),
                                    character(1)))
    })), collapse = " "))
  }
  expect_setequal(unique(seen), unique(possible))
  # Rows and columns nested in their replicates (labels of their own) are
  # shuffled in each replicate on its own.
  nested <- d
  nested$plots$row <- rep(1:4, each = 2)
  nested$plots$column <- rep(1:2, 4) + rep(c(0, 2), each = 4)
  for (i in 1:20) {
    p <- tbx_randomize(nested)$plots
    kept[i] <- identical(key(p, "row"), key(nested$plots, "row")) &&
      identical(key(p, "column"), key(nested$plots, "column")) &&
      all(table(p$replicate, p$row, p$column) <= 1)
    seen[i] <- paste(p$treatment, collapse = " ")
  }
  expect_true(all(kept))
  expect_gt(length(unique(seen)), 5)
})

test_that("tbx_randomize() refuses what it cannot lay out", {
  expect_error(tbx_randomize(1:10), "`d` must be a `tbx_design`")
  none <- Trellbix:::new_tbx_design(engine(10L, 3L, 6L, searches = 0L, mode = 0L),
                                    "plain", 10L, 3L, 6L)
  expect_error(tbx_randomize(none), "no design")
  # A search that finds nothing still returns, in the engine's order.
  set.seed(42)
  out <- collect_warnings(tbx_resolvable(v = 30, r = 3, k = 6,
                                         max_evaluations = 10))
  expect_length(out$warnings, 1L)
  expect_s3_class(out$warnings[[1]], "trellbix_budget_warning")
  d <- out$value
  expect_true(all(is.na(d$plots$treatment)))
  expect_false(d$randomized)
  expect_error(tbx_blocks(v = 6, r = 2, k = 3, randomize = NA),
               "`randomize` must be TRUE or FALSE")
})

test_that("columns that run through the replicates keep one place in all", {
  # 12 treatments in 2 replicates of 3 x 4, the columns 1 .. 4 running
  # through both replicates, the rows nested in theirs.
  row_of <- rep(1:6, each = 4)
  column_of <- rep(1:4, times = 6)
  for (seed in 1:5) {
    set.seed(seed)
    d <- suppressWarnings(tbx_row_column(12, 2, 3, 4, row_of = row_of,
                                         column_of = column_of,
                                         searches = 2))
    p <- d$plots
    # Every column of the field still holds one column of each replicate.
    expect_true(all(table(p$column, p$replicate) == 3), label = seed)
    # The field book is the design measured: its joint efficiencies,
    # recomputed from its rows (within replicates) and columns, are the
    # ones reported.
    expect_equal(unname(joint_efficiency(p$treatment,
                                         paste(p$replicate, p$row),
                                         p$column, 12)),
                 unname(d$efficiency), tolerance = 1e-9, label = seed)
  }
})

# The efficiencies of the rows alone from scratch, the rows taken by their
# labels over the whole design: eigenvalues of C / r on the contrasts with
# C = X'X - X'Z (Z'Z)^-1 Z'X, Z the indicators of the distinct row labels.
rows_alone_efficiency <- function(treatment, row, v) {
  treatment <- as.integer(treatment)
  X <- outer(treatment, seq_len(v), "==") * 1
  Z <- outer(row, unique(row), "==") * 1
  C <- crossprod(X) - crossprod(X, Z) %*% diag(1 / colSums(Z), ncol(Z)) %*%
    crossprod(Z, X)
  r <- length(treatment) / v
  e <- sort(eigen(C / r, symmetric = TRUE, only.values = TRUE)$values)[-1L]
  c(d = exp(mean(log(e))), a = 1 / mean(1 / e))
}

# A design laid out for the field holds what the search measured: the joint
# and the row efficiencies recomputed from its plots, with every row and
# column label one unit wherever it stands, are the ones reported; every
# treatment is in each replicate once; and each row label and each column
# label holds the treatments it held in the engine's order.
expect_field_is_measured <- function(field, engine, v, r, info) {
  p <- field$plots
  expect_true(all(table(factor(p$treatment), p$replicate) == 1), info = info)
  expect_true(all(table(p$treatment) == r), info = info)
  expect_equal(unname(joint_efficiency(p$treatment, p$row, p$column, v)),
               unname(field$efficiency), tolerance = 1e-9, info = info)
  expect_equal(unname(rows_alone_efficiency(p$treatment, p$row, v)),
               unname(field$row_efficiency), tolerance = 1e-9, info = info)
  q <- engine$plots
  expect_identical(unit_contents(p$treatment, p$row),
                   unit_contents(q$treatment, q$row), info = info)
  expect_identical(unit_contents(p$treatment, p$column),
                   unit_contents(q$treatment, q$column), info = info)
  # The rows alone never beat their bound.
  expect_true(all(field$row_efficiency <= field$row_bound + 1e-12),
              info = info)
}

test_that("rows whose labels run through the replicates stay one row", {
  # Both the rows and the columns run through the two replicates: 3 rows of
  # 8 plots and 4 columns of 6.
  row_of <- rep(1:3, each = 4, times = 2)
  column_of <- rep(rep(1:4, 3), 2)
  call <- function(randomize) {
    set.seed(1)
    tbx_row_column(v = 12, r = 2, rows = 3, columns = 4, searches = 2,
                   column_of = column_of, row_of = row_of,
                   randomize = randomize)
  }
  engine <- call(FALSE)
  d <- call(TRUE)
  expect_true(d$randomized)
  # The search is the same; only the layout differs.
  expect_identical(d$efficiency, engine$efficiency)
  expect_field_is_measured(d, engine, 12, 2, "reproduction")
  # Each row label has its place: the same among the rows of both
  # replicates, which share all their labels.
  p <- d$plots
  order_in <- function(q) unique(p$row[p$replicate == q])
  expect_identical(order_in(1), order_in(2))
  expect_identical(p$row[p$replicate == 1], p$row[p$replicate == 2])
  # The bound of 3 plain blocks of 8: the loss v / k - 1 = 1 / 2 spread over
  # b - 1 = 2 factors, each 3 / 4; the other 9 are 1.
  expect_equal(unname(d$row_bound),
               c((3 / 4)^(2 / 11), 11 / (9 + 2 / (3 / 4))), tolerance = 1e-12)
})

test_that("every pattern of shared labels is laid out as measured", {
  v <- 12L
  r <- 2L
  nested_rows <- rep(1:6, each = 4)
  shared_rows <- rep(1:3, each = 4, times = 2)
  nested_columns <- rep(1:4, 6) + rep(c(0L, 4L), each = 12)
  shared_columns <- rep(1:4, 6)
  patterns <- list(
    neither = list(row = nested_rows, column = nested_columns),
    columns = list(row = nested_rows, column = shared_columns),
    rows = list(row = shared_rows, column = nested_columns),
    both = list(row = shared_rows, column = shared_columns)
  )
  for (name in names(patterns)) {
    l <- patterns[[name]]
    for (seed in 1:3) {
      call <- function(randomize) {
        set.seed(seed)
        suppressWarnings(tbx_row_column(v, r, 3, 4, row_of = l$row,
                                        column_of = l$column, searches = 2,
                                        randomize = randomize))
      }
      engine <- call(FALSE)
      field <- call(TRUE)
      info <- sprintf("%s, seed %d", name, seed)
      expect_identical(field$efficiency, engine$efficiency, info = info)
      expect_field_is_measured(field, engine, v, r, info)
    }
  }
})

test_that("rows shared by some of the replicates keep their contents", {
  # Four replicates of 2 x 3; replicates 1 and 2 share rows 1 and 2, and
  # replicates 3 and 4 share rows 3 and 4; the columns are nested.
  row_of <- rep(rep(1:2, each = 3), 4) + rep(c(0L, 0L, 2L, 2L), each = 6)
  column_of <- rep(1:3, 8) + rep(0:7, each = 3) %/% 2L * 3L
  for (seed in 1:3) {
    call <- function(randomize) {
      set.seed(seed)
      suppressWarnings(tbx_row_column(6, 4, 2, 3, row_of = row_of,
                                      column_of = column_of, searches = 2,
                                      randomize = randomize))
    }
    engine <- call(FALSE)
    field <- call(TRUE)
    info <- sprintf("seed %d", seed)
    expect_field_is_measured(field, engine, 6, 4, info)
    # Replicates that share their rows have them in the same places.
    p <- field$plots
    first <- vapply(1:4, function(q) p$row[p$replicate == q][1L], integer(1))
    pair <- match(first, unique(first))
    for (q in 1:4) {
      same <- which(pair == pair[q])
      expect_identical(p$row[p$replicate == q],
                       p$row[p$replicate == same[1L]], info = info)
    }
  }
})
