# One task in Trellbix and in the packages a breeder would pick instead: a
# resolvable incomplete block design for 180 entries in 3 replicates of
# blocks of 6, laid out at two locations, and the field book with plot
# numbers running serpentine, field row and field column. Prints the lines
# of code each package needs, the first lines of its field book and the
# efficiencies of its design (each field book scored the same way). Run by
# hand, not by the tests:
#   R_LIBS=/work/peers-lib:build/lib Rscript bench/fieldbook_peers.R
# The peers are used through their documented functions only; a missing
# peer is reported and skipped.

# Each solution as the lines a user would write, run as they stand. Lines
# that are only comments or blank are not counted.
solutions <- list(
  Trellbix = '
library(Trellbix)
set.seed(7)
d <- tbx_resolvable(v = 180, r = 3, k = 6)
book <- tbx_fieldbook(d, locations = c("North", "South"))
',
  FielDHub = '
library(FielDHub)
design <- alpha_lattice(t = 180, k = 6, r = 3, l = 2, plotNumber = c(101, 1001),
                        locationNames = c("North", "South"), seed = 7)
book <- plot(design, l = 1, planter = "serpentine")$field_book
',
  agricolae = '
library(agricolae)
book <- NULL
for (location in c("North", "South")) {
  design <- design.alpha(1:180, k = 6, r = 3, serie = 2,
                         seed = match(location, c("North", "South")))
  fb <- zigzag(design)                       # serpentine plot numbers
  replicate <- as.integer(fb$replication)
  # A block per field row, the replicates side by side.
  fb$field_row <- as.integer(fb$block) - 30L * (replicate - 1L)
  fb$field_column <- as.integer(fb$cols) + 6L * (replicate - 1L)
  book <- rbind(book, cbind(location = location, fb))
}
'
)

# Where each package's field book keeps the entry, the block and the
# replicate, to score its first location.
columns <- list(
  Trellbix = c(location = "location", entry = "treatment", block = "block",
               replicate = "replicate"),
  FielDHub = c(location = "LOCATION", entry = "ENTRY", block = "IBLOCK",
               replicate = "REP"),
  agricolae = c(location = "location", entry = "1:180", block = "block",
                replicate = "replication")
)

code_lines <- function(code) {
  lines <- trimws(strsplit(code, "\n", fixed = TRUE)[[1L]])
  sum(nzchar(lines) & !startsWith(lines, "#"))
}

# D- and A-efficiency of the first location's design, from the eigenvalues
# of C / r on the treatment contrasts, C = r I - N K^-1 N'.
efficiency <- function(book, cols) {
  first <- book[[cols[["location"]]]] == book[[cols[["location"]]]][1L]
  entry <- as.integer(as.character(book[[cols[["entry"]]]][first]))
  block <- paste(book[[cols[["replicate"]]]][first],
                 book[[cols[["block"]]]][first])
  v <- max(entry)
  N <- table(factor(block), factor(entry, levels = seq_len(v)))
  N <- matrix(as.numeric(N), nrow = nrow(N))
  r <- length(entry) / v
  C <- r * diag(v) - t(N) %*% diag(1 / rowSums(N), nrow = nrow(N)) %*% N
  e <- sort(eigen(C / r, symmetric = TRUE, only.values = TRUE)$values)[-1L]
  c(d = exp(mean(log(e))), a = 1 / mean(1 / e))
}

for (tool in names(solutions)) {
  cat(sprintf("\n== %s: %d lines of code\n", tool, code_lines(solutions[[tool]])))
  if (!requireNamespace(tool, quietly = TRUE)) {
    cat("not installed; skipped\n")
    next
  }
  env <- new.env()
  grDevices::pdf(NULL)
  seconds <- system.time(utils::capture.output(suppressMessages(
    eval(parse(text = solutions[[tool]]), envir = env))))[["elapsed"]]
  grDevices::dev.off()
  book <- env$book
  e <- efficiency(book, columns[[tool]])
  cat(sprintf("%d lines in the field book, %.1f s; first location D %.4f, A %.4f\n",
              nrow(book), seconds, e[["d"]], e[["a"]]))
  print(utils::head(book, 4), row.names = FALSE)
}
bound <- Trellbix::tbx_bound(180, 3, 6)
cat(sprintf("\nBound for 180 entries, 3 replicates, blocks of 6: D %.4f, A %.4f\n",
            bound[["d_bound"]], bound[["a_bound"]]))
