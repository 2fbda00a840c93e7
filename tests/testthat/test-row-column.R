# The crossed (row-column) engine behind mode 3 of the block routine, and
# tbx_row_column() on top of it. Efficiencies are checked against an
# independent eigen computation in R.

crossed_names <- c(
  "treatments", "blocks", "log_det", "d_efficiency", "a_efficiency",
  "evaluations", "stop_reason", "searches_done", "refreshes", "drift_events",
  "repairs", "even_repairs", "work", "work_capped", "debug_max_error",
  "debug_bound", "debug_false_accepts", "debug_state", "debug_false_records",
  "debug_optimum_drift", "stage1_row_d", "stage1_row_a", "row_d", "row_a",
  "joint_d", "joint_a", "joint_log_det", "full_rank", "repair_swaps",
  "repair_evaluations", "repair_log_det_start", "repair_log_det",
  "repair_score_error", "floor_fallback", "treatment_form", "start_full_rank",
  "start_trace", "accepted", "stage1_joint_d", "row_swaps",
  "row_confirmations", "row_checkpoints", "row_rollbacks", "row_drift_ld",
  "row_drift_sum", "row_diag", "scoring_joint", "scoring_row", "end_alarm",
  "start_work", "finish_charged", "finish_work", "repair_status",
  "start_seconds", "finish_seconds")

# Rows and columns nested in replicates, plots row by row (0-based labels).
nested_rows <- function(r, rows, cols) rep(seq_len(r * rows) - 1L, each = cols)
nested_columns <- function(r, rows, cols) {
  as.integer(unlist(lapply(seq_len(r) - 1L,
                           function(q) q * cols + rep(seq_len(cols) - 1L, rows))))
}

random_start <- function(v, r) as.integer(unlist(lapply(seq_len(r), function(i) sample.int(v))))

crossed <- function(v, r, rows, cols, start, block_of = nested_rows(r, rows, cols),
                    column_of = nested_columns(r, rows, cols), floor = integer(),
                    variant = 0L, options = 1L, ...) {
  engine(v, r, length(unique(block_of)), searches = variant, start = as.integer(start),
         mode = 3L, block_of = as.integer(block_of), column_of = as.integer(column_of),
         segment_of = as.integer(floor), options = options, ...)
}

# Efficiency factors of S = I - (1/r) sum_f N_f K_f^-1 N_f' on the contrasts
# (an orthonormal Helmert basis), by R's eigen().
blocked_efficiency <- function(treatment, factors, v) {
  r <- length(treatment) / v
  S <- diag(v)
  for (f in factors) {
    N <- unclass(table(factor(f), factor(treatment, levels = seq_len(v))))
    S <- S - t(N) %*% diag(1 / rowSums(N), nrow = nrow(N)) %*% N / r
  }
  H <- contr.helmert(v)
  H <- sweep(H, 2L, sqrt(colSums(H^2)), "/")
  e <- eigen(t(H) %*% S %*% H, symmetric = TRUE, only.values = TRUE)$values
  if (min(e) < 1e-9) return(c(d = NA_real_, a = NA_real_))
  c(d = exp(mean(log(e))), a = 1 / mean(1 / e))
}

each_replicate_complete <- function(treatment, v, r) {
  all(apply(matrix(treatment, nrow = v), 2L, function(x) all(sort(x) == seq_len(v))))
}

test_that("mode 3 returns the crossed list of 55 elements in order", {
  set.seed(1)
  res <- crossed(12L, 2L, 3L, 4L, random_start(12L, 2L))
  expect_identical(names(res), crossed_names)
  integers <- c("treatments", "blocks", "stop_reason", "searches_done",
                "even_repairs", "floor_fallback", "repair_status")
  logicals <- c("work_capped", "full_rank", "treatment_form", "start_full_rank",
                "end_alarm")
  for (nm in crossed_names) {
    type <- if (nm %in% integers) "integer" else if (nm %in% logicals) "logical" else "double"
    expect_identical(typeof(res[[nm]]), type, info = nm)
    if (!nm %in% c("treatments", "blocks")) expect_length(res[[nm]], 1L)
  }
  expect_identical(res$blocks, nested_rows(2L, 3L, 4L) + 1L)
  expect_identical(res$repairs, 0)
  expect_identical(res$even_repairs, 0L)
  # Without debug the six debug elements are NA; the others are numbers.
  expect_true(all(is.na(unlist(res[15:20]))))
  expect_identical(res$joint_d, res$d_efficiency)
  expect_identical(res$joint_a, res$a_efficiency)
  expect_identical(res$joint_log_det, res$log_det)
})

test_that("crossed input messages come in their order", {
  v <- 6L; r <- 2L
  bo <- nested_rows(r, 2L, 3L); co <- nested_columns(r, 2L, 3L)
  ok <- c(1:6, c(2L, 1L, 4L, 3L, 6L, 5L))
  call <- function(...) {
    args <- modifyList(list(v = v, r = r, b = 4L, mode = 3L, start = ok,
                            block_of = bo, column_of = co), list(...))
    error_of(do.call(engine, args))
  }
  cases <- list(
    list(list(options = 8L), "`options` must be a whole number from 0 to 7."),
    list(list(start = integer()), "Crossed mode needs a `start` of one treatment per plot."),
    list(list(start = ok[-1]), "Crossed mode needs a `start` of one treatment per plot."),
    list(list(v = 1L, start = 1:2, block_of = c(0L, 0L), column_of = 0:1),
         "Crossed mode needs v >= 2, r >= 1 and b >= 1."),
    list(list(b = 0L), "Crossed mode needs v >= 2, r >= 1 and b >= 1."),
    list(list(block_of = bo[-1]),
         "`block_of` and `column_of` must give the row and column block of every plot."),
    list(list(block_of = replace(bo, 3, 4L)), "`block_of` must lie in 0 .. b - 1."),
    list(list(column_of = replace(co, 3, 12L)), "`column_of` must lie in 0 .. n - 1."),
    list(list(block_of = replace(bo, 1, 1L)), "Every row block must hold the same number of plots."),
    list(list(column_of = replace(co, 12, 7L)), "Every column block must hold the same number of plots."),
    list(list(column_of = c(0L, 0L, 2L, 1L, 1L, 2L, 3:5, 3:5)),
         "Every replicate must be a complete grid of rows and columns."),
    list(list(start = replace(ok, 2, 1L)), "`start` must hold each treatment once in every replicate."),
    list(list(start = replace(ok, 2, 7L)), "`start` must hold each treatment once in every replicate."),
    list(list(start = replace(ok, 2, NA_integer_)), "`start` must hold each treatment once in every replicate."),
    list(list(segment_of = 1:5), "The floor design must give one treatment per plot."),
    list(list(segment_of = replace(ok, 12, 1L)),
         "`floor` must hold each treatment once in every replicate.")
  )
  for (case in cases) {
    err <- do.call(call, case[[1]])
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), case[[2]])
    expect_null(conditionCall(err))
  }
  # The layout is checked before the start, the start before the floor.
  err <- call(block_of = replace(bo, 3, 9L), start = replace(ok, 2, 1L))
  expect_identical(conditionMessage(err), "`block_of` must lie in 0 .. b - 1.")
  err <- call(start = replace(ok, 2, 1L), segment_of = 1:3)
  expect_identical(conditionMessage(err), "`start` must hold each treatment once in every replicate.")
})

test_that("a start must meet the row floors of a floor design", {
  # Rows of the start repeat in both replicates; the floor's rows are
  # connected, so the start's rows are worse (here: not even connected).
  v <- 4L; r <- 2L
  start <- c(1:4, 1:4)
  floor <- c(1:4, 1L, 3L, 2L, 4L)
  err <- error_of(crossed(v, r, 2L, 2L, start, floor = floor))
  expect_identical(conditionMessage(err), "The start must meet the Row floors of the floor design.")
  # A floor design equal to the start is always met.
  set.seed(2)
  s <- random_start(12L, 3L)
  res <- crossed(12L, 3L, 3L, 4L, s, floor = s)
  expect_equal(res$stage1_row_d,
               blocked_efficiency(s, list(nested_rows(3L, 3L, 4L)), 12L)[["d"]],
               tolerance = 1e-12)
})

test_that("reported efficiencies equal an independent computation", {
  layouts <- list(
    list(v = 12L, r = 3L, rows = 3L, cols = 4L, options = 1L),
    list(v = 20L, r = 2L, rows = 4L, cols = 5L, options = 0L),
    list(v = 15L, r = 2L, rows = 3L, cols = 5L, options = 1L)
  )
  for (l in layouts) {
    set.seed(3)
    s <- random_start(l$v, l$r)
    bo <- nested_rows(l$r, l$rows, l$cols)
    co <- nested_columns(l$r, l$rows, l$cols)
    res <- crossed(l$v, l$r, l$rows, l$cols, s, options = l$options)
    expect_true(each_replicate_complete(res$treatments, l$v, l$r))
    joint <- blocked_efficiency(res$treatments, list(bo, co), l$v)
    rows <- blocked_efficiency(res$treatments, list(bo), l$v)
    expect_equal(res$d_efficiency, joint[["d"]], tolerance = 1e-10)
    expect_equal(res$a_efficiency, joint[["a"]], tolerance = 1e-10)
    expect_equal(res$row_d, rows[["d"]], tolerance = 1e-10)
    expect_equal(res$row_a, rows[["a"]], tolerance = 1e-10)
    start_joint <- blocked_efficiency(s, list(bo, co), l$v)
    start_rows <- blocked_efficiency(s, list(bo), l$v)
    expect_equal(res$stage1_joint_d, start_joint[["d"]], tolerance = 1e-10)
    expect_equal(res$stage1_row_d, start_rows[["d"]], tolerance = 1e-10)
    expect_equal(res$stage1_row_a, start_rows[["a"]], tolerance = 1e-10)
    expect_gte(res$row_d, res$stage1_row_d)
    expect_gte(res$row_a, res$stage1_row_a)
    expect_gte(res$d_efficiency, res$stage1_joint_d)
    expect_identical(res$stop_reason, 2L)
  }
  # Columns that run through all replicates.
  set.seed(4)
  v <- 12L; r <- 2L
  s <- random_start(v, r)
  bo <- nested_rows(r, 3L, 4L)
  co <- rep(rep(0:3, 3), r)
  res <- crossed(v, r, 3L, 4L, s, block_of = bo, column_of = co)
  joint <- blocked_efficiency(res$treatments, list(bo, co), v)
  expect_equal(res$d_efficiency, joint[["d"]], tolerance = 1e-10)
  expect_equal(res$a_efficiency, joint[["a"]], tolerance = 1e-10)
})

test_that("each repair status appears", {
  # 0: a full-rank start.
  set.seed(5)
  res <- crossed(12L, 3L, 3L, 4L, random_start(12L, 3L))
  expect_identical(res$repair_status, 0L)
  expect_true(res$start_full_rank)
  expect_true(is.na(res$repair_log_det_start) && is.na(res$repair_log_det))
  # 1: columns repeated in both replicates, rows connected: repaired.
  rotated <- c(1:12, c(1L, 6L, 11L, 4L, 5L, 10L, 3L, 8L, 9L, 2L, 7L, 12L))
  for (options in 0:1) {
    res <- crossed(12L, 2L, 3L, 4L, rotated, options = options)
    expect_false(res$start_full_rank)
    expect_identical(res$stage1_joint_d, 0)
    expect_identical(res$repair_status, 1L)
    expect_identical(res$searches_done, 1L)
    expect_true(res$full_rank)
    expect_gt(res$repair_swaps, 0)
    expect_gt(res$repair_log_det, res$repair_log_det_start)
    expect_gte(res$row_d, res$stage1_row_d)
  }
  # 3 beside floor fallback 2: without row confirmations (variant 2) the
  # repair judges row-changing swaps by the incremental row scores and their
  # tolerances; from this start (and this seed's order of pairs) the
  # full-rank design it reaches falls short of the start's rows, and the
  # start comes back unsearched.
  rotated3 <- c(1:12, rotated[13:24],
                c(1L, 10L, 7L, 4L, 5L, 2L, 11L, 8L, 9L, 6L, 3L, 12L))
  set.seed(2)
  res <- crossed(12L, 3L, 3L, 4L, rotated3, variant = 2L)
  expect_identical(res$floor_fallback, 2L)
  expect_identical(res$repair_status, 3L)
  expect_identical(res$searches_done, 0L)
  expect_identical(res$treatments, rotated3)
  expect_gt(res$repair_swaps, 0)
  # 2: the budget stops before the repair.
  res <- crossed(12L, 2L, 3L, 4L, rotated, work_cap = 10)
  expect_identical(res$repair_status, 2L)
  expect_identical(res$stop_reason, 1L)
  expect_identical(res$treatments, rotated)
  # 3: two replicates of a 2 x 2 grid never reach full rank.
  res <- crossed(4L, 2L, 2L, 2L, c(1:4, 1L, 3L, 2L, 4L))
  expect_identical(res$repair_status, 3L)
  expect_identical(res$searches_done, 0L)
  expect_identical(res$stop_reason, 4L)
  expect_false(res$full_rank)
  expect_true(is.na(res$log_det) && is.na(res$d_efficiency) && is.na(res$joint_a))
  expect_false(is.na(res$row_d))
})

test_that("budget stops give their reasons and still a full list", {
  set.seed(6)
  s <- random_start(20L, 2L)
  # No evaluation allowed: the start comes back, stopped by the cap.
  res <- crossed(20L, 2L, 4L, 5L, s, max_evaluations = 0)
  expect_identical(names(res), crossed_names)
  expect_identical(res$stop_reason, 1L)
  expect_false(res$work_capped)
  expect_identical(res$searches_done, 1L)
  expect_identical(res$treatments, s)
  expect_identical(res$evaluations, 0)
  expect_identical(res$work, res$start_work + res$finish_charged)
  # A work cap below the finish reserve stops the set-up.
  res <- crossed(20L, 2L, 4L, 5L, s, work_cap = 100)
  expect_identical(res$stop_reason, 1L)
  expect_true(res$work_capped)
  expect_identical(res$searches_done, 0L)
  expect_identical(res$repair_status, 0L)
  expect_identical(res$work, res$start_work + res$finish_charged)
  expect_gt(res$finish_charged, 0)
  # A cap reached during the search: strict and not.
  free <- crossed(20L, 2L, 4L, 5L, s)
  cap <- free$start_work + free$finish_charged + 30000
  for (options in c(1L, 3L)) {
    res <- crossed(20L, 2L, 4L, 5L, s, work_cap = cap, options = options)
    expect_identical(res$stop_reason, 1L)
    expect_true(res$work_capped)
    expect_true(each_replicate_complete(res$treatments, 20L, 2L))
    if (options == 3L) expect_lte(res$work, cap) else expect_gt(res$work, cap)
    expect_gte(res$work - res$finish_charged, res$evaluations)
  }
  # A time limit of 0 ends the search at the first check-in.
  res <- crossed(48L, 3L, 6L, 8L, random_start(48L, 3L), time_limit = 0)
  expect_identical(res$stop_reason, 3L)
  expect_false(res$work_capped)
  expect_gte(res$evaluations, 10000)
  expect_true(each_replicate_complete(res$treatments, 48L, 3L))
})

test_that("the same seed gives the same list and the same stream", {
  s <- local({ set.seed(7); random_start(20L, 3L) })
  set.seed(70)
  one <- crossed(20L, 3L, 4L, 5L, s)
  seed_one <- .Random.seed
  set.seed(70)
  two <- crossed(20L, 3L, 4L, 5L, s)
  seed_two <- .Random.seed
  timing <- c("start_seconds", "finish_seconds")
  expect_identical(one[setdiff(names(one), timing)], two[setdiff(names(two), timing)])
  expect_identical(seed_one, seed_two)
  set.seed(71)
  three <- crossed(20L, 3L, 4L, 5L, s)
  expect_false(identical(one$treatments, three$treatments))
  # The search draws from R's stream.
  set.seed(70)
  before <- .Random.seed
  crossed(20L, 3L, 4L, 5L, s)
  expect_false(identical(before, .Random.seed))
})

test_that("debug mode verifies every accepted swap", {
  set.seed(8)
  res <- crossed(20L, 2L, 4L, 5L, random_start(20L, 2L), debug = TRUE)
  expect_gt(res$accepted, 0)
  expect_lt(res$debug_max_error, 1e-9)
  expect_identical(res$debug_false_accepts, 0)
  expect_identical(res$debug_false_records, 0)
  expect_false(is.na(res$debug_bound))
})

test_that("every variant code runs to a valid design", {
  for (variant in 0:7) {
    for (options in 0:1) {
      set.seed(9)
      s <- random_start(15L, 2L)
      res <- crossed(15L, 2L, 3L, 5L, s, variant = variant, options = options,
                     check_interval = 4L)
      info <- paste("variant", variant, "options", options)
      expect_true(each_replicate_complete(res$treatments, 15L, 2L), info = info)
      expect_identical(res$stop_reason, 2L, info = info)
      expect_gte(res$row_d, res$stage1_row_d)
      expect_gte(res$row_a, res$stage1_row_a)
      expect_gte(res$d_efficiency, res$stage1_joint_d)
      if (variant == 2L) expect_identical(res$row_confirmations, 0, info = info)
      if (variant == 5L) expect_gt(res$drift_events, 0)
    }
  }
})

# --- tbx_row_column() ---------------------------------------------------------

test_that("tbx_row_column checks its arguments and names them", {
  expect_error(tbx_row_column(v = 1, r = 2, rows = 1, columns = 1),
               "`v` must be a whole number of at least 2")
  expect_error(tbx_row_column(v = 12, r = 0, rows = 3, columns = 4),
               "`r` must be a whole number of at least 1")
  expect_error(tbx_row_column(v = 12, r = 2, rows = 0, columns = 4),
               "`rows` must be a whole number of at least 1")
  expect_error(tbx_row_column(v = 12, r = 1, rows = 3, columns = 4),
               "`r` must be at least 2: a single grid")
  expect_error(tbx_row_column(v = 12, r = 2, rows = 12, columns = 1),
               "`columns` must be at least 2: rows of a single plot")
  expect_error(tbx_row_column(v = 12, r = 2, rows = 3, columns = 2.5),
               "`columns` must be a whole number")
  expect_error(tbx_row_column(v = 12, r = 2, rows = 3, columns = 5),
               "`rows` times `columns` must equal `v`.", fixed = TRUE)
  expect_error(tbx_row_column(v = 12, r = 2, rows = 3, columns = 4, row_of = 1:5),
               "`row_of` must hold 24 whole numbers")
  expect_error(tbx_row_column(v = 12, r = 2, rows = 3, columns = 4,
                              column_of = c(0, 1:23)),
               "`column_of` must hold values from 1 to 24")
  expect_error(tbx_row_column(v = 12, r = 2, rows = 3, columns = 4,
                              start = c(1:11, 1, 12, 2:12)),
               "`start` must hold each treatment once in every replicate")
  expect_error(tbx_row_column(v = 12, r = 2, rows = 3, columns = 4,
                              floor = c(1:11, 1, 12, 2:12)),
               "`floor` must hold each treatment once in every replicate")
  expect_error(tbx_row_column(v = 12, r = 2, rows = 3, columns = 4,
                              control = tbx_control(variant = 7)),
               "`variant` must be a whole number from 0 to 6")
  expect_error(tbx_row_column(v = 12, r = 2, rows = 3, columns = 4, kicks = -1),
               "`kicks` must be")
  expect_error(tbx_row_column(v = 12, r = 2, rows = 3, columns = 4,
                              control = list(strict = NA)),
               "`strict` must be TRUE or FALSE")
  # A layout that the engine refuses reaches the user with its sentence.
  expect_error(tbx_row_column(v = 4, r = 2, rows = 2, columns = 2,
                              start = c(1:4, 1:4),
                              column_of = c(1, 1, 2, 2, 3, 3, 4, 4)),
               "Every replicate must be a complete grid of rows and columns.",
               fixed = TRUE)
  expect_error(tbx_row_column(v = 4, r = 3, rows = 2, columns = 2,
                              start = c(1:4, 1:4, 1:4),
                              floor = c(1:4, 1, 3, 2, 4, 1:4)),
               "The start must meet the Row floors of the floor design.",
               fixed = TRUE)
  expect_error(tbx_row_column(v = 4, r = 2, rows = 2, columns = 2,
                              row_of = c(1, 1, 1, 1, 2, 2, 3, 3)),
               "`row_of` must give every replicate 2 rows of 2 plots.",
               fixed = TRUE)
})

test_that("tbx_row_column keeps the rows of its row search and improves the columns", {
  set.seed(21)
  d <- tbx_row_column(v = 12, r = 3, rows = 3, columns = 4, searches = 3,
                      randomize = FALSE)
  expect_s3_class(d, "tbx_design")
  expect_identical(d$layout, "row_column")
  expect_identical(names(d$plots), c("plot", "replicate", "row", "column", "treatment"))
  expect_true(each_replicate_complete(d$plots$treatment, 12L, 3L))
  expect_identical(d$plots$row, rep(1:9, each = 4))
  expect_identical(d$plots$column, as.integer(nested_columns(3L, 3L, 4L) + 1L))
  joint <- blocked_efficiency(d$plots$treatment, list(d$plots$row, d$plots$column), 12L)
  rows <- blocked_efficiency(d$plots$treatment, list(d$plots$row), 12L)
  expect_equal(d$efficiency[["d_efficiency"]], joint[["d"]], tolerance = 1e-10)
  expect_equal(d$efficiency[["a_efficiency"]], joint[["a"]], tolerance = 1e-10)
  expect_equal(d$row_efficiency[["d_efficiency"]], rows[["d"]], tolerance = 1e-10)
  expect_equal(d$row_efficiency[["a_efficiency"]], rows[["a"]], tolerance = 1e-10)
  expect_gte(d$row_efficiency[["d_efficiency"]], d$row_floor[["d_efficiency"]])
  expect_gte(d$row_efficiency[["a_efficiency"]], d$row_floor[["a_efficiency"]])
  expect_gte(d$efficiency[["d_efficiency"]], d$start_efficiency[["d_efficiency"]])
  # The floors are the rows of the resolvable search with the same seed.
  set.seed(21)
  rows_first <- tbx_resolvable(v = 12, r = 3, k = 4, searches = 3)
  expect_equal(d$row_floor[["d_efficiency"]], rows_first$efficiency[["d_efficiency"]],
               tolerance = 1e-10)
  expect_identical(d$stages$repair, "not needed")
  expect_identical(d$stages$fallback, "row floors met")
  expect_identical(d$search$stop, "search completed")
})

test_that("tbx_row_column is reproducible under set.seed", {
  set.seed(22)
  a <- tbx_row_column(v = 20, r = 2, rows = 4, columns = 5, searches = 2)
  seed_a <- .Random.seed
  set.seed(22)
  b <- tbx_row_column(v = 20, r = 2, rows = 4, columns = 5, searches = 2)
  expect_identical(a$plots, b$plots)
  expect_identical(a$efficiency, b$efficiency)
  expect_identical(seed_a, .Random.seed)
})

test_that("tbx_row_column takes a start, a floor and a layout of its own", {
  set.seed(23)
  v <- 12L; r <- 2L
  start <- random_start(v, r)
  floor <- start
  # Columns running through both replicates.
  column_of <- rep(rep(1:4, 3), 2)
  d <- tbx_row_column(v, r, 3, 4, start = start, floor = floor, column_of = column_of,
                      randomize = FALSE)
  expect_identical(d$plots$column, as.integer(column_of))
  rows <- blocked_efficiency(start, list(d$plots$row), v)
  expect_equal(d$row_floor[["d_efficiency"]], rows[["d"]], tolerance = 1e-12)
  joint <- blocked_efficiency(d$plots$treatment, list(d$plots$row, column_of), v)
  expect_equal(d$efficiency[["d_efficiency"]], joint[["d"]], tolerance = 1e-10)
  # A tbx_design works as a start; a singular start is repaired.
  again <- tbx_row_column(v, r, 3, 4, start = d)
  expect_true(each_replicate_complete(again$plots$treatment, v, r))
  rotated <- c(1:12, c(1L, 6L, 11L, 4L, 5L, 10L, 3L, 8L, 9L, 2L, 7L, 12L))
  fixed <- tbx_row_column(v, r, 3, 4, start = rotated)
  expect_identical(fixed$stages$repair_status, 1L)
  expect_identical(fixed$stages$repair, "repaired")
  expect_identical(fixed$start_efficiency[["d_efficiency"]], 0)
  expect_true(fixed$stages$full_rank)
  # Row labels given in another order, with gaps, are laid out row by row
  # and kept in the result.
  row_of <- rep(c(12, 10, 11, 6, 4, 5), each = 4)
  set.seed(24)
  e <- tbx_row_column(v, r, 3, 4, row_of = row_of, searches = 1,
                      randomize = FALSE)
  expect_identical(e$plots$row, as.integer(row_of))
  expect_true(each_replicate_complete(e$plots$treatment, v, r))
  rows <- blocked_efficiency(e$plots$treatment, list(row_of), v)
  expect_equal(e$row_efficiency[["d_efficiency"]], rows[["d"]], tolerance = 1e-10)
  expect_gte(e$row_efficiency[["d_efficiency"]], e$row_floor[["d_efficiency"]])
})

# Rank of the joint information of an arrangement, computed afresh: the
# treatment indicators less their projection on the row and column
# indicators (by qr), C = T'(I - P)T.
joint_rank <- function(treatment, row, column, v) {
  rc <- cbind(stats::model.matrix(~ factor(row) - 1),
              stats::model.matrix(~ factor(column) - 1))
  tm <- stats::model.matrix(~ factor(treatment, levels = seq_len(v)) - 1)
  residual <- qr.resid(qr(rc), tm)
  qr(crossprod(residual), tol = 1e-8)$rank
}

# Whether some arrangement of the grid (each replicate holding every
# treatment once) reaches full joint rank v - 1, by random arrangements.
full_rank_found <- function(v, r, row, column, tries = 200) {
  for (i in seq_len(tries)) {
    treatment <- unlist(lapply(seq_len(r), function(q) sample.int(v)))
    if (joint_rank(treatment, row, column, v) == v - 1) return(TRUE)
  }
  FALSE
}

test_that("grids are refused exactly where no arrangement has full joint rank", {
  set.seed(28)
  # Every grid of up to 12 treatments with at least 2 columns, in 2 to 4
  # replicates, nested rows and columns.
  grids <- do.call(rbind, lapply(2:12, function(v) {
    rows <- Filter(function(x) v %% x == 0L && v / x >= 2L, seq_len(v))
    expand.grid(v = v, rows = rows, r = 2:4)
  }))
  let_through <- logical(nrow(grids))
  possible <- logical(nrow(grids))
  for (i in seq_len(nrow(grids))) {
    g <- grids[i, ]
    columns <- g$v / g$rows
    row <- rep(seq_len(g$r * g$rows), each = columns)
    column <- rep(seq_len(g$r) - 1L, each = g$v) * columns +
      rep(seq_len(columns), times = g$r * g$rows)
    err <- error_of(Trellbix:::check_joint_freedom(g$v, g$r, g$rows, row,
                                                   column, nested = TRUE))
    let_through[i] <- is.null(err)
    if (!is.null(err)) {
      expect_s3_class(err, "trellbix_input_error")
      expect_match(conditionMessage(err), "has joint information of full rank")
    }
    possible[i] <- full_rank_found(g$v, g$r, row, column)
  }
  expect_identical(let_through, possible)
  # Both sides of the line are in the table.
  expect_gt(sum(possible), 20L)
  expect_gt(sum(!possible), 20L)

  # Layouts of their own: columns that run through all replicates leave
  # more freedom than nested ones (2 x 2 grids in 2 replicates then pass),
  # and rows of whole replicates leave none.
  layouts <- list(
    list(v = 4, r = 2, row = rep(1:4, each = 2), column = rep(1:2, 4)),
    list(v = 6, r = 2, row = rep(1:4, each = 3), column = rep(1:3, 4)),
    list(v = 4, r = 3, row = rep(1:3, each = 4), column = 1:12),
    list(v = 6, r = 3, row = rep(1:6, each = 3), column = rep(1:3, 6)))
  for (l in layouts) {
    err <- error_of(Trellbix:::check_joint_freedom(l$v, l$r, NA, l$row,
                                                   l$column, nested = FALSE))
    expect_identical(is.null(err), full_rank_found(l$v, l$r, l$row, l$column))
  }
})

test_that("a grid that can never be of full rank is refused, not searched", {
  # Two replicates of 2 x 3 grids leave 4 degrees of freedom for 5 contrasts.
  set.seed(27)
  before <- .Random.seed
  err <- error_of(tbx_row_column(v = 6, r = 2, rows = 2, columns = 3,
                                 searches = 1))
  expect_s3_class(err, "trellbix_input_error")
  expect_identical(err$arg, "r")
  expect_identical(conditionMessage(err), paste(
    "No arrangement of this grid has joint information of full rank: of the",
    "12 plots, rows and columns take 8 degrees of freedom (with the mean) and",
    "leave 4 for the treatments, whose contrasts need 5. Use at least 3",
    "replicates (`r`), or a grid with more rows and columns."))
  expect_identical(.Random.seed, before)
  # Grids of one row: every column a single plot.
  err <- error_of(tbx_row_column(v = 6, r = 3, rows = 1, columns = 6))
  expect_identical(err$arg, "rows")
  expect_match(conditionMessage(err), "leave 0 for the treatments",
               fixed = TRUE)
  # The engine on its own still reports such a grid without searching it.
  row_of <- rep(1:4, each = 3)
  column_of <- rep(1:3, 4) + rep(c(0L, 3L), each = 6)
  res <- Trellbix:::row_column_engine(
    6L, 2L, c(1:6, 2, 1, 4, 3, 6, 5), NULL, row_of - 1L, column_of - 1L,
    Trellbix:::search_options(1, 2, 10, Inf, Inf), tbx_control())
  d <- Trellbix:::new_row_column(res, 6L, 2L, 2L, 3L, row_of, column_of)
  expect_identical(d$stages$repair, "failed")
  expect_identical(d$search$stop, "no search run")
  expect_false(d$stages$full_rank)
  expect_true(all(is.na(d$efficiency)))
  expect_gte(d$row_efficiency[["d_efficiency"]], d$row_floor[["d_efficiency"]])
  expect_true(any(grepl("D-efficiency NA", capture.output(print(d)))))
})

test_that("a start whose repair fails is refused, naming the start", {
  # Three replicates of one 2 x 2 grid: the rows never meet across pairs.
  err <- error_of(tbx_row_column(v = 4, r = 3, rows = 2, columns = 2,
                                 start = c(1:4, 1:4, 1:4)))
  expect_s3_class(err, "trellbix_input_error")
  expect_identical(err$arg, "start")
  expect_match(conditionMessage(err), "its repair found no arrangement",
               fixed = TRUE)
  # A start that can be repaired is searched.
  d <- tbx_row_column(v = 4, r = 3, rows = 2, columns = 2,
                      start = c(1:4, 1, 3, 2, 4, 1:4), randomize = FALSE)
  expect_identical(d$stages$repair, "repaired")
  p <- d$plots
  expected <- blocked_efficiency(p$treatment, list(p$row, p$column), 4L)
  expect_false(anyNA(expected))
  expect_equal(unname(d$efficiency), unname(expected), tolerance = 1e-9)
})

test_that("tbx_row_column reports budget stops in words", {
  set.seed(25)
  d <- tbx_row_column(v = 12, r = 2, rows = 3, columns = 4, max_evaluations = 0)
  expect_identical(d$search$stop_reason, 1L)
  expect_identical(d$search$stop, "evaluation cap reached")
  expect_true(each_replicate_complete(d$plots$treatment, 12L, 2L))
  d <- tbx_row_column(v = 12, r = 2, rows = 3, columns = 4,
                      control = tbx_control(work_cap = 100))
  expect_identical(d$search$stop, "work cap reached")
  expect_identical(d$search$searches_done, 0L)
})

test_that("print shows every replicate as a grid; summary reports the stages", {
  set.seed(26)
  d <- tbx_row_column(v = 12, r = 2, rows = 3, columns = 4, searches = 1,
                      randomize = FALSE)
  out <- capture.output(print(d))
  expect_match(out[1], "Row-column design: 12 treatments, 2 replicates of 3 rows x 4 columns")
  expect_match(out[2], sprintf("Joint: D-efficiency %.4f", d$efficiency[[1]]))
  grid_start <- which(out == "Replicate 2")
  grid <- do.call(rbind, lapply(out[grid_start + 1:3], function(l) {
    as.integer(strsplit(trimws(l), " +")[[1]])
  }))
  expect_identical(grid, matrix(d$plots$treatment[13:24], 3, 4, byrow = TRUE))
  expect_length(grep("^Replicate", capture.output(print(d, max_replicates = 1))), 1L)
  s <- capture.output(summary(d))
  expect_true(any(grepl("Repair: not needed \\(0\\)", s)))
  expect_true(any(grepl("search completed", s)))
  expect_identical(as.data.frame(d), d$plots)
})

test_that("a user interrupt ends a long row-column search and R goes on", {
  skip_on_os("windows")
  skip_if(Sys.which("timeout") == "", "needs coreutils' timeout")
  # Without a cap of evaluations: the default budget of 2700 plots (2e7
  # evaluations) ends this search in about 3 s on a fast processor, before
  # the signal. Should the interrupt be lost, the child is killed a minute
  # later and the test fails instead of hanging.
  out <- run_child(c(
    "set.seed(1)",
    "s <- unlist(lapply(1:3, function(i) sample.int(900)))",
    interrupted_search(paste("tbx_row_column(v = 900, r = 3, rows = 30,",
                             "columns = 30, start = s, stall_limit = 1e6,",
                             "kicks = 50, time_limit = Inf,",
                             "max_evaluations = Inf)"))
  ), signal = "timeout -k 60 --preserve-status -s INT 4")
  expect_interrupted_at_once(out)
})

test_that("a row-column search out of time warns once, for its result", {
  set.seed(28)
  warnings <- character()
  d <- withCallingHandlers(
    tbx_row_column(v = 400, r = 2, rows = 20, columns = 20, time_limit = 0),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_length(warnings, 1L)
  expect_match(warnings, "time limit was reached")
  expect_identical(d$search$stop, "time limit reached")
  expect_true(each_replicate_complete(d$plots$treatment, 400L, 2L))
})

# --- whole searches -----------------------------------------------------------

# The calls a function of the package gets while `expr` runs, with their
# results.
record_calls <- function(name, expr) {
  calls <- list()
  real <- get(name, envir = asNamespace("Trellbix"))
  recorder <- function() {
    args <- mget(names(formals(real)), environment())
    result <- do.call(real, args)
    calls[[length(calls) + 1L]] <<- list(args = args, result = result)
    result
  }
  formals(recorder) <- formals(real)
  restore <- mock_binding(name, recorder)
  on.exit(restore())
  value <- expr
  list(value = value, calls = calls)
}

test_that("2 replicates of 3 x 3 reach joint A-efficiency 1/2 for every seed", {
  # The bound of the grid is 1/2 on both criteria; the lattice square
  # reaches it, and so do the searches alone (the lattice square taken
  # away).
  expect_equal(unname(tbx_row_column_bound(9, 2, 3, 3)), c(0.5, 0.5))
  restore <- mock_binding("construct_lattice_square", function(...) NULL)
  on.exit(restore())
  for (seed in 1:10) {
    set.seed(seed)
    d <- tbx_row_column(9, 2, 3, 3)
    p <- d$plots
    got <- joint_efficiency(p$treatment, p$row, p$column, 9L)
    expect_equal(unname(got), c(0.5, 0.5), tolerance = 1e-9,
                 label = sprintf("seed %d", seed))
    expect_true(is.na(d$search$construction))
  }
  restore()
  for (seed in 1:10) {
    set.seed(seed)
    d <- tbx_row_column(9, 2, 3, 3)
    p <- d$plots
    got <- joint_efficiency(p$treatment, p$row, p$column, 9L)
    expect_equal(unname(got), c(0.5, 0.5), tolerance = 1e-9,
                 label = sprintf("seed %d", seed))
  }
})

test_that("3 replicates of 4 x 4 find the rows that allow joint A 0.5696", {
  # The rows of the affine plane of order 4 (the lattice the row search
  # builds) allow a joint A-efficiency of 0.5641 at best; rows from the
  # other Latin square of order 4, equally efficient alone, allow 0.5696,
  # which the later whole searches find from their random rows.
  for (seed in 1:3) {
    set.seed(seed)
    d <- tbx_row_column(16, 3, 4, 4)
    p <- d$plots
    got <- joint_efficiency(p$treatment, p$row, p$column, 16L)
    expect_gte(got[["a"]], 0.56955)
    expect_gte(got[["d"]], 0.58482)
    # The rows alone stay at the bound of resolvable blocks of 4.
    rows <- blocked_efficiency(p$treatment, list(p$row), 16L)
    expect_equal(unname(rows), unname(tbx_bound(16, 3, 4, resolvable = TRUE)),
                 tolerance = 1e-9)
  }
})

test_that("`searches` counts independent searches of the whole design", {
  set.seed(71)
  out <- record_calls("row_column_engine", tbx_row_column(
    12, 2, 3, 4, searches = 4, randomize = FALSE))
  d <- out$value
  # Four joint searches, one per whole search, each from a start of its own.
  expect_length(out$calls, 4L)
  expect_identical(d$search$searches_done, 4L)
  starts <- lapply(out$calls, function(x) x$args$start)
  expect_identical(length(unique(starts)), 4L)
  # The first two share their rows: the second spreads the first's columns.
  row <- rep(1:6, each = 4)
  expect_identical(unit_contents(starts[[1]], row), unit_contents(starts[[2]], row))
  # The design kept is the best of the four, by D and then A, measured
  # afresh.
  finals <- t(vapply(out$calls, function(x) {
    joint_efficiency(x$result$treatments, row, nested_columns(2L, 3L, 4L), 12L)
  }, double(2)))
  best <- order(-round(finals[, 1], 10), -round(finals[, 2], 10))[1L]
  expect_equal(unname(d$efficiency), unname(finals[best, ]), tolerance = 1e-10)
  # The evaluations of every search are counted.
  expect_gte(d$search$evaluations,
             sum(vapply(out$calls, function(x) x$result$evaluations, 0)))
  # Later whole searches search their rows from random starts, one each.
  set.seed(71)
  rows <- record_calls("random_row_start", tbx_row_column(
    12, 2, 3, 4, searches = 4, randomize = FALSE))
  expect_length(rows$calls, 2L)
  expect_identical(rows$value$plots, d$plots)
  # One search is one joint search.
  set.seed(72)
  one <- record_calls("row_column_engine",
                      tbx_row_column(12, 2, 3, 4, searches = 1))
  expect_length(one$calls, 1L)
  expect_identical(one$value$search$searches_done, 1L)
})

test_that("a start with its columns spread keeps its rows and never beats the result", {
  # The construction the joint search starts from: the rows of the row
  # search with their columns spread. The default search returns a design
  # at least as D-efficient as that start, measured afresh.
  sizes <- list(c(12, 2, 3, 4), c(20, 2, 4, 5), c(30, 2, 5, 6), c(15, 3, 3, 5),
                c(24, 3, 4, 6), c(16, 3, 4, 4))
  for (sz in sizes) {
    v <- sz[1]; r <- sz[2]; rows <- sz[3]; columns <- sz[4]
    row_of <- rep(seq_len(r * rows), each = columns)
    column_of <- nested_columns(r, rows, columns) + 1L
    for (seed in 1:2) {
      info <- sprintf("%s, seed %d", paste(sz, collapse = ","), seed)
      set.seed(seed)
      laid <- Trellbix:::row_start(list(v = v, names = NULL), r, rows, columns,
                                   row_of, Trellbix:::search_options(NULL, 2, 10, Inf, Inf),
                                   tbx_control())
      start <- Trellbix:::spread_columns(as.integer(laid), v, r, row_of,
                                         column_of)
      expect_true(each_replicate_complete(start, v, r), info = info)
      expect_identical(unit_contents(start, row_of),
                       unit_contents(as.integer(laid), row_of), info = info)
      # A start of singular joint information (the greedy spread can leave
      # one on a grid with few degrees of freedom to spare) has D 0.
      from <- joint_efficiency(start, row_of, column_of, v)
      from_d <- if (is.na(from[["d"]])) 0 else from[["d"]]
      set.seed(seed)
      d <- tbx_row_column(v, r, rows, columns, randomize = FALSE)
      got <- joint_efficiency(d$plots$treatment, d$plots$row, d$plots$column, v)
      expect_gte(got[["d"]], from_d - 1e-10)
      expect_equal(unname(d$efficiency), unname(got), tolerance = 1e-10)
    }
  }
})

test_that("spreading the columns of orthogonal rows gives a lattice square", {
  # Two replicates whose rows are two parallel classes of the affine plane
  # of order 3: spread, the columns of each replicate meet every row once
  # and repeat no pair of a row, so the joint design reaches the bound 1/2.
  cells <- expand.grid(x = 0:2, y = 0:2)
  label <- cells$x * 3 + cells$y + 1L
  first <- unlist(lapply(0:2, function(i) label[cells$x == i]))
  second <- unlist(lapply(0:2, function(i) label[(cells$x + cells$y) %% 3 == i]))
  row_of <- rep(1:6, each = 3)
  column_of <- nested_columns(2L, 3L, 3L) + 1L
  start <- Trellbix:::spread_columns(c(first, second), 9L, 2L, row_of, column_of)
  expect_identical(unit_contents(start, row_of),
                   unit_contents(c(first, second), row_of))
  expect_equal(unname(joint_efficiency(start, row_of, column_of, 9L)), c(0.5, 0.5),
               tolerance = 1e-9)
})

test_that("the rows of a row search are laid block by block on each replicate's rows", {
  lay <- Trellbix:::lay_rows
  set.seed(5)
  v <- 12L
  r <- 2L
  blocks <- c(sample.int(v), sample.int(v))
  # Rows labelled in an order of their own and scattered over the plots.
  row_of <- c(sample(rep(c(7L, 2L, 9L), each = 4L)),
              sample(rep(c(4L, 8L, 1L), each = 4L)))
  got <- lay(blocks, v, r, 3L, 4L, row_of)
  # Block j of replicate q goes to the j-th row of q to appear, its i-th
  # treatment to the i-th plot of that row.
  expected <- integer(v * r)
  for (q in seq_len(r)) {
    plots <- (q - 1L) * v + seq_len(v)
    labels <- unique(row_of[plots])
    for (j in seq_along(labels)) {
      in_row <- plots[row_of[plots] == labels[j]]
      for (i in seq_along(in_row)) {
        expected[in_row[i]] <- blocks[(q - 1L) * v + (j - 1L) * 4L + i]
      }
    }
  }
  expect_identical(got, expected)
  # Every row of every replicate holds its block: the same treatments.
  for (q in seq_len(r)) {
    for (j in 1:3) {
      label <- unique(row_of[(q - 1L) * v + seq_len(v)])[j]
      expect_setequal(got[row_of == label],
                      blocks[(q - 1L) * v + (j - 1L) * 4L + 1:4])
    }
  }
  # A replicate whose rows are not 3 rows of 4 plots is refused.
  uneven <- row_of
  uneven[1L] <- setdiff(c(7L, 2L, 9L), row_of[1L])[1L]
  expect_error(lay(blocks, v, r, 3L, 4L, uneven),
               class = "trellbix_input_error")
})

test_that("a row-column call out of time builds no start of its own", {
  # 200 treatments in 2 replicates of 20 x 10: one whole search, from the
  # rows of the row search with their columns spread. With the time spent
  # by the row search, the columns are not spread: the rows go to the
  # engine as they were laid.
  set.seed(41)
  out <- record_calls("spread_columns", suppressWarnings(
    tbx_row_column(v = 200, r = 2, rows = 20, columns = 10, time_limit = 0,
                   randomize = FALSE)))
  expect_length(out$calls, 0L)
  expect_identical(out$value$search$stop_reason, 3L)
  expect_true(each_replicate_complete(out$value$plots$treatment, 200L, 2L))
  # With time, the same call spreads them.
  set.seed(41)
  out <- record_calls("spread_columns", suppressWarnings(
    tbx_row_column(v = 200, r = 2, rows = 20, columns = 10,
                   max_evaluations = 2000, randomize = FALSE)))
  expect_length(out$calls, 1L)
  # Three whole searches, the third from rows of its own; out of time none
  # is begun after the first.
  set.seed(42)
  out <- record_calls("random_row_start", suppressWarnings(
    tbx_row_column(v = 30, r = 2, rows = 5, columns = 6, searches = 3,
                   time_limit = 0, randomize = FALSE)))
  expect_length(out$calls, 0L)
  set.seed(42)
  out <- record_calls("random_row_start",
                      tbx_row_column(v = 30, r = 2, rows = 5, columns = 6,
                                     searches = 3, randomize = FALSE))
  expect_length(out$calls, 1L)
})
