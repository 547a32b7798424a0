# The curves with a linear part on the log scale: the Beverton-Holt curve in
# its (a, b) form, AR(1) residuals and covariates. Their posteriors are
# checked against grids that integrate the location and the effects out
# through the dense residual covariance (helper-grid-linear.R), and the
# default priors of rho and of an effect by simulation-based calibration.

light <- identical(Sys.getenv("QUELBRIN_SANITIZER_RUN"), "true")

# A short series with a Ricker or Beverton-Holt curve, a covariate and AR(1)
# residuals.
sim_linear <- function(seed, n = 20, curve = "ricker", rho = 0.6, effect = 0.15,
                       sigma = 0.4) {
  set.seed(seed)
  S <- stats::runif(n, 1, 10)
  temp <- stats::rnorm(n, 15, 2)
  e <- numeric(n)
  e[1] <- stats::rnorm(1, 0, sigma / sqrt(1 - rho^2))
  for (t in seq_len(n)[-1]) e[t] <- rho * e[t - 1] + stats::rnorm(1, 0, sigma)
  f <- if (curve == "ricker") 3 * S * exp(-0.15 * S) else 20 * S / (4 + S)
  data.frame(year = 2000 + seq_len(n), ssb = S, temp = temp,
             rec = f * exp(effect * (temp - mean(temp)) + e))
}

# The grid's inputs for a fit: y_t(theta) for the curve's Metropolis
# parameter theta, its log prior and axis, the design (1 and the centred
# covariates) and the coefficients' priors, all from the fit's own prior.
linear_grid_of <- function(fit, d) {
  pr <- fit$prior
  dr <- do.call(rbind, fit$draws)
  lr <- log(d$rec) - log(d$ssb)
  cov <- fit$covariates$names
  W <- cbind(rep(1, nrow(d)),
             if (length(cov)) as.matrix(d[cov]) - rep(colMeans(d[cov]), each = nrow(d)))
  curve <- if (fit$model == "ricker") {
    list(theta = "beta", location = "alpha",
         y = function(beta) outer(lr, rep(1, length(beta))) + outer(d$ssb, beta),
         axis = axis_from_draws(dr[, "beta"], 80, lo = pr[["beta_min"]], hi = pr[["beta_max"]],
                                k = 12),
         prior = function(beta) ifelse(beta >= pr[["beta_min"]] & beta <= pr[["beta_max"]], 0,
                                       -Inf),
         m = pr[["alpha_meanlog"]], v = pr[["alpha_varlog"]])
  } else if (fit$model == "segreg") {
    list(theta = "beta", location = "alpha",
         y = function(beta) log(d$rec) - log(outer(d$ssb, beta, pmin)),
         axis = axis_from_draws(dr[, "beta"], 300, log_scale = TRUE, k = 20),
         prior = function(beta) stats::dlnorm(beta, pr[["beta_meanlog"]],
                                              sqrt(pr[["beta_varlog"]]), log = TRUE),
         m = pr[["alpha_meanlog"]], v = pr[["alpha_varlog"]])
  } else {
    list(theta = "b", location = "a",
         y = function(b) outer(lr, rep(1, length(b))) + log(outer(d$ssb, b, "+")),
         axis = axis_from_draws(dr[, "b"], 200, log_scale = TRUE, k = 20),
         prior = function(b) stats::dlnorm(b, pr[["b_meanlog"]], sqrt(pr[["b_varlog"]]),
                                           log = TRUE),
         m = pr[["a_meanlog"]], v = pr[["a_varlog"]])
  }
  g <- grid_linear(curve$y, curve$axis, curve$prior, W,
                   m = c(curve$m, pr[paste0(cov, "_mean", recycle0 = TRUE)]),
                   v = c(curve$v, pr[paste0(cov, "_var", recycle0 = TRUE)]),
                   gamma = pr[c("prec_shape", "prec_scale")],
                   log_tau = axis_from_draws(1 / dr[, "sigma2"], 80, TRUE, k = 12)$u,
                   rho_axis = if (isTRUE(fit$ar1)) rho_axis(),
                   rho_shapes = if (isTRUE(fit$ar1)) pr[c("rho_shape1", "rho_shape2")])
  # The draw column (a function of it) that each grid summary describes.
  checks <- c(list(list(grid = g$theta, draws = function(x) x[, curve$theta], what = curve$theta),
                   list(grid = g$sigma2, draws = function(x) x[, "sigma2"], what = "sigma2"),
                   list(grid = g$coef[[1]], draws = function(x) log(x[, curve$location]),
                        what = paste0("log ", curve$location))),
              if (isTRUE(fit$ar1)) list(list(grid = g$rho, draws = function(x) x[, "rho"],
                                             what = "rho")),
              lapply(seq_along(cov), function(j) {
                list(grid = g$coef[[j + 1]], draws = function(x) x[, cov[j]], what = cov[j])
              }))
  checks
}

test_that("the curves with a linear part agree with their grid posteriors", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  cases <- list(
    list(label = "Beverton-Holt (a, b), bundled series", model = "bevholt",
         data = function() sim_bevholt, ar1 = FALSE, covariates = NULL),
    list(label = "Beverton-Holt (a, b), bundled series, exact sampler", model = "bevholt",
         data = function() sim_bevholt, ar1 = FALSE, covariates = NULL, sampler = "exact"),
    list(label = "Ricker, AR(1) and a covariate", model = "ricker",
         data = function() sim_linear(3), ar1 = TRUE, covariates = ~temp),
    list(label = "Beverton-Holt (a, b), AR(1)", model = "bevholt",
         data = function() sim_linear(5, curve = "bevholt", rho = 0.4), ar1 = TRUE,
         covariates = NULL),
    list(label = "segmented regression, a covariate", model = "segreg",
         data = function() sim_linear(7, rho = 0, effect = 0.25), ar1 = FALSE,
         covariates = ~temp)
  )
  for (cs in cases) {
    d <- cs$data()
    set.seed(42)
    fit <- fit_sr(rec, ssb, model = cs$model, data = d, ar1 = cs$ar1,
                  covariates = cs$covariates, niter = 40000, nchains = 4,
                  sampler = if (is.null(cs$sampler)) "adaptive" else cs$sampler)
    for (ck in linear_grid_of(fit, d)) {
      mc <- mc_summary(lapply(fit$draws, ck$draws))
      stats <- intersect(names(mc$est), names(ck$grid))
      z <- (mc$est[stats] - ck$grid[stats]) / mc$mcse[stats]
      for (st in stats) {
        expect_lt(abs(z[[st]]), 4, label = sprintf(
          "%s, %s %s: draws %.5g, grid %.5g, Monte Carlo se %.2g; |z|", cs$label, ck$what, st,
          mc$est[[st]], ck$grid[[st]], mc$mcse[[st]]))
      }
    }
  }
})

# Simulation-based calibration (Talts et al. 2018): with parameters drawn
# from the prior and a series simulated from them, the rank of the true
# value among (nearly independent) posterior draws is uniform when the
# sampler and the prior agree. rho and the covariate's effect keep their
# default priors (uniform on (-1, 1); N(0, 1 / var(temp)), the covariate
# being the same in every replicate); the curve and sigma2 get proper,
# fixed priors from which to draw.
test_that("simulation-based calibration of rho and of a covariate's effect", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  set.seed(101)
  n <- 15
  S <- stats::runif(n, 1, 10)
  temp <- stats::rnorm(n, 15, 2)
  prior <- c(alpha_meanlog = log(3), alpha_varlog = 0.1, beta_min = 0, beta_max = 0.4,
             prec_shape = 20, prec_scale = 1 / (20 * 0.16))
  reps <- 200
  ranks <- matrix(NA_integer_, reps, 2, dimnames = list(NULL, c("rho", "temp")))
  for (r in seq_len(reps)) {
    alpha <- exp(stats::rnorm(1, prior[["alpha_meanlog"]], sqrt(prior[["alpha_varlog"]])))
    beta <- stats::runif(1, 0, 0.4)
    sigma <- 1 / sqrt(stats::rgamma(1, shape = prior[["prec_shape"]],
                                    scale = prior[["prec_scale"]]))
    rho <- stats::runif(1, -1, 1)
    effect <- stats::rnorm(1, 0, 1 / stats::sd(temp))
    e <- numeric(n)
    e[1] <- stats::rnorm(1, 0, sigma / sqrt(1 - rho^2))
    for (t in 2:n) e[t] <- rho * e[t - 1] + stats::rnorm(1, 0, sigma)
    d <- data.frame(ssb = S, temp = temp,
                    rec = alpha * S * exp(-beta * S + effect * (temp - mean(temp)) + e))
    fit <- fit_sr(rec, ssb, model = "ricker", data = d, prior = prior, ar1 = TRUE,
                  covariates = ~temp, niter = 500, burnin = 500, nchains = 2)
    dr <- do.call(rbind, fit$draws)[seq(10, 1000, by = 10), ]
    ranks[r, ] <- c(sum(dr[, "rho"] < rho), sum(dr[, "temp"] < effect))
  }
  # Ten bins of the ranks 0 .. 100: a chi-square test of uniformity, and no
  # bin at the ends (where a miscalibrated spread shows) far from its share.
  for (v in colnames(ranks)) {
    counts <- tabulate(pmin(ranks[, v] %/% 10, 9) + 1, 10)
    p <- stats::chisq.test(counts)$p.value
    expect_gt(p, 0.001, label = sprintf("%s ranks (bins: %s), chi-square p", v,
                                        paste(counts, collapse = " ")))
  }
})

# A dense multivariate normal log density, for the checks below.
dmvnorm_log <- function(x, mean, sigma) {
  L <- t(chol(sigma))
  z <- forwardsolve(L, x - mean)
  -0.5 * sum(z^2) - sum(log(diag(L))) - 0.5 * length(x) * log(2 * pi)
}

test_that("the pointwise log likelihood of AR(1) residuals and covariates is the joint density", {
  d <- sim_linear(11, n = 12)
  set.seed(5)
  fit <- fit_sr(rec, ssb, model = "ricker", data = d, year = year, ar1 = TRUE,
                covariates = ~temp, niter = 50, burnin = 100, nchains = 2)
  ll <- log_lik(fit)
  dr <- do.call(rbind, fit$draws)
  x <- d$temp - mean(d$temp)
  n <- nrow(d)
  for (i in c(1, 37, 100)) {
    p <- dr[i, ]
    mu <- log(p[["alpha"]]) + log(d$ssb) - p[["beta"]] * d$ssb + p[["temp"]] * x
    Sigma <- p[["sigma2"]] * stats::toeplitz(p[["rho"]]^(0:(n - 1))) / (1 - p[["rho"]]^2)
    joint <- dmvnorm_log(log(d$rec), mu, Sigma) - sum(log(d$rec))
    expect_equal(sum(ll[i, ]), joint, tolerance = 1e-10)
  }
  # logLik() is of log R, whose density differs by the sum of log R.
  expect_equal(as.numeric(logLik(fit)), mean(rowSums(ll)) + sum(log(d$rec)), tolerance = 1e-12)
  # fitted() holds the covariates' effects, residuals() the AR(1) residuals
  # whose innovations the residual plots show.
  expect_equal(unname(fitted(fit)), unname(apply(exp(
    log(dr[, "alpha"]) + outer(-dr[, "beta"], d$ssb) + outer(dr[, "temp"], x) +
      matrix(log(d$ssb), nrow(dr), n, byrow = TRUE)), 2, stats::median)), tolerance = 1e-12)
})

test_that("predict() takes the covariates from newdata and conditions on the last residual", {
  d <- sim_linear(12, n = 15)
  set.seed(6)
  fit <- fit_sr(rec, ssb, model = "ricker", data = d, year = year, ar1 = TRUE,
                covariates = ~temp, niter = 200, burnin = 200, nchains = 2)
  dr <- do.call(rbind, fit$draws)
  new <- data.frame(ssb = c(2, 6), temp = c(13, 17))
  xbar <- mean(d$temp)
  n <- nrow(d)
  last <- log(d$rec[n]) - (log(dr[, "alpha"]) + log(d$ssb[n]) - dr[, "beta"] * d$ssb[n] +
                             dr[, "temp"] * (d$temp[n] - xbar))
  logf <- function(j) log(dr[, "alpha"]) + log(new$ssb[j]) - dr[, "beta"] * new$ssb[j] +
    dr[, "temp"] * (new$temp[j] - xbar)
  cases <- list(
    list(conditional = FALSE, shift = 0),
    list(conditional = TRUE, shift = dr[, "rho"] * last))
  for (cs in cases) {
    p <- predict(fit, newdata = new, conditional = cs$conditional)
    want <- vapply(1:2, function(j) stats::median(exp(logf(j) + cs$shift)), 0)
    expect_equal(p$median, want, tolerance = 1e-12)
  }
  # A vector of stocks is a year of average conditions.
  p <- predict(fit, newdata = 4)
  expect_equal(p$median, stats::median(dr[, "alpha"] * 4 * exp(-dr[, "beta"] * 4)),
               tolerance = 1e-12)
  expect_error(predict(fit, newdata = data.frame(ssb = 2)), "predict: `newdata` must hold")
})

test_that("the (a, b) Beverton-Holt fit reports a and b only, and continues like the others", {
  set.seed(8)
  fit <- fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, niter = 300, burnin = 300,
                nchains = 2)
  expect_identical(colnames(fit$draws[[1]]), c("a", "b", "sigma2"))
  expect_identical(fit$entry, "bevholtAbAdapt")
  expect_null(fit$spr0)
  expect_identical(attr(logLik(fit), "df"), 3L)
  expect_output(print(fit), "\\(a, b\\) form")
  # A continued fit repeats the longer run.
  set.seed(8)
  long <- fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, niter = 600, burnin = 300,
                 nchains = 2)
  expect_identical(update(fit, niter = 300)$draws, long$draws)
  # The curve is a S / (b + S).
  dr <- do.call(rbind, fit$draws)
  expect_equal(predict(fit, newdata = 1e4)$median,
               stats::median(dr[, "a"] * 1e4 / (dr[, "b"] + 1e4)), tolerance = 1e-12)
  # The classic chain: tuned proposal for b, the same columns; a given
  # proposal variance is named b.
  set.seed(9)
  classic <- fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, sampler = "classic",
                    niter = 200, burnin = 100, nchains = 2, propvar = c(b = 4e6))
  expect_identical(classic$entry, "bevholtAbBayes")
  expect_identical(colnames(classic$draws[[1]]), c("a", "b", "sigma2"))
  expect_error(fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, sampler = "exact",
                      propvar = c(S0 = 1)), "propvar")
})

test_that("bad AR(1) and covariate arguments give clear errors", {
  d <- sim_linear(13, n = 12)
  d$const <- 1
  d$temp2 <- 2 * d$temp
  d$beta <- d$temp
  gap <- d$year
  gap[5] <- gap[5] + 20
  cases <- list(
    list(args = list(ar1 = TRUE, sampler = "exact"), msg = "`sampler` must be \"adaptive\""),
    list(args = list(covariates = ~temp, sampler = "classic"),
         msg = "`sampler` must be \"adaptive\""),
    list(args = list(ar1 = NA), msg = "`ar1`"),
    list(args = list(covariates = "temp"), msg = "`covariates` must be a one-sided formula"),
    list(args = list(covariates = ~const), msg = "`covariates` must vary"),
    list(args = list(covariates = ~temp + temp2), msg = "must not be collinear"),
    list(args = list(covariates = ~beta), msg = "must not be named like a parameter"),
    list(args = list(covariates = ~nowhere), msg = "could not be evaluated"),
    list(args = list(ar1 = TRUE, year = gap), msg = "`year` must be consecutive years"),
    list(args = list(ar1 = TRUE, prior = c(rho_shape1 = 0)), msg = "rho_shape1"),
    list(args = list(covariates = ~temp, prior = c(temp_var = -1)), msg = "temp_var"),
    list(args = list(ar1 = TRUE, init = c(rho = 1)), msg = "init\\[\"rho\"\\]"))
  for (cs in cases) {
    expect_error(do.call(fit_sr, c(list(rec = d$rec, ssb = d$ssb, model = "ricker", data = d,
                                        niter = 10, burnin = 10, nchains = 1), cs$args)),
                 cs$msg, label = cs$msg)
  }
  expect_error(fit_sr(d$rec, d$ssb, model = "ricker", covariates = ~temp),
               "`covariates` needs `data`")
  set.seed(1)
  plain <- suppressWarnings(fit_sr(rec, ssb, model = "ricker", data = d, niter = 20,
                                   burnin = 20, nchains = 1))
  expect_error(predict(plain, conditional = TRUE), "`conditional` needs a fit with AR\\(1\\)")
})

# The log target of every linear-part entry against an independent
# computation: the log priors from R's densities, the Jacobians of the
# unconstrained scale, and the linear part integrated out through the dense
# covariance sigma2 R(rho) + W V W' of y_t = log R_t - log g(S_t). Differences
# between points are compared, so that constants cancel.
test_that("the linear-part entries' log targets match the dense-covariance density", {
  d <- sim_linear(21, n = 14)
  S <- d$ssb / stats::median(d$ssb)
  R <- d$rec / stats::median(d$rec)
  x <- d$temp - mean(d$temp)
  n <- length(S)
  extra <- list(ar1 = TRUE, rho_prior = c(2, 3), x = matrix(x, ncol = 1), coef_prior = c(0.1, 0.5),
                spr0 = 1.5)
  qh_shape <- function(S, beta, h) {
    lo <- beta * (1 - h)
    hi <- beta * (1 + h)
    ifelse(S <= lo, S, ifelse(S >= hi, beta, S - (S - lo)^2 / (4 * h * beta)))
  }
  logit_lp <- function(t, lo, hi) log(hi - lo) - log1p(exp(-t)) - log1p(exp(t))
  cases <- list(
    list(entry = "bevholtAbAdapt", prior = c(0.5, 2, 0, 1, 2, 1), location = TRUE,
         theta = list(c(0.1, 0.2), c(-0.5, -1), c(0.8, 1.5)),
         natural = function(t) exp(t[1]), jac = function(t) t[1],
         log_prior = function(p, th) stats::dlnorm(th, p[3], sqrt(p[4]), log = TRUE),
         log_g = function(th) log(S) - log(th + S)),
    list(entry = "bevholtArxAdapt", prior = c(0.7, 1, 2, 3, 2, 1), location = FALSE,
         theta = list(c(0.4, 0.3, 0.1), c(0.9, -1, -0.4), c(0.2, 1, 0.7)),
         natural = function(t) c(exp(t[1]), 0.2 + 0.8 / (1 + exp(-t[2]))),
         jac = function(t) t[1] + logit_lp(t[2], 0.2, 1),
         log_prior = function(p, th) stats::dlnorm(th[1], p[1], sqrt(p[2]), log = TRUE) +
           stats::dbeta((th[2] - 0.2) / 0.8, p[3], p[4], log = TRUE),
         log_g = function(th) {
           a <- th[1] / 1.5 * 4 * th[2] / (5 * th[2] - 1)
           b <- th[1] * (1 - th[2]) / (5 * th[2] - 1)
           log(a * S / (b + S))
         }),
    list(entry = "rickerArxAdapt", prior = c(1, 2, 0, 2, 2, 1), location = TRUE,
         theta = list(c(0, 0.2), c(-1, -0.5), c(1.5, 0.9)),
         natural = function(t) 2 / (1 + exp(-t[1])), jac = function(t) logit_lp(t[1], 0, 2),
         log_prior = function(p, th) stats::dunif(th, p[3], p[4], log = TRUE),
         log_g = function(th) log(S) - th * S),
    list(entry = "segregArxAdapt", prior = c(1, 2, 0, 1, 2, 1), location = TRUE,
         theta = list(c(0, 0.2), c(-0.3, -0.5), c(0.4, 0.9)),
         natural = function(t) exp(t[1]), jac = function(t) t[1],
         log_prior = function(p, th) stats::dlnorm(th, p[3], sqrt(p[4]), log = TRUE),
         log_g = function(th) log(pmin(S, th))),
    list(entry = "qhstkArxAdapt", prior = c(1, 2, 2, 2, 0, 1, 2, 1), location = TRUE,
         theta = list(c(0, 0, 0.2), c(-0.3, 1, -0.5), c(0.4, -1, 0.9)),
         natural = function(t) c(exp(t[1]), 1 / (1 + exp(-t[2]))),
         jac = function(t) t[1] + logit_lp(t[2], 0, 1),
         log_prior = function(p, th) stats::dbeta(th[2], p[3], p[4], log = TRUE) +
           stats::dlnorm(th[1], p[5], sqrt(p[6]), log = TRUE),
         log_g = function(th) log(qh_shape(S, th[1], th[2]))))
  sigma2 <- c(0.3, 0.15, 0.6)
  for (cs in cases) {
    np <- length(cs$prior)
    gam <- cs$prior[np - 1:0]
    want <- vapply(seq_along(cs$theta), function(k) {
      t <- cs$theta[[k]]
      dim <- length(t)
      th <- cs$natural(t)
      rho <- -1 + 2 / (1 + exp(-t[dim]))
      W <- cbind(if (cs$location) 1, x)
      m <- c(if (cs$location) cs$prior[1], 0.1)
      V <- diag(c(if (cs$location) cs$prior[2], 0.5), ncol(W))
      Sigma <- sigma2[k] * stats::toeplitz(rho^(0:(n - 1))) / (1 - rho^2) + W %*% V %*% t(W)
      cs$log_prior(cs$prior, th) + cs$jac(t) +
        stats::dbeta((rho + 1) / 2, 2, 3, log = TRUE) + logit_lp(t[dim], -1, 1) +
        stats::dgamma(1 / sigma2[k], shape = gam[1], scale = gam[2], log = TRUE) -
        2 * log(sigma2[k]) +
        dmvnorm_log(log(R) - cs$log_g(th), as.vector(W %*% m), Sigma)
    }, 0)
    got <- adapt_lp(cs$entry, list(R, S, cs$prior, extra), do.call(rbind, cs$theta), sigma2)
    expect_equal(got - got[1], want - want[1], tolerance = 1e-9, label = cs$entry)
  }
})
