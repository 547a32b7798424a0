# Retrospective analysis: Mohn's rho and the refits with years removed.

test_that("Mohn's rho is the mean relative change of each peel's final year", {
  reference <- c(`2001` = 100, `2002` = 110, `2003` = 120, `2004` = 125, `2005` = 130)
  peeled <- list(
    c(`2001` = 90, `2002` = 105, `2003` = 118, `2004` = 150),  # +20 %
    c(`2001` = 95, `2002` = 99, `2003` = 132),                  # +10 %
    c(`2001` = 100, `2002` = 88)                                # -20 %
  )
  expect_equal(Quelbrin:::mohn_rho(reference, peeled), (0.2 + 0.1 - 0.2) / 3)
  expect_equal(Quelbrin:::mohn_rho(reference, peeled[2]), 0.1)
  expect_equal(Quelbrin:::mohn_rho(reference, list(reference[1:4])), 0)
})

test_that("retro refits the peeled series with the fit's settings", {
  set.seed(7)
  fit <- fit_sp(catch, index, data = sim_production, year = year, niter = 150, burnin = 150,
                thin = 5, nchains = 2, sampler = "classic", cfrac = 0.1)
  rt <- retro(fit, peels = 3)
  expect_s3_class(rt, "quelbrin_retro")
  expect_length(rt$fits, 3)
  for (k in 1:3) {
    refit <- rt$fits[[k]]
    keep <- seq_len(40 - k)
    expect_identical(refit$data$catch, sim_production$catch[keep])
    expect_identical(refit$data$index, sim_production$index[keep])
    expect_equal(refit$data$year, sim_production$year[keep])
    expect_identical(refit$sampler, "classic")
    expect_identical(refit$controls, fit$controls)
    expect_identical(refit$prior, fit$prior)
    expect_identical(c(refit$p, refit$dep0, refit$cfrac), c(fit$p, fit$dep0, fit$cfrac))
  }
  # Mohn's rho from the peels' own status tables.
  final_of <- function(f, q) {
    tab <- status(f)$table
    tab[[q]][nrow(tab)]
  }
  full <- status(fit)$table
  for (q in c("B", "F", "B/B_MSY", "F/F_MSY")) {
    rel <- vapply(1:3, function(k) final_of(rt$fits[[k]], q) / full[[q]][40 - k] - 1, 1)
    expect_equal(rt$rho[[q]], mean(rel), info = q)
  }
  expect_output(print(rt), "3 peels \\(final years 2017 to 2019\\)")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  before <- graphics::par(c("mfrow", "oma", "mar", "fig"))
  expect_no_warning(expect_identical(plot(rt, main = "peels"), rt))
  # The legend's strip below the panels leaves the device's layout as it was.
  expect_identical(graphics::par(c("mfrow", "oma", "mar", "fig")), before)

  # prior = "default" keeps what the call gave and recomputes the rest from
  # each peel's data (the K prior is centred on ten times the mean catch).
  set.seed(7)
  fit2 <- fit_sp(catch, index, data = sim_production, year = year, niter = 100,
                 burnin = 100, nchains = 1, prior = c(r_meanlog = log(0.4)))
  rt2 <- retro(fit2, peels = 2, prior = "default")
  expect_equal(rt2$fits[[2]]$prior[["K_meanlog"]], log(10 * mean(sim_production$catch[1:38])))
  expect_equal(rt2$fits[[2]]$prior[["r_meanlog"]], log(0.4))
  expect_identical(rt2$fits[[2]]$sampler, fit2$sampler)
})

test_that("retro says what it cannot do", {
  set.seed(1)
  fit <- fit_sp(catch, index, data = sim_production[31:40, ], year = year, niter = 50,
                burnin = 50, nchains = 1)
  expect_error(retro(fit, peels = 8),
               "retro: `peels` must leave at least 3 index values; the fit has 10, so at most 7")
  expect_error(retro(fit, peels = 0), "retro: `peels` must be a whole number >= 1")
  expect_error(retro(fit, prior = "none"), "retro: `prior` must be one of \"fit\", \"default\"")
  sr <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 50, burnin = 10,
               nchains = 1)
  expect_error(retro(sr), "retro: `fit` must be a surplus-production fit")
  local({
    n_iter <- 60
    fit <- fit_sp(catch, index, data = sim_production, niter = n_iter, burnin = 50,
                  nchains = 1)
    expect_error(retro(fit, peels = 1, envir = globalenv()),
                 "retro: `envir` must be where the fit's argument `niter` can be evaluated")
  })
})
