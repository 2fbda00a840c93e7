# A user interrupt with tbx_control(keep_on_interrupt = TRUE): the search
# ends as at its time limit and the call returns the best design so far,
# measured, with a warning; without the setting the interrupt leaves the
# call, as in any R function. The child R processes interrupt themselves a
# second into a search that would run for minutes.

# Lines that run `call` with an interrupt a second into it, and print how it
# ended: its stop reason, whether its efficiencies are numbers that agree
# with a scoring of the design returned, and the classes of its warnings.
kept_interrupt <- function(call) {
  c("system(sprintf('sleep 1 && kill -INT %d', Sys.getpid()), wait = FALSE)",
    "classes <- character()",
    "message <- ''",
    "r <- tryCatch(withCallingHandlers(",
    paste0("  ", call, ","),
    "  warning = function(w) {",
    "    classes <<- c(classes, class(w))",
    "    message <<- conditionMessage(w)",
    "    invokeRestart('muffleWarning')",
    "  }), interrupt = function(e) 'interrupted')",
    "cat('result:', if (is.character(r)) r else 'returned', '\\n')",
    "if (!is.character(r)) {",
    "  cat('stop:', r$search$stop, '\\n')",
    "  cat('code:', r$search$stop_reason, '\\n')",
    "  cat('measured:', all(is.finite(r$efficiency)), '\\n')",
    "  cat('warnings:', paste(sort(unique(classes)), collapse = ' '), '\\n')",
    "  cat('message:', message, '\\n')",
    "}")
}

interrupted_child <- function(call) {
  skip_on_cran()
  skip_on_os("windows")
  run_child(c("set.seed(5)", kept_interrupt(call)))
}

expect_kept <- function(out) {
  expect_true("result: returned " %in% out)
  expect_true("stop: interrupted " %in% out)
  expect_true("code: 6 " %in% out)
  expect_true("measured: TRUE " %in% out)
  expect_true(paste("warnings: condition trellbix_budget_warning",
                    "trellbix_interrupt trellbix_warning warning ") %in% out)
  message <- sub("^message: ", "", grep("^message:", out, value = TRUE))
  expect_match(message, "interrupted.*best found so far.*does not follow from the seed")
}

test_that("a kept interrupt returns the best design of a block search", {
  out <- interrupted_child(paste(
    "tbx_resolvable(v = 500, r = 3, k = 20, searches = 10000,",
    "time_limit = Inf, randomize = FALSE,",
    "control = tbx_control(keep_on_interrupt = TRUE))"))
  expect_kept(out)
})

test_that("a kept interrupt ends the staged searches with what they have", {
  # Interrupted in the search of the columns (60 blocks of 25, no
  # construction), the rows are those columns arranged, measured.
  out <- interrupted_child(paste(
    "tbx_rows_within_columns(v = 500, r = 3, k = 20, searches = 10000,",
    "time_limit = Inf, control = tbx_control(keep_on_interrupt = TRUE))"))
  expect_kept(out)
  # Interrupted in the search of the rows, the row-column design starts
  # from them and is measured without a search.
  out <- interrupted_child(paste(
    "tbx_row_column(v = 900, r = 3, rows = 30, columns = 30,",
    "searches = 10000, time_limit = Inf,",
    "control = tbx_control(keep_on_interrupt = TRUE))"))
  expect_kept(out)
})

test_that("without the setting an interrupt still leaves the call", {
  out <- interrupted_child(paste(
    "tbx_resolvable(v = 500, r = 3, k = 20, searches = 10000,",
    "time_limit = Inf)"))
  expect_true("result: interrupted " %in% out)
})

test_that("the setting is checked, printed and sent as the engine's option", {
  expect_false(tbx_control()$keep_on_interrupt)
  expect_true(tbx_control(keep_on_interrupt = TRUE)$keep_on_interrupt)
  expect_error(tbx_control(keep_on_interrupt = NA),
               "`keep_on_interrupt` must be TRUE or FALSE.", fixed = TRUE)
  expect_output(print(tbx_control(keep_on_interrupt = TRUE)),
                "keep_on_interrupt +TRUE")
  options <- Trellbix:::engine_options
  expect_identical(options(tbx_control()), 0L)
  expect_identical(options(tbx_control(keep_on_interrupt = TRUE)), 4L)
  expect_identical(options(tbx_control(keep_on_interrupt = TRUE,
                                       strict = TRUE, treatment_form = TRUE)),
                   7L)
  # The engine takes the new bit and refuses the next one.
  res <- engine(9L, 3L, 9L, options = 4L)
  expect_identical(res$stop_reason, 2L)
  expect_error(engine(9L, 3L, 9L, options = 8L),
               "`options` must be a whole number from 0 to 7.", fixed = TRUE)
  # Without an interrupt the setting changes nothing.
  set.seed(9)
  plain <- tbx_resolvable(v = 30, r = 3, k = 5, searches = 2)
  set.seed(9)
  kept <- tbx_resolvable(v = 30, r = 3, k = 5, searches = 2,
                         control = tbx_control(keep_on_interrupt = TRUE))
  expect_identical(kept$plots, plain$plots)
  expect_identical(kept$efficiency, plain$efficiency)
})

test_that("an interrupted stage makes the call's stop, and its warning", {
  stage <- Trellbix:::stage_interrupted
  expect_identical(stage(list(stop_reason = 1L), 6L)$stop_reason, 6L)
  expect_identical(stage(list(stop_reason = 2L), 3L)$stop_reason, 2L)
  expect_identical(stage(list(stop_reason = 2L), NULL)$stop_reason, 2L)
  warn <- Trellbix:::warn_interrupted
  expect_silent(warn(list(stop_reason = 3L)))
  w <- tryCatch(warn(list(stop_reason = 6L, treatments = c(NA, NA),
                          d_efficiency = NA, a_efficiency = NA)),
                warning = function(w) w)
  expect_s3_class(w, "trellbix_interrupt")
  expect_match(conditionMessage(w), "before any design was found")
  w <- tryCatch(warn(list(stop_reason = 6L, treatments = 1:2,
                          d_efficiency = NA, a_efficiency = NA)),
                warning = function(w) w)
  expect_match(conditionMessage(w), "efficiencies are NA")
  # An interrupt ends the later stages as a budget stop does.
  expect_true(Trellbix:::is_budget_stop(6L))
})

test_that("an interrupt while a large state is built ends the call either way", {
  # b = 4000 blocks: the state of the first search takes about a gigabyte
  # and its first refresh, an inversion of order 4000, runs for many
  # seconds; the interrupt a second in lands in the building or the
  # refresh. Kept, it ends the search with whatever it had (here no
  # design, or the start unmeasured), as a time limit would; not kept, it
  # leaves the call.
  call <- "tbx_resolvable(v = 8000, r = 2, k = 4, time_limit = Inf, randomize = FALSE%s)"
  out <- interrupted_child(sprintf(call,
    ", control = tbx_control(keep_on_interrupt = TRUE)"))
  expect_true("result: returned " %in% out)
  expect_true("stop: interrupted " %in% out)
  expect_true("code: 6 " %in% out)
  expect_true(any(grepl("^warnings:.*trellbix_interrupt", out)))
  out <- interrupted_child(sprintf(call, ""))
  expect_true("result: interrupted " %in% out)
})
