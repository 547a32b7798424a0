# Nanoseconds per iteration of each adaptive entry with its kernel frozen:
# a fit (default priors, adapted proposal) gives the call data and a chain's
# state; that state is then run for N iterations with control c(N, 0, 1),
# best of three calls. Series: the tiger prawn (n = 14) and Pacific sardine
# (n = 34) stock-recruitment data, and simulated Beverton-Holt series of
# n = 100 and 1000; for the production model the simulated series shipped
# with the package (40 years) and longer ones simulated the same way.
# Run from the repository root: Rscript bench/adaptive-kernels.R [LIBDIR]
# (LIBDIR, or QUELBRIN_LIB, names a library that holds an installed Quelbrin;
# the shared data folder defaults to /work/shared/data or QUELBRIN_DATA.)
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressMessages(library(Quelbrin))
data_dir <- Sys.getenv("QUELBRIN_DATA", "/work/shared/data")

per_iter <- function(def, a, st, iters) {
  def$adapt(a, st, c(1000, 0, 1))
  t <- min(replicate(3, system.time(def$adapt(a, st, c(iters, 0, 1)))[["elapsed"]]))
  1e9 * t / iters
}

tigers <- utils::read.csv(file.path(data_dir, "tigers.csv"))
sardine <- utils::read.csv(file.path(data_dir, "sr_SardinesPacific.csv"))
sim_series <- function(n) {
  set.seed(n)
  ssb <- exp(stats::runif(n, log(50), log(3000)))
  list(rec = 4000 * ssb / (400 + ssb) * exp(stats::rnorm(n, 0, 0.4)), ssb = ssb)
}
series <- list(`14` = list(rec = tigers$Recruit, ssb = tigers$Spawn),
               `34` = list(rec = sardine$rec, ssb = sardine$ssb),
               `100` = sim_series(100), `1000` = sim_series(1000))

rows <- list()
for (model in c("bevholt", "ricker", "segreg", "qhstk")) {
  def <- Quelbrin:::model_def(model)
  for (nm in names(series)) {
    s <- series[[nm]]
    set.seed(1)
    f <- suppressWarnings(if (model == "bevholt")
      fit_sr(s$rec, s$ssb, model = model, spr0 = stats::median(s$ssb) / stats::median(s$rec))
    else fit_sr(s$rec, s$ssb, model = model))
    iters <- round(2e6 / (1 + length(s$rec) / 14))
    rows[[length(rows) + 1]] <- data.frame(
      model = model, n = length(s$rec),
      ns_per_iter = round(per_iter(def, f$args, f$adaptive$state[[1]], iters)))
  }
}

# Production: the shipped series, and series of 100 and 1000 years with the
# same dynamics.
sp_series <- function(n) {
  set.seed(n)
  catch <- 0.08 * (1 + 0.5 * sin(seq_len(n) / 5)) * 1e5
  B <- numeric(n); B[1] <- 1
  for (t in 2:n) B[t] <- max(0.05, B[t - 1] + 0.4 * B[t - 1] * (1 - B[t - 1]) - catch[t - 1] / 1e5)
  list(catch = catch, index = 0.5 * B * exp(stats::rnorm(n, 0, 0.15)))
}
sp <- list(`40` = list(catch = sim_production$catch, index = sim_production$index),
           `100` = sp_series(100), `1000` = sp_series(1000))
def <- Quelbrin:::model_def("sp")
for (nm in names(sp)) {
  s <- sp[[nm]]
  for (dep0 in c(1, NA)) {
    set.seed(1)
    f <- suppressWarnings(fit_sp(s$catch, s$index, dep0 = dep0))
    iters <- round(1e6 / (1 + length(s$catch) / 14))
    rows[[length(rows) + 1]] <- data.frame(
      model = if (is.na(dep0)) "sp, dep0 estimated" else "sp", n = length(s$catch),
      ns_per_iter = round(per_iter(def, f$args, f$adaptive$state[[1]], iters)))
  }
}
print(do.call(rbind, rows), row.names = FALSE)
