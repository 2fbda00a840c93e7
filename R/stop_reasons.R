# How a search ended. Codes 0 to 4 and 6 are the native routines' own
# (their budget reports them), so this table must agree with theirs; 5 is
# R's, for a design built by a construction and returned without any
# search; 6 is a user interrupt that ended the search with
# `keep_on_interrupt`. A result never carries "running": it names the state
# of a budget still in use. `words` are what print() and summary() say; a row-column call
# reports its code 4 when the engine made no search (its start could not be
# repaired, say), hence the words of `row_column_words`. `meaning` is the
# sentence summary() adds, for a reader who does not know the codes.
stop_reasons <- data.frame(
  code = 0:6,
  name = c("running", "capped", "completed", "time_limit", "nothing_found",
           "constructed", "interrupted"),
  words = c(NA, "evaluation cap reached", "search completed",
            "time limit reached", "no design found", "constructed",
            "interrupted"),
  row_column_words = c(NA, "evaluation cap reached", "search completed",
                       "time limit reached", "no search run", NA,
                       "interrupted"),
  meaning = c(NA,
              "a cap stopped the search before its end",
              "every search asked for ran to its end",
              "the time limit stopped the search",
              "no design was found within the limits",
              "a classical construction reaches the bound, so no search was needed",
              "the search was interrupted"),
  row_column_meaning = c(NA,
                         "a cap stopped the search before its end",
                         "the search ran to its end",
                         "the time limit stopped the search",
                         "no search ran: the start could not be made one whose treatments are all estimable",
                         NA,
                         "the search was interrupted"),
  stringsAsFactors = FALSE
)

# The code of each named stop reason; an unknown name is a programming
# error, so it stops rather than gives NA.
stop_code <- function(name) {
  code <- stop_reasons$code[match(name, stop_reasons$name)]
  if (anyNA(code)) {
    stop(sprintf("Unknown stop reason: %s.", paste(name, collapse = ", ")),
         call. = FALSE)
  }
  code
}

# Whether `code` (one stop code, possibly NULL) is the reason `name`.
is_stop <- function(code, name) {
  length(code) == 1L && !is.na(code) && code == stop_code(name)
}

# For each code: did a budget (a cap, the time limit or a kept interrupt)
# end the search? Such a stop ends the stages that would follow in the same
# call.
is_budget_stop <- function(code) {
  code %in% stop_code(c("capped", "time_limit", "interrupted"))
}

# The words of a stop code. A cap names the cap that was reached: the
# record's `work_capped` tells the work cap from the evaluation cap, and
# `default_budget` the default budget of a large trial (either cap) from a
# cap the user set.
stop_words <- function(code, work_capped, row_column = FALSE,
                       default_budget = FALSE) {
  row <- match(code, stop_reasons$code)
  words <- if (row_column) stop_reasons$row_column_words[row] else
    stop_reasons$words[row]
  if (length(words) != 1L || is.na(words)) return("unknown")
  if (is_stop(code, "capped") && isTRUE(default_budget)) {
    return("default budget reached")
  }
  if (is_stop(code, "capped") && isTRUE(work_capped)) "work cap reached" else
    words
}

# The sentence that explains a stop code to a reader, or NA for a code no
# result carries.
stop_meaning <- function(code, row_column = FALSE) {
  row <- match(code, stop_reasons$code)
  if (length(row) != 1L || is.na(row)) return(NA_character_)
  if (row_column) stop_reasons$row_column_meaning[row] else
    stop_reasons$meaning[row]
}
