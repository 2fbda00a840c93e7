# Randomisation of a design for the field.
#
# A design leaves the search in the engine's order: the plots of a block are
# consecutive and the blocks follow one another in the order the layout gave
# them. Before it goes to the field, everything that the analysis treats as
# exchangeable is put in random order, and nothing else: the units that hold
# treatments together (blocks, rows, columns, segments) keep their contents,
# so every efficiency stays what the search found.
#
# The functions work from the columns of the plots data frame, so that any
# layout whose plots carry a replicate, a block or a row and a column, or a
# segment is laid out the same way. Columns they do not know travel with
# their plot.

#' Lay a design out for the field
#'
#' Puts a design in random field order without changing which treatments
#' share a block, row, column or segment, so its efficiencies stay the same:
#' \describe{
#'   \item{Plain blocks}{the blocks in random order and the plots within each
#'     block in random order. Blocks of unequal sizes keep the places of
#'     their size: the larger blocks stay first.}
#'   \item{Resolvable blocks}{the replicates in random order, the blocks within
#'     each replicate in random order and the plots within each block in
#'     random order.}
#'   \item{Rows within columns and row-column designs}{the replicates in
#'     random order and, within each replicate, the rows and the columns of
#'     its grid in random order. A plot keeps its row and its column, so the
#'     plots within a row are not shuffled on their own. In a row-column
#'     design a row or column label used in several replicates is one row
#'     (column) running through them, as the search measured it: it keeps
#'     its plots in each replicate and comes in the same order among the
#'     labels of every replicate, so replicates that share all their labels
#'     have it in the same place. A p-rep field in blocks of whole columns
#'     keeps them whole: the blocks in random order, and the columns in
#'     random order within their block.}
#'   \item{Segmented blocks}{the segments keep their places in the field: a
#'     block moves only to the place of a block with the same segments in the
#'     same places, and the plots within a block move only among the plots of
#'     their own segment. The plot numbers, blocks and segments of the layout
#'     given to [tbx_segmented()] stay as they were; the treatments move.}
#' }
#' The draws come from R's generator (`sample.int()`), so `set.seed()`
#' reproduces the layout. The search functions call this on the design they
#' return unless they are given `randomize = FALSE`.
#'
#' @param d A [tbx_design].
#' @return The `tbx_design` with its `plots` in field order: `plot` numbers
#'   the plots in that order, `replicate`, `block` (or the row) and `column`
#'   number the units in the field, `position` is the plot's place within its
#'   block (block layouts), and `randomized` is `TRUE`.
#'   `write.csv(as.data.frame(d))` writes the field book.
#' @seealso [tbx_design], [plot.tbx_design()]
#' @examples
#' set.seed(4)
#' d <- tbx_resolvable(v = 12, r = 2, k = 4, searches = 2, randomize = FALSE)
#' head(d$plots)
#' field <- tbx_randomize(d)
#' head(field$plots)
#' field$efficiency == d$efficiency
#' @export
tbx_randomize <- function(d) {
  check_design(d, "d")
  if (!has_design(d)) abort("`d` holds no design to lay out.", arg = "d")
  p <- d$plots
  d$plots <- if ("segment" %in% names(p)) {
    randomize_segmented(p)
  } else if ("column" %in% names(p)) {
    randomize_grid(p, if ("row" %in% names(p)) "row" else "block")
  } else {
    shuffle_blocks_in_field(p)
  }
  d$randomized <- TRUE
  d
}

# The last step of every search function: the bound of the design's size
# (and, for rows within columns, the columns' efficiency and bound), then
# the field layout unless the engine's order was asked for.
finish_design <- function(d, randomize) {
  d$bound <- design_bound(d)
  if (d$layout == "rows_within_columns") {
    d$column_efficiency <- column_efficiency(d)
    d$column_bound <- column_bound(d)
  }
  d$randomized <- FALSE
  if (randomize && has_design(d)) d <- tbx_randomize(d)
  d
}

has_design <- function(d) !all(is.na(d$plots$treatment))

# Replicates, blocks within replicates, plots within blocks. One random
# permutation of all the units of a kind orders every replicate's share of
# them at random too, so three draws lay out the whole design: replicates,
# blocks, plots. Blocks of unequal size keep the places of their size (with
# `b` given, the larger blocks come first), so a block moves only to the
# place of a block of its own size.
shuffle_blocks_in_field <- function(p) {
  n <- nrow(p)
  replicate <- replicate_of(p)
  rep_key <- random_key(replicate)
  first <- !duplicated(p$block)
  blocks <- p$block[first]
  size <- tabulate(match(p$block, blocks), length(blocks))
  kind <- interaction(replicate[first], size, drop = TRUE)
  draw <- sample.int(length(blocks))
  place <- integer(length(blocks))
  place[order(kind, draw)] <- order(kind, seq_along(blocks))
  block_key <- place[match(p$block, blocks)]
  plot_key <- sample.int(n)
  field <- p[order(rep_key, block_key, plot_key), , drop = FALSE]
  field <- renumber(field, c("replicate", "block"))
  field$position <- within_unit_position(field$block)
  field$plot <- seq_len(n)
  rownames(field) <- NULL
  put_position_after(field, "block")
}

# Each replicate a grid: its rows and its columns in random order. A plot
# keeps its row and its column, so in field order the plots of a row run
# along the columns in their new order. In a row-column design the engine
# measures rows and columns by their labels over the whole design: a label
# used in several replicates is one row (or one column) running through
# them, a long row or a long column of the field. Such a unit keeps its
# contents in every replicate it spans, or the design laid out would no
# longer be the one measured, and it takes its place from one random order
# of all the labels: replicates that share their labels have them in the
# same places. (Rows within columns number their columns 1 .. k in every
# replicate, each replicate's own.) Rows nested in their replicates are
# drawn as they always were, so the layouts of those designs stay as
# before.
randomize_grid <- function(p, row) {
  replicate <- replicate_of(p)
  row_column <- row == "row"
  long_rows <- row_column && spans_replicates(p$row, replicate)
  long_columns <- row_column && spans_replicates(p$column, replicate)
  rep_key <- random_key(replicate)
  row_key <- random_key(
    if (long_rows) p$row else
      interaction(replicate, p[[row]], drop = TRUE))
  # Blocks of whole neighbouring columns (a p-rep field) stay whole and
  # together: the blocks in random order, the columns in random order
  # within their block.
  column_blocks <- row_column && "block" %in% names(p)
  column_key <- if (column_blocks) {
    random_key(p$block) * (length(unique(p$column)) + 1L) +
      random_key(p$column)
  } else {
    random_key(
      if (long_columns) p$column else
        interaction(replicate, p$column, drop = TRUE))
  }
  field <- p[order(rep_key, row_key, column_key), , drop = FALSE]
  field <- renumber(field, unique(c("replicate", "block", row, "column")),
                    across = c(if (long_rows) row,
                               if (long_columns) "column"))
  field$plot <- seq_len(nrow(p))
  rownames(field) <- NULL
  field
}

# The field places of the segments are fixed by the layout the user gave:
# place i of the field stays in its block and its segment. A block's contents
# move only to a block whose segments lie in the same places, and within a
# block the plots of a segment change places among themselves.
randomize_segmented <- function(p) {
  n <- nrow(p)
  block <- p$block
  segment <- p$segment
  position <- within_unit_position(block)
  blocks <- sort(unique(block))
  by_block <- split(segment, factor(block, levels = blocks))
  pattern <- vapply(by_block, paste, character(1), collapse = ",")
  kind <- match(pattern, unique(pattern))
  # The places of each kind, in block order, receive the blocks of that kind
  # in random order.
  source_key <- sample.int(length(blocks))
  source <- integer(length(blocks))
  source[order(kind, seq_along(blocks))] <- blocks[order(kind, source_key)]
  destination <- integer(length(blocks))
  destination[match(source, blocks)] <- blocks
  # Each place of a block and segment takes a plot of the same segment of
  # the block moved there, in random order.
  plot_key <- sample.int(n)
  places <- order(block, segment, position)
  movers <- order(destination[match(block, blocks)], segment, plot_key)
  field <- p
  field[places, ] <- p[movers, , drop = FALSE]
  fixed <- intersect(c("plot", "replicate", "block", "segment"), names(p))
  field[fixed] <- p[fixed]
  field$position <- position
  rownames(field) <- NULL
  put_position_after(field, "block")
}

replicate_of <- function(p) {
  if ("replicate" %in% names(p)) p$replicate else rep(1L, nrow(p))
}

# Whether a label of `unit` stands in more than one replicate: a unit laid
# across the replicates rather than nested in one.
spans_replicates <- function(unit, replicate) {
  any(tapply(replicate, unit, function(x) length(unique(x))) > 1L)
}

# For every plot, the rank of its unit in one random order of all the units.
random_key <- function(unit) {
  unit <- as.factor(unit)
  sample.int(nlevels(unit))[as.integer(unit)]
}

# Labels of units in field order: numbered by first appearance, within each
# replicate where the layout numbers them so (each replicate's labels are
# 1, 2, ...), otherwise over the whole design. The units named in `across`
# run through the replicates: one label is one unit wherever it stands.
renumber <- function(field, columns, across = character()) {
  replicate <- replicate_of(field)
  for (column in intersect(columns, names(field))) {
    old <- field[[column]]
    local <- column != "replicate" &&
      all(tapply(old, replicate, function(x) {
        u <- unique(x)
        all(sort(u) == seq_along(u))
      }))
    group <- if (local) replicate else rep(1L, length(old))
    key <- if (column %in% across) old else paste(replicate, old, sep = "\r")
    first <- !duplicated(key)
    number <- stats::ave(as.integer(first), group, FUN = cumsum)
    field[[column]] <- as.integer(number[first][match(key, key[first])])
  }
  field
}

# The place of each plot within its unit, in the order the plots come.
within_unit_position <- function(unit) {
  as.integer(stats::ave(seq_along(unit), unit, FUN = seq_along))
}

put_position_after <- function(field, after) {
  others <- setdiff(names(field), "position")
  at <- match(after, others)
  field[c(others[seq_len(at)], "position", others[-seq_len(at)])]
}
