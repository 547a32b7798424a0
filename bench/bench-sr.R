# Nanoseconds per iteration of the four stock-recruitment samplers for series
# of 14, 100 and 1000 observations, one chain, console output discarded.
# Run from the repository root: Rscript bench/bench-sr.R [LIBDIR]
# (LIBDIR, or QUELBRIN_LIB, names a library that holds an installed Quelbrin.)
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
invisible(loadNamespace("Quelbrin"))

# Spawning stock spread over (5, 150), recruitment on a hockey stick with
# slope 2 and breakpoint 50, log-normal noise of sd 0.3.
simulate <- function(n) {
  ssb <- stats::runif(n, 5, 150)
  list(ssb = ssb, rec = 2 * pmin(ssb, 50) * exp(stats::rnorm(n, 0, 0.3)))
}

# The .Call arguments after rec and ssb, for each sampler.
samplers <- list(
  bevholtBayes = function(iters) {
    list(c(log(100), 1, 2, 2, 1, 1), c(100, 0.7, 0.1), iters, 0L, 1L, 1L, c(100, 0.005), 1)
  },
  qhstkBayes = function(iters) {
    list(c(0, 10, 2, 2, log(50), 1, 1, 1), c(1, 50, 0.5, 0.1), iters, 0L, 1L, 1L, c(25, 0.01))
  },
  rickerBayes = function(iters) {
    list(c(0, 10, 0, 1, 1, 1), c(1, 0, 0.1), iters, 0L, 1L, 1L, 1e-5)
  },
  segregBayes = function(iters) {
    list(c(0, 10, log(50), 1, 1, 1), c(1, 50, 0.1), iters, 0L, 1L, 1L, 25)
  }
)

time_per_iteration <- function(entry, n, iters) {
  set.seed(n)
  d <- simulate(n)
  call_args <- c(list(entry, d$rec, d$ssb), samplers[[entry]](as.integer(iters)),
                 PACKAGE = "Quelbrin")
  run <- function() utils::capture.output(draws <- do.call(.Call, call_args))
  run()
  times <- vapply(1:5, function(k) system.time(run())[["elapsed"]], 0)
  median(times) / iters * 1e9
}

cases <- expand.grid(n = c(14, 100, 1000), sampler = names(samplers), stringsAsFactors = FALSE)
cases$iters <- c(200000, 50000, 5000)[match(cases$n, c(14, 100, 1000))]
cases$ns_per_iteration <- round(mapply(time_per_iteration, cases$sampler, cases$n, cases$iters))
print(cases[, c("sampler", "n", "iters", "ns_per_iteration")], row.names = FALSE)
