# The field book is checked by geometry computed here, apart from the
# package: places, neighbours and connected regions of the field grid, and
# the efficiencies of every location's design recomputed by the eigenvalues
# of helper.R.

# Whether the cells (row, column) form one region of 4-neighbours: a flood
# fill from the first cell.
connected <- function(row, column) {
  cells <- paste(row, column)
  reached <- cells[1L]
  frontier <- 1L
  while (length(frontier) > 0L) {
    i <- frontier[1L]
    frontier <- frontier[-1L]
    near <- paste(row[i] + c(-1, 1, 0, 0), column[i] + c(0, 0, -1, 1))
    new <- setdiff(intersect(near, cells), reached)
    reached <- c(reached, new)
    frontier <- c(frontier, match(new, cells))
  }
  length(reached) == length(cells)
}

# The units that hold treatments together in a field book: blocks (rows of
# a grid) and the columns of a grid, each within its replicate.
book_units <- function(book) {
  rep <- if ("replicate" %in% names(book)) book$replicate else 1L
  units <- list(block = paste(rep, if ("row" %in% names(book)) book$row else
    book$block))
  if ("column" %in% names(book)) units$column <- paste(rep, book$column)
  units
}

field_cases <- list(
  list(name = "plain, default shape",
       make = function() tbx_blocks(v = 10, r = 3, k = 5, searches = 2),
       args = list(), rows = 6, columns = 5),
  list(name = "plain, 3 rows, straight from 1",
       make = function() tbx_blocks(v = 10, r = 3, k = 5, searches = 2),
       args = list(rows = 3, numbering = "straight", first = 1),
       rows = 3, columns = 10),
  list(name = "plain, unequal blocks, 2 rows",
       make = function() tbx_blocks(v = 7, r = 2, b = 4, searches = 2),
       args = list(rows = 2), rows = 2, columns = 7),
  list(name = "resolvable, default shape",
       make = function() tbx_resolvable(v = 12, r = 2, k = 4, searches = 2),
       args = list(), rows = 3, columns = 4),
  list(name = "resolvable, 2 rows stacked, running on",
       make = function() tbx_resolvable(v = 12, r = 3, k = 4, searches = 2),
       args = list(rows = 2, arrange = "stacked", first = 1001,
                   per_replicate = FALSE), rows = 2, columns = 6),
  list(name = "resolvable, blocks across rows",
       make = function() tbx_resolvable(v = 15, r = 2, k = 5, searches = 2),
       args = list(columns = 3), rows = 5, columns = 3),
  list(name = "rows within columns",
       make = function() tbx_rows_within_columns(v = 12, r = 3, k = 4),
       args = list(arrange = "stacked"), rows = 3, columns = 4),
  list(name = "row-column",
       make = function() tbx_row_column(v = 12, r = 2, rows = 3, columns = 4,
                                        searches = 2),
       args = list(numbering = "straight"), rows = 3, columns = 4),
  list(name = "segmented",
       make = function() segmented_design(),
       args = list(rows = 4), rows = 4, columns = 6)
)

segmented_design <- function() {
  tbx_segmented(v = 12, r = 2, block_of = rep(1:6, each = 4),
                segment_of = rep(c(1, 1, 2, 2), 6) + rep(c(0, 2), each = 12),
                searches = 2)
}

test_that("every layout and shape gives a field book a technician can plant", {
  for (case in field_cases) {
    set.seed(61)
    d <- case$make()
    book <- do.call(tbx_fieldbook, c(list(d), case$args, list(locations = 3)))
    label <- case$name
    n <- nrow(d$plots)
    reps <- if ("replicate" %in% names(book)) max(book$replicate) else 1L
    stacked <- identical(case$args$arrange, "stacked")
    expect_identical(nrow(book), 3L * n, label = label)
    expect_identical(book$location, rep(1:3, each = n), label = label)
    # Every place of each location's grid holds exactly one plot.
    all_rows <- case$rows * if (stacked) reps else 1L
    all_columns <- case$columns * if (stacked) 1L else reps
    expect_equal(all_rows * all_columns, n, label = label)
    places <- paste(book$location, book$field_row, book$field_column)
    expect_false(anyDuplicated(places) > 0, label = label)
    expect_true(all(book$field_row %in% seq_len(all_rows)), label = label)
    expect_true(all(book$field_column %in% seq_len(all_columns)), label = label)
    for (loc in 1:3) {
      here <- book[book$location == loc, ]
      # Every replicate in its own rectangle of the shape asked for.
      if (reps > 1L) {
        for (q in seq_len(reps)) {
          mine <- here[here$replicate == q, ]
          expect_equal(length(unique(mine$field_row)), case$rows,
                           label = label)
          expect_equal(length(unique(mine$field_column)), case$columns,
                           label = label)
        }
      }
      # Every block, row and column of the design is one connected strip.
      for (unit in book_units(here)) {
        for (u in unique(unit)) {
          expect_true(connected(here$field_row[unit == u],
                                here$field_column[unit == u]),
                      label = paste(label, "unit", u))
        }
      }
      # The plot numbers: distinct, and consecutive within a replicate in
      # the numbering asked for.
      expect_false(anyDuplicated(here$plot) > 0, label = label)
      rep_of <- if (reps > 1L) here$replicate else rep(1L, nrow(here))
      for (q in unique(rep_of)) {
        mine <- here[rep_of == q, ]
        mine <- mine[order(mine$plot), ]
        expect_identical(diff(mine$plot), rep(1L, nrow(mine) - 1L),
                         label = label)
        step <- abs(diff(mine$field_row)) + abs(diff(mine$field_column))
        if (identical(case$args$numbering, "straight")) {
          # Left to right in every row, row after row.
          expect_identical(order(mine$field_row, mine$field_column),
                           seq_len(nrow(mine)), label = label)
        } else {
          expect_identical(step, rep(1L, nrow(mine) - 1L), label = label)
        }
      }
      # The efficiencies of this location's design, recomputed.
      units <- book_units(here)
      expect_equal(independent_efficiency(here$treatment, units$block, d$v),
                   if (d$layout == "row_column") {
                     d$row_efficiency
                   } else {
                     d$efficiency
                   }, tolerance = 1e-9, label = label)
    }
    # The locations are different fields of the same design: the contents
    # of every block (row, column) as sets stay, their places do not.
    loc1 <- book[book$location == 1, ]
    for (loc in 2:3) {
      other <- book[book$location == loc, ]
      for (kind in names(book_units(loc1))) {
        expect_identical(unit_contents(other$treatment, book_units(other)[[kind]]),
                         unit_contents(loc1$treatment, book_units(loc1)[[kind]]),
                         label = label)
      }
      expect_false(identical(other$treatment, loc1$treatment), label = label)
    }
  }
})

test_that("the first location is the design as laid out, in its field order", {
  set.seed(62)
  d <- tbx_resolvable(v = 12, r = 2, k = 4, searches = 2)
  book <- tbx_fieldbook(d)
  # Serpentine through 3 x 4 replicates side by side, from 101 and 201: the
  # design's plots in order fill row 1 left to right, row 2 right to left.
  expect_identical(book$plot, c(101:112, 201:212))
  expect_identical(book$field_row, rep(rep(1:3, each = 4), 2))
  expect_identical(book$field_column,
                   c(1:4, 4:1, 1:4, 5:8, 8:5, 5:8))
  expect_identical(book$treatment, d$plots$treatment)
  expect_identical(book$block, d$plots$block)
  expect_identical(names(book), c("location", "plot", "field_row",
                                  "field_column", "replicate", "block",
                                  "treatment"))
})

test_that("plot numbers start where asked, per replicate or running on", {
  set.seed(63)
  d <- tbx_resolvable(v = 12, r = 3, k = 4, searches = 2, randomize = FALSE)
  starts <- function(...) {
    book <- tbx_fieldbook(d, ...)
    as.vector(tapply(book$plot, book$replicate, min))
  }
  cases <- list(
    list(args = list(), starts = c(101, 201, 301)),
    list(args = list(first = 1001), starts = c(1001, 2001, 3001)),
    list(args = list(first = 1), starts = c(1, 101, 201)),
    list(args = list(first = 1, per_replicate = FALSE), starts = c(1, 13, 25)),
    list(args = list(first = 101, per_replicate = FALSE),
         starts = c(101, 113, 125)),
    list(args = list(first = 195), starts = c(195, 1195, 2195))
  )
  for (case in cases) {
    expect_identical(do.call(starts, case$args), as.integer(case$starts),
                     label = deparse(case$args))
  }
})

test_that("locations are named, and the same seed gives the same books", {
  set.seed(64)
  d <- tbx_blocks(v = 6, r = 2, k = 3, searches = 2)
  set.seed(1)
  a <- tbx_fieldbook(d, locations = c("Ames", "Lund"))
  set.seed(1)
  b <- tbx_fieldbook(d, locations = c("Ames", "Lund"))
  expect_identical(a, b)
  expect_identical(levels(a$location), c("Ames", "Lund"))
  expect_identical(as.character(a$location), rep(c("Ames", "Lund"), each = 12))
})

test_that("the field travels with the design, and only while it fits", {
  set.seed(65)
  d <- tbx_field(tbx_resolvable(v = 12, r = 2, k = 4, searches = 2),
                 rows = 2, locations = 2)
  expect_identical(tbx_fieldbook(d), d$field$book)
  expect_identical(d$field[c("rows", "columns", "arrange", "numbering")],
                   list(rows = 2L, columns = 6L, arrange = "side_by_side",
                        numbering = "serpentine"))
  out <- capture.output(print(d))
  at <- grep("^Field", out)
  expect_identical(out[at + 0:1], c(
    paste("Field: 2 rows x 12 columns at each of 2 locations, 2 replicates",
          "of 2 x 6 side by side."),
    "Plot 101 at field row 1, column 1; numbered along the rows, serpentine."))
  # Laid out again, the design's plots no longer match the field.
  again <- tbx_randomize(d)
  expect_false(any(grepl("^Field", capture.output(print(again)))))
  expect_false(identical(tbx_fieldbook(again), d$field$book))
  rc <- tbx_field(tbx_row_column(v = 12, r = 2, rows = 3, columns = 4,
                                 searches = 2), arrange = "stacked")
  expect_true(any(grepl(paste("^Field: 6 rows x 4 columns, 2 replicates of",
                              "3 x 4 one behind the other.$"),
                        capture.output(print(rc)))))
})

test_that("shapes that cannot hold the design are refused with those that can", {
  set.seed(66)
  d <- tbx_resolvable(v = 12, r = 2, k = 4, searches = 2)
  g <- tbx_rows_within_columns(v = 12, r = 2, k = 4)
  works <- "1 x 12, 2 x 6, 3 x 4, 4 x 3, 6 x 2, 12 x 1"
  cases <- list(
    list(call = quote(tbx_field(d, rows = 5)), arg = "rows", text = works),
    list(call = quote(tbx_field(d, columns = 5)), arg = "columns", text = works),
    list(call = quote(tbx_field(d, rows = 2, columns = 4)), arg = "columns",
         text = works),
    list(call = quote(tbx_field(g, rows = 4)), arg = "rows",
         text = "3 rows x 4 columns"),
    list(call = quote(tbx_field(g, columns = 3)), arg = "columns",
         text = "3 rows x 4 columns"),
    list(call = quote(tbx_field(d, arrange = "diagonal")), arg = "arrange",
         text = "\"side_by_side\" or \"stacked\""),
    list(call = quote(tbx_field(d, numbering = "random")), arg = "numbering",
         text = "\"serpentine\" or \"straight\""),
    list(call = quote(tbx_field(d, first = 0)), arg = "first", text = "whole"),
    list(call = quote(tbx_field(d, locations = c("A", "A"))),
         arg = "locations", text = "distinct"),
    list(call = quote(tbx_field(d, locations = 0)), arg = "locations",
         text = "whole"),
    list(call = quote(tbx_field(d, per_replicate = NA)),
         arg = "per_replicate", text = "TRUE or FALSE"),
    list(call = quote(tbx_field(d$plots)), arg = "d", text = "tbx_design"),
    list(call = quote(tbx_field(d, first = 2147483600)), arg = "first",
         text = "too large")
  )
  for (case in cases) {
    e <- error_of(eval(case$call))
    label <- deparse(case$call)
    expect_s3_class(e, "trellbix_input_error")
    expect_identical(e$arg, case$arg, label = label)
    expect_true(grepl(case$text, conditionMessage(e), fixed = TRUE),
                label = label)
    expect_true(grepl(paste0("`", case$arg, "`"), conditionMessage(e),
                      fixed = TRUE), label = label)
  }
  # Every shape listed as working does work.
  for (shape in strsplit(works, ", ")[[1]]) {
    rc <- as.integer(strsplit(shape, " x ")[[1]])
    book <- tbx_fieldbook(d, rows = rc[1], columns = rc[2])
    expect_identical(max(book$field_row), rc[1])
    expect_identical(max(book$field_column), 2L * rc[2])
  }
})

test_that("the field is drawn with its plots in their places", {
  skip_if_not_installed("vdiffr")
  set.seed(67)
  fano <- c(1, 2, 4, 2, 3, 5, 3, 4, 6, 4, 5, 7, 5, 6, 1, 6, 7, 2, 7, 1, 3)
  plain <- tbx_randomize(hand_design(fano, rep(1:7, each = 3), "plain", 7, 3))
  lattice <- local({
    x <- rep(0:2, each = 3)
    y <- rep(0:2, times = 3)
    unlist(lapply(list(x, y, (x + y) %% 3), order))
  })
  resolvable <- tbx_randomize(hand_design(lattice, rep(1:9, each = 3),
                                          "resolvable", 9, 3))
  grid <- tbx_randomize(hand_design(lattice, rep(1:9, each = 3),
                                    "rows_within_columns", 9, 3,
                                    column = rep(1:3, 9)))
  fields <- list(
    plain = tbx_field(plain, first = 1),
    resolvable = tbx_field(resolvable, rows = 1, arrange = "stacked",
                           locations = c("North", "South")),
    grid = tbx_field(grid, locations = 4)
  )
  for (name in names(fields)) {
    vdiffr::expect_doppelganger(paste("field book", name),
                                function() plot(fields[[name]]))
  }
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fields$plain), fields$plain)
})
