# The chains of the observation-error production model's default fit: the
# yellowfin seeds whose chains started on the low-dep0 plateau, against a
# quadrature of the posterior, and a fit that cannot converge, which must
# say so.

light <- identical(Sys.getenv("QUELBRIN_SANITIZER_RUN"), "true")

# The posterior of the Schaefer model with dep0 estimated on a grid over
# (log r, log K, logit dep0), written out here from the model's definition:
# B_1 = dep0, B_{t+1} = max(B_t + r B_t (1 - B_t) - C_t / K, 0.01), log I_t
# = log q + log B_t + e_t, e_t ~ N(0, 1 / tau). log q (normal prior) is
# integrated out in closed form, tau (gamma prior) on a grid in log tau,
# dep0 has a flat prior. Catch and index are divided by their medians, as
# the fit does, with the prior moved to match. Returns the marginal
# distribution of dep0 on its grid of logit values.
dep0_grid <- function(catch, index, prior, n = c(50, 50, 70), n_tau = 40) {
  s_catch <- stats::median(catch)
  s_index <- stats::median(index)
  catch <- catch / s_catch
  index <- index / s_index
  lr <- seq(-6, 2.5, length.out = n[1])
  lK <- seq(-2, 7, length.out = n[2])
  ld <- seq(-8, 9, length.out = n[3])
  g <- expand.grid(lr = lr, lK = lK, ld = ld)
  r <- exp(g$lr)
  K <- exp(g$lK)
  B <- stats::plogis(g$ld)
  m0 <- prior[["q_meanlog"]] - log(s_index)
  v0 <- prior[["q_varlog"]]
  S <- E <- 0
  for (t in seq_along(index)) {
    d <- log(index[t]) - log(pmax(B, 0.01)) - m0
    S <- S + d^2
    E <- E + d
    B <- pmax(B + r * B * (1 - B) - catch[t] / K, 0.01)
  }
  m <- length(index)
  log_prior <- stats::dnorm(g$lr, prior[["r_meanlog"]], sqrt(prior[["r_varlog"]]), log = TRUE) +
    stats::dnorm(g$lK, prior[["K_meanlog"]] - log(s_catch), sqrt(prior[["K_varlog"]]),
                 log = TRUE) +
    stats::plogis(g$ld, log.p = TRUE) + stats::plogis(-g$ld, log.p = TRUE)
  log_tau <- seq(0.5, 7, length.out = n_tau)
  lw <- vapply(log_tau, function(lt) {
    tau <- exp(lt)
    0.5 * m * log(tau / (2 * pi)) - 0.5 * log1p(tau * v0 * m) -
      0.5 * (tau * S - tau^2 * v0 * E^2 / (1 + tau * v0 * m)) +
      stats::dgamma(tau, prior[["prec_shape"]], scale = prior[["prec_scale"]], log = TRUE) + lt
  }, numeric(nrow(g))) + log_prior
  w <- exp(lw - max(lw))
  marginal <- tapply(rowSums(w), g$ld, sum)
  list(logit = ld, p = as.vector(marginal) / sum(marginal))
}

# Yellowfin with dep0 estimated: chains drawn from the normal approximation
# with doubled spread started at dep0 between 0.03 and 0.2, where the stock
# begins at the 0.01 floor and the index is fitted by a constant; that
# plateau holds about 1e-5 of the posterior, but a chain that started there
# stayed for tens of thousands of draws, and these seeds ended at the budget
# with R-hat up to 1.66. Each fit must now converge without a warning and
# give the quadrature's distribution of dep0.
test_that("the default yellowfin fit with dep0 estimated leaves the low-dep0 plateau", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  sc <- read_shared("schaef.csv")
  set.seed(1)
  prior <- fit_sp(catch, cpue, data = sc, dep0 = NULL, niter = 10)$prior
  grid <- dep0_grid(sc$catch, sc$cpue, prior)
  cdf <- stats::approxfun(stats::plogis(grid$logit + diff(grid$logit)[1] / 2), cumsum(grid$p))
  at <- c(0.1, 0.5, 0.8, 0.9, 0.95)
  # The grid's own check: the plateau is negligible, and the axis holds the
  # mass (toward dep0 = 1 the density on the logit scale falls as e^-t, so
  # what lies beyond the last node is about as much as it holds).
  expect_lt(cdf(0.1), 1e-3)
  expect_lt(max(grid$p[c(1, length(grid$p))]), 1e-3)
  for (seed in c(4, 15, 22, 28)) {
    set.seed(seed)
    expect_warning(fit <- fit_sp(catch, cpue, data = sc, dep0 = NULL), NA)
    expect_true(fit$convergence$converged, info = seed)
    dep0 <- unlist(lapply(fit$draws, function(d) d[, "dep0"]))
    ess <- min(fit$convergence$table$ess_bulk)
    # The distribution function at each point, within 4 Monte Carlo
    # standard errors at the fit's smallest bulk ESS, plus the grid's
    # discretisation (half a cell of logit dep0, at most 0.02 here).
    got <- vapply(at, function(x) mean(dep0 < x), 1)
    want <- cdf(at)
    tol <- 4 * sqrt(want * (1 - want) / ess) + 0.02
    expect_true(all(abs(got - want) < tol),
                info = sprintf("seed %d: %s", seed,
                               paste(sprintf("%.3f vs %.3f", got, want), collapse = ", ")))
  }
})

# A fit that ends at its budget warns, naming the parameters short of the
# targets, and its verdict says "not converged"; on this series a chain also
# sticks after its warm-up and is restarted, which warns first.
test_that("a default fit that does not converge warns and says so", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  run <- chaotic_fit()
  fit <- run$fit
  warned <- run$warned
  expect_false(fit$convergence$converged)
  expect_match(fit$convergence$verdict, "^not converged: .*r \\(R-hat [0-9.]+, bulk ESS ")
  budget <- grep("have not converged", warned, value = TRUE)
  expect_length(budget, 1L)
  expect_match(budget, paste0("^fit_sp: the chains have not converged within the budget of ",
                              "100000 draws per chain .*[:,] r \\(R-hat .*K \\(R-hat"))
  expect_identical(fit$controls[["niter"]], 100000L)
})
