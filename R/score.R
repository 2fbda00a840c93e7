#' Score a resolvable block design
#'
#' Computes the D- and A-efficiency of a given resolvable design: the
#' geometric and harmonic means of its canonical efficiency factors, the
#' eigenvalues of C / r on the treatment contrasts, with C = rI - N K^-1 N'.
#'
#' @param design Treatments (1 .. v) of the plots in layout order: replicate
#'   by replicate, block by block, each treatment `r` times; or a
#'   `tbx_design`.
#' @param v Number of treatments (at least 2).
#' @param r Number of replicates.
#' @param k Plots per block; must divide `v`.
#' @param b Total number of blocks over all replicates, instead of `k`. Blocks
#'   are runs of consecutive plots, the first `v * r %% b` of them one plot
#'   larger.
#' @return A named numeric vector: `d_efficiency` and `a_efficiency`, both
#'   `NA` when the design is disconnected.
#' @examples
#' # Two replicates of four treatments in blocks of two.
#' tbx_score(c(1, 2, 3, 4, 1, 3, 2, 4), v = 4, r = 2, k = 2)
#' # The same two blocks in both replicates: disconnected.
#' tbx_score(c(1, 2, 3, 4, 1, 2, 3, 4), v = 4, r = 2, k = 2)
#' @export
tbx_score <- function(design, v, r, k = NULL, b = NULL) {
  v <- check_count(v, "v", 2L)
  r <- check_count(r, "r", 1L)
  n <- check_plots(v, r)
  b <- blocks_from(k, b, n, v)
  design <- check_start_named(design, v, r, "design")
  out <- .Call(`_Trellbix_resolvable_score_cpp`, v, r, b, design)
  c(d_efficiency = out[1L], a_efficiency = out[2L])
}

check_start_named <- function(x, v, r, name) {
  tryCatch(check_start(x, v, r), error = function(e) {
    abort(sub("`start`", paste0("`", name, "`"), conditionMessage(e),
              fixed = TRUE))
  })
}
