# Trellbix beside the packages a breeder would pick instead for designs of
# unequal replication, on the same fields:
#   augmented: 300 entries once and 6 checks once in each of 12 blocks
#     (372 plots): tbx_augmented(), FielDHub's RCBD_augmented(),
#     blocksdesign's design() with the blocks;
#   p-rep: 200 entries, 40 of them twice, and 4 checks 12 times each on a
#     field of 12 rows by 24 columns (288 plots): FielDHub's
#     partially_replicated(), blocksdesign's design() with rows and columns
#     crossed, tbx_blocks() with the rows as blocks, and tbx_prep() on the
#     rows and columns.
# Every design is measured by the package's own plot_variances(): the
# average variance of a difference between two entries and between an entry
# and a check, in units of the plot variance, from the information matrix
# with the blocking factors as fixed effects (the blocks; or the rows, and
# the rows and columns crossed where the design has both). Beside them the
# lower bound of any design with these replications, with the blocks (or
# rows) as blocks. Run by `make bench-peers`; not part of the tests. Every
# run is an R process of its own, so that no package's loaded code or
# memory affects another's time.
#
# A run on a machine of 2 cores under other load (3 seeds, defaults; the
# means; seconds elapsed, so only their ratios say much), the variances in
# plot variances with the rows and columns (or the blocks) fitted:
#   augmented (bound 2.0451 entry-entry, 1.2361 entry-check):
#     tbx_augmented  2.3066  1.2361   1.1 s
#     FielDHub       2.3066  1.2361   0.7 s
#     blocksdesign   2.3066  1.2361   5.5 s
#   every design with each check once in every block has the same
#   variances, so all three reach the same; tbx_augmented's second is mostly
#   the loading and checking of one search, FielDHub's a shuffle.
#   p-rep, 12 x 24 (bound with the rows as blocks 1.8352, 1.0423):
#     tbx_prep       2.5639  1.3740   see below  (2.5634 to 2.5644 by seed)
#     blocksdesign   2.5701  1.3780  78.9 s
#     FielDHub       3.0589  1.6682   7.6 s  (2.9065 to 3.3166)
#     tbx_blocks     2.9298  1.5847   1.2 s  (rows only as blocks)
#   tbx_prep is below the best peer on both variances in every seed.
#
# tbx_prep's time, measured side by side with its former search and with
# FielDHub in one run (2 cores at load 2.8; seconds elapsed of seeds 1, 2
# and 3, their mean; the variances entry-entry and entry-check, means):
#     tbx_prep, former   2.67 3.84 2.46  2.99 s  2.5631  1.3735
#       (3 searches with a stall limit of 10; 2.5638, 2.5631, 2.5624)
#     tbx_prep, now      0.44 0.87 0.78  0.70 s  2.5639  1.3740
#       (1 search with 15; 2.5644, 2.5634, 2.5639)
#     FielDHub           2.21 2.82 2.21  2.42 s  3.0589  1.6682
#   The search no longer prices (nor kicks with) swaps of two entries on
#   one plot each, which only trade names (31% of the pairs of this
#   field), reads the treatments' label lists inline, and makes one longer
#   search: 4.3 times as fast as before, in 29% of FielDHub's time, and
#   still below blocksdesign's 2.5701 in every seed. On an idle machine
#   the former search took 2.60 s of seed 1 (1.64 s of it in the engine).
#
# Environment: TRELLBIX_PEERS_LIB (the peers' library, where FielDHub and
# blocksdesign must be installed), TRELLBIX_PEERS_SEEDS (seeds of each
# case, 3), TRELLBIX_PEERS_TIMEOUT (seconds of one run, 900),
# TRELLBIX_UNEQUAL_CASES ("augmented,prep").
#
# Called as `Rscript bench/unequal_peers.R run TOOL CASE SEED OUTFILE` it
# makes one design and writes its plots and seconds to OUTFILE.
args <- commandArgs(trailingOnly = TRUE)

fields <- list(
  augmented = list(entries = 300L, checks = 6L, b = 12L),
  prep = list(single = 160L, double = 40L, checks = 4L, check_copies = 12L,
              rows = 12L, columns = 24L)
)

# The treatments of a field: entries first, then checks, with their
# replications.
replications <- function(case) {
  f <- fields[[case]]
  if (case == "augmented") {
    c(rep(1L, f$entries), rep(f$b, f$checks))
  } else {
    c(rep(1L, f$single), rep(2L, f$double), rep(f$check_copies, f$checks))
  }
}

if (length(args) && args[[1L]] == "run") {
  tool <- args[[2L]]
  case <- args[[3L]]
  seed <- as.integer(args[[4L]])
  out <- args[[5L]]
  f <- fields[[case]]
  r <- replications(case)
  v <- length(r)
  pkg <- if (tool %in% c("Trellbix", "Trellbix-prep")) "Trellbix" else tool
  suppressPackageStartupMessages(library(pkg, character.only = TRUE))
  # Each program's labels become codes 1 .. v in the order of the field's
  # replications: the labels planted least often first, the checks (planted
  # most often) last.
  coded <- function(label) {
    label <- as.character(label)
    copies <- table(label)
    levels <- names(copies)[order(as.vector(copies), names(copies))]
    as.integer(factor(label, levels = levels))
  }
  run <- switch(paste(tool, case),
    "Trellbix augmented" = function() {
      d <- tbx_augmented(entries = f$entries, checks = f$checks, b = f$b)
      list(treatment = as.integer(d$plots$treatment), block = d$plots$block)
    },
    "FielDHub augmented" = function() {
      book <- FielDHub::RCBD_augmented(lines = f$entries, checks = f$checks,
                                       b = f$b, seed = seed)$fieldBook
      list(treatment = coded(book$ENTRY), block = book$BLOCK)
    },
    "blocksdesign augmented" = function() {
      k <- (f$entries + f$checks * f$b) / f$b
      d <- blocksdesign::design(treatments = factor(rep(seq_len(v), r)),
                                blocks = data.frame(Blocks = gl(f$b, k)),
                                seed = seed)$Design
      list(treatment = as.integer(as.character(d$treatments)),
           block = as.integer(d$Blocks))
    },
    "Trellbix prep" = function() {
      d <- tbx_blocks(v = v, r = r, b = f$rows)
      # The rows are the blocks; a plot's place in its row is its column.
      list(treatment = as.integer(d$plots$treatment), row = d$plots$block,
           column = d$plots$position)
    },
    "Trellbix-prep prep" = function() {
      d <- tbx_prep(v, r, rows = f$rows, columns = f$columns)
      list(treatment = as.integer(d$plots$treatment), row = d$plots$row,
           column = d$plots$column)
    },
    "FielDHub prep" = function() {
      book <- FielDHub::partially_replicated(
        nrows = f$rows, ncols = f$columns,
        repGens = c(f$single, f$double, f$checks),
        repUnits = c(1L, 2L, f$check_copies), seed = seed)$fieldBook
      list(treatment = coded(book$ENTRY), row = book$ROW,
           column = book$COLUMN)
    },
    "blocksdesign prep" = function() {
      blocks <- data.frame(Rows = gl(f$rows, f$columns),
                           Cols = gl(f$columns, 1L, f$rows * f$columns))
      d <- blocksdesign::design(treatments = factor(rep(seq_len(v), r)),
                                blocks = blocks, seed = seed)$Design
      list(treatment = as.integer(as.character(d$treatments)),
           row = as.integer(d$Rows), column = as.integer(d$Cols))
    },
    stop("no ", case, " designs from ", tool))
  set.seed(seed)
  res <- tryCatch({
    seconds <- system.time(utils::capture.output(
      design <- suppressWarnings(run())))[["elapsed"]]
    c(design, seconds = seconds)
  }, error = function(e) list(error = conditionMessage(e)))
  saveRDS(res, out)
  quit(save = "no")
}

lib <- Sys.getenv("TRELLBIX_PEERS_LIB", file.path("build", "peers-lib"))
missing <- c("FielDHub", "blocksdesign")[!vapply(
  c("FielDHub", "blocksdesign"),
  function(p) nzchar(system.file(package = p, lib.loc = lib)), logical(1))]
if (length(missing)) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    repos <- c(CRAN = "https://cloud.r-project.org")
  }
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  install.packages(missing, lib = lib, repos = repos, quiet = TRUE)
}
lib_path <- normalizePath(lib)
own_lib <- Sys.getenv("R_LIBS")
timeout <- as.numeric(Sys.getenv("TRELLBIX_PEERS_TIMEOUT", "900"))
seeds <- seq_len(as.integer(Sys.getenv("TRELLBIX_PEERS_SEEDS", "3")))
cases <- strsplit(Sys.getenv("TRELLBIX_UNEQUAL_CASES", "augmented,prep"),
                  ",")[[1L]]
script <- "bench/unequal_peers.R"

run_case <- function(tool, case, seed) {
  out <- tempfile(fileext = ".rds")
  libs <- c(own_lib, lib_path)
  env <- sprintf("R_LIBS=%s", paste(libs[nzchar(libs)], collapse = ":"))
  system2("Rscript", c(script, "run", tool, case, seed, out), env = env,
          stdout = FALSE, stderr = FALSE, timeout = timeout)
  if (file.exists(out)) readRDS(out) else
    list(error = "no result: the run failed or timed out")
}

variances <- Trellbix:::plot_variances
bound <- Trellbix:::pair_variance_bound

# The plots must hold every treatment as often as the field asks.
valid <- function(res, r) {
  length(res$treatment) == sum(r) &&
    identical(tabulate(res$treatment, length(r)), as.integer(r))
}

tools <- list(augmented = c("Trellbix", "FielDHub", "blocksdesign"),
              prep = c("Trellbix", "Trellbix-prep", "FielDHub",
                       "blocksdesign"))
rows <- list()
for (case in cases) {
  r <- replications(case)
  v <- length(r)
  checks <- which(r == max(r))
  entries <- setdiff(seq_len(v), checks)
  f <- fields[[case]]
  b <- if (case == "augmented") f$b else f$rows
  sizes <- rep(sum(r) %/% b, b)
  lower <- c(entries = bound(r, sizes, entries),
             entry_check = bound(r, sizes, entries, checks))
  for (tool in tools[[case]]) {
    for (seed in seeds) {
      res <- run_case(tool, case, seed)
      row <- data.frame(case = case, package = tool, seed = seed,
                        seconds = NA_real_, plots = NA_integer_,
                        entry_entry = NA_real_, entry_check = NA_real_,
                        rows_entry_entry = NA_real_,
                        rows_entry_check = NA_real_,
                        bound_entry_entry = lower[["entries"]],
                        bound_entry_check = lower[["entry_check"]],
                        note = "")
      if (!is.null(res$error)) {
        row$note <- substr(res$error, 1, 40)
      } else if (!valid(res, r)) {
        row$seconds <- res$seconds
        row$note <- "not a design of this field"
      } else {
        row$seconds <- res$seconds
        row$plots <- length(res$treatment)
        # The blocks (or the rows) as fixed effects; with a column, the rows
        # and columns crossed, as the trial would be analysed.
        units <- if (is.null(res$row)) list(res$block) else
          list(res$row, res$column)
        full <- variances(res$treatment, units, v, checks)
        row$entry_entry <- full[["entries"]]
        row$entry_check <- full[["entry_check"]]
        if (!is.null(res$row)) {
          by_rows <- variances(res$treatment, list(res$row), v, checks)
          row$rows_entry_entry <- by_rows[["entries"]]
          row$rows_entry_check <- by_rows[["entry_check"]]
        }
      }
      rows[[length(rows) + 1L]] <- row
      print(row, row.names = FALSE, digits = 5)
    }
  }
}
table <- do.call(rbind, rows)

# One line per case and package: mean seconds and variances over the seeds.
summary_of <- function(x) {
  mean_of <- function(y) if (all(is.na(y))) NA_real_ else mean(y, na.rm = TRUE)
  data.frame(case = x$case[1L], package = x$package[1L],
             runs = sum(!is.na(x$entry_entry)),
             seconds = mean_of(x$seconds), plots = x$plots[1L],
             entry_entry = mean_of(x$entry_entry),
             entry_check = mean_of(x$entry_check),
             rows_entry_entry = mean_of(x$rows_entry_entry),
             rows_entry_check = mean_of(x$rows_entry_check),
             bound_entry_entry = x$bound_entry_entry[1L],
             bound_entry_check = x$bound_entry_check[1L],
             note = x$note[nzchar(x$note)][1L])
}
groups <- split(table, factor(paste(table$case, table$package),
                              levels = unique(paste(table$case,
                                                    table$package))))
cat("\nUnequal replication: mean variance of a difference (plot variances;",
    "rows_*: the rows alone as blocks), mean over seeds\n")
print(do.call(rbind, lapply(groups, summary_of)), row.names = FALSE,
      digits = 5)
