# Simulation-based calibration (Talts et al. 2018) of the state-space
# production model's default fit, fit_sp(process = TRUE). From the
# repository root, with Quelbrin installed:
#
#   Rscript bench/spstate-calibration.R [LIBDIR] [REPLICATES] [WORKERS] [FIRST] [SHAPES] [OUT]
#
# LIBDIR, or QUELBRIN_LIB, names a library that holds the installed package;
# REPLICATES (400 by default) series are simulated and fitted by WORKERS
# forked processes (3 by default), replicate i under seed 5000 + i, so the
# figures do not depend on the workers. FIRST (1 by default) is the number
# of the first replicate, or a list of them ("10,21,94", which runs those
# alone, REPLICATES aside). SHAPES ("default" by default) is the beta prior
# on dep0 that the series are drawn from and fitted under: "default" for
# the default fit's own, or "a,b" for Beta(a, b) (which compares priors on
# the same seeds). OUT, if given, is a file where the replicates' results
# are saved (saveRDS), for a closer look at the failures.
#
# The series: 20 years of a one-way-trip catch (rising linearly from 200 to
# 1800), two indices, `a` missing in years 1-4, 9 and 15, `b` observed every
# other year. Each replicate draws (r, K, dep0, sigma_p^2, sigma2_j, q_j)
# from the prior, projects the biomass with its process error and the 0.01
# floor of the production step, and draws lognormal indices about q_j times
# the biomass. The prior is the default one for this catch (as
# spstate_prior() sets it), except q_meanlog = 0 for both indices instead
# of the log median of the index (a default that depends on the data it is
# fitted to, which a calibration cannot draw from), given as `prior`; the
# fit is fit_sp(catch, index, process = TRUE, prior = prior) with every
# other default (sampler, run length and budget, verdict).
#
# Reported:
#   crashed       replicates whose stock sits at the 0.01 floor in some year;
#   converged     among the others, fits whose verdict is "converged" (R-hat
#                 < 1.01, bulk and tail ESS >= 1000 for every judged
#                 parameter);
#   warned        among the non-converged (crashed or not), fits that warned;
#   seconds       median, 90 % quantile and largest elapsed time per fit,
#                 over all replicates and over the non-crashed ones;
#   leapfrog      the largest number of leapfrog steps (gradient
#                 evaluations) of the kept draws of one chain, which the
#                 budget bounds;
#   p-values      over the converged fits (crashed or not) and over the
#                 converged, non-crashed ones: the rank of each true value
#                 among 199 draws thinned evenly from the pooled chains,
#                 and the chi-square test of 20 equal bins of ranks (10 over
#                 the non-crashed fits, which are fewer) for r, K, dep0,
#                 sigma2_p and the final biomass.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
reps <- if (length(args) > 1) as.integer(args[2]) else 400L
workers <- if (length(args) > 2) as.integer(args[3]) else 3L
first <- if (length(args) > 3) as.integer(strsplit(args[4], ",")[[1]]) else 1L
shapes <- if (length(args) > 4) args[5] else "default"
out <- if (length(args) > 5) args[6] else ""
suppressMessages(library(Quelbrin))
# The pieces shared by the benchmark scripts (bench/common.R).
here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(here, "common.R"))

n_years <- 20L
catch <- seq(200, 1800, length.out = n_years)
seen <- matrix(TRUE, n_years, 2L, dimnames = list(NULL, c("a", "b")))
seen[c(1:4, 9, 15), "a"] <- FALSE
seen[seq(2L, n_years, by = 2L), "b"] <- FALSE

# The default prior for this catch and two indices, q centred on 1; dep0's
# shapes replaced when SHAPES names others.
calibration_prior <- local({
  index <- matrix(1, n_years, 2L, dimnames = list(NULL, c("a", "b")))
  prior <- Quelbrin:::spstate_prior(catch, index, 2, NA_real_, NA_real_)
  prior[c("q_meanlog_a", "q_meanlog_b")] <- 0
  if (!identical(shapes, "default")) {
    ab <- as.numeric(strsplit(shapes, ",")[[1]])
    prior[c("dep0_shape1", "dep0_shape2")] <- ab
  }
  prior
})

simulate <- function(prior) {
  pr <- as.list(prior)
  r <- exp(stats::rnorm(1, pr$r_meanlog, sqrt(pr$r_varlog)))
  K <- exp(stats::rnorm(1, pr$K_meanlog, sqrt(pr$K_varlog)))
  dep0 <- stats::rbeta(1, pr$dep0_shape1, pr$dep0_shape2)
  sigma2_p <- 1 / stats::rgamma(1, pr$proc_shape, rate = pr$proc_scale)
  sigma2 <- 1 / stats::rgamma(2, c(pr$prec_shape_a, pr$prec_shape_b),
                              scale = c(pr$prec_scale_a, pr$prec_scale_b))
  q <- exp(stats::rnorm(2, c(pr$q_meanlog_a, pr$q_meanlog_b),
                        sqrt(c(pr$q_varlog_a, pr$q_varlog_b))))
  B <- numeric(n_years)
  B[1] <- dep0
  for (t in seq_len(n_years - 1L)) {
    B[t + 1L] <- max(B[t] + r * B[t] * (1 - B[t]) - catch[t] / K, 0.01) *
      exp(stats::rnorm(1, 0, sqrt(sigma2_p)))
  }
  A <- pmax(B, 0.01)
  index <- vapply(1:2, function(j) q[j] * A * exp(stats::rnorm(n_years, 0, sqrt(sigma2[j]))),
                  numeric(n_years))
  index[!seen] <- NA
  colnames(index) <- colnames(seen)
  list(index = index, crashed = min(B) <= 0.0101,
       truth = c(r = r, K = K, dep0 = dep0, sigma2_p = sigma2_p, B_final = K * B[n_years]))
}

replicate_fit <- function(i) {
  set.seed(5000L + i)
  sim <- simulate(calibration_prior)
  warned <- character()
  started <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(
    fit_sp(catch, sim$index, process = TRUE, prior = calibration_prior),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  seconds <- proc.time()[["elapsed"]] - started
  d <- do.call(rbind, fit$draws)
  d <- cbind(d, B_final = unlist(lapply(fit$biomass, function(b) b[, n_years])))
  keep <- round(seq(1, nrow(d), length.out = 199))
  ranks <- colSums(sweep(d[keep, names(sim$truth), drop = FALSE], 2L, sim$truth, "<"))
  list(id = i, crashed = sim$crashed, converged = isTRUE(fit$convergence$converged),
       warned = length(warned) > 0L, messages = warned, seconds = seconds, ranks = ranks,
       truth = sim$truth, kept = fit$controls[["niter"]],
       leapfrog = max(vapply(fit$adaptive$stats, function(s) sum(s[, "n_leapfrog"]), 1)),
       divergent = sum(fit$adaptive$divergent),
       restarted = length(fit$adaptive$restarted) > 0L, verdict = fit$convergence$verdict)
}

rank_p <- function(res, bins) {
  if (!length(res)) return(numeric())
  ranks <- do.call(rbind, lapply(res, `[[`, "ranks"))
  apply(ranks, 2L, function(x) {
    suppressWarnings(stats::chisq.test(tabulate(x %/% (200 / bins) + 1L, bins)))$p.value
  })
}

ids <- if (length(first) > 1L) first else seq.int(first, length.out = reps)
res <- parallel::mclapply(ids, replicate_fit,
                          mc.cores = workers, mc.preschedule = FALSE)
failed <- vapply(res, inherits, TRUE, "try-error")
if (any(failed)) stop("replicates failed: ", paste(which(failed), collapse = ", "))
if (nzchar(out)) saveRDS(res, out)

get <- function(k, type) vapply(res, `[[`, type, k)
crashed <- get("crashed", TRUE)
converged <- get("converged", TRUE)
warned <- get("warned", TRUE)
seconds <- get("seconds", 1)
live <- !crashed
cat(sprintf("dep0 prior Beta(%s), replicates %s\n",
            paste(calibration_prior[c("dep0_shape1", "dep0_shape2")], collapse = ", "),
            if (length(first) > 1L) paste(ids, collapse = ", ") else
              sprintf("%d-%d", first, first + reps - 1L)))
cat(sprintf(paste0("replicates %d, crashed %d; not crashed: converged %d of %d (%.1f %%); ",
                   "not converged %d, of which warned %d; crashed and converged %d of %d; ",
                   "restarted %d\n"),
            length(res), sum(crashed), sum(converged & live), sum(live),
            100 * mean(converged[live]), sum(!converged), sum(!converged & warned),
            sum(converged & crashed), sum(crashed), sum(get("restarted", TRUE))))
qs <- function(s) {
  if (!length(s)) return("none")
  sprintf("median %.2f, 90 %% %.2f, largest %.1f", stats::median(s), stats::quantile(s, 0.9),
          max(s))
}
cat("seconds per fit, all:", qs(seconds), "; not crashed:", qs(seconds[live]), "\n")
cat(sprintf("leapfrog steps of the kept draws of one chain: median %.0f, largest %.0f\n",
            stats::median(get("leapfrog", 1)), max(get("leapfrog", 1))))
if (any(!converged & !warned)) {
  cat("  NOT CONVERGED WITHOUT A WARNING:", get("id", 1L)[!converged & !warned], "\n")
}
for (i in which(!converged)) {
  r <- res[[i]]
  cat(sprintf("  replicate %d%s (%.1f s, %d draws): %s\n    truth: %s\n", r$id,
              if (r$crashed) " (crashed)" else "", r$seconds, as.integer(r$kept), r$verdict,
              paste(sprintf("%s %.3g", names(r$truth), r$truth), collapse = ", ")))
}
show <- function(p, what) {
  cat(what, paste(sprintf("%s %.3f", names(p), p), collapse = ", "), "\n")
}
show(rank_p(res[converged], 20L),
     sprintf("chi-square rank p-values (20 bins) over %d converged fits:", sum(converged)))
show(rank_p(res[converged & live], 10L),
     sprintf("chi-square rank p-values (10 bins) over %d converged, not crashed fits:",
             sum(converged & live)))
