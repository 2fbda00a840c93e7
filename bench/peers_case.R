# One problem, one tool, in a process of its own (so that no tool's loaded
# code or memory affects another's time). Called by bench/peers.R:
#   Rscript bench/peers_case.R TOOL V R K LAYOUT SEED OUTFILE
# LAYOUT is TRUE (resolvable blocks of K plots), FALSE (plain blocks of K)
# or row_column (replicates of K rows x V / K columns). Writes the design
# found (treatment and block of every plot; for a row-column design its
# replicate, row and column) and the elapsed seconds of the design call
# alone to OUTFILE (an .rds).
args <- commandArgs(trailingOnly = TRUE)
tool <- args[[1L]]
v <- as.integer(args[[2L]])
r <- as.integer(args[[3L]])
k <- as.integer(args[[4L]])
row_column <- identical(args[[5L]], "row_column")
resolvable <- !row_column && as.logical(args[[5L]])
seed <- as.integer(args[[6L]])
out <- args[[7L]]
n <- v * r
b <- n %/% k
columns <- v %/% k

# Each tool's package is attached before the clock starts.
attach_tool <- function(pkg) {
  suppressPackageStartupMessages(library(pkg, character.only = TRUE))
}
if (tool != "Trellbix") attach_tool(tool) else attach_tool("Trellbix")
trt <- seq_len(v)

# A row-column design: the replicates, rows and columns of its plots as
# numbers, rows and columns within their replicate.
grid_of <- function(treatment, replicate, row, column) {
  replicate <- as.integer(factor(replicate))
  key <- function(x) as.integer(factor(paste(replicate, x)))
  list(treatment = as.integer(as.character(treatment)),
       replicate = replicate, row = key(row), column = key(column))
}

run <- if (row_column) switch(tool,
  Trellbix = function() {
    d <- tbx_row_column(v = v, r = r, rows = k, columns = columns)
    grid_of(d$plots$treatment, d$plots$replicate, d$plots$row,
            d$plots$column)
  },
  blocksdesign = function() {
    # Rows and columns nested in the replicates, as blocksdesign's help
    # lays out a row-and-column design: the plots of a replicate row by
    # row.
    replicate <- gl(r, v)
    row <- gl(r * k, columns)
    column <- factor(paste(replicate, rep(seq_len(columns), r * k)))
    blocks <- data.frame(Reps = replicate, Rows = row, Cols = column)
    d <- blocksdesign::design(treatments = factor(rep(seq_len(v), r)),
                              blocks = blocks, seed = seed)$Design
    grid_of(d$treatments, d$Reps, d$Rows, d$Cols)
  },
  stop("no row-column designs from ", tool)) else switch(tool,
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
