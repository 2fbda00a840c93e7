# Problems too large for the memory a call can have are refused in words,
# as size errors, before R builds anything of the problem's size; the
# memory counted is the machine's and, under `ulimit -v`, what the process's
# address-space limit leaves.

# The numbers a child R process prints as "label: value".
child_value <- function(out, label) {
  sub(paste0("^", label, ": "), "",
      grep(paste0("^", label, ": "), out, value = TRUE))
}

# The sentence without the figure of the memory available, which moves with
# the machine between two calls.
without_available <- function(sentence) {
  sub("than the [0-9.]+ [GM]B available", "than the available", sentence)
}

test_that("every search refuses a problem too large before building it", {
  # Whatever builds vectors of the problem's size in R fails the test if it
  # runs: the refusal must come first.
  built <- function(...) stop("a vector of the problem's size was built")
  restore <- list(mock_binding("grid_columns", built),
                  mock_binding("arrange_columns", built),
                  mock_binding("default_start", built),
                  mock_binding("choose_construction", built),
                  mock_binding("check_start", built))
  on.exit(for (f in restore) f(), add = TRUE)
  block_sentence <- paste0("^This problem needs about [0-9.]+ GB of memory ",
                           "for its b x b information matrices, more than ",
                           "the [0-9.]+ [GM]B available\\.")
  cases <- list(
    list(quote(tbx_blocks(1e9, 2, k = 2)), block_sentence),
    list(quote(tbx_resolvable(1e9, 2, k = 2)), block_sentence),
    list(quote(tbx_rows_within_columns(1e9, 2, k = 2)), block_sentence),
    # Four rows of 20000 plots are small; the search of the columns first,
    # as 40000 blocks of 2, is not.
    list(quote(tbx_rows_within_columns(40000, 2, k = 20000)), block_sentence),
    list(quote(tbx_row_column(1e9, 2, rows = 5e8, columns = 2)),
         block_sentence),
    # With a start the row search is skipped; the row-column search is the
    # one refused.
    list(quote(tbx_row_column(1e9, 2, rows = 2, columns = 5e8, start = 1:4)),
         "^This row-column problem needs about [0-9.]+ GB of memory"),
    list(quote(tbx_score(1:4, v = 1e9, r = 2, k = 2)), block_sentence)
  )
  for (case in cases) {
    err <- error_of(eval(case[[1]]))
    expect_s3_class(err, "trellbix_size_error")
    expect_match(conditionMessage(err), case[[2]], info = deparse(case[[1]]))
  }
  # The deprecated alias reaches the same refusal.
  err <- error_of(suppressWarnings(tbx_rows_columns(1e9, 2, k = 2)))
  expect_s3_class(err, "trellbix_size_error")
})

test_that("the refusal before the search is the engine's own", {
  # The same problem, refused by the search function before anything is
  # built and by the engine when called directly: one estimate, one
  # sentence.
  early <- error_of(tbx_resolvable(v = 2e5, r = 2, k = 2))
  direct <- error_of(engine(200000L, 2L, 200000L, mode = 1L))
  expect_identical(without_available(conditionMessage(early)),
                   without_available(conditionMessage(direct)))
  rc <- Trellbix:::check_memory_need
  need <- function(...) rc(...)[[1]]
  # Against the estimate written out for blocks of 2 in a resolvable
  # layout of v = 1000, r = 2 (b = 1000, no cache bound reached): two
  # states with their caches, the larger of a refresh and a fresh state
  # with its refresh, and seven n-vectors plus an incidence matrix.
  v <- 1000; r <- 2; b <- 1000; n <- v * r
  space <- function(cache) {
    8 * b * b + 4 * b * v + 4 * v * r + 24 * b + 24 * r + cache * 8 * v * b
  }
  refresh <- 4 * 8 * b * b
  expected <- 2 * space(TRUE) + max(refresh, space(FALSE) + refresh) +
    4 * n * 7 + 4 * b * v
  expect_identical(need("resolvable", v, r, b), expected)
  # The scoring of one design takes one state and one refresh.
  expect_identical(need("score", v, r, b),
                   space(FALSE) + refresh + 4 * v * r * 3 + 4 * b * v)
  # The treatment form changes the estimate only where the engine uses it
  # (complete replicates with fewer treatments than blocks).
  tf <- tbx_control(treatment_form = TRUE)
  expect_identical(need("resolvable", 500, 2, 1000),
                   need("resolvable", 500, 2, 1000, tf) +
                     4 * 8 * 1000^2 - max(4 * 8 * 500^2, 8 * 500^2 +
                                             8 * 1000 * 500 + 16 * 1000^2) -
                     4 * 500 * 2 - 12 * 1000)
  expect_identical(need("plain", v, r, b, tf), need("plain", v, r, b))
  # The limit reported is a positive number of bytes.
  expect_gt(rc("plain", 10, 2, 5)[[2]], 0)
})

test_that("a stream restored from a saved session is refused in words", {
  s <- tbx_stream(1)
  restored <- unserialize(serialize(s, NULL))
  err <- error_of(tbx_uniforms(restored, 2))
  expect_s3_class(err, "trellbix_input_error")
  expect_identical(conditionMessage(err), paste(
    "`stream` was restored from a saved session and no longer holds its",
    "state; make a new one with tbx_stream()."))
  # The original stream still draws.
  expect_length(tbx_uniforms(s, 2), 2L)
})

test_that("a sentence about running out of memory is a size error", {
  engine_says <- function(sentence) {
    error_of(Trellbix:::with_native_conditions(stop(sentence, call. = FALSE)))
  }
  err <- engine_says(paste("The search ran out of memory: the machine, or",
                           "the memory limit of this R process, could not",
                           "give it what it needed."))
  expect_s3_class(err, "trellbix_size_error")
  # A bare std::bad_alloc would have been classed as an input error.
  expect_s3_class(engine_says("std::bad_alloc"), "trellbix_input_error")
})

test_that("under an address-space limit a problem is refused in words", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(Sys.which("prlimit") == "", "needs util-linux's prlimit")
  # About 2.3 GB for a resolvable search of blocks of 2 on 6000 treatments,
  # and 2.4 GB for 3e8 uniforms: both fit a machine with 4 GB available,
  # neither a process limited to 1.5 GB of address space.
  available <- Trellbix:::check_memory_need("plain", 10, 2, 5)[[2]]
  skip_if(available < 4e9, "needs 4 GB of memory available")
  limit <- 1.5e9
  out <- run_child(c(
    "show <- function(label, expr) {",
    "  e <- tryCatch({ expr; NULL }, error = function(e) e)",
    "  cat(label, ': ', if (is.null(e)) 'no error' else",
    "      paste(class(e)[1], conditionMessage(e)), '\\n', sep = '')",
    "}",
    "show('search', tbx_resolvable(v = 6000, r = 2, k = 2, searches = 1))",
    "show('draws', tbx_uniforms(tbx_stream(1), 3e8))",
    "show('score', tbx_score(rep(1:6000, 2), v = 6000, r = 2, k = 2))",
    # A problem that fits the limit still runs.
    "set.seed(1)",
    "d <- tbx_resolvable(v = 12, r = 2, k = 3, searches = 1)",
    "cat('small:', d$efficiency[[1]] > 0, '\\n')"
  ), signal = sprintf("prlimit --as=%.0f", limit))
  for (label in c("search", "draws", "score")) {
    line <- child_value(out, label)
    expect_length(line, 1L)
    expect_match(line, "^trellbix_size_error .*needs about [0-9.]+ GB of memory",
                 info = label)
    # The memory available is what the limit leaves, not the machine's.
    left <- as.numeric(sub(".* than the ([0-9.]+) ([GM])B available.*", "\\1",
                           line))
    unit <- sub(".* than the [0-9.]+ ([GM])B available.*", "\\1", line)
    expect_lt(left * if (unit == "G") 1e9 else 1e6, limit, label = label)
  }
  expect_true("small: TRUE " %in% out)
})
