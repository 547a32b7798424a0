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
  W <- cbind(rep(1, nrow(d)), if (length(cov)) as.matrix(d[cov]) - rep(colMeans(d[cov]), each = nrow(d)))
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
                  covariates = cs$covariates, niter = 40000, nchains = 4)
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
