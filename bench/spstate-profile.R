# Where the time of a default state-space fit (fit_sp(process = TRUE)) goes.
# From the repository root, with Quelbrin installed:
#
#   Rscript bench/spstate-profile.R [LIBDIR]
#
# For each series of bench/spstate.R, under seed 1: the whole call, then its
# parts timed alone (the fastest of 3 runs each, since the machine may be
# shared): the mode search, the warm-up of one chain, its kept draws, the R
# layer of a round (draws to the user's columns and the verdict), and one
# evaluation of the log density with its gradient; with the tree depths,
# step sizes and leapfrog steps per kept draw of the fit.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressMessages(library(Quelbrin))
# The pieces shared by the benchmark scripts (bench/common.R).
here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(here, "common.R"))
ns <- asNamespace("Quelbrin")

series <- spstate_series()

fastest <- function(f, times = 3) {
  min(vapply(seq_len(times), function(i) {
    t0 <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - t0
  }, 1))
}

rows <- list()
for (nm in names(series)) {
  s <- series[[nm]]
  fit <- NULL
  whole <- fastest(function() {
    set.seed(1)
    fit <<- suppressWarnings(fit_sp(s$catch, s$index, year = s$year, process = TRUE))
  })
  a <- fit$args
  ap <- fit$adaptive$approx
  ctl <- fit$controls
  chains <- length(fit$draws)
  kept <- ctl[["niter"]]
  mode <- fastest(function() ns$spstate_mode(a, NULL, fit$scale[["catch"]]))
  set.seed(1)
  fresh <- ns$spstate_fresh_state(a, ap)
  control <- function(niter, warmup) {
    c(niter, warmup, 1, fit$nuts[["max_depth"]], fit$nuts[["delta"]], fit$nuts[["dense"]])
  }
  warm <- NULL
  warmup <- fastest(function() {
    set.seed(2)
    warm <<- .Call(ns$C_spStateNuts, a, fresh, control(0, ctl[["burnin"]]))
  })
  sampled <- NULL
  sampling <- fastest(function() {
    set.seed(3)
    sampled <<- .Call(ns$C_spStateNuts, a, warm$state, control(kept, ctl[["burnin"]]))
  })
  r_layer <- fastest(function() {
    u <- ns$spstate_user(fit, sampled$draws)
    ns$verdict_table(ns$spstate_judged(list(draws = fit$draws, biomass = fit$biomass)),
                     fit$control)
  })
  x <- matrix(warm$state$x, length(warm$state$x), 20000)
  grad_ns <- fastest(function() ns$spstate_lp(a, x)) / ncol(x) * 1e9
  st <- do.call(rbind, fit$adaptive$stats)
  depth <- table(factor(st[, "treedepth"], levels = 0:fit$nuts[["max_depth"]]))
  rows[[nm]] <- data.frame(
    series = nm, dim = length(warm$state$x), fit_s = whole, chains = chains,
    kept = kept, mode_s = mode, warmup_s = warmup, sampling_s = sampling, r_layer_s = r_layer,
    leapfrog_per_draw = mean(st[, "n_leapfrog"]), grad_ns = grad_ns,
    ns_per_leapfrog = sampling / sum(sampled$stats[, "n_leapfrog"]) * 1e9,
    step = paste(sprintf("%.3f", vapply(fit$adaptive$states, `[[`, 1, "step")), collapse = "/"),
    depths = paste(names(depth)[depth > 0], sprintf("%.0f%%", 100 * depth[depth > 0] / nrow(st)),
                   sep = ":", collapse = " "))
}
options(width = 200)
cat("\nA default state-space fit under seed 1, by part (seconds: fastest of 3 runs)\n")
cat("warmup_s and sampling_s are one chain's; the fit runs", rows[[1]]$chains, "chains\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
