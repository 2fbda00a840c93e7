# How a search ended: one table of codes, names and words in R, which must
# agree with the native routines' own table.

stop_reasons <- Trellbix:::stop_reasons

test_that("the R table of stop reasons agrees with the native one", {
  skip_if_not("_Trellbix_stop_reasons_cpp" %in%
                ls(asNamespace("Trellbix"), all.names = TRUE))
  native <- .Call(Trellbix:::`_Trellbix_stop_reasons_cpp`)
  expect_identical(native$code, c(0:4, 6L))
  expect_identical(native$name,
                   stop_reasons$name[match(native$code, stop_reasons$code)])
  # The one code that R adds is not a native one.
  expect_identical(setdiff(stop_reasons$code, native$code), 5L)
})

test_that("every stop reason has one code and a name the lookups know", {
  expect_identical(stop_reasons$code, 0:6)
  expect_identical(stop_reasons$name,
                   c("running", "capped", "completed", "time_limit",
                     "nothing_found", "constructed", "interrupted"))
  for (i in seq_len(nrow(stop_reasons))) {
    expect_identical(Trellbix:::stop_code(stop_reasons$name[i]),
                     stop_reasons$code[i])
  }
  expect_error(Trellbix:::stop_code("finished"), "Unknown stop reason")
  expect_identical(Trellbix:::is_budget_stop(0:6),
                   c(FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, TRUE))
  expect_true(Trellbix:::is_stop(3L, "time_limit"))
  expect_false(Trellbix:::is_stop(1L, "time_limit"))
  expect_false(Trellbix:::is_stop(NULL, "time_limit"))
  expect_false(Trellbix:::is_stop(NA_integer_, "time_limit"))
})

test_that("the words of every code are those print() and summary() show", {
  words <- Trellbix:::stop_words
  expect_identical(words(1L, FALSE), "evaluation cap reached")
  expect_identical(words(1L, TRUE), "work cap reached")
  expect_identical(words(2L, FALSE), "search completed")
  expect_identical(words(3L, FALSE), "time limit reached")
  expect_identical(words(4L, FALSE), "no design found")
  expect_identical(words(5L, FALSE), "constructed")
  expect_identical(words(6L, FALSE), "interrupted")
  expect_identical(words(6L, FALSE, row_column = TRUE), "interrupted")
  # A row-column call whose engine made no search reports code 4.
  expect_identical(words(4L, FALSE, row_column = TRUE), "no search run")
  expect_identical(words(1L, TRUE, row_column = TRUE), "work cap reached")
  expect_identical(words(2L, FALSE, row_column = TRUE), "search completed")
  expect_identical(words(3L, FALSE, row_column = TRUE), "time limit reached")
  # A code no result carries.
  expect_identical(words(0L, FALSE), "unknown")
  expect_identical(words(9L, FALSE), "unknown")
})

test_that("designs say in words how their search ended", {
  set.seed(1)
  capped <- tbx_blocks(v = 10, r = 3, k = 5, searches = 2,
                       max_evaluations = 100)
  expect_identical(capped$search$stop_reason, 1L)
  expect_identical(capped$search$stop, "evaluation cap reached")
  expect_output(print(capped), "Evaluation cap reached; laid out at random",
                fixed = TRUE)
  set.seed(1)
  worked <- tbx_resolvable(v = 30, r = 3, k = 5,
                           control = tbx_control(work_cap = 2e5))
  expect_identical(worked$search$stop, "work cap reached")
  expect_output(print(summary(worked)),
                "Search: work cap reached (stop reason 1)", fixed = TRUE)
  # Two replicates of a 2 x 2 grid never reach full rank: the repair of the
  # start fails and the engine makes no search (tbx_row_column() refuses
  # such a grid before the engine, so the engine is called here directly).
  row_of <- rep(1:4, each = 2)
  column_of <- c(1, 2, 1, 2, 3, 4, 3, 4)
  res <- Trellbix:::row_column_engine(
    4L, 2L, c(1:4, 1, 3, 2, 4), NULL, row_of - 1L, column_of - 1L,
    Trellbix:::search_options(1, 2, 10, Inf, Inf), tbx_control())
  none <- Trellbix:::new_row_column(res, 4L, 2L, 2L, 2L, row_of, column_of)
  expect_identical(none$search$stop_reason, 4L)
  expect_output(print(none), "No search run;", fixed = TRUE)
  expect_output(print(summary(none)),
                "Search: no search run (stop reason 4)", fixed = TRUE)
})

test_that("a record of several calls reports the first budget stop", {
  call <- function(stop, treatments = 1:4) {
    list(treatments = treatments, stop_reason = stop, evaluations = 1,
         refreshes = 0, drift_events = 0, repairs = 0, work = 1,
         searches_done = 1L, work_capped = FALSE, debug_max_error = NA_real_,
         treatment_form = FALSE)
  }
  merge <- Trellbix:::merge_records
  calls <- list(call(2L), call(3L), call(1L))
  expect_identical(merge(calls[[1]], calls)$stop_reason, 3L)
  calls <- list(call(2L), call(2L))
  expect_identical(merge(calls[[1]], calls)$stop_reason, 2L)
  # Without a budget stop, a kept result without a design found nothing.
  empty <- call(4L, rep(NA_integer_, 4))
  expect_identical(merge(empty, list(empty, call(2L)))$stop_reason, 4L)
})
