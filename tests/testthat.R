library(testthat)
library(Quelbrin)

test_check("Quelbrin")
