# Stock status of a production fit: the reference points, the harvest rates
# and their ratios, and the Kobe quadrants.

sp_fit <- function(p = 2, seed = 2) {
  set.seed(seed)
  fit_sp(catch, index, data = sim_production, year = year, p = p, niter = 200, burnin = 200,
         nchains = 2)
}

# B_MSY and MSY found by maximising the surplus production
# P(B) = r B (1 - (B/K)^(p - 1)) numerically; F_MSY = MSY / B_MSY.
msy_by_search <- function(r, K, p) {
  opt <- optimize(function(B) r * B * (1 - (B / K)^(p - 1)), c(0, K), maximum = TRUE,
                  tol = 1e-10 * K)
  c(MSY = opt$objective, B_MSY = opt$maximum, F_MSY = opt$objective / opt$maximum)
}

test_that("MSY, B_MSY and F_MSY match their closed forms and the maximum of production", {
  for (p in c(2, 1.5, 3)) {
    fit <- sp_fit(p)
    st <- status(fit)
    pooled <- do.call(rbind, fit$draws)
    ref <- st$reference
    expect_identical(colnames(ref), c("MSY", "B_MSY", "F_MSY"))
    for (i in c(1, 150, 400)) {
      expect_equal(ref[i, ], msy_by_search(pooled[[i, "r"]], pooled[[i, "K"]], p),
                   tolerance = 1e-6, info = paste(p, i))
    }
    if (p == 2) {
      expect_equal(unname(ref[, "B_MSY"]), pooled[, "K"] / 2)
      expect_equal(unname(ref[, "MSY"]), pooled[, "r"] * pooled[, "K"] / 4)
      expect_equal(unname(ref[, "F_MSY"]), pooled[, "r"] / 2)
    }
    # predict()'s management table reads the same reference points.
    mgmt <- predict(fit, level = 0.9)
    expect_equal(mgmt["MSY", "median"], median(ref[, "MSY"]))
    expect_equal(mgmt["F_MSY", "upper"], unname(quantile(ref[, "F_MSY"], 0.95)))
  }
})

test_that("status gives the harvest rate and the ratios of every year and draw", {
  fit <- sp_fit()
  st <- status(fit, level = 0.8)
  pooled <- do.call(rbind, fit$draws)
  B <- fit_biomass(fit)
  C <- sim_production$catch
  rate <- t(C / t(B))
  expect_equal(unname(st$draws$B), unname(B))
  expect_equal(unname(st$draws$F), unname(rate))
  expect_equal(unname(st$draws$`B/B_MSY`), unname(B / (pooled[, "K"] / 2)))
  expect_equal(unname(st$draws$`F/F_MSY`), unname(rate / (pooled[, "r"] / 2)))
  expect_identical(colnames(st$draws$F), as.character(1981:2020))
  tab <- st$table
  expect_equal(tab$year, 1981:2020)
  expect_equal(tab$`F/F_MSY`, unname(apply(rate / (pooled[, "r"] / 2), 2, median)))
  expect_equal(tab$B_lower, unname(apply(B, 2, quantile, 0.1)))
  expect_output(print(st), "Stock status in 2020")
  expect_error(status(fit, level = 1), "status: `level` must lie in \\(0, 1\\)")
  expect_error(status(fit, ndraws = 0), "status: `ndraws` must be a whole number >= 1")
  expect_identical(nrow(status(fit, ndraws = 50)$reference), 50L)
  expect_error(status(fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 50,
                             burnin = 10, nchains = 1)),
               "status: `fit` must be a surplus-production fit from fit_sp\\(\\), not a stock")
})

test_that("the Kobe quadrant probabilities are the shares of the final year's draws", {
  # A fit that ends while the stock is fished down, so that the draws spread
  # over several quadrants.
  set.seed(5)
  fit <- fit_sp(catch, index, data = sim_production[1:25, ], year = year, niter = 500,
                burnin = 300, nchains = 2)
  st <- status(fit)
  pooled <- do.call(rbind, fit$draws)
  B <- fit_biomass(fit)[, 25]
  b <- B / (pooled[, "K"] / 2)
  f <- sim_production$catch[25] / B / (pooled[, "r"] / 2)
  n <- length(b)
  want <- c(green = sum(b >= 1 & f <= 1), orange = sum(b >= 1 & f > 1),
            yellow = sum(b < 1 & f <= 1), red = sum(b < 1 & f > 1)) / n
  expect_equal(st$kobe, want)
  expect_gt(sum(st$kobe > 0), 1)
  expect_equal(sum(st$kobe), 1)
  # On the reference lines a draw counts as not overfished and not overfishing.
  expect_equal(Quelbrin:::kobe_quadrants(c(1, 1, 0.5, 2), c(1, 2, 1, 0.5)),
               c(green = 0.5, orange = 0.25, yellow = 0.25, red = 0))
})
