# Time of the advice functions on the bundled series: leave-one-out of a fit,
# a comparison of four curves, the stock status, projections under a constant
# catch (one compiled projection per draw) and a constant harvest rate (one
# call per draw and year), and a retrospective of five peels.
# Run from the repository root: Rscript bench/advice.R [LIBDIR]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
# The pieces shared by the benchmark scripts (bench/common.R).
source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
}), "common.R"))
library(Quelbrin)

set.seed(1)
sr <- lapply(c(ricker = "ricker", segreg = "segreg", qhstk = "qhstk"), function(model) {
  fit_sr(rec, ssb, model = model, data = sim_ricker)
})
sr$bevholt <- fit_sr(rec, ssb, model = "bevholt", data = sim_ricker, spr0 = 0.2)
sp <- fit_sp(catch, index, data = sim_production, year = year)

res <- bench::mark(
  loo = suppressWarnings(loo(sr$ricker)),
  compare_sr = compare_sr(sr),
  status = status(sp),
  project_catch = project(sp, years = 20, catch = c(2000, 4000, 6000)),
  project_harvest = project(sp, years = 20, harvest = c(0.1, 0.2, 0.3)),
  retro = retro(sp, peels = 5),
  check = FALSE, min_iterations = 3, max_iterations = 20
)
print(res[, c("expression", "min", "median", "mem_alloc", "n_itr")])
