# R's generator after a call that did not end normally. The engine takes
# R's random state before its first draw and gives it back after its last:
# a call refused before any draw leaves the generator untouched, and a call
# interrupted in its searches gives back none of the engine's draws, so
# R's stored state is the one the engine began from (R's own draws before
# it, such as the layout of a construction, stay made).

test_that("an input error of the engine leaves the generator untouched", {
  set.seed(71)
  before <- .Random.seed
  # Resolvable blocks that straddle replicates.
  expect_error(engine(10L, 3L, 4L, mode = 1L), "r times a divisor of v")
  expect_identical(.Random.seed, before)
  # The row-column engine without a start.
  expect_error(Trellbix:::block_engine(
    "row_column", 9, 3, 9, NULL, Trellbix:::search_options(2, 2, 5, Inf, Inf),
    tbx_control()), "needs a `start`")
  expect_identical(.Random.seed, before)
  # Through a search function: a start whose rows fall below the floor's is
  # refused by the engine.
  expect_error(tbx_row_column(v = 4, r = 3, rows = 2, columns = 2,
                              start = c(1:4, 1:4, 1:4),
                              floor = c(1:4, 1, 3, 2, 4, 1:4)),
               "must meet the Row floors")
  expect_identical(.Random.seed, before)
  # The generator goes on as if the calls had not been made.
  u <- runif(3)
  set.seed(71)
  expect_identical(u, runif(3))
})

test_that("an interrupted search gives back none of the engine's draws", {
  skip_on_cran()
  skip_on_os("windows")
  out <- run_child(c(
    "set.seed(72)",
    "before <- .Random.seed",
    # A search from an alpha design that runs about a minute; the interrupt
    # comes a second into it.
    "system(sprintf('sleep 1 && kill -INT %d', Sys.getpid()), wait = FALSE)",
    paste("r <- tryCatch(tbx_resolvable(v = 1200, r = 3, k = 30,",
          "randomize = FALSE, control = tbx_control(sweep = 'full')),",
          "interrupt = function(e) 'interrupted')"),
    "after <- .Random.seed",
    "cat('result:', if (is.character(r)) r else 'finished', '\\n')",
    # R's own draws before the engine: the construction laid out at random.
    ".Random.seed <- before",
    "built <- Trellbix:::choose_construction('resolvable', 1200, 3, 120)",
    "cat('construction:', attr(built, 'construction'), '\\n')",
    "invisible(Trellbix:::relabel_construction(built, 'resolvable', 1200, 3, 120))",
    "cat('moved:', !identical(after, before), '\\n')",
    "cat('kept:', identical(after, .Random.seed), '\\n')",
    # The generator works on: a search reproduces under set.seed().
    ".Random.seed <- after",
    "u <- runif(2)",
    "cat('uniform:', all(u > 0 & u < 1) && u[1] != u[2], '\\n')",
    "set.seed(73); a <- tbx_blocks(v = 7, r = 3, k = 3, searches = 2)",
    "set.seed(73); b <- tbx_blocks(v = 7, r = 3, k = 3, searches = 2)",
    "cat('reproduced:', identical(a, b), '\\n')"
  ))
  expect_true("result: interrupted " %in% out)
  expect_true("construction: alpha design " %in% out)
  expect_true("moved: TRUE " %in% out)
  expect_true("kept: TRUE " %in% out)
  expect_true("uniform: TRUE " %in% out)
  expect_true("reproduced: TRUE " %in% out)
})
