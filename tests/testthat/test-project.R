# Projections of a production fit under catch and harvest-rate scenarios.

light <- Sys.getenv("QUELBRIN_SANITIZER_RUN") == "true"

# A Schaefer stock observed with almost no error (sd 0.002 on the log index):
# the posterior of (r, K) then sits close to the truth.
near_exact_fit <- function() {
  truth <- c(r = 0.5, K = 2e4, q = 0.01)
  catch <- c(seq(200, 3000, length.out = 15), rep(1500, 10))
  B <- production_path(truth[["r"]], truth[["K"]], 2, 1, catch)
  set.seed(8)
  index <- truth[["q"]] * truth[["K"]] * B * exp(rnorm(25, 0, 0.002))
  fit <- fit_sp(catch, index, year = 1991:2015, niter = 500, burnin = 1000, nchains = 2,
                prior = c(prec_shape = 1, prec_scale = 1e5))
  list(fit = fit, truth = truth, catch = catch)
}

test_that("each draw's projection is the recursion written out, and a near-exact fit projects the truth", {
  case <- near_exact_fit()
  fit <- case$fit
  pr <- project(fit, years = 8, catch = c(0, 2500), harvest = 0.2)
  expect_identical(pr$scenarios$scenario, c("catch = 0", "catch = 2500", "harvest = 0.2"))
  expect_identical(pr$year, 2016:2023)
  pooled <- do.call(rbind, fit$draws)
  B_last <- fit_biomass(fit)[, 25]
  for (i in c(1, 333, 1000)) {
    r <- pooled[i, "r"]
    K <- pooled[i, "K"]
    b0 <- B_last[i] / K
    for (C in c(0, 2500)) {
      want <- K * production_path(r, K, 2, b0, c(1500, rep(C, 8)))[-1]
      expect_equal(pr$biomass[[paste("catch =", C)]][i, ], want, ignore_attr = TRUE,
                   tolerance = 1e-10)
    }
    # Harvest rate 0.2: each year's catch is 0.2 of the biomass it starts with.
    b <- numeric(9)
    b[1] <- b0
    Cs <- c(1500, numeric(8))
    for (t in 1:8) {
      b[t + 1] <- production_path(r, K, 2, b[t], c(Cs[t], 0))[2]
      Cs[t + 1] <- 0.2 * K * b[t + 1]
    }
    expect_equal(pr$biomass[["harvest = 0.2"]][i, ], K * b[-1], ignore_attr = TRUE,
                 tolerance = 1e-10)
    expect_equal(pr$catch[["harvest = 0.2"]][i, ], Cs[-1], ignore_attr = TRUE,
                 tolerance = 1e-10)
  }
  # The truth's deterministic path, against the posterior median.
  truth <- case$truth
  path <- truth[["K"]] * production_path(truth[["r"]], truth[["K"]], 2, 1,
                                         c(case$catch, rep(2500, 8)))[26:33]
  med <- apply(pr$biomass[["catch = 2500"]], 2, median)
  expect_lt(max(abs(med / path - 1)), 0.02)
})

test_that("the risk table holds the shares of the draws beyond the MSY levels", {
  set.seed(6)
  fit <- fit_sp(catch, index, data = sim_production[1:25, ], year = year, niter = 300,
                burnin = 300, nchains = 2)
  pr <- project(fit, years = 5, catch = 6000, harvest = c(0.05, 0.4), ndraws = 500)
  expect_identical(nrow(pr$reference), 500L)
  pooled <- Quelbrin:::pooled_draws(fit$draws, 500)
  bmsy <- pooled[, "K"] / 2
  fmsy <- pooled[, "r"] / 2
  risk <- pr$risk
  expect_identical(names(risk), c("scenario", "year", "P(B < B_MSY)", "P(B < 0.5 B_MSY)",
                                  "P(F > F_MSY)", "P(collapse)"))
  expect_identical(nrow(risk), 15L)
  B <- pr$biomass[["catch = 6000"]]
  rows <- risk$scenario == "catch = 6000"
  expect_equal(risk$`P(B < B_MSY)`[rows], unname(colMeans(B < bmsy)))
  expect_equal(risk$`P(B < 0.5 B_MSY)`[rows], unname(colMeans(B < 0.5 * bmsy)))
  expect_equal(risk$`P(F > F_MSY)`[rows], unname(colMeans(6000 / B > fmsy)))
  # Under a constant harvest rate, P(F > F_MSY) is the share of draws with F_MSY below it.
  expect_equal(unique(risk$`P(F > F_MSY)`[risk$scenario == "harvest = 0.4"]),
               mean(0.4 > fmsy))
  # The first projected year follows the observed final catch in every scenario.
  expect_equal(pr$biomass[[1]][, 1], pr$biomass[[3]][, 1])
  expect_output(print(pr), "Projection of 500 draws over 5 years \\(2006-2010\\), 3 scenarios")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_warning(expect_identical(plot(pr), pr))
})

test_that("project says which argument is wrong", {
  set.seed(1)
  fit <- fit_sp(catch, index, data = sim_production, year = year, niter = 50, burnin = 50,
                nchains = 1)
  cases <- list(
    list(args = list(fit), msg = "project: `years` is required"),
    list(args = list(fit, 5), msg = "project: `catch` or `harvest` must give at least one"),
    list(args = list(fit, 0, catch = 1), msg = "project: `years` must be a whole number >= 1"),
    list(args = list(fit, 5, catch = -1), msg = "project: `catch` must be >= 0; element 1 is -1"),
    list(args = list(fit, 5, harvest = c(0.1, 1)), msg = "project: `harvest` must lie in \\[0, 1\\); element 2 is 1"),
    list(args = list(fit, 5, catch = NA_real_), msg = "project: `catch` must be a numeric vector of finite"),
    list(args = list(fit, 5, catch = "a"), msg = "project: `catch` must be a numeric vector"),
    list(args = list(list(), 5, catch = 1), msg = "project: `fit` must be a surplus-production fit")
  )
  for (case in cases) expect_error(do.call(project, case$args), case$msg, info = case$msg)
})
