# tbx_score() on field books: those of other packages, scored beside the
# efficiencies those packages report, and large Trellbix field books in a
# shuffled order, timed. Not part of the tests. The peers come from
# TRELLBIX_PEERS_LIB (default build/peers-lib); a missing one is skipped.
#   R_LIBS=build/lib TRELLBIX_PEERS_LIB=/work/peers-lib Rscript bench/score_books.R
library(Trellbix)
lib <- Sys.getenv("TRELLBIX_PEERS_LIB", file.path("build", "peers-lib"))
has <- function(p) requireNamespace(p, lib.loc = lib, quietly = TRUE)
line <- function(what, score, reported) {
  cat(sprintf("%-36s D %.6f  A %.6f   reported %s\n", what, score[[1]],
              score[[2]], reported))
}

if (has("agricolae")) {
  # agricolae prints an "efficiency factor" beside its designs. For the
  # triple lattice it is the A-efficiency; for the alpha design it is the
  # upper bound of the A-efficiency (tbx_bound(20, 2, 4) gives 0.703704),
  # not that of the design it returns, which an eigen decomposition of its
  # field book puts at 0.676960.
  alpha <- agricolae::design.alpha(trt = 1:20, k = 4, r = 2, seed = 3)
  line("agricolae alpha, 20 in blocks of 4",
       tbx_score(alpha$book, treatment = "1:20", replicate = "replication"),
       sprintf("A %.6f", alpha$statistics$Efficiency))
  lattice <- agricolae::design.lattice(trt = 1:9, r = 3, seed = 3)
  line("agricolae triple lattice 3 x 3",
       tbx_score(lattice$book, treatment = "trt", replicate = "r"),
       "A 0.727273")
  rcbd <- agricolae::design.rcbd(1:5, 3, seed = 1)
  line("agricolae complete blocks",
       tbx_score(rcbd$book, treatment = "1:5", replicate = NULL), "A 1")
}

if (has("blocksdesign")) {
  set.seed(1)
  nested <- blocksdesign::blocks(treatments = 12, replicates = 3,
                                 blocks = list(3, 3))
  model <- nested$Blocks_model
  line("blocksdesign 12 x 3, 9 blocks",
       tbx_score(nested$Design, treatment = "treatments", block = "Level_2"),
       sprintf("D %.6f  A %.6f", model[2, "D-Efficiency"],
               model[2, "A-Efficiency"]))
}

time_score <- function(what, book, ...) {
  book <- book[sample.int(nrow(book)), ]
  t <- system.time(score <- tbx_score(book, ...))[["elapsed"]]
  cat(sprintf("%-36s D %.6f  A %.6f   %.2f s\n", what, score[[1]],
              score[[2]], t))
}
set.seed(2)
d <- tbx_resolvable(v = 1000, r = 3, k = 10, searches = 1, time_limit = 20)
time_score("resolvable 1000 x 3, compiled", tbx_fieldbook(d))
# One extra plot for every tenth entry: unequal replication, in R.
book <- tbx_fieldbook(d)
extra <- book[book$replicate == 1 & book$treatment %% 10 == 0, ]
extra$replicate <- 4
extra$block <- rep(seq_len(10), length.out = nrow(extra))
time_score("1000 entries, unequal replication", rbind(book, extra))
rc <- tbx_row_column(v = 400, r = 3, rows = 20, columns = 20, searches = 1,
                     time_limit = 20)
time_score("row-column 400 x 3 (20 x 20 grids)", tbx_fieldbook(rc))
