test_that("streams give the standard MT19937-64 values", {
  s <- tbx_stream(5489)
  first <- tbx_uniforms(s, 1)
  expect_identical(first, 0.7868209548678019)
  rest <- tbx_uniforms(s, 9999)
  # The standard's check value: the 10000th output is 9981545732273789042,
  # whose top 52 bits give (2436900813543405 + 0.5) / 2^52.
  expect_identical(rest[9999], (2436900813543405 + 0.5) / 2^52)
})

test_that("piecemeal draws equal one draw and streams do not touch R's generator", {
  set.seed(1)
  before <- .Random.seed
  a <- tbx_stream(-7)
  piece <- c(tbx_uniforms(a, 3), tbx_uniforms(a, 5))
  whole <- tbx_uniforms(tbx_stream(-7), 8)
  expect_identical(piece, whole)
  expect_identical(.Random.seed, before)
  expect_false(identical(whole, tbx_uniforms(tbx_stream(7), 8)))
  u <- tbx_uniforms(tbx_stream(3), 20000)
  expect_true(all(u > 0 & u < 1))
  expect_equal(mean(u), 0.5, tolerance = 0.01)
})

test_that("a cleared stream is refused, but n = 0 never looks at it", {
  s <- tbx_stream(1)
  restored <- unserialize(serialize(s, NULL))
  err <- error_of(tbx_uniforms(restored, 2))
  expect_identical(conditionMessage(err), paste(
    "`stream` was restored from a saved session and no longer holds its",
    "state; make a new one with tbx_stream()."))
  expect_null(conditionCall(err))
  expect_identical(tbx_uniforms(restored, 0), numeric(0))
})

test_that("the stream routines convert and refuse their arguments", {
  rng <- Trellbix:::`_Trellbix_simulation_rng_cpp`
  uni <- Trellbix:::`_Trellbix_simulation_uniforms_cpp`
  expect_error(.Call(uni, NULL, 1L),
               "Invalid input type, expected 'externalptr' actual 'NULL'", fixed = TRUE)
  expect_error(.Call(uni, 3, 1L),
               "Invalid input type, expected 'externalptr' actual 'double'", fixed = TRUE)
  expect_error(.Call(rng, 1.5), "Expected single integer value", fixed = TRUE)
  # An NA seed is the most negative int, sign-extended like any negative seed.
  s <- .Call(rng, NA)
  expect_length(.Call(uni, s, 2L), 2L)
  expect_error(.Call(uni, s, -1L))
  expect_error(tbx_stream(2^40), "`seed` must be a whole number")
  expect_error(tbx_uniforms(1, 2), "`stream` must be a stream")
  expect_error(tbx_uniforms(tbx_stream(1), -1), "`n` must be a whole number")
})
