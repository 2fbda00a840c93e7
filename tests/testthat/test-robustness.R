# Hostile input and large problems: every call ends in a result or a clear
# error, at once when nothing can be searched, and within its time limit.

stream_message <- "`stream` must be a stream made by tbx_stream()."

test_that("only a stream's own pointer is drawn from", {
  uni <- Trellbix:::`_Trellbix_simulation_uniforms_cpp`
  # A registered routine's address with the class pasted on: an external
  # pointer, but not to a stream.
  foreign <- Trellbix:::`_Trellbix_simulation_rng_cpp`$address
  class(foreign) <- "tbx_stream"
  err <- error_of(tbx_uniforms(foreign, 5))
  expect_identical(conditionMessage(err), stream_message)
  expect_null(conditionCall(err))
  for (n in c(5L, 0L)) {
    err <- error_of(.Call(uni, foreign, n))
    expect_identical(conditionMessage(err), stream_message)
  }
  # Not an external pointer at all.
  fake <- structure(1L, class = "tbx_stream")
  expect_identical(conditionMessage(error_of(tbx_uniforms(fake, 1))),
                   stream_message)
  gc()
  expect_identical(tbx_uniforms(tbx_stream(5489), 1), 0.7868209548678019)
})

test_that("values beyond an upper limit are told the limit", {
  s <- tbx_stream(1)
  expect_error(tbx_uniforms(s, 1e10),
               "`n` must be a whole number from 0 to 2147483647.", fixed = TRUE)
  expect_error(tbx_resolvable(v = 3e9, r = 2, k = 2),
               "`v` must be a whole number from 2 to 2147483647.", fixed = TRUE)
  expect_error(tbx_blocks(v = 2, r = 3e9, k = 2),
               "`r` must be a whole number from 1 to 2147483647.", fixed = TRUE)
  expect_error(tbx_blocks(v = 1e5, r = 1e5, k = 2),
               "`v` times `r` (the number of plots) must be at most 2147483647.",
               fixed = TRUE)
  expect_error(tbx_stream(2^40),
               "`seed` must be a whole number from -2147483647 to 2147483647.",
               fixed = TRUE)
  # Below the lower limit the message is unchanged.
  expect_error(tbx_uniforms(s, -1), "`n` must be a whole number of at least 0.",
               fixed = TRUE)
})

test_that("a start must hold each treatment once in every replicate", {
  # Treatment 1 twice in replicate 1, treatment 6 missing from it: each
  # treatment still appears r = 2 times in all.
  broken <- c(1, 1, 2, 3, 4, 5, 2, 3, 6, 4, 5, 6)
  msg <- "`start` must hold each treatment once in every replicate."
  expect_error(tbx_rows_within_columns(v = 6, r = 2, k = 3, start = broken), msg,
               fixed = TRUE)
  expect_error(tbx_resolvable(v = 6, r = 2, k = 3, start = broken), msg,
               fixed = TRUE)
  # The engine refuses it on its own in both replicated layouts.
  cases <- list(list(mode = 1L), list(mode = 2L, column_of = rep(0:2, 4)))
  for (cs in cases) {
    err <- error_of(do.call(engine, c(list(6L, 2L, 4L, start = as.integer(broken)),
                                      cs)))
    expect_identical(conditionMessage(err), msg)
    expect_null(conditionCall(err))
  }
  # Plain blocks have no replicates: the same start is searched from.
  set.seed(1)
  d <- tbx_blocks(v = 6, r = 2, k = 3, start = broken, searches = 1)
  expect_equireplicate <- all(tabulate(d$plots$treatment, 6) == 2)
  expect_true(expect_equireplicate)
})

test_that("resolvable blocks that straddle replicates are refused, naming b", {
  # v = 10, r = 3, b = 4 (b does not divide n = 30) and v = 6, r = 2, b = 3
  # (blocks of 4 across replicates of 6).
  for (cs in list(c(10L, 3L, 4L), c(6L, 2L, 3L))) {
    err <- error_of(engine(cs[1], cs[2], cs[3], mode = 1L))
    expect_match(conditionMessage(err), "`b` to be r times a divisor of v",
                 fixed = TRUE)
  }
  # Nested blocks are searched, and their efficiency is the independent one.
  set.seed(2)
  res <- engine(10L, 3L, 6L, mode = 1L)
  expect_equal(c(res$d_efficiency, res$a_efficiency),
               unname(independent_efficiency(res$treatments, res$blocks, 10)),
               tolerance = 1e-9)
})

test_that("problems without any connected design are refused at once", {
  single <- "Blocks of a single plot compare no treatments"
  one_rep <- "With one replicate (`r` = 1)"
  expect_error(tbx_resolvable(v = 300, r = 3, k = 1), single, fixed = TRUE)
  expect_error(tbx_blocks(v = 12, r = 2, k = 1), single, fixed = TRUE)
  expect_error(tbx_rows_within_columns(v = 12, r = 2, k = 1), single, fixed = TRUE)
  expect_error(tbx_blocks(v = 3000, r = 1, k = 10), one_rep, fixed = TRUE)
  expect_error(tbx_resolvable(v = 12, r = 1, k = 4), one_rep, fixed = TRUE)
  expect_error(tbx_segmented(v = 8, r = 1, block_of = rep(1:2, each = 4),
                             segment_of = rep(1, 8)), one_rep, fixed = TRUE)
  expect_error(tbx_blocks(v = 10, r = 2, b = 15),
               "takes at least 24 plots, and there are only 20", fixed = TRUE)
  # The engine refuses them itself, in every block mode.
  expect_error(engine(300L, 3L, 900L, mode = 1L), single, fixed = TRUE)
  expect_error(engine(3000L, 1L, 300L, mode = 0L), one_rep, fixed = TRUE)
  expect_error(engine(12L, 1L, 3L, mode = 2L, start = 1:12,
                      column_of = rep(0:3, 3)), one_rep, fixed = TRUE)
  expect_error(engine(8L, 1L, 2L, mode = 4L, start = 1:8,
                      block_of = rep(0:1, each = 4), segment_of = rep(0L, 8)),
               one_rep, fixed = TRUE)
  expect_error(engine(10L, 2L, 15L, mode = 0L), "takes at least 24 plots",
               fixed = TRUE)
  # One block is always connected, even with one replicate.
  set.seed(3)
  d <- tbx_blocks(v = 5, r = 1, b = 1, searches = 1)
  expect_setequal(d$plots$treatment, 1:5)
})

test_that("a problem beyond the machine's memory is refused with an estimate", {
  # v = 200000 in blocks of 2: b = 200000, and every b x b matrix is 320 GB.
  err <- error_of(tbx_resolvable(v = 2e5, r = 2, k = 2))
  expect_match(conditionMessage(err),
               "^This problem needs about [0-9.]+ GB of memory .* than the [0-9.]+ [GM]B available\\. Larger blocks")
  expect_null(conditionCall(err))
  err <- error_of(score_routine(200000L, 2L, 200000L, integer()))
  expect_match(conditionMessage(err), "needs about [0-9.]+ GB of memory")
  # Layout vectors are measured before the layout of n = 2^31 - 1 plots is
  # built.
  err <- error_of(engine(.Machine$integer.max, 1L, 1L, mode = 4L,
                         block_of = 0:4, segment_of = 0:4))
  expect_identical(conditionMessage(err),
                   "`block_of` and `segment_of` must give the block and segment of every plot.")
  err <- error_of(engine(.Machine$integer.max, 1L, 1L, mode = 2L,
                         column_of = 0:4))
  expect_identical(conditionMessage(err),
                   "`column_of` must give the column of every plot.")
  # A row-column problem of a million treatments in 1000 x 1000 grids:
  # the joint space alone keeps a v x 4000 cache of 32 GB.
  v <- 1000000L
  block_of <- rep(0:1999, each = 1000L)
  column_of <- rep(0:1999, times = 1000L)
  err <- error_of(engine(v, 2L, 2000L, mode = 3L, start = rep(1:v, 2),
                         block_of = block_of, column_of = column_of))
  expect_match(conditionMessage(err),
               "^This row-column problem needs about [0-9.]+ GB of memory .* than the [0-9.]+ [GM]B available\\.$")
})

test_that("a search out of time before any design says so", {
  # n + b = 12150 evaluations for the first start attempt: the budget checks
  # in there, finds the time up and ends the call with no design (blocks of
  # 80 in 50 blocks per replicate allow no construction).
  expect_warning(d <- tbx_resolvable(v = 4000, r = 3, k = 80, time_limit = 0),
                 "time limit was reached before any design was found.*longer `time_limit`")
  expect_identical(d$search$stop_reason, 3L)
  expect_true(all(is.na(d$plots$treatment)))
  # Where an alpha design exists, it is the design returned, unsearched and,
  # with the time up, unmeasured (measuring 3000 blocks would take seconds).
  expect_warning(d <- tbx_resolvable(v = 4000, r = 3, k = 4, time_limit = 0),
                 "before the design could be measured")
  expect_identical(d$search$stop_reason, 3L)
  expect_true(d$search$from_construction)
  expect_true(all(is.na(d$efficiency)))
  expect_true(all(table(d$plots$replicate, d$plots$treatment) == 1))
  expect_true(all(table(d$plots$block) == 4))
  # A search that completes within its limit warns of nothing.
  set.seed(4)
  expect_silent(tbx_resolvable(v = 9, r = 3, k = 3, searches = 1))
})

test_that("a plain search out of time before it measured any design stops", {
  # v = 4000 in blocks of 4 (b = 2000): the first random start counts
  # n + b = 10000 evaluations, the budget checks in there and finds the time
  # up before the start is measured. A plain layout has no construction to
  # fall back on, so the call stops and says what time would do.
  set.seed(2)
  err <- tryCatch(tbx_blocks(v = 4000, r = 2, k = 4, time_limit = 0),
                  error = function(e) e)
  expect_s3_class(err, "trellbix_input_error")
  expect_identical(err$arg, "time_limit")
  expect_match(conditionMessage(err), paste(
    "^No design could be measured within `time_limit`: measuring one design",
    "of 2000 blocks inverts a matrix of order 2000 .*Give a longer",
    "`time_limit` \\(on an idle machine [0-9]+ s or more\\)"))
  # The figure grows as b^3: 4000 blocks ask for 8 times the time.
  refuse <- Trellbix:::refuse_unmeasured
  none <- list(stop_reason = 3L, treatments = rep(NA_integer_, 8))
  seconds <- function(b) {
    message <- conditionMessage(tryCatch(refuse(none, b), error = function(e) e))
    as.numeric(sub(".*on an idle machine ([0-9.e+]+) s or more.*", "\\1",
                   message))
  }
  expect_equal(seconds(4000) / seconds(2000), 8, tolerance = 0.25)
  # A design found, or a stop that is not the time limit, passes.
  expect_null(refuse(list(stop_reason = 3L, treatments = 1:8), 4000))
  expect_null(refuse(list(stop_reason = 1L,
                          treatments = rep(NA_integer_, 8)), 4000))
  # Where the start is measured before the time is found up, the design
  # comes back, measured, with the time limit's warning.
  set.seed(2)
  expect_warning(d <- tbx_blocks(v = 300, r = 2, k = 5, time_limit = 0),
                 class = "tbx_time_limit")
  expect_false(anyNA(d$efficiency))
  expect_true(all(tabulate(d$plots$treatment, 300) == 2))
})

test_that("rows within columns and segmented blocks out of time stop as a plain search", {
  # 2000 blocks (rows) of 4: the engine gives up at its first poll, in the
  # building of its state, before it measured the start; neither layout has
  # a construction to fall back on, so the call stops, classed, naming
  # `time_limit`, with the figure of the plain search of the same size.
  said <- function(expr) {
    err <- tryCatch(expr, error = function(e) e)
    expect_s3_class(err, "trellbix_input_error")
    expect_identical(err$arg, "time_limit")
    conditionMessage(err)
  }
  set.seed(3)
  rows <- said(tbx_rows_within_columns(v = 4000, r = 2, k = 4, time_limit = 0))
  expect_match(rows, paste(
    "^No design could be measured within `time_limit`: measuring one design",
    "of 2000 rows inverts a matrix of order 2000 .*Give a longer",
    "`time_limit` \\(on an idle machine [0-9]+ s or more\\), or use longer",
    "rows\\.$"))
  set.seed(3)
  segments <- said(tbx_segmented(v = 4000, r = 2,
                                 block_of = rep(1:2000, each = 4),
                                 segment_of = rep(1:2, each = 4000),
                                 time_limit = 0))
  set.seed(3)
  plain <- said(tbx_blocks(v = 4000, r = 2, k = 4, time_limit = 0))
  expect_identical(segments, plain)
  expect_identical(sub("2000 rows", "2000 blocks",
                       sub("longer rows", "larger blocks", rows)), plain)
  # 2000^3 / 6e9 s a measurement, three of them the time to give.
  expect_match(plain, "\\(about 1\\.3 s on an idle .* idle machine 4 s or more")
  # A resolvable search keeps its warning and returns no design.
  expect_warning(d <- tbx_resolvable(v = 4000, r = 3, k = 80, time_limit = 0),
                 class = "tbx_time_limit")
  expect_true(all(is.na(d$plots$treatment)))
})

child_number <- function(out, label) {
  as.numeric(sub(paste0("^", label, ": "), "",
                 grep(paste0("^", label, ":"), out, value = TRUE)))
}

test_that("the final balancing of a large plain design keeps the time limit", {
  skip_on_cran()
  skip_on_os("windows")
  # v = 2000 in blocks of 5: b = 1200, one refresh about a second. The
  # searches stop at the limit; balancing the design they leave takes a
  # refresh per swap and used to run for many seconds past it.
  out <- run_child(c(
    "library(Trellbix)",
    "set.seed(1)",
    "t0 <- Sys.time()",
    "d <- suppressWarnings(tbx_blocks(v = 2000, r = 3, k = 5, time_limit = 1))",
    "cat('seconds:', as.numeric(Sys.time() - t0, units = 'secs'), '\\n')",
    "cat('stop:', d$search$stop_reason, '\\n')",
    "cat('complete:', all(tabulate(d$plots$treatment, 2000) == 3), '\\n')",
    "t1 <- Sys.time()",
    "tbx_score(d$plots$treatment, v = 2000, r = 3, b = 1200)",
    "cat('refresh:', as.numeric(Sys.time() - t1, units = 'secs'), '\\n')"
  ))
  expect_identical(child_number(out, "stop"), 3)
  expect_true("complete: TRUE " %in% out)
  seconds <- child_number(out, "seconds")
  refresh <- child_number(out, "refresh")
  # A refresh in progress when the time runs out may finish (the inversion
  # does not poll), and the final measurement may start within its second of
  # grace; balancing to the end took several refreshes more (over 6 s here
  # against refreshes of 0.5 s).
  expect_lt(seconds - 1, 4 * refresh + 1.5)
})

test_that("an interrupt stops a long draw and leaves the stream where it was", {
  skip_on_cran()
  skip_on_os("windows")
  out <- run_child(c(
    "library(Trellbix)",
    "s <- tbx_stream(11)",
    "system(sprintf('sleep 0.5 && kill -INT %d', Sys.getpid()), wait = FALSE)",
    "t0 <- Sys.time()",
    "r <- tryCatch(tbx_uniforms(s, 1e8), interrupt = function(e) 'interrupted')",
    "cat('result:', if (is.character(r)) r else 'finished', '\\n')",
    "cat('seconds:', as.numeric(Sys.time() - t0, units = 'secs'), '\\n')",
    "cat('unmoved:', identical(tbx_uniforms(s, 3), tbx_uniforms(tbx_stream(11), 3)), '\\n')"
  ))
  expect_true("result: interrupted " %in% out)
  expect_true("unmoved: TRUE " %in% out)
  expect_lt(child_number(out, "seconds"), 10)
})

test_that("components are counted as a search of the graph counts them", {
  # Breadth-first search over an adjacency list, one node at a time.
  by_search <- function(from, to, m) {
    neighbours <- split(c(to, from), factor(c(from, to), levels = seq_len(m)))
    seen <- logical(m)
    count <- 0L
    for (s in seq_len(m)) {
      if (seen[s]) next
      count <- count + 1L
      queue <- s
      seen[s] <- TRUE
      while (length(queue)) {
        x <- queue[1L]
        queue <- queue[-1L]
        new <- neighbours[[x]][!seen[neighbours[[x]]]]
        seen[new] <- TRUE
        queue <- c(queue, unique(new))
      }
    }
    count
  }
  set.seed(91)
  for (i in 1:60) {
    m <- sample(1:40, 1)
    edges <- sample(0:60, 1)
    from <- sample.int(m, edges, replace = TRUE)
    to <- sample.int(m, edges, replace = TRUE)
    expect_identical(Trellbix:::count_components(from, to, m),
                     by_search(from, to, m))
  }
  # A long path, joined from its far end: one piece.
  m <- 5000L
  expect_identical(Trellbix:::count_components(m:2, (m - 1L):1, m), 1L)
})

test_that("a resolvable start is refused exactly when it is disconnected", {
  # Random starts of small resolvable layouts, each replicate a permutation:
  # the call is refused exactly when the independent efficiency is NA.
  set.seed(92)
  sizes <- list(c(4, 2, 2), c(6, 2, 3), c(6, 3, 2), c(9, 2, 3), c(8, 2, 4))
  refused <- 0L
  for (i in 1:60) {
    s <- sizes[[sample.int(length(sizes), 1)]]
    v <- s[1]
    r <- s[2]
    k <- s[3]
    start <- unlist(lapply(seq_len(r), function(q) {
      # Half the replicates repeat the first one, so that both ends occur.
      if (q > 1 && runif(1) < 0.5) seq_len(v) else sample.int(v)
    }))
    start[seq_len(v)] <- seq_len(v)
    block <- rep(seq_len(v * r / k), each = k)
    disconnected <- is.na(independent_efficiency(start, block, v)[[1]])
    err <- error_of(tbx_resolvable(v, r, k = k, start = start, searches = 1,
                                   randomize = FALSE))
    expect_identical(!is.null(err), disconnected)
    if (!is.null(err)) {
      refused <- refused + 1L
      expect_s3_class(err, "trellbix_input_error")
      expect_identical(err$arg, "start")
      expect_match(conditionMessage(err),
                   "^`start` leaves treatments unconnected: its blocks split them into [0-9]+ groups")
      expect_match(conditionMessage(err), "Give a start whose blocks connect all treatments, or no start.",
                   fixed = TRUE)
    }
  }
  expect_gt(refused, 10L)
  expect_lt(refused, 50L)
  # The two starts of the report, and a start given as a design; the
  # groups are those of the blocks: 2 pairs, 3 triples.
  cases <- list(list(4, 2, 2, c(1, 2, 3, 4, 1, 2, 3, 4), 2L),
                list(9, 2, 3, c(1:9, 1:9), 3L))
  for (cs in cases) {
    err <- error_of(tbx_resolvable(cs[[1]], cs[[2]], k = cs[[3]],
                                   start = cs[[4]]))
    expect_match(conditionMessage(err),
                 sprintf("split them into %d groups", cs[[5]]), fixed = TRUE)
  }
  named <- tbx_blocks(c("a", "b", "c", "d"), 2, k = 2,
                      start = c("a", "b", "c", "d", "a", "b", "c", "d"),
                      randomize = FALSE)
  expect_false(anyNA(named$efficiency))
  err <- error_of(tbx_resolvable(c("a", "b", "c", "d"), 2, k = 2,
                                 start = c("a", "b", "c", "d", "a", "b", "c", "d")))
  expect_identical(err$arg, "start")
  # Rows within columns repair the same start, as plain blocks do.
  d <- tbx_rows_within_columns(4, 2, k = 2, start = c(1, 2, 3, 4, 1, 2, 3, 4))
  expect_false(anyNA(d$efficiency))
})

test_that("a tiny time limit gives every search a design or says it has none", {
  # Sizes whose states take a few megabytes, so that the limit falls in
  # the building of a state, a refresh, a copy of the best state or the
  # final measurement, depending on the limit and the machine.
  calls <- list(
    blocks = function(t) tbx_blocks(v = 300, r = 2, k = 5, time_limit = t),
    resolvable = function(t) tbx_resolvable(v = 300, r = 2, k = 5,
                                            time_limit = t),
    rows_within_columns = function(t)
      tbx_rows_within_columns(v = 300, r = 2, k = 5, time_limit = t),
    segmented = function(t)
      tbx_segmented(v = 300, r = 2, block_of = rep(1:120, each = 5),
                    segment_of = rep(1:2, each = 300), time_limit = t),
    row_column = function(t)
      tbx_row_column(v = 300, r = 2, rows = 60, columns = 5, time_limit = t))
  for (name in names(calls)) {
    for (limit in c(0, 0.01, 0.05)) {
      set.seed(3)
      budget_warned <- FALSE
      d <- withCallingHandlers(calls[[name]](limit),
        trellbix_budget_warning = function(w) {
          budget_warned <<- TRUE
          invokeRestart("muffleWarning")
        })
      label <- paste(name, limit)
      expect_s3_class(d, "tbx_design")
      treatment <- as.integer(d$plots$treatment)
      if (anyNA(treatment)) {
        # No design: all of it NA, and a warning that says so.
        expect_true(all(is.na(treatment)), label = label)
        expect_true(budget_warned, label = label)
        next
      }
      expect_true(all(tabulate(treatment, 300) == 2), label = label)
      if (is.na(d$efficiency[[1]])) {
        expect_true(budget_warned, label = label)
      } else if (name != "row_column") {
        expect_equal(unname(tbx_score(d)), unname(d$efficiency),
                     tolerance = 1e-8, label = label)
      }
    }
  }
})
