# SVG snapshots of the field, one design of each layout. The designs are
# written out here and laid out under a fixed seed, so the pictures do not
# depend on the search.

fano <- c(1, 2, 4, 2, 3, 5, 3, 4, 6, 4, 5, 7, 5, 6, 1, 6, 7, 2, 7, 1, 3)
lattice <- local({
  x <- rep(0:2, each = 3)
  y <- rep(0:2, times = 3)
  unlist(lapply(list(x, y, (x + y) %% 3), order))
})

field_designs <- function() {
  set.seed(51)
  list(
    plain = tbx_randomize(hand_design(fano, rep(1:7, each = 3), "plain", 7, 3)),
    resolvable = tbx_randomize(hand_design(lattice, rep(1:9, each = 3),
                                           "resolvable", 9, 3)),
    rows_columns = tbx_randomize(hand_design(lattice, rep(1:9, each = 3),
                                             "rows_within_columns", 9, 3,
                                             column = rep(1:3, 9))),
    segmented = tbx_randomize(hand_design(
      c(1, 2, 3, 4, 5, 6, 7, 8, 1, 3, 5, 7, 2, 4, 6, 8), rep(1:4, each = 4),
      "segmented", 8, 2, segment = rep(c(1, 1, 2, 2, 3, 3, 4, 4), 2))),
    unequal = hand_design(c(1, 2, 3, 4, 5, 6, 7, 1, 3, 5, 7, 2, 4, 6),
                          rep(1:4, c(4, 4, 3, 3)), "plain", 7, 2))
}

test_that("the field of each layout is drawn", {
  skip_if_not_installed("vdiffr")
  designs <- field_designs()
  for (name in names(designs)) {
    d <- designs[[name]]
    vdiffr::expect_doppelganger(paste("field", name), function() plot(d))
  }
})

test_that("long treatment names are abbreviated to fit their tiles", {
  skip_if_not_installed("vdiffr")
  d <- field_designs()$resolvable
  long <- c("Aberdeen Early Maturing Selection", "Bramley Seedling Select Tall",
            "Cox Orange Pippin Late Keeper", "Discovery", "Egremont Russet Tall Line",
            "Fiesta", "Gala Royal Dwarf Rootstock", "Howgate Wonder Keeper Line",
            "Idared")
  d$plots$treatment <- factor(long[d$plots$treatment], levels = long)
  vdiffr::expect_doppelganger("field long names", function() plot(d))
  d$plots$treatment <- as.character(d$plots$treatment)
  vdiffr::expect_doppelganger("field long names", function() plot(d))
})

test_that("names too long for the tiles are shortened, each to its own", {
  long <- c("Aberdeen Angus Early", "Bramley Seedling Select",
            "Cox Orange Pippin Late", "Discovery", "Fiesta")
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file, width = 4, height = 3)
  on.exit(grDevices::dev.off())
  graphics::plot.new()
  fit <- Trellbix:::fit_labels(long, places = 4, units = 3)
  expect_identical(names(fit$text), long)
  expect_true(all(nchar(fit$text[1:3]) < nchar(long[1:3])))
  expect_false(anyDuplicated(fit$text) > 0)
  width <- graphics::strwidth(fit$text, units = "inches", cex = fit$cex)
  expect_true(all(width <= graphics::par("pin")[1] / 4))
  # Numbers are never abbreviated, only set smaller.
  fit <- Trellbix:::fit_labels(as.character(1000:1099), places = 40, units = 3)
  expect_identical(unname(fit$text), as.character(1000:1099))
  expect_lt(fit$cex, 1)
})

test_that("plot() draws without error and returns the design", {
  designs <- field_designs()
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit(grDevices::dev.off())
  expect_identical(plot(designs$plain), designs$plain)
  # A layout crossed by rows and columns, with named treatments.
  crossed <- structure(list(
    plots = data.frame(plot = 1:8, replicate = rep(1:2, each = 4),
                       row = rep(1:2, each = 2, times = 2), column = rep(1:2, 4),
                       treatment = factor(c("a", "b", "c", "d", "b", "a", "d", "c"))),
    efficiency = c(d_efficiency = 1, a_efficiency = 1),
    layout = "row_column", v = 4L, r = 2L, b = 4L), class = "tbx_design")
  tiles <- Trellbix:::field_tiles(crossed$plots)
  expect_identical(tiles$unit_label, paste0("R", crossed$plots$row))
  expect_identical(tiles$place, crossed$plots$column)
  expect_identical(tiles$panel_label, paste("Replicate", crossed$plots$replicate))
  expect_identical(plot(crossed), crossed)
  none <- Trellbix:::new_tbx_design(engine(10L, 3L, 6L, searches = 0L, mode = 0L),
                                    "plain", 10L, 3L, 6L)
  expect_error(plot(none), "no design")
})
