#' Score a block design
#'
#' Computes the D- and A-efficiency of a given design: the geometric and
#' harmonic means of its canonical efficiency factors, the eigenvalues of
#' C / r on the treatment contrasts, with C = rI - N K^-1 N'.
#'
#' A `tbx_design` carries its treatments, replicates and blocks, so
#' `tbx_score(d)` needs nothing else and scores the blocks the design has
#' (the rows of a rows-within-columns design);
#' `v`, `r`, `k` or `b` given with it must agree with it. Any other design is
#' a vector of treatments in layout order: replicate by replicate, block by
#' block, the blocks being runs of consecutive plots.
#'
#' @param design A `tbx_design`, or the treatments of the plots in layout
#'   order, each treatment `r` times: numbers 1 .. v, or names when `v` gives
#'   names.
#' @param v Number of treatments (at least 2), or a character vector of their
#'   names.
#' @param r Number of replicates.
#' @param k Plots per block; must divide `v`, so that the blocks nest in the
#'   replicates.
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
#' # A design found by a search scores what the search reported.
#' set.seed(1)
#' d <- tbx_resolvable(v = 12, r = 2, k = 4, searches = 2)
#' tbx_score(d)
#' d$efficiency
#' @export
tbx_score <- function(design, v = NULL, r = NULL, k = NULL, b = NULL) {
  if (inherits(design, "tbx_design")) {
    return(score_design(design, v, r, k, b))
  }
  if (is.null(v) || is.null(r)) {
    abort("Give `v` and `r` with a design that is not a tbx_design.")
  }
  trt <- check_treatments(v)
  r <- check_count(r, "r", 1L)
  n <- check_plots(trt$v, r)
  b <- blocks_from(k, b, n, trt$v, nested = FALSE)
  check_memory_need("score", trt$v, r, b)
  design <- check_start(design, trt$v, r, trt$names, name = "design")
  score_blocks(trt$v, r, b, design)
}

score_blocks <- function(v, r, b, design) {
  out <- with_native_conditions(
    .Call(`_Trellbix_score_blocks_cpp`, as.integer(v), as.integer(r),
          as.integer(b), as.integer(design)))
  c(d_efficiency = out[1L], a_efficiency = out[2L])
}

# Scores a tbx_design on its own blocks. The scoring routine takes blocks as
# runs of consecutive plots (the first n mod b one plot larger); the scores
# depend only on which treatments share a block, so the plots are put in
# block order first, which lets designs whose blocks are not runs (segmented
# layouts) be scored too.
score_design <- function(d, v, r, k, b) {
  check_design(d, "design")
  if (identical(d$layout, "row_column")) {
    abort(paste("`design` is a row-column design, which has no blocks to",
                "score: its joint efficiencies are `design$efficiency` and",
                "those of its rows alone `design$row_efficiency`."),
          arg = "design")
  }
  contradiction <- function(name, given, own) {
    abort(sprintf("`%s` = %s contradicts the design, which has %s.", name,
                  given, own), arg = name)
  }
  if (!is.null(v)) {
    # The number must agree; names, where both sides have them, too.
    trt <- check_treatments(v)
    if (trt$v != d$v) {
      contradiction("v", if (is.null(trt$names)) trt$v else
        sprintf("%d names", trt$v), sprintf("%d treatments", d$v))
    }
    if (!is.null(trt$names) && !is.null(d$treatments) &&
        !identical(trt$names, d$treatments)) {
      abort("`v` names other treatments than the design, or in another order.",
            arg = "v")
    }
  }
  if (!is.null(r) && !identical(check_count(r, "r", 1L), as.integer(d$r))) {
    contradiction("r", r, sprintf("%d replicates", d$r))
  }
  sizes <- tabulate(d$plots$block, d$b)
  if (!is.null(k)) {
    k <- check_count(k, "k", 1L)
    if (any(sizes != k)) {
      contradiction("k", k, if (length(unique(sizes)) == 1L)
        sprintf("blocks of %d plots", sizes[1L]) else
          sprintf("blocks of %d to %d plots", min(sizes), max(sizes)))
    }
  }
  if (!is.null(b) && !identical(check_count(b, "b", 1L), as.integer(d$b))) {
    contradiction("b", b, sprintf("%d blocks", d$b))
  }
  if (!has_design(d)) {
    abort("`design` holds no design: its search found none.", arg = "design")
  }
  n <- nrow(d$plots)
  runs <- rep(n %/% d$b, d$b) + (seq_len(d$b) <= n %% d$b)
  if (!identical(as.integer(sort(sizes, decreasing = TRUE)), as.integer(runs))) {
    abort("`design` has blocks whose sizes differ by more than one, which cannot be scored.",
          arg = "design")
  }
  # Larger blocks first, as the routine lays them out.
  block_rank <- order(-sizes, seq_len(d$b))
  position <- order(match(d$plots$block, block_rank), d$plots$plot)
  codes <- as.integer(d$plots$treatment)[position]
  score_blocks(d$v, d$r, d$b, codes)
}
