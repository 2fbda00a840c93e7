# Lattice squares, the bound of the joint efficiency of a row-column design
# and the row floors as tbx_row_column() reports them. Efficiencies are
# checked against the joint information computed from scratch
# (joint_factors() in helper.R).

# Each replicate holds every treatment once.
complete_replicates <- function(treatment, v, r) {
  all(apply(matrix(as.integer(treatment), nrow = v), 2L,
            function(x) all(sort(x) == seq_len(v))))
}

random_design <- function(v, r) {
  unlist(lapply(seq_len(r), function(i) sample.int(v)))
}

design_joint <- function(d) {
  joint_efficiency(d$plots$treatment, d$plots$row, d$plots$column, d$v)
}

test_that("lattice squares that reach the bound are returned for every seed", {
  cases <- data.frame(v = c(9, 25, 49, 16, 64, 16, 4),
                      r = c(2, 3, 4, 2, 3, 5, 3),
                      s = c(3, 5, 7, 4, 8, 4, 2),
                      d = c(0.5, 2 / 3, 0.75, 0.5^0.8, (2 / 3)^(42 / 63), 0.6,
                            1 / 3),
                      a = c(0.5, 2 / 3, 0.75, 15 / 27, 0.75, 0.6, 1 / 3))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    seeds <- if (cs$v == 9) 1:30 else 1:2
    for (seed in seeds) {
      info <- sprintf("v = %d, r = %d, seed %d", cs$v, cs$r, seed)
      set.seed(seed)
      d <- tbx_row_column(cs$v, cs$r, cs$s, cs$s)
      expect_true(d$search$constructed, info = info)
      expect_identical(d$search$construction, "lattice square", info = info)
      expect_identical(d$search$stop, "constructed", info = info)
      expect_identical(d$search$evaluations, 0, info = info)
      expect_true(complete_replicates(d$plots$treatment, cs$v, cs$r),
                  info = info)
      got <- design_joint(d)
      expect_equal(unname(got), c(cs$d, cs$a), tolerance = 1e-10, info = info)
      expect_equal(unname(d$efficiency), c(cs$d, cs$a), tolerance = 1e-12,
                   info = info)
      expect_equal(unname(d$bound), c(cs$d, cs$a), tolerance = 1e-12,
                   info = info)
      # The rows alone are a square lattice, at their own bound.
      rows <- independent_efficiency(d$plots$treatment, d$plots$row, cs$v)
      expect_equal(unname(d$row_efficiency), unname(rows), tolerance = 1e-10,
                   info = info)
      expect_equal(unname(d$row_efficiency), unname(d$row_bound),
                   tolerance = 1e-12, info = info)
      expect_equal(d$log_det, (cs$v - 1) * log(cs$d), tolerance = 1e-10,
                   info = info)
    }
  }
  # Different seeds give different labels.
  set.seed(1)
  one <- tbx_row_column(25, 3, 5, 5, randomize = FALSE)
  set.seed(2)
  two <- tbx_row_column(25, 3, 5, 5, randomize = FALSE)
  expect_false(identical(one$plots$treatment, two$plots$treatment))
})

test_that("a lattice square is said to be one in print and summary", {
  set.seed(3)
  d <- tbx_row_column(v = 9, r = 2, rows = 3, columns = 3)
  out <- capture.output(print(d))
  expect_identical(out[2], paste("Joint: D-efficiency 0.5000 (bound 0.5000),",
                                 "A-efficiency 0.5000 (bound 0.5000)"))
  expect_true(paste("Constructed as a lattice square; laid out at random",
                    "for the field.") %in% out)
  expect_true(any(grepl("^Row floors: D 0\\.7071, A 0\\.6667 \\(the rows of the lattice square;",
                        out)))
  s <- capture.output(summary(d))
  expect_true(paste("Construction: lattice square; optimal, returned without",
                    "a search") %in% s)
  expect_true("Joint A-efficiency: 0.5000 (bound 0.5000)" %in% s)
  # The construction reads the user's labels of a nested layout.
  row_of <- rep(c(18, 10, 12, 5, 6, 7), each = 3)
  column_of <- c(rep(c(3, 1, 2), 3), rep(c(9, 8, 7), 3))
  set.seed(4)
  e <- tbx_row_column(9, 2, 3, 3, row_of = row_of, column_of = column_of,
                      randomize = FALSE)
  expect_true(e$search$constructed)
  expect_identical(e$plots$row, as.integer(row_of))
  expect_identical(e$plots$column, as.integer(column_of))
  expect_equal(unname(joint_efficiency(e$plots$treatment, row_of, column_of, 9)),
               c(0.5, 0.5), tolerance = 1e-10)
})

test_that("the lattice squares built have the factors they claim", {
  for (s in c(2, 3, 4, 5, 7, 8, 9)) {
    for (r in 2:(s + 1)) {
      built <- Trellbix:::construct_lattice_square(s * s, r, s, s)
      if (s == 2 && r == 2) {
        # One class would be the rows of one replicate and the columns of
        # the other: its contrast is lost.
        expect_null(built)
        next
      }
      v <- s * s
      info <- sprintf("s = %d, r = %d", s, r)
      expect_true(complete_replicates(built, v, r), info = info)
      row <- rep(seq_len(r * s), each = s)
      column <- rep(seq_len(r) - 1, each = v) * s + rep(seq_len(s), r * s)
      e <- joint_factors(built, row, column, v)
      expect_equal(e, sort(attr(built, "factors")), tolerance = 1e-10,
                   info = info)
      # Classes serve once or twice, the rows never twice: rows alone are a
      # square lattice with factors 1 - 1/r on r (s - 1) contrasts.
      rows <- efficiency_factors(built, row, v)
      expect_equal(rows, sort(rep(c(1 - 1 / r, 1),
                                  c(r * (s - 1), v - 1 - r * (s - 1)))),
                   tolerance = 1e-10, info = info)
      expect_true(all(attr(built, "factors") >= 1 - 2 / r - 1e-12), info = info)
      bound <- tbx_row_column_bound(v, r, s, s)
      reaches <- all(abs(c(exp(mean(log(e))), 1 / mean(1 / e)) - bound) < 1e-10)
      expect_identical(reaches, 2 * r <= s + 1 || r == s + 1, info = info)
    }
  }
  expect_null(Trellbix:::construct_lattice_square(36, 2, 6, 6))
  expect_null(Trellbix:::construct_lattice_square(12, 2, 3, 4))
  expect_null(Trellbix:::construct_lattice_square(9, 5, 3, 3))
  expect_null(Trellbix:::construct_lattice_square(9, 1, 3, 3))
})

test_that("a lattice square short of the bound is searched from, never lost", {
  # (v, r, s, D and A of the lattice square itself)
  cases <- list(list(16, 3, 4, 0.5803670422, 15 / 27),
                list(9, 3, 3, 0.4714045208, 4 / 9),
                list(25, 4, 5, 0.6551853486, 9 / 14))
  for (cs in cases) {
    v <- cs[[1]]; r <- cs[[2]]; s <- cs[[3]]
    built <- Trellbix:::construct_lattice_square(v, r, s, s)
    e <- attr(built, "factors")
    expect_equal(c(exp(mean(log(e))), 1 / mean(1 / e)), c(cs[[4]], cs[[5]]),
                 tolerance = 1e-9)
    for (seed in 1:3) {
      info <- sprintf("v = %d, r = %d, seed %d", v, r, seed)
      set.seed(seed)
      d <- tbx_row_column(v, r, s, s, randomize = FALSE)
      expect_false(d$search$constructed, info = info)
      expect_identical(d$search$construction, "lattice square", info = info)
      got <- design_joint(d)
      expect_equal(unname(d$efficiency), unname(got), tolerance = 1e-10,
                   info = info)
      expect_gte(got[["d"]], cs[[4]] - 1e-9)
      expect_true(all(got <= tbx_row_column_bound(v, r, s, s) + 1e-10),
                  info = info)
      # Without the lattice square the same seed gives the usual search's
      # design; the call keeps it unless the lattice square's search did
      # better.
      restore <- mock_binding("construct_lattice_square",
                              function(...) NULL)
      set.seed(seed)
      plain <- tbx_row_column(v, r, s, s, randomize = FALSE)
      restore()
      expect_true(is.na(plain$search$construction), info = info)
      if (d$search$from_construction) {
        expect_true(d$efficiency[[1]] > plain$efficiency[[1]] + 1e-12 ||
                      (abs(d$efficiency[[1]] - plain$efficiency[[1]]) <= 1e-12 &&
                         d$efficiency[[2]] > plain$efficiency[[2]] + 1e-12),
                    info = info)
        expect_identical(d$stages$floor_source, "lattice square")
        expect_match(capture.output(print(d))[5],
                     "^Search completed from a lattice square; ")
        expect_true(paste("Construction: lattice square; the design kept",
                          "came from it") %in% capture.output(summary(d)))
      } else {
        expect_identical(d$plots, plain$plots, info = info)
        expect_identical(d$efficiency, plain$efficiency, info = info)
        expect_identical(d$stages$floor_source, "row search")
        expect_match(capture.output(print(d))[5], "^Search completed; ")
        expect_true(paste("Construction: lattice square; the usual search,",
                          "rows first, did better") %in% capture.output(summary(d)))
      }
      # Both searches are counted.
      expect_gt(d$search$evaluations, plain$search$evaluations)
    }
  }
  # A cap that stops the usual search leaves no time for the lattice
  # square's search; the lattice square stands in, being better.
  set.seed(5)
  d <- tbx_row_column(16, 3, 4, 4, max_evaluations = 0, randomize = FALSE)
  expect_identical(d$search$stop, "evaluation cap reached")
  expect_true(d$search$from_construction)
  expect_false(d$search$constructed)
  expect_equal(unname(design_joint(d)), c(0.5803670422, 15 / 27),
               tolerance = 1e-9)
  expect_match(capture.output(print(d))[5],
               "^Evaluation cap reached from a lattice square; ")
})

test_that("the joint bound follows from the trace of the information", {
  # The factors of any design on the nested grid sum to
  # (v - 1) - (rows - 1) - (columns - 1): random designs of several sizes.
  set.seed(40)
  sizes <- list(c(12, 2, 3, 4), c(12, 3, 4, 3), c(20, 2, 4, 5), c(9, 3, 3, 3),
                c(15, 4, 3, 5), c(6, 3, 2, 3))
  for (sz in sizes) {
    v <- sz[1]; r <- sz[2]; rows <- sz[3]; columns <- sz[4]
    treatment <- random_design(v, r)
    row <- rep(seq_len(r * rows), each = columns)
    column <- rep(seq_len(r) - 1, each = v) * columns + rep(seq_len(columns), r * rows)
    e <- joint_factors(treatment, row, column, v)
    expect_equal(sum(e), (v - 1) - (rows - 1) - (columns - 1), tolerance = 1e-10)
    expect_lte(sum(e < 1 - 1e-9), min(v - 1, r * (rows + columns - 2)))
  }
  # The bound: an even spread of that loss.
  cases <- data.frame(v = c(9, 16, 16, 12, 20, 6, 6, 30),
                      r = c(2, 2, 3, 2, 3, 2, 3, 2),
                      rows = c(3, 4, 4, 3, 4, 2, 2, 5),
                      columns = c(3, 4, 4, 4, 5, 3, 3, 6))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    loss <- cs$rows + cs$columns - 2
    m <- min(cs$v - 1, cs$r * loss)
    e <- 1 - loss / m
    expected <- if (cs$r * (cs$rows - 1) * (cs$columns - 1) < cs$v - 1) c(0, 0) else
      c(e^(m / (cs$v - 1)), (cs$v - 1) / (cs$v - 1 - m + m / e))
    expect_equal(unname(tbx_row_column_bound(cs$v, cs$r, cs$rows, cs$columns)),
                 expected, tolerance = 1e-14)
  }
  # 2 replicates of 2 x 3 leave 4 residual degrees of freedom for 5
  # contrasts; 3 replicates leave 6.
  expect_identical(unname(tbx_row_column_bound(6, 2, 2, 3)), c(0, 0))
  expect_gt(tbx_row_column_bound(6, 3, 2, 3)[["a_bound"]], 0)
  expect_error(tbx_row_column_bound(12, 2, 3, 5), "`rows` times `columns` must equal `v`.",
               fixed = TRUE)
  expect_error(tbx_row_column_bound(12, 0, 3, 4), "`r` must be a whole number")
})

test_that("searched designs stay below the joint bound printed beside them", {
  sizes <- list(c(12, 2, 3, 4), c(12, 3, 3, 4), c(20, 2, 4, 5), c(15, 3, 3, 5),
                c(16, 3, 4, 4), c(9, 3, 3, 3), c(6, 3, 2, 3), c(24, 2, 4, 6))
  for (sz in sizes) {
    v <- sz[1]; r <- sz[2]; rows <- sz[3]; columns <- sz[4]
    info <- paste(sz, collapse = ", ")
    set.seed(41)
    d <- tbx_row_column(v, r, rows, columns, searches = 2)
    got <- design_joint(d)
    bound <- tbx_row_column_bound(v, r, rows, columns)
    expect_equal(unname(d$bound), unname(bound), info = info)
    expect_equal(unname(d$efficiency), unname(got), tolerance = 1e-10, info = info)
    expect_lte(got[["d"]], bound[["d_bound"]] + 1e-10)
    expect_lte(got[["a"]], bound[["a_bound"]] + 1e-10)
    out <- capture.output(print(d))
    expect_identical(out[2], sprintf(
      "Joint: D-efficiency %.4f (bound %.4f), A-efficiency %.4f (bound %.4f)",
      got[["d"]], bound[["d_bound"]], got[["a"]], bound[["a_bound"]]), info = info)
  }
})

test_that("columns through all replicates get the bound of orthogonal rows and columns", {
  # Rows nested in replicates, columns running through them: each row meets
  # each column once. The loss is (rows_total + columns_total) / r - 2 over
  # at most rows_total + columns_total - 2 factors.
  cases <- list(c(12, 2, 3, 4), c(12, 3, 3, 4), c(20, 2, 5, 4))
  for (sz in cases) {
    v <- sz[1]; r <- sz[2]; rows <- sz[3]; columns <- sz[4]
    info <- paste(sz, collapse = ", ")
    column_of <- rep(rep(seq_len(columns), rows), r)
    set.seed(42)
    d <- tbx_row_column(v, r, rows, columns, column_of = column_of, searches = 2,
                        randomize = FALSE)
    got <- design_joint(d)
    expect_equal(unname(d$efficiency), unname(got), tolerance = 1e-10, info = info)
    units <- r * rows + columns
    loss <- units / r - 2
    m <- min(v - 1, units - 2)
    e <- 1 - loss / m
    bound <- c(e^(m / (v - 1)), (v - 1) / (v - 1 - m + m / e))
    expect_equal(unname(d$bound), bound, tolerance = 1e-14, info = info)
    expect_true(all(got <= bound + 1e-10), info = info)
    # Random designs on this layout too.
    for (i in 1:5) {
      treatment <- random_design(v, r)
      got <- joint_efficiency(treatment, d$plots$row, d$plots$column, v)
      if (!anyNA(got)) expect_true(all(got <= bound + 1e-10), info = info)
    }
  }
  # Columns shared by two replicates each, so that a row meets some columns
  # once and others never: neither nested nor orthogonal, no bound.
  column_of <- c(rep(1:4, 3), rep(c(1, 2, 5, 6), 3), rep(c(3, 4, 5, 6), 3))
  set.seed(43)
  d <- tbx_row_column(12, 3, 3, 4, column_of = column_of, searches = 1)
  expect_true(all(is.na(d$bound)))
  expect_match(capture.output(print(d))[2],
               "^Joint: D-efficiency 0\\.[0-9]{4} \\(no bound\\), A-efficiency 0\\.[0-9]{4} \\(no bound\\)$")
  expect_true(is.na(d$search$construction))
})

test_that("the row floors are explained and name their source", {
  floor_of <- function(d) grep("^Row floors:", capture.output(print(d)), value = TRUE)
  set.seed(44)
  d <- tbx_row_column(12, 2, 3, 4, searches = 1)
  expect_identical(floor_of(d), sprintf(paste(
    "Row floors: D %.4f, A %.4f (the rows as first searched alone; the search",
    "that then improved the columns kept the rows at least this efficient)"),
    d$row_floor[[1]], d$row_floor[[2]]))
  expect_true(floor_of(d) %in% capture.output(summary(d)))
  start <- random_design(12L, 2L)
  s <- tbx_row_column(12, 2, 3, 4, start = start, randomize = FALSE)
  expect_match(floor_of(s), "the rows of the start;")
  rows <- independent_efficiency(start, rep(1:6, each = 4), 12L)
  expect_equal(unname(s$row_floor), unname(rows), tolerance = 1e-10)
  # A floor design with poorer rows lowers the floors: the search may then
  # give up efficiency of the rows for joint efficiency.
  set.seed(45)
  good <- tbx_row_column(16, 3, 4, 4, searches = 1, randomize = FALSE)
  weak <- random_design(16L, 3L)
  lowered <- tbx_row_column(16, 3, 4, 4, floor = weak, randomize = FALSE)
  expect_match(floor_of(lowered), "the rows of the floor design;")
  weak_rows <- independent_efficiency(weak, rep(1:12, each = 4), 16L)
  expect_equal(unname(lowered$row_floor), unname(weak_rows), tolerance = 1e-10)
  expect_lt(lowered$row_floor[["d_efficiency"]], good$row_floor[["d_efficiency"]])
  expect_false(lowered$search$constructed)
  expect_true(is.na(lowered$search$construction))
})
