# Nanoseconds per iteration of the surplus-production sampler for catch
# series of 22, 100 and 1000 years, one chain, console output discarded.
# Run from the repository root: Rscript bench/bench-sp.R [LIBDIR]
# (LIBDIR, or QUELBRIN_LIB, names a library that holds an installed Quelbrin.)
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
invisible(loadNamespace("Quelbrin"))

# A logistic stock of K = 1000 fished at a harvest rate that rises and falls,
# seen through an index with catchability 0.6 and log-normal noise of sd 0.1.
simulate <- function(n, r = 0.4, K = 1000, q = 0.6) {
  rate <- 0.05 + 0.25 * sin(pi * seq_len(n) / n)^2
  B <- numeric(n)
  catches <- numeric(n)
  B[1] <- 0.9
  for (t in seq_len(n)) {
    catches[t] <- rate[t] * K * B[t]
    if (t < n) B[t + 1] <- max(B[t] + r * B[t] * (1 - B[t]) - catches[t] / K, 0.01)
  }
  list(catches = catches, index = q * B * exp(rnorm(n, 0, 0.1)))
}

time_per_iteration <- function(n, iters) {
  set.seed(n)
  d <- simulate(n)
  prior <- c(log(0.6), 1, log(0.4), 0.5, log(1000), 0.5, 2, 0.1)
  run <- function() {
    utils::capture.output(draws <- .Call("spBayes", d$catches, d$index, c(0.6, 0.4, 1000, 0.02), prior,
                                0.5, 2, 0.9, as.integer(iters), 0L, 1L, 1L, c(0.005, 2500),
                                PACKAGE = "Quelbrin"))
  }
  run()
  times <- vapply(1:5, function(k) system.time(run())[["elapsed"]], 0)
  median(times) / iters * 1e9
}

cases <- data.frame(years = c(22, 100, 1000), iters = c(200000, 50000, 5000))
cases$ns_per_iteration <- mapply(time_per_iteration, cases$years, cases$iters)
print(cases, row.names = FALSE)
