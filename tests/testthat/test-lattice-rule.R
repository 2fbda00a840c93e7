# The plain engine starts its first search from a square lattice of its own
# where its rule allows; R leaves those problems to it and writes the rule
# again (engine_builds_lattice()). The two must agree, and where they do, R's
# own construction must be a lattice of the same kind.

# TRUE when the blocks of the plots form a square lattice of v = K^2
# treatments: r classes of K disjoint blocks of K plots, each class holding
# every treatment once, blocks of different classes sharing one treatment.
is_square_lattice <- function(treatment, block, v, r) {
  K <- round(sqrt(v))
  if (K * K != v) return(FALSE)
  N <- table(factor(block), factor(treatment, levels = seq_len(v)))
  N <- matrix(as.numeric(N), nrow = nrow(N))
  if (nrow(N) != r * K || any(rowSums(N) != K) || any(N > 1)) return(FALSE)
  shared <- N %*% t(N)
  if (any(shared[row(shared) != col(shared)] > 1)) return(FALSE)
  # Blocks that share nothing are of one class.
  classes <- unique(lapply(seq_len(nrow(N)), function(i) {
    which(shared[i, ] == 0 | seq_len(nrow(N)) == i)
  }))
  length(classes) == r && sum(lengths(classes)) == nrow(N) &&
    all(vapply(classes, function(cl) all(colSums(N[cl, , drop = FALSE]) == 1),
               logical(1)))
}

test_that("the lattice checker tells lattices from other designs", {
  # The 3 x 3 grid: rows, columns and one diagonal class.
  x <- rep(0:2, each = 3)
  y <- rep(0:2, times = 3)
  lattice <- unlist(lapply(list(x, y, (x + y) %% 3), order))
  expect_true(is_square_lattice(lattice, rep(1:9, each = 3), 9, 3))
  # Swapping two plots of different blocks breaks it.
  broken <- lattice
  broken[c(1, 4)] <- broken[c(4, 1)]
  expect_false(is_square_lattice(broken, rep(1:9, each = 3), 9, 3))
  # The rows twice: a treatment pair meets twice.
  twice <- unlist(lapply(list(x, x), order))
  expect_false(is_square_lattice(twice, rep(1:6, each = 3), 9, 2))
})

test_that("R's copy of the engine's lattice rule is the engine's rule", {
  cases <- rbind(
    # v = K^2 in blocks of K: r up to 3 for any K, up to K + 1 for a prime K.
    c(4, 2), c(4, 3), c(4, 4),
    c(9, 2), c(9, 3), c(9, 4), c(9, 5),
    c(16, 2), c(16, 3), c(16, 4), c(16, 5),
    c(25, 2), c(25, 4), c(25, 6), c(25, 7),
    c(36, 2), c(36, 3), c(36, 4),
    c(49, 4), c(49, 8), c(49, 9),
    c(64, 3), c(64, 4), c(81, 3), c(81, 4), c(100, 3)
  )
  cases <- data.frame(v = cases[, 1], r = cases[, 2],
                      b = cases[, 2] * round(sqrt(cases[, 1])))
  # Blocks not of K plots: never a lattice start.
  cases <- rbind(cases, data.frame(v = c(16, 12, 20, 9, 8, 25),
                                   r = c(2, 3, 2, 3, 2, 2),
                                   b = c(16, 9, 8, 3, 6, 5)))
  for (i in seq_len(nrow(cases))) {
    v <- as.integer(cases$v[i])
    r <- as.integer(cases$r[i])
    b <- as.integer(cases$b[i])
    info <- sprintf("v = %d, r = %d, b = %d", v, r, b)
    # A budget of the start's own evaluations: the engine returns its start.
    set.seed(100 + i)
    start <- engine(v, r, b, mode = 0L, max_evaluations = v * r + b)
    expect_false(anyNA(start$treatments), info = info)
    rule <- Trellbix:::engine_builds_lattice(v, r, b)
    expect_identical(is_square_lattice(start$treatments, start$blocks, v, r),
                     rule, info = info)
    if (rule) {
      K <- round(sqrt(v))
      built <- Trellbix:::construct_lattice(v, r, K)
      expect_identical(attr(built, "construction"), "square lattice",
                       info = info)
      expect_true(is_square_lattice(built, rep(seq_len(b), each = K), v, r),
                  info = info)
    }
  }
})
