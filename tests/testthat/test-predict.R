# predict() of both fit classes at the edges of its input: stock 0, stocks
# far beyond the data, no stock at all, one draw, and arguments a production
# fit cannot use.

sr_fits <- lapply(sr_models, short_sr_fit)

test_that("`predict()` of the curve at stock 0 and far beyond the data follows each formula", {
  # At S = 0 every curve is 0; far beyond the data the Beverton-Holt curve
  # levels off at a, the Ricker curve falls to 0, and the hockey sticks stay
  # at alpha beta. A curve recovered from differences of log posteriors gave
  # a Ricker median of e^0.5 at S = 1e21 and failed at S = 0.
  for (model in names(sr_fits)) {
    fit <- sr_fits[[model]]
    pooled <- do.call(rbind, fit$draws)
    S <- c(0, stats::median(fit$data$ssb), 1e21, 1e30)
    pred <- predict(fit, newdata = S)
    want <- vapply(S, function(s) stats::quantile(sr_curve_r[[model]](pooled, s),
                                                  c(0.5, 0.025, 0.975), names = FALSE),
                   numeric(3))
    expect_equal(rbind(pred$median, pred$lower, pred$upper), want, tolerance = 1e-10,
                 info = model)
    expect_identical(pred$median[1], 0, info = model)
  }
  far <- predict(sr_fits$ricker, newdata = c(1e21, 1e30))
  expect_identical(far$median, c(0, 0))
  expect_identical(far$upper, c(0, 0))
})

test_that("`predict()` of an empty newdata gives no rows, of one draw a degenerate band", {
  for (model in names(sr_fits)) {
    empty <- predict(sr_fits[[model]], newdata = numeric(0))
    expect_identical(dim(empty), c(0L, 4L), info = model)
    expect_identical(names(empty), c("ssb", "median", "lower", "upper"), info = model)
    for (type in c("curve", "recruitment")) {
      one <- predict(sr_fits[[model]], ndraws = 1, type = type)
      expect_identical(nrow(one), 30L, info = model)
      expect_identical(one$lower, one$median, info = paste(model, type))
      expect_identical(one$upper, one$median, info = paste(model, type))
    }
  }
  set.seed(3)
  sp <- fit_sp(catch, index, data = sim_production, year = year, niter = 50, burnin = 50,
               nchains = 2)
  for (type in c("management", "biomass", "index")) {
    one <- predict(sp, type = type, ndraws = 1)
    expect_identical(one$lower, one$median, info = type)
  }
  expect_error(predict(sr_fits$segreg, stock = 5),
               "predict: `stock` is not an argument of predict\\(\\) for a stock-recruitment fit")
  expect_error(predict(sr_fits$segreg, newdata = matrix(1, 2, 2)),
               "predict: `newdata` must hold finite, non-negative stock values")
})

test_that("`predict()` of a production fit refuses what it cannot use instead of ignoring it", {
  set.seed(3)
  sp <- fit_sp(catch, index, data = sim_production, year = year, niter = 50, burnin = 50,
               nchains = 2)
  expect_error(predict(sp, newdata = data.frame(year = 2030)),
               "predict: `newdata` is not used by a surplus-production fit")
  expect_error(predict(sp, newdata = 1:3, type = "biomass"), "`newdata` is not used")
  expect_error(predict(sp, years = 2030), "predict: `years` is not an argument of predict")
  # positional use of `type` still works
  expect_identical(rownames(predict(sp, "management")), c("MSY", "B_MSY", "F_MSY", "B/K",
                                                          "B/B_MSY"))
})
