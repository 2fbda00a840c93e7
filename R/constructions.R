# Classical designs, built directly instead of searched for: square and
# rectangular lattices, alpha designs and cyclic balanced designs.
#
# A square lattice of v = s^2 treatments in blocks of s lays the treatments
# on an s x s grid; every replicate is one "parallel class" of the grid (the
# rows, the columns, or the letters of a Latin square), each class a block.
# When any two classes are orthogonal (two blocks of different replicates
# always share exactly one treatment) the design is a net, and its canonical
# efficiency factors are 1 - 1/r on r(s - 1) contrasts and 1 on the rest:
# exactly the resolvable upper bound of efficiency_bound(). So these designs
# are optimal, and a search can at best find them again, more slowly.
#
# Mutually orthogonal Latin squares come from a finite ring: over GF(q),
# L_a(x, y) = a x + y for the q - 1 nonzero a are q - 1 mutually orthogonal
# squares, since (a - a') x = L_a - L_a' fixes x whenever a - a' is a unit.
# For any s we use the product of the fields of its prime-power factors,
# GF(q_1) x ... x GF(q_m) (MacNeish): with multipliers whose components are
# nonzero and pairwise distinct in every factor, all differences are units,
# which gives min(q_i) - 1 squares. A prime power s gives s - 1 squares
# (s + 1 replicates); s = 6 or 10 give one (3 replicates: rows, columns and
# the group square x + y); s = 12 gives two, s = 15 two.
#
# A rectangular lattice of v = s(s - 1) treatments in blocks of s - 1 drops
# from the grid the s cells of one letter of one square. Those cells form a
# transversal of every other class (they meet each row, column and letter of
# an orthogonal square once), so every remaining class still has s blocks,
# now of s - 1. Up to s replicates when s is a prime power, min(q_i) for
# other s. Rectangular lattices are not nets and stay below the bound; they
# are good starts for the search.

# Prime powers above this order (with exponent above 1) get no field tables:
# their lattices would have v > 65536 treatments, beyond any search anyway.
max_field_order <- 256L

# Fields built so far, by order: the search for an irreducible polynomial is
# the only costly step, and it gives the same tables every time.
field_cache <- new.env(parent = emptyenv())

# p and e with q = p^e, or NULL when q is not a prime power.
prime_power <- function(q) {
  if (q < 2) return(NULL)
  p <- smallest_prime_factor(q)
  e <- 0L
  while (q %% p == 0) {
    q <- q %/% p
    e <- e + 1L
  }
  if (q == 1) c(p = p, e = e) else NULL
}

smallest_prime_factor <- function(q) {
  d <- 2
  while (d * d <= q) {
    if (q %% d == 0) return(d)
    d <- d + 1
  }
  q
}

# The prime-power factors of s (s >= 2), in increasing order of their primes.
prime_power_factors <- function(s) {
  out <- numeric()
  while (s > 1) {
    p <- smallest_prime_factor(s)
    q <- 1
    while (s %% p == 0) {
      s <- s %/% p
      q <- q * p
    }
    out <- c(out, q)
  }
  out
}

# GF(q) as two vectorised operations on elements 0 .. q - 1: add(x, y) and
# times(a, x) for one scalar a. A prime field needs no tables; GF(p^e) holds
# polynomials over GF(p) of degree below e (digit j in base p is the
# coefficient of X^j), added digit by digit and multiplied modulo a monic
# irreducible polynomial found by search.
galois_field <- function(q) {
  pe <- prime_power(q)
  if (is.null(pe)) return(NULL)
  p <- as.integer(pe[["p"]])
  e <- as.integer(pe[["e"]])
  if (e == 1L) {
    return(list(order = q,
                add = function(x, y) (x + y) %% p,
                times = function(a, x) (a * x) %% p))
  }
  if (q > max_field_order) return(NULL)
  key <- as.character(q)
  if (is.null(field_cache[[key]])) {
    field_cache[[key]] <- field_tables(p, e)
  }
  tables <- field_cache[[key]]
  list(order = q,
       add = function(x, y) tables$add[x + 1L + q * y],
       times = function(a, x) tables$mul[a + 1L + q * x])
}

# Addition and multiplication tables of GF(p^e), e >= 2, as q x q integer
# matrices indexed [x + 1, y + 1].
field_tables <- function(p, e) {
  q <- p^e
  elements <- 0:(q - 1L)
  digit <- function(x) lapply(seq_len(e) - 1L, function(j) (x %/% p^j) %% p)
  add <- matrix(0L, q, q)
  for (j in seq_len(e)) {
    add <- add + ((outer(digit(elements)[[j]], digit(elements)[[j]], "+") %% p) *
                    p^(j - 1L))
  }
  storage.mode(add) <- "integer"
  # Candidate moduli X^e + f_{e-1} X^{e-1} + ... + f_0, f from its digits;
  # f_0 = 0 would make X a zero divisor. The modulus is irreducible exactly
  # when the quotient ring has no zero divisors. A reducible modulus has a
  # factor of degree at most e / 2, which is then a zero divisor, so the
  # products of those low-degree elements with all others decide it.
  low <- seq_len(p^(e %/% 2L + 1L) - 1L)
  low_products <- unreduced_products(digit(low), digit(elements[-1L]), e)
  for (code in seq_len(q - 1L)) {
    f <- (code %/% p^(seq_len(e) - 1L)) %% p
    if (f[1L] == 0) next
    if (all(reduce_products(low_products, f, p, e) != 0L)) {
      all_products <- unreduced_products(digit(elements), digit(elements), e)
      return(list(add = add, mul = reduce_products(all_products, f, p, e)))
    }
  }
  stop("no irreducible polynomial found", call. = FALSE)  # cannot happen
}

# Coefficients of degrees 0 .. 2e - 2 of the polynomial products of two sets
# of elements given by their digits, one matrix per degree.
unreduced_products <- function(row_digits, col_digits, e) {
  product <- lapply(seq_len(2L * e - 1L), function(i) {
    matrix(0L, length(row_digits[[1L]]), length(col_digits[[1L]]))
  })
  for (i in seq_len(e)) {
    for (j in seq_len(e)) {
      product[[i + j - 1L]] <- product[[i + j - 1L]] +
        outer(row_digits[[i]], col_digits[[j]])
    }
  }
  product
}

# Reduce product coefficients modulo the monic polynomial with low
# coefficients f, using X^e = -(f_0 + f_1 X + ... + f_{e-1} X^{e-1}).
reduce_products <- function(product, f, p, e) {
  coef <- lapply(product, function(m) m %% p)
  for (top in seq(2L * e - 1L, e + 1L, by = -1L)) {
    lead <- coef[[top]]
    for (j in seq_len(e)) {
      coef[[top - e + j - 1L]] <- (coef[[top - e + j - 1L]] - lead * f[j]) %% p
    }
  }
  mul <- matrix(0L, nrow(product[[1L]]), ncol(product[[1L]]))
  for (j in seq_len(e)) mul <- mul + coef[[j]] * p^(j - 1L)
  storage.mode(mul) <- "integer"
  mul
}

# Latin squares L_1 .. L_count of order s over the product ring of the fields
# of s's prime-power factors, as a matrix with one column per square and one
# row per cell of the grid, cells in the order x = 0 .. s - 1 (outer), y
# (inner). L_j(x, y) = a_j x + y with a_j = j in every factor: nonzero, and
# a_j - a_i nonzero in every factor, so all the squares are mutually
# orthogonal and orthogonal to the rows and the columns. NULL when s has
# fewer than `count` such squares (or a factor too large for tables).
latin_squares <- function(s, count) {
  x <- rep(seq_len(s) - 1L, each = s)
  y <- rep(seq_len(s) - 1L, times = s)
  out <- matrix(0L, s * s, count)
  if (count == 0L) return(out)
  factors <- prime_power_factors(s)
  if (min(factors) - 1 < count) return(NULL)
  fields <- lapply(factors, galois_field)
  if (any(vapply(fields, is.null, logical(1)))) return(NULL)
  # Mixed-radix components of x and y, one per factor.
  place <- 1
  for (f in fields) {
    xc <- (x %/% place) %% f$order
    yc <- (y %/% place) %% f$order
    for (j in seq_len(count)) {
      out[, j] <- out[, j] + f$add(f$times(j, xc), yc) * place
    }
    place <- place * f$order
  }
  out
}

# The lattice of v treatments in r replicates of blocks of k, as treatments
# 1 .. v in plot order (replicate by replicate, block by block, k plots per
# block), the order of a resolvable layout and of a plain layout of r v / k
# blocks; NULL when no construction applies. The result carries the
# attribute "construction" ("square lattice" or "rectangular lattice").
# Labels are in a fixed, unrandomised order.
construct_lattice <- function(v, r, k) {
  if (!is_whole(v) || !is_whole(r) || !is_whole(k) || r < 2 || k < 2) {
    return(NULL)
  }
  v <- as.double(v)
  r <- as.integer(r)
  k <- as.double(k)
  if (k * k == v) {
    s <- k
    rectangular <- FALSE
    squares <- max(0L, r - 2L)        # after the rows and the columns
  } else if (k * (k + 1) == v) {
    s <- k + 1
    rectangular <- TRUE
    squares <- r - 1L                 # one more, whose letter is dropped
  } else {
    return(NULL)
  }
  s <- as.integer(s)
  latin <- latin_squares(s, as.integer(squares))
  if (is.null(latin)) return(NULL)
  x <- rep(seq_len(s) - 1L, each = s)
  y <- rep(seq_len(s) - 1L, times = s)
  classes <- cbind(x, y, latin)
  if (rectangular) {
    # Drop the cells of letter 0 of the first square; it gives no replicate.
    keep <- latin[, 1L] != 0L
    classes <- classes[keep, -3L, drop = FALSE]
  }
  classes <- classes[, seq_len(r), drop = FALSE]
  structure(design_of_classes(classes),
            construction = if (rectangular) "rectangular lattice" else
              "square lattice")
}

# The plots, replicate by replicate and block by block, of a design given as
# one row per treatment and one column per replicate holding the treatment's
# block (0-based) there. Treatment t is row t; order() is stable, so each
# block lists its treatments in increasing order.
design_of_classes <- function(classes) {
  as.integer(as.vector(apply(classes, 2L, order)))
}

# An alpha design of v = s k treatments in r replicates of s blocks of k
# (2 <= k <= s, r <= s): the treatments sit on a k x s array, treatment
# i s + j + 1 in row i and column j. Replicate 1 takes the columns as blocks;
# replicate m puts (i, j) in block (j - a_m i) mod s. Two treatments in rows
# i != i' meet in replicate m exactly when j - j' = a_m (i - i') mod s, so
# with generators a_1 = 0, a_2, ... whose differences times any d = 1 .. k - 1
# are nonzero mod s, no pair meets twice: the design is 0/1 like a lattice,
# only the pairs within a row of the array never meet. Such designs are
# close to the resolvable bound when k is not much smaller than s. The
# generators are taken greedily from 1, 2, ...; where the 0/1 condition runs
# out of them, the remaining replicates take the smallest unused ones (the
# design is then only a start for the search). NULL when the sizes do not
# allow the array.
construct_alpha <- function(v, r, k) {
  if (!is_whole(v) || !is_whole(r) || !is_whole(k) || r < 2 || k < 2 ||
      v %% k != 0) {
    return(NULL)
  }
  s <- v %/% k
  if (k > s || r > s) return(NULL)
  d <- seq_len(k - 1L)
  meets_once <- function(a, chosen) {
    all(vapply(chosen, function(c) all(((a - c) * d) %% s != 0), logical(1)))
  }
  chosen <- 0
  for (a in seq_len(s - 1L)) {
    if (length(chosen) == r) break
    if (meets_once(a, chosen)) chosen <- c(chosen, a)
  }
  if (length(chosen) < r) {
    rest <- setdiff(seq_len(s - 1L), chosen)
    chosen <- c(chosen, rest[seq_len(r - length(chosen))])
  }
  i <- rep(seq_len(k) - 1, each = s)
  j <- rep(seq_len(s) - 1, times = k)
  classes <- vapply(chosen, function(a) (j - a * i) %% s, double(v))
  structure(design_of_classes(classes), construction = "alpha design")
}

# Candidate sets a difference-set search may try: beyond this, a call could
# spend more than about half a second before any search.
max_difference_candidates <- 5e4

# A cyclic balanced incomplete block design of v blocks of k (r = k): the
# blocks D + i mod v, i = 0 .. v - 1, of a difference set D, a k-subset of
# Z_v whose k (k - 1) differences cover every nonzero residue equally often,
# lambda = k (k - 1) / (v - 1) times. Every pair of treatments then shares
# lambda blocks, so the design reaches the upper bound of a plain design
# (the projective planes v = q^2 + q + 1, k = q + 1, the Paley sets of
# primes v = 3 mod 4 with k = (v - 1) / 2, and others). The Paley sets and
# the planes of prime order are written down; any other D is found by an exhaustive search over the
# k-subsets that hold 0 and 1 (a translate of a difference set holds 0 and
# 1 since 1 is a difference), in the lexicographic order of combn(), up to
# max_difference_candidates of them; NULL when none is found there, or the
# sizes allow none.
construct_difference_set <- function(v, r, k) {
  if (!is_whole(v) || !is_whole(r) || !is_whole(k) || r != k || k < 2 ||
      k >= v || (k * (k - 1)) %% (v - 1) != 0) {
    return(NULL)
  }
  v <- as.integer(v)
  k <- as.integer(k)
  lambda <- (k * (k - 1L)) %/% (v - 1L)
  found <- paley_set(v, k)
  if (is.null(found)) found <- singer_set(v, k)
  if (is.null(found)) found <- searched_difference_set(v, k, lambda)
  if (is.null(found)) return(NULL)
  blocks <- vapply(seq_len(v) - 1L, function(i) sort((found + i) %% v + 1L),
                   integer(k))
  structure(as.integer(blocks), construction = "cyclic balanced design")
}

# The quadratic residues of a prime v = 3 mod 4 (k = (v - 1) / 2), or their
# complement (k = (v + 1) / 2): difference sets of any size, no search.
paley_set <- function(v, k) {
  if (v %% 4L != 3L || smallest_prime_factor(v) != v) return(NULL)
  residues <- sort(unique((seq_len(v - 1L)^2) %% v))
  if (k == (v - 1L) %/% 2L) return(as.integer(residues))
  if (k == (v + 1L) %/% 2L) return(setdiff(seq_len(v) - 1L, residues))
  NULL
}

# The line of a projective plane of prime order q (v = q^2 + q + 1,
# k = q + 1) as a Singer difference set: with x a root of a cubic over
# GF(q) whose powers x^0 .. x^(v - 1) are pairwise not multiples of each
# other (so they are the v points of the plane), the exponents i of the
# powers with no x^2 term form a line. The cubic is found by trying
# x^3 = c2 x^2 + c1 x + c0 in turn; the set is checked before it is used.
singer_set <- function(v, k) {
  q <- k - 1L
  if (q < 2L || q * q + q + 1L != v || smallest_prime_factor(q) != q) {
    return(NULL)
  }
  for (c0 in seq_len(q - 1L)) for (c1 in 0:(q - 1L)) for (c2 in 0:(q - 1L)) {
    p <- c(1L, 0L, 0L)
    line <- logical(v)
    ok <- TRUE
    for (i in seq_len(v) - 1L) {
      if (i > 0L && p[2L] == 0L && p[3L] == 0L) {
        ok <- FALSE
        break
      }
      line[i + 1L] <- p[3L] == 0L
      top <- p[3L]
      p <- c((top * c0) %% q, (p[1L] + top * c1) %% q, (p[2L] + top * c2) %% q)
    }
    if (!ok || p[2L] != 0L || p[3L] != 0L) next
    found <- which(line) - 1L
    if (is_difference_set(found, v, 1L)) return(found)
  }
  NULL
}

is_difference_set <- function(set, v, lambda) {
  d <- outer(set, set, "-") %% v
  counts <- tabulate(d[d != 0], v - 1L)
  length(set) > 1L && all(counts == lambda)
}

searched_difference_set <- function(v, k, lambda) {
  if (choose(v - 2, k - 2) > max_difference_candidates) return(NULL)
  rest <- if (k > 2L) t(utils::combn(seq_len(v - 2L) + 1L, k - 2L)) else
    matrix(integer(), 1L, 0L)
  chunk <- 20000L
  for (from in seq(1L, nrow(rest), by = chunk)) {
    rows <- from:min(nrow(rest), from + chunk - 1L)
    sets <- cbind(0L, 1L, rest[rows, , drop = FALSE])
    m <- nrow(sets)
    counts <- matrix(0L, m, v - 1L)
    for (p in seq_len(k)) {
      for (q in seq_len(k)) {
        if (p == q) next
        d <- (sets[, p] - sets[, q]) %% v
        counts[cbind(seq_len(m), d)] <- counts[cbind(seq_len(m), d)] + 1L
      }
    }
    hit <- which(rowSums(counts != lambda) == 0L)
    if (length(hit)) return(as.integer(sets[hit[1L], ]))
  }
  NULL
}

# A lattice square of v = s^2 treatments (s a prime power) in r replicates
# of s x s grids: the treatments are the points of the affine plane of order
# s, whose s + 1 parallel classes are the rows and columns of the plane and
# the letters of its s - 1 orthogonal Latin squares. Replicate q takes one
# class as its rows and another as its columns; two different classes meet
# in exactly one point, so every cell holds one treatment.
#
# The classes split the v - 1 treatment contrasts into s + 1 orthogonal
# spaces of s - 1 each, and a replicate whose rows or columns are class i
# removes the information of class i's contrasts in that replicate. A class
# used c_i times over the r replicates thus has canonical efficiency factor
# 1 - c_i / r, s - 1 times. With 2r <= s + 1 every class is used at most
# once, every factor is 1 - 1/r or 1, and the design reaches the joint bound
# of row_column_bound(): the balanced lattice square. For more replicates
# (up to s + 1) some classes must serve twice; they are spread as evenly as
# possible and the rows never repeat a class, so the rows alone always form
# a square lattice, at the resolvable bound. Such a design is a start for
# the search, not an optimum.
#
# Returns the treatments 1 .. v in the nested layout (replicate by
# replicate, each grid row by row), in a fixed, unrandomised order, with the
# attributes "construction" and "factors" (the v - 1 canonical efficiency
# factors of the joint design); NULL when the sizes allow no lattice square
# or the one built would leave some contrast without information.
construct_lattice_square <- function(v, r, rows, columns) {
  if (!is_whole(v) || !is_whole(r) || !is_whole(rows) ||
      !is_whole(columns) || r < 2 || rows != columns || rows < 2 ||
      as.double(rows) * columns != v) {
    return(NULL)
  }
  s <- as.integer(rows)
  r <- as.integer(r)
  if (is.null(prime_power(s)) || r > s + 1L) return(NULL)
  classes <- lattice_square_classes(s, r)
  counts <- tabulate(c(classes$row, classes$column), s + 1L)
  # With s = 2 and two replicates one class serves in both, and its
  # contrast is lost.
  if (any(counts >= r)) return(NULL)
  latin <- latin_squares(s, max(0L, max(unlist(classes)) - 2L))
  if (is.null(latin)) return(NULL)
  point_class <- cbind(rep(seq_len(s) - 1L, each = s),
                       rep(seq_len(s) - 1L, times = s), latin)
  v <- s * s
  design <- integer(v * r)
  for (q in seq_len(r)) {
    cell <- point_class[, classes$row[q]] * s + point_class[, classes$column[q]]
    design[(q - 1L) * v + cell + 1L] <- seq_len(v)
  }
  structure(design, construction = "lattice square",
            factors = rep(1 - counts / r, each = s - 1L))
}

# The classes (numbered 1 .. s + 1) of the rows and of the columns of each
# replicate of a lattice square: rows take classes 1 .. r, all different;
# columns take the next classes, and once those run out, the classes of the
# first rows again, never the class of their own replicate's rows. Every
# class then serves once or twice, and twice only when it must.
lattice_square_classes <- function(s, r) {
  g <- s + 1L
  column <- if (2L * r <= g) {
    r + seq_len(r)
  } else if (r < g) {
    c(seq.int(r + 1L, g), seq_len(2L * r - g))
  } else {
    c(seq.int(2L, g), 1L)
  }
  list(row = seq_len(r), column = column)
}
