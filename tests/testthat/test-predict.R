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

# A bounded number of draws, taken evenly from the pooled chains, without
# binding all of them first: the same rows as the pooled matrix's.
test_that("the pooled and thinned draws are the rows of the pooled matrix they name", {
  set.seed(9)
  chains <- lapply(c(7, 5, 9), function(n) matrix(rnorm(2 * n), n, dimnames = list(NULL,
                                                                                  c("a", "b"))))
  pooled <- do.call(rbind, chains)
  for (ndraws in c(1, 2, 3, 6, 7, 8, 13, 20, 21, 100)) {
    keep <- if (ndraws >= 21) seq_len(21) else unique(round(seq(1, 21, length.out = ndraws)))
    expect_identical(Quelbrin:::pooled_draws(chains, ndraws), pooled[keep, , drop = FALSE],
                     info = ndraws)
  }
  expect_identical(Quelbrin:::pooled_draws(chains, NULL), pooled)
  thin <- Quelbrin:::thinned_chains(chains, 12)
  expect_identical(vapply(thin, nrow, 1L), c(4L, 4L, 4L))
  expect_identical(thin[[3]], chains[[3]][c(1, 4, 6, 9), ])
  expect_identical(Quelbrin:::thinned_chains(chains, 100), chains)
})

# predict() and loo() of a long run use a bounded number of draws by
# default; all of them on request, and a short run is unchanged.
test_that("predict() and loo() bound the draws of a long run", {
  set.seed(10)
  fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 3000, nchains = 2)
  S <- c(1e5, 5e5)
  pooled <- do.call(rbind, fit$draws)
  band <- function(d) {
    t(sapply(S, function(s) quantile(sr_curve_r$ricker(d, s), c(0.5, 0.025, 0.975),
                                     names = FALSE)))
  }
  keep <- unique(round(seq(1, 6000, length.out = 4000)))
  by_default <- predict(fit, newdata = S)
  expect_equal(unname(as.matrix(by_default[, -1])), band(pooled[keep, ]), tolerance = 1e-8)
  every <- predict(fit, newdata = S, ndraws = NULL)
  expect_equal(unname(as.matrix(every[, -1])), band(pooled), tolerance = 1e-8)
  # loo() of 2000 draws a chain is that of every third draw or so; with
  # ndraws = NULL, of all of them.
  ll <- log_lik(fit)
  chain <- attr(ll, "chain")
  rows <- unlist(lapply(1:2, function(i) which(chain == i)[unique(round(seq(1, 3000,
                                                                          length.out = 2000)))]))
  ref <- function(r) {
    m <- ll[r, ]
    attr(m, "chain") <- NULL
    suppressWarnings(loo::loo(m, r_eff = loo::relative_eff(exp(m), chain_id = chain[r])))
  }
  got <- suppressWarnings(loo(fit))
  expect_equal(got$estimates, ref(rows)$estimates)
  expect_equal(suppressWarnings(loo(fit, ndraws = NULL))$estimates, ref(seq_along(chain))$estimates)
  expect_error(loo(fit, ndraws = 0), "loo: `ndraws` must be a whole number >= 1")
})
