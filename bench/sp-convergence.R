# Convergence of the observation-error production model's default fit over
# seeds. From the repository root, with Quelbrin installed:
#
#   Rscript bench/sp-convergence.R [LIBDIR] [SEEDS]
#
# LIBDIR, or QUELBRIN_LIB, names a library that holds the installed package;
# SEEDS (20 by default) seeds per case, 1 to SEEDS. QUELBRIN_SHARED_DATA names
# the folder of the published series (../shared/data by default).
#
# Series: the bundled sim_production; Schaefer's eastern Pacific yellowfin
# tuna (schaef.csv); and a recovering stock whose index rises, simulated here
# (25 years, r = 0.4, K = 1000, B_0 = 0.3 K, a light constant catch of 20,
# q = 0.002, lognormal index errors of sd 0.1: the index rises from about 0.6
# to 1.9). Each with dep0 = 1 and dep0 estimated (dep0 = NULL).
#
# For each case: the fits whose verdict is "converged" (R-hat < 1.01, bulk
# and tail ESS >= 1000 for every parameter), the fits that warned, those
# with a restarted chain, and the median and largest elapsed time per fit
# (fit_sp() from data to the stored fit, the fits run one after another in
# one R process, sequential plan). The last column gives the median MSY
# (r K / 4) over the seeds' posterior medians.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
seeds <- seq_len(if (length(args) > 1) as.integer(args[2]) else 20L)
suppressMessages(library(Quelbrin))
# The pieces shared by the benchmark scripts (bench/common.R).
here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(here, "common.R"))

shared <- Sys.getenv("QUELBRIN_SHARED_DATA", file.path("..", "shared", "data"))

rising <- function() {
  set.seed(7)
  n <- 25
  catch <- rep(20, n)
  B <- numeric(n)
  B[1] <- 0.3
  for (t in seq_len(n - 1)) B[t + 1] <- max(B[t] + 0.4 * B[t] * (1 - B[t]) - catch[t] / 1000, 0.01)
  list(catch = catch, index = 0.002 * 1000 * B * exp(stats::rnorm(n, 0, 0.1)))
}

series <- list(sim_production = list(catch = Quelbrin::sim_production$catch,
                                     index = Quelbrin::sim_production$index))
if (file.exists(file.path(shared, "schaef.csv"))) {
  sc <- utils::read.csv(file.path(shared, "schaef.csv"))
  series$yellowfin <- list(catch = sc$catch, index = sc$cpue)
}
series$rising_index <- rising()

one_fit <- function(d, dep0, seed) {
  warned <- character()
  set.seed(seed)
  started <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(
    if (is.null(dep0)) fit_sp(d$catch, d$index, dep0 = NULL) else fit_sp(d$catch, d$index),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  seconds <- proc.time()[["elapsed"]] - started
  draws <- do.call(rbind, fit$draws)
  c(converged = isTRUE(fit$convergence$converged), warned = length(warned) > 0,
    restarted = length(fit$adaptive$restarted) > 0, seconds = seconds,
    msy = stats::median(draws[, "r"] * draws[, "K"] / 4))
}

rows <- list()
for (name in names(series)) {
  for (dep0 in list(1, NULL)) {
    res <- vapply(seeds, function(s) one_fit(series[[name]], dep0, s), numeric(5))
    failed <- seeds[res["converged", ] == 0]
    rows[[length(rows) + 1L]] <- data.frame(
      series = name, dep0 = if (is.null(dep0)) "estimated" else "1",
      converged = sprintf("%d/%d", sum(res["converged", ]), length(seeds)),
      warned = sum(res["warned", ]), restarted = sum(res["restarted", ]),
      median_s = round(stats::median(res["seconds", ]), 2),
      max_s = round(max(res["seconds", ]), 2),
      msy = signif(stats::median(res["msy", ]), 3),
      not_converged = if (length(failed)) paste(failed, collapse = " ") else "")
  }
}
options(width = 200)
print(do.call(rbind, rows), row.names = FALSE)
