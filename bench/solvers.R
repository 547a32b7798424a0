# Time per element of mest() and rmest() against the compiled solver alone.
# Run with the library to measure first on .libPaths(), e.g.
#   Rscript -e '.libPaths(c("/tmp/lib", .libPaths())); source("bench/solvers.R")'
library(Quelbrin)
# The pieces shared by the benchmark scripts (bench/common.R).
source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
}), "common.R"))
set.seed(1)
n <- 2000L
longevity <- runif(n, 2, 200)
M <- runif(n, 0.05, 1)
A <- sample(1:8, n, TRUE)
P <- runif(n, 0.5, 4)
Q <- runif(n, 1, 3)
per_element <- function(expr, reps = 5L) {
  t <- system.time(for (i in seq_len(reps)) force(expr()))[["elapsed"]]
  1e6 * t / (reps * n)
}
ns <- asNamespace("Quelbrin")
starts <- 0.5 * log1p(1 / longevity)
cat(sprintf("mest():             %8.2f us per element\n", per_element(function() mest(longevity))))
cat(sprintf("compiled mest:      %8.2f us per element\n",
            per_element(function() .Call(ns$C_mest, longevity, starts[1L]))))
cat(sprintf("rmest():            %8.2f us per element\n",
            per_element(function() rmest(M, A, P, Q))))
cat(sprintf("compiled rmest:     %8.2f us per element\n",
            per_element(function() .Call(ns$C_rmest, M, as.double(A), P, Q, 0.5))))
