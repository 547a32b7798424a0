# Hindcast cross-validation of the production model without process error:
# each peel's prediction against the biomass recursion written out in R from
# that refit's draws, the refit's data against the series cut by hand, the
# MASE from its definition, and the errors.

test_that("a hindcast of the model without process error predicts each peel's index one step ahead", {
  d <- sim_production
  set.seed(21)
  fit <- suppressWarnings(fit_sp(catch, index, data = d, year = year, dep0 = NULL,
                                 cfrac = 0.3, niter = 400, burnin = 300, nchains = 2))
  set.seed(22)
  hc <- hindcast(fit, peels = 3)
  n <- nrow(d)
  expect_identical(hc$predictions$year, d$year[n - 0:2])
  expect_identical(hc$predictions$observed, d$index[n - 0:2])
  expect_identical(hc$predictions$naive, d$index[n - 1:3])
  for (h in 1:3) {
    m <- n - h + 1L
    refit <- hc$fits[[h]]
    # The refit saw the catch up to year m and the index up to m - 1.
    expect_identical(refit$data$catch, d$catch[seq_len(m)])
    expect_identical(sum(!is.na(refit$data$index)), sum(!is.na(d$index[seq_len(m - 1L)])))
    expect_true(is.na(refit$data$index[m]))
    expect_identical(refit$sampler, fit$sampler)
    expect_identical(refit$prior, fit$prior)
    # q (B_m - cfrac C_m / K) of each draw, B_m by the recursion from its
    # own dep0.
    draws <- do.call(rbind, refit$draws)
    pred <- vapply(seq_len(nrow(draws)), function(i) {
      b <- draws[i, "dep0"]
      for (t in seq_len(m - 1L)) {
        x <- b + draws[i, "r"] * b * (1 - b) - d$catch[t] / draws[i, "K"]
        b <- if (x <= 0) 0.01 else x
      }
      a <- b - 0.3 * d$catch[m] / draws[i, "K"]
      draws[i, "q"] * (if (a < 0) 0.01 else a)
    }, 1)
    row <- hc$predictions[hc$predictions$peel == h, ]
    expect_equal(row$predicted, stats::median(pred), tolerance = 1e-10)
    expect_equal(c(row$lower, row$upper), unname(stats::quantile(pred, c(0.025, 0.975))),
                 tolerance = 1e-10)
  }
  p <- hc$predictions
  mase <- mean(abs(log(p$observed / p$predicted))) / mean(abs(log(p$observed / p$naive)))
  expect_equal(hc$mase$mase, mase)
  expect_identical(hc$mase$index, "index")
  expect_identical(hc$mase$n, 3L)
  expect_output(print(hc), "Mean absolute scaled error")
})

test_that("hindcast() refuses what it cannot score, naming the argument", {
  set.seed(3)
  short <- data.frame(catch = c(5, 6, 7, 6, 5, 6, 7, 6), index = c(NA, NA, NA, 1, 0.9, 0.85, 0.8, 0.7))
  fit <- suppressWarnings(fit_sp(catch, index, data = short, niter = 50, burnin = 50,
                                 nchains = 2))
  sr <- suppressWarnings(fit_sr(rec, ssb, data = sim_bevholt, model = "bevholt", spr0 = 0.02,
                                niter = 50, burnin = 50, nchains = 2))
  cases <- list(
    list(list(fit = sr), "`fit` must be a production fit"),
    list(list(fit = list()), "`fit` must be a production fit"),
    list(list(fit = fit, peels = 0), "`peels`"),
    list(list(fit = fit, peels = 4), "`peels` must leave at least 5 years"),
    list(list(fit = fit, peels = 3), "`peels` must leave every index 3 observations")
  )
  for (cs in cases) {
    expect_error(do.call(hindcast, cs[[1]]), paste0("hindcast: ", cs[[2]]), fixed = TRUE,
                 info = cs[[2]])
  }
})
