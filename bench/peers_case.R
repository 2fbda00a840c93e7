# One problem, one tool, in a process of its own (so that no tool's loaded
# code or memory affects another's time). Called by bench/peers.R:
#   Rscript bench/peers_case.R TOOL V R K RESOLVABLE SEED OUTFILE
# Writes the design found (treatment and block of every plot) and the
# elapsed seconds of the design call alone to OUTFILE (an .rds).
args <- commandArgs(trailingOnly = TRUE)
tool <- args[[1L]]
v <- as.integer(args[[2L]])
r <- as.integer(args[[3L]])
k <- as.integer(args[[4L]])
resolvable <- as.logical(args[[5L]])
seed <- as.integer(args[[6L]])
out <- args[[7L]]
n <- v * r
b <- n %/% k

# Each tool's package is attached before the clock starts.
attach_tool <- function(pkg) {
  suppressPackageStartupMessages(library(pkg, character.only = TRUE))
}
if (tool != "Trellbix") attach_tool(tool) else attach_tool("Trellbix")
trt <- seq_len(v)

run <- switch(tool,
  Trellbix = function() {
    d <- if (resolvable) {
      tbx_resolvable(v = v, r = r, k = k)
    } else {
      tbx_blocks(v = v, r = r, k = k)
    }
    list(treatment = as.integer(d$plots$treatment),
         block = as.integer(factor(paste(d$plots$replicate, d$plots$block))))
  },
  blocksdesign = function() {
    blocks <- if (resolvable) {
      data.frame(Reps = gl(r, v), Blocks = gl(b, k))
    } else {
      data.frame(Blocks = gl(b, k))
    }
    d <- blocksdesign::design(treatments = factor(rep(seq_len(v), r)),
                              blocks = blocks)$Design
    list(treatment = as.integer(as.character(d$treatments)),
         block = as.integer(factor(d$Blocks)))
  },
  AlgDesign = function() {
    if (resolvable) stop("no resolvable designs")
    cand <- data.frame(trt = factor(rep(seq_len(v), r)))
    d <- AlgDesign::optBlock(~ ., withinData = cand, blocksizes = rep(k, b))
    blocks <- d$Blocks
    list(treatment = as.integer(as.character(unlist(lapply(blocks,
                                                           `[[`, "trt")))),
         block = rep(seq_along(blocks), vapply(blocks, nrow, 1L)))
  },
  agricolae = function() {
    if (resolvable) {
      d <- agricolae::design.alpha(trt = trt, k = k, r = r,
                                   seed = seed)$book
      if (is.null(d)) stop("no alpha design of this size")
      list(treatment = as.integer(as.character(d$trt)),
           block = as.integer(factor(paste(d$replication, d$block))))
    } else {
      d <- agricolae::design.bib(trt = trt, k = k, r = r,
                                 seed = seed)$book
      if (is.null(d)) stop("no design of this size")
      list(treatment = as.integer(as.character(d$trt)),
           block = as.integer(factor(d$block)))
    }
  },
  stop("unknown tool ", tool))

set.seed(seed)
res <- tryCatch({
  seconds <- system.time(found <- suppressWarnings(capture.output(
    design <- run())))[["elapsed"]]
  c(design, seconds = seconds)
}, error = function(e) list(error = conditionMessage(e)))
saveRDS(res, out)
