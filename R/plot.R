# A picture of the field, in base graphics.
#
# Every plot is a tile at its field position: the blocks (or the rows of a
# grid) run down the panel in field order, the plots of a block (or the
# columns of a grid) across it. The picture is drawn from the columns of the
# plots data frame, like the randomisation, so every layout with a replicate,
# a block or a row, and a position or a column gets it.

#' Draw the field of a design
#'
#' One panel per replicate (one panel for a design without replicates). Every
#' plot is a tile at its place in the field, tiles of a block (or of a row of
#' a grid) share a colour, and each tile shows its treatment. Blocks run down
#' the panel in field order with their plots across it; a grid shows its rows
#' down and its columns across; segmented blocks mark each tile with its
#' segment. Treatment names too long for their tile are abbreviated. Draw a
#' design laid out by [tbx_randomize()] to see the field; a design in the
#' engine's order is drawn in that order.
#'
#' A design laid on the field by [tbx_field()] is drawn as that field: one
#' panel per location, every plot at its field row and field column with its
#' entry and its plot number, the blocks (the rows of a grid) coloured and
#' outlined, the replicates outlined more heavily.
#'
#' @param x A [tbx_design].
#' @param y Ignored.
#' @param main Title of the whole picture; `NULL` for the layout's name.
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @examples
#' set.seed(5)
#' d <- tbx_resolvable(v = 12, r = 2, k = 4, searches = 2)
#' plot(d)
#' @export
plot.tbx_design <- function(x, y, main = NULL, ...) {
  check_design(x, "x")
  if (has_field(x)) return(plot_field(x, main))
  if (!has_design(x)) abort("`x` holds no design to draw.", arg = "x")
  tiles <- field_tiles(x$plots)
  panels <- split(tiles, tiles$panel)
  grid <- "column" %in% names(x$plots)
  if (is.null(main)) main <- title_of(x$layout)

  old <- panel_grid(length(panels), left_margin = 3.2)
  on.exit(graphics::par(old))

  units <- max(tiles$unit)
  places <- max(tiles$place)
  labels <- NULL
  for (i in seq_along(panels)) {
    tile <- panels[[i]]
    graphics::plot.new()
    graphics::plot.window(xlim = c(0.5, places + 0.5),
                          ylim = c(units + 0.5, 0.5), xaxs = "i", yaxs = "i")
    if (is.null(labels)) labels <- fit_labels(tiles$label, places, units)
    colour <- tile_colours(tile$unit)
    graphics::rect(tile$place - 0.5, tile$unit - 0.5, tile$place + 0.5,
                   tile$unit + 0.5, col = colour, border = "grey35")
    graphics::text(tile$place, tile$unit,
                   unname(labels$text[tile$label]),
                   cex = labels$cex)
    if (!is.null(tile$segment)) {
      # Segments: a small mark in the corner of each tile.
      graphics::text(tile$place - 0.46, tile$unit - 0.42,
                     paste0("s", tile$segment), adj = c(0, 1),
                     cex = 0.6 * labels$cex, col = "grey30")
    }
    first <- !duplicated(tile$unit)
    graphics::axis(2, at = tile$unit[first], labels = tile$unit_label[first],
                   las = 1, tick = FALSE, line = -0.8,
                   cex.axis = min(0.8, labels$axis_cex))
    if (grid) {
      top <- !duplicated(tile$place)
      graphics::axis(3, at = tile$place[top],
                     labels = paste0("C", tile$place_label[top]), tick = FALSE,
                     line = -0.8, cex.axis = min(0.8, labels$axis_cex))
    }
    graphics::title(main = tile$panel_label[1L], line = if (grid) 1.6 else 0.8,
                    cex.main = 0.9, font.main = 1)
  }
  graphics::mtext(main, outer = TRUE, line = 0.5, font = 2)
  invisible(x)
}

# One row per plot: its panel, its unit (block or row) and its place along
# the unit, in field order, with the labels to show.
field_tiles <- function(p) {
  n <- nrow(p)
  replicate <- replicate_of(p)
  grid <- "column" %in% names(p)
  unit <- if ("row" %in% names(p)) p$row else p$block
  key <- interaction(replicate, unit, drop = TRUE)
  panel <- match(replicate, unique(replicate))
  # Units down the panel in the order their first plots come.
  first <- !duplicated(key)
  rank <- integer(n)
  rank[first] <- stats::ave(seq_len(sum(first)), panel[first], FUN = seq_along)
  unit_rank <- rank[first][match(key, key[first])]
  if (grid) {
    place_label <- p$column
    place <- as.integer(stats::ave(as.integer(factor(p$column)), panel,
                                   FUN = function(x) match(x, sort(unique(x)))))
  } else {
    place <- if ("position" %in% names(p)) p$position else
      within_unit_position(key)
    place_label <- place
  }
  tiles <- data.frame(
    panel = panel,
    panel_label = if ("replicate" %in% names(p)) {
      paste("Replicate", p$replicate)
    } else {
      "Field"
    },
    unit = unit_rank,
    unit_label = paste0(if (grid) "R" else "B", unit),
    place = place,
    place_label = place_label,
    label = as.character(p$treatment),
    stringsAsFactors = FALSE)
  if ("segment" %in% names(p)) tiles$segment <- p$segment
  tiles
}

# Neighbouring blocks take different colours from a light qualitative
# palette, so the treatment names stay readable on every tile.
tile_colours <- function(unit) {
  palette <- grDevices::hcl.colors(8L, "Pastel 1")
  palette[(unit - 1L) %% length(palette) + 1L]
}

# A text size at which the longest treatment name fits its tile, and the
# names abbreviated where even the smallest readable size is too large.
fit_labels <- function(label, places, units) {
  pin <- graphics::par("pin")
  width <- 0.85 * pin[1L] / places
  height <- 0.7 * pin[2L] / units
  unique_label <- unique(label)
  size_for <- function(text) {
    w <- max(graphics::strwidth(text, units = "inches", cex = 1))
    h <- graphics::strheight("Mg", units = "inches", cex = 1)
    min(1, width / w, height / h)
  }
  text <- unique_label
  cex <- size_for(text)
  smallest <- 0.6
  if (cex < smallest && !all(grepl("^[0-9]+$", unique_label))) {
    for (keep in rev(seq_len(max(nchar(unique_label))))) {
      if (keep < 2L) break
      shorter <- abbreviate(unique_label, minlength = keep, named = FALSE)
      text <- shorter
      cex <- size_for(text)
      if (cex >= smallest) break
    }
  }
  h <- graphics::strheight("Mg", units = "inches", cex = 1)
  list(text = stats::setNames(text, unique_label)[unique_label],
       cex = max(cex, 0.2),
       axis_cex = max(0.3, min(1, 0.8 * pin[2L] / units / h)))
}

# Lays out `count` panels, side by side up to three and in a near-square
# grid beyond, with room for a title above them all. Returns the graphical
# parameters to restore.
panel_grid <- function(count, left_margin) {
  across <- if (count <= 3L) count else ceiling(sqrt(count))
  down <- ceiling(count / across)
  graphics::par(mfrow = c(down, across), mar = c(0.6, left_margin, 3, 0.6),
                oma = c(0, 0, 2, 0))
}
