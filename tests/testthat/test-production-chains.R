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
# the fit does, with the prior moved to match (`lK` is the range of log K
# on that scale). Returns the marginal distribution of dep0 on its grid of
# logit values.
dep0_grid <- function(catch, index, prior, n = c(50, 50, 70), n_tau = 40, lr = c(-6, 2.5),
                      lK = c(-2, 7), log_tau = c(0.5, 7)) {
  s_catch <- stats::median(catch)
  s_index <- stats::median(index)
  catch <- catch / s_catch
  index <- index / s_index
  lr <- seq(lr[1], lr[2], length.out = n[1])
  lK <- seq(lK[1], lK[2], length.out = n[2])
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
  # The nodes of log tau are summed one at a time (log-sum-exp), so that a
  # fine grid needs no matrix of nodes by points.
  lw <- rep(-Inf, nrow(g))
  for (lt in seq(log_tau[1], log_tau[2], length.out = n_tau)) {
    tau <- exp(lt)
    node <- 0.5 * m * log(tau / (2 * pi)) - 0.5 * log1p(tau * v0 * m) -
      0.5 * (tau * S - tau^2 * v0 * E^2 / (1 + tau * v0 * m)) +
      stats::dgamma(tau, prior[["prec_shape"]], scale = prior[["prec_scale"]], log = TRUE) + lt
    top <- pmax(lw, node)
    lw <- top + log(exp(lw - top) + exp(node - top))
  }
  w <- exp(lw + log_prior - max(lw + log_prior))
  marginal <- tapply(w, g$ld, sum)
  list(logit = ld, p = as.vector(marginal) / sum(marginal))
}

# A fit that converged, and whose distribution function of dep0 at `at`
# agrees with the quadrature's (`cdf`) within 4 Monte Carlo standard errors
# at the fit's smallest bulk ESS, plus the grid's discretisation (half a
# cell of logit dep0, at most 0.02 on these grids).
expect_converged_dep0 <- function(fit, cdf, at, seed) {
  expect_true(fit$convergence$converged, info = seed)
  dep0 <- unlist(lapply(fit$draws, function(d) d[, "dep0"]))
  ess <- min(fit$convergence$table$ess_bulk)
  got <- vapply(at, function(x) mean(dep0 < x), 1)
  want <- cdf(at)
  tol <- 4 * sqrt(want * (1 - want) / ess) + 0.02
  expect_true(all(abs(got - want) < tol),
              info = sprintf("seed %d: %s", seed,
                             paste(sprintf("%.3f vs %.3f", got, want), collapse = ", ")))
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
    expect_converged_dep0(fit, cdf, at, seed)
  }
})

# A fit that ends at its budget warns, naming the parameters short of the
# targets, and its verdict says "not converged" (the chaotic series under
# seed 9; under other seeds its chains, sharing one pooled proposal, can
# converge).
test_that("a default fit that does not converge warns and says so", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  run <- chaotic_fit(9L)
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

# A 20-year one-way trip (catch rising from 200 to 1800) whose posterior with
# dep0 estimated is a funnel: a (log r, log K) ridge ten times or more
# narrower at high r than where it fans out at low r, with dep0 spread over
# (0.4, 1) there. A random walk adapted to the whole of it had a lag-1
# autocorrelation near 0.99, and its mixture of t's was left unused, so 8
# of 10 seeds ended at the budget; each must now converge without a warning
# and give the quadrature's distribution of dep0.
test_that("a default fit with dep0 estimated mixes over a funnel-shaped posterior", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  catch <- seq(200, 1800, length.out = 20)
  index <- c(3.017, 2.856, 3.361, 2.779, 2.528, 2.673, 2.633, 1.618, 2.465, 1.723, 2.064,
             2.584, 1.552, 1.762, 2.155, 1.654, 1.142, 1.083, 0.5502, 0.3828)
  prior <- c(q_meanlog = 0, q_varlog = 4, r_meanlog = log(0.3), r_varlog = 1,
             K_meanlog = log(10 * mean(catch)), K_varlog = 2, prec_shape = 2, prec_scale = 20,
             dep0_shape1 = 1, dep0_shape2 = 1)
  # A grid fine enough for the neck of the funnel (a finer one moves the
  # distribution function by less than 0.01), over a box that holds the mass.
  grid <- dep0_grid(catch, index, prior, n = c(150, 150, 70), n_tau = 30, lr = c(-5.5, 1.5),
                    lK = c(0.5, 5), log_tau = c(1.5, 6))
  cdf <- stats::approxfun(stats::plogis(grid$logit + diff(grid$logit)[1] / 2), cumsum(grid$p))
  expect_lt(max(grid$p[c(1, length(grid$p))]), 1e-3)
  at <- c(0.5, 0.7, 0.9, 0.95)
  for (seed in 1:3) {
    set.seed(seed)
    expect_warning(fit <- fit_sp(catch, index, dep0 = NULL, prior = prior), NA)
    expect_converged_dep0(fit, cdf, at, seed)
  }
})

# The two settings that the production model's chains take with the guide:
# the trial acceptance from which the independence mixture is used, and
# the random walk's random step scale. Bad values are refused, naming them.
test_that("the adaptive entry checks the production chains' own settings", {
  data <- list(as.double(1:10), as.double(10:1), c(0, 4, log(0.3), 1, log(10), 2, 2, 20),
               2, 1, 0.5)
  state <- list(x = c(0.3, 10), sigma2 = 0.1, chol = diag(0.5, 2), adapted = 0)
  cases <- list(
    list(list(weight_from = 1), "`state\\$weight_from` must lie in \\[0, 1\\), not 1$"),
    list(list(weight_from = -0.1), "`state\\$weight_from` must lie in \\[0, 1\\), not -0.1$"),
    list(list(weight_from = NA_real_), "`state\\$weight_from"),
    list(list(multiscale = 0.5), "`state\\$multiscale` must be 0 or 1, not 0.5$"),
    list(list(multiscale = c(1, 1)), "`state\\$multiscale")
  )
  for (cs in cases) {
    expect_error(.Call("spAdapt", data[[1]], data[[2]], data[[3]], data[[4]], data[[5]],
                       data[[6]], c(state, cs[[1]]), c(5, 0, 1), PACKAGE = "Quelbrin"),
                 paste0("^spAdapt: ", cs[[2]]), info = names(cs[[1]]))
  }
  # Valid settings run, and without them the chain is the one it always was.
  set.seed(3)
  plain <- .Call("spAdapt", data[[1]], data[[2]], data[[3]], data[[4]], data[[5]], data[[6]],
                 state, c(50, 500, 1), PACKAGE = "Quelbrin")
  set.seed(3)
  off <- .Call("spAdapt", data[[1]], data[[2]], data[[3]], data[[4]], data[[5]], data[[6]],
               c(state, list(weight_from = 0.35, multiscale = 0)), c(50, 500, 1),
               PACKAGE = "Quelbrin")
  expect_identical(off, plain)
})

# The funnel series of the test above, with dep0 estimated under the
# calibration's prior.
funnel <- list(
  catch = seq(200, 1800, length.out = 20),
  index = c(3.017, 2.856, 3.361, 2.779, 2.528, 2.673, 2.633, 1.618, 2.465, 1.723, 2.064,
            2.584, 1.552, 1.762, 2.155, 1.654, 1.142, 1.083, 0.5502, 0.3828),
  prior = c(q_meanlog = 0, q_varlog = 4, r_meanlog = log(0.3), r_varlog = 1,
            K_meanlog = log(10 * mean(seq(200, 1800, length.out = 20))), K_varlog = 2,
            prec_shape = 2, prec_scale = 20, dep0_shape1 = 1, dep0_shape2 = 1)
)

# After their warm-ups the chains of a default production fit share one
# weighted mixture: every chain's state holds the same centres, factors,
# component probabilities (summing to 1) and share of proposals, and the
# mixture has more components than any one chain's warm-up fitted. A fit
# continued by update() equals one longer run, and a single chain keeps its
# own proposal.
test_that("the production chains share one mixture pooled from their warm-ups", {
  proposal <- function(fit) {
    lapply(fit$adaptive$states, `[`, c("centre", "spread", "weight", "mixture_weights"))
  }
  set.seed(2)
  fit <- fit_sp(funnel$catch, funnel$index, dep0 = NULL, prior = funnel$prior, niter = 400)
  p <- proposal(fit)
  expect_identical(p[[2]], p[[1]])
  expect_identical(p[[3]], p[[1]])
  w <- p[[1]]$mixture_weights
  expect_true(all(w > 0))
  expect_equal(sum(w), 1)
  expect_gt(length(w), 3 * 8)
  expect_identical(dim(p[[1]]$centre), c(3L, length(w)))
  expect_identical(dim(p[[1]]$spread), c(3L, 3L * length(w)))
  expect_gt(p[[1]]$weight, 0)
  longer <- update(fit, niter = 300)
  set.seed(2)
  one <- fit_sp(funnel$catch, funnel$index, dep0 = NULL, prior = funnel$prior, niter = 700)
  expect_identical(longer$draws, one$draws)
  expect_identical(proposal(longer), p)
  set.seed(2)
  single <- fit_sp(funnel$catch, funnel$index, dep0 = NULL, prior = funnel$prior,
                   niter = 200, nchains = 1)
  expect_null(single$adaptive$states[[1]]$mixture_weights)
})

# A chain whose independence proposal is a weighted mixture must still
# sample the posterior: the pooled mixture of a default fit, its component
# probabilities replaced by very unequal ones (from 1 to 100 times the
# smallest) and tried in 90 % of the iterations, drives the entry alone from
# the fit's state. Its distribution function of dep0 must agree with the
# quadrature's within 4 Monte Carlo standard errors at its bulk ESS, plus
# half a grid cell. A chain that drew the components with one set of
# probabilities and scored them with another would be off by far more.
test_that("a chain with a weighted independence mixture samples the grid posterior", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  grid <- dep0_grid(funnel$catch, funnel$index, funnel$prior, n = c(150, 150, 70), n_tau = 30,
                    lr = c(-5.5, 1.5), lK = c(0.5, 5), log_tau = c(1.5, 6))
  cdf <- stats::approxfun(stats::plogis(grid$logit + diff(grid$logit)[1] / 2), cumsum(grid$p))
  set.seed(5)
  fit <- fit_sp(funnel$catch, funnel$index, dep0 = NULL, prior = funnel$prior, niter = 100)
  state <- fit$adaptive$states[[1]]
  k <- length(state$mixture_weights)
  state$mixture_weights <- 10^(2 * ((seq_len(k) * 7) %% k) / (k - 1))
  state$weight <- 0.9
  args <- fit$args
  dep0 <- vapply(1:3, function(chain) {
    set.seed(10 + chain)
    run <- .Call("spAdapt", args$catch, args$index, args$prior, args$p, args$dep0, args$cfrac,
                 state, c(40000, 0, 1, Inf, 0), PACKAGE = "Quelbrin")
    expect_identical(run$state$mixture_weights, state$mixture_weights)
    run$draws[, 5]
  }, numeric(40000))
  ess <- posterior::ess_bulk(dep0)
  expect_gt(ess, 1000)
  at <- c(0.5, 0.7, 0.9, 0.95)
  got <- vapply(at, function(x) mean(dep0 < x), 1)
  want <- cdf(at)
  tol <- 4 * sqrt(want * (1 - want) / ess) + 0.02
  expect_true(all(abs(got - want) < tol),
              info = paste(sprintf("%.3f vs %.3f", got, want), collapse = ", "))
})

# The state elements of a pooled proposal: the component probabilities,
# which need the mixture beside them and set the number of its components,
# and the switch that keeps a warm-up's mixture whatever its weight. Bad
# values are refused, naming them; keep_mixture leaves the draws as they
# were.
test_that("the adaptive entry checks a weighted mixture and the keep_mixture switch", {
  data <- list(as.double(1:10), as.double(10:1), c(0, 4, log(0.3), 1, log(10), 2, 2, 20),
               2, 1, 0.5)
  state <- list(x = c(0.3, 10), sigma2 = 0.1, chol = diag(0.5, 2), adapted = 0)
  mixture <- list(centre = cbind(c(log(0.3), log(10)), c(log(0.2), log(12))),
                  spread = cbind(diag(0.3, 2), diag(0.5, 2)), weight = 0.5)
  entry <- function(s, control = c(5, 0, 1)) {
    .Call("spAdapt", data[[1]], data[[2]], data[[3]], data[[4]], data[[5]], data[[6]], s,
          control, PACKAGE = "Quelbrin")
  }
  cases <- list(
    list(c(state, mixture, list(mixture_weights = c(0.5, -0.5))),
         "`state\\$mixture_weights\\[2\\]` must be positive, not -0.5$"),
    list(c(state, mixture, list(mixture_weights = c(1, NA))), "`state\\$mixture_weights"),
    list(c(state, mixture, list(mixture_weights = rep(1, 49))),
         "`state\\$mixture_weights` must be a numeric \\(double\\) vector of 1 to 48 values"),
    list(c(state, mixture, list(mixture_weights = c(1, 1, 1))), "`state\\$centre` must be"),
    list(c(state, list(mixture_weights = c(1, 1))),
         "`state\\$mixture_weights` needs `centre`, `spread` and `weight` beside it$"),
    list(c(state, list(keep_mixture = 2)), "`state\\$keep_mixture` must be 0 or 1, not 2$")
  )
  for (cs in cases) {
    expect_error(entry(cs[[1]]), paste0("^spAdapt: ", cs[[2]]), info = cs[[2]])
  }
  # The probabilities come back as given, with the mixture; only their
  # ratios matter.
  set.seed(3)
  run <- entry(c(state, mixture, list(mixture_weights = c(3, 1))), c(50, 0, 1))
  expect_identical(run$state$mixture_weights, c(3, 1))
  set.seed(3)
  scaled <- entry(c(state, mixture, list(mixture_weights = c(0.75, 0.25))), c(50, 0, 1))
  expect_equal(scaled$draws, run$draws)
  expect_identical(run$state$centre, mixture$centre)
  set.seed(3)
  plain <- entry(state, c(50, 2000, 1))
  set.seed(3)
  kept <- entry(c(state, list(keep_mixture = 1, components = 2)), c(50, 2000, 1))
  set.seed(3)
  unkept <- entry(c(state, list(components = 2)), c(50, 2000, 1))
  expect_identical(kept$draws, unkept$draws)
  expect_identical(kept$state$x, unkept$state$x)
  expect_identical(plain$state$mixture_weights, NULL)
})
