# Canonical efficiency factors from their definition, for any replication
# and any blocking: the eigenvalues of R^-1/2 C R^-1/2 with R the
# replications and C = X'X - X'Z (Z'Z)^- Z'X, X the treatment indicators of
# the plots and Z the indicators of the blocks (one unit) or of the rows and
# the columns (two units). The generalised inverse comes from an eigen
# decomposition of Z'Z; the zero of R^1/2 1 is dropped as the smallest
# eigenvalue, so a disconnected design shows further zeros.
definition_factors <- function(treatment, ...) {
  treatment <- as.character(treatment)
  X <- outer(treatment, sort(unique(treatment)), "==") * 1
  Z <- do.call(cbind, lapply(list(...), function(unit) {
    unit <- as.character(unit)
    outer(unit, unique(unit), "==") * 1
  }))
  ez <- eigen(crossprod(Z), symmetric = TRUE)
  keep <- ez$values > 1e-8 * max(ez$values)
  vectors <- ez$vectors[, keep, drop = FALSE]
  inverse <- vectors %*% (t(vectors) / ez$values[keep])
  zx <- crossprod(Z, X)
  C <- crossprod(X) - t(zx) %*% inverse %*% zx
  s <- 1 / sqrt(colSums(X))
  sort(eigen(C * outer(s, s), symmetric = TRUE, only.values = TRUE)$values)[-1L]
}

definition_efficiency <- function(treatment, ...) {
  e <- definition_factors(treatment, ...)
  if (min(e) < 1e-9) return(c(d_efficiency = NA_real_, a_efficiency = NA_real_))
  c(d_efficiency = exp(mean(log(e))), a_efficiency = 1 / mean(1 / e))
}

# The lines of a data frame in a random order.
shuffle_lines <- function(book) {
  out <- book[sample.int(nrow(book)), , drop = FALSE]
  rownames(out) <- NULL
  out
}
