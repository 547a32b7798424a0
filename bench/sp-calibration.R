# Simulation-based calibration (Talts et al. 2018) of the observation-error
# production model's default fit. From the repository root, with Quelbrin
# installed:
#
#   Rscript bench/sp-calibration.R [LIBDIR] [REPLICATES] [WORKERS] [FIRST]
#
# LIBDIR, or QUELBRIN_LIB, names a library that holds the installed package;
# REPLICATES (300 by default) series are simulated for each of dep0 = 1 and
# dep0 estimated, and fitted by WORKERS forked processes (6 by default), each
# replicate under its own seed, so the figures do not depend on the workers.
# FIRST (1 by default) is the number of the first replicate: FIRST = 301
# runs a fresh set of series beside the usual 300, to check a sampler
# tuned on those against series it has not seen (replicate i of dep0 = 1
# has seed i, that of dep0 estimated 1000 + i, so keep i below 1000).
#
# The series: 20 years of a one-way-trip catch (rising linearly from 200 to
# 1800, mean 1000), an index in every year. Each replicate draws (q, r, K,
# sigma2[, dep0]) from the prior, projects the deterministic biomass with its
# 0.01 floor, and draws a lognormal index about q times the biomass. The prior
# is the default one for this catch (r, K, q_varlog and the flat beta on
# dep0 as fit_sp() sets them), with two exceptions that a simulation needs:
# q_meanlog = 0 instead of the log median of the index (a default that
# depends on the data it is fitted to, which a calibration cannot draw from),
# and a Gamma(2, scale 20) prior on 1/sigma2 (sigma between about 0.1 and
# 0.45) instead of the default Gamma(0.01, scale 100), whose draws span
# hundreds of orders of magnitude and give no usable series. The fit is
# fit_sp() with every other default (adaptive sampler, its run length and
# verdict) and that prior, given as `prior`.
#
# Reported, per dep0 setting:
#   crashed       replicates whose stock ends at the 0.01 floor;
#   converged     among the others, fits whose verdict is "converged" (R-hat
#                 < 1.01, bulk and tail ESS >= 1000 for every parameter);
#   warned        among the non-converged, fits that warned;
#   seconds       median and largest elapsed time per fit (all replicates);
#   p-values      over the converged fits (crashed or not): the rank of each
#                 true value among 199 draws thinned evenly from the pooled
#                 chains, and the chi-square test of 20 equal bins of ranks
#                 (Talts et al.'s uniformity check) for q, r, K, sigma2,
#                 MSY = rK/4 and, when estimated, dep0.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
reps <- if (length(args) > 1) as.integer(args[2]) else 300L
workers <- if (length(args) > 2) as.integer(args[3]) else 6L
first <- if (length(args) > 3) as.integer(args[4]) else 1L
suppressMessages(library(Quelbrin))
# The pieces shared by the benchmark scripts (bench/common.R).
here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(here, "common.R"))

n_years <- 20L
catch <- seq(200, 1800, length.out = n_years)
calibration_prior <- function(estimated) {
  c(q_meanlog = 0, q_varlog = 4, r_meanlog = log(0.3), r_varlog = 1,
    K_meanlog = log(10 * mean(catch)), K_varlog = 2, prec_shape = 2, prec_scale = 20,
    if (estimated) c(dep0_shape1 = 1, dep0_shape2 = 1))
}

simulate <- function(prior, estimated) {
  pr <- as.list(prior)
  q <- exp(stats::rnorm(1, pr$q_meanlog, sqrt(pr$q_varlog)))
  r <- exp(stats::rnorm(1, pr$r_meanlog, sqrt(pr$r_varlog)))
  K <- exp(stats::rnorm(1, pr$K_meanlog, sqrt(pr$K_varlog)))
  sigma2 <- 1 / stats::rgamma(1, pr$prec_shape, scale = pr$prec_scale)
  dep0 <- if (estimated) stats::rbeta(1, pr$dep0_shape1, pr$dep0_shape2) else 1
  B <- numeric(n_years)
  B[1] <- dep0
  for (t in seq_len(n_years - 1L)) {
    B[t + 1L] <- max(B[t] + r * B[t] * (1 - B[t]) - catch[t] / K, 0.01)
  }
  index <- q * B * exp(stats::rnorm(n_years, 0, sqrt(sigma2)))
  truth <- c(q = q, r = r, K = K, sigma2 = sigma2, MSY = r * K / 4,
             if (estimated) c(dep0 = dep0))
  list(index = index, truth = truth, crashed = B[n_years] <= 0.01)
}

replicate_fit <- function(i, estimated) {
  set.seed(1000L * estimated + i)
  prior <- calibration_prior(estimated)
  sim <- simulate(prior, estimated)
  warned <- character()
  started <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(
    fit_sp(catch, sim$index, dep0 = if (estimated) NULL else 1, prior = prior),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  seconds <- proc.time()[["elapsed"]] - started
  d <- do.call(rbind, fit$draws)
  d <- cbind(d, MSY = d[, "r"] * d[, "K"] / 4)
  keep <- round(seq(1, nrow(d), length.out = 199))
  ranks <- colSums(sweep(d[keep, names(sim$truth), drop = FALSE], 2L, sim$truth, "<"))
  list(id = i, crashed = sim$crashed, converged = isTRUE(fit$convergence$converged),
       warned = length(warned) > 0L, seconds = seconds, ranks = ranks,
       restarted = length(fit$adaptive$restarted) > 0L,
       verdict = fit$convergence$verdict)
}

report <- function(res, label) {
  crashed <- vapply(res, `[[`, TRUE, "crashed")
  converged <- vapply(res, `[[`, TRUE, "converged")
  warned <- vapply(res, `[[`, TRUE, "warned")
  restarted <- vapply(res, `[[`, TRUE, "restarted")
  seconds <- vapply(res, `[[`, 1, "seconds")
  live <- !crashed
  cat(sprintf(paste0("%-14s replicates %d, crashed %d; not crashed: converged %d of %d ",
                     "(%.1f %%), not converged %d, of which warned %d; crashed and converged %d; ",
                     "restarted %d; seconds per fit: median %.2f, largest %.2f\n"),
              label, length(res), sum(crashed), sum(converged & live), sum(live),
              100 * mean(converged[live]), sum(!converged & live), sum(!converged & live & warned),
              sum(converged & crashed), sum(restarted), stats::median(seconds), max(seconds)))
  if (any(!converged & !warned)) {
    cat("  NOT CONVERGED WITHOUT A WARNING:",
        vapply(res[!converged & !warned], `[[`, 1L, "id"), "\n")
  }
  for (i in which(!converged & live)) {
    cat(sprintf("  replicate %d: %s\n", res[[i]]$id, res[[i]]$verdict))
  }
  ranks <- do.call(rbind, lapply(res[converged], `[[`, "ranks"))
  p <- apply(ranks, 2L, function(x) {
    stats::chisq.test(tabulate(x %/% 10 + 1L, 20L))$p.value
  })
  cat("  chi-square rank p-values over", nrow(ranks), "converged fits:",
      paste(sprintf("%s %.3f", names(p), p), collapse = ", "), "\n")
  invisible(list(crashed = crashed, converged = converged, warned = warned, p = p))
}

for (estimated in c(FALSE, TRUE)) {
  res <- parallel::mclapply(seq.int(first, length.out = reps), replicate_fit,
                            estimated = estimated,
                            mc.cores = workers, mc.preschedule = FALSE)
  failed <- vapply(res, inherits, TRUE, "try-error")
  if (any(failed)) stop("replicates failed: ", paste(which(failed), collapse = ", "))
  report(res, if (estimated) "dep0 estimated" else "dep0 = 1")
}
