# The picture of a design laid on the field by tbx_field(): one panel per
# location, every plot a tile at its field row and field column, the blocks
# (the rows of a grid) coloured and outlined, the replicates outlined more
# heavily. Each tile shows its entry and, small in its corner, its plot
# number, so the picture can be taken to the field beside the field book.

plot_field <- function(x, main = NULL) {
  f <- x$field
  book <- f$book
  if (is.null(main)) main <- title_of(x$layout)
  panels <- split(book, factor(book$location, levels = unique(book$location)))
  old <- panel_grid(length(panels), left_margin = 2.6)
  on.exit(graphics::par(old))
  rows <- max(book$field_row)
  columns <- max(book$field_column)
  unit <- if ("row" %in% names(book)) "row" else "block"
  labels <- NULL
  for (i in seq_along(panels)) {
    tile <- panels[[i]]
    graphics::plot.new()
    graphics::plot.window(xlim = c(0.5, columns + 0.5),
                          ylim = c(rows + 0.5, 0.5), xaxs = "i", yaxs = "i")
    if (is.null(labels)) {
      labels <- fit_labels(as.character(book$treatment), columns, rows)
    }
    replicate <- replicate_of(tile)
    q <- match(replicate, unique(replicate))
    # Blocks numbered along the walk within each replicate, so that
    # neighbouring blocks take neighbouring colours of the palette.
    block_rank <- rank_within(tile[[unit]], q)
    offset <- cumsum(c(0L, tapply(block_rank, q, max)))[q]
    graphics::rect(tile$field_column - 0.5, tile$field_row - 0.5,
                   tile$field_column + 0.5, tile$field_row + 0.5,
                   col = tile_colours(block_rank + offset), border = "grey70",
                   lwd = 0.5)
    graphics::text(tile$field_column, tile$field_row + 0.08,
                   unname(labels$text[as.character(tile$treatment)]),
                   cex = labels$cex)
    corner <- 0.55 * labels$cex
    graphics::text(tile$field_column - 0.46, tile$field_row - 0.44,
                   tile$plot, adj = c(0, 1), cex = corner, col = "grey25")
    if (!is.null(tile$segment)) {
      graphics::text(tile$field_column + 0.46, tile$field_row - 0.44,
                     paste0("s", tile$segment), adj = c(1, 1), cex = corner,
                     col = "grey25")
    }
    outline(tile$field_row, tile$field_column, paste(q, tile[[unit]]),
            rows, columns, lwd = 1.6)
    outline(tile$field_row, tile$field_column, q, rows, columns, lwd = 3.2)
    axis_cex <- min(0.8, labels$axis_cex)
    graphics::axis(2, at = seq_len(rows), labels = seq_len(rows), las = 1,
                   tick = FALSE, line = -0.8, cex.axis = axis_cex)
    graphics::axis(3, at = seq_len(columns), labels = seq_len(columns),
                   tick = FALSE, line = -0.8, cex.axis = axis_cex)
    title <- if (length(f$locations) == 1L) "Field" else
      paste("Location", tile$location[1L])
    graphics::title(main = title, line = 1.6, cex.main = 0.9, font.main = 1)
  }
  graphics::mtext(main, outer = TRUE, line = 0.5, font = 2)
  invisible(x)
}

# The edges between tiles of different units and the edges of the field
# drawn as lines: each unit appears as one outlined region.
outline <- function(row, column, unit, rows, columns, lwd) {
  key <- matrix(NA_character_, rows + 2L, columns + 2L)
  key[cbind(row + 1L, column + 1L)] <- as.character(unit)
  differs <- function(a, b) is.na(a) != is.na(b) | (!is.na(a) & !is.na(b) & a != b)
  # Vertical edges: between columns c and c + 1 of a row.
  v <- which(differs(key[, -ncol(key), drop = FALSE], key[, -1L, drop = FALSE]),
             arr.ind = TRUE)
  if (nrow(v) > 0L) {
    graphics::segments(v[, 2L] - 0.5, v[, 1L] - 1.5, v[, 2L] - 0.5,
                       v[, 1L] - 0.5, lwd = lwd, col = "grey15", xpd = TRUE)
  }
  # Horizontal edges: between rows r and r + 1 of a column.
  h <- which(differs(key[-nrow(key), , drop = FALSE], key[-1L, , drop = FALSE]),
             arr.ind = TRUE)
  if (nrow(h) > 0L) {
    graphics::segments(h[, 2L] - 1.5, h[, 1L] - 0.5, h[, 2L] - 0.5,
                       h[, 1L] - 0.5, lwd = lwd, col = "grey15", xpd = TRUE)
  }
}
