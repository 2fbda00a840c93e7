# Argument checks shared by the exported functions. Each error names the
# argument as the user wrote it, and no call is shown: the sentence says it all.

abort <- function(...) stop(..., call. = FALSE)

is_whole <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x)
}

check_count <- function(x, name, min = 0, max = .Machine$integer.max) {
  if (!is_whole(x) || x < min || x > max) {
    # A value beyond the upper limit is told what that limit is.
    if (max < .Machine$integer.max || (is_whole(x) && x > max)) {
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
    abort(sprintf("`v` times `r` (the number of plots) must be at most %d.",
                  .Machine$integer.max))
  }
  v * r
}

# A design is connected only when its treatment-block graph is: v + b nodes
# joined by n = v r plots need n >= v + b - 1. Problems that fail this have
# no connected design, and a search would spend its whole time limit on them.
check_connectable <- function(v, r, b) {
  n <- as.double(v) * r
  if (n >= as.double(v) + b - 1) return(invisible(NULL))
  if (b == n) {
    abort(paste("Blocks of a single plot compare no treatments, so no design",
                "is connected: use blocks of at least 2 plots."))
  }
  if (r == 1) {
    abort(paste("With one replicate (`r` = 1) every treatment lies in one",
                "block, so no design with more than one block is connected:",
                "`r` must be at least 2."))
  }
  abort(sprintf(paste("No design is connected: joining %d treatments and %d",
                      "blocks takes at least %.0f plots, and there are only",
                      "%.0f. Use fewer blocks or more replicates."),
                v, b, as.double(v) + b - 1, n))
}

# Every replicate (v consecutive plots) of a start holds each treatment once.
check_replicates <- function(start, v) {
  by_replicate <- matrix(start, nrow = v)
  if (any(apply(by_replicate, 2L, anyDuplicated) > 0L)) {
    abort("`start` must hold each treatment once in every replicate.")
  }
  start
}

# A search out of time before it could find or measure a design returns what
# it has; say so rather than hand back NAs in silence.
warn_time_limit <- function(res) {
  if (!identical(res$stop_reason, 3L)) return(invisible(NULL))
  if (all(is.na(res$treatments))) {
    warning(paste("The time limit was reached before any design was found,",
                  "so the result holds none. Give a longer `time_limit`."),
            call. = FALSE)
  } else if (is.na(res$d_efficiency) || is.na(res$a_efficiency)) {
    warning(paste("The time limit was reached before the design could be",
                  "measured, so its efficiencies are NA. Give a longer",
                  "`time_limit`."), call. = FALSE)
  }
  invisible(NULL)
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
