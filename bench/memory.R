# Peak memory of large fits: how many copies of the draws the R layer holds.
# From the repository root, with Quelbrin installed:
#
#   Rscript bench/memory.R [LIBDIR]
#
# Each case runs in a fresh R process (callr) that fits 3 chains of 2e6 kept
# draws with given proposal variances (no tuning), and reports
#   draws MB   the size of the fit's draws (and biomass) matrices;
#   peak MB    the peak resident memory of the process (VmHWM) during the fit
#              minus its resident memory just before (VmRSS), so the loaded
#              package and its imports are not counted;
#   copies     peak MB / draws MB: 1 means the draws existed once at the peak.
# Linux only (it reads /proc/self/status).

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
# The pieces shared by the benchmark scripts (bench/common.R).
source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
}), "common.R"))

one_case <- function(lib, case) {
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
  suppressMessages(library(Quelbrin))
  status <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  set.seed(1)
  # Load every namespace a fit uses before measuring.
  invisible(fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, spr0 = 0.02, niter = 50,
                   propvar = c(S0 = 2e7, h = 0.003), sampler = case$sampler))
  invisible(gc())
  before <- status("VmRSS")
  fit <- if (case$model == "sp") {
    fit_sp(catch, index, data = sim_production, niter = 2e5, burnin = 0, thin = 1,
           propvar = c(r = 1e-4, K = 1e6), sampler = case$sampler)
  } else {
    fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, spr0 = 0.02, niter = 2e6,
           burnin = 0, propvar = c(S0 = 2e7, h = 0.003), sampler = case$sampler)
  }
  peak <- status("VmHWM") - before
  size <- as.numeric(object.size(fit$draws) + object.size(fit$biomass) +
                     object.size(fit$K_internal)) / 2^20
  c(draws = size, peak = peak)
}

cases <- list(
  list(label = "Beverton-Holt, exact, 3 x 2e6", model = "bevholt", sampler = "exact"),
  list(label = "Beverton-Holt, adaptive, 3 x 2e6", model = "bevholt", sampler = "adaptive"),
  list(label = "production, exact, 3 x 2e5 (40 years)", model = "sp", sampler = "exact")
)
rows <- lapply(cases, function(cs) {
  tryCatch(callr::r(one_case, list(lib = lib, case = cs)),
           error = function(e) c(draws = NA, peak = NA))
})
tab <- data.frame(case = vapply(cases, `[[`, "", "label"),
                  `draws MB` = round(vapply(rows, `[[`, 0, "draws")),
                  `peak MB` = round(vapply(rows, `[[`, 0, "peak")), check.names = FALSE)
tab$copies <- round(tab$`peak MB` / tab$`draws MB`, 2)
print(tab, row.names = FALSE)

# A default fit_sp() of a 1,000-year series, with the biomass of every year
# stored for every draw (as fits were made before) and recomputed on demand
# (sp_biomass(), the default now), and the same with sampler = "nuts" (whose
# entry keeps the parameters only). The series: a Schaefer stock (r = 0.4,
# K = 1000, starting unfished) under a harvest rate that cycles between 0.05
# and 0.35 every 40 years, index q = 0.6 with log-normal error of sd 0.1; its
# default fit converges in its first round (3 x 10000 draws). Reported:
#   fit MB    object.size() of the whole fit;
#   peak MB   VmHWM during the fit minus VmRSS before it, with the series
#             already in memory: what the fit costs beyond its inputs;
#   fit s, status s  the time of the fit and of status(fit) afterwards,
#             which reads every draw's trajectory (recomputed by default).
sim_cycles <- function(n) {
  sim_sp(n, rate = 0.2 + 0.15 * sin(2 * pi * seq_len(n) / 40), B1 = 1)
}
long_series <- sim_cycles(1000)
one_long <- function(lib, series, keep, sampler = "adaptive") {
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
  suppressMessages(library(Quelbrin))
  status_mb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  if (keep) {
    ns <- asNamespace("Quelbrin")
    unlockBinding("sp_keep_biomass", ns)
    assign("sp_keep_biomass", function() TRUE, envir = ns)
  }
  set.seed(1)
  invisible(suppressWarnings(fit_sp(series$catches[1:50], series$index[1:50], niter = 50)))
  invisible(gc())
  before <- status_mb("VmRSS")
  t0 <- proc.time()[["elapsed"]]
  set.seed(1)
  fit <- suppressWarnings(fit_sp(series$catches, series$index, sampler = sampler))
  fit_s <- proc.time()[["elapsed"]] - t0
  peak <- status_mb("VmHWM") - before
  t0 <- proc.time()[["elapsed"]]
  invisible(status(fit))
  c(fit = as.numeric(object.size(fit)) / 2^20, peak = peak, fit_s = fit_s,
    status_s = proc.time()[["elapsed"]] - t0, draws = fit$controls[["niter"]])
}
long_cases <- list(stored = list(TRUE, "adaptive"), recomputed = list(FALSE, "adaptive"),
                   `nuts, recomputed` = list(FALSE, "nuts"))
long <- lapply(long_cases, function(cs) {
  tryCatch(callr::r(one_long, list(lib = lib, series = long_series, keep = cs[[1L]],
                                   sampler = cs[[2L]])),
           error = function(e) c(fit = NA, peak = NA, fit_s = NA, status_s = NA, draws = NA))
})
cat("\nDefault fit_sp() of 1,000 years (3 chains, draws per chain as the run chose):\n")
print(data.frame(biomass = names(long),
                 `draws per chain` = vapply(long, `[[`, 0, "draws"),
                 `fit MB` = round(vapply(long, `[[`, 0, "fit"), 1),
                 `peak MB` = round(vapply(long, `[[`, 0, "peak"), 1),
                 `fit s` = round(vapply(long, `[[`, 0, "fit_s"), 2),
                 `status s` = round(vapply(long, `[[`, 0, "status_s"), 2),
                 check.names = FALSE), row.names = FALSE)
