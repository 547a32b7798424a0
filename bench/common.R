# Pieces shared by the benchmark scripts: quiet calls, the fastest of a few
# timings, the simulated series used for timing, and the settings and
# arguments of the compiled samplers' timing calls.

quiet <- function(expr) {
  sink(nullfile())
  on.exit(sink())
  expr
}
# Elapsed seconds of evaluating expr, from the high-resolution clock (the
# short calls compared here take milliseconds).
elapsed <- function(expr) {
  t0 <- bench::hires_time()
  force(expr)
  as.numeric(bench::hires_time() - t0)
}
fastest <- function(f, reps = 5) min(vapply(seq_len(reps), function(k) elapsed(f()), 0))

# Timing: spawning stock spread over (5, 150), recruitment on a hockey stick of
# slope 2 and breakpoint 50 with log-normal noise of sd 0.3; a logistic stock of
# K = 1000 fished at a rate that rises and falls, index with q = 0.6.
sim_sr <- function(n) {
  set.seed(n)
  ssb <- stats::runif(n, 5, 150)
  list(rec = 2 * pmin(ssb, 50) * exp(stats::rnorm(n, 0, 0.3)), ssb = ssb)
}
sim_sp <- function(n, r = 0.4, K = 1000, q = 0.6,
                   rate = 0.05 + 0.25 * sin(pi * seq_len(n) / n)^2, B1 = 0.9) {
  set.seed(n)
  B <- numeric(n)
  catches <- numeric(n)
  B[1] <- B1
  for (t in seq_len(n)) {
    catches[t] <- rate[t] * K * B[t]
    if (t < n) B[t + 1] <- max(B[t] + r * B[t] * (1 - B[t]) - catches[t] / K, 0.01)
  }
  list(catches = catches, index = q * B * exp(stats::rnorm(n, 0, 0.1)))
}

# Priors, starts and proposal variances of the timing calls, per entry (the
# exact entries take those of their classic twins).
timing_sets <- list(
  bevholtBayes = list(prior = c(log(100), 1, 2, 2, 1, 1), init = c(100, 0.7, 0.1),
                      propvar = c(100, 0.005)),
  qhstkBayes = list(prior = c(0, 10, 2, 2, log(50), 1, 1, 1), init = c(1, 50, 0.5, 0.1),
                    propvar = c(25, 0.01)),
  rickerBayes = list(prior = c(0, 10, 0, 1, 1, 1), init = c(1, 0, 0.1), propvar = 1e-5),
  segregBayes = list(prior = c(0, 10, log(50), 1, 1, 1), init = c(1, 50, 0.1), propvar = 25),
  spBayes = list(prior = c(log(0.6), 1, log(0.4), 0.5, log(1000), 0.5, 2, 0.1),
                 init = c(0.6, 0.4, 1000, 0.02), propvar = c(0.005, 2500), cfrac = 0.5,
                 pexp = 2, dep0 = 0.9)
)

# The .Call arguments (entry name first) of a classic or exact entry: data d,
# settings set, one chain; Beverton-Holt with spr0 = 1.
entry_args <- function(nm, d, set, niter, burnin = 0L) {
  base <- sub("Exact$", "", nm)
  if (base == "spBayes")
    return(list(nm, d$catches, d$index, set$init, set$prior, set$cfrac, set$pexp, set$dep0,
                as.integer(niter), as.integer(burnin), 1L, 1L, set$propvar))
  a <- list(nm, d$rec, d$ssb, set$prior, set$init, as.integer(niter), as.integer(burnin), 1L, 1L,
            set$propvar)
  if (base == "bevholtBayes") a <- c(a, list(1))
  a
}
run_pkg <- function(a) do.call(.Call, c(a, PACKAGE = "Quelbrin"))

# Beverton-Holt stocks of every size and steepness, 30 years each, with
# log-normal recruitment errors (the stocks of the fit_many() benchmarks):
# a data frame with stock, year, ssb and rec, and each stock's spr0 as
# attribute "spr0".
sim_stocks <- function(n_stocks) {
  set.seed(20261222)
  spr0 <- stats::setNames(stats::runif(n_stocks, 0.01, 0.05),
                          sprintf("stock%03d", seq_len(n_stocks)))
  data <- do.call(rbind, lapply(seq_len(n_stocks), function(i) {
    S0 <- exp(stats::rnorm(1, log(5e4), 1))
    h <- stats::runif(1, 0.4, 0.9)
    a <- S0 / spr0[[i]] * 4 * h / (5 * h - 1)
    b <- S0 * (1 - h) / (5 * h - 1)
    ssb <- S0 * exp(stats::runif(30, log(0.05), log(0.9)))
    rec <- a * ssb / (b + ssb) * exp(stats::rnorm(30, 0, 0.3))
    data.frame(stock = names(spr0)[i], year = 1990 + 1:30, ssb = ssb, rec = rec)
  }))
  structure(data, spr0 = spr0)
}

# The production series of the state-space benchmarks: the bundled
# sim_production (one index); the same catch with two indices and gaps (the
# CPUE, missing in 3 years, and a survey made from it, missing in 18); and
# the shared yellowfin series (schaef.csv), when QUELBRIN_SHARED_DATA (or
# ../shared/data) holds it.
spstate_series <- function() {
  d <- Quelbrin::sim_production
  set.seed(99)
  survey <- d$index * exp(stats::rnorm(nrow(d), 0, 0.1)) * 3
  survey[c(1:12, 20:24, 33)] <- NA
  cpue <- d$index
  cpue[27:29] <- NA
  out <- list(sim_production = list(catch = d$catch, index = d$index, year = d$year),
              two_indices = list(catch = d$catch, index = cbind(cpue = cpue, survey = survey),
                                 year = d$year))
  shared <- Sys.getenv("QUELBRIN_SHARED_DATA", "../shared/data")
  if (file.exists(file.path(shared, "schaef.csv"))) {
    y <- utils::read.csv(file.path(shared, "schaef.csv"))
    out$yellowfin <- list(catch = y$catch, index = y$cpue, year = y$year)
  }
  out
}
