#' Reproducible random streams for simulations
#'
#' `tbx_stream()` creates a stream of uniform random numbers from a seed: a
#' 64-bit Mersenne Twister of its own, independent of R's generator, so
#' drawing from it neither uses nor changes `.Random.seed`. `tbx_uniforms()`
#' draws the next `n` numbers; a stream keeps its position, so draws can be
#' taken piecemeal. Values lie strictly between 0 and 1.
#'
#' A stream lives in memory only: one restored from a saved workspace is
#' refused.
#'
#' @param seed A whole number.
#' @param stream A stream from `tbx_stream()`.
#' @param n Number of values to draw.
#' @return `tbx_stream()`: a stream (an external pointer of class
#'   `tbx_stream`). `tbx_uniforms()`: a numeric vector of length `n`.
#' @examples
#' s <- tbx_stream(2026)
#' tbx_uniforms(s, 3)
#' tbx_uniforms(s, 2)
#' # The same five values at once from a new stream:
#' tbx_uniforms(tbx_stream(2026), 5)
#' @export
tbx_stream <- function(seed) {
  if (!is_whole(seed) || abs(seed) > .Machine$integer.max) {
    abort(sprintf("`seed` must be a whole number from %d to %d.",
                  -.Machine$integer.max, .Machine$integer.max), arg = "seed")
  }
  ptr <- with_native_conditions(
    .Call(`_Trellbix_simulation_rng_cpp`, as.integer(seed)))
  class(ptr) <- "tbx_stream"
  ptr
}

#' @rdname tbx_stream
#' @export
tbx_uniforms <- function(stream, n) {
  # The class alone can be pasted on anything; the routine also checks that
  # the pointer is tagged as a stream before it reads its address.
  if (!inherits(stream, "tbx_stream") || typeof(stream) != "externalptr") {
    abort("`stream` must be a stream made by tbx_stream().", arg = "stream")
  }
  n <- check_count(n, "n", 0L)
  with_native_conditions(.Call(`_Trellbix_simulation_uniforms_cpp`, stream, n))
}

#' @export
print.tbx_stream <- function(x, ...) {
  cat("<tbx_stream>\n")
  invisible(x)
}
