#' Trellbix: efficient block designs for field experiments
#'
#' Trellbix assigns v treatments, each replicated r times, to the plots of a
#' field layout so that the treatment information is as large as possible by
#' the D-criterion, and reports the D- and A-efficiency of the result.
#'
#' The search functions share their arguments and their result:
#' * [tbx_blocks()]: plain blocks.
#' * [tbx_resolvable()]: blocks nested in complete replicates.
#' * [tbx_rows_within_columns()]: rows within columns, each replicate a grid
#'   whose rows are the blocks and whose columns are a second resolvable
#'   blocking, searched first.
#' * [tbx_segmented()]: blocks whose plots fall into fixed segments.
#' * [tbx_row_column()]: a row-column design, every replicate a grid whose
#'   rows and columns are adjusted for jointly.
#'
#' The blocks are given the same way everywhere: `k`, the plots of a block,
#' or `b`, the number of blocks in all. Treatments are numbered 1 .. v, or
#' named when `v` is a vector of names. The settings that tune the engine
#' rather than the problem go into [tbx_control()].
#'
#' Each search returns a [tbx_design]. [tbx_score()] scores a given design;
#' [tbx_stream()] and [tbx_uniforms()] give reproducible random numbers for
#' simulations.
#'
#' A search that runs longer than about two seconds shows a progress bar in
#' interactive sessions: the searches done of those asked, the best
#' D-efficiency of the finished searches and the time elapsed. It is drawn by
#' cli (its `cli.progress_show_after` option sets the two seconds) at the
#' engine's interrupt check-ins only, so it costs no measurable time and
#' never changes a result. `options(tbx.progress = FALSE)`, or
#' `tbx_control(progress = FALSE)`, turns it off; it is always off when R is
#' not interactive, so scripts and tests print nothing.
#' `options(tbx.progress = "always")` shows it even then (for testing).
#'
#' @keywords internal
#' @importFrom cli cli_progress_bar
#' @useDynLib Trellbix, .registration = TRUE
"_PACKAGE"
