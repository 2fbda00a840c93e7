# A fuzz of the four routines: a few hundred calls, each a valid small
# problem with up to two arguments replaced from a table of hostile values
# (wrong types and lengths, NA, negative and huge sizes, out-of-range
# labels). Every call must end in an R error or in a result that passes an
# independent validity check; none may crash R or run on without a budget
# (every valid call carries a time limit and an evaluation cap, and a
# mutation replaces at most one of them).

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
