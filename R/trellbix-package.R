#' Trellbix: efficient block designs for field experiments
#'
#' Trellbix assigns v treatments, each replicated r times, to the plots of a
#' field layout so that the treatment information is as large as possible by
#' the D-criterion, and reports the D- and A-efficiency of the result.
#'
#' The search functions share their arguments and their result:
#' \itemize{
#'   \item [tbx_blocks()]: plain blocks.
#'   \item [tbx_resolvable()]: blocks nested in complete replicates.
#'   \item [tbx_rows_columns()]: rows within the columns of each replicate.
#'   \item [tbx_segmented()]: blocks whose plots fall into fixed segments.
#'   \item [tbx_row_column()]: every replicate a grid of rows and columns.
#' }
#' Each returns a `tbx_design` (see [tbx_design]). [tbx_score()] scores a
#' given resolvable design; [tbx_stream()] and [tbx_uniforms()] give
#' reproducible random numbers for simulations.
#'
#' @keywords internal
#' @useDynLib Trellbix, .registration = TRUE
"_PACKAGE"
