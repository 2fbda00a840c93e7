# Runs the testthat tests against the installed package and ends with one
# summary line; exits non-zero on any failure or error.
# NOT_CRAN lets the snapshot tests run, as they do under `make check`.
Sys.setenv(NOT_CRAN = "true")
library(testthat)
library(Trellbix)

# The full suite, including the tests that run child R processes.
Sys.setenv(NOT_CRAN = "true")

res <- as.data.frame(test_dir("tests/testthat", reporter = "summary",
                              stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error)
passed <- sum(res$nb) - sum(res$failed) - sum(res$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed,
            sum(res$skipped)))
if (failed > 0) quit(status = 1)
