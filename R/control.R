#' Engine settings of the design searches
#'
#' `tbx_control()` gathers the settings that tune how the search engine works
#' rather than which design problem it solves, as [stats::glm.control()] does
#' for [stats::glm()]. Every search function takes one as its `control`
#' argument; the defaults suit ordinary use.
#'
#' @param work_cap Cap on the work of the search, in the units reported as
#'   `work` in the search record (`Inf` for none). Unlike `time_limit`, a
#'   search stopped by the work cap is reproducible.
#' @param check_interval Exchanges between checks of the rounding error that
#'   the incremental updates accumulate; the engine shortens the interval when
#'   a check finds drift.
#' @param evaluation_cost Work units charged for each evaluated exchange, on
#'   top of the work of the matrix updates.
#' @param strict If `TRUE`, a step that would pass `work_cap` is refused
#'   before it is made, so the reported work never exceeds the cap; otherwise
#'   the step is made and the search stops after it.
#' @param debug If `TRUE`, every applied exchange is checked against a fresh
#'   computation and the largest relative error is reported as
#'   `debug_max_error` in the search record. Slow.
#' @param treatment_form If `TRUE`, the information is computed through the
#'   treatment-side matrix where there are fewer treatments than blocks and
#'   the blocks have equal sizes, which is cheaper for designs with many small
#'   blocks. The result is the same to rounding. Plain block designs
#'   ([tbx_blocks()]) never use it.
#' @param variant Advanced: the variant code of the search of a row-column
#'   design ([tbx_row_column()]), which selects how it safeguards the rows-only
#'   efficiency: 2 tests every new best design against the row floors instead
#'   of confirming single swaps, 3 turns checkpoints off, 4 takes a checkpoint
#'   after every row-changing swap, 5 and 6 are testing aids (a perturbation
#'   before every drift check, a refresh after every accepted swap); 0 (and 1)
#'   is the default behaviour. A whole number from 0 to 6. The block searches
#'   ignore it.
#' @param sweep How the exchange search of a resolvable (and a rows within
#'   columns or segmented) design scans its pairs of plots: `"full"` sweeps
#'   every pair until none improves the design, then makes `kicks` random
#'   exchanges and sweeps again until `stall_limit` cycles bring nothing
#'   better; `"focused"` makes one descent, in which every accepted exchange
#'   is followed by the pairs that involve the two blocks it changed, and a
#'   sweep over every pair serves only to confirm the local optimum
#'   (`kicks` and `stall_limit` do not apply). The focused descent is many
#'   times quicker on large trials and ends within about 1e-4 of the full
#'   search's efficiencies there. `"auto"` (the default) focuses resolvable
#'   designs of more than 2000 plots and sweeps fully below; plain block
#'   designs are searched as before whatever the setting.
#' @param progress If `FALSE`, no progress bar is shown. If `TRUE` (the
#'   default), a search that runs longer than about two seconds shows one in
#'   interactive sessions, unless `options(tbx.progress = FALSE)` is set: the
#'   searches done of those asked, the best D-efficiency of the finished
#'   searches (from the searches' running criterion; the returned design is
#'   measured afresh) and the time elapsed. The bar never changes a result.
#' @param keep_on_interrupt If `TRUE`, a user interrupt (Ctrl-C, Esc) ends
#'   the search as its time limit would: the best design found so far is
#'   measured and returned, its search record says `"interrupted"`, and a
#'   warning of class `trellbix_interrupt` (and `trellbix_budget_warning`)
#'   says that it was interrupted and that the design does not follow from
#'   the seed. A call made of stages (a construction and the searches beside
#'   it, the columns and then the rows, the rows and then the row-column
#'   search) ends with the stage interrupted. If `FALSE` (the default), an
#'   interrupt stops the call as it stops any R function, and the design
#'   found so far is lost. With `parallel = TRUE`, only the tasks that run
#'   in this session see the interrupt.
#' @return An object of class `tbx_control`: a list of the validated settings.
#' @seealso [tbx_blocks()], [tbx_resolvable()], [tbx_rows_within_columns()],
#'   [tbx_segmented()], [tbx_row_column()]
#' @examples
#' tbx_control(work_cap = 1e6, strict = TRUE)
#' set.seed(4)
#' d <- tbx_resolvable(v = 30, r = 3, k = 5,
#'                     control = tbx_control(work_cap = 2e5, strict = TRUE))
#' d$search[c("stop", "work")]
#' @export
tbx_control <- function(work_cap = Inf, check_interval = 50,
                        evaluation_cost = 1, strict = FALSE, debug = FALSE,
                        treatment_form = FALSE, variant = 0L,
                        progress = TRUE, keep_on_interrupt = FALSE,
                        sweep = "auto") {
  if (!is.numeric(evaluation_cost) || length(evaluation_cost) != 1L ||
      !is.finite(evaluation_cost) || evaluation_cost < 0) {
    abort("`evaluation_cost` must be a single non-negative number.",
          arg = "evaluation_cost")
  }
  structure(
    list(work_cap = check_limit(work_cap, "work_cap"),
         check_interval = check_count(check_interval, "check_interval", 1L),
         evaluation_cost = as.double(evaluation_cost),
         strict = check_flag(strict, "strict"),
         debug = check_flag(debug, "debug"),
         treatment_form = check_flag(treatment_form, "treatment_form"),
         variant = check_count(variant, "variant", 0L, 6L),
         progress = check_flag(progress, "progress"),
         keep_on_interrupt = check_flag(keep_on_interrupt,
                                        "keep_on_interrupt"),
         sweep = check_sweep(sweep)),
    class = "tbx_control")
}

#' @export
print.tbx_control <- function(x, ...) {
  cat("<tbx_control>\n")
  values <- vapply(unclass(x), function(value) format(value), character(1))
  cat(paste0("  ", sprintf("%-15s", names(values)), " ", values),
      sep = "\n")
  invisible(x)
}

# "auto", or one of the sweeps of engine_sweeps by name.
check_sweep <- function(sweep) {
  if (!is.character(sweep) || length(sweep) != 1L || is.na(sweep) ||
      !sweep %in% c("auto", names(engine_sweeps))) {
    abort("`sweep` must be \"auto\", \"full\" or \"focused\".", arg = "sweep")
  }
  sweep
}

# The `control` argument of a search: a tbx_control, or a plain list of its
# settings (as glm() accepts). Both go through tbx_control() again, so a
# control edited after it was made (`ctl$variant <- 99`) is refused with the
# sentence tbx_control() would give: its checks are the one home of every
# setting's rule.
check_control <- function(control) {
  if (!is.list(control)) {
    abort("`control` must be made by tbx_control() or be a list of its arguments.",
          arg = "control")
  }
  control <- unclass(control)
  unknown <- setdiff(names(control), names(formals(tbx_control)))
  if ((length(control) && is.null(names(control))) ||
      any(!nzchar(names(control))) || length(unknown)) {
    abort(sprintf("`control` holds settings that tbx_control() does not know: %s.",
                  paste(if (length(unknown)) unknown else "(unnamed)",
                        collapse = ", ")), arg = "control")
  }
  do.call(tbx_control, control)
}
