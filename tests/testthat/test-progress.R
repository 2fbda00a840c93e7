# The progress bar of long searches: drawn by cli from the native code at the
# engine's check-ins, off unless R is interactive, and without any effect on
# the result.


# What cli writes while `expr` runs (on the standard error, as R is not
# interactive), and the value of `expr`.
bar_output <- function(expr) {
  value <- NULL
  text <- utils::capture.output(value <- expr, type = "message")
  list(value = value, text = paste(text, collapse = "\n"))
}

# Forces the bar on, shown from the start and redrawn every 20 ms (cli
# redraws every 3 s when R is not interactive), until the calling test ends.
force_bar <- function(env = parent.frame()) {
  old <- options(tbx.progress = "always", cli.progress_show_after = 0)
  tick <- get("clienv", asNamespace("cli"))$tick_time
  cli:::cli_tick_set(tick_time = 20)
  do.call(on.exit, list(call("restore_bar", old, tick), add = TRUE),
          envir = env)
}

restore_bar <- function(old, tick) {
  options(old)
  cli:::cli_tick_set(tick_time = tick)
}

test_that("the bar shown changes no result: same seed, same design and record", {
  force_bar()
  run <- function(progress, ...) {
    set.seed(21)
    bar_output(tbx_resolvable(..., control = tbx_control(progress = progress)))
  }
  # Long enough for the bar to be drawn at several check-ins.
  for (case in list(list(v = 150, r = 3, k = 10, searches = 4),
                    list(v = 120, r = 2, k = 6, searches = 3,
                         randomize = FALSE))) {
    on <- do.call(run, c(list(TRUE), case))
    off <- do.call(run, c(list(FALSE), case))
    expect_match(on$text, "searches")
    expect_identical(off$text, "")
    expect_identical(on$value, off$value)
    # And the generator is left in the same state.
    set.seed(21)
    invisible(do.call(tbx_resolvable, c(case, list(control = tbx_control(progress = FALSE)))))
    after_off <- runif(1)
    set.seed(21)
    bar_output(do.call(tbx_resolvable, case))
    expect_identical(runif(1), after_off)
  }
})

test_that("the bar reports the searches asked and the best D-efficiency", {
  force_bar()
  # The bar shown first after 0.3 s, at the redraw a second into the search
  # (the first chance after that), when some searches have finished; the
  # search runs a few seconds.
  options(cli.progress_show_after = 0.3)
  set.seed(22)
  out <- bar_output(tbx_resolvable(v = 150, r = 3, k = 10, searches = 40))
  # The 40 searches and the search from the alpha design.
  expect_match(out$text, "/41 searches")
  shown <- as.numeric(regmatches(out$text,
                                 gregexpr("(?<=best D-efficiency )[0-9.]+",
                                          out$text, perl = TRUE))[[1]])
  expect_gt(length(shown), 0L)
  # Rounded to 4 places, never above the efficiency of the design returned.
  expect_true(all(shown <= out$value$efficiency[["d_efficiency"]] + 5e-5))
  expect_true(all(shown > 0.8))
})

test_that("the bar is off when R is not interactive unless forced", {
  old <- options(tbx.progress = NULL, cli.progress_show_after = 0)
  on.exit(options(old), add = TRUE)
  set.seed(23)
  expect_identical(bar_output(tbx_resolvable(v = 150, r = 3, k = 10,
                                             searches = 2))$text, "")
})

test_that("in an interactive session the bar shows, and the option or the control turn it off", {
  skip_on_os("windows")
  out <- run_child(c(
    "options(cli.progress_show_after = 0)",
    "cat('interactive:', interactive(), '\\n')",
    "cat('BEGIN default\\n')",
    "x <- tbx_resolvable(v = 150, r = 3, k = 10, searches = 2)",
    "cat('BEGIN control\\n')",
    "x <- tbx_resolvable(v = 150, r = 3, k = 10, searches = 2,",
    "                    control = tbx_control(progress = FALSE))",
    "cat('BEGIN option\\n')",
    "options(tbx.progress = FALSE)",
    "x <- tbx_resolvable(v = 150, r = 3, k = 10, searches = 2)",
    "cat('END\\n')"
  ), interactive = TRUE)
  expect_true("interactive: TRUE " %in% out)
  # The bar's lines between two markers: the 2 searches and the search
  # from the alpha design on one bar.
  bars <- function(from, to) {
    inside <- out[seq(match(from, out) + 1L, match(to, out) - 1L)]
    sum(grepl("/3 searches", inside, fixed = TRUE))
  }
  expect_gt(bars("BEGIN default", "BEGIN control"), 0)
  expect_identical(bars("BEGIN control", "BEGIN option"), 0L)
  expect_identical(bars("BEGIN option", "END"), 0L)
})

test_that("a user interrupt ends a long search at once while the bar shows", {
  skip_on_os("windows")
  skip_if(Sys.which("timeout") == "", "needs coreutils' timeout")
  err <- tempfile()
  out <- run_child(c(
    "options(tbx.progress = 'always', cli.progress_show_after = 0)",
    "cli:::cli_tick_set(tick_time = 100)",
    "set.seed(1)",
    # 10000 searches would take many minutes.
    interrupted_search(paste("tbx_resolvable(v = 500, r = 3, k = 20,",
                             "searches = 10000, time_limit = Inf)"))
  ), err, signal = "timeout --preserve-status -s INT 3")
  expect_interrupted_at_once(out)
  # The bar was on the screen when the interrupt came, counting the search
  # from the alpha design too.
  expect_match(paste(readLines(err, warn = FALSE), collapse = "\n"),
               "/10001 searches")
})

test_that("a search stopped by its time limit says how many searches were made", {
  set.seed(24)
  expect_warning(
    d <- tbx_resolvable(v = 300, r = 2, k = 10, time_limit = 0.05, searches = 50),
    paste0("time limit was reached before the searches were done: [0-9]+ of ",
           "the 50 searches asked were made.*not reproducible.*longer `time_limit`"))
  expect_identical(d$search$stop_reason, 3L)
  expect_lt(d$search$searches_done, 50L)
  # The same for the layouts that search from a start, once or repeatedly.
  set.seed(25)
  expect_warning(tbx_rows_within_columns(v = 300, r = 2, k = 10, time_limit = 0),
                 "the search or the finishing of its design was cut short.*`time_limit`")
  set.seed(26)
  blocks <- rep(1:60, each = 10)
  expect_warning(tbx_segmented(v = 300, r = 2, block_of = blocks,
                               segment_of = rep(1:2, each = 300),
                               searches = 20, time_limit = 0),
                 "1 of the 20 searches asked were made")
  # A search that finishes in time says nothing.
  set.seed(27)
  expect_no_warning(tbx_resolvable(v = 12, r = 2, k = 3, searches = 2))
})

# The counts and totals the bar showed, "done/total searches", in order.
bar_counts <- function(text) {
  shown <- regmatches(text, gregexpr("[0-9]+/[0-9]+ searches", text))[[1]]
  parts <- strsplit(sub(" searches", "", shown), "/", fixed = TRUE)
  list(done = as.integer(vapply(parts, `[`, "", 1L)),
       total = as.integer(vapply(parts, `[`, "", 2L)))
}

test_that("a call with a construction shows one bar over all its searches", {
  force_bar()
  set.seed(31)
  # 4 random searches, then one from the alpha design (v = 150 in blocks of
  # 10 has no lattice): 5 searches on one bar.
  out <- bar_output(tbx_resolvable(v = 150, r = 3, k = 10, searches = 4))
  expect_identical(out$value$search$construction, "alpha design")
  expect_identical(out$value$search$searches_done, 5L)
  shown <- bar_counts(out$text)
  expect_gt(length(shown$done), 1L)
  # The total is the whole call's from the start, and the count never goes
  # back: the search from the construction carries it on.
  expect_true(all(shown$total == 5L))
  expect_false(is.unsorted(shown$done))
  # The bar was redrawn while the search from the construction ran.
  expect_gte(max(shown$done), 4L)
  # The record of the call's bar is closed as the call ends.
  expect_false(Trellbix:::call_bar$open)
  expect_null(Trellbix:::call_bar$bar)
})

test_that("the columns and the rows of rows within columns share one bar", {
  force_bar()
  set.seed(32)
  out <- bar_output(tbx_rows_within_columns(v = 120, r = 2, k = 6,
                                            searches = 3))
  shown <- bar_counts(out$text)
  expect_gt(length(shown$done), 1L)
  expect_false(is.unsorted(shown$done))
  expect_false(is.unsorted(shown$total))
  # Never more searches shown than the call made.
  expect_true(all(shown$done <= shown$total))
  expect_lte(max(shown$done), out$value$search$searches_done)
})

test_that("a row-column search shows a bar with its best joint efficiency", {
  force_bar()
  # Wide enough for the status not to be cut.
  old <- options(cli.width = 200)
  on.exit(options(old), add = TRUE)
  set.seed(33)
  out <- bar_output(tbx_row_column(v = 30, r = 2, rows = 5, columns = 6))
  shown <- bar_counts(out$text)
  expect_gt(length(shown$done), 1L)
  expect_false(is.unsorted(shown$done))
  expect_false(is.unsorted(shown$total))
  # Its row searches and whole searches are counted on the one bar: more
  # than the 10 whole searches a grid of 60 plots makes.
  expect_gt(max(shown$total), 10L)
  joint <- as.numeric(regmatches(out$text,
                                 gregexpr("(?<=best joint D-efficiency )[0-9]\\.[0-9]{4}",
                                          out$text, perl = TRUE))[[1]])
  expect_gt(length(joint), 0L)
  # The bar's efficiency is the joint one of a finished search, never above
  # that of the design returned (rounded to 4 places), nor a row efficiency.
  expect_true(all(joint <= out$value$efficiency[["d_efficiency"]] + 5e-5))
  expect_true(all(joint < min(out$value$row_efficiency) - 1e-3))
  expect_false(Trellbix:::call_bar$open)
})

test_that("the bar is silent in scripts for every layout unless forced", {
  old <- options(tbx.progress = NULL, cli.progress_show_after = 0)
  on.exit(options(old), add = TRUE)
  set.seed(34)
  expect_identical(bar_output(tbx_row_column(v = 30, r = 2, rows = 5,
                                             columns = 6))$text, "")
  expect_identical(bar_output(tbx_rows_within_columns(v = 60, r = 2, k = 6,
                                                      searches = 2))$text, "")
  expect_false(Trellbix:::call_bar$open)
})

test_that("the bar changes no result of any layout, nor the generator", {
  force_bar()
  calls <- list(
    blocks = quote(tbx_blocks(v = 60, r = 3, k = 6, searches = 3)),
    resolvable = quote(tbx_resolvable(v = 150, r = 3, k = 10, searches = 3)),
    rows_within_columns = quote(tbx_rows_within_columns(v = 120, r = 2, k = 6,
                                                        searches = 3)),
    segmented = quote(tbx_segmented(v = 40, r = 2,
                                    block_of = rep(1:16, each = 5),
                                    segment_of = rep(1:2, each = 40),
                                    searches = 3)),
    row_column = quote(tbx_row_column(v = 30, r = 2, rows = 5, columns = 6)),
    row_column_large = quote(tbx_row_column(v = 100, r = 2, rows = 10,
                                            columns = 10, searches = 2)))
  run <- function(call, shown) {
    options(tbx.progress = if (shown) "always" else FALSE)
    set.seed(35)
    out <- bar_output(eval(call))
    # The row-column record times its stages: the clock is no result.
    record <- out$value$record
    if (is.list(record)) {
      out$value$record <- record[!grepl("seconds", names(record))]
    }
    list(value = out$value, text = out$text, seed = .Random.seed)
  }
  for (name in names(calls)) {
    on <- run(calls[[name]], TRUE)
    off <- run(calls[[name]], FALSE)
    expect_match(on$text, "searches", info = name)
    expect_identical(off$text, "", info = name)
    expect_identical(on$value, off$value, info = name)
    expect_identical(on$seed, off$seed, info = name)
  }
})
