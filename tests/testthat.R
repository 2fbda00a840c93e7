library(testthat)
library(Trellbix)

test_check("Trellbix")
