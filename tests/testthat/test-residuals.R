# fitted(), residuals() and logLik() of a fit, each checked against the same
# summary computed here from the draws with the model written out in R.

test_that("`fitted()`, `residuals()` and `logLik()` of a stock-recruitment fit follow its draws", {
  for (model in sr_models) {
    fit <- short_sr_fit(model, seed = 2, niter = 100)
    pooled <- do.call(rbind, fit$draws)
    S <- fit$data$ssb
    R <- fit$data$rec
    curve <- vapply(S, function(s) sr_curve_r[[model]](pooled, s), numeric(nrow(pooled)))
    resid <- t(log(R) - t(log(curve)))
    expect_equal(unname(fitted(fit)), apply(curve, 2, median), tolerance = 1e-10,
                 info = model)
    expect_equal(unname(residuals(fit)), apply(resid, 2, median), tolerance = 1e-10,
                 info = model)
    ll_draws <- vapply(seq_len(nrow(pooled)), function(i) {
      sum(dnorm(log(R), log(curve[i, ]), sqrt(pooled[i, "sigma2"]), log = TRUE))
    }, 0)
    ll <- logLik(fit)
    expect_s3_class(ll, "logLik")
    expect_equal(as.numeric(ll), mean(ll_draws), tolerance = 1e-10, info = model)
    expect_identical(attr(ll, "nobs"), 30L, info = model)
    # Counted by hand for the curves known here; for another, the draw
    # columns less those derived from the others.
    df <- c(bevholt = 3L, ricker = 3L, segreg = 3L, qhstk = 4L)[model]
    if (is.na(df)) {
      df <- length(setdiff(colnames(fit$draws[[1]]), Quelbrin:::fit_def(fit)$derived))
    }
    expect_identical(attr(ll, "df"), unname(df), info = model)
  }
})

test_that("`fitted()`, `residuals()` and `logLik()` of a production fit follow its draws", {
  set.seed(4)
  fit <- fit_sp(catch, index, data = sim_production, year = year, niter = 40, burnin = 100,
                nchains = 2)
  pooled <- do.call(rbind, fit$draws)
  C <- fit$data$catch
  obs <- !is.na(fit$data$index)
  I <- fit$data$index[obs]
  # The projection written out: B[t+1] = B + r B (1 - B) - C/K for p = 2,
  # floored at 0.01, and the index measures B (cfrac = 0).
  fitted_index <- t(vapply(seq_len(nrow(pooled)), function(i) {
    B <- numeric(length(C))
    B[1] <- fit$dep0
    for (t in seq_along(C)[-1]) {
      x <- B[t - 1] + pooled[i, "r"] * B[t - 1] * (1 - B[t - 1]) - C[t - 1] / pooled[i, "K"]
      B[t] <- if (x <= 0) 0.01 else x
    }
    pooled[i, "q"] * B[obs]
  }, numeric(sum(obs))))
  expect_equal(unname(fitted(fit)), apply(fitted_index, 2, median), tolerance = 1e-10)
  expect_identical(names(fitted(fit)), as.character(fit$data$year[obs]))
  expect_equal(unname(residuals(fit)), apply(t(log(I) - t(log(fitted_index))), 2, median),
               tolerance = 1e-10)
  ll <- vapply(seq_len(nrow(pooled)), function(i) {
    sum(dnorm(log(I), log(fitted_index[i, ]), sqrt(pooled[i, "sigma2"]), log = TRUE))
  }, 0)
  expect_equal(as.numeric(logLik(fit)), mean(ll), tolerance = 1e-10)
  expect_identical(attr(logLik(fit), "df"), 4L)
  expect_error(residuals.quelbrin_fit(list()), "residuals: `object` must be a fit")
})
