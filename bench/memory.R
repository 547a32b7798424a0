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
  size <- as.numeric(object.size(fit$draws) + object.size(fit$biomass)) / 2^20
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
