# Default fits of the production model without process error whose shape p
# is sampled (a Beta prior on B_MSY/K): the adaptive and NUTS samplers on the
# bundled series and the shared yellowfin series, several seeds each. From
# the repository root, with Quelbrin installed:
#
#   Rscript bench/shape.R [LIBDIR] [SEEDS]
#
# One fit at a time (one core). Per series, sampler and prior, over the
# seeds:
#   converged   fits whose verdict is "converged" (R-hat < 1.01, bulk and
#               tail ESS >= 1000 for every parameter), of all;
#   draws       the median of the draws kept per chain;
#   s           the median time of the whole call;
#   min bulk, min tail  the medians of the smallest bulk and tail ESS over
#               the parameters, as the verdict judged them;
#   bulk/s      the median of the smallest bulk ESS over the time of the call.
# Both samplers run to the same stop rule (the targets above), so the rows
# compare the cost of reaching equal ESS.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
seeds <- if (length(args) > 1L) seq_len(as.integer(args[2])) else 1:5
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
}), "common.R"))
suppressMessages(library(Quelbrin))

series <- list(sim_production = list(catch = sim_production$catch, index = sim_production$index))
shared <- Sys.getenv("QUELBRIN_SHARED_DATA", "../shared/data")
if (file.exists(file.path(shared, "schaef.csv"))) {
  yf <- utils::read.csv(file.path(shared, "schaef.csv"))
  series$yellowfin <- list(catch = yf$catch, index = yf$cpue)
}
priors <- list(`Beta(2, 2)` = c(2, 2), `Beta(8, 8)` = c(8, 8))

rows <- list()
for (sname in names(series)) for (pname in names(priors)) for (smp in c("adaptive", "nuts")) {
  res <- vapply(seeds, function(seed) {
    set.seed(seed)
    warned <- FALSE
    t <- elapsed(fit <- withCallingHandlers(
      fit_sp(series[[sname]]$catch, series[[sname]]$index, bmsyk_prior = priors[[pname]],
             sampler = smp),
      warning = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      }))
    tab <- fit$convergence$table
    c(conv = as.numeric(fit$convergence$converged), draws = fit$controls[["niter"]], s = t,
      bulk = min(tab$ess_bulk), tail = min(tab$ess_tail))
  }, numeric(5))
  rows[[length(rows) + 1L]] <- data.frame(
    series = sname, prior = pname, sampler = smp,
    converged = sprintf("%d/%d", sum(res["conv", ]), length(seeds)),
    draws = stats::median(res["draws", ]), s = round(stats::median(res["s", ]), 2),
    `min bulk` = round(stats::median(res["bulk", ])), `min tail` = round(stats::median(res["tail", ])),
    `bulk/s` = round(stats::median(res["bulk", ] / res["s", ])), check.names = FALSE)
}
cat("Default fits with p sampled (bmsyk_prior); both samplers stop at R-hat < 1.01 and bulk\n",
    "and tail ESS >= 1000, so each row is the cost of reaching that ESS:\n", sep = "")
print(do.call(rbind, rows), row.names = FALSE)
