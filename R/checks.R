# Argument checks shared by the exported functions. Each error names the
# argument as the user wrote it, and no call is shown: the sentence says it all.

# The error of a check: the pieces of `...` pasted into one sentence, signalled
# as a trellbix_input_error unless `class` names another kind (see
# R/conditions.R); `arg` names the argument at fault where there is one.
abort <- function(..., class = "trellbix_input_error", arg = NULL) {
  trellbix_abort(paste0(...), class, arg = arg)
}

is_whole <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x)
}

check_count <- function(x, name, min = 0, max = .Machine$integer.max) {
  if (!is_whole(x) || x < min || x > max) {
    # A value beyond the upper limit is told what that limit is.
    if (max < .Machine$integer.max || (is_whole(x) && x > max)) {
      abort(sprintf("`%s` must be a whole number from %d to %d.", name,
                    as.integer(min), as.integer(max)), arg = name)
    }
    abort(sprintf("`%s` must be a whole number of at least %d.", name,
                  as.integer(min)), arg = name)
  }
  as.integer(x)
}

check_limit <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 0) {
    abort(sprintf("`%s` must be a single non-negative number (Inf for no limit).",
                  name), arg = name)
  }
  as.double(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort(sprintf("`%s` must be TRUE or FALSE.", name), arg = name)
  }
  x
}

# The treatments: `v` is either their number or a character vector (or
# factor) of their names, in the order the plots' factor will use. Returns
# the count and the names (NULL when unnamed); the engine only sees 1 .. v.
check_treatments <- function(v) {
  if (is.factor(v)) v <- as.character(v)
  if (is.character(v)) {
    if (anyNA(v) || any(!nzchar(v))) {
      abort("`v` must not hold missing or empty treatment names.", arg = "v")
    }
    if (anyDuplicated(v)) {
      abort(sprintf("`v` must hold distinct treatment names; \"%s\" is repeated.",
                    v[anyDuplicated(v)]), arg = "v")
    }
    if (length(v) < 2L) abort("`v` must name at least 2 treatments.", arg = "v")
    return(list(v = length(v), names = v))
  }
  if (!is_whole(v)) {
    abort("`v` must be a whole number of treatments or a character vector of their names.",
          arg = "v")
  }
  list(v = check_count(v, "v", 2L), names = NULL)
}

check_plots <- function(v, r) {
  if (as.double(v) * r > .Machine$integer.max) {
    abort(sprintf("`v` times `r` (the number of plots) must be at most %d.",
                  .Machine$integer.max), class = "trellbix_size_error")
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
check_replicates <- function(start, v, name = "start") {
  by_replicate <- matrix(start, nrow = v)
  if (any(apply(by_replicate, 2L, anyDuplicated) > 0L)) {
    abort(sprintf("`%s` must hold each treatment once in every replicate.",
                  name), arg = name)
  }
  start
}

# A search out of time returns what it has; say so rather than hand back NAs,
# or a design that another run would not reproduce, in silence. `res` may
# carry `searches_asked`, the searches the call would have made in time.
warn_time_limit <- function(res) {
  if (!is_stop(res$stop_reason, "time_limit")) return(invisible(NULL))
  if (all(is.na(res$treatments))) {
    time_warning(paste("The time limit was reached before any design was",
                       "found, so the result holds none. Give a longer",
                       "`time_limit`."))
  } else if (is.na(res$d_efficiency) || is.na(res$a_efficiency)) {
    time_warning(paste("The time limit was reached before the design could",
                       "be measured, so its efficiencies are NA. Give a",
                       "longer `time_limit`."))
  } else {
    done <- res$searches_done
    asked <- if (is.null(res$searches_asked)) done else res$searches_asked
    # searches_done counts the searches started, the last of them cut short
    # (or, when all were done, the finishing of the best design).
    made <- if (done < asked) {
      sprintf("%d of the %d searches asked were made, the last one cut short",
              done, asked)
    } else if (asked == 1L) {
      "the search or the finishing of its design was cut short"
    } else {
      sprintf(paste("all %d searches asked were started, but the last one",
                    "or the finishing of the best design was cut short"),
              asked)
    }
    time_warning(sprintf(paste("The time limit was reached before the",
                               "searches were done: %s. The design returned",
                               "is the best found by then, and the result is",
                               "not reproducible (another run may stop",
                               "elsewhere). Give a longer `time_limit`."),
                         made))
  }
  invisible(NULL)
}

# A warning of class "tbx_time_limit", so that a search made of stages warns
# once, for its result, and not for each stage; "trellbix_budget_warning"
# beside it is the class a handler of the package's conditions looks for.
time_warning <- function(message) {
  warning(structure(class = c("tbx_time_limit", "trellbix_budget_warning",
                              "trellbix_warning", "warning", "condition"),
                    list(message = message, call = NULL)))
}

# The value of `expr` with its budget warnings (time limit, interrupt)
# muffled: for the early stages of a search whose final result gives the
# warning.
without_time_warnings <- function(expr) {
  withCallingHandlers(expr, trellbix_budget_warning = function(w) {
    invokeRestart("muffleWarning")
  })
}

# Integer vector of a given length with whole values (NA refused).
check_int_vector <- function(x, name, n, min, max) {
  if (!is.numeric(x) || length(x) != n || anyNA(x) || any(x != round(x))) {
    abort(sprintf("`%s` must hold %d whole numbers.", name, n), arg = name)
  }
  if (any(x < min | x > max)) {
    abort(sprintf("`%s` must hold values from %d to %d.", name, min, max),
          arg = name)
  }
  as.integer(x)
}

# Treatment codes 1 .. v of a design given as codes, as names (when the
# treatments have names) or as a tbx_design. Names that are not treatments
# are refused by name.
treatment_codes <- function(x, treatments, name) {
  if (inherits(x, "tbx_design")) x <- x$plots$treatment
  if (is.factor(x)) {
    x <- as.character(x)
    if (is.null(treatments)) {
      # Codes that travelled as a factor of numbers.
      codes <- suppressWarnings(as.integer(x))
      if (anyNA(codes) && !anyNA(x)) {
        abort(sprintf("`%s` holds treatment names, but `v` gives none.", name),
              arg = name)
      }
      return(codes)
    }
  }
  if (is.character(x)) {
    if (is.null(treatments)) {
      abort(sprintf("`%s` holds treatment names, but `v` gives none.", name),
            arg = name)
    }
    codes <- match(x, treatments)
    unknown <- unique(x[is.na(codes)])
    if (length(unknown)) {
      abort(sprintf("`%s` holds names that are not treatments: %s.", name,
                    paste0("\"", unknown[seq_len(min(5L, length(unknown)))], "\"",
                           collapse = ", ")), arg = name)
    }
    return(codes)
  }
  x
}

# A design of v treatments on v * r plots, each treatment r times; the
# argument is named `name` in the messages.
check_start <- function(start, v, r, treatments = NULL, name = "start") {
  n <- v * r
  start <- treatment_codes(start, treatments, name)
  start <- check_int_vector(start, name, n, 1L, v)
  if (any(tabulate(start, v) != r)) {
    abort(sprintf("`%s` must hold each treatment %d times.", name, r), arg = name)
  }
  start
}

# Exactly one of k (plots per block) and b (number of blocks in all)
# describes the blocks. `per` is the plots of one replicate when blocks nest
# in replicates (`nested`), else of the whole design; a `b` that does not
# nest may give blocks whose sizes differ by one. Returns b.
blocks_from <- function(k, b, n, per, nested = per < n) {
  if (is.null(k) == is.null(b)) abort("Give exactly one of `k` and `b`.")
  unit <- if (per == n) "design" else "replicate"
  if (!is.null(k)) {
    k <- check_count(k, "k", 1L, per)
    if (per %% k != 0L) {
      abort(sprintf("`k` must divide %d, the plots of a %s.", per, unit),
            arg = "k")
    }
    return(as.integer((n / per) * (per / k)))
  }
  b <- check_count(b, "b", 1L, n)
  if (nested) {
    groups <- n %/% per
    if (b %% groups != 0L || per %% (b %/% groups) != 0L) {
      abort(sprintf(paste("`b` must be %d times a divisor of %d: the blocks",
                          "nest in the replicates and hold the same number of",
                          "plots."), groups, per), arg = "b")
    }
  }
  b
}
