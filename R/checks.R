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
# `r` may give one replication per treatment; then n is their sum. `by` names
# the argument that set the blocks (`k`, `b` or `block_of`), at fault when
# there are too many of them.
check_connectable <- function(v, r, b, by) {
  n <- if (length(r) > 1L) sum(as.double(r)) else as.double(v) * r
  if (n >= as.double(v) + b - 1) return(invisible(NULL))
  if (b == n) {
    abort(paste("Blocks of a single plot compare no treatments, so no design",
                "is connected: use blocks of at least 2 plots."), arg = by)
  }
  if (all(r == 1)) {
    abort(paste("With one replicate (`r` = 1) every treatment lies in one",
                "block, so no design with more than one block is connected:",
                "`r` must be at least 2."), arg = "r")
  }
  most <- n - v + 1
  fewer <- if (by == "k") {
    sprintf("blocks of at least %.0f plots", ceiling(n / most))
  } else {
    sprintf("at most %.0f blocks", most)
  }
  abort(sprintf(paste("No design is connected: joining %d treatments and %d",
                      "blocks takes at least %.0f plots, and there are only",
                      "%.0f. Use %s, or more replicates."),
                v, b, as.double(v) + b - 1, n, fewer), arg = by)
}

# The divisors of a whole number n >= 1, in increasing order.
divisors <- function(n) {
  low <- seq_len(floor(sqrt(n)))
  low <- low[n %% low == 0]
  sort(unique(c(low, n %/% low)))
}

# Numbers as a sentence lists them, "2, 3, 4 or 6"; of more than `most`,
# the `most` nearest to `near` (the value given), as "the nearest: ...".
either_of <- function(x, near = NULL, most = 8L) {
  if (length(x) > most && !is.null(near)) {
    x <- sort(x[order(abs(x - near), x)][seq_len(most)])
    lead <- "the nearest: "
  } else {
    lead <- ""
  }
  text <- sprintf("%.0f", x)
  if (length(text) > 1L) {
    text <- paste(paste(utils::head(text, -1L), collapse = ", "),
                  utils::tail(text, 1L), sep = " or ")
  }
  paste0(lead, text)
}

# `k`, plots per block, must divide `per`, the plots of a `unit` (a design
# or a replicate); the refusal lists the block sizes that would: the
# divisors but 1 (blocks of one plot compare nothing) and `per` itself (one
# block), unless those are all there is.
check_block_size <- function(k, per, unit) {
  k <- check_count(k, "k", 1L, per)
  if (per %% k == 0L) return(k)
  fits <- divisors(per)
  inner <- fits[fits > 1 & fits < per]
  abort(sprintf("`k` must divide %d, the plots of a %s: %s.", per, unit,
                if (length(inner)) either_of(inner, k) else
                  sprintf("%d is prime, so only 1 or %d", per, per)),
        arg = "k")
}

# The shapes of a field of `n` plots: "12 x 24, 16 x 18, 18 x 16, ..." (at
# most eight, nearest square first), or, for a prime number of plots, the
# field of one row.
field_shapes <- function(n) {
  d <- seq_len(floor(sqrt(n)))
  d <- d[n %% d == 0 & d >= 2]
  if (!length(d)) return(sprintf("none with 2 rows or more, but 1 x %.0f", n))
  d <- rev(d)
  shapes <- unique(c(rbind(sprintf("%.0f x %.0f", d, n / d),
                           sprintf("%.0f x %.0f", n / d, d))))
  paste(utils::head(shapes, 8L), collapse = ", ")
}

# The grid of each replicate of a row-column design holds the `v`
# treatments once: `rows` x `columns` must be `v`, and the refusal names
# the grids that would be.
check_grid <- function(v, rows, columns) {
  if (as.double(rows) * columns == v) return(invisible(NULL))
  abort(sprintf(paste("`rows` times `columns` must equal `v`. %d x %d",
                      "makes %.0f plots, not %d; grids of %d plots: %s."),
                rows, columns, as.double(rows) * columns, v, v,
                field_shapes(v)), arg = "columns")
}

# The number of connected components of a graph on nodes 1 .. m whose edges
# join from[i] and to[i]; a node without edges is a component of its own.
# Labels spread by hooking every root to the smallest root it touches, then
# jumping each label to its root, a handful of vectorised rounds where a
# loop over the edges in R would take seconds on a large design.
count_components <- function(from, to, m) {
  label <- seq_len(m)
  repeat {
    low <- pmin(label[from], label[to])
    high <- pmax(label[from], label[to])
    apart <- low != high
    if (!any(apart)) break
    low <- low[apart]
    high <- high[apart]
    # Written in decreasing order, the smallest root offered is written last.
    o <- order(low, decreasing = TRUE)
    hooked <- label
    hooked[high[o]] <- low[o]
    label <- pmin(label, hooked)
    repeat {
      jumped <- label[label]
      if (identical(jumped, label)) break
      label <- jumped
    }
  }
  sum(label == seq_len(m))
}

# A resolvable start is searched as the user gave it, so it must be
# connected: its treatment-block graph (treatments and blocks the nodes,
# plots the edges) in one piece, or no efficiency can be measured and the
# search has nowhere to go. Blocks are runs of n / b plots.
check_connected_start <- function(start, v, b, name = "start") {
  n <- length(start)
  block <- rep(seq_len(b), each = n %/% b)
  groups <- count_components(start, v + block, v + b)
  if (groups > 1L) {
    abort(sprintf(paste("`%s` leaves treatments unconnected: its blocks",
                        "split them into %d groups that no block joins, so",
                        "no treatment can be compared with every other and",
                        "no efficiency can be measured. Give a start whose",
                        "blocks connect all treatments, or no start."),
                  name, groups), arg = name)
  }
  start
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

# A search stopped by its evaluation cap or its work cap is reproducible, so
# a design it found is returned without a word; but one stopped before any
# design was found or measured holds NAs, and says which cap to raise.
# `efficiency` is the pair the design reports (the joint one of a
# row-column design).
warn_cap <- function(res, efficiency) {
  if (!is_stop(res$stop_reason, "capped") || !anyNA(efficiency)) {
    return(invisible(NULL))
  }
  if (isTRUE(res$work_capped)) {
    cap <- "work cap"
    raise <- "Raise the `work_cap` of `control` (Inf for none)."
  } else {
    cap <- "evaluation cap"
    raise <- "Raise `max_evaluations` (Inf for none)."
  }
  what <- if (all(is.na(res$treatments))) {
    "before any design was found, so the result holds none"
  } else {
    "before the design could be measured, so its efficiencies are NA"
  }
  budget_warning(sprintf("The %s was reached %s. %s", cap, what, raise))
}

# A warning of class "trellbix_budget_warning", the class a handler of the
# package's conditions looks for; a time-limit warning has the class
# "tbx_time_limit" too, kept for code written against earlier versions.
budget_warning <- function(message, time = FALSE) {
  warning(structure(class = c(if (time) "tbx_time_limit",
                              "trellbix_budget_warning", "trellbix_warning",
                              "warning", "condition"),
                    list(message = message, call = NULL)))
}

time_warning <- function(message) budget_warning(message, time = TRUE)

# The value of `expr` with its budget warnings muffled: for the early stages
# of a search, so that a search made of stages warns once, for its result.
without_budget_warnings <- function(expr) {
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
  if (inherits(x, "tbx_design")) x <- check_design(x, name)$plots$treatment
  if (is.factor(x)) {
    x <- as.character(x)
    if (is.null(treatments)) {
      # Codes that travelled as a factor of numbers; read as numbers, not
      # integers, so that a code of 1.5 is refused rather than taken for 1.
      codes <- suppressWarnings(as.numeric(x))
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

# A design of v treatments on v * r plots, each treatment r times (or, with
# one replication per treatment in `r`, on sum(r) plots, treatment t r[t]
# times); the argument is named `name` in the messages.
check_start <- function(start, v, r, treatments = NULL, name = "start") {
  n <- if (length(r) > 1L) sum(r) else v * r
  start <- treatment_codes(start, treatments, name)
  start <- check_int_vector(start, name, n, 1L, v)
  if (any(tabulate(start, v) != r)) {
    if (length(r) > 1L) {
      abort(sprintf("`%s` must hold each treatment as often as `r` gives.",
                    name), arg = name)
    }
    abort(sprintf("`%s` must hold each treatment %d times.", name, r), arg = name)
  }
  start
}

# The treatments and their replications, the opening of every call of
# unequal replication: `v` as check_treatments() takes it, and `r` one
# number for all, or one per treatment, as a vector (in the order of the
# treatments, or named by them) or as a data frame of entries and copies
# (columns `entry` and `copies`, or else the first two). Names given with
# `r` name the treatments when `v` is a number. Returns the treatments `trt`
# (possibly now named) and `r`: one whole number when every treatment has
# the same replication, so that such a call is the equireplicate one, else
# one per treatment.
check_entries <- function(v, r) {
  trt <- check_treatments(v)
  if (is.data.frame(r)) {
    columns <- if (all(c("entry", "copies") %in% names(r)))
      c("entry", "copies") else names(r)[1:2]
    if (ncol(r) < 2L || anyNA(columns)) {
      abort("`r` as a data frame must hold entries and their copies.",
            arg = "r")
    }
    r <- stats::setNames(r[[columns[2L]]], as.character(r[[columns[1L]]]))
  }
  if (length(r) == 1L && is.null(trt$names)) {
    return(list(trt = trt, r = check_count(r, "r", 1L)))
  }
  if (length(r) == 1L && is.null(names(r))) {
    return(list(trt = trt, r = check_count(r, "r", 1L)))
  }
  if (!is.numeric(r) || length(r) == 0L || anyNA(r) || any(!is.finite(r)) ||
      any(r != round(r)) || any(r < 1)) {
    bad <- if (is.numeric(r) && length(r)) which(is.na(r) | !is.finite(r) |
                                                   r != round(r) | r < 1)[1L]
    abort(sprintf("`r` must hold whole numbers of at least 1%s.",
                  if (length(bad) && !is.na(bad))
                    sprintf(": r[%d] is %s", bad, format(r[[bad]])) else ""),
          arg = "r")
  }
  if (sum(as.double(r)) > .Machine$integer.max) {
    abort(sprintf("`r` must sum (the number of plots) to at most %d.",
                  .Machine$integer.max), class = "trellbix_size_error",
          arg = "r")
  }
  given <- names(r)
  if (!is.null(given)) {
    if (anyNA(given) || any(!nzchar(given))) {
      abort("`r` must not hold missing or empty entry names.", arg = "r")
    }
    if (anyDuplicated(given)) {
      abort(sprintf("`r` names the entry \"%s\" twice; give each entry once.",
                    given[anyDuplicated(given)]), arg = "r")
    }
    if (is.null(trt$names)) {
      if (length(r) != trt$v) {
        abort(sprintf(paste("`r` names %d entries, but `v` is %d: give `v`",
                            "as %d, or as the names."), length(r), trt$v,
                      length(r)), arg = "r")
      }
      trt$names <- given
    } else {
      lacking <- setdiff(trt$names, given)
      extra <- setdiff(given, trt$names)
      if (length(lacking) || length(extra)) {
        quote <- function(x) paste0("\"", utils::head(x, 5L), "\"",
                                    collapse = ", ")
        abort(sprintf("`r` must name each treatment of `v` once%s%s.",
                      if (length(lacking)) paste0("; it lacks ",
                                                  quote(lacking)) else "",
                      if (length(extra)) paste0("; it names ", quote(extra),
                                                ", not in `v`") else ""),
              arg = "r")
      }
      r <- r[trt$names]
    }
  } else if (length(r) != trt$v) {
    abort(sprintf(paste("`r` must hold one number, or one for each of the %d",
                        "treatments; it holds %d."), trt$v, length(r)),
          arg = "r")
  }
  r <- as.integer(unname(r))
  if (trt$v < 2L) abort("`v` must be at least 2.", arg = "v")
  list(trt = trt, r = if (all(r == r[1L])) r[1L] else r)
}

# Exactly one of k (plots per block) and b (number of blocks in all)
# describes the blocks. `per` is the plots of one replicate when blocks nest
# in replicates (`nested`), else of the whole design; a `b` that does not
# nest may give blocks whose sizes differ by one. Returns b.
blocks_from <- function(k, b, n, per, nested = per < n) {
  if (is.null(k) == is.null(b)) {
    abort(sprintf("Give exactly one of `k` and `b`; the call gives %s.",
                  if (is.null(k)) "neither" else "both"),
          arg = if (is.null(k)) "k" else "b")
  }
  unit <- if (per == n) "design" else "replicate"
  if (!is.null(k)) {
    k <- check_block_size(k, per, unit)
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

# The columns of `plots` that every design of a layout has, besides
# `treatment`; the units among them hold whole numbers on every plot.
design_columns <- list(
  plain = c("plot", "block"),
  resolvable = c("plot", "replicate", "block"),
  rows_within_columns = c("plot", "replicate", "block", "column"),
  segmented = c("plot", "block", "segment"),
  row_column = c("plot", "replicate", "row", "column")
)

# `d` (the argument `name`) as a whole tbx_design: the fields the methods
# read, v * r plots with the columns of its layout, units numbered with
# whole numbers, and on every plot a treatment 1 .. v (or one of its names),
# each r times; or no treatment on any plot, a search that found no design.
# A design edited by hand is refused here with a sentence, rather than
# deep in a method with R's words about lengths or rows.
check_design <- function(d, name) {
  if (!inherits(d, "tbx_design") || !is.list(d)) {
    abort(sprintf("`%s` must be a `tbx_design`.", name), arg = name)
  }
  whole <- function(why) {
    abort(sprintf("`%s` is not a whole `tbx_design`: %s. Use the design a search function returned.",
                  name, why), arg = name)
  }
  fields <- c("plots", "efficiency", "layout", "v", "r", "b")
  lacking <- setdiff(fields, names(d))
  if (length(lacking)) {
    whole(sprintf("it lacks %s", paste0("`", lacking, "`", collapse = ", ")))
  }
  if (!is.character(d$layout) || length(d$layout) != 1L ||
      !d$layout %in% names(design_columns)) {
    whole("its `layout` is none of the package's")
  }
  for (field in c("v", "r", "b")) {
    # A plain design, or a p-rep design, may give each treatment a
    # replication of its own.
    x <- d[[field]]
    if (field == "r" && (identical(d$layout, "plain") || isTRUE(d$prep)) &&
        is.numeric(x) &&
        length(x) > 1L && is_whole(d$v) && length(x) == d$v &&
        !anyNA(x) && all(x == round(x)) && all(x >= 1)) {
      next
    }
    if (!is_whole(x) || x < 1) {
      whole(sprintf("its `%s` is not a whole number", field))
    }
  }
  if (!is.numeric(d$efficiency) || length(d$efficiency) != 2L) {
    whole("its `efficiency` is not a pair of numbers")
  }
  p <- d$plots
  if (!is.data.frame(p)) whole("its `plots` is not a data frame")
  n <- if (length(d$r) > 1L) sum(as.double(d$r)) else as.double(d$v) * d$r
  if (nrow(p) != n && length(d$r) > 1L) {
    abort(sprintf(paste("`%s` has %d plots, but its %d treatments with the",
                        "replications of `r` make %.0f: a plot was deleted",
                        "or added."), name, nrow(p), as.integer(d$v), n),
          arg = name)
  }
  if (nrow(p) != n) {
    abort(sprintf(paste("`%s` has %d plots, but %d treatments in %d",
                        "replicates make %.0f: a plot was deleted or added."),
                  name, nrow(p), as.integer(d$v), as.integer(d$r), n),
          arg = name)
  }
  needed <- c(design_columns[[d$layout]], "treatment")
  lacking <- setdiff(needed, names(p))
  if (length(lacking)) {
    abort(sprintf("`%s$plots` lacks %s, which every plot of its layout has.",
                  name, paste0("`", lacking, "`", collapse = ", ")),
          arg = name)
  }
  for (unit in design_columns[[d$layout]]) {
    x <- p[[unit]]
    if (!is.numeric(x) || anyNA(x) || any(!is.finite(x)) || any(x != round(x))) {
      abort(sprintf("`%s$plots$%s` must hold a whole number on every plot.",
                    name, unit), arg = name)
    }
  }
  # The blocks and replicates of a block layout are numbered 1 .. b and
  # 1 .. r, which scoring and printing count on.
  limits <- c(block = if (d$layout != "row_column") d$b,
              replicate = if (length(d$r) == 1L) d$r)
  for (unit in intersect(names(limits), design_columns[[d$layout]])) {
    if (any(p[[unit]] < 1 | p[[unit]] > limits[[unit]])) {
      abort(sprintf("`%s$plots$%s` must hold numbers from 1 to %d.", name,
                    unit, as.integer(limits[[unit]])), arg = name)
    }
  }
  check_design_treatments(p$treatment, d, name)
  invisible(d)
}

# The treatment column of a design: all missing (no design was found), or
# every treatment r times as a code 1 .. v, or as a name of the design's
# (a design whose treatments were numbered may have been given names in its
# plots: v of them, each r times).
check_design_treatments <- function(x, d, name) {
  if (all(is.na(x))) return(invisible(NULL))
  column <- sprintf("`%s$plots$treatment`", name)
  if (anyNA(x)) {
    missing <- which(is.na(x))
    abort(sprintf(paste("%s has no treatment on plot%s %s: every plot of a",
                        "design needs one (a design with none anywhere is",
                        "a search that found none)."), column,
                  if (length(missing) > 1L) "s" else "",
                  paste(utils::head(missing, 5L), collapse = ", ")),
          arg = name)
  }
  v <- as.integer(d$v)
  if (is.null(d$treatments) && (is.factor(x) || is.character(x))) {
    x <- as.character(x)
    codes <- match(x, unique(x))
    if (max(codes) != v) {
      abort(sprintf("%s holds %d treatment names, but the design has %d treatments.",
                    column, max(codes), v), arg = name)
    }
  } else if (!is.null(d$treatments)) {
    codes <- match(as.character(x), d$treatments)
    if (anyNA(codes)) {
      abort(sprintf("%s holds names that are not treatments of the design: %s.",
                    column, paste0("\"", utils::head(unique(as.character(x)[is.na(codes)]), 5L),
                                   "\"", collapse = ", ")), arg = name)
    }
  } else {
    codes <- x
    if (!is.numeric(codes) || any(codes != round(codes)) ||
        any(codes < 1 | codes > v)) {
      abort(sprintf("%s must hold whole numbers from 1 to %d, the treatment codes.",
                    column, v), arg = name)
    }
  }
  if (length(d$r) > 1L && any(tabulate(codes, v) != d$r)) {
    abort(sprintf(paste("%s must hold each treatment as often as the",
                        "design's `r` gives."), column), arg = name)
  }
  if (any(tabulate(codes, v) != d$r)) {
    abort(sprintf("%s must hold each treatment %d times, once for each replicate.",
                  column, as.integer(d$r)), arg = name)
  }
  invisible(NULL)
}

# A count of items to show: a single non-negative number.
check_shown <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 0) {
    abort(sprintf("`%s` must be a single non-negative number.", name), arg = name)
  }
  x
}
