# Independent computation of the efficiency factors of a block design: the
# eigenvalues of C / r on the treatment contrasts, C = rI - N' K^-1 N, from a
# plain eigen decomposition in R.
efficiency_factors <- function(treatment, block, v) {
  N <- table(factor(block), factor(treatment, levels = seq_len(v)))
  N <- matrix(as.numeric(N), nrow = nrow(N))
  r <- length(treatment) / v
  C <- r * diag(v) - t(N) %*% diag(1 / rowSums(N), nrow = nrow(N)) %*% N
  e <- sort(eigen(C / r, symmetric = TRUE, only.values = TRUE)$values)
  e[-1L]  # the zero of the all-ones vector
}

independent_efficiency <- function(treatment, block, v) {
  e <- efficiency_factors(treatment, block, v)
  if (min(e) < 1e-9) return(c(d_efficiency = NA_real_, a_efficiency = NA_real_))
  c(d_efficiency = exp(mean(log(e))), a_efficiency = 1 / mean(1 / e))
}

# Direct access to the registered routines, for the boundary's own behaviour.
engine <- function(v, r, b, searches = 1L, kicks = 2L, stall_limit = 5L,
                   max_evaluations = Inf, time_limit = Inf, debug = FALSE,
                   start = integer(), work_cap = Inf, check_interval = 50L,
                   evaluation_cost = 1, mode = 1L, column_of = integer(),
                   block_of = integer(), segment_of = integer(),
                   options = 0L) {
  .Call(Trellbix:::`_Trellbix_blocks_engine_cpp`, v, r, b, searches, kicks,
        stall_limit, max_evaluations, time_limit, debug, start, work_cap,
        check_interval, evaluation_cost, mode, column_of, block_of,
        segment_of, options)
}

score_routine <- function(v, r, b, start) {
  .Call(Trellbix:::`_Trellbix_score_blocks_cpp`, v, r, b, start)
}

# The error an expression raises, with its call.
error_of <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}

# A tbx_design holding a given design, built as the search functions build
# theirs, with its efficiencies from the eigenvalues above.
hand_design <- function(treatment, block, layout, v, r, column = NULL,
                        segment = NULL) {
  e <- independent_efficiency(treatment, block, v)
  res <- list(treatments = as.integer(treatment), blocks = as.integer(block),
              log_det = NA_real_, d_efficiency = e[[1]],
              a_efficiency = e[[2]], evaluations = 0, stop_reason = 2L,
              searches_done = 1L, refreshes = 0, drift_events = 0,
              repairs = 0, even_repairs = 0L, work = 0, work_capped = FALSE,
              debug_max_error = NA_real_, treatment_form = FALSE)
  Trellbix:::new_tbx_design(res, layout, v, r, max(block), column = column,
                            segment = segment)
}

# The contents of every unit as sorted treatment lists, sorted: equal for two
# designs exactly when their units hold the same treatments.
unit_contents <- function(treatment, unit) {
  sort(vapply(split(as.character(treatment), unit),
              function(x) paste(sort(x), collapse = " "), character(1),
              USE.NAMES = FALSE))
}

# Replaces a function of the package's namespace for one test (this testthat
# has no local_mocked_bindings()); returns the function that puts the
# original back, for on.exit().
mock_binding <- function(name, value) {
  ns <- asNamespace("Trellbix")
  original <- get(name, envir = ns)
  set <- function(x) {
    unlockBinding(name, ns)
    assign(name, x, envir = ns)
    lockBinding(name, ns)
  }
  set(value)
  function() set(original)
}

# Runs R code in a child R process (with the package attached) and returns
# its output lines: standard error goes to `err` when given, else with the
# output. `interactive` runs R as an interactive session; `signal` is a
# command put before R's, such as "timeout -s INT 3" to interrupt it.
run_child <- function(lines, err = NULL, interactive = FALSE, signal = NULL) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("library(Trellbix)", lines), script)
  env <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":")))
  r <- if (interactive) {
    paste(shQuote(file.path(R.home("bin"), "R")),
          "--interactive --no-save --no-restore -q <", shQuote(script))
  } else {
    paste(shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  }
  if (!is.null(signal)) r <- paste(signal, r)
  to <- if (is.null(err)) "2>&1" else paste("2>", shQuote(err))
  suppressWarnings(system(paste(env, r, to), intern = TRUE))
}

# Lines that run `call` (a long search, one string), catching R's interrupt,
# and then print how it ended, how long it took, and that R goes on.
interrupted_search <- function(call) {
  c("t0 <- Sys.time()",
    sprintf("r <- tryCatch(%s, interrupt = function(e) 'interrupted')", call),
    "cat('result:', if (is.character(r)) r else 'finished', '\\n')",
    "cat('seconds:', as.numeric(Sys.time() - t0, units = 'secs'), '\\n')",
    "cat('after:', tbx_score(c(1, 2, 3, 3, 1, 2), 3, 2, k = 3)[[1]], '\\n')")
}

# The output of interrupted_search(): the interrupt ended the search within
# seconds, and R went on to score a design afterwards.
expect_interrupted_at_once <- function(out) {
  expect_true("result: interrupted " %in% out)
  seconds <- as.numeric(sub("seconds: ", "", grep("^seconds:", out, value = TRUE)))
  expect_lt(seconds, 10)
  expect_true("after: 1 " %in% out)
}

# The value of `expr` and the warnings it gave on the way, muffled.
collect_warnings <- function(expr) {
  warnings <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings[[length(warnings) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

# The joint information of a row-column design from scratch:
# C = X'X - X'PX with P the projection on the row and column indicators.
# Canonical efficiency factors of the joint design (eigenvalues of C / r on
# the contrasts, the zero of the all-ones vector dropped).
joint_factors <- function(treatment, row, column, v) {
  treatment <- as.integer(treatment)
  X <- outer(treatment, seq_len(v), "==") * 1
  Z <- cbind(outer(row, unique(row), "==") * 1,
             outer(column, unique(column), "==") * 1)
  q <- qr(Z)
  Q <- qr.Q(q)[, seq_len(q$rank), drop = FALSE]
  C <- crossprod(X) - crossprod(crossprod(Q, X))
  r <- length(treatment) / v
  sort(eigen(C / r, symmetric = TRUE, only.values = TRUE)$values)[-1L]
}

joint_efficiency <- function(treatment, row, column, v) {
  e <- joint_factors(treatment, row, column, v)
  if (min(e) < 1e-9) return(c(d = NA_real_, a = NA_real_))
  c(d = exp(mean(log(e))), a = 1 / mean(1 / e))
}
