#' Deprecated functions of Trellbix
#'
#' These functions still work, with a warning of class `"deprecatedWarning"`,
#' and will be removed in a later version.
#'
#' * `tbx_rows_columns()` is now [tbx_rows_within_columns()], whose name
#'   tells it apart from [tbx_row_column()] (a row-column design). It takes
#'   the same arguments and gives the same design from the same seed.
#'
#' @inheritParams tbx_rows_within_columns
#' @return What the function that replaces it returns.
#' @name Trellbix-deprecated
#' @keywords internal
NULL

#' @rdname Trellbix-deprecated
#' @export
tbx_rows_columns <- function(v, r, k = NULL, b = NULL, start = NULL,
                             searches = NULL, kicks = 2, stall_limit = 10,
                             time_limit = 60, max_evaluations = Inf,
                             control = tbx_control(), randomize = TRUE,
                             parallel = FALSE) {
  .Deprecated("tbx_rows_within_columns", package = "Trellbix")
  tbx_rows_within_columns(v = v, r = r, k = k, b = b, start = start,
                          searches = searches, kicks = kicks,
                          stall_limit = stall_limit, time_limit = time_limit,
                          max_evaluations = max_evaluations, control = control,
                          randomize = randomize, parallel = parallel)
}
