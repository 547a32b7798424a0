# The prior on the starting depletion of the state-space production model:
# default fits on the benchmark series under each candidate beta prior on
# dep0. From the repository root, with Quelbrin installed:
#
#   Rscript bench/spstate-dep0-prior.R [LIBDIR] [SEEDS] [SHAPES...]
#
# LIBDIR, or QUELBRIN_LIB, names a library that holds the installed package;
# SEEDS (20 by default) seeds per series and prior, 1 to SEEDS; SHAPES the
# priors compared, as "a,b" for Beta(a, b) ("1,1" and "2,1" by default).
# Series: those of bench/spstate.R (the bundled sim_production, the same
# catch with two indices and gaps, and the shared yellowfin series when
# ../shared/data is there).
#
# For each series and prior: the fits whose verdict is "converged", the
# median and largest elapsed time per fit (fit_sp(process = TRUE) with
# every default but dep0's shapes, one fit after another, sequential plan),
# and the medians over the seeds of the posterior medians of dep0, r, K,
# MSY and the final B/B_MSY, with the posterior 90 % interval of dep0 under
# seed 1.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
seeds <- seq_len(if (length(args) > 1) as.integer(args[2]) else 20L)
shapes <- if (length(args) > 2) args[-(1:2)] else c("1,1", "2,1")
suppressMessages(library(Quelbrin))
# The pieces shared by the benchmark scripts (bench/common.R).
here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(here, "common.R"))

series <- spstate_series()
rows <- list()
for (nm in names(series)) {
  s <- series[[nm]]
  for (sh in shapes) {
    ab <- as.numeric(strsplit(sh, ",")[[1]])
    fits <- lapply(seeds, function(seed) {
      set.seed(seed)
      t0 <- proc.time()[["elapsed"]]
      fit <- withCallingHandlers(
        fit_sp(s$catch, s$index, year = s$year, process = TRUE,
               prior = c(dep0_shape1 = ab[1], dep0_shape2 = ab[2])),
        warning = function(w) invokeRestart("muffleWarning"))
      d <- do.call(rbind, fit$draws)
      B <- unlist(lapply(fit$biomass, function(b) b[, ncol(b)]))
      ref <- Quelbrin:::sp_reference_points(d[, "r"], d[, "K"], fit$p)
      list(time = proc.time()[["elapsed"]] - t0, ok = isTRUE(fit$convergence$converged),
           med = c(dep0 = stats::median(d[, "dep0"]), r = stats::median(d[, "r"]),
                   K = stats::median(d[, "K"]), MSY = stats::median(ref[, "MSY"]),
                   `B/B_MSY` = stats::median(B / ref[, "B_MSY"])),
           dep0_90 = stats::quantile(d[, "dep0"], c(0.05, 0.95)))
    })
    times <- vapply(fits, `[[`, 1, "time")
    med <- apply(vapply(fits, `[[`, numeric(5), "med"), 1L, stats::median)
    rows[[length(rows) + 1L]] <- data.frame(
      series = nm, dep0_prior = sprintf("Beta(%s)", sub(",", ", ", sh)),
      converged = sprintf("%d/%d", sum(vapply(fits, `[[`, TRUE, "ok")), length(seeds)),
      median_s = round(stats::median(times), 2), max_s = round(max(times), 2),
      t(signif(med, 3)),
      dep0_90 = paste(sprintf("%.2f", fits[[1]]$dep0_90), collapse = "-"),
      check.names = FALSE)
  }
}
print(do.call(rbind, rows), row.names = FALSE)
