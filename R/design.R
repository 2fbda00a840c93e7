#' Designs found by Trellbix
#'
#' Every search function returns an object of class `tbx_design`: a list with
#' \describe{
#'   \item{`plots`}{a data frame with one row per plot: `plot`, `replicate`
#'     (resolvable layouts), `block`, `column` or `segment` where the layout
#'     has them, and `treatment`.}
#'   \item{`efficiency`}{named D- and A-efficiency of the treatment design
#'     (`NA` when no design was found).}
#'   \item{`log_det`}{log-determinant of the regularised block information
#'     matrix, the criterion that the search maximises.}
#'   \item{`search`}{the search record: `stop_reason` (code) and `stop`
#'     (words), `evaluations`, `searches_done`, `refreshes`, `drift_events`,
#'     `repairs`, `even_repairs`, `work`, `work_capped`, `debug_max_error` and
#'     `treatment_form`.}
#'   \item{`layout`, `v`, `r`, `b`}{the problem.}
#' }
#' Stop reasons: 1 an evaluation or work cap was reached (`work_capped` tells
#' which), 2 the searches ran to their end, 3 the time limit was reached, 4 no
#' design was found.
#'
#' A row-column design ([tbx_row_column()]) has `row` and `column` in
#' `plots`, the joint efficiencies in `efficiency` and further elements
#' (`row_efficiency`, `row_floor`, `start_efficiency`, `stages`, `record`,
#' `rows`, `columns`); its print method shows each replicate as a grid.
#'
#' @name tbx_design
#' @param x,object A `tbx_design`.
#' @param max_blocks Most blocks to print.
#' @param ... Ignored, except `max_replicates` for a row-column design: the
#'   most replicates to print as grids (default 6).
#' @examples
#' set.seed(2)
#' d <- tbx_blocks(v = 6, r = 2, k = 3, searches = 2)
#' print(d)
#' summary(d)
#' head(as.data.frame(d))
NULL

stop_words <- function(code, work_capped) {
  switch(as.character(code),
         "1" = if (isTRUE(work_capped)) "work cap reached" else
           "evaluation cap reached",
         "2" = "search completed",
         "3" = "time limit reached",
         "4" = "no design found",
         "unknown")
}

layout_title <- c(plain = "Block design",
                  resolvable = "Resolvable block design",
                  rows_columns = "Rows within columns",
                  segmented = "Segmented block design")

new_tbx_design <- function(res, layout, v, r, b, column = NULL,
                           segment = NULL) {
  n <- length(res$blocks)
  plots <- data.frame(plot = seq_len(n))
  if (layout %in% c("resolvable", "rows_columns")) {
    plots$replicate <- rep(seq_len(r), each = v)
  }
  plots$block <- res$blocks
  if (!is.null(column)) plots$column <- as.integer(column)
  if (!is.null(segment)) plots$segment <- as.integer(segment)
  plots$treatment <- res$treatments
  search <- res[c("stop_reason", "evaluations", "searches_done", "refreshes",
                  "drift_events", "repairs", "even_repairs", "work",
                  "work_capped", "debug_max_error", "treatment_form")]
  search <- c(search["stop_reason"],
              list(stop = stop_words(res$stop_reason, res$work_capped)),
              search[-1L])
  structure(
    list(plots = plots,
         efficiency = c(d_efficiency = res$d_efficiency,
                        a_efficiency = res$a_efficiency),
         log_det = res$log_det,
         search = search,
         layout = layout, v = v, r = r, b = b),
    class = "tbx_design")
}

#' @rdname tbx_design
#' @export
print.tbx_design <- function(x, max_blocks = 20, ...) {
  if (identical(x$layout, "row_column")) return(print_row_column(x, ...))
  sizes <- tabulate(x$plots$block, x$b)
  size_text <- if (length(unique(sizes)) == 1L) {
    sprintf("%d blocks of %d", x$b, sizes[1L])
  } else {
    sprintf("%d blocks of %d to %d", x$b, min(sizes), max(sizes))
  }
  cat(sprintf("%s: %d treatments, %d replicates, %s\n",
              layout_title[[x$layout]], x$v, x$r, size_text))
  cat(sprintf("D-efficiency %s, A-efficiency %s (%s)\n",
              format_eff(x$efficiency[[1L]]), format_eff(x$efficiency[[2L]]),
              x$search$stop))
  if (all(is.na(x$plots$treatment))) {
    cat("No design.\n")
    return(invisible(x))
  }
  cat("\n")
  cat(block_lines(x, max_blocks), sep = "\n")
  if (x$b > max_blocks) {
    cat(sprintf("... %d more blocks\n", x$b - max_blocks))
  }
  invisible(x)
}

format_eff <- function(e) if (is.na(e)) "NA" else formatC(e, digits = 4, format = "f")

# The treatments of each block, one line per block.
block_lines <- function(x, max_blocks) {
  shown <- seq_len(min(x$b, max_blocks))
  rows <- split(x$plots$treatment, factor(x$plots$block, levels = seq_len(x$b)))
  width <- max(nchar(x$v))
  label <- paste("Block", shown)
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
  structure(list(layout = object$layout, v = object$v, r = object$r,
                 b = object$b, efficiency = object$efficiency,
                 log_det = object$log_det, search = object$search,
                 row_efficiency = object$row_efficiency,
                 row_floor = object$row_floor, stages = object$stages,
                 rows = object$rows, columns = object$columns),
            class = "summary.tbx_design")
}

#' @export
print.summary.tbx_design <- function(x, ...) {
  if (identical(x$layout, "row_column")) return(print_row_column_summary(x))
  cat(sprintf("%s: v = %d, r = %d, b = %d\n", layout_title[[x$layout]],
              x$v, x$r, x$b))
  cat(sprintf("D-efficiency: %s\nA-efficiency: %s\nlog det:      %s\n",
              format_eff(x$efficiency[[1L]]), format_eff(x$efficiency[[2L]]),
              format(x$log_det, digits = 10)))
  s <- x$search
  cat(sprintf("Search: %s (stop reason %d), %d searches, %s evaluations, work %s\n",
              s$stop, s$stop_reason, s$searches_done,
              format(s$evaluations, big.mark = ",", scientific = FALSE),
              format(s$work, big.mark = ",", scientific = FALSE)))
  cat(sprintf("Refreshes %s, drift events %s, connectivity repairs %s, even repairs %d\n",
              s$refreshes, s$drift_events, s$repairs, s$even_repairs))
  if (!is.na(s$debug_max_error)) {
    cat(sprintf("Largest relative error of an update: %.3g\n",
                s$debug_max_error))
  }
  invisible(x)
}

#' @rdname tbx_design
#' @export
as.data.frame.tbx_design <- function(x, ...) x$plots
