# The way into the native block driver. Every search reaches it through
# engine_call(), the one place that lays the arguments out in the routine's
# order; block_engine() serves the block layouts and row_column_engine() the
# row-column search, each with arguments named for what they mean.

# The driver's layout codes (its `mode` argument). The row-column mode hands
# the whole call to the row-column engine.
engine_modes <- c(plain = 0L, resolvable = 1L, rows_within_columns = 2L,
                  row_column = 3L, segmented = 4L)

# Bits of the driver's `options` word.
engine_option_bits <- c(treatment_form = 1L, strict = 2L,
                        keep_on_interrupt = 4L)

# The sweeps of the block searches, the routine's optional second `options`
# entry; a control's "auto" is one of them by sweep_of().
engine_sweeps <- c(full = 0L, focused = 1L)

engine_options <- function(control) {
  bits <- engine_option_bits
  as.integer((if (control$treatment_form) bits[["treatment_form"]] else 0L) +
               (if (control$strict) bits[["strict"]] else 0L) +
               (if (isTRUE(control$keep_on_interrupt))
                 bits[["keep_on_interrupt"]] else 0L))
}

# Refuses, before R builds anything of the problem's size (a start, the
# layout vectors, a construction), a call whose engine would need more
# memory than the machine, or the address-space limit of this process,
# leaves it: the engine's own estimate and sentence, asked of the native
# side so that the formula has one home. `mode` is a name of engine_modes
# (for "row_column", `b` counts the rows and `columns` the column labels,
# over all replicates), or "score" for the scoring of one design. Returns
# the estimate and the memory available, in bytes.
check_memory_need <- function(mode, v, r, b, control = tbx_control(),
                              columns = 0L) {
  code <- if (mode == "score") -1L else engine_modes[[mode]]
  invisible(with_native_conditions(.Call(`_Trellbix_memory_need_cpp`,
    as.integer(v), as.integer(r), as.integer(b), code,
    engine_options(control), as.integer(columns))))
}

# One call of the driver. `mode` is a name of engine_modes; `search` comes
# from search_options(), `control` from tbx_control(). The layout vectors are
# 0-based and `start` is 1-based or NULL. The row-column engine takes no
# search count and no segments, and the driver's slots for them carry its
# variant and its floor design instead.
engine_call <- function(mode, v, r, b, start, search, control,
                        column_of = integer(), block_of = integer(),
                        segment_of = integer(), floor = NULL) {
  row_column <- mode == "row_column"
  # The routine's arguments are fixed; the bar's switch travels as the
  # option the native code reads.
  if (identical(control$progress, FALSE)) {
    old <- options(tbx.progress = FALSE)
    on.exit(options(old), add = TRUE)
  }
  with_native_conditions(.Call(`_Trellbix_blocks_engine_cpp`,
    as.integer(v), as.integer(r), as.integer(b),
    as.integer(if (row_column) control$variant else search$searches),
    search$kicks, search$stall_limit, search$max_evaluations,
    search$time_limit, control$debug,
    if (is.null(start)) integer() else as.integer(start),
    control$work_cap, control$check_interval, control$evaluation_cost,
    engine_modes[[mode]], as.integer(column_of), as.integer(block_of),
    as.integer(if (row_column) if (is.null(floor)) integer() else floor
               else segment_of),
    c(engine_options(control), engine_sweeps[[sweep_of(control, mode, v, r)]])))
}

# The name in engine_modes of a layout given by name or by code.
engine_mode_name <- function(mode) {
  name <- if (is.character(mode)) {
    mode[mode %in% names(engine_modes)]
  } else {
    names(engine_modes)[match(as.integer(mode), engine_modes)]
  }
  if (length(name) != 1L || is.na(name)) abort("Unknown layout mode.")
  name
}

# One call of the driver for a block layout (`mode` by name or by code).
# The result records the searches the driver makes when time allows, for
# the warning of a search stopped by its time limit: one from a start,
# except in segmented layouts, which search from the start shuffled anew
# each time.
block_engine <- function(mode, v, r, b, start, search, control,
                         column_of = integer(), block_of = integer(),
                         segment_of = integer()) {
  mode <- engine_mode_name(mode)
  result <- engine_call(mode, v, r, b, start, search, control,
                        column_of = column_of, block_of = block_of,
                        segment_of = segment_of)
  if (mode != "row_column") {
    result$searches_asked <- if (!is.null(start) && mode != "segmented")
      1L else as.integer(search$searches)
  }
  result
}

# One row-column search from `start` (1-based treatments), keeping the
# rows at least as efficient as those of `floor` (or of the start when it is
# NULL). `row_index` and `column_index` number every plot's row and column
# from 0 without gaps; the control's variant selects the engine's variant.
row_column_engine <- function(v, r, start, floor, row_index, column_index,
                              search, control) {
  engine_call("row_column", v, r, max(row_index) + 1L, start, search,
              control, column_of = column_index, block_of = row_index,
              floor = floor)
}

# The fields of a design on rows and columns that come from the result of
# its row-column search, the same for every such design: the joint and the
# row efficiencies, `row_bound` (a pair `d_bound`, `a_bound`, NA where
# none is known), the floor and the start, the search record and the
# stages. `floor_source` says what set the rows' floor, where that is
# fixed before the search.
row_column_fields <- function(result, row_bound, floor_source = NULL) {
  constructed <- isTRUE(result$constructed)
  search <- c(list(stop_reason = result$stop_reason,
                   stop = stop_words(result$stop_reason,
                                     result$work_capped,
                                     row_column = !constructed,
                                     default_budget =
                                       isTRUE(result$default_budget))),
              result[c("evaluations", "searches_done", "refreshes",
                       "drift_events", "work", "work_capped",
                       "debug_max_error", "treatment_form", "accepted",
                       "row_swaps", "row_confirmations", "row_checkpoints",
                       "row_rollbacks")],
              list(constructed = constructed,
                   construction = if (is.null(result$construction))
                     NA_character_ else result$construction,
                   from_construction = isTRUE(result$from_construction),
                   default_budget = isTRUE(result$default_budget)))
  stages <- list(repair_status = result$repair_status,
                 repair = repair_words[[result$repair_status + 1L]],
                 floor_fallback = result$floor_fallback,
                 fallback = fallback_words[[result$floor_fallback + 1L]],
                 start_full_rank = result$start_full_rank,
                 full_rank = result$full_rank)
  if (!is.null(floor_source)) stages$floor_source <- floor_source
  list(efficiency = c(d_efficiency = result$joint_d,
                      a_efficiency = result$joint_a),
       row_efficiency = c(d_efficiency = result$row_d,
                          a_efficiency = result$row_a),
       row_bound = c(d_efficiency = row_bound[["d_bound"]],
                     a_efficiency = row_bound[["a_bound"]]),
       row_floor = c(d_efficiency = result$stage1_row_d,
                     a_efficiency = result$stage1_row_a),
       start_efficiency = c(d_efficiency = result$stage1_joint_d),
       log_det = result$joint_log_det,
       search = search,
       stages = stages,
       record = result)
}

# The progress bar of one R call. Every engine call of a search (the
# searches from random starts, the search from a construction, the columns
# and the rows of rows within columns, each stage of a row-column search)
# draws on this one bar, its count carrying on from the engine calls before
# it, and its status the best efficiency of the call so far. The native side
# makes the bar at the call's first engine call that shows one (so a call
# that shows none makes none) and keeps the count and the best efficiency
# here between engine calls; the call that opened the record closes the bar
# when it ends, however it ends. `measure` says which efficiency the bar
# shows: "blocks", or "joint" for a row-column search, whose block searches
# of the rows then count as searches without showing their efficiency.
call_bar <- new.env(parent = emptyenv())
call_bar$open <- FALSE

# Opens the record for a call; FALSE (and nothing done) when a call that is
# already running has one, so that a search run inside another shares its
# bar.
open_call_bar <- function(measure = "blocks") {
  if (isTRUE(call_bar$open)) return(FALSE)
  call_bar$planned <- 0
  call_bar$done <- 0
  call_bar$best <- NA_real_
  call_bar$measure <- measure
  call_bar$bar <- NULL
  call_bar$open <- TRUE
  TRUE
}

# Closes the bar of the call that opened the record (`opened` from
# open_call_bar()).
close_call_bar <- function(opened) {
  if (!isTRUE(opened)) return(invisible(NULL))
  bar <- call_bar$bar
  call_bar$open <- FALSE
  call_bar$bar <- NULL
  if (!is.null(bar)) .Call(`_Trellbix_close_call_bar_cpp`, bar)
  invisible(NULL)
}

# Tells the bar that at least `searches` more engine searches are to come,
# so that its total counts a stage's searches from the stage's start rather
# than growing as each engine call begins. Nothing is drawn here.
plan_searches <- function(searches) {
  if (isTRUE(call_bar$open)) {
    call_bar$planned <- max(call_bar$planned, call_bar$done + searches)
  }
  invisible(NULL)
}
