# The state-space production model (fit_sp(process = TRUE)): convergence of
# default fits over seeds, agreement with a long Stan run of the same model
# (bench/stan/spstate.stan) and the ESS per second of both. From the
# repository root, with Quelbrin installed:
#
#   Rscript bench/spstate.R [LIBDIR] [SEEDS]
#
# Series: the bundled sim_production (one index), the same catch with two
# indices and gaps (the CPUE and a survey made from it, missing in 18 years),
# and the shared yellowfin series (schaef.csv, when ../shared/data is there).
#
# Tables:
#   convergence  per series, over SEEDS seeds (20 by default): fits whose
#                verdict is "converged" (R-hat < 1.01, bulk and tail ESS >=
#                1000 on every parameter and the final biomass), the median
#                and largest time per fit, and the divergent transitions;
#   agreement    mean, sd, 2.5 % and 97.5 % quantile of r, K, MSY and the final
#                B/B_MSY from the package's default fit under seed 1, against
#                Stan's long run (4 chains x 25000 kept draws after 2000 of
#                warm-up at adapt_delta 0.9, two chains at a time: its time
#                is not counted anywhere), with the
#                difference in units of the Monte Carlo standard error of the
#                difference (posterior::mcse_mean/sd/quantile of each side);
#   ESS/s        at equal ESS. The package: the smallest bulk ESS
#                (posterior::ess_bulk on all the draws the fit returns) over r, K,
#                sigma2_p and the final biomass of its default fit, over the
#                elapsed time of the whole call (fit_sp() from data to the
#                stored fit), the median over seeds. Stan: charged its cost
#                to reach that fit's smallest bulk AND smallest tail ESS over
#                the same four (peer_cost() in bench/peers.R): the warm-up
#                of its chains plus its sampling time per kept draw times the
#                kept draws both targets need at the ESS per kept draw of a
#                run of as many chains as the package, one after another
#                (cores = 1), rstan's default warm-up of 1000 and 10000 kept
#                draws each; its ESS/s is the fit's bulk ESS over that cost,
#                the median over seeds. Stan runs at adapt_delta 0.8 (its
#                default) and at the package's target acceptance, with
#                its divergent transitions; the ratio is against the more
#                favourable to Stan of the two. Compilation is not counted.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
seeds <- if (length(args) > 1) as.integer(args[2]) else 20L
suppressMessages(library(Quelbrin))
# The pieces shared by the benchmark scripts (bench/common.R).
here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(here, "common.R"))
source(file.path(here, "peers.R"))

series <- spstate_series()

summaries <- function(r, K, B, p = 2) {
  ref <- Quelbrin:::sp_reference_points(r, K, p)
  cbind(r = r, K = K, MSY = ref[, "MSY"], `B/B_MSY` = B / ref[, "B_MSY"])
}

# The package's own target acceptance, at which Stan runs too.
own_delta <- Quelbrin:::spstate_nuts[["delta"]]
conv <- list()
agree <- list()
speed <- list()
stan_setup()
model <- stan_models("spstate")[[1]]
for (nm in names(series)) {
  s <- series[[nm]]
  fits <- lapply(seq_len(seeds), function(seed) {
    set.seed(seed)
    t0 <- proc.time()[["elapsed"]]
    fit <- withCallingHandlers(
      fit_sp(s$catch, s$index, year = s$year, process = TRUE),
      warning = function(w) invokeRestart("muffleWarning"))
    list(fit = fit, time = proc.time()[["elapsed"]] - t0)
  })
  times <- vapply(fits, `[[`, 1, "time")
  ok <- vapply(fits, function(f) f$fit$convergence$converged, TRUE)
  div <- vapply(fits, function(f) sum(f$fit$adaptive$divergent), 1)
  # The package's smallest bulk and tail ESS over r, K, sigma2_p and the
  # final biomass: its figure, and the target Stan is charged to reach.
  # posterior's, on every draw the fit returns (as for Stan's draws and as
  # bench/adaptive.R does), not the verdict's table: the verdict may judge
  # one draw in k only (see diagnostics()), whose ESS is lower.
  ess <- vapply(fits, function(f) {
    b <- Quelbrin:::sp_biomass(f$fit, by_chain = TRUE)
    x <- Map(function(d, bb) cbind(d[, c("r", "K", "sigma2_p")], B_last = bb[, ncol(bb)]),
             f$fit$draws, b)
    arr <- simplify2array(x)
    arr <- aperm(arr, c(1L, 3L, 2L))
    dr <- posterior::as_draws_array(arr)
    c(bulk = min(posterior::summarise_draws(dr, posterior::ess_bulk)[[2]]),
      tail = min(posterior::summarise_draws(dr, posterior::ess_tail)[[2]]))
  }, c(bulk = 1, tail = 1))
  conv[[nm]] <- data.frame(series = nm, converged = sprintf("%d/%d", sum(ok), seeds),
                           median_s = median(times), max_s = max(times),
                           divergent = sum(div))

  # Stan on the first fit's internal data and prior.
  a <- fits[[1]]$fit$args
  obs <- which(!is.na(a$index), arr.ind = TRUE)
  sd <- list(n = length(a$catch), J = ncol(a$index), N = nrow(obs), catches = a$catch,
             year = obs[, 1], idx = obs[, 2], logindex = log(a$index[obs]),
             se2 = a$se2[obs], prior = a$prior, cfrac = a$cfrac, pexp = a$p)
  st <- suppressWarnings(rstan::sampling(model, data = sd, chains = 4, iter = 27000,
                                         warmup = 2000, cores = 2, refresh = 0, seed = 1,
                                         control = list(adapt_delta = 0.9)))
  ex <- rstan::extract(st, permuted = FALSE)
  sc <- fits[[1]]$fit$scale[["catch"]]
  stan_chain <- function(k) {
    summaries(ex[, k, "r"], ex[, k, "K"] * sc, ex[, k, "B_final"] * sc)
  }
  stan_draws <- lapply(seq_len(dim(ex)[2]), stan_chain)
  pkg <- Map(function(d, b) summaries(d[, "r"], d[, "K"], b[, ncol(b)]), fits[[1]]$fit$draws,
             fits[[1]]$fit$biomass)
  for (v in colnames(stan_draws[[1]])) {
    pm <- sapply(pkg, function(d) d[, v])
    sm <- sapply(stan_draws, function(d) d[, v])
    stat <- function(x) c(mean = mean(x), sd = stats::sd(x), q2.5 = unname(stats::quantile(x, 0.025)),
                          q97.5 = unname(stats::quantile(x, 0.975)))
    mc <- function(x) c(posterior::mcse_mean(x), posterior::mcse_sd(x),
                        posterior::mcse_quantile(x, 0.025), posterior::mcse_quantile(x, 0.975))
    z <- (stat(pm) - stat(sm)) / sqrt(mc(pm)^2 + mc(sm)^2)
    agree[[length(agree) + 1L]] <- data.frame(series = nm, par = v, t(round(stat(pm), 4)),
                                              stan_mean = signif(mean(sm), 4),
                                              t(setNames(round(z, 2), paste0("z_", names(z)))),
                                              check.names = FALSE)
  }
  # Stan's cost at equal ESS, at its default target acceptance and at the
  # package's, from timing runs of as many chains as the package's fits.
  pkg_ess_s <- ess["bulk", ] / times
  row <- data.frame(series = nm, pkg_bulk = median(ess["bulk", ]),
                    pkg_tail = median(ess["tail", ]), pkg_s = median(times),
                    pkg_ess_s = median(pkg_ess_s))
  for (delta in c(0.8, own_delta)) {
    run <- run_stan(list(), model, seed = 1, chains = length(fits[[1]]$fit$draws),
                    data = sd, pars = c("r", "K", "sigma2_p", "B_final"),
                    control = list(adapt_delta = delta))
    bulk <- min(posterior::summarise_draws(run$draws, posterior::ess_bulk)[[2]])
    tail <- min(posterior::summarise_draws(run$draws, posterior::ess_tail)[[2]])
    cost <- apply(ess, 2L, function(target) peer_cost(run, bulk, tail, target))
    tag <- sub("^0", "", format(delta))
    row[[paste0("stan", tag, "_div")]] <- sum(run$divergent)
    row[[paste0("stan", tag, "_bulk_per_draw")]] <- bulk / posterior::ndraws(run$draws)
    row[[paste0("stan", tag, "_s")]] <- median(cost)
    row[[paste0("stan", tag, "_ess_s")]] <- median(ess["bulk", ] / cost)
  }
  row$ratio <- row$pkg_ess_s / max(unlist(row[grep("^stan.*_ess_s$", names(row))]))
  speed[[nm]] <- row
}
options(width = 200)
cat("\nConvergence of default fits (seeds 1 to", seeds, ")\n")
print(do.call(rbind, conv), row.names = FALSE)
cat("\nAgreement with Stan (z: difference over its Monte Carlo standard error)\n")
print(do.call(rbind, agree), row.names = FALSE)
cat("\nBulk ESS per second at equal ESS (minimum over r, K, sigma2_p and the final biomass).",
    "The package: its default fit's smallest bulk ESS (posterior's, on all the draws",
    "it returns) over its whole call (pkg_bulk, pkg_tail: its smallest bulk and tail",
    "ESS; medians over seeds). Stan: charged its",
    "warm-up plus its sampling time per kept draw times the kept draws it needs to reach",
    "the fit's smallest bulk and tail ESS at the ESS per kept draw of a run of as many",
    "chains, one after another, 1000 warm-up and 10000 kept each (stanD_s: that cost,",
    "stanD_ess_s: the fit's bulk ESS over it, medians over seeds, at adapt_delta D;",
    "stanD_div: divergent kept transitions of the run). ratio: pkg_ess_s over the",
    "larger of Stan's two.\n", sep = "\n")
print(do.call(rbind, speed), row.names = FALSE, digits = 3)
