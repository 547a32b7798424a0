# Cost of one iteration of the adaptive entries beside the exact ones, in
# nanoseconds, for each model on simulated series of n = 14, 100 and 1000
# observations (years for the production model). The adaptive chain runs
# with its kernel frozen (warmup 0), the exact one without burn-in, one chain
# each; every figure is the best of three timed calls.
# Run from the repository root: Rscript bench/adaptive-iteration.R [LIBDIR]
# (LIBDIR, or QUELBRIN_LIB, names a library that holds an installed Quelbrin.)
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
invisible(loadNamespace("Quelbrin"))
C <- function(name) getNativeSymbolInfo(name, "Quelbrin")
per_iter <- function(call, iters) {
  call(1000)
  t <- min(replicate(3, system.time(call(iters))[["elapsed"]]))
  1e9 * t / iters
}
st <- function(x) list(x = x, sigma2 = 0.1, chol = diag(0.1, length(x)), adapted = 0)
rows <- list()
for (n in c(14, 100, 1000)) {
  set.seed(1)
  ssb <- exp(runif(n, log(0.2), log(3)))
  rec <- 2 * ssb / (0.5 + ssb) * exp(rnorm(n, 0, 0.3))
  iters <- round(4e6 / (1 + n / 14))
  pb <- c(0, 1, 1, 1, 0.01, 100); pr <- c(0, 4, 0, 10, 0.01, 100)
  ps <- c(0, 4, 0, 1, 0.01, 100); pq <- c(0, 4, 1, 1, 0, 1, 0.01, 100)
  catches <- 0.3 * (1 + 0.5 * sin(seq_len(n) / 3))
  B <- numeric(n); B[1] <- 1
  for (t in 2:n) B[t] <- max(0.01, B[t - 1] + 0.5 * B[t - 1] * (1 - B[t - 1]) - catches[t - 1] / 5)
  index <- 0.8 * B * exp(rnorm(n, 0, 0.1))
  pp <- c(0, 4, log(0.5), 1, log(5), 1, 0.01, 100)
  cases <- list(
    bevholt = list(
      function(k) .Call(C("bevholtBayesExact"), rec, ssb, pb, c(1, 0.7, 0.1), as.integer(k), 0L, 1L, 1L, c(0.01, 0.01), 1),
      function(k) .Call(C("bevholtAdapt"), rec, ssb, pb, 1, st(c(1, 0.7)), c(k, 0, 1))),
    ricker = list(
      function(k) .Call(C("rickerBayesExact"), rec, ssb, pr, c(0, 0.5, 0.1), as.integer(k), 0L, 1L, 1L, 0.01),
      function(k) .Call(C("rickerAdapt"), rec, ssb, pr, st(0.5), c(k, 0, 1))),
    segreg = list(
      function(k) .Call(C("segregBayesExact"), rec, ssb, ps, c(0, 1, 0.1), as.integer(k), 0L, 1L, 1L, 0.01),
      function(k) .Call(C("segregAdapt"), rec, ssb, ps, st(1), c(k, 0, 1))),
    qhstk = list(
      function(k) .Call(C("qhstkBayesExact"), rec, ssb, pq, c(0, 1, 0.5, 0.1), as.integer(k), 0L, 1L, 1L, c(0.01, 0.01)),
      function(k) .Call(C("qhstkAdapt"), rec, ssb, pq, st(c(1, 0.5)), c(k, 0, 1))),
    sp = list(
      function(k) .Call(C("spBayesExact"), catches, index, c(1, 0.5, 5, 0.05), pp, 0.5, 2, 1, as.integer(k), 0L, 1L, 1L, c(0.001, 0.01)),
      function(k) .Call(C("spAdapt"), catches, index, pp, 2, 1, 0.5, st(c(0.5, 5)), c(k, 0, 1))),
    "sp, dep0 estimated" = list(
      function(k) .Call(C("spBayesExact"), catches, index, c(1, 0.5, 5, 0.05), pp, 0.5, 2, 1, as.integer(k), 0L, 1L, 1L, c(0.001, 0.01)),
      function(k) .Call(C("spAdapt"), catches, index, c(pp, 2, 2), 2, NA_real_, 0.5, st(c(0.5, 5, 0.9)), c(k, 0, 1))))
  for (nm in names(cases)) {
    ex <- cases[[nm]][[1]]; ad <- cases[[nm]][[2]]
    te <- per_iter(function(k) utils::capture.output(value <- ex(k)), iters)
    ta <- per_iter(ad, iters)
    rows[[length(rows) + 1]] <- data.frame(model = nm, n = n, exact_ns = round(te), adaptive_ns = round(ta), ratio = round(ta / te, 2))
  }
}
print(do.call(rbind, rows), row.names = FALSE)
