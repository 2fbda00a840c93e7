# A fuzz of the four routines: a few hundred calls, each a valid small
# problem with up to two arguments replaced from a table of hostile values
# (wrong types and lengths, NA, negative and huge sizes, out-of-range
# labels). Every call must end in an R error or in a result that passes an
# independent validity check; none may crash R or run on without a budget
# (every valid call carries a time limit and an evaluation cap, and a
# mutation replaces at most one of them). Then the R functions: a table of
# hostile calls, each answered by its sentence, and designs edited by hand
# at random, each handed to a function that takes a design, which must
# answer with a result or with one of the package's sentences.

# A valid small problem of a block mode, with its layout vectors.
fuzz_problem <- function(mode) {
  perm_replicates <- function(v, r) {
    as.integer(unlist(lapply(seq_len(r), function(i) sample.int(v))))
  }
  if (mode == 0L) {
    v <- sample(2:8, 1)
    r <- sample(2:3, 1)
    n <- v * r
    b <- sample(seq_len(n - v + 1L), 1)
    start <- if (runif(1) < 0.5) integer() else sample(rep(seq_len(v), r))
    return(list(v = v, r = r, b = b, mode = 0L, start = start,
                column_of = integer(), block_of = integer(),
                segment_of = integer()))
  }
  v <- sample(c(4L, 6L, 8L, 9L), 1)
  r <- sample(2:3, 1)
  divisors <- Filter(function(k) v %% k == 0L, 2:v)
  k <- divisors[sample.int(length(divisors), 1)]
  b <- as.integer(r * v / k)
  n <- v * r
  p <- list(v = v, r = r, b = b, mode = mode, start = integer(),
            column_of = integer(), block_of = integer(), segment_of = integer())
  if (mode == 1L && runif(1) < 0.5) p$start <- perm_replicates(v, r)
  if (mode %in% c(2L, 3L)) {
    p$start <- perm_replicates(v, r)
    p$column_of <- rep(seq_len(k) - 1L, times = b)
  }
  if (mode == 3L) {
    p$block_of <- rep(seq_len(b) - 1L, each = k)
    p$segment_of <- p$column_of
  }
  if (mode == 4L) {
    p$start <- perm_replicates(v, r)
    p$block_of <- rep(seq_len(b) - 1L, each = k)
    p$segment_of <- rep(seq_len(r) - 1L, each = v)
  }
  p
}

# Hostile replacements for each argument of the block engine, as functions of
# the problem (so that labels can be pushed just out of range).
bad_sizes <- list(NA_integer_, NA_real_, NA, -3L, 0L, 1L, 1.5, "6", c(6L, 6L),
                  integer(), NULL, TRUE, 3e9, -2^31, .Machine$integer.max,
                  Inf, NaN)
bad_counts <- list(NA_integer_, -1L, 0L, 2.5, "1", c(1L, 2L), NULL, 3e9,
                   100000L)
bad_limits <- list(NA_real_, NaN, -1, 0, Inf, "x", c(1, 2), NULL, TRUE)
bad_vector <- function(x, top) {
  list(as.double(x), c(x, 0L), x[-1L], replace(x, 1L, NA_integer_),
       replace(x, 1L, top), replace(x, 1L, -1L), rev(x), NULL, "a",
       integer())
}
engine_mutations <- list(
  v = function(p) bad_sizes,
  r = function(p) bad_sizes,
  b = function(p) c(bad_sizes, list(p$v * p$r + 1L, p$b + 1L)),
  searches = function(p) c(bad_counts, list(1e9)),
  kicks = function(p) c(bad_counts, list(1e6)),
  stall_limit = function(p) c(bad_counts, list(1e6)),
  max_evaluations = function(p) bad_limits,
  time_limit = function(p) bad_limits,
  debug = function(p) list(NA, 1, "TRUE", c(TRUE, FALSE), NULL, TRUE),
  start = function(p) {
    s <- if (length(p$start)) p$start else rep(seq_len(p$v), p$r)
    c(bad_vector(s, p$v + 1L), list(replace(s, 1:2, s[2:1]),
                                    rep(1L, length(s))))
  },
  work_cap = function(p) bad_limits,
  check_interval = function(p) c(bad_counts, list(1e9)),
  evaluation_cost = function(p) bad_limits,
  mode = function(p) list(-1L, 5L, NA_integer_, 2.5, 0L, 1L, 2L, 3L, 4L),
  column_of = function(p) {
    x <- if (length(p$column_of)) p$column_of else rep(0L, p$v * p$r)
    bad_vector(x, max(x) + 1L)
  },
  block_of = function(p) {
    x <- if (length(p$block_of)) p$block_of else rep(0L, p$v * p$r)
    bad_vector(x, p$b)
  },
  segment_of = function(p) {
    x <- if (length(p$segment_of)) p$segment_of else rep(0L, p$v * p$r)
    c(bad_vector(x, p$v * p$r), list(replace(x, 1L, max(x) + 1L)))
  },
  options = function(p) list(8L, -1L, NA_integer_, 1.5, 1L, 2L, 3L)
)

engine_argument_names <- c("v", "r", "b", "searches", "kicks", "stall_limit",
                           "max_evaluations", "time_limit", "debug", "start",
                           "work_cap", "check_interval", "evaluation_cost",
                           "mode", "column_of", "block_of", "segment_of",
                           "options")

# An independent check of a block engine result: the design holds every
# treatment r times, keeps the structure of its layout, and reports the
# efficiency that an eigen decomposition in R gives.
check_engine_result <- function(res, args) {
  expect_type(res, "list")
  expect_length(res, 16L)
  v <- args$v
  r <- args$r
  b <- args$b
  n <- v * r
  treatments <- res$treatments
  blocks <- res$blocks
  expect_length(treatments, n)
  expect_length(blocks, n)
  expect_true(all(blocks %in% seq_len(b)))
  expect_true(res$stop_reason %in% 1:4)
  if (all(is.na(treatments))) {
    expect_true(is.na(res$d_efficiency))
    return(invisible())
  }
  expect_true(all(tabulate(treatments, v) == r))
  if (args$mode %in% c(1L, 2L)) {
    by_replicate <- matrix(treatments, nrow = v)
    expect_true(all(apply(by_replicate, 2L, function(x) all(sort(x) == seq_len(v)))))
  }
  if (args$mode == 2L || args$mode == 4L) {
    groups <- if (args$mode == 2L) {
      paste(rep(seq_len(r), each = v), args$column_of)
    } else {
      args$segment_of
    }
    expect_identical(lapply(split(treatments, groups), sort),
                     lapply(split(args$start, groups), sort))
  }
  if (!is.na(res$d_efficiency)) {
    expected <- independent_efficiency(treatments, blocks, v)
    expect_equal(c(res$d_efficiency, res$a_efficiency), unname(expected),
                 tolerance = 1e-6)
  }
}

# TRUE when the call produced a condition of class "error" (and nothing
# worse); the result otherwise.
fuzz_call <- function(routine, args) {
  tryCatch(list(ok = TRUE, value = do.call(.Call, c(list(routine), args))),
           error = function(e) list(ok = FALSE, value = e))
}

test_that("the block engine ends every hostile call in a valid result or an R error", {
  set.seed(20261215)
  routine <- Trellbix:::`_Trellbix_blocks_engine_cpp`
  outcomes <- c(result = 0L, error = 0L)
  for (i in seq_len(240)) {
    p <- fuzz_problem(sample(c(0L, 1L, 2L, 3L, 4L), 1))
    args <- list(v = p$v, r = p$r, b = p$b, searches = 2L, kicks = 2L,
                 stall_limit = 3L, max_evaluations = 2e4, time_limit = 0.05,
                 debug = FALSE, start = p$start, work_cap = Inf,
                 check_interval = 50L, evaluation_cost = 1, mode = p$mode,
                 column_of = p$column_of, block_of = p$block_of,
                 segment_of = p$segment_of, options = 0L)
    changes <- sample(0:2, 1, prob = c(0.2, 0.5, 0.3))
    for (name in sample(names(engine_mutations), changes)) {
      pool <- engine_mutations[[name]](p)
      args[name] <- list(pool[[sample.int(length(pool), 1)]])
    }
    out <- fuzz_call(routine, unname(args[engine_argument_names]))
    if (!out$ok) {
      expect_s3_class(out$value, "error")
      expect_true(nzchar(conditionMessage(out$value)))
      outcomes[["error"]] <- outcomes[["error"]] + 1L
      next
    }
    outcomes[["result"]] <- outcomes[["result"]] + 1L
    # Crossed designs are built elsewhere; a list is all that is asked here.
    if (identical(args$mode, 3L)) {
      expect_type(out$value, "list")
      next
    }
    # A result means every argument converted to a valid problem: check it
    # against the sizes and vectors the engine was actually given.
    valid <- list(v = as.integer(args$v), r = as.integer(args$r),
                  b = as.integer(args$b), mode = as.integer(args$mode),
                  start = args$start, column_of = args$column_of,
                  segment_of = args$segment_of)
    check_engine_result(out$value, valid)
  }
  # The table reaches both ends: searches that run and calls refused.
  expect_gt(outcomes[["result"]], 40L)
  expect_gt(outcomes[["error"]], 40L)
})

test_that("the scoring routine ends every hostile call in a score or an R error", {
  set.seed(7)
  routine <- Trellbix:::`_Trellbix_score_blocks_cpp`
  scored <- 0L
  for (i in seq_len(150)) {
    p <- fuzz_problem(1L)
    design <- as.integer(unlist(lapply(seq_len(p$r), function(j) sample.int(p$v))))
    args <- list(v = p$v, r = p$r, b = p$b, start = design)
    mutations <- list(v = bad_sizes, r = bad_sizes,
                      b = c(bad_sizes, list(p$b + 1L, 1L)),
                      start = bad_vector(design, p$v + 1L))
    for (name in sample(names(mutations), sample(0:2, 1))) {
      args[name] <- list(mutations[[name]][[sample.int(length(mutations[[name]]), 1)]])
    }
    out <- fuzz_call(routine, unname(args))
    if (!out$ok) {
      expect_s3_class(out$value, "error")
      next
    }
    scored <- scored + 1L
    got <- out$value
    expect_type(got, "double")
    expect_length(got, 2L)
    # Blocks of the scoring layout: consecutive, the first n mod b larger.
    v <- as.integer(args$v)
    n <- length(args$start)
    b <- as.integer(args$b)
    block <- rep(seq_len(b), times = n %/% b + (seq_len(b) <= n %% b))
    expected <- independent_efficiency(args$start, block, v)
    if (is.na(expected[[1]])) {
      expect_true(all(is.na(got)))
    } else {
      expect_equal(got, unname(expected), tolerance = 1e-8)
    }
  }
  expect_gt(scored, 20L)
})

test_that("the stream routines end every hostile call in draws or an R error", {
  set.seed(8)
  rng <- Trellbix:::`_Trellbix_simulation_rng_cpp`
  uni <- Trellbix:::`_Trellbix_simulation_uniforms_cpp`
  foreign <- Trellbix:::`_Trellbix_simulation_rng_cpp`$address
  restored <- unserialize(serialize(.Call(rng, 1L), NULL))
  seeds <- list(1L, -1L, NA, 0, 2^31, 1.5, "a", NULL, c(1L, 2L), 1e10, TRUE)
  counts <- list(0L, 1L, 7L, -1L, NA, 1.5, 1e10, "a", NULL, c(1L, 2L), 2^31)
  drawn <- 0L
  for (i in seq_len(120)) {
    seed <- seeds[[sample.int(length(seeds), 1)]]
    made <- fuzz_call(rng, list(seed))
    if (made$ok) expect_type(made$value, "externalptr")
    streams <- list(if (made$ok) made$value else .Call(rng, 3L), foreign,
                    restored, NULL, 1, "s", list())
    # Half the calls draw from a good stream, half take a good count.
    stream <- streams[[if (runif(1) < 0.5) 1L else sample.int(length(streams), 1)]]
    n <- counts[[if (runif(1) < 0.5) sample(1:3, 1) else sample.int(length(counts), 1)]]
    out <- fuzz_call(uni, list(stream, n))
    if (!out$ok) {
      expect_s3_class(out$value, "error")
      next
    }
    drawn <- drawn + 1L
    expect_type(out$value, "double")
    expect_length(out$value, as.integer(n))
    expect_true(all(out$value > 0 & out$value < 1))
  }
  gc()
  expect_gt(drawn, 20L)
})

# Hostile inputs of the R functions, one row each: the call, whether it
# must stop (an input error naming `arg`) or warn (a budget warning), and a
# piece of the sentence the user reads.
hostile_inputs <- list(
  list(quote(tbx_resolvable(4, 2, k = 2, start = c(1, 2, 3, 4, 1, 2, 3, 4))),
       "error", "start", "leaves treatments unconnected"),
  list(quote(tbx_resolvable(9, 2, k = 3, start = c(1:9, 1:9))),
       "error", "start", "split them into 3 groups"),
  list(quote(tbx_blocks(12, 2, k = 4, max_evaluations = 1)),
       "warning", NULL, "Raise `max_evaluations`"),
  list(quote(tbx_resolvable(12, 2, k = 4, control = tbx_control(work_cap = 10))),
       "warning", NULL, "Raise the `work_cap` of `control`"),
  list(quote(tbx_rows_within_columns(12, 2, k = 4, max_evaluations = 0,
                                     control = tbx_control(work_cap = 1))),
       "warning", NULL, "The work cap was reached"),
  list(quote(tbx_row_column(v = 4, r = 2, rows = 2, columns = 2)),
       "error", "r", "Use at least 3 replicates"),
  list(quote(tbx_row_column(v = 6, r = 2, rows = 1, columns = 6)),
       "error", "rows", "Use a grid of at least 2 rows"),
  list(quote(tbx_row_column(v = 4, r = 3, rows = 2, columns = 2,
                            start = c(1:4, 1:4, 1:4))),
       "error", "start", "its repair found no arrangement"),
  list(quote(tbx_score(edit(resolvable, treatment = function(t) t + 0.5))),
       "error", "design", "must hold whole numbers from 1 to 12"),
  list(quote(tbx_resolvable(12, 2, k = 4,
                            start = factor(resolvable$plots$treatment + 0.5))),
       "error", "start", "must hold 24 whole numbers"),
  list(quote(tbx_randomize(edit(resolvable, treatment = function(t) t + 0.5))),
       "error", "d", "must hold whole numbers from 1 to 12"),
  list(quote(tbx_blocks(4, 2, k = 2, control = replace(tbx_control(), "variant", 99L))),
       "error", "variant", "`variant` must be a whole number from 0 to 6."),
  list(quote(tbx_blocks(4, 2, k = 2, control = replace(tbx_control(), "work_cap", NA))),
       "error", "work_cap", "`work_cap` must be"),
  list(quote(tbx_blocks(4, 2, k = 2,
                        control = replace(tbx_control(), "evaluation_cost", -1))),
       "error", "evaluation_cost", "`evaluation_cost` must be"),
  list(quote(tbx_randomize(structure(list(plots = resolvable$plots),
                                     class = "tbx_design"))),
       "error", "d", "is not a whole `tbx_design`: it lacks `efficiency`"),
  list(quote(tbx_randomize(replace(resolvable, "plots", list(resolvable$plots[-5, ])))),
       "error", "d", "has 23 plots, but 12 treatments in 2 replicates make 24"),
  list(quote(print(crossed, max_replicates = "a")),
       "error", "max_replicates", "`max_replicates` must be a single non-negative number."),
  list(quote(tbx_randomize(edit(crossed, row = NULL))),
       "error", "d", "`d$plots` lacks `row`"),
  list(quote(plot(edit(resolvable, treatment = NULL))),
       "error", "x", "`x$plots` lacks `treatment`"),
  list(quote(tbx_score(edit(resolvable, treatment = function(t) replace(t, 3, NA)))),
       "error", "design", "has no treatment on plot 3"),
  list(quote(format(edit(crossed, column = function(x) x / 2))),
       "error", "x", "`x$plots$column` must hold a whole number on every plot."),
  list(quote(tbx_score(crossed, b = 6)),
       "error", "b", "is a row-column design")
)

# `d` with columns of its plots replaced: by a value, by NULL (removed), or
# by a function of the old column.
edit <- function(d, ...) {
  changes <- list(...)
  for (name in names(changes)) {
    change <- changes[[name]]
    d$plots[[name]] <- if (is.function(change)) change(d$plots[[name]]) else change
  }
  d
}

test_that("the R functions answer every hostile input with a sentence", {
  set.seed(93)
  resolvable <- tbx_resolvable(12, 2, k = 4, searches = 1)
  crossed <- tbx_row_column(9, 2, rows = 3, columns = 3, searches = 1)
  for (row in hostile_inputs) {
    info <- paste(deparse(row[[1]]), collapse = " ")
    out <- tryCatch(collect_warnings(eval(row[[1]])),
                    error = function(e) list(error = e))
    if (row[[2]] == "error") {
      err <- out$error
      expect_s3_class(err, "trellbix_input_error")
      if (is.null(err)) next
      expect_null(conditionCall(err))
      expect_identical(err$arg, row[[3]], info = info)
      expect_match(conditionMessage(err), row[[4]], fixed = TRUE, info = info)
    } else {
      expect_null(out$error)
      expect_length(out$warnings, 1L)
      w <- out$warnings[[1]]
      expect_s3_class(w, "trellbix_budget_warning")
      expect_match(conditionMessage(w), row[[4]], fixed = TRUE, info = info)
    }
  }
})

# Hand edits of a design, as a user might make them: each a function of
# the design. Some leave a whole design (a swap of two treatments).
design_edits <- list(
  swap = function(d) {
    t <- d$plots$treatment
    d$plots$treatment[1:2] <- t[2:1]
    d
  },
  drop_plot = function(d) {
    d$plots <- d$plots[-sample.int(nrow(d$plots), 1), ]
    d
  },
  add_plot = function(d) {
    d$plots <- rbind(d$plots, d$plots[1, ])
    d
  },
  na_treatment = function(d) {
    d$plots$treatment[sample.int(nrow(d$plots), 1)] <- NA
    d
  },
  half_treatment = function(d) {
    if (is.factor(d$plots$treatment)) {
      d$plots$treatment <- as.character(d$plots$treatment)
      d$plots$treatment[1] <- "not a treatment"
    } else {
      d$plots$treatment[1] <- d$plots$treatment[1] + 0.5
    }
    d
  },
  repeat_treatment = function(d) {
    d$plots$treatment[1] <- d$plots$treatment[2]
    d
  },
  drop_column = function(d) {
    d$plots[[sample(names(d$plots), 1)]] <- NULL
    d
  },
  drop_field = function(d) {
    d[[sample(c("plots", "layout", "v", "r", "b", "efficiency"), 1)]] <- NULL
    d
  },
  more_treatments = function(d) {
    d$v <- d$v + 1L
    d
  },
  more_replicates = function(d) {
    d$r <- d$r + 1L
    d
  },
  odd_layout = function(d) {
    d$layout <- "spiral"
    d
  },
  na_unit = function(d) {
    unit <- intersect(c("block", "row", "segment"), names(d$plots))[1]
    d$plots[[unit]][1] <- NA
    d
  },
  fractional_unit = function(d) {
    unit <- intersect(c("replicate", "block", "column"), names(d$plots))[1]
    d$plots[[unit]][1] <- d$plots[[unit]][1] + 0.5
    d
  },
  list_plots = function(d) {
    d$plots <- as.list(d$plots)
    d
  },
  bare = function(d) structure(list(plots = d$plots), class = "tbx_design")
)

test_that("edited designs reach every function as a result or a sentence", {
  set.seed(94)
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  designs <- list(
    resolvable = tbx_resolvable(12, 2, k = 4, searches = 1),
    rows_within_columns = tbx_rows_within_columns(6, 2, k = 3, searches = 1),
    segmented = tbx_segmented(8, 2, rep(1:4, each = 4), rep(1:2, each = 8),
                              searches = 1),
    named = tbx_blocks(letters[1:6], 2, k = 3, searches = 1),
    crossed = tbx_row_column(9, 2, rows = 3, columns = 3, searches = 1))
  consumers <- list(
    randomize = function(d) tbx_randomize(d),
    score = function(d) tbx_score(d),
    print = function(d) utils::capture.output(print(d)),
    format = function(d) format(d),
    plot = function(d) plot(d),
    data_frame = function(d) as.data.frame(d),
    start = function(d) tbx_blocks(6, 2, k = 3, start = d, searches = 1,
                                   max_evaluations = 2000))
  outcomes <- integer()
  for (i in seq_len(300)) {
    kind <- sample(names(designs), 1)
    d <- designs[[kind]]
    edits <- sample(names(design_edits), sample(0:2, 1, prob = c(0.15, 0.6, 0.25)))
    for (e in edits) d <- design_edits[[e]](d)
    use <- sample(names(consumers), 1)
    info <- sprintf("%s, edited by %s, to %s", kind,
                    paste(c(edits, "nothing")[1], collapse = ", "), use)
    value <- tryCatch(suppressWarnings(consumers[[use]](d)),
                      error = function(e) e)
    if (inherits(value, "error")) {
      # Only the package's sentences, never R's words from deep inside.
      expect_s3_class(value, "trellbix_input_error")
      expect_null(conditionCall(value))
      expect_true(nzchar(conditionMessage(value)), info = info)
      outcomes[["error"]] <- sum(outcomes["error"], 1L, na.rm = TRUE)
      next
    }
    outcomes[["result"]] <- sum(outcomes["result"], 1L, na.rm = TRUE)
    # A design that every check let through scores as an independent
    # computation scores its blocks.
    if (use == "score" && kind != "crossed") {
      expect_equal(unname(value),
                   unname(independent_efficiency(as.integer(d$plots$treatment),
                                                 d$plots$block, d$v)),
                   tolerance = 1e-8, info = info)
    }
    if (use == "score" && kind == "crossed") {
      p <- d$plots
      expect_equal(unname(value),
                   unname(c(definition_efficiency(p$treatment, p$row, p$column),
                            definition_efficiency(p$treatment, p$row))),
                   tolerance = 1e-8, info = info)
    }
    if (use == "randomize") {
      expect_identical(sort(as.character(value$plots$treatment)),
                       sort(as.character(d$plots$treatment)))
    }
  }
  expect_gt(outcomes[["result"]], 40L)
  expect_gt(outcomes[["error"]], 100L)
})
