# Lattice constructions: the finite fields under them, the Latin squares,
# the designs (checked by the independent eigenvalue computation of
# helper.R against the upper bound) and their use by the searches.

construct <- function(v, r, k) Trellbix:::construct_lattice(v, r, k)

# Every replicate holds each treatment once, in blocks of k consecutive plots.
expect_resolvable <- function(design, v, r, k) {
  expect_length(design, v * r)
  by_rep <- matrix(design, nrow = v)
  for (m in seq_len(r)) expect_setequal(by_rep[, m], seq_len(v))
  expect_true(all(sort(design) == rep(seq_len(v), each = r)))
}

# Blocks of different replicates share at most `most` treatments (exactly
# one in a square lattice, the defining property of a net).
block_overlaps <- function(design, v, r, k) {
  b <- v * r / k
  N <- matrix(0, b, v)
  N[cbind(rep(seq_len(b), each = k), design)] <- 1
  overlap <- N %*% t(N)
  rep_of <- rep(seq_len(r), each = v / k)
  overlap[outer(rep_of, rep_of, "!=")]
}

blocks_of <- function(v, r, k) rep(seq_len(v * r / k), each = k)

test_that("the finite fields satisfy the field axioms", {
  for (q in c(4, 8, 9, 16, 25, 27, 32)) {
    f <- Trellbix:::galois_field(q)
    x <- 0:(q - 1)
    g <- expand.grid(a = x, b = x)
    add <- matrix(f$add(g$a, g$b), q, q)
    mul <- matrix(vapply(seq_len(nrow(g)), function(i) f$times(g$a[i], g$b[i]),
                         numeric(1)), q, q)
    expect_true(all(add == t(add)), info = q)
    expect_true(all(mul == t(mul)), info = q)
    expect_true(all(add[1, ] == x) && all(mul[2, ] == x), info = q)
    # Groups: every row of + is a permutation; every nonzero row of * too.
    expect_true(all(apply(add, 1, function(z) all(sort(z) == x))), info = q)
    expect_true(all(apply(mul[-1, ], 1, function(z) all(sort(z) == x))),
                info = q)
    # Associativity and distributivity over all triples.
    t3 <- expand.grid(a = x, b = x, c = x)
    at <- function(m, i, j) m[cbind(i + 1, j + 1)]
    expect_true(all(at(add, at(add, t3$a, t3$b), t3$c) ==
                      at(add, t3$a, at(add, t3$b, t3$c))), info = q)
    expect_true(all(at(mul, at(mul, t3$a, t3$b), t3$c) ==
                      at(mul, t3$a, at(mul, t3$b, t3$c))), info = q)
    expect_true(all(at(mul, t3$a, at(add, t3$b, t3$c)) ==
                      at(add, at(mul, t3$a, t3$b), at(mul, t3$a, t3$c))),
                info = q)
  }
  expect_null(Trellbix:::galois_field(6))
  expect_null(Trellbix:::galois_field(12))
})

test_that("the Latin squares are mutually orthogonal", {
  # s, squares: prime powers give s - 1; others the least prime-power
  # factor less one.
  cases <- list(c(4, 3), c(5, 4), c(6, 1), c(8, 7), c(9, 8), c(10, 1),
                c(12, 2), c(15, 2))
  for (cs in cases) {
    s <- cs[1]
    L <- Trellbix:::latin_squares(s, cs[2])
    x <- rep(0:(s - 1), each = s)
    y <- rep(0:(s - 1), times = s)
    classes <- cbind(x, y, L)
    expect_true(all(classes >= 0 & classes < s), info = s)
    for (i in 1:(ncol(classes) - 1)) {
      for (j in (i + 1):ncol(classes)) {
        pairs <- unique(classes[, i] * s + classes[, j])
        expect_equal(length(pairs), s * s, info = paste(s, i, j))
      }
    }
    expect_null(Trellbix:::latin_squares(s, cs[2] + 1))
  }
})

test_that("square lattices are resolvable nets that reach the bound", {
  sizes <- list()
  for (s in c(2, 3, 4, 5, 7, 8, 9)) {
    for (r in 2:(s + 1)) sizes[[length(sizes) + 1]] <- c(s, r)
  }
  sizes <- c(sizes, list(c(6, 2), c(6, 3), c(10, 2), c(10, 3), c(12, 4)))
  for (sr in sizes) {
    s <- sr[1]
    r <- sr[2]
    v <- s^2
    d <- construct(v, r, s)
    label <- paste("s =", s, "r =", r)
    expect_identical(attr(d, "construction"), "square lattice", info = label)
    expect_resolvable(d, v, r, s)
    expect_true(all(block_overlaps(d, v, r, s) == 1), info = label)
    got <- independent_efficiency(d, blocks_of(v, r, s), v)
    expect_equal(unname(got), unname(tbx_bound(v, r, s)), tolerance = 1e-12,
                 info = label)
    # The net's factors: 1 - 1/r, r(s - 1) times, the rest 1.
    expect_equal(got[[1]], (1 - 1 / r)^(r * (s - 1) / (v - 1)),
                 tolerance = 1e-12, info = label)
  }
})

test_that("sizes without a lattice give none", {
  expect_null(construct(16, 6, 4))   # more than s + 1 replicates
  expect_null(construct(36, 4, 6))   # order 6: a single Latin square
  expect_null(construct(100, 4, 10))
  expect_null(construct(30, 3, 5))   # rectangular, order 6: no second square
  expect_null(construct(50, 2, 5))   # neither square nor rectangular
  expect_null(construct(25, 1, 5))   # one replicate
  expect_null(construct(6, 2, 1))    # blocks of one plot
})

test_that("rectangular lattices are valid and score as worked by hand", {
  # s = 3, r = 2: the cells of the 3 x 3 grid off the letter x + y = 0 are
  # joined by the row and column blocks into one 6-cycle, so C / r =
  # (I - A / 2) / 2 with A the cycle's adjacency: factors 1/4, 1/4, 3/4,
  # 3/4 and 1.
  d <- construct(6, 2, 2)
  expect_identical(attr(d, "construction"), "rectangular lattice")
  expect_resolvable(d, 6, 2, 2)
  e <- c(1 / 4, 1 / 4, 3 / 4, 3 / 4, 1)
  expect_equal(efficiency_factors(d, blocks_of(6, 2, 2), 6), e,
               tolerance = 1e-12)
  expect_equal(unname(tbx_score(d, v = 6, r = 2, k = 2)),
               c(exp(mean(log(e))), 1 / mean(1 / e)), tolerance = 1e-12)
  # Larger ones: valid, blocks of different replicates share at most one
  # treatment, connected, below the bound; the package's score agrees with
  # the independent one. With two replicates, or all s of them, the design
  # reaches the bound.
  for (sr in list(c(4, 4), c(5, 3), c(7, 7), c(8, 5), c(9, 9), c(6, 2),
                  c(10, 2), c(12, 3), c(15, 3))) {
    s <- sr[1]
    r <- sr[2]
    v <- s * (s - 1)
    k <- s - 1
    label <- paste("s =", s, "r =", r)
    d <- construct(v, r, k)
    expect_resolvable(d, v, r, k)
    expect_true(all(block_overlaps(d, v, r, k) <= 1), info = label)
    got <- independent_efficiency(d, blocks_of(v, r, k), v)
    expect_false(anyNA(got), info = label)
    if (r == 2 || r == s) {
      expect_equal(unname(got), unname(tbx_bound(v, r, k)),
                   tolerance = 1e-12, info = label)
    } else {
      expect_true(all(got < tbx_bound(v, r, k)), info = label)
    }
    expect_equal(unname(tbx_score(d, v = v, r = r, k = k)), unname(got),
                 tolerance = 1e-10, info = label)
  }
  expect_null(construct(56, 9, 7))   # at most s replicates
})

# ln det(D + J/b), D = K - N N' / r: the criterion the search maximises.
independent_log_det <- function(treatment, block, v, r) {
  N <- table(factor(block), factor(treatment, levels = seq_len(v)))
  N <- matrix(as.numeric(N), nrow = nrow(N))
  b <- nrow(N)
  D <- diag(rowSums(N)) - N %*% t(N) / r + 1 / b
  as.numeric(determinant(D)$modulus)
}

test_that("the resolvable search returns the square lattice at once", {
  set.seed(11)
  d <- tbx_resolvable(v = 64, r = 4, k = 8)
  expect_true(d$search$constructed)
  expect_identical(d$search$stop, "constructed")
  expect_identical(d$search$construction, "square lattice")
  expect_equal(d$search$evaluations, 0)
  expect_identical(d$search$searches_done, 0L)
  expect_resolvable(d$plots$treatment, 64, 4, 8)
  expect_true(all(tapply(d$plots$replicate, d$plots$block,
                         function(x) length(unique(x))) == 1))
  got <- independent_efficiency(d$plots$treatment, d$plots$block, 64)
  expect_equal(round(unname(got), 4), c(0.8800, 0.8710))
  expect_equal(d$efficiency, got, tolerance = 1e-12)
  expect_equal(d$log_det, independent_log_det(d$plots$treatment,
                                              d$plots$block, 64, 4),
               tolerance = 1e-10)
  expect_match(capture.output(print(d))[2], "0.8800.*0.8710")
  expect_true(any(grepl("onstructed", capture.output(print(d)))))
  # A constructed design is finished like a searched one: bound and field
  # layout.
  expect_equal(unname(d$bound), unname(tbx_bound(64, 4, 8)), tolerance = 1e-14)
  expect_true(d$randomized)
  expect_true(any(grepl("Search: constructed", capture.output(summary(d)))))
  expect_true(d$search$from_construction)
  expect_match(capture.output(print(d))[3],
               "^Constructed as a square lattice; laid out at random")
  expect_true("Construction: square lattice; returned without a search" %in%
                capture.output(summary(d)))
  # Randomised from R's generator: the seed reproduces it, another seed
  # gives another arrangement of the same optimum.
  set.seed(11)
  expect_identical(tbx_resolvable(v = 64, r = 4, k = 8)$plots,
                   d$plots)
  set.seed(12)
  other <- tbx_resolvable(v = 64, r = 4, k = 8)
  expect_false(identical(other$plots$treatment, d$plots$treatment))
  expect_equal(other$efficiency, d$efficiency, tolerance = 1e-12)
  # Every optimal size of the table is returned constructed.
  for (s in c(2, 3, 4, 5, 7, 8, 9)) {
    for (r in 2:(s + 1)) {
      d <- tbx_resolvable(v = s^2, r = r, k = s)
      label <- paste("s =", s, "r =", r)
      expect_true(d$search$constructed, info = label)
      got <- independent_efficiency(d$plots$treatment, d$plots$block, s^2)
      expect_equal(unname(got), unname(tbx_bound(s^2, r, s)),
                   tolerance = 1e-12, info = label)
    }
  }
  set.seed(3)
  d <- tbx_resolvable(v = 36, r = 3, k = 6,
                      control = tbx_control(debug = TRUE))
  expect_true(d$search$constructed)
  expect_identical(d$search$debug_max_error, 0)
})

test_that("a user start is searched, not replaced by the construction", {
  set.seed(4)
  start <- c(sample.int(16), sample.int(16))
  d <- tbx_resolvable(v = 16, r = 2, k = 4, start = start, searches = 1)
  expect_false(d$search$constructed)
  expect_true(is.na(d$search$construction))
  expect_identical(d$search$searches_done, 1L)
})

test_that("a rectangular lattice starts a search and is never beaten by worse", {
  cases <- list(list(v = 56, r = 4, k = 7), list(v = 20, r = 3, k = 4),
                list(v = 72, r = 9, k = 8))
  for (cs in cases) {
    built <- construct(cs$v, cs$r, cs$k)
    floor <- independent_efficiency(built, blocks_of(cs$v, cs$r, cs$k), cs$v)
    set.seed(8)
    d <- tbx_resolvable(v = cs$v, r = cs$r, k = cs$k, searches = 3)
    label <- paste("v =", cs$v)
    expect_false(d$search$constructed, info = label)
    expect_identical(d$search$construction, "rectangular lattice",
                     info = label)
    # Three random searches and the one from the construction.
    expect_identical(d$search$searches_done, 4L, info = label)
    expect_resolvable(d$plots$treatment, cs$v, cs$r, cs$k)
    got <- independent_efficiency(d$plots$treatment, d$plots$block, cs$v)
    expect_equal(d$efficiency, got, tolerance = 1e-9, info = label)
    expect_gte(got[[1]], floor[[1]] - 1e-12)
  }
  # A budget too small for any search still returns the construction.
  set.seed(9)
  d <- tbx_resolvable(v = 56, r = 4, k = 7, max_evaluations = 10)
  floor <- independent_efficiency(construct(56, 4, 7), blocks_of(56, 4, 7), 56)
  got <- independent_efficiency(d$plots$treatment, d$plots$block, 56)
  expect_equal(unname(got), unname(floor), tolerance = 1e-12)
  expect_true(d$search$from_construction)
  expect_identical(d$search$stop_reason, 1L)
  expect_resolvable(d$plots$treatment, 56, 4, 7)
})

test_that("without a construction the searches are those of the engine", {
  # 30 treatments in blocks of 6 make neither a lattice nor an alpha design:
  # the call is the engine's own, draw for draw.
  set.seed(10)
  d <- tbx_resolvable(v = 30, r = 3, k = 6, searches = 2, randomize = FALSE)
  set.seed(10)
  e <- engine(30L, 3L, 15L, searches = 2L, kicks = 2L, stall_limit = 10L,
              time_limit = 60, mode = 1L)
  expect_identical(d$plots$treatment, e$treatments)
  expect_true(is.na(d$search$construction))
  # A plain layout on which the engine builds its own lattice is left to it.
  set.seed(13)
  d <- tbx_blocks(v = 49, r = 3, k = 7, searches = 2, randomize = FALSE)
  set.seed(13)
  e <- engine(49L, 3L, 21L, searches = 2L, kicks = 2L, stall_limit = 10L,
              time_limit = 60, mode = 0L)
  expect_identical(d$plots$treatment, e$treatments)
  expect_true(is.na(d$search$construction))
})

test_that("the plain search uses the lattices the engine cannot build", {
  # The affine plane of order 4 (r = 5) is a balanced incomplete block
  # design: it reaches the plain bound and is returned at once.
  set.seed(14)
  d <- tbx_blocks(v = 16, r = 5, k = 4)
  expect_true(d$search$constructed)
  got <- independent_efficiency(d$plots$treatment, d$plots$block, 16)
  expect_equal(unname(got), c(0.8, 0.8), tolerance = 1e-12)
  expect_equal(unname(got),
               unname(tbx_bound(16, 5, 4, resolvable = FALSE)),
               tolerance = 1e-12)
  expect_true(all(tabulate(d$plots$treatment, 16) == 5))
  expect_equal(d$log_det, independent_log_det(d$plots$treatment,
                                              d$plots$block, 16, 5),
               tolerance = 1e-10)
  # Order 8 with 4 replicates: not the plain bound, so the lattice starts a
  # search beside the random ones and the result is at least as good.
  built <- construct(64, 4, 8)
  floor <- independent_efficiency(built, blocks_of(64, 4, 8), 64)
  set.seed(15)
  d <- tbx_blocks(v = 64, r = 4, k = 8, searches = 2)
  expect_false(d$search$constructed)
  expect_identical(d$search$construction, "square lattice")
  expect_identical(d$search$searches_done, 3L)
  got <- independent_efficiency(d$plots$treatment, d$plots$block, 64)
  expect_equal(d$efficiency, got, tolerance = 1e-9)
  expect_gte(got[[1]], floor[[1]] - 1e-12)
  expect_true(all(tabulate(d$plots$treatment, 64) == 4))
})

test_that("alpha designs are resolvable and meet every pair at most once", {
  # s prime, prime power and composite; k from 2 to s; r up to s.
  cases <- list(c(v = 500, r = 3, k = 20), c(v = 1000, r = 2, k = 20),
                c(v = 1000, r = 3, k = 20), c(v = 30, r = 2, k = 5),
                c(v = 21, r = 7, k = 3), c(v = 50, r = 2, k = 5),
                c(v = 28, r = 4, k = 2), c(v = 72, r = 3, k = 6),
                c(v = 49, r = 7, k = 7))
  for (cs in cases) {
    v <- cs[["v"]]
    r <- cs[["r"]]
    k <- cs[["k"]]
    label <- paste("v =", v, "r =", r, "k =", k)
    d <- Trellbix:::construct_alpha(v, r, k)
    expect_identical(attr(d, "construction"), "alpha design", info = label)
    expect_resolvable(d, v, r, k)
    b <- v * r / k
    N <- matrix(0, v, b)
    N[cbind(d, rep(seq_len(b), each = k))] <- 1
    expect_true(all(colSums(N) == k), info = label)
    meets <- N %*% t(N)
    diag(meets) <- 0
    expect_lte(max(meets), 1, label = label)
    # Treatments of one row of the array (i s + 1 .. i s + s) never meet.
    s <- v / k
    row <- (seq_len(v) - 1) %/% s
    expect_true(all(meets[outer(row, row, "==")] == 0), info = label)
    # Connected: the efficiencies (eigenvalues of the information matrix)
    # are positive and within the bound.
    got <- independent_efficiency(d, blocks_of(v, r, k), v)
    expect_true(all(got > 0 & got <= tbx_bound(v, r, k) + 1e-12),
                info = label)
  }
  # Order 6 has too few generators for 3 replicates of blocks of 4 or 5 that
  # meet once: the design is still a valid resolvable start.
  expect_resolvable(Trellbix:::construct_alpha(24, 3, 4), 24, 3, 4)
  expect_resolvable(Trellbix:::construct_alpha(30, 3, 5), 30, 3, 5)
  expect_null(Trellbix:::construct_alpha(30, 3, 6))   # blocks above s = 5
  expect_null(Trellbix:::construct_alpha(20, 6, 4))   # more replicates than s
  expect_null(Trellbix:::construct_alpha(30, 3, 7))   # k does not divide v
  expect_null(Trellbix:::construct_alpha(30, 1, 5))
})

test_that("large resolvable searches start from the alpha design alone", {
  # 300 plots: by default only the search from the construction.
  v <- 150
  built <- Trellbix:::construct_alpha(v, 2, 10)
  floor <- independent_efficiency(built, blocks_of(v, 2, 10), v)
  set.seed(21)
  d <- tbx_resolvable(v = v, r = 2, k = 10)
  expect_identical(d$search$construction, "alpha design")
  expect_identical(d$search$searches_done, 1L)
  expect_true(d$search$from_construction)
  expect_resolvable(as.integer(as.character(
    d$plots$treatment[order(d$plots$replicate)])), v, 2, 10)
  got <- independent_efficiency(d$plots$treatment, d$plots$block, v)
  expect_equal(d$efficiency, got, tolerance = 1e-9)
  expect_gte(got[[1]], floor[[1]] - 1e-12)
  expect_match(format_stop <- Trellbix:::stop_line(d),
               "^Search completed from an alpha design;")
  # Asked for, the random searches run first, then the construction's.
  set.seed(21)
  e <- tbx_resolvable(v = v, r = 2, k = 10, searches = 2)
  expect_identical(e$search$searches_done, 3L)
  got <- independent_efficiency(e$plots$treatment, e$plots$block, v)
  expect_gte(got[[1]], floor[[1]] - 1e-12)
  # Small designs keep their ten random searches beside it.
  set.seed(22)
  d <- tbx_resolvable(v = 48, r = 3, k = 6)
  expect_identical(d$search$construction, "alpha design")
  expect_identical(d$search$searches_done, 11L)
})

test_that("cyclic balanced designs meet every pair equally often", {
  cases <- list(c(v = 7, k = 3), c(v = 13, k = 4), c(v = 21, k = 5),
                c(v = 11, k = 5), c(v = 11, k = 6), c(v = 15, k = 7),
                c(v = 19, k = 9), c(v = 23, k = 11), c(v = 31, k = 6),
                c(v = 3, k = 2), c(v = 57, k = 8), c(v = 133, k = 12))
  for (cs in cases) {
    v <- cs[["v"]]
    k <- cs[["k"]]
    label <- paste("v =", v, "k =", k)
    d <- Trellbix:::construct_difference_set(v, k, k)
    expect_identical(attr(d, "construction"), "cyclic balanced design",
                     info = label)
    expect_length(d, v * k)
    N <- matrix(0, v, v)
    N[cbind(d, rep(seq_len(v), each = k))] <- 1
    expect_true(all(colSums(N) == k) && all(rowSums(N) == k), info = label)
    meets <- N %*% t(N)
    lambda <- k * (k - 1) / (v - 1)
    expect_true(all(meets[upper.tri(meets)] == lambda), info = label)
    got <- independent_efficiency(d, rep(seq_len(v), each = k), v)
    expect_equal(unname(got), unname(tbx_bound(v, k, k, resolvable = FALSE)),
                 tolerance = 1e-12, info = label)
  }
  expect_null(Trellbix:::construct_difference_set(16, 6, 6))  # none cyclic
  expect_null(Trellbix:::construct_difference_set(7, 6, 3))   # b = 2 v
  expect_null(Trellbix:::construct_difference_set(10, 4, 4))  # lambda 4/3
})

test_that("the plain search returns a cyclic balanced design at once", {
  set.seed(23)
  d <- tbx_blocks(v = 13, r = 4, k = 4)
  expect_true(d$search$constructed)
  expect_identical(d$search$construction, "cyclic balanced design")
  expect_equal(d$search$evaluations, 0)
  got <- independent_efficiency(d$plots$treatment, d$plots$block, 13)
  expect_equal(unname(got), c(0.8125, 0.8125), tolerance = 1e-12)
  expect_equal(d$efficiency, got, tolerance = 1e-12)
  expect_equal(d$log_det, independent_log_det(d$plots$treatment,
                                              d$plots$block, 13, 4),
               tolerance = 1e-10)
  # The same seed gives the same field layout.
  set.seed(23)
  expect_identical(tbx_blocks(v = 13, r = 4, k = 4)$plots, d$plots)
})

test_that("constructions with many blocks are searched, not measured first", {
  # With the limit below the 13 blocks, the balanced design is not measured
  # before the searches: it starts one, which ends at the bound anyway.
  restore <- mock_binding("max_measured_blocks", 5L)
  on.exit(restore(), add = TRUE)
  set.seed(24)
  d <- tbx_blocks(v = 13, r = 4, k = 4, searches = 1)
  expect_false(d$search$constructed)
  expect_identical(d$search$searches_done, 2L)
  got <- independent_efficiency(d$plots$treatment, d$plots$block, 13)
  expect_equal(unname(got), c(0.8125, 0.8125), tolerance = 1e-12)
  # With no budget for any search, the construction stands in, measured.
  d <- tbx_blocks(v = 13, r = 4, k = 4, max_evaluations = 10)
  expect_true(d$search$from_construction)
  expect_equal(unname(d$efficiency), c(0.8125, 0.8125), tolerance = 1e-12)
})
