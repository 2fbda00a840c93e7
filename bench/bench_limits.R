# How well large searches keep their time limit and answer an interrupt.
#
# Part 1, time_limit = 1 on resolvable designs with r = 3 and blocks of 5:
# the seconds from the limit to the return (the overrun).
# Part 2, every search function and tbx_score() at v = 20000 (r = 2, blocks
# or rows of 10 plots) with time_limit = 5: the seconds to the return, the
# CPU seconds of the process (on a machine shared with other work the
# wall-clock time stretches with the load, the CPU time much less), how the
# call ended and whether it returned a design, measured or not.
# Part 3, an interrupt (SIGINT sent to the R process a few seconds into a
# search without a limit, into a scoring, and into a long draw of uniforms):
# the seconds from the signal to the prompt.
# Each case runs in a child R process, so that the signal reaches only it.
# TRELLBIX_BENCH_LIMITS_PARTS="2 3" runs only those parts.
#
# Part 2 on a 2-core machine shared with other work (load average 6 before,
# 12 after), seconds to the return (CPU seconds):
#   call                     before           after (row-column engine polls
#                                             in every refresh)
#   tbx_blocks                 5.3 (1.8)        7.5 (1.2)
#   tbx_resolvable             5.8 (2.0)        9.4 (1.6)
#   tbx_rows_within_columns    8.8 (2.5)       13.5 (2.1)
#   tbx_row_column           288.4 (58.6)      48.1 (6.8)
#   tbx_segmented              6.7 (1.1)       11.1 (1.6)
#   tbx_score                  7.8 (2.3)       22.7 (3.2)
# The wall-clock seconds grow with the load; the CPU seconds show the
# change: the row-column call no longer runs its factorisations of order
# 4000 after the time is up. Part 3, the row-column engine interrupted 3 s
# into a search from a start (load average 8): 81.5 s to the prompt before,
# 4.1 s after.
#
# With the block states built and copied in polled slices (load average 6
# to 9; before: the build of the parent commit), part 2, seconds to the
# return:
#   call                     before   after
#   tbx_blocks                 5.25    5.40
#   tbx_resolvable             5.71    6.04
#   tbx_rows_within_columns    8.05    5.39 (its rows, a second engine
#                                           call started with the time
#                                           spent, took 2.86 s, now 0.02 s)
#   tbx_row_column            25.78   19.76 (unchanged: 11.8 s in the
#                                           row-column engine, started with
#                                           the time spent, building its
#                                           spaces; 1.4 s laying the rows)
#   tbx_segmented              5.44    5.31
# The longest stretch without a poll (an interrupt waits for it), found by
# timing the polls of tbx_resolvable(20000, 2, k = 10): 2.3 s before, in
# the building of the first state (the incidence table, the inverse and
# the cache, about a gigabyte), and 0.4 s in each half of the symmetric
# fill of a refresh; after, 0.42 s, inside the inversion kernel. Part 3
# before: tbx_resolvable v = 10000 1.32 s to the prompt, tbx_segmented
# v = 20000 1.00 s, tbx_score v = 20000 0.76 s, tbx_row_column 4.63 s and,
# from a start, 7.70 s (the row-column engine's own set-up).
#
# With the row-column spaces built and copied in polled slices, the rows
# laid without a loop, no start built after the time is spent, and a plain
# search that measured no design stopped with an error (load average 4 to
# 6; before: the build of the parent commit, run just before), part 2,
# seconds to the return (CPU seconds):
#   call                     before          after
#   tbx_blocks                 5.22 (2.94)     5.92 (3.41) now the error
#                                              "No design could be measured
#                                              within `time_limit`", where
#                                              it returned a design of NAs
#   tbx_resolvable             5.48 (3.68)     5.93 (2.93)
#   tbx_rows_within_columns    5.11 (4.98)     5.18 (2.57)
#   tbx_row_column            17.35 (13.22)    7.81 (3.84)
#   tbx_segmented              5.32 (3.72)     5.39 (2.68)
#   tbx_score                  4.81 (2.37)     5.56 (2.73)
# The row-column call, timed by stage (load average 5): the row search
# 5.20 s, laying its rows 0.01 s (1.44 s before), the row-column engine
# 1.12 s (18.89 s, 7.5 CPU s, before: it built four spaces of 0.8 GB with
# the time spent; now the set-up stops at its first poll and the final
# scoring keeps within its second of grace), the result and its
# randomisation 0.54 s. tbx_rows_within_columns and tbx_segmented still
# return no design at this size (a warning says so). Part 3, seconds from
# the signal to the prompt, before and after: tbx_row_column from a start
# 3.86 and 0.29 (its spaces were built with no poll), tbx_score 0.22 and
# 0.17, every other case as before (at most 0.46 and 0.29). Timing the
# polls of tbx_score() v = 20000 showed 0.2 CPU s without one at the end
# of its inversion (mirroring and copying the inverse, freeing the
# scratch); the kernel now polls before the mirroring and the scoring
# after the refresh.
#
# With the row-column engine's final scoring begun only where it can end in
# the time left (an inversion of order 4000 cannot end in the second of
# grace: it is no longer begun, and the design comes back unmeasured at
# once), its refreshes polled in every loop, the row search on the call's
# clock, and rows within columns and segmented blocks stopped with the
# plain search's error when no design could be measured (load average 5 to
# 6; before: the build of the parent commit, run just before), part 2,
# seconds to the return (CPU seconds):
#   call                     before          after
#   tbx_blocks                 5.70 (3.75)     5.40 (3.72) the error, as before
#   tbx_resolvable             5.68 (3.88)     5.34 (3.63)
#   tbx_rows_within_columns    5.10 (3.42)     5.51 (3.77) now the error
#                                              "No design could be measured
#                                              within `time_limit`", where
#                                              it returned a design of NAs
#   tbx_row_column             6.94 (4.56)     6.01 (4.02)
#   tbx_segmented              5.30 (3.53)     5.74 (3.84) now the error
#   tbx_score                  4.36 (2.94)     3.74 (2.57)
# tbx_row_column alone, before and after in turn, three times each (load
# average 3): 6.87, 7.33, 7.18 s before (4.9 to 6.9 CPU s), 5.78, 6.23,
# 5.80 s after (4.2 to 5.6). Of the 5.8 s: 0.15 s of checks before the
# call's clock starts, the row search 5.1 s (0.2 s past its share of the
# limit, in the block engine), the row-column engine 0.06 s (1.13 s
# before), the result and its randomisation 0.4 s. Part 3, seconds from
# the signal to the prompt, before and after: every case at most 0.33 and
# 0.19 s (tbx_score of the disconnected design of part 2 finished within
# the 3 s after, so it was not interrupted). With a limit of 30 s,
# tbx_rows_within_columns at v = 20000 gives its columns 8.7 s and the
# rows the 21.3 s that measuring two designs of 4000 rows takes on an idle
# machine; at load 5 it returned its rows searched but unmeasured.
#
# On a faster machine (load average 1), part 2 before and after the
# design's counts were built under the search's time limit, seconds to the
# return: tbx_blocks 8.2 to 9.3 (a search out of time built the 320 MB of
# counts twice after the limit, for its last design's check and for a first
# round of balancing) and 6.14 after; the others 6.13 to 6.36 (their
# stages already stopped); tbx_score 1.86. Part 3: every case at most
# 0.09 s from the signal to the prompt (tbx_score finished before its
# signal at 3 s).
library(Trellbix)

rscript <- file.path(R.home("bin"), "Rscript")
lib_env <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":")))
parts <- as.integer(strsplit(Sys.getenv("TRELLBIX_BENCH_LIMITS_PARTS", "1 2 3"),
                             "[ ,]+")[[1]])

run_child <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("library(Trellbix)", lines), script)
  suppressWarnings(system(paste(lib_env, shQuote(rscript), shQuote(script), "2>&1"),
                          intern = TRUE))
}

value_of <- function(out, label) {
  line <- grep(paste0("^", label, ":"), out, value = TRUE)
  if (length(line) == 0L) return(NA_character_)
  trimws(sub(paste0("^", label, ":"), "", line[1L]))
}

overrun <- function(v) {
  out <- run_child(c(
    "set.seed(1)",
    "t0 <- Sys.time()",
    sprintf("d <- suppressWarnings(tbx_resolvable(v = %d, r = 3, k = 5, time_limit = 1))", v),
    "cat('seconds:', as.numeric(Sys.time() - t0, units = 'secs'), '\\n')",
    "cat('stop:', d$search$stop, '\\n')",
    "cat('design:', !all(is.na(d$plots$treatment)), '\\n')",
    "cat('measured:', !is.na(d$efficiency[[1]]), '\\n')"
  ))
  seconds <- as.numeric(value_of(out, "seconds"))
  data.frame(v = v, b = 3 * v / 5, seconds = round(seconds, 2),
             over_limit = round(seconds - 1, 2), stop = value_of(out, "stop"),
             design = value_of(out, "design"), measured = value_of(out, "measured"))
}

# The calls of part 2, at v = 20000, r = 2, 10 plots a block (or a row).
large_calls <- c(
  tbx_blocks = "tbx_blocks(20000, 2, k = 10, time_limit = 5)",
  tbx_resolvable = "tbx_resolvable(20000, 2, k = 10, time_limit = 5)",
  tbx_rows_within_columns =
    "tbx_rows_within_columns(20000, 2, k = 10, time_limit = 5)",
  tbx_row_column =
    "tbx_row_column(20000, 2, rows = 2000, columns = 10, time_limit = 5)",
  tbx_segmented = paste(
    "tbx_segmented(20000, 2, block_of = rep(1:4000, each = 10),",
    "segment_of = rep(1:2, each = 20000), time_limit = 5)"),
  tbx_score = "tbx_score(rep(1:20000, 2), 20000, 2, k = 10)")

within_limit <- function(name) {
  out <- run_child(c(
    "set.seed(1)",
    "t0 <- Sys.time(); c0 <- proc.time()",
    sprintf("d <- tryCatch(withCallingHandlers(%s,", large_calls[[name]]),
    "  warning = function(w) { cat('warning:', class(w)[1], '\\n');",
    "                          invokeRestart('muffleWarning') }),",
    "  error = function(e) { cat('error:', conditionMessage(e), '\\n'); NULL })",
    "cpu <- proc.time() - c0",
    "cat('seconds:', as.numeric(Sys.time() - t0, units = 'secs'), '\\n')",
    "cat('cpu:', cpu[['user.self']] + cpu[['sys.self']], '\\n')",
    "if (inherits(d, 'tbx_design')) {",
    "  cat('stop:', d$search$stop, '\\n')",
    "  cat('design:', !all(is.na(d$plots$treatment)), '\\n')",
    "  cat('measured:', !is.na(d$efficiency[[1]]), '\\n')",
    "} else if (is.numeric(d)) cat('measured:', !is.na(d[[1]]), '\\n')"
  ))
  data.frame(call = name, seconds = round(as.numeric(value_of(out, "seconds")), 2),
             cpu = round(as.numeric(value_of(out, "cpu")), 2),
             stop = value_of(out, "stop"), warning = value_of(out, "warning"),
             design = value_of(out, "design"), measured = value_of(out, "measured"),
             error = substr(value_of(out, "error"), 1, 40))
}

interrupt_latency <- function(label, call, delay) {
  out <- run_child(c(
    "set.seed(1)",
    "s <- tbx_stream(1)",
    sprintf("system(sprintf('sleep %g && kill -INT %%d', Sys.getpid()), wait = FALSE)", delay),
    "t0 <- Sys.time()",
    sprintf("r <- tryCatch({%s; 'finished'}, interrupt = function(e) 'interrupted')", call),
    "cat('seconds:', as.numeric(Sys.time() - t0, units = 'secs'), '\\n')",
    "cat('result:', r, '\\n')"
  ))
  seconds <- as.numeric(value_of(out, "seconds"))
  data.frame(call = label, signal_after = delay,
             to_prompt = round(seconds - delay, 2), result = value_of(out, "result"))
}

if (1L %in% parts) {
  cat("Time limit 1 s, resolvable r = 3, k = 5: seconds past the limit\n")
  print(do.call(rbind, lapply(c(2000L, 5000L, 10000L), overrun)), row.names = FALSE)
}

if (2L %in% parts) {
  cat("\nTime limit 5 s at v = 20000, r = 2, 10 plots a block (tbx_score: no limit)\n")
  print(do.call(rbind, lapply(names(large_calls), within_limit)), row.names = FALSE)
}

if (3L %in% parts) {
  cat("\nSIGINT to prompt\n")
  unlimited <- function(call) sub("time_limit = 5", "time_limit = Inf", call)
  print(rbind(
    interrupt_latency("tbx_resolvable(v = 500, r = 3, k = 20)",
                      "tbx_resolvable(v = 500, r = 3, k = 20, searches = 1e4, time_limit = Inf)", 2),
    interrupt_latency("tbx_resolvable(v = 2000, r = 3, k = 5)",
                      "tbx_resolvable(v = 2000, r = 3, k = 5, time_limit = Inf)", 3),
    interrupt_latency("tbx_resolvable(v = 10000, r = 3, k = 5)",
                      "tbx_resolvable(v = 10000, r = 3, k = 5, time_limit = Inf)", 3),
    do.call(rbind, lapply(names(large_calls), function(name) {
      interrupt_latency(paste(name, "v = 20000"), unlimited(large_calls[[name]]), 3)
    })),
    # From a start: the signal reaches the row-column engine itself.
    interrupt_latency("tbx_row_column v = 20000, from a start", paste(
      "tbx_row_column(20000, 2, rows = 2000, columns = 10, time_limit = Inf,",
      "start = as.integer(replicate(2, sample.int(20000))))"), 3),
    interrupt_latency("tbx_uniforms(s, 1e8)", "tbx_uniforms(s, 1e8)", 0.5)
  ), row.names = FALSE)
}
