# The conditions the package signals. Errors are classed by what went
# wrong, not by where: the R checks and the engine's own checks raise the
# same classes, so a pipeline that catches input errors catches both. A
# search stopped by a budget is not an error (it returns what it found and
# warns), so there is no budget error class; a search that the time limit
# left without any design to return (refuse_unmeasured()) is refused as an
# input error naming `time_limit`.
#
# cli lays an error out for the console (the `!` bullet, lines wrapped at the
# console's width, spaces collapsed), but conditionMessage() gives the
# sentence as written: a program that matches the message, or a log, sees
# the same text at any width.

#' Errors and warnings of Trellbix
#'
#' Every error that Trellbix raises has class `trellbix_error` and one of the
#' subclasses below, so that a program can catch one kind and let the others
#' through, with [tryCatch()] or [withCallingHandlers()]:
#' \describe{
#'   \item{`trellbix_input_error`}{an argument that cannot be used: a value
#'     of the wrong kind or out of range, a start design that does not fit
#'     its layout, or a problem that no design solves (one in which no
#'     design is connected, say). The checks of the engine itself raise it
#'     too.}
#'   \item{`trellbix_size_error`}{a problem too large to hold: more plots
#'     (`v * r`) than R's integers count, or more memory than the machine
#'     has available or the address-space limit of the R process
#'     (`ulimit -v`) leaves. Such a problem is refused before anything of
#'     its size is built.}
#' }
#' The message of an error is one sentence, the same whatever the width of
#' the console: `conditionMessage()` returns it as written, and the printed
#' error lays it out. An error about an argument carries its name as `arg`
#' (`NULL` where no single argument is at fault), and its sentence says,
#' where it can, what would fit: `tbx_blocks(v = 6, r = 2, k = 5)` stops
#' with "`k` must divide 12, the plots of a design: 2, 3, 4 or 6.".
#'
#' A problem that no design can solve is refused before any search, with
#' one sentence, whichever function meets it. `tbx_blocks(v = 12, r = 1, k =
#' 4)`, `tbx_resolvable(v = 12, r = 1, k = 4)` and
#' `tbx_rows_within_columns(v = 12, r = 1, k = 4)` all stop with
#' ```
#' With one replicate (`r` = 1) every treatment lies in one block, so no
#' design with more than one block is connected: `r` must be at least 2.
#' ```
#' and `tbx_blocks(v = 30, r = 2, b = 40)` with
#' ```
#' No design is connected: joining 30 treatments and 40 blocks takes at least
#' 69 plots, and there are only 60. Use at most 31 blocks, or more
#' replicates.
#' ```
#' A start that holds a treatment twice in a replicate, given to
#' [tbx_resolvable()], [tbx_rows_within_columns()] or [tbx_row_column()]
#' (`start = c(1, 1, 2, 2, 3, 3, 4, 4)` for `v = 4, r = 2`), is refused with
#' ```
#' `start` must hold each treatment once in every replicate.
#' ```
#'
#' A search does not fail when its budget runs out: it returns the best
#' design found by then. When the time limit ran out, or a cap (the
#' evaluation cap or the work cap) ran out before any design was found or
#' measured, it warns, once for the call, saying which budget to raise. The
#' warning has class `trellbix_budget_warning`; the time limit's has
#' `tbx_time_limit` too, kept for code written against earlier versions.
#' A row-column search ([tbx_row_column()]) out of time returns its best
#' design so far, unmeasured (its efficiencies NA) where measuring it could
#' not end within a second past the limit. With
#' `tbx_control(keep_on_interrupt = TRUE)` a user interrupt ends a search
#' as the time limit does, with a warning of class `trellbix_interrupt` (and
#' `trellbix_budget_warning`).
#'
#' One case is an error instead: a search of plain blocks ([tbx_blocks()],
#' [tbx_augmented()]), of rows within columns ([tbx_rows_within_columns()])
#' or of segmented blocks ([tbx_segmented()]) whose time limit ran out before
#' it had measured any design stops with a `trellbix_input_error` (its `arg`
#' is `"time_limit"`) that says how long one measurement of its size takes
#' and what time limit would do on an idle machine. Such a search has no
#' construction to return, and only a measured design can replace its start;
#' at large sizes measuring one design takes longer than a short limit, so
#' `tbx_rows_within_columns(v = 20000, r = 2, k = 10, time_limit = 5)` stops,
#' saying that measuring one design of its 4000 rows takes about 11 s and
#' that a limit of 30 s or more would do. (The search of the columns, which
#' comes first, leaves the rows the time to measure two designs.)
#'
#' [tbx_score()] of a disconnected design, one whose blocks (or rows and
#' columns) leave some treatments without a comparison, returns `NA`
#' efficiencies and warns with class `trellbix_disconnected_warning` (and
#' `trellbix_warning`), saying how many groups of treatments no block joins.
#'
#' A design edited by hand is checked by the functions that take one
#' ([tbx_randomize()], [tbx_score()], `print()`, `format()`, `plot()`,
#' `as.data.frame()`, a `start`): a design that lost a plot or a column, or
#' holds a treatment code that is not a whole number, is refused with a
#' sentence that says what is wrong.
#'
#' An allocation that fails inside the engine, which its estimate of the
#' memory a problem needs did not foresee, ends the call with a size error
#' that says it ran out of memory. R's own errors, such as a failed
#' allocation of an R vector, and interrupts (without `keep_on_interrupt`)
#' reach the caller unchanged.
#'
#' @name trellbix-conditions
#' @examples
#' # A bad argument, caught by kind:
#' tryCatch(tbx_blocks(v = 7, r = 3, k = 2.5),
#'          trellbix_input_error = function(e) conditionMessage(e))
#' # Too many plots for R's integers; an input handler does not catch it.
#' tryCatch(
#'   tryCatch(tbx_blocks(v = 1e9, r = 3, k = 4),
#'            trellbix_input_error = function(e) "bad argument"),
#'   trellbix_size_error = function(e) "too large")
#' # A search stopped by its time limit warns with its budget class.
#' withCallingHandlers(
#'   d <- tbx_resolvable(v = 300, r = 2, k = 10, time_limit = 0),
#'   trellbix_budget_warning = function(w) invokeRestart("muffleWarning"))
#' d$search$stop
NULL

# Signals a trellbix_error of the given subclass with `message` as its
# sentence. The sentence goes to cli as the value of a variable, never as a
# template, so that braces in treatment names are not read as code. No call
# is shown: the sentence names the argument as the user wrote it.
trellbix_abort <- function(message, class, arg = NULL) {
  sentence <- paste(message, collapse = "\n")
  cli::cli_abort("{sentence}", class = c(class, "trellbix_error"),
                 call = NULL, sentence = sentence, arg = arg)
}

# An argument that cannot be used; `arg` names it where one argument is at
# fault, for a handler that wants to know which.
abort_input <- function(message, arg = NULL) {
  trellbix_abort(message, "trellbix_input_error", arg = arg)
}

# A problem too large for the machine or for R's integers.
abort_size <- function(message) {
  trellbix_abort(message, "trellbix_size_error")
}

# The sentence as written. cli_abort() raises its errors through rlang (which
# cli itself only suggests, hence the import); rlang's layout of the message
# serves only a condition that lost its sentence.
#' @export
conditionMessage.trellbix_error <- function(c) {
  if (is.character(c$sentence)) c$sentence else rlang::cnd_message(c)
}

# The sentences of the native engine that are about size: the memory a
# problem needs beyond what the machine has, an allocation that failed all
# the same, and plot counts past the largest integer. Every other sentence of the engine is about its input.
native_size_sentences <- c(
  "needs about .* of memory",
  "ran out of memory",
  "must not exceed the largest integer",
  "\\(the number of plots\\) must be at most"
)

# Errors that R itself raises inside a native call (memory allocation, the
# C stack, setTimeLimit()) rather than the engine's checks; they keep their
# kind.
r_own_errors <- c(
  "^cannot allocate",
  "^vector memory (exhausted|limit)",
  "memory exhausted",
  "^C stack usage",
  "^reached (elapsed|CPU) time limit",
  "^evaluation nested too deeply"
)

# TRUE for an error that the native code raised with a sentence of its own:
# such errors come as plain simpleErrors without a call.
is_native_sentence <- function(e) {
  identical(class(e), c("simpleError", "error", "condition")) &&
    is.null(conditionCall(e)) &&
    !any(vapply(r_own_errors, grepl, logical(1), conditionMessage(e)))
}

# The value of `expr`, a call of a native routine, with the engine's errors
# turned into trellbix errors that keep their sentence: size errors for the
# sentences about size, input errors for the others. Only errors are
# handled: an interrupt stops the call as it would without this, and R's
# own errors, and errors already classed, pass through unchanged.
with_native_conditions <- function(expr) {
  withCallingHandlers(expr, error = function(e) {
    if (!is_native_sentence(e)) return()
    sentence <- conditionMessage(e)
    about_size <- any(vapply(native_size_sentences, grepl, logical(1),
                             sentence))
    if (about_size) abort_size(sentence) else abort_input(sentence)
  })
}
