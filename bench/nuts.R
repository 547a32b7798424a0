# The No-U-Turn sampler against the adaptive one on the production model:
# the bundled simulated series (sim_production) and Schaefer's yellowfin tuna
# (schaef, ../shared/data), with dep0 fixed at 1 and estimated. From the
# repository root, with Quelbrin installed:
#
#   Rscript bench/nuts.R [LIBDIR]
#
# LIBDIR, or QUELBRIN_LIB, names a library that holds the installed package;
# QUELBRIN_SHARED_DATA the folder of the published series; QUELBRIN_BENCH_SEEDS
# (default 1:20) the seeds.
#
# For each series, sampler and seed, fit_sp() with every default but the
# sampler (sequential plan, 3 chains, the run length set by the diagnostics):
# the adaptive sampler, NUTS (dense metric) and NUTS with a diagonal metric.
# The table's rule: ESS/s is the smallest bulk ESS over r, K and sigma2
# (posterior::ess_bulk over all kept draws of the fit) divided by the elapsed
# time of the whole call (mode search, warm-up, every round); each sampler
# runs until its own diagnostics meet R-hat < 1.01 and bulk and tail ESS >=
# 1000, so both sides are compared at (at least) the same ESS target, and the
# table gives the median of ESS/s and of the time over the seeds. "converged"
# counts the seeds whose verdict is converged (within the default budget of 5 s
# and 1e5 draws per chain); "within 2 s" those that also took under 2 s;
# "restarted" the fits that restarted a stuck chain.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(Quelbrin)
  library(posterior)
})
here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(here, "common.R"))

options(width = 200)
seeds <- eval(parse(text = Sys.getenv("QUELBRIN_BENCH_SEEDS", "1:20")))
shared <- Sys.getenv("QUELBRIN_SHARED_DATA", file.path(here, "..", "..", "shared", "data"))
series <- list(sim_production = list(catch = sim_production$catch,
                                     index = sim_production$index))
yf <- file.path(shared, "schaef.csv")
if (file.exists(yf)) {
  sc <- utils::read.csv(yf)
  series$schaef <- list(catch = sc$catch, index = sc$cpue)
}

min_ess <- function(fit) {
  d <- posterior::as_draws_df(fit)
  min(vapply(c("r", "K", "sigma2"), function(v) {
    posterior::ess_bulk(posterior::extract_variable_matrix(d, v))
  }, 1))
}

# The samplers compared: the adaptive one, NUTS with its default dense
# metric, and NUTS with a diagonal metric. (A reparameterisation to (log MSY,
# log K) is a linear map of (log r, log K), which the dense metric's
# adaptation absorbs.)
configs <- list(adaptive = list(sampler = "adaptive", nuts = nuts_control()),
                nuts = list(sampler = "nuts", nuts = nuts_control()),
                `nuts (diag)` = list(sampler = "nuts", nuts = nuts_control(metric = "diag")))

rows <- list()
for (nm in names(series)) {
  s <- series[[nm]]
  for (dep0 in list(1, NULL)) {
    for (sampler in names(configs)) {
      cfg <- configs[[sampler]]
      res <- t(vapply(seeds, function(seed) {
        set.seed(seed)
        restarted <- 0
        t <- elapsed(fit <- withCallingHandlers(
          fit_sp(s$catch, s$index, dep0 = dep0, sampler = cfg$sampler, nuts = cfg$nuts),
          warning = function(w) {
            if (grepl("restarted", conditionMessage(w))) restarted <<- 1
            invokeRestart("muffleWarning")
          }))
        c(ess_s = min_ess(fit) / t, time = t, converged = fit$convergence$converged,
          restarted = restarted)
      }, numeric(4)))
      rows[[length(rows) + 1L]] <- data.frame(
        series = nm, dep0 = if (is.null(dep0)) "estimated" else "1", sampler = sampler,
        `ESS/s` = round(stats::median(res[, "ess_s"])),
        `time (s)` = round(stats::median(res[, "time"]), 2),
        converged = sprintf("%d/%d", sum(res[, "converged"]), length(seeds)),
        `within 2 s` = sprintf("%d/%d", sum(res[, "converged"] & res[, "time"] < 2),
                               length(seeds)),
        restarted = sum(res[, "restarted"]), check.names = FALSE)
      print(rows[[length(rows)]], row.names = FALSE)
    }
  }
}
cat("\nMedian over the seeds; ESS/s: smallest bulk ESS of r, K, sigma2 per second of the",
    "whole fit_sp() call, each sampler run to its own convergence rule\n")
print(do.call(rbind, rows), row.names = FALSE)
