# The classes of the package's conditions: a program catches one kind of
# failure and lets the others through.

# The class an error is caught by when handlers for both kinds stand ready,
# the size handler inside the input handler and then the other way round, so
# that an error of one kind is shown to pass the handler of the other.
caught_by <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  inner_size <- tryCatch(
    tryCatch(eval(expr, env), trellbix_size_error = function(e) "size"),
    trellbix_input_error = function(e) "input", error = function(e) "other")
  inner_input <- tryCatch(
    tryCatch(eval(expr, env), trellbix_input_error = function(e) "input"),
    trellbix_size_error = function(e) "size", error = function(e) "other")
  if (!identical(inner_size, inner_input)) {
    return(paste(inner_size, "/", inner_input))
  }
  inner_size
}

restored_stream <- function() unserialize(serialize(tbx_stream(1), NULL))

test_that("bad calls of every exported function are caught by their kind", {
  bad <- list(
    # Arguments that cannot be used.
    list(quote(tbx_blocks(v = 7, r = 3, k = 2.5)), "input", "k"),
    list(quote(tbx_blocks(v = 7, r = 3, k = 3, b = 7)), "input", "b"),
    list(quote(tbx_blocks(v = 3000, r = 1, k = 10)), "input", "r"),
    list(quote(tbx_blocks(v = c("a", "a"), r = 2, k = 2)), "input", "v"),
    list(quote(tbx_resolvable(v = 12, r = 2, b = 5)), "input", "b"),
    list(quote(tbx_resolvable(v = 6, r = 2, k = 3, start = c(1:6, 1:5, 5))),
         "input", "start"),
    list(quote(tbx_rows_within_columns(v = 12, r = 2, k = 5)), "input", "k"),
    list(quote(tbx_rows_within_columns(v = 12, r = 2, k = 4, kicks = -1)),
         "input", "kicks"),
    list(quote(tbx_row_column(v = 12, r = 1, rows = 3, columns = 4)), "input",
         "r"),
    list(quote(tbx_row_column(v = 12, r = 2, rows = 3, columns = 5)), "input",
         "columns"),
    list(quote(tbx_segmented(v = 8, r = 2, block_of = rep(1:3, length.out = 16),
                             segment_of = rep(1:2, each = 8))),
         "input", "block_of"),
    list(quote(tbx_score(c(1, 2, 3, 3, 1, 2))), "input", "v"),
    list(quote(tbx_score(c(1, 2, 3, 3, 1, 2), v = 3)), "input", "r"),
    list(quote(tbx_score(c(1, 2, 3, 3, 1, 2), v = 3, r = 2, k = 2)), "input",
         "k"),
    list(quote(tbx_bound(v = 7, r = 3, k = 2)), "input", "k"),
    list(quote(tbx_control(work_cap = -1)), "input", "work_cap"),
    list(quote(tbx_blocks(v = 4, r = 2, k = 2, control = list(workcap = 1))),
         "input", "control"),
    list(quote(tbx_randomize(1:3)), "input", "d"),
    list(quote(tbx_stream(1.5)), "input", "seed"),
    list(quote(tbx_uniforms("not a stream", 2)), "input", "stream"),
    list(quote(tbx_uniforms(tbx_stream(1), -1)), "input", "n"),
    # Problems too large: more plots than an integer counts.
    list(quote(tbx_blocks(1e9, 3, k = 4)), "size", NULL),
    list(quote(tbx_resolvable(v = 50000, r = 50000, k = 10)), "size", NULL),
    list(quote(tbx_rows_within_columns(v = 50000, r = 50000, k = 10)), "size",
         NULL),
    list(quote(tbx_row_column(v = 50000, r = 50000, rows = 250, columns = 200)),
         "size", NULL),
    list(quote(tbx_segmented(v = 50000, r = 50000, block_of = 1:4,
                             segment_of = 1:4)), "size", NULL),
    list(quote(tbx_score(1:4, v = 50000, r = 50000, k = 10)), "size", NULL),
    list(quote(tbx_bound(v = 50000, r = 50000, k = 10, resolvable = FALSE)),
         "size", NULL)
  )
  for (case in bad) {
    call <- case[[1L]]
    info <- deparse1(call)
    expect_identical(eval(bquote(caught_by(.(call)))), case[[2L]], info = info)
    err <- tryCatch(eval(call), error = identity)
    expect_s3_class(err, "trellbix_error")
    expect_s3_class(err, paste0("trellbix_", case[[2L]], "_error"))
    expect_identical(err$arg, case[[3L]], info = info)
    # One sentence, no call shown.
    expect_null(conditionCall(err))
    expect_match(conditionMessage(err), "^[`A-Z].*\\.$", info = info)
  }
})

test_that("the engine's own refusals come classed, with their sentence", {
  # The routine itself raises a plain error; through the exported function
  # the same sentence comes as a trellbix error.
  v <- 200000L
  direct <- error_of(score_routine(v, 2L, v, rep(seq_len(v), 2L)))
  expect_identical(class(direct), c("simpleError", "error", "condition"))
  expect_match(conditionMessage(direct), "needs about [0-9.]+ GB of memory")
  wrapped <- error_of(tbx_score(rep(seq_len(v), 2L), v = v, r = 2, b = v))
  expect_s3_class(wrapped, "trellbix_size_error")
  expect_identical(conditionMessage(wrapped), conditionMessage(direct))
  expect_identical(caught_by(tbx_score(rep(seq_len(v), 2L), v = v, r = 2, b = v)),
                   "size")

  # A layout of columns that R passes on and only the engine refuses: the
  # columns of the second replicate cut across its rows.
  rc <- quote(tbx_row_column(v = 4, r = 2, rows = 2, columns = 2,
                             column_of = c(1, 2, 1, 2, 3, 3, 4, 4)))
  err <- error_of(eval(rc))
  expect_s3_class(err, "trellbix_input_error")
  expect_identical(eval(bquote(caught_by(.(rc)))), "input")
  # The sentence is the engine's: no R code of the package holds it.
  sources <- unlist(lapply(ls(asNamespace("Trellbix"), all.names = TRUE),
                           function(name) {
                             f <- get(name, envir = asNamespace("Trellbix"))
                             if (is.function(f)) deparse(f)
                           }))
  expect_false(any(grepl(conditionMessage(err), sources, fixed = TRUE)))

  # A stream restored from a saved workspace is refused by the routine.
  err <- error_of(tbx_uniforms(restored_stream(), 2))
  expect_s3_class(err, "trellbix_input_error")
  direct <- error_of(.Call(Trellbix:::`_Trellbix_simulation_uniforms_cpp`,
                           restored_stream(), 2L))
  expect_identical(conditionMessage(err), conditionMessage(direct))
})

test_that("only the engine's errors are reclassed", {
  with_native_conditions <- Trellbix:::with_native_conditions
  # R's own errors raised inside a native call keep their kind.
  for (text in c("cannot allocate vector of size 7.5 Gb",
                 "vector memory exhausted (limit reached?)",
                 "C stack usage  7971092 is too close to the limit",
                 "reached elapsed time limit")) {
    own <- simpleError(text)
    err <- error_of(with_native_conditions(stop(own)))
    expect_identical(err, own, info = text)
  }
  # Errors raised by R code (they have a call) and errors of other classes
  # pass through as they are.
  err <- error_of(with_native_conditions(log(-1:1, base = "e")))
  expect_false(inherits(err, "trellbix_error"))
  classed <- structure(class = c("other_error", "error", "condition"),
                       list(message = "`x` is odd.", call = NULL))
  expect_identical(error_of(with_native_conditions(stop(classed))), classed)
  # An engine sentence (a plain error without a call) is reclassed by what it
  # says.
  engine_says <- function(text) {
    error_of(with_native_conditions(stop(simpleError(text))))
  }
  expect_s3_class(engine_says("`start` must hold treatments 1 .. v."),
                  "trellbix_input_error")
  expect_s3_class(engine_says(paste("This problem needs about 3.2 GB of memory",
                                    "for its b x b information matrices, more",
                                    "than the 1.0 GB available.")),
                  "trellbix_size_error")
  expect_s3_class(engine_says("`v` times `r` must not exceed the largest integer."),
                  "trellbix_size_error")
  # A trellbix error raised inside passes unchanged.
  inner <- error_of(tbx_blocks(v = 7, r = 3, k = 2.5))
  expect_identical(error_of(with_native_conditions(stop(inner))), inner)
  # Interrupts are not errors: no handler here sees them.
  interrupt <- structure(class = c("interrupt", "condition"), list())
  seen <- withCallingHandlers(
    tryCatch(with_native_conditions(signalCondition(interrupt)),
             interrupt = function(cnd) "interrupt"),
    trellbix_error = function(e) stop("an interrupt was turned into an error"))
  expect_identical(seen, "interrupt")
  # Values come back untouched.
  expect_identical(with_native_conditions(1:3), 1:3)
})

test_that("messages are the sentences as written, at any console width", {
  old <- options(width = 30, cli.width = 30)
  on.exit(options(old))
  err <- error_of(tbx_blocks(v = 3000, r = 1, k = 10))
  expect_identical(conditionMessage(err),
                   paste("With one replicate (`r` = 1) every treatment lies in",
                         "one block, so no design with more than one block is",
                         "connected: `r` must be at least 2."))
  # Braces in treatment names are text, not code for cli to run.
  names <- c("{stop('run')}", "{x}", "{stop('run')}")
  err <- error_of(tbx_blocks(v = names, r = 2, k = 3))
  expect_s3_class(err, "trellbix_input_error")
  expect_identical(conditionMessage(err),
                   "`v` must hold distinct treatment names; \"{stop('run')}\" is repeated.")
  err <- error_of(tbx_resolvable(v = c("{a}", "b", "c", "d"), r = 2, k = 2,
                                 start = c("{a}", "b", "c", "d", "{b}", "a",
                                           "c", "d")))
  expect_identical(conditionMessage(err),
                   "`start` holds names that are not treatments: \"{b}\", \"a\".")
  # The printed error is laid out by cli and keeps the sentence's words.
  options(old)
  printed <- paste(capture.output(print(err)), collapse = " ")
  expect_match(printed, "! `start` holds names that are not", fixed = TRUE)
  expect_match(printed, "\"{b}\"", fixed = TRUE)
})

test_that("a search out of time warns with its budget class", {
  caught <- NULL
  d <- withCallingHandlers(
    tbx_resolvable(v = 300, r = 2, k = 10, time_limit = 0),
    trellbix_budget_warning = function(w) {
      caught <<- w
      invokeRestart("muffleWarning")
    })
  expect_s3_class(caught, "trellbix_budget_warning")
  expect_s3_class(caught, "tbx_time_limit")
  expect_identical(d$search$stop_reason, 3L)
  # It is a warning, not an error: no error handler is reached.
  expect_warning(tryCatch(tbx_resolvable(v = 300, r = 2, k = 10, time_limit = 0),
                          trellbix_error = function(e) stop("not an error")),
                 class = "trellbix_budget_warning")
})

test_that("the help quotes the refusals in the words the functions use", {
  rd <- tools::Rd_db("Trellbix")[["trellbix-conditions.Rd"]]
  expect_false(is.null(rd))
  quoted <- character()
  collect <- function(x) {
    if (identical(attr(x, "Rd_tag"), "\\preformatted")) {
      quoted <<- c(quoted, paste(unlist(x), collapse = ""))
    } else if (is.list(x)) {
      lapply(x, collect)
    }
  }
  collect(rd)
  one_line <- function(text) trimws(gsub("\\s+", " ", text))
  quoted <- one_line(quoted)
  said <- function(expr) one_line(conditionMessage(error_of(expr)))
  expect_length(quoted, 3L)
  one_replicate <- c(said(tbx_blocks(v = 12, r = 1, k = 4)),
                     said(tbx_resolvable(v = 12, r = 1, k = 4)),
                     said(tbx_rows_within_columns(v = 12, r = 1, k = 4)))
  expect_identical(one_replicate, rep(quoted[[1L]], 3L))
  expect_identical(said(tbx_blocks(v = 30, r = 2, b = 40)), quoted[[2L]])
  twice <- c(1, 1, 2, 2, 3, 3, 4, 4)
  repeated <- c(said(tbx_resolvable(v = 4, r = 2, k = 2, start = twice)),
                said(tbx_rows_within_columns(v = 4, r = 2, k = 2, start = twice)),
                said(tbx_row_column(v = 4, r = 2, rows = 2, columns = 2,
                                    start = twice)))
  expect_identical(repeated, rep(quoted[[3L]], 3L))
})

test_that("every refusal of bad input names its argument and what would fit", {
  prep_r <- c(rep(2, 8), rep(1, 20), 6, 6)  # 30 treatments on 48 plots
  cases <- list(
    # Replications that are not whole and positive.
    list(quote(tbx_blocks(v = 4, r = c(2, 2, 1.5, 1), b = 2)),
         "trellbix_input_error", "r", "r\\[3\\] is 1\\.5"),
    list(quote(tbx_blocks(v = 4, r = data.frame(entry = 1:4,
                                                copies = c(2, 0, 1, 1)),
                          b = 2)),
         "trellbix_input_error", "r", "r\\[2\\] is 0"),
    list(quote(tbx_prep(v = 30, r = replace(prep_r, 5, -1), rows = 6,
                        columns = 8)),
         "trellbix_input_error", "r", "r\\[5\\] is -1"),
    list(quote(tbx_prep(v = 30, r = rep(2, 30), rows = 6, columns = 10)),
         "trellbix_input_error", "r", "tbx_row_column\\(\\)"),
    list(quote(tbx_augmented(entries = 2.5, checks = 2, b = 2)),
         "trellbix_input_error", "entries", "whole number"),
    list(quote(tbx_blocks(v = 2, r = c(2e9, 2e9), b = 2)),
         "trellbix_size_error", "r", "at most 2147483647"),
    # A field whose size does not match the plots: too large, too small.
    list(quote(tbx_prep(v = 30, r = prep_r, rows = 6, columns = 9)),
         "trellbix_input_error", "rows",
         "6 x 9 = 54 plots.*the 48 plots.*6 x 8, 8 x 6, 4 x 12"),
    list(quote(tbx_prep(v = 30, r = prep_r, rows = 5, columns = 8)),
         "trellbix_input_error", "columns", "5 x 8 = 40 plots"),
    list(quote(tbx_prep(v = 7, r = c(2, 2, 2, 1, 1, 1, 2), rows = 2,
                        columns = 6)),
         "trellbix_input_error", "rows",
         "fields of 11 plots: none with 2 rows or more, but 1 x 11\\.$"),
    list(quote(tbx_row_column(v = 12, r = 2, rows = 5, columns = 3)),
         "trellbix_input_error", "columns",
         paste0("5 x 3 makes 15 plots, not 12; grids of 12 plots: ",
                "3 x 4, 4 x 3, 2 x 6, 6 x 2\\.$")),
    list(quote(tbx_row_column_bound(v = 12, r = 2, rows = 5, columns = 3)),
         "trellbix_input_error", "columns", "grids of 12 plots: 3 x 4"),
    # More checks than the blocks or the field can hold.
    list(quote(tbx_augmented(entries = 20, checks = 3, k = 3)),
         "trellbix_input_error", "k",
         "more than the 3 checks \\(at least 4\\)"),
    list(quote(tbx_augmented(entries = 30, checks = 20, rows = 6,
                             columns = 8)),
         "trellbix_input_error", "columns",
         "leaves 18 for the 20 checks.*fields of 70, 90, 110, 130 plots"),
    # 4 x 8 leaves 2 plots for 3 checks. The rank needs (4 - 1)(c - 1) >=
    # 32, so c >= 12; 4 x 12 leaves 18 plots, 6 for each check.
    list(quote(tbx_augmented(entries = 30, checks = 3, rows = 4,
                             columns = 8)),
         "trellbix_input_error", "columns",
         "fields of 36, 39, 42, 45 plots.*With 4 rows, 12 columns would fit"),
    # 30 entries and 3 checks need (rows - 1)(columns - 1) >= 32; 6 x 8
    # leaves 18 plots, 6 for each check.
    list(quote(tbx_augmented(entries = 30, checks = 3, rows = 6,
                             columns = 7)),
         "trellbix_input_error", "columns",
         "With 6 rows, 8 columns would fit\\.$"),
    # An entry named twice, wherever the names come from.
    list(quote(tbx_blocks(v = c("a", "b", "a"), r = 2, k = 2)),
         "trellbix_input_error", "v", "\"a\" is repeated"),
    list(quote(tbx_blocks(v = 3, r = c(a = 2, b = 2, a = 2), k = 3)),
         "trellbix_input_error", "r", "names the entry \"a\" twice"),
    list(quote(tbx_prep(v = 3, r = data.frame(entry = c("a", "b", "a"),
                                              copies = c(2, 1, 3)),
                        rows = 2, columns = 3)),
         "trellbix_input_error", "r", "names the entry \"a\" twice"),
    list(quote(tbx_augmented(entries = c("L1", "L2", "L1"), checks = 2,
                             b = 2)),
         "trellbix_input_error", "entries", "names \"L1\" twice"),
    list(quote(tbx_augmented(entries = c("L1", "A"), checks = c("A", "B"),
                             b = 2)),
         "trellbix_input_error", "checks", "\"A\" is named both"),
    # Blocks that do not divide the plots: the sizes that would.
    list(quote(tbx_blocks(v = 6, r = 2, k = 5)),
         "trellbix_input_error", "k",
         "must divide 12, the plots of a design: 2, 3, 4 or 6\\.$"),
    list(quote(tbx_resolvable(v = 12, r = 2, k = 5)),
         "trellbix_input_error", "k", "of a replicate: 2, 3, 4 or 6\\.$"),
    list(quote(tbx_bound(v = 12, r = 2, k = 5)),
         "trellbix_input_error", "k", "of a replicate: 2, 3, 4 or 6\\.$"),
    list(quote(tbx_blocks(v = 7, r = c(2, 1, 1, 1, 1, 1, 4), k = 2)),
         "trellbix_input_error", "k", "11 is prime, so only 1 or 11\\.$"),
    # 720 has 28 divisors between 1 and 720; the eight nearest 7.
    list(quote(tbx_blocks(v = 360, r = 2, k = 7)),
         "trellbix_input_error", "k",
         "the nearest: 2, 3, 4, 5, 6, 8, 9 or 10\\.$"),
    list(quote(tbx_augmented(entries = 20, checks = 3, k = 6)),
         "trellbix_input_error", "k",
         "`k` of 4, 5, 7, 8, 13 or 23 would fit"),
    list(quote(tbx_blocks(v = 6, r = 2, k = 2, b = 6)),
         "trellbix_input_error", "b", "exactly one of `k` and `b`; .* both"),
    list(quote(tbx_resolvable(v = 6, r = 2)),
         "trellbix_input_error", "k",
         "exactly one of `k` and `b`; .* neither"),
    # Problems that no design connects.
    list(quote(tbx_blocks(v = 30, r = 2, b = 40)),
         "trellbix_input_error", "b",
         "Use at most 31 blocks, or more replicates"),
    # 20 plots for 12 treatments in 10 blocks of 2 need 21; 9 blocks is the
    # most, so blocks of at least 20 / 9 plots.
    list(quote(tbx_blocks(v = 12, r = c(3, 3, 3, 3, rep(1, 8)), k = 2)),
         "trellbix_input_error", "k", "Use blocks of at least 3 plots"),
    list(quote(tbx_blocks(v = 12, r = 2, k = 1)),
         "trellbix_input_error", "k", "Blocks of a single plot"),
    list(quote(tbx_segmented(v = 4, r = 2, block_of = 1:8,
                             segment_of = rep(1, 8))),
         "trellbix_input_error", "block_of", "Blocks of a single plot"),
    list(quote(tbx_resolvable(v = 12, r = 1, k = 4)),
         "trellbix_input_error", "r", "`r` must be at least 2")
  )
  for (case in cases) {
    err <- error_of(eval(case[[1]]))
    label <- deparse1(case[[1]])
    expect_s3_class(err, case[[2]])
    expect_identical(err$arg, case[[3]], label = label)
    expect_match(conditionMessage(err), case[[4]], label = label)
  }
})
