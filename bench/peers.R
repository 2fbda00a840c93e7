# Trellbix beside the packages a user would pick instead, on the same
# problems: seconds, and the A- and D-efficiency of each design from one
# common computation (eigenvalues of C / r on the contrasts, below), with the
# upper bound for designs of that size. Two tables: block designs, and
# row-column designs (every replicate a complete grid, rows and columns
# nested in it) against blocksdesign's row-and-column designs, several seeds
# each. Run by `make bench-peers`; not part of the tests. The peers are
# installed from the R package registry into a private library when
# missing; every case runs in an R process of its own.
#
# Environment: TRELLBIX_PEERS_LIB (the peers' library),
# TRELLBIX_PEERS_TABLES ("blocks,row_column", the tables to make),
# TRELLBIX_PEERS_CASES and TRELLBIX_PEERS_RC_CASES (numbers of the cases of
# each table), TRELLBIX_PEERS_SEEDS (seeds of each row-column case, 5),
# TRELLBIX_PEERS_RC_TOOLS ("Trellbix,blocksdesign", the row-column tools),
# TRELLBIX_PEERS_TIMEOUT (seconds of one run of one tool, 900).
lib <- Sys.getenv("TRELLBIX_PEERS_LIB", file.path("build", "peers-lib"))
tables <- strsplit(Sys.getenv("TRELLBIX_PEERS_TABLES", "blocks,row_column"),
                   ",")[[1L]]
peers <- c("AlgDesign", "blocksdesign", "agricolae")
needed <- unique(c(if ("blocks" %in% tables) peers,
                   if ("row_column" %in% tables) "blocksdesign"))
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
missing <- needed[!vapply(needed, function(p) {
  nzchar(system.file(package = p, lib.loc = lib))
}, logical(1))]
if (length(missing) > 0L) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    repos <- c(CRAN = "https://cloud.r-project.org")
  }
  install.packages(missing, lib = lib, repos = repos, quiet = TRUE)
}

cases <- list(
  list(v = 7, r = 3, k = 3, resolvable = FALSE),
  list(v = 13, r = 4, k = 4, resolvable = FALSE),
  list(v = 30, r = 4, k = 6, resolvable = FALSE),
  list(v = 50, r = 3, k = 5, resolvable = FALSE),
  list(v = 64, r = 4, k = 8, resolvable = TRUE),
  list(v = 100, r = 3, k = 10, resolvable = TRUE),
  list(v = 150, r = 2, k = 10, resolvable = TRUE),
  list(v = 500, r = 3, k = 20, resolvable = TRUE),
  list(v = 1000, r = 2, k = 20, resolvable = TRUE)
)
only <- Sys.getenv("TRELLBIX_PEERS_CASES")
if (nzchar(only)) cases <- cases[as.integer(strsplit(only, ",")[[1L]])]
timeout <- as.numeric(Sys.getenv("TRELLBIX_PEERS_TIMEOUT", "900"))

efficiency <- function(treatment, block, v) {
  N <- table(factor(block), factor(treatment, levels = seq_len(v)))
  N <- matrix(as.numeric(N), nrow = nrow(N))
  r <- length(treatment) / v
  C <- r * diag(v) - t(N) %*% diag(1 / rowSums(N), nrow = nrow(N)) %*% N
  e <- sort(eigen(C / r, symmetric = TRUE, only.values = TRUE)$values)[-1L]
  if (min(e) < 1e-9) return(c(d = 0, a = 0))
  c(d = exp(mean(log(e))), a = 1 / mean(1 / e))
}

valid <- function(res, cs) {
  n <- cs$v * cs$r
  length(res$treatment) == n && length(res$block) == n &&
    all(tabulate(res$treatment, cs$v) == cs$r) &&
    all(table(res$block) == cs$k)
}

lib_path <- normalizePath(lib)
own_lib <- Sys.getenv("R_LIBS")
run_case <- function(args) {
  out <- tempfile(fileext = ".rds")
  env <- sprintf("R_LIBS=%s", paste(c(own_lib, lib_path)[nzchar(c(own_lib, lib_path))],
                                    collapse = ":"))
  system2("Rscript", c("bench/peers_case.R", args, out), env = env,
          stdout = FALSE, stderr = FALSE, timeout = timeout)
  if (file.exists(out)) readRDS(out) else list(error = "timed out")
}

if ("blocks" %in% tables) {
  rows <- list()
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    bound <- Trellbix::tbx_bound(cs$v, cs$r, cs$k, resolvable = cs$resolvable)
    for (tool in c("Trellbix", peers)) {
      res <- run_case(c(tool, cs$v, cs$r, cs$k, cs$resolvable, 2026L))
      row <- data.frame(problem = sprintf("%s v=%d r=%d k=%d",
                                          if (cs$resolvable) "res" else "blk",
                                          cs$v, cs$r, cs$k),
                        tool = tool, seconds = NA_real_, D = NA_real_,
                        A = NA_real_, D_bound = bound[["d_bound"]],
                        A_bound = bound[["a_bound"]], note = "")
      if (!is.null(res$error)) {
        row$note <- substr(res$error, 1, 40)
      } else if (!valid(res, cs)) {
        row$seconds <- res$seconds
        row$note <- "not a valid design of this size"
      } else {
        e <- efficiency(res$treatment, res$block, cs$v)
        row$seconds <- res$seconds
        row$D <- e[["d"]]
        row$A <- e[["a"]]
      }
      rows[[length(rows) + 1L]] <- row
      print(row, row.names = FALSE, digits = 4)
    }
}
table <- do.call(rbind, rows)
cat("\n")
print(table, row.names = FALSE, digits = 6)
}

# Row-column designs: v treatments in r replicates of a rows x columns grid.
rc_cases <- list(c(9, 2, 3, 3), c(16, 2, 4, 4), c(16, 3, 4, 4), c(25, 3, 5, 5),
                 c(30, 2, 5, 6), c(48, 3, 6, 8), c(100, 2, 10, 10),
                 c(120, 3, 10, 12), c(200, 2, 10, 20), c(400, 2, 20, 20))
only <- Sys.getenv("TRELLBIX_PEERS_RC_CASES")
if (nzchar(only)) rc_cases <- rc_cases[as.integer(strsplit(only, ",")[[1L]])]
seeds <- seq_len(as.integer(Sys.getenv("TRELLBIX_PEERS_SEEDS", "5")))
rc_tools <- strsplit(Sys.getenv("TRELLBIX_PEERS_RC_TOOLS",
                                "Trellbix,blocksdesign"), ",")[[1L]]

# Joint efficiency factors of a row-column design: the eigenvalues of
# C / r, C = X'(I - P)X with X the treatment indicators and P the projection
# on the row and column indicators, less the zero of the mean; one common
# computation for every tool. 0 when C has another zero eigenvalue.
joint_efficiency <- function(treatment, row, column, v) {
  r <- length(treatment) / v
  x <- outer(treatment, seq_len(v), "==") * 1
  blocks <- cbind(outer(row, unique(row), "==") * 1,
                  outer(column, unique(column), "==") * 1)
  residual <- qr.resid(qr(blocks), x)
  e <- sort(eigen(crossprod(residual) / r, symmetric = TRUE,
                  only.values = TRUE)$values)[-1L]
  if (min(e) < 1e-9) return(c(d = 0, a = 0))
  c(d = exp(mean(log(e))), a = 1 / mean(1 / e))
}

# A design of every plot's treatment, replicate, row and column (rows and
# columns numbered within their replicate) that holds each treatment once
# in every replicate, on complete grids of the size asked.
valid_grid <- function(res, v, r, rows, columns) {
  n <- v * r
  ok <- all(lengths(res[c("treatment", "replicate", "row", "column")]) == n)
  ok && all(table(res$replicate, res$treatment) == 1) &&
    all(table(res$row) == columns) && all(table(res$column) == rows) &&
    length(unique(paste(res$replicate, res$row))) == rows * r &&
    length(unique(paste(res$replicate, res$column))) == columns * r &&
    !anyDuplicated(paste(res$row, res$column))
}

if ("row_column" %in% tables) {
  rc_rows <- list()
  for (cs in rc_cases) {
    v <- cs[1]; r <- cs[2]; rows <- cs[3]; columns <- cs[4]
    bound <- Trellbix::tbx_row_column_bound(v, r, rows, columns)
    for (tool in rc_tools) {
      for (seed in seeds) {
        res <- run_case(c(tool, v, r, rows, "row_column", seed))
        row <- data.frame(problem = sprintf("v=%d r=%d %dx%d", v, r, rows,
                                            columns),
                          tool = tool, seed = seed, seconds = NA_real_,
                          D = NA_real_, A = NA_real_,
                          D_bound = bound[["d_bound"]],
                          A_bound = bound[["a_bound"]], note = "")
        if (!is.null(res$error)) {
          row$note <- substr(res$error, 1, 40)
        } else if (!valid_grid(res, v, r, rows, columns)) {
          row$seconds <- res$seconds
          row$note <- "not a valid design of this size"
        } else {
          e <- joint_efficiency(res$treatment,
                                paste(res$replicate, res$row),
                                paste(res$replicate, res$column), v)
          row$seconds <- res$seconds
          row$D <- e[["d"]]
          row$A <- e[["a"]]
        }
        rc_rows[[length(rc_rows) + 1L]] <- row
        print(row, row.names = FALSE, digits = 4)
      }
    }
  }
  rc <- do.call(rbind, rc_rows)
  # One line per problem and tool: the best and the median over the seeds,
  # the median seconds.
  summary_of <- function(x) {
    data.frame(problem = x$problem[1L], tool = x$tool[1L],
               seeds = sum(!is.na(x$A)),
               D_best = max(x$D, na.rm = TRUE),
               A_best = max(x$A, na.rm = TRUE),
               D_median = stats::median(x$D, na.rm = TRUE),
               A_median = stats::median(x$A, na.rm = TRUE),
               D_bound = x$D_bound[1L], A_bound = x$A_bound[1L],
               seconds = stats::median(x$seconds, na.rm = TRUE))
  }
  groups <- split(rc, factor(paste(rc$problem, rc$tool),
                             levels = unique(paste(rc$problem, rc$tool))))
  cat("\nRow-column designs (joint efficiency; best and median over seeds)\n")
  print(suppressWarnings(do.call(rbind, lapply(groups, summary_of))),
        row.names = FALSE, digits = 5)
}
