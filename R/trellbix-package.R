#' Trellbix: efficient block designs for field experiments
#'
#' Trellbix assigns v treatments, each replicated r times, to the plots of a
#' field layout so that the treatment information is as large as possible by
#' the D-criterion, and reports the D- and A-efficiency of the result.
#'
#' The search functions share their arguments and their result:
#' * [tbx_blocks()]: plain blocks.
#' * [tbx_resolvable()]: blocks nested in complete replicates.
#' * [tbx_rows_columns()]: rows within the columns of each replicate.
#' * [tbx_segmented()]: blocks whose plots fall into fixed segments.
#' * [tbx_row_column()]: every replicate a grid of rows and columns.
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
#' @keywords internal
#' @useDynLib Trellbix, .registration = TRUE
"_PACKAGE"
