# The layouts of the searches, small enough to run in a blink. Each entry
# makes a design from the current state of R's generator.
layouts <- list(
  plain = function(...) tbx_blocks(v = 7, r = 3, k = 3, searches = 2, ...),
  plain_unequal = function(...) tbx_blocks(v = 7, r = 2, b = 4, searches = 2, ...),
  resolvable = function(...) tbx_resolvable(v = 12, r = 2, k = 4, searches = 2, ...),
  rows_within_columns = function(...) tbx_rows_within_columns(v = 12, r = 2, k = 4, ...),
  segmented = function(...) {
    tbx_segmented(v = 12, r = 2, block_of = rep(1:6, each = 4),
                  segment_of = rep(c(1, 1, 2, 2), 6) + rep(c(0, 2), each = 12),
                  searches = 2, ...)
  }
)

test_that("every layout is reproduced by set.seed() and follows R's stream", {
  for (name in names(layouts)) {
    make <- layouts[[name]]
    set.seed(31)
    a <- make()
    after_a <- .Random.seed
    set.seed(31)
    b <- make()
    expect_identical(b$plots, a$plots, info = name)
    expect_identical(b$efficiency, a$efficiency, info = name)
    expect_identical(b$search, a$search, info = name)
    expect_identical(.Random.seed, after_a, info = name)
    # Another seed gives another design: the draws come from R's generator.
    designs <- lapply(32:35, function(seed) {
      set.seed(seed)
      make()$plots$treatment
    })
    expect_false(all(vapply(designs, identical, logical(1), a$plots$treatment)),
                 info = name)
  }
})

test_that("the default starts are the ones documented, drawn from R's generator", {
  # Rows within columns: the columns are the resolvable design of blocks of
  # v / k that tbx_resolvable() finds from the same state of the generator;
  # then each of the `searches` row searches starts from the columns with
  # every column shuffled among the rows (one sample.int(v / k) per column,
  # replicate by replicate), and the best rows are kept (D, then A, earlier
  # on ties).
  set.seed(41)
  implicit <- tbx_rows_within_columns(v = 12, r = 2, k = 4, searches = 3,
                                      randomize = FALSE)
  set.seed(41)
  columns <- tbx_resolvable(v = 12, r = 2, k = 3, searches = 3,
                            randomize = FALSE)
  explicit <- NULL
  for (s in 1:3) {
    start <- unlist(lapply(1:2, function(m) {
      grid <- matrix(columns$plots$treatment[columns$plots$replicate == m], 3, 4)
      for (j in 1:4) grid[, j] <- grid[sample.int(3), j]
      as.vector(t(grid))
    }))
    one <- tbx_rows_within_columns(v = 12, r = 2, k = 4, start = start,
                                   randomize = FALSE)
    e <- one$efficiency
    if (is.null(explicit) || e[[1]] > explicit$efficiency[[1]] + 1e-12 ||
        (abs(e[[1]] - explicit$efficiency[[1]]) <= 1e-12 &&
           e[[2]] > explicit$efficiency[[2]] + 1e-12)) {
      explicit <- one
    }
  }
  expect_identical(implicit$plots, explicit$plots)
  expect_identical(implicit$efficiency, explicit$efficiency)
  expect_identical(implicit$search$searches_done,
                   columns$search$searches_done + 3L)
  # Its columns are the column design's blocks: block j of replicate m is
  # column j of replicate m.
  key <- paste(implicit$plots$replicate, implicit$plots$column)
  expect_identical(unname(lapply(split(implicit$plots$treatment, key), sort)),
                   unname(lapply(split(columns$plots$treatment,
                                       columns$plots$block), sort)))

  # Segmented: segment by segment, plots in order, 1, 2, ..., v, 1, 2, ...
  blocks <- rep(1:6, each = 4)
  segments <- rep(c(1, 1, 2, 2), 6) + rep(c(0, 2), each = 12)
  filled <- integer(24)
  next_treatment <- 0L
  for (s in 1:4) {
    for (p in which(segments == s)) {
      filled[p] <- next_treatment %% 12L + 1L
      next_treatment <- next_treatment + 1L
    }
  }
  set.seed(42)
  implicit <- tbx_segmented(v = 12, r = 2, block_of = blocks, segment_of = segments,
                            searches = 2)
  set.seed(42)
  explicit <- tbx_segmented(v = 12, r = 2, block_of = blocks, segment_of = segments,
                            start = filled, searches = 2)
  expect_identical(implicit$plots, explicit$plots)
})

test_that("a tbx_design is scored on its own blocks", {
  # The fault: a design searched with k = 4 was scored with the k asked for.
  set.seed(43)
  d <- tbx_resolvable(v = 12, r = 3, k = 4, searches = 2)
  expect_equal(tbx_score(d), d$efficiency, tolerance = 1e-12)
  expect_error(tbx_score(d, v = 12, r = 3, k = 3),
               "`k` = 3 contradicts the design, which has blocks of 4 plots.",
               fixed = TRUE)
  expect_error(tbx_score(d, b = 12), "`b` = 12 contradicts the design, which has 9 blocks.",
               fixed = TRUE)
  expect_error(tbx_score(d, r = 2), "`r` = 2 contradicts", fixed = TRUE)
  expect_error(tbx_score(d, v = 13), "`v` = 13 contradicts", fixed = TRUE)
  expect_error(tbx_score(d, v = LETTERS[1:13]), "`v` = 13 names contradicts",
               fixed = TRUE)
  # Arguments that agree with it are accepted.
  expect_identical(tbx_score(d, v = 12, r = 3, k = 4), tbx_score(d))
  expect_identical(tbx_score(d, 12, 3, b = 9), tbx_score(d))
  # Every layout, unequal and scattered blocks included, scores what the
  # search reported and what an eigen decomposition in R gives.
  for (name in names(layouts)) {
    set.seed(44)
    d <- layouts[[name]]()
    expected <- independent_efficiency(d$plots$treatment, d$plots$block, d$v)
    expect_equal(tbx_score(d), expected, tolerance = 1e-9, info = name)
    expect_equal(tbx_score(d), d$efficiency, tolerance = 1e-12, info = name)
  }
  # A search that found nothing has nothing to score.
  none <- Trellbix:::new_tbx_design(engine(10L, 3L, 6L, searches = 0L, mode = 0L),
                                    "plain", 10L, 3L, 6L)
  expect_error(tbx_score(none), "holds no design")
  # A plain vector still needs its problem.
  expect_error(tbx_score(c(1, 2, 3, 3, 1, 2)), "Give `v` and `r`")
})

test_that("treatment names travel through search, start, score and back", {
  entries <- c("G12", "A7", "G3", "B1", "K9", "A2", "Z4", "C8", "D5")
  set.seed(45)
  named <- tbx_resolvable(v = entries, r = 3, k = 3, searches = 2)
  set.seed(45)
  numbered <- tbx_resolvable(v = 9, r = 3, k = 3, searches = 2)
  # The engine saw 1 .. v: the same design, labelled.
  expect_s3_class(named$plots$treatment, "factor")
  expect_identical(levels(named$plots$treatment), entries)
  expect_identical(as.integer(named$plots$treatment), numbered$plots$treatment)
  expect_identical(as.character(named$plots$treatment),
                   entries[numbered$plots$treatment])
  expect_identical(named$efficiency, numbered$efficiency)
  expect_identical(named$treatments, entries)
  expect_null(numbered$treatments)
  # A named design, or its names, restart a search from the same design.
  kicks0 <- function(start) {
    set.seed(46)
    out <- collect_warnings(tbx_resolvable(v = entries, r = 3, k = 3,
                                           start = start, kicks = 0,
                                           max_evaluations = 0))
    # No evaluation is allowed, so no design is found, and the call says so.
    expect_length(out$warnings, 1L)
    expect_s3_class(out$warnings[[1]], "trellbix_budget_warning")
    out$value
  }
  from_design <- kicks0(named)
  from_names <- kicks0(as.character(named$plots$treatment))
  from_codes <- kicks0(as.integer(named$plots$treatment))
  expect_identical(from_names$plots, from_design$plots)
  expect_identical(from_codes$plots, from_design$plots)
  # Scoring by names equals scoring by codes.
  expect_identical(tbx_score(as.character(named$plots$treatment), v = entries,
                             r = 3, k = 3),
                   tbx_score(numbered$plots$treatment, v = 9, r = 3, k = 3))
  expect_identical(tbx_score(named, v = entries), tbx_score(named))
  expect_identical(tbx_score(named, v = 9), tbx_score(named))
  expect_error(tbx_score(named, v = rev(entries)), "names other treatments",
               fixed = TRUE)
  # Names that are not treatments, and names without named treatments.
  bad <- as.character(named$plots$treatment)
  bad[c(2, 5)] <- c("X1", "X2")
  expect_error(tbx_resolvable(v = entries, r = 3, k = 3, start = bad),
               "`start` holds names that are not treatments: \"X1\", \"X2\".",
               fixed = TRUE)
  expect_error(tbx_resolvable(v = 9, r = 3, k = 3, start = named),
               "`start` holds treatment names, but `v` gives none.", fixed = TRUE)
  expect_error(tbx_blocks(v = c("a", "b", "a"), r = 2, k = 3), "\"a\" is repeated")
  expect_error(tbx_blocks(v = c("a", NA), r = 2, k = 2), "missing or empty")
  expect_error(tbx_blocks(v = "a", r = 2, k = 1), "at least 2 treatments")
  expect_error(tbx_blocks(v = 1:4, r = 2, k = 2), "`v` must be a whole number")
})

test_that("k and b describe the blocks the same way in every function", {
  cases <- list(
    list(f = tbx_resolvable, k = 4, b = 6),
    list(f = tbx_rows_within_columns, k = 4, b = 6),
    list(f = tbx_blocks, k = 4, b = 6)
  )
  for (cs in cases) {
    set.seed(47)
    by_k <- cs$f(v = 12, r = 2, k = cs$k)
    set.seed(47)
    by_b <- cs$f(v = 12, r = 2, b = cs$b)
    expect_identical(by_b$plots, by_k$plots)
    expect_identical(by_k$b, 6L)
    expect_true(all(table(by_k$plots$block) == 4))
    expect_error(cs$f(v = 12, r = 2, k = 4, b = 6), "exactly one of `k` and `b`")
  }
  # Nested layouts need b/r blocks in each replicate dividing it evenly.
  expect_error(tbx_resolvable(v = 12, r = 2, b = 5), "`b` must be 2 times a divisor of 12")
  expect_error(tbx_rows_within_columns(v = 12, r = 2, b = 10), "`b` must be 2 times a divisor of 12")
  expect_equal(tbx_score(c(1, 2, 3, 3, 1, 2), v = 3, r = 2, b = 2), tbx_score(c(1, 2, 3, 3, 1, 2), v = 3, r = 2, k = 3))
})

test_that("tbx_control validates the engine settings and reaches the engine", {
  ctl <- tbx_control()
  expect_s3_class(ctl, "tbx_control")
  expect_identical(names(ctl), c("work_cap", "check_interval", "evaluation_cost",
                                 "strict", "debug", "treatment_form", "variant",
                                 "progress", "keep_on_interrupt", "sweep"))
  bad <- list(
    list(args = list(work_cap = -1), msg = "`work_cap` must be"),
    list(args = list(check_interval = 0.5), msg = "`check_interval` must be"),
    list(args = list(evaluation_cost = Inf), msg = "`evaluation_cost` must be"),
    list(args = list(strict = "yes"), msg = "`strict` must be TRUE or FALSE"),
    list(args = list(progress = NA), msg = "`progress` must be TRUE or FALSE"),
    list(args = list(keep_on_interrupt = 1), msg = "`keep_on_interrupt` must be TRUE or FALSE"),
    list(args = list(debug = NA), msg = "`debug` must be TRUE or FALSE"),
    list(args = list(treatment_form = c(TRUE, FALSE)), msg = "`treatment_form` must be"),
    list(args = list(variant = 2.5), msg = "`variant` must be a whole number from 0 to 6"),
    list(args = list(variant = 7), msg = "`variant` must be a whole number from 0 to 6"),
    list(args = list(variant = 99L), msg = "`variant` must be a whole number from 0 to 6"),
    list(args = list(work_cap = NA), msg = "`work_cap` must be"),
    list(args = list(evaluation_cost = -1), msg = "`evaluation_cost` must be")
  )
  searches <- list(
    function(control) tbx_blocks(v = 4, r = 2, k = 2, control = control),
    function(control) tbx_resolvable(v = 6, r = 2, k = 3, control = control),
    function(control) tbx_row_column(v = 9, r = 2, rows = 3, columns = 3,
                                     control = control))
  for (i in seq_along(bad)) {
    cs <- bad[[i]]
    made <- error_of(do.call(tbx_control, cs$args))
    expect_match(conditionMessage(made), cs$msg, fixed = TRUE)
    # The same check when the settings come as a plain list.
    expect_error(tbx_blocks(v = 4, r = 2, k = 2, control = cs$args), cs$msg,
                 fixed = TRUE)
    # And when a control made by tbx_control() is edited afterwards: checked
    # again where it is used, with the very sentence tbx_control() gives.
    edited <- tbx_control()
    edited[names(cs$args)] <- list(cs$args[[1]])
    set.seed(1)
    before <- .Random.seed
    err <- error_of(searches[[i %% length(searches) + 1L]](edited))
    expect_s3_class(err, "trellbix_input_error")
    expect_identical(conditionMessage(err), conditionMessage(made))
    expect_identical(err$arg, made$arg)
    expect_identical(.Random.seed, before)
  }
  # A setting tbx_control() does not know, added to a made control.
  edited <- tbx_control()
  edited$keep_going <- TRUE
  expect_error(tbx_blocks(v = 4, r = 2, k = 2, control = edited),
               "does not know: keep_going", fixed = TRUE)
  expect_error(tbx_blocks(v = 4, r = 2, k = 2, control = list(workcap = 1)),
               "does not know: workcap", fixed = TRUE)
  expect_error(tbx_blocks(v = 4, r = 2, k = 2, control = 1), "`control` must be")
  # A list of settings is the same control.
  set.seed(48)
  a <- tbx_resolvable(v = 6, r = 4, k = 2, searches = 1,
                      control = list(treatment_form = TRUE, check_interval = 3))
  set.seed(48)
  b <- tbx_resolvable(v = 6, r = 4, k = 2, searches = 1,
                      control = tbx_control(treatment_form = TRUE, check_interval = 3))
  expect_identical(a, b)
  # Each setting reaches the driver: treatment form where v < b, debug checks.
  expect_true(a$search$treatment_form)
  for (name in c("resolvable", "rows_within_columns", "segmented")) {
    set.seed(49)
    d <- layouts[[name]](control = tbx_control(debug = TRUE, treatment_form = TRUE))
    expect_lt(d$search$debug_max_error, 1e-9)
    expect_false(d$search$treatment_form)  # 12 treatments, 6 blocks
  }
  set.seed(49)
  many_blocks <- tbx_rows_within_columns(v = 6, r = 4, k = 2,
                                         control = tbx_control(treatment_form = TRUE))
  expect_true(many_blocks$search$treatment_form)
  check <- independent_efficiency(many_blocks$plots$treatment, many_blocks$plots$block, 6)
  expect_equal(many_blocks$efficiency, check, tolerance = 1e-9)
})

test_that("as.data.frame takes the standard arguments", {
  set.seed(50)
  d <- tbx_blocks(v = 6, r = 2, k = 3, searches = 1)
  df <- as.data.frame(d)
  expect_identical(df, d$plots)
  expect_identical(attr(df, "row.names"), seq_len(12))
  named <- as.data.frame(d, row.names = paste0("p", 1:12), optional = TRUE)
  expect_identical(rownames(named), paste0("p", 1:12))
  expect_identical(unname(as.list(named)), unname(as.list(df)))
  expect_error(as.data.frame(d, row.names = 1:3), "`row.names` must hold 12")
  # data.frame() and friends reach it too.
  expect_identical(nrow(data.frame(d)), 12L)
})

test_that("format, print and summary describe every layout", {
  # Work units follow the cost model, which may be retuned: they are masked.
  mask_work <- function(x) gsub("([Ww]ork:? )[0-9,.e+]+", "\\1<units>", x)
  for (name in names(layouts)) {
    set.seed(51)
    d <- layouts[[name]]()
    expect_snapshot(format(d))
    expect_snapshot(print(d, max_blocks = 4))
    expect_snapshot(summary(d), transform = mask_work)
  }
  set.seed(52)
  named <- tbx_resolvable(v = c("G12", "A7", "G3", "B1", "K9", "A2"), r = 2, k = 3,
                          searches = 1, control = tbx_control(debug = TRUE))
  expect_snapshot(named)
  expect_snapshot(summary(named), transform = function(x) {
    x <- gsub("([Ww]ork:? )[0-9,.e+]+", "\\1<units>", x)
    gsub("update: [0-9.e+-]+", "update: <error>", x)
  })
  none <- Trellbix:::new_tbx_design(engine(10L, 3L, 6L, searches = 0L, mode = 0L),
                                    "plain", 10L, 3L, 6L)
  expect_snapshot({
    format(none)
    none
  })
  expect_snapshot(tbx_control(work_cap = 1e6, strict = TRUE))
})

test_that("the internal driver call takes a layout by name or by code", {
  block_engine <- Trellbix:::block_engine
  search <- Trellbix:::search_options(2, 2, 5, Inf, Inf)
  set.seed(53)
  by_name <- block_engine("resolvable", 9, 3, 9, NULL, search, tbx_control())
  set.seed(53)
  by_code <- block_engine(1L, 9, 3, 9, NULL, search, tbx_control())
  expect_identical(by_code, by_name)
  # Resolvable: every replicate holds each treatment once.
  expect_true(all(apply(matrix(by_name$treatments, nrow = 9), 2, sort) == 1:9))
  expect_error(block_engine("row_column", 9, 3, 9, NULL, search, tbx_control()),
               "Crossed mode needs a `start` of one treatment per plot.", fixed = TRUE)
  expect_error(block_engine(7L, 9, 3, 9, NULL, search, tbx_control()),
               "Unknown layout mode.", fixed = TRUE)
})

test_that("tbx_rows_columns() still works, warns, and gives the new function's design", {
  # Its arguments are the new function's, so calls by position keep working.
  expect_identical(formals(tbx_rows_columns), formals(tbx_rows_within_columns))
  calls <- list(
    defaults = list(v = 12, r = 2, k = 4),
    every_argument = list(v = LETTERS[1:12], r = 2, b = 6, searches = 2,
                          kicks = 1, stall_limit = 3, time_limit = 30,
                          max_evaluations = 400,
                          control = tbx_control(work_cap = 1e6, strict = TRUE),
                          randomize = FALSE, parallel = FALSE),
    by_position = list(12, 3, NULL, 12, NULL, 2)
  )
  designs <- list()
  for (name in names(calls)) {
    args <- calls[[name]]
    set.seed(54)
    expected <- do.call(tbx_rows_within_columns, args)
    after_new <- .Random.seed
    set.seed(54)
    w <- NULL
    old <- withCallingHandlers(do.call(tbx_rows_columns, args),
                               deprecatedWarning = function(cnd) {
                                 w <<- cnd
                                 invokeRestart("muffleWarning")
                               })
    expect_s3_class(w, "deprecatedWarning")
    expect_identical(w$new, "tbx_rows_within_columns", info = name)
    expect_match(conditionMessage(w), "Use 'tbx_rows_within_columns' instead",
                 fixed = TRUE, info = name)
    expect_identical(old, expected, info = name)
    expect_identical(.Random.seed, after_new, info = name)
    designs[[name]] <- old
  }
  # The arguments reached the search, by name and by position.
  every <- designs$every_argument
  expect_false(every$randomized)
  expect_identical(levels(every$plots$treatment), LETTERS[1:12])
  expect_identical(every$search$stop_reason, 1L)
  expect_identical(c(designs$by_position$r, designs$by_position$b), c(3L, 12L))
  expect_true(designs$defaults$randomized)
})

test_that("the help and the printed designs name each grid design one way", {
  db <- tools::Rd_db("Trellbix")
  text <- vapply(db, function(rd) {
    out <- capture.output(tools::Rd2txt(rd, options = list(underline_titles = FALSE)))
    gsub("\\s+", " ", paste(out, collapse = " "))
  }, character(1))
  expect_false(any(grepl("row-by-column|row by column|rows-columns", text,
                         ignore.case = TRUE)))
  expect_match(text[["tbx_row_column.Rd"]], "^Search a row-column design")
  expect_match(text[["tbx_rows_within_columns.Rd"]],
               "^Search a design of rows within columns")
  set.seed(55)
  rc <- tbx_row_column(v = 12, r = 2, rows = 3, columns = 4, searches = 1)
  expect_match(capture.output(print(rc))[[1L]], "^Row-column design: ")
  rw <- tbx_rows_within_columns(v = 12, r = 2, k = 4, searches = 1)
  expect_match(capture.output(print(rw))[[1L]], "^Rows within columns: ")
})
