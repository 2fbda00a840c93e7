# Trellbix beside the packages a user would pick instead, on the same
# problems: seconds, and the A- and D-efficiency of each design from one
# common computation (eigenvalues of C / r on the contrasts, below), with the
# upper bound for designs of that size. Run by `make bench-peers`; not part
# of the tests. The peers are installed from the R package registry into a
# private library when missing; every case runs in an R process of its own.
lib <- Sys.getenv("TRELLBIX_PEERS_LIB", file.path("build", "peers-lib"))
peers <- c("AlgDesign", "blocksdesign", "agricolae")
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
missing <- peers[!vapply(peers, function(p) {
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
rows <- list()
for (i in seq_along(cases)) {
  cs <- cases[[i]]
  bound <- Trellbix::tbx_bound(cs$v, cs$r, cs$k, resolvable = cs$resolvable)
  for (tool in c("Trellbix", peers)) {
    out <- tempfile(fileext = ".rds")
    env <- sprintf("R_LIBS=%s", paste(c(own_lib, lib_path)[nzchar(c(own_lib, lib_path))],
                                      collapse = ":"))
    status <- system2("Rscript", c("bench/peers_case.R", tool, cs$v, cs$r, cs$k,
                                   cs$resolvable, 2026L, out),
                      env = env, stdout = FALSE, stderr = FALSE,
                      timeout = timeout)
    res <- if (file.exists(out)) readRDS(out) else list(error = "timed out")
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
