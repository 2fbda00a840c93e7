test_that("routines are registered and reachable only through their symbols", {
  dll <- getLoadedDLLs()[["Trellbix"]]
  routines <- getDLLRegisteredRoutines(dll)$.Call
  expect_setequal(names(routines), c("_Trellbix_blocks_engine_cpp",
                                     "_Trellbix_score_blocks_cpp",
                                     "_Trellbix_memory_need_cpp",
                                     "_Trellbix_stop_reasons_cpp",
                                     "_Trellbix_simulation_rng_cpp",
                                     "_Trellbix_simulation_uniforms_cpp",
                                     "_Trellbix_close_call_bar_cpp"))
  nargs <- vapply(routines, function(x) x$numParameters, integer(1))
  expect_identical(unname(nargs[c("_Trellbix_blocks_engine_cpp",
                                  "_Trellbix_score_blocks_cpp",
                                  "_Trellbix_memory_need_cpp",
                                  "_Trellbix_stop_reasons_cpp",
                                  "_Trellbix_simulation_rng_cpp",
                                  "_Trellbix_simulation_uniforms_cpp",
                                  "_Trellbix_close_call_bar_cpp")]),
                   c(18L, 4L, 6L, 0L, 1L, 2L, 1L))
  expect_error(.Call("_Trellbix_simulation_rng_cpp", 1L, PACKAGE = "Trellbix"))
})

test_that("int arguments accept integers, whole doubles and NA only", {
  design <- c(1L, 2L, 3L, 3L, 1L, 2L)
  for (ok in list(3L, 3, 3.0)) {
    expect_equal(score_routine(ok, 2L, 2L, design), c(1, 1), tolerance = 1e-12)
  }
  for (bad in list(3.5, c(3L, 3L), integer(0), TRUE, "3", 2^31, -2^31, Inf, NaN)) {
    err <- error_of(score_routine(bad, 2L, 2L, design))
    expect_identical(conditionMessage(err), "Expected single integer value")
    expect_null(conditionCall(err))
  }
  # NA of every type arrives as R's integer NA, which the sizes check refuses.
  for (na in list(NA_integer_, NA_real_, NA)) {
    expect_error(score_routine(na, 2L, 2L, design), "`v` must be at least 2.",
                 fixed = TRUE)
  }
})

test_that("vector, double and logical arguments follow the conversion rules", {
  design <- c(1, 2, 3, 3, 1, 2)
  err <- error_of(score_routine(3L, 2L, 2L, design))
  expect_identical(conditionMessage(err),
                   "Invalid input type, expected 'integer' actual 'double'")
  expect_null(conditionCall(err))
  expect_error(score_routine(3L, 2L, 2L, NULL),
               "Invalid input type, expected 'integer' actual 'NULL'", fixed = TRUE)
  # A logical flag given as a number.
  expect_error(engine(9L, 3L, 9L, debug = 1), "Expected single logical value",
               fixed = TRUE)
  expect_error(engine(9L, 3L, 9L, time_limit = "a"), "Expected single double value",
               fixed = TRUE)
})

test_that("with two bad arguments the later one is named", {
  err <- error_of(score_routine(3.5, 2L, 2L, c(1, 2)))
  expect_identical(conditionMessage(err),
                   "Invalid input type, expected 'integer' actual 'double'")
  err <- error_of(engine(1.5, 3L, 9L, options = 0.5))
  expect_identical(conditionMessage(err), "Expected single integer value")
  # kicks (5th) and debug (9th) are both bad: the later one is named, and
  # the engine's own checks (mode) never run.
  err <- error_of(engine(9L, 3L, 9L, kicks = 1.5, mode = 9L, debug = 2))
  expect_identical(conditionMessage(err), "Expected single logical value")
})
