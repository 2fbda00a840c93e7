#' Designs found by Trellbix
#'
#' Every search function returns an object of class `tbx_design`: a list with
#' \describe{
#'   \item{`plots`}{a data frame with one row per plot: `plot`, `replicate`
#'     (resolvable layouts), `block`, `position` (the plot's place in its
#'     block, once laid out for the field), `column` or `segment` where the
#'     layout has them, and `treatment` (numbers 1 .. v, or a factor of the
#'     names when the treatments have names). Laid out by [tbx_randomize()],
#'     the rows are in field order and `write.csv(as.data.frame(d))` writes
#'     the field book.}
#'   \item{`efficiency`}{named D- and A-efficiency of the treatment design
#'     (`NA` when no design was found).}
#'   \item{`bound`}{the upper bound of each efficiency for a design of this
#'     size (see [tbx_bound()]), `NA` where none applies: unequal block sizes
#'     and segmented blocks. Rows within columns take the bound of their rows
#'     as resolvable blocks.}
#'   \item{`pair_variance`}{designs whose treatments have replications of
#'     their own only (`r` a vector): the average variance of the estimated
#'     difference between two treatments, over all pairs, in units of the
#'     plot variance (from the generalised inverse of the treatment
#'     information matrix C = R - N' K^-1 N; `NA` for a design too large to
#'     take it in seconds).
#'     Their `efficiency` holds the geometric (D) and harmonic (A) means of
#'     the canonical efficiency factors, the eigenvalues of
#'     R^-1/2 C R^-1/2 on the treatment contrasts, and `bound` is `NA`.}
#'   \item{`pair_variance_bound`}{beside `pair_variance`: the least average
#'     variance that any block design with these replications and block
#'     sizes can have (`NA` when no design of the size is connected). It is
#'     at least the mean of \eqn{1/r_i + 1/r_j} over the pairs, the variance
#'     without blocks. With E the canonical efficiency factors, no more than
#'     `b - 1` of them below 1 and their sum at most what the block sizes
#'     allow, the bound is the least average variance such factors give
#'     (for equal replication and all pairs, the trace bound
#'     \eqn{2 / (r E)} that a balanced incomplete block design reaches).
#'     The bound of the blocks holds for rows and columns too, taking the
#'     rows as the blocks. A design at its bound is optimal for this
#'     criterion; the gap is the most a better design could gain.
#'     [tbx_augmented()] reports the bounds of its two variances in
#'     `entry_variance_bound`.}
#'   \item{`column_efficiency`, `column_bound`}{rows within columns only:
#'     the D- and A-efficiency of the columns, each column of each replicate
#'     taken as a block, and their upper bound as resolvable blocks of that
#'     size. `efficiency` and `bound` are those of the rows.}
#'   \item{`randomized`}{`TRUE` when the plots were laid out at random for
#'     the field, `FALSE` when they are in the engine's order.}
#'   \item{`log_det`}{log-determinant of the regularised block information
#'     matrix, the criterion that the search maximises.}
#'   \item{`search`}{the search record: `stop_reason` (code) and `stop`
#'     (words), `evaluations`, `searches_done`, `refreshes`, `drift_events`,
#'     `repairs`, `even_repairs`, `work`, `work_capped`, `debug_max_error`,
#'     `treatment_form`, `constructed` (`TRUE` when the design is a classical
#'     construction that reaches the upper bound and was returned without a
#'     search), `construction` (the construction built for the call, such as
#'     `"square lattice"`, or `NA`) and `from_construction` (`TRUE` when the
#'     design kept is that construction or was found by the search started
#'     from it). For rows within columns searched without a start, the record
#'     counts the column stage and the row searches together, and
#'     `construction` and `from_construction` describe the columns.}
#'   \item{`layout`, `v`, `r`, `b`}{the problem: the layout's name
#'     (`"plain"`, `"resolvable"`, `"rows_within_columns"`, `"segmented"` or
#'     `"row_column"`), the number of treatments, replicates (one per
#'     treatment when they differ) and blocks.}
#'   \item{`treatments`}{the treatment names, or `NULL` when the treatments
#'     are numbered.}
#'   \item{`field`}{once [tbx_field()] laid the design on the field: the
#'     field book of every location and the shape of the field.}
#' }
#' Stop reasons: 1 an evaluation or work cap was reached (`work_capped` tells
#' which), 2 the searches ran to their end, 3 the time limit was reached, 4 no
#' design was found, 5 the design was constructed (no search was needed).
#'
#' `print()` shows the efficiencies beside their bounds, how the search
#' ended in words and the blocks; `summary()` adds what the efficiencies
#' mean, the search record, each figure with a sentence saying what it counts
#' (and the stop code in parentheses, to look up above), and the concurrence
#' distribution: how many pairs of treatments meet in 0, 1, 2, ... blocks
#' (for rows within columns, in rows and in columns, each within its
#' replicate). `plot()` draws the field ([plot.tbx_design()]).
#'
#' An efficiency is the variance of a difference between two treatments in
#' a design of complete blocks with the same plots and plot variance,
#' divided by that in this design, as if the blocks removed none of the
#' plot variance: 1 for a design that loses nothing to its blocks. The
#' A-efficiency averages the variances over all pairs of treatments, the
#' D-efficiency is its geometric analogue. The bound is the most any design
#' of the size can reach, so the gap to it is the most a better design could
#' gain.
#'
#' `format()` gives a one-line description, `print()` adds the treatments of
#' every block, `summary()` the search record; `as.data.frame()` returns the
#' plots.
#'
#' A row-column design ([tbx_row_column()]) has `row` and `column` in
#' `plots`, the joint efficiencies in `efficiency` and further elements
#' (`row_efficiency`, `row_floor`, `start_efficiency`, `stages`, `record`,
#' `rows`, `columns`); its print method shows each replicate as a grid.
#'
#' @name tbx_design
#' @param x,object A `tbx_design`.
#' @param max_blocks Most blocks to print.
#' @param row.names `NULL` or a character vector of row names, one per plot.
#' @param optional Accepted for compatibility with [as.data.frame()]; the
#'   column names are always the syntactic names above.
#' @param ... Ignored, except for a design of rows and columns:
#'   `max_replicates`, the most replicates to print as grids (default 6),
#'   and `max_rows`, the most rows of each grid (default 20); a grid shows
#'   as many columns as the console's width (`getOption("width")`) holds,
#'   and a last line counts the rows and columns left out.
#' @examples
#' set.seed(2)
#' d <- tbx_blocks(v = 6, r = 2, k = 3, searches = 2)
#' format(d)
#' print(d)
#' summary(d)
#' head(as.data.frame(d))
NULL

# What each layout is called wherever a design is shown: the first line of
# print() and summary(), and the title of plot().
layout_title <- c(plain = "Block design",
                  resolvable = "Resolvable block design",
                  rows_within_columns = "Rows within columns",
                  segmented = "Segmented block design",
                  row_column = "Row-column design")

# The title of a design's layout; a layout the table does not know (a
# design made by hand) is shown by its name.
title_of <- function(layout) {
  if (layout %in% names(layout_title)) layout_title[[layout]] else layout
}

# A search whose time limit ran out before it had a design to return: a
# plain search has no construction or start of the user's to fall back on,
# rows within columns and segmented blocks search from a start that a design
# must be measured to replace, and at large b the one inversion that measures
# a design, of order b, alone takes longer than the limit. A result of NAs
# would only fail later, so the call stops here and says what time would do
# (measure_seconds()): a search measures at least its start and its result.
# `unit` names the blocks as the layout calls them ("row" for rows within
# columns).
refuse_unmeasured <- function(result, b, unit = "block") {
  if (!is_stop(result$stop_reason, "time_limit") ||
      !all(is.na(result$treatments))) {
    return(invisible(NULL))
  }
  measure <- measure_seconds(b)
  took <- if (measure < 0.1) "under 0.1 s" else
    sprintf("about %s s", format(signif(measure, 2)))
  enough <- signif(max(1, 3 * measure), 1)
  remedy <- if (unit == "row") "longer rows" else "larger blocks"
  abort(sprintf(paste("No design could be measured within `time_limit`:",
                      "measuring one design of %d %ss inverts a matrix",
                      "of order %d (%s on an idle current processor), and",
                      "a search measures at least its start and its result.",
                      "Give a longer `time_limit` (on an idle machine %s s",
                      "or more), or use %s."),
                as.integer(b), unit, as.integer(b), took, format(enough),
                remedy),
        arg = "time_limit")
}

# The layouts whose search, out of time before it measured a design, stops
# with refuse_unmeasured(). A resolvable search returns its construction
# where one exists, and otherwise says with its warning that it holds none.
refused_unmeasured <- c("plain", "rows_within_columns", "segmented")

# A tbx_design from the native driver's result list `result`. `column` and
# `segment` (1-based, one per plot) are kept where the layout has them;
# `treatments` are the names of treatments 1 .. v, or NULL. A design of
# unequal replication gets its variances (variance_figures()), those of
# entries and checks too where `checks` gives the checks' codes.
new_tbx_design <- function(result, layout, v, r, b, column = NULL,
                           segment = NULL, treatments = NULL,
                           checks = integer()) {
  if (layout %in% refused_unmeasured) {
    refuse_unmeasured(result, b,
                      unit = if (layout == "rows_within_columns") "row" else
                        "block")
  }
  warn_time_limit(result)
  warn_interrupted(result)
  warn_cap(result, c(result$d_efficiency, result$a_efficiency))
  n <- length(result$blocks)
  plots <- data.frame(plot = seq_len(n))
  if (layout %in% c("resolvable", "rows_within_columns")) {
    plots$replicate <- rep(seq_len(r), each = v)
  }
  plots$block <- result$blocks
  if (!is.null(column)) plots$column <- as.integer(column)
  if (!is.null(segment)) plots$segment <- as.integer(segment)
  plots$treatment <- if (is.null(treatments)) result$treatments else
    factor(treatments[result$treatments], levels = treatments)
  search <- result[c("stop_reason", "evaluations", "searches_done",
                     "refreshes", "drift_events", "repairs", "even_repairs",
                     "work", "work_capped", "debug_max_error",
                     "treatment_form")]
  search <- c(search["stop_reason"],
              list(stop = stop_words(result$stop_reason,
                                     result$work_capped,
                                     default_budget =
                                       isTRUE(result$default_budget))),
              search[-1L],
              list(constructed = isTRUE(result$constructed),
                   construction = if (is.null(result$construction))
                     NA_character_ else result$construction,
                   from_construction = isTRUE(result$from_construction),
                   default_budget = isTRUE(result$default_budget)))
  d <- list(plots = plots,
            efficiency = c(d_efficiency = result$d_efficiency,
                           a_efficiency = result$a_efficiency),
            log_det = result$log_det,
            search = search,
            layout = layout, v = v, r = r, b = b,
            treatments = treatments)
  if (length(r) > 1L) {
    figures <- variance_figures(result$treatments, list(result$blocks), v, r,
                                block_runs(sum(r), b), checks)
    d[names(figures)] <- figures
  }
  structure(d, class = "tbx_design")
}

format_eff <- function(e) if (is.na(e)) "NA" else formatC(e, digits = 4, format = "f")

# "Block design: 7 treatments, 3 replicates, 7 blocks of 3"
design_header <- function(x) {
  sizes <- tabulate(x$plots$block, x$b)
  unit <- block_unit(x)
  size_text <- if (length(unique(sizes)) == 1L) {
    sprintf("%d %ss of %d", x$b, unit, sizes[1L])
  } else {
    sprintf("%d %ss of %d to %d", x$b, unit, min(sizes), max(sizes))
  }
  sprintf("%s: %d %streatments, %s, %s",
          title_of(x$layout), x$v,
          if (is.null(x$treatments)) "" else "named ", replicates_text(x$r),
          size_text)
}

# "3 replicates", or with replications of their own "1 to 4 replicates
# (36 plots)".
replicates_text <- function(r) {
  if (length(r) == 1L) return(sprintf("%d replicates", as.integer(r)))
  sprintf("%d to %d replicates (%.0f plots)", as.integer(min(r)),
          as.integer(max(r)), sum(as.double(r)))
}

#' @rdname tbx_design
#' @export
format.tbx_design <- function(x, ...) {
  check_design(x, "x")
  header <- if (identical(x$layout, "row_column")) {
    paste0(row_column_header(x), "; joint")
  } else {
    design_header(x)
  }
  sprintf("%s; D-efficiency %s, A-efficiency %s", header,
          format_eff(x$efficiency[[1L]]), format_eff(x$efficiency[[2L]]))
}

#' @rdname tbx_design
#' @export
print.tbx_design <- function(x, max_blocks = 20, ...) {
  check_design(x, "x")
  if (identical(x$layout, "row_column")) return(print_row_column(x, ...))
  check_shown(max_blocks, "max_blocks")
  max_blocks <- as.integer(min(floor(max_blocks), x$b))
  cat(design_header(x), "\n", sep = "")
  bound <- bound_text(bound_of(x))
  cat(sprintf("%sD-efficiency %s (%s), A-efficiency %s (%s)\n",
              if (x$layout == "rows_within_columns") "Rows:    " else "",
              format_eff(x$efficiency[[1L]]), bound[[1L]],
              format_eff(x$efficiency[[2L]]), bound[[2L]]))
  if (x$layout == "rows_within_columns") {
    columns <- column_figures(x)
    cat(sprintf("Columns: D-efficiency %s (%s), A-efficiency %s (%s)\n",
                format_eff(columns$efficiency[[1L]]), columns$bound[[1L]],
                format_eff(columns$efficiency[[2L]]), columns$bound[[2L]]))
  }
  variances <- variance_lines(x)
  if (length(variances)) cat(variances, sep = "\n")
  cat(stop_line(x), "\n", sep = "")
  if (has_field(x)) cat(field_line(x), "\n", sep = "")
  if (all(is.na(x$plots$treatment))) {
    cat("No design.\n")
    return(invisible(x))
  }
  if (max_blocks > 0L) {
    cat("\n")
    cat(block_lines(x, max_blocks), sep = "\n")
  }
  if (x$b > max_blocks) {
    left <- x$b - max_blocks
    cat(sprintf("... %d more %s%s\n", left, block_unit(x),
                if (left == 1L) "" else "s"))
  }
  invisible(x)
}

# The average variances of a difference of a design with replications of
# its own, each beside its lower bound: over all pairs of treatments, and
# for an augmented design between two entries and between an entry and a
# check. None for other designs.
variance_lines <- function(x) {
  if (is.null(x$pair_variance)) return(character())
  figure <- function(value, bound) {
    sprintf("%s (%s)", format_eff(value),
            if (is.null(bound) || is.na(bound)) "no bound" else
              paste("bound", format_eff(bound)))
  }
  lines <- sprintf("Mean variance of a difference: %s",
                   figure(x$pair_variance, x$pair_variance_bound))
  if (!is.null(x$entry_variance)) {
    bound <- x$entry_variance_bound
    lines <- c(lines, sprintf("  entry vs entry %s, entry vs check %s",
                              figure(x$entry_variance[["entries"]],
                                     bound[["entries"]]),
                              figure(x$entry_variance[["entry_check"]],
                                     bound[["entry_check"]])))
  }
  lines
}

# The columns' efficiencies and bound texts of a rows-within-columns design;
# designs made before they were recorded get them when shown.
column_figures <- function(x) {
  efficiency <- if (is.null(x$column_efficiency)) column_efficiency(x) else
    x$column_efficiency
  bound <- if (is.null(x$column_bound)) column_bound(x) else x$column_bound
  list(efficiency = efficiency, bound = bound_text(bound))
}

# How the search ended and in which order the plots come, as a sentence:
# "Search completed; laid out at random for the field."
stop_line <- function(x) {
  stop_text <- x$search$stop
  built <- x$search$construction
  if (!is.null(built) && !is.na(built) && x$layout %in% c("plain", "resolvable")) {
    article <- if (grepl("^[aeiou]", built)) "an" else "a"
    if (isTRUE(x$search$constructed)) {
      stop_text <- sprintf("constructed as %s %s", article, built)
    } else if (isTRUE(x$search$from_construction)) {
      stop_text <- sprintf(if (is_stop(x$search$stop_reason, "completed"))
        "%s from %s %s" else "%s in the search from %s %s",
        stop_text, article, built)
    }
  }
  stop_text <- paste0(toupper(substr(stop_text, 1L, 1L)),
                      substring(stop_text, 2L))
  # A search that found nothing has no plots to order: print() says so
  # on the next line.
  if (!has_design(x)) return(paste0(stop_text, "."))
  sprintf("%s; %s.", stop_text,
          if (isTRUE(x$randomized)) "laid out at random for the field" else
            "not randomized: the plots are in the order the search left them")
}

# What a block is called: the rows of a rows-within-columns layout.
block_unit <- function(x) if (x$layout == "rows_within_columns") "row" else "block"

# Designs made before bounds were recorded get theirs when shown.
bound_of <- function(x) if (is.null(x$bound)) design_bound(x) else x$bound

# "bound 0.7778", or "no bound" where none applies.
bound_text <- function(bound) {
  ifelse(is.na(bound), "no bound",
         paste("bound", vapply(bound, format_eff, character(1))))
}

# The treatments of each block, one line per block.
block_lines <- function(x, max_blocks) {
  shown <- seq_len(min(x$b, max_blocks))
  labels <- as.character(x$plots$treatment)
  rows <- split(labels, factor(x$plots$block, levels = seq_len(x$b)))
  width <- max(nchar(labels))
  label <- paste(if (block_unit(x) == "row") "Row" else "Block", shown)
  if ("replicate" %in% names(x$plots)) {
    first <- match(shown, x$plots$block)
    label <- paste0(label, " (rep ", x$plots$replicate[first], ")")
  }
  label <- formatC(label, width = -max(nchar(label)))
  vapply(seq_along(shown), function(i) {
    paste(label[i], paste(formatC(rows[[shown[i]]], width = width), collapse = " "))
  }, character(1))
}

#' @rdname tbx_design
#' @export
summary.tbx_design <- function(object, ...) {
  out <- structure(list(layout = object$layout, v = object$v, r = object$r,
                 b = object$b, treatments = object$treatments,
                 efficiency = object$efficiency,
                 log_det = object$log_det, search = object$search,
                 bound = bound_of(object),
                 randomized = isTRUE(object$randomized),
                 concurrence = design_concurrence(object),
                 column_figures = if (object$layout == "rows_within_columns")
                   column_figures(object),
                 row_efficiency = object$row_efficiency,
                 row_bound = object$row_bound,
                 row_floor = object$row_floor, stages = object$stages,
                 rows = object$rows, columns = object$columns,
                 variances = variance_lines(object)),
            class = "summary.tbx_design")
  # A p-rep field in blocks of whole columns says so.
  if (!is.null(object$blocks)) {
    out$blocks <- object$blocks
    out$block_clashes <- object$block_clashes
  }
  out
}

#' @export
print.summary.tbx_design <- function(x, ...) {
  if (identical(x$layout, "row_column")) return(print_row_column_summary(x))
  cat(sprintf("%s: v = %d, r = %s, b = %d\n", title_of(x$layout),
              x$v, if (length(x$r) == 1L) as.character(x$r) else
                paste0(min(x$r), "..", max(x$r)), x$b))
  if (!is.null(x$treatments)) {
    shown <- x$treatments[seq_len(min(8L, length(x$treatments)))]
    cat(sprintf("Treatments: %s%s\n", paste(shown, collapse = ", "),
                if (length(x$treatments) > 8L) ", ..." else ""))
  }
  bound <- bound_text(x$bound)
  cat(sprintf("D-efficiency: %s (%s)\nA-efficiency: %s (%s)\nlog det:      %s (the criterion the search raises)\n",
              format_eff(x$efficiency[[1L]]), bound[[1L]],
              format_eff(x$efficiency[[2L]]), bound[[2L]],
              format(x$log_det, digits = 10)))
  if (!is.null(x$column_figures)) {
    cat(sprintf("Columns:      D-efficiency %s (%s), A-efficiency %s (%s)\n",
                format_eff(x$column_figures$efficiency[[1L]]),
                x$column_figures$bound[[1L]],
                format_eff(x$column_figures$efficiency[[2L]]),
                x$column_figures$bound[[2L]]))
  }
  cat(efficiency_note(), sep = "\n")
  if (length(x$variances)) {
    cat(x$variances, sep = "\n")
    cat(explained("Variance", paste(
      "of the estimated difference between two treatments, in units of the",
      "plot variance, with the blocks as fixed effects, averaged over the",
      "pairs; no design of this size can go below the bound")), sep = "\n")
  }
  s <- x$search
  cat(search_lines(s, found = length(x$concurrence) > 0L), sep = "\n")
  if (!is.null(s$construction) && !is.na(s$construction)) {
    whose <- if (identical(x$layout, "rows_within_columns")) " (of the columns)" else ""
    cat(sprintf("Construction%s: %s; %s\n", whose, s$construction,
                if (isTRUE(s$constructed)) "returned without a search" else
                  if (isTRUE(s$from_construction)) "the design kept came from it"
                else "a search from a random start did better"))
  }
  if (identical(x$layout, "rows_within_columns")) {
    cat(explained("Counts below", paste("the search of the columns and the",
                                        "searches of the rows within them,",
                                        "added up")), sep = "\n")
  }
  counts <- c(
    count_line("Searches", s$searches_done, "run, each from a start of its own"),
    count_line("Evaluations", s$evaluations,
               "candidate swaps of two plots' treatments scored"),
    work_line(s$work),
    refresh_lines(s$refreshes, s$drift_events),
    count_line("Repairs", s$repairs,
               paste("swaps made to connect a disconnected start, one in",
                     "which some pairs of treatments could not be compared")))
  if (identical(x$layout, "plain")) {
    counts <- c(counts, if (isTRUE(s$even_repairs < 0L)) {
      explained("Even repairs", paste("cut short by the time limit; the swaps",
                                      "made before it were kept"))
    } else {
      count_line("Even repairs", s$even_repairs,
                 paste("swaps at the end that spread each treatment as",
                       "evenly as possible over the blocks"))
    })
  }
  cat(counts, sep = "\n")
  if (!is.na(s$debug_max_error)) {
    cat(sprintf("Largest relative error of an update: %.3g\n",
                s$debug_max_error))
  }
  cat(paste0(concurrence_lines(x$concurrence), "\n"), sep = "")
  invisible(x)
}

# What the efficiencies mean, said once in every summary.
efficiency_note <- function() {
  explained("Efficiency", paste(
    "the variance of a difference between two treatments in a design of",
    "complete blocks with the same plot variance, divided by that in this",
    "design (A: averaged over the pairs; D: its geometric analogue); no",
    "design of this size can exceed the bound"))
}

# "Label: text" wrapped to the width of the console, the lines after the
# first indented, for the sentences of summary().
explained <- function(label, text) {
  strwrap(paste0(label, ": ", text), width = max(40L, getOption("width") - 2L),
          exdent = 2L)
}

# A counter of the search record with what it counts: "Evaluations:
# 11,712 candidate swaps of two plots' treatments scored".
count_line <- function(label, count, what) {
  explained(label, paste(format(count, big.mark = ",", scientific = FALSE),
                         what))
}

# How a search ended: its words, its code (to look up in the help of
# tbx_design), what it means and, when a budget ended it, what it left.
search_lines <- function(s, found, row_column = FALSE) {
  meaning <- stop_meaning(s$stop_reason, row_column)
  if (isTRUE(s$default_budget)) {
    meaning <- paste("the default budget for a trial of this size ended the",
                     "search, at the same point on every run, so the design",
                     "follows from the seed (max_evaluations = Inf searches",
                     "to the end)")
  }
  if (!is.na(meaning) && is_budget_stop(s$stop_reason)) {
    meaning <- paste0(meaning, if (found) "; the best design found so far was kept"
                      else "; no design had been found yet")
  }
  explained("Search", sprintf("%s (stop reason %d)%s", s$stop, s$stop_reason,
                              if (is.na(meaning)) "" else
                                paste0(": ", meaning)))
}

# The figure stands alone on its line, so that the explanation wraps the
# same way whatever its number of digits.
work_line <- function(work) {
  c(sprintf("Work: %s units", format(work, big.mark = ",", scientific = FALSE)),
    strwrap(paste("the engine's count of the arithmetic it did; unlike time",
                  "it is the same on every machine and every run, and",
                  "tbx_control(work_cap = ) bounds it"),
            width = max(40L, getOption("width") - 2L), indent = 2L,
            exdent = 2L))
}

refresh_lines <- function(refreshes, drift_events) {
  c(count_line("Refreshes", refreshes, paste(
      "recomputations of the information from the design itself, which",
      "keep the rounding of the step-by-step updates in check")),
    count_line("Drift events", drift_events, paste(
      "checks that found that rounding beyond its tolerance; each called",
      "for a refresh and more frequent checks")))
}

#' @rdname tbx_design
#' @export
as.data.frame.tbx_design <- function(x, row.names = NULL, optional = FALSE,
                                     ...) {
  check_design(x, "x")
  plots <- x$plots
  if (!is.null(row.names)) {
    if (length(row.names) != nrow(plots) || anyNA(row.names) ||
        anyDuplicated(row.names)) {
      abort(sprintf("`row.names` must hold %d distinct names, one per plot.",
                    nrow(plots)), arg = "row.names")
    }
    row.names(plots) <- as.character(row.names)
  }
  plots
}
