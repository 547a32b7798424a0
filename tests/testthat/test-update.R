# update(): continuing the adaptive chains equals one longer run; other
# arguments refit.

test_that("`update()` continues every chain exactly as one longer run would", {
  cases <- list(
    list(fit = function(niter) fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt,
                                      spr0 = 0.02, niter = niter, burnin = 300), add = 450),
    list(fit = function(niter) fit_sp(catch, index, data = sim_production, niter = niter,
                                      thin = 2, burnin = 300, dep0 = NA), add = 200)
  )
  for (cs in cases) {
    set.seed(9)
    short <- cs$fit(250)
    after_short <- .Random.seed
    continued <- update(short, niter = cs$add)
    # the continuation draws only from the chains' own streams
    expect_identical(.Random.seed, after_short)
    set.seed(9)
    long <- cs$fit(250 + cs$add)
    for (field in c("draws", "biomass", "K_internal", "acceptance", "controls", "convergence")) {
      expect_identical(continued[[field]], long[[field]], info = field)
    }
    expect_identical(continued$adaptive[c("states", "seeds", "accepted", "starts")],
                     long$adaptive[c("states", "seeds", "accepted", "starts")])
    expect_identical(continued$adaptive$rounds, 2L)
  }
})

test_that("`update()` without niter extends the chains until they converge", {
  set.seed(3)
  short <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 100)
  expect_false(short$convergence$converged)
  more <- update(short)
  expect_true(more$convergence$converged)
  expect_gt(more$controls[["niter"]], 100L)
  expect_identical(lapply(more$draws, function(d) d[1:100, ]), short$draws)
})

test_that("`update()` with other arguments refits, and refits exact fits", {
  set.seed(2)
  fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 200)
  set.seed(2)
  refit <- update(fit, prior = c(alpha_varlog = 1))
  set.seed(2)
  want <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 200,
                 prior = c(alpha_varlog = 1))
  expect_identical(refit$draws, want$draws)
  expect_identical(refit$prior[["alpha_varlog"]], 1)
  set.seed(2)
  exact <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 200, sampler = "exact")
  set.seed(2)
  longer <- update(exact, niter = 300)
  expect_identical(longer$controls[["niter"]], 300L)
  expect_identical(longer$sampler, "exact")
  expect_error(update(fit, niter = 0), "update: `niter` must be a whole number >= 1")
})
