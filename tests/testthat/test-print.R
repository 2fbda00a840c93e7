# What print() and summary() say. The default print is for the breeder: the
# efficiencies, how the search ended in words and the blocks, without the
# codes and counters of the engine; summary() adds the search record, each
# figure with a sentence that says what it counts.

# Lines of the engine's vocabulary that the default print must not show.
engine_words <- c("stop reason", "drift", "[Ww]ork [0-9]", "evaluations",
                  "refreshes", "repairs", "engine", "\\([0-9]\\)")

expect_plain_words <- function(out, info) {
  for (pattern in engine_words) {
    expect_false(any(grepl(pattern, out)),
                 info = paste(info, "shows", pattern))
  }
}

# A design whose record says that `name` ended its search, as a result of
# that kind would: the words and code come from the one table of stop
# reasons, not from this test.
ended_by <- function(d, name, code) {
  d$search$stop_reason <- code
  d$search$stop <- name
  d
}

# The lines of a printed object as one text, the wrapped lines joined.
joined <- function(x) paste(trimws(capture.output(x)), collapse = " ")

print_cases <- function() {
  set.seed(61)
  blocks <- tbx_blocks(v = 10, r = 3, k = 5, searches = 2)
  set.seed(62)
  resolvable <- tbx_resolvable(v = 12, r = 2, k = 4, searches = 2)
  set.seed(63)
  list(
    blocks = blocks,
    unequal = tbx_blocks(v = 7, r = 2, b = 4, searches = 1),
    resolvable = resolvable,
    rows_within_columns = tbx_rows_within_columns(v = 12, r = 2, k = 4,
                                                  searches = 2),
    segmented = tbx_segmented(v = 8, r = 2, block_of = rep(1:4, each = 4),
                              segment_of = rep(1:2, each = 8), searches = 2),
    row_column = tbx_row_column(v = 12, r = 2, rows = 3, columns = 4,
                                searches = 1),
    balanced = tbx_blocks(v = 7, r = 3, k = 3),
    lattice = tbx_resolvable(v = 16, r = 3, k = 4),
    lattice_square = tbx_row_column(v = 9, r = 2, rows = 3, columns = 3),
    in_order = tbx_resolvable(v = 12, r = 2, k = 4, searches = 1,
                              randomize = FALSE),
    capped = suppressWarnings(tbx_blocks(v = 10, r = 3, k = 5, searches = 2,
                                         max_evaluations = 100)),
    work_capped = suppressWarnings(tbx_resolvable(
      v = 30, r = 3, k = 5, control = tbx_control(work_cap = 2e5))),
    timed_out = ended_by(resolvable, "time limit reached", 3L),
    interrupted = ended_by(blocks, "interrupted", 6L),
    nothing = suppressWarnings(tbx_resolvable(v = 12, r = 2, k = 4,
                                              max_evaluations = 1)),
    field = tbx_field(resolvable, locations = 2)
  )
}

test_that("the default print of every layout speaks words, not codes", {
  cases <- print_cases()
  expect_identical(cases$capped$search$stop_reason, 1L)
  expect_true(cases$work_capped$search$work_capped)
  expect_true(all(is.na(cases$nothing$plots$treatment)))
  for (name in names(cases)) {
    d <- cases[[name]]
    out <- capture.output(print(d))
    expect_plain_words(out, name)
    expect_plain_words(format(d), paste(name, "format"))
    # The line that says how the search ended is a sentence.
    stop <- grep("^(Search|Constructed|Evaluation|Work|Time|Interrupted|No design)",
                 out, value = TRUE)[1L]
    expect_match(stop, "\\.$", info = name)
  }
  expect_true("Time limit reached; laid out at random for the field." %in%
                capture.output(print(cases$timed_out)))
  expect_true("Interrupted; laid out at random for the field." %in%
                capture.output(print(cases$interrupted)))
  nothing <- capture.output(print(cases$nothing))
  expect_identical(nothing[3:4], c("Evaluation cap reached.", "No design."))
  expect_match(capture.output(print(cases$in_order))[3],
               "^Search completed; not randomized: the plots are in the order")
})

test_that("summary explains every figure of the search record", {
  set.seed(64)
  d <- tbx_blocks(v = 10, r = 3, k = 5, searches = 2)
  s <- capture.output(summary(d))
  text <- paste(trimws(s), collapse = " ")
  figure <- function(x) format(x, big.mark = ",", scientific = FALSE)
  rec <- d$search
  expect_true(rec$evaluations > 1000)
  # Each counter with its figure and what it counts.
  expect_match(text, paste0("Evaluations: ", figure(rec$evaluations),
                            " candidate swaps of two plots' treatments scored"),
               fixed = TRUE)
  expect_true(paste0("Work: ", figure(rec$work), " units") %in% s)
  expect_match(text, "count of the arithmetic it did", fixed = TRUE)
  expect_match(text, "tbx_control(work_cap = ) bounds it", fixed = TRUE)
  expect_match(text, paste0("Refreshes: ", figure(rec$refreshes),
                            " recomputations of the information"), fixed = TRUE)
  expect_match(text, paste0("Drift events: ", figure(rec$drift_events),
                            " checks that found that rounding beyond its tolerance"),
               fixed = TRUE)
  expect_match(text, paste0("Repairs: ", figure(rec$repairs),
                            " swaps made to connect a disconnected start"),
               fixed = TRUE)
  expect_match(text, paste0("Even repairs: ", rec$even_repairs,
                            " swaps at the end that spread each treatment"),
               fixed = TRUE)
  expect_match(text, paste0("Searches: ", rec$searches_done, " run"), fixed = TRUE)
  # The stop code stays, in parentheses, beside its words and meaning.
  expect_match(text, paste("Search: search completed (stop reason 2): every",
                           "search asked for ran to its end"), fixed = TRUE)
  expect_match(text, "variance of a difference between two treatments",
               fixed = TRUE)
  expect_true(sprintf("log det:      %s (the criterion the search raises)",
                      format(d$log_det, digits = 10)) %in% s)
  # No line is wider than the console.
  expect_true(all(nchar(s) <= 80L))
  # Only plain block designs are balanced at the end.
  set.seed(65)
  r <- capture.output(summary(tbx_resolvable(v = 12, r = 2, k = 4, searches = 1)))
  expect_false(any(grepl("^Even repairs", r)))
  expect_true(any(grepl("^Repairs: ", r)))
})

test_that("summary says what a budget stop left", {
  set.seed(66)
  capped <- suppressWarnings(tbx_blocks(v = 10, r = 3, k = 5, searches = 2,
                                        max_evaluations = 100))
  text <- joined(summary(capped))
  expect_match(text, paste("Search: evaluation cap reached (stop reason 1): a",
                           "cap stopped the search before its end; the best",
                           "design found so far was kept"), fixed = TRUE)
  nothing <- suppressWarnings(tbx_resolvable(v = 12, r = 2, k = 4,
                                             max_evaluations = 1))
  text <- joined(summary(nothing))
  expect_match(text, "; no design had been found yet", fixed = TRUE)
  timed <- ended_by(capped, "time limit reached", 3L)
  text <- joined(summary(timed))
  expect_match(text, paste("(stop reason 3): the time limit stopped the",
                           "search; the best design found so far was kept"),
               fixed = TRUE)
  set.seed(67)
  built <- tbx_blocks(v = 7, r = 3, k = 3)
  text <- joined(summary(built))
  expect_match(text, paste("Search: constructed (stop reason 5): a classical",
                           "construction reaches the bound, so no search was",
                           "needed"), fixed = TRUE)
})

test_that("the row-column print explains its floors; summary its stages", {
  set.seed(68)
  d <- tbx_row_column(v = 12, r = 2, rows = 3, columns = 4, searches = 1)
  out <- capture.output(print(d))
  expect_identical(out[4], sprintf(paste(
    "Row floors: D %.4f, A %.4f (the rows as first searched alone; the search",
    "that then improved the columns kept the rows at least this efficient)"),
    d$row_floor[[1]], d$row_floor[[2]]))
  expect_gte(d$row_efficiency[[1]], d$row_floor[[1]] - 1e-12)
  s <- capture.output(summary(d))
  text <- paste(trimws(s), collapse = " ")
  figure <- function(x) format(x, big.mark = ",", scientific = FALSE)
  rec <- d$search
  expect_match(text, paste0("Accepted swaps: ", figure(rec$accepted),
                            " improvements made, ", figure(rec$row_swaps),
                            " of them between rows"), fixed = TRUE)
  expect_match(text, paste("Repair: not needed (0); a start whose rows and",
                           "columns leave some treatment comparisons",
                           "inestimable is first mended by swaps"), fixed = TRUE)
  expect_match(text, "Floor test: row floors met (0); the rows of the design",
               fixed = TRUE)
  expect_true(paste0("Work: ", figure(rec$work), " units") %in% s)
  expect_match(text, "Search: search completed (stop reason 2): the search ran to its end",
               fixed = TRUE)
  expect_match(text, "Joint: the efficiency of an analysis that removes rows and columns",
               fixed = TRUE)
})

test_that("print, summary and plot take the layout's title from one table", {
  titles <- Trellbix:::layout_title
  expect_setequal(names(titles), c("plain", "resolvable", "rows_within_columns",
                                   "segmented", "row_column"))
  set.seed(69)
  d <- tbx_row_column(v = 12, r = 2, rows = 3, columns = 4, searches = 1)
  expect_match(capture.output(print(d))[1], "^Row-column design: ")
  expect_match(capture.output(summary(d))[1], "^Row-column design: ")
  # The strings a picture was drawn with.
  drawn <- function(x) {
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    grDevices::dev.control("enable")
    plot(x)
    unlist(lapply(grDevices::recordPlot()[[1]], function(call) {
      Filter(is.character, call[[2]])
    }))
  }
  for (x in list(d, tbx_field(d))) {
    text <- drawn(x)
    expect_true("Row-column design" %in% text)
    expect_false(any(grepl("row_column", text, fixed = TRUE)))
  }
  set.seed(70)
  r <- tbx_resolvable(v = 12, r = 2, k = 4, searches = 1)
  expect_true(titles[["resolvable"]] %in% drawn(r))
  expect_match(capture.output(print(r))[1], paste0("^", titles[["resolvable"]], ": "))
})

test_that("print counts what it leaves out in words", {
  set.seed(71)
  d <- tbx_resolvable(v = 12, r = 2, k = 4, searches = 1)
  out <- capture.output(print(d, max_blocks = 5))
  expect_identical(out[length(out)], "... 1 more block")
  out <- capture.output(print(d, max_blocks = 4))
  expect_identical(out[length(out)], "... 2 more blocks")
  rc <- tbx_row_column(v = 12, r = 2, rows = 3, columns = 4, searches = 1)
  out <- capture.output(print(rc, max_replicates = 1))
  expect_identical(out[length(out)], "... 1 more replicate")
  rc3 <- tbx_row_column(v = 12, r = 3, rows = 3, columns = 4, searches = 1)
  out <- capture.output(print(rc3, max_replicates = 1))
  expect_identical(out[length(out)], "... 2 more replicates")
})

test_that("a large grid prints as a corner that fits the console", {
  set.seed(72)
  rc <- tbx_row_column(v = 30, r = 2, rows = 5, columns = 6, searches = 1)
  # Labels 1 .. 30 are 2 wide: a console of 14 holds (14 - 2) %/% 3 = 4.
  old <- options(width = 14)
  out <- capture.output(print(rc, max_replicates = 1, max_rows = 2))
  options(old)
  at <- grep("^Replicate 1$", out)
  p <- rc$plots[rc$plots$replicate == 1, ]
  first <- vapply(1:2, function(i) {
    row <- p[p$row == unique(p$row)[i], ]
    paste(formatC(as.character(row$treatment[order(row$column)][1:4]),
                  width = 2), collapse = " ")
  }, "")
  expect_identical(out[at + 1:2], paste0("  ", first))
  expect_identical(out[at + 3], paste("  ... 3 more rows and 2 more columns",
                                      "(as.data.frame() or tbx_fieldbook()",
                                      "lists every plot)"))
  # A grid that fits prints whole, with no count.
  whole <- capture.output(print(rc, max_replicates = 1))
  expect_length(grep("more (rows|columns)", whole), 0L)
  expect_length(grep("^  ", whole[-seq_len(grep("^Replicate 1$", whole))]),
                5L)
  expect_error(print(rc, max_rows = -1), "`max_rows` must be")
})
