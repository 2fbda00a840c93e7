# The design laid on the field: every plot gets a place in a grid of field
# rows and field columns, and a plot number a technician can plant from.
#
# A replicate occupies a rectangle of the field. Blocks are laid one after
# another along a serpentine walk through that rectangle (the first field row
# from left to right, the second back from right to left, ...), so every
# block is a strip of neighbouring plots however the block size and the row
# length meet. Grids (rows within columns, row-column designs) need no walk:
# their rows and columns are the field's rows and columns.
#
# The geometry is computed from the columns of the plots data frame, like the
# randomisation and the picture, and from the plots' order: in a design laid
# out by tbx_randomize() that order is the field order, so the blocks, rows
# and columns take their places in the order they come.

#' Lay a design on the field and write its field book
#'
#' `tbx_field()` gives every plot of a design a place in the field and a plot
#' number, at one or more locations, and attaches the result to the design:
#' `print()` then says where the first plot is and `plot()` draws the field.
#' `tbx_fieldbook()` returns the field book, one line per plot, ready for
#' `write.csv()`.
#'
#' Each replicate (the whole design when it has no replicates) occupies a
#' rectangle of `rows` field rows by `columns` field columns, and the
#' replicates lie side by side (`arrange = "side_by_side"`: the same field
#' rows, one rectangle after another across the columns) or one behind the
#' other (`"stacked"`: the same field columns). Field row 1, field column 1 is
#' the corner where planting starts; the plots are planted along the field
#' rows.
#'
#' * Block designs (plain, resolvable, segmented): the blocks follow one
#'   another along a serpentine walk through the replicate's rectangle, the
#'   first field row from left to right, the next back from right to left,
#'   so the plots of every block are neighbours in one strip. A design
#'   without replicates lays all its blocks one after another in the same
#'   way. Any shape whose rows hold the replicate's plots in full rows
#'   works; by default the rectangle nearest to a square, with rows of whole
#'   blocks where that is as square.
#' * Rows within columns and row-column designs: the rows and columns of
#'   each replicate's grid are its field rows and field columns, so the only
#'   shape is the grid's.
#'
#' A shape that cannot hold a replicate is refused with the shapes that can.
#'
#' Plot numbers run through each replicate in the planting order
#' (`numbering = "serpentine"`: consecutive numbers are neighbours) or
#' along every field row from left to right (`"straight"`). They start at
#' `first`; with `per_replicate = TRUE` every replicate starts at the next
#' multiple of the power of ten of `first` (101, 201, ... or 1001, 2001, ...;
#' a larger power of ten when a replicate's numbers would run into the next
#' one's), otherwise the numbers run on from one replicate to the next.
#'
#' Each location is a field of its own. The first location takes the design
#' as it stands (as [tbx_randomize()] laid it out, unless the search was
#' asked for `randomize = FALSE`); every further location takes a new
#' randomisation of the same design by [tbx_randomize()], drawn from R's
#' generator, so `set.seed()` reproduces the field books. A randomisation
#' keeps every block's (row's, column's) contents, so every location's
#' design has the design's efficiencies.
#'
#' @param d A [tbx_design].
#' @param rows,columns Field rows and field columns of the rectangle that
#'   each replicate occupies; give either or both. `NULL` (both) chooses the
#'   shape: the grid of a row-column design, otherwise the rectangle nearest
#'   to a square.
#' @param arrange `"side_by_side"` (the replicates across the field) or
#'   `"stacked"` (the replicates one behind the other).
#' @param numbering `"serpentine"` or `"straight"`.
#' @param first The first plot number, a whole number from 1.
#' @param per_replicate `TRUE` to start every replicate's numbers afresh
#'   (101, 201, ...), `FALSE` to run them on.
#' @param locations The number of locations, or their names.
#' @param ... For `tbx_fieldbook()`: arguments of `tbx_field()`. Without
#'   any, a design that carries a field gives the field book of that field.
#' @return `tbx_field()`: the design with a `field` element: `book` (the
#'   field book), `rows`, `columns` (of each replicate), `arrange`,
#'   `numbering`, `first`, `per_replicate` and `locations`.
#'
#'   `tbx_fieldbook()`: a data frame, one line per plot, ordered by location
#'   and plot number: `location`, `plot` (the plot number), `field_row`,
#'   `field_column`, `replicate` (designs with replicates), the design's
#'   blocking factors (`block`, and `column` or `segment`; or `row` and
#'   `column`) and `treatment`.
#' @seealso [tbx_randomize()], [plot.tbx_design()]
#' @examples
#' set.seed(8)
#' d <- tbx_resolvable(v = 12, r = 2, k = 4, searches = 2)
#' d <- tbx_field(d, locations = c("North", "South"))
#' d
#' head(tbx_fieldbook(d))
#' plot(d)
#' # Two field rows per replicate, replicates one behind the other, plots
#' # numbered 1001, 1002, ... through the whole field:
#' book <- tbx_fieldbook(d, rows = 2, arrange = "stacked", first = 1001,
#'                       per_replicate = FALSE)
#' head(book)
#' @export
tbx_field <- function(d, rows = NULL, columns = NULL,
                      arrange = c("side_by_side", "stacked"),
                      numbering = c("serpentine", "straight"), first = 101,
                      per_replicate = TRUE, locations = 1) {
  if (!inherits(d, "tbx_design")) abort("`d` must be a `tbx_design`.", arg = "d")
  if (!has_design(d)) abort("`d` holds no design to lay on the field.", arg = "d")
  arrange <- check_choice(arrange, "arrange", c("side_by_side", "stacked"))
  numbering <- check_choice(numbering, "numbering", c("serpentine", "straight"))
  per_replicate <- check_flag(per_replicate, "per_replicate")
  first <- check_count(first, "first", 1L)
  locations <- check_locations(locations)
  if (!is.null(rows)) rows <- check_count(rows, "rows", 1L)
  if (!is.null(columns)) columns <- check_count(columns, "columns", 1L)
  shape <- field_shape(d$plots, rows, columns)
  replicates <- length(unique(replicate_of(d$plots)))
  step <- number_step(first, shape$plots, per_replicate)
  if (first + step * (replicates - 1) + shape$plots - 1 > .Machine$integer.max) {
    abort("`first` is too large: the plot numbers must stay below 2147483647.",
          arg = "first")
  }
  books <- lapply(seq_along(locations), function(i) {
    laid <- if (i == 1L) d else tbx_randomize(d)
    book <- place_plots(laid$plots, shape, arrange, numbering, first, step)
    cbind(location = rep(locations[i], nrow(book)), book,
          stringsAsFactors = FALSE)
  })
  book <- do.call(rbind, books)
  rownames(book) <- NULL
  d$field <- list(book = book, rows = shape$rows, columns = shape$columns,
                  arrange = arrange, numbering = numbering, first = first,
                  per_replicate = per_replicate, locations = locations,
                  plots = d$plots)
  d
}

#' @rdname tbx_field
#' @export
tbx_fieldbook <- function(d, ...) {
  if (...length() == 0L && has_field(d)) return(d$field$book)
  tbx_field(d, ...)$field$book
}

# A field is shown only while it is the field of the plots the design holds:
# a design laid out again by tbx_randomize() after tbx_field() has plots the
# field does not describe.
has_field <- function(d) {
  inherits(d, "tbx_design") && !is.null(d$field) &&
    identical(d$field$plots, d$plots)
}

check_choice <- function(x, name, choices) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || !(x %in% choices)) {
    abort(sprintf("`%s` must be one of %s.", name,
                  paste0("\"", choices, "\"", collapse = " or ")), arg = name)
  }
  x
}

# A count gives locations 1, 2, ...; names keep their order as the levels of
# a factor.
check_locations <- function(x) {
  if (is.numeric(x)) return(seq_len(check_count(x, "locations", 1L)))
  if (is.factor(x)) x <- as.character(x)
  if (!is.character(x) || length(x) == 0L || anyNA(x) || any(x == "") ||
      anyDuplicated(x)) {
    abort(paste("`locations` must be a number of locations or their names,",
                "distinct and not empty."), arg = "locations")
  }
  factor(x, levels = x)
}

# The rectangle of a replicate: `plots` plots in `rows` x `columns`.
field_shape <- function(p, rows, columns) {
  replicate <- replicate_of(p)
  sizes <- tabulate(match(replicate, unique(replicate)))
  n <- sizes[1L]
  if (any(sizes != n)) {
    abort("`d` has replicates of different sizes, which no one rectangle holds.",
          arg = "d")
  }
  grid <- grid_shape(p, replicate)
  if (!is.null(grid)) {
    for (name in c("rows", "columns")) {
      given <- list(rows = rows, columns = columns)[[name]]
      if (!is.null(given) && given != grid[[name]]) {
        abort(sprintf(paste("`%s` must be %d: the rows and columns of each",
                            "replicate's grid are its field rows and field",
                            "columns, so the one shape that works is %d",
                            "rows x %d columns."),
                      name, grid[[name]], grid$rows, grid$columns), arg = name)
      }
    }
    return(c(grid, plots = n, grid = TRUE))
  }
  divisors <- which(n %% seq_len(n) == 0L)
  shapes <- paste(sprintf("%d x %d", divisors, n %/% divisors), collapse = ", ")
  refuse <- function(name) {
    abort(sprintf(paste("`%s` cannot hold a replicate of %d plots in full",
                        "field rows. Shapes that work (rows x columns): %s."),
                  name, n, shapes), arg = name)
  }
  if (!is.null(rows) && !(rows %in% divisors)) refuse("rows")
  if (!is.null(columns) && !(columns %in% divisors)) refuse("columns")
  if (!is.null(rows) && !is.null(columns) && rows * columns != n) {
    refuse("columns")
  }
  if (is.null(rows)) {
    rows <- if (!is.null(columns)) n %/% columns else squarest(n, p)
  }
  list(rows = as.integer(rows), columns = as.integer(n %/% rows), plots = n,
       grid = FALSE)
}

# The rows and columns of a replicate's grid, or NULL for a block design.
grid_shape <- function(p, replicate) {
  if (!("column" %in% names(p)) || "segment" %in% names(p)) return(NULL)
  row <- if ("row" %in% names(p)) p$row else p$block
  mine <- replicate == replicate[1L]
  list(rows = length(unique(row[mine])), columns = length(unique(p$column[mine])))
}

# The number of field rows that makes a replicate of n plots nearest to a
# square; among equally square shapes, rows of whole blocks (every block
# then lies in one field row or in whole rows), then fewer rows.
squarest <- function(n, p) {
  rows <- which(n %% seq_len(n) == 0L)
  columns <- n %/% rows
  sizes <- unique(tabulate(match(p$block, unique(p$block))))
  whole <- length(sizes) == 1L & (columns %% sizes == 0L | sizes %% columns == 0L)
  squareness <- round(abs(log(rows / columns)), 9)
  rows[order(squareness, !whole, rows)[1L]]
}

# The distance between the first numbers of consecutive replicates: the
# power of ten of `first`, or a larger one when a replicate's numbers would
# reach the next replicate's; running numbers continue from one replicate to
# the next.
number_step <- function(first, plots, per_replicate) {
  if (!per_replicate) return(plots)
  step <- 10^floor(log10(first) + 1e-9)
  while (first %% step + plots - 1 >= step) step <- step * 10
  step
}

# The field book of one location from the plots of its design, in field
# order.
place_plots <- function(p, shape, arrange, numbering, first, step) {
  replicate <- replicate_of(p)
  q <- match(replicate, unique(replicate))
  rows <- shape$rows
  columns <- shape$columns
  if (isTRUE(shape$grid)) {
    row <- if ("row" %in% names(p)) p$row else p$block
    local_row <- rank_within(row, q)
    local_column <- rank_within(p$column, q)
  } else {
    # The walk: blocks in the order they come, plots of a block in their
    # order, along a serpentine through the rectangle.
    block_key <- rank_within(p$block, q)
    within <- if ("position" %in% names(p)) p$position else
      within_unit_position(paste(q, p$block))
    walk <- order(q, block_key, within)
    step_in_rep <- integer(nrow(p))
    step_in_rep[walk] <- as.integer(stats::ave(walk, q[walk], FUN = seq_along))
    local_row <- (step_in_rep - 1L) %/% columns + 1L
    along <- (step_in_rep - 1L) %% columns
    local_column <- ifelse(local_row %% 2L == 1L, along + 1L, columns - along)
  }
  sequence <- (local_row - 1L) * columns +
    if (numbering == "serpentine") {
      ifelse(local_row %% 2L == 1L, local_column, columns - local_column + 1L)
    } else {
      local_column
    }
  if (arrange == "side_by_side") {
    field_row <- local_row
    field_column <- (q - 1L) * columns + local_column
  } else {
    field_row <- (q - 1L) * rows + local_row
    field_column <- local_column
  }
  book <- data.frame(plot = as.integer(first + (q - 1) * step + sequence - 1L),
                     field_row = as.integer(field_row),
                     field_column = as.integer(field_column))
  factors <- intersect(c("replicate", "block", "row", "column", "segment",
                         "treatment"), names(p))
  book <- cbind(book, p[factors])
  book <- book[order(book$plot), , drop = FALSE]
  rownames(book) <- NULL
  book
}

# The rank of every plot's unit among the units of its replicate, in the
# order they first come.
rank_within <- function(unit, q) {
  key <- paste(q, unit, sep = "\r")
  first <- !duplicated(key)
  rank <- stats::ave(as.integer(first), q, FUN = cumsum)
  as.integer(rank[first][match(key, key[first])])
}

# Two lines for print(): the size of the field, where the first plot lies
# and which way the numbers run.
field_line <- function(x) {
  f <- x$field
  book <- f$book
  replicates <- length(unique(replicate_of(x$plots)))
  size <- sprintf("%d rows x %d columns", max(book$field_row),
                  max(book$field_column))
  if (length(f$locations) > 1L) {
    size <- sprintf("%s at each of %d locations", size, length(f$locations))
  }
  if (replicates > 1L) {
    size <- sprintf("%s, %d replicates of %d x %d %s", size, replicates,
                    f$rows, f$columns,
                    if (f$arrange == "side_by_side") "side by side" else
                      "one behind the other")
  }
  sprintf(paste0("Field: %s.\nPlot %d at field row %d, column %d; numbered",
                 " along the rows, %s."),
          size, book$plot[1L], book$field_row[1L], book$field_column[1L],
          if (f$numbering == "serpentine") "serpentine" else
            "left to right in every row")
}
