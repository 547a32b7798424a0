# Every default fit of the bundled and published series: does it converge
# (R-hat < 1.01, bulk and tail ESS >= 1000), in how many draws and how long.
# From the repository root, with Quelbrin installed:
#
#   Rscript bench/default-fits.R [LIBDIR] [DATADIR]
#
# DATADIR (default ../shared/data) holds tigers.csv, sr_SardinesPacific.csv
# and schaef.csv; missing files are skipped. Times are elapsed seconds of the
# whole call (mode search, warm-up, rounds, diagnostics), sequential plan,
# after one fit that loads the namespaces; Beverton-Holt takes spr0 = 0.02
# for the simulated series and 1 for the published ones.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[1] else Sys.getenv("QUELBRIN_LIB")
dir <- if (length(args) >= 2L) args[2] else file.path("..", "shared", "data")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressMessages(library(Quelbrin))

read_series <- function(file) {
  path <- file.path(dir, file)
  if (file.exists(path)) utils::read.csv(path)
}
curves <- c("bevholt", "ricker", "segreg", "qhstk")
cases <- list()
for (m in curves) {
  d <- get(paste0("sim_", m))
  cases[[paste("simulated,", m)]] <- list(model = m, rec = d$rec, ssb = d$ssb, spr0 = 0.02)
}
tigers <- read_series("tigers.csv")
sardine <- read_series("sr_SardinesPacific.csv")
for (m in curves) {
  if (!is.null(tigers)) {
    cases[[paste("tiger prawns,", m)]] <- list(model = m, rec = tigers$Recruit,
                                               ssb = tigers$Spawn, spr0 = 1)
  }
  if (!is.null(sardine)) {
    cases[[paste("Pacific sardine,", m)]] <- list(model = m, rec = sardine$rec,
                                                  ssb = sardine$ssb, spr0 = 1)
  }
}
cases[["simulated, production"]] <- list(model = "sp", catch = sim_production$catch,
                                         index = sim_production$index)
yellowfin <- read_series("schaef.csv")
if (!is.null(yellowfin)) {
  cases[["yellowfin tuna, production"]] <- list(model = "sp", catch = yellowfin$catch,
                                                index = yellowfin$cpue)
}

fit_case <- function(cs) {
  if (cs$model == "sp") return(fit_sp(cs$catch, cs$index))
  fit_sr(cs$rec, cs$ssb, model = cs$model, spr0 = if (cs$model == "bevholt") cs$spr0)
}
set.seed(99)
invisible(fit_case(cases[[1]]))
rows <- lapply(names(cases), function(name) {
  set.seed(1)
  warned <- NULL
  time <- system.time(fit <- withCallingHandlers(fit_case(cases[[name]]), warning = function(w) {
    warned <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }))[["elapsed"]]
  # R-hat and the ESS of all the draws (the verdict judged at most 1000 per
  # chain), computed after the timed call.
  tab <- summary(fit)
  data.frame(case = name, converged = fit$convergence$converged,
             draws = fit$controls[["niter"]], rounds = fit$adaptive$rounds,
             max_rhat = round(max(tab$rhat), 4), min_bulk = round(min(tab$ess_bulk)),
             min_tail = round(min(tab$ess_tail)), seconds = round(time, 2),
             warning = if (is.null(warned)) "" else warned)
})
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
