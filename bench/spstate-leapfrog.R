# The state-space production model's sampling efficiency per leapfrog step,
# which, unlike the ESS per second, does not move with the load of a shared
# machine. From the repository root, with Quelbrin installed:
#
#   Rscript bench/spstate-leapfrog.R [LIBDIR] [SEEDS] [DELTA]
#
# For each series of bench/spstate.R, over SEEDS seeds (20 by default), a
# default fit_sp(process = TRUE) (at target acceptance DELTA when given):
# the medians over the seeds of the kept draws per chain, the smallest bulk
# and tail ESS over r, K, sigma2_p and the final biomass, the leapfrog
# steps per kept draw, that bulk ESS per 1000 leapfrog steps of the kept
# draws (ess_per_klf), the step size and the time per fit; and the sums of
# divergent transitions and of converged fits.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
seeds <- if (length(args) > 1) as.integer(args[2]) else 20L
delta <- if (length(args) > 2) as.numeric(args[3]) else NA_real_
suppressMessages(library(Quelbrin))
here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(here, "common.R"))

rows <- lapply(names(spstate_series()), function(nm) {
  s <- spstate_series()[[nm]]
  one <- function(seed) {
    set.seed(seed)
    a <- list(s$catch, s$index, year = s$year, process = TRUE)
    if (!is.na(delta)) a$nuts <- nuts_control(delta = delta)
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(do.call(fit_sp, a))
    elapsed <- proc.time()[["elapsed"]] - t0
    tab <- fit$convergence$table
    judged <- c("r", "K", "sigma2_p", rownames(tab)[nrow(tab)])
    st <- do.call(rbind, fit$adaptive$stats)
    bulk <- min(tab[judged, "ess_bulk"])
    c(kept = fit$controls[["niter"]], bulk = bulk, tail = min(tab[judged, "ess_tail"]),
      leapfrog_per_draw = mean(st[, "n_leapfrog"]),
      ess_per_klf = 1000 * bulk / sum(st[, "n_leapfrog"]),
      step = fit$adaptive$states[[1]]$step, seconds = elapsed,
      divergent = sum(st[, "divergent"]), converged = fit$convergence$converged)
  }
  out <- t(vapply(seq_len(seeds), one, numeric(9)))
  med <- apply(out[, 1:7], 2, stats::median)
  data.frame(series = nm, t(round(med, 3)), divergent = sum(out[, "divergent"]),
             converged = sprintf("%d/%d", sum(out[, "converged"]), seeds))
})
options(width = 200)
cat("\nDefault state-space fits, medians over seeds 1 to", seeds,
    "(divergent, converged: totals)\n")
print(do.call(rbind, rows), row.names = FALSE)
