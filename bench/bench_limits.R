# How well large searches keep their time limit and answer an interrupt.
#
# For time_limit = 1 on resolvable designs with r = 3 and blocks of 5: the
# seconds from the limit to the return (the overrun). For an interrupt (SIGINT
# sent to the R process a few seconds into a search without a limit, and into
# a long draw of uniforms): the seconds from the signal to the prompt. Each
# case runs in a child R process, so that the signal reaches only it.
library(Trellbix)

rscript <- file.path(R.home("bin"), "Rscript")
lib_env <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":")))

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

cat("Time limit 1 s, resolvable r = 3, k = 5: seconds past the limit\n")
print(do.call(rbind, lapply(c(2000L, 5000L, 10000L), overrun)), row.names = FALSE)

cat("\nSIGINT to prompt\n")
print(rbind(
  interrupt_latency("tbx_resolvable(v = 500, r = 3, k = 20)",
                    "tbx_resolvable(v = 500, r = 3, k = 20, searches = 1e4, time_limit = Inf)", 2),
  interrupt_latency("tbx_resolvable(v = 2000, r = 3, k = 5)",
                    "tbx_resolvable(v = 2000, r = 3, k = 5, time_limit = Inf)", 3),
  interrupt_latency("tbx_resolvable(v = 5000, r = 3, k = 5)",
                    "tbx_resolvable(v = 5000, r = 3, k = 5, time_limit = Inf)", 3),
  interrupt_latency("tbx_resolvable(v = 10000, r = 3, k = 5)",
                    "tbx_resolvable(v = 10000, r = 3, k = 5, time_limit = Inf)", 3),
  interrupt_latency("tbx_uniforms(s, 1e8)", "tbx_uniforms(s, 1e8)", 0.5)
), row.names = FALSE)
