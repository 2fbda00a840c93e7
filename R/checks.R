# Argument checks shared by the exported functions. Each error names the
# argument as the user wrote it, and no call is shown: the sentence says it all.

abort <- function(...) stop(..., call. = FALSE)

is_whole <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x)
}

check_count <- function(x, name, min = 0, max = .Machine$integer.max) {
  if (!is_whole(x) || x < min || x > max) {
    if (max < .Machine$integer.max) {
      abort(sprintf("`%s` must be a whole number from %d to %d.", name,
                    as.integer(min), as.integer(max)))
    }
    abort(sprintf("`%s` must be a whole number of at least %d.", name,
                  as.integer(min)))
  }
  as.integer(x)
}

check_limit <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 0) {
    abort(sprintf("`%s` must be a single non-negative number (Inf for no limit).",
                  name))
  }
  as.double(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort(sprintf("`%s` must be TRUE or FALSE.", name))
  }
  x
}

check_plots <- function(v, r) {
  if (as.double(v) * r > .Machine$integer.max) {
    abort("`v` times `r` (the number of plots) is too large.")
  }
  v * r
}

# Integer vector of a given length with whole values (NA refused).
check_int_vector <- function(x, name, n, min, max) {
  if (!is.numeric(x) || length(x) != n || anyNA(x) || any(x != round(x))) {
    abort(sprintf("`%s` must hold %d whole numbers.", name, n))
  }
  if (any(x < min | x > max)) {
    abort(sprintf("`%s` must hold values from %d to %d.", name, min, max))
  }
  as.integer(x)
}

check_start <- function(start, v, r) {
  n <- v * r
  if (inherits(start, "tbx_design")) start <- start$plots$treatment
  if (is.factor(start)) start <- as.integer(as.character(start))
  start <- check_int_vector(start, "start", n, 1L, v)
  if (any(tabulate(start, v) != r)) {
    abort(sprintf("`start` must hold each treatment %d times.", r))
  }
  start
}

# Exactly one of k (block size) and b (number of blocks) describes the blocks.
blocks_from <- function(k, b, n, per) {
  if (is.null(k) == is.null(b)) abort("Give exactly one of `k` and `b`.")
  if (!is.null(k)) {
    k <- check_count(k, "k", 1L, per)
    if (per %% k != 0L) {
      abort(sprintf("`k` must divide %d, the plots of a %s.", per,
                    if (per == n) "design" else "replicate"))
    }
    return(as.integer((n / per) * (per / k)))
  }
  check_count(b, "b", 1L, n)
}
