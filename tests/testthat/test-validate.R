# Input the compiled samplers accept but cannot fit: every such call must stop
# with an error that names the function and the argument, before any chain
# runs.

rec <- sim_segreg$rec
ssb <- sim_segreg$ssb

test_that("fit_sr() rejects bad series, models, priors, starts and controls", {
  bad <- list(
    list(quote(fit_sr(ssb = ssb, model = "ricker")), "fit_sr: `rec` is required"),
    list(quote(fit_sr(rec, ssb)), "fit_sr: `model` is required"),
    list(quote(fit_sr(rec, ssb, model = "gompertz")), "fit_sr: `model` must be one of"),
    list(quote(fit_sr(rec, ssb, model = c("ricker", "segreg"))), "fit_sr: `model` must be one of"),
    list(quote(fit_sr(replace(rec, 3, -1), ssb, model = "ricker")),
         "fit_sr: `rec` must be positive; element 3 is -1"),
    list(quote(fit_sr(rec, replace(ssb, 2, 0), model = "ricker")),
         "fit_sr: `ssb` must be positive; element 2 is 0"),
    list(quote(fit_sr(replace(rec, 4, Inf), ssb, model = "ricker")), "fit_sr: `rec` must be finite"),
    list(quote(fit_sr(rec, replace(ssb, c(1, 5), NA), model = "ricker")),
         "fit_sr: `ssb` must not contain missing values; elements 1, 5 missing"),
    list(quote(fit_sr(as.character(rec), ssb, model = "ricker")),
         "fit_sr: `rec` must be a numeric vector, not a character vector"),
    list(quote(fit_sr(rec, ssb[-1], model = "ricker")),
         "fit_sr: `ssb` must have the length of `rec` \\(30\\), not 29"),
    list(quote(fit_sr(rec[1:2], ssb[1:2], model = "ricker")), "fit_sr: `rec` must hold at least 3"),
    list(quote(fit_sr(rec, ssb, model = "bevholt")), "fit_sr: `spr0` is required"),
    list(quote(fit_sr(rec, ssb, model = "bevholt", spr0 = -1)), "fit_sr: `spr0` must be > 0"),
    list(quote(fit_sr(rec, ssb, model = "ricker", prior = c(alpha_varlog = 0))),
         "fit_sr: `prior\\[\"alpha_varlog\"\\]`.*must be > 0"),
    list(quote(fit_sr(rec, ssb, model = "ricker", prior = c(beta_min = 1, beta_max = 0.5))),
         "fit_sr: `prior\\[\"beta_max\"\\]` must exceed"),
    list(quote(fit_sr(rec, ssb, model = "ricker", prior = c(S0_meanlog = 1))),
         "fit_sr: `prior` has unknown name S0_meanlog"),
    list(quote(fit_sr(rec, ssb, model = "ricker", prior = c(1, 2))),
         "fit_sr: `prior` must be a named numeric vector"),
    list(quote(fit_sr(rec, ssb, model = "ricker", prior = c(prec_shape = NaN))),
         "fit_sr: `prior\\[\"prec_shape\"\\]` must be finite"),
    list(quote(fit_sr(rec, ssb, model = "qhstk", init = c(h = 1.5))),
         "fit_sr: `init\\[\"h\"\\]` must lie in \\[0, 1\\]"),
    list(quote(fit_sr(rec, ssb, model = "bevholt", spr0 = 1, init = c(h = 0.1))),
         "fit_sr: `init\\[\"h\"\\]` must lie in \\(0.2, 1\\)"),
    list(quote(fit_sr(rec, ssb, model = "segreg", init = c(sigma2 = 0))),
         "fit_sr: `init\\[\"sigma2\"\\]` must be > 0"),
    list(quote(fit_sr(rec, ssb, model = "ricker", init = c(beta = 1))),
         "fit_sr: `init\\[\"beta\"\\]` must lie inside the prior"),
    list(quote(fit_sr(rec, ssb, model = "segreg", propvar = c(beta = -1))),
         "fit_sr: `propvar\\[\"beta\"\\]`.*must be >= 0"),
    list(quote(fit_sr(rec, ssb, model = "qhstk", propvar = c(beta = 1))),
         "fit_sr: `propvar` must give every proposal variance: beta, h"),
    list(quote(fit_sr(rec, ssb, model = "segreg", niter = 0)), "fit_sr: `niter` must be a whole number >= 1"),
    list(quote(fit_sr(rec, ssb, model = "segreg", thin = 1.5)), "fit_sr: `thin` must be a whole number"),
    list(quote(fit_sr(rec, ssb, model = "segreg", burnin = -1)), "fit_sr: `burnin` must be a whole number >= 0"),
    list(quote(fit_sr(rec, ssb, model = "segreg", niter = 1e6, thin = 1e4)),
         "fit_sr: `niter` times `thin` plus `burnin` must fit"),
    list(quote(fit_sr(rec, ssb, model = "segreg", nchains = NA)), "fit_sr: `nchains` must be a whole number"),
    list(quote(fit_sr(rec, ssb, model = "segreg", sampler = "gibbs")), "fit_sr: `sampler` must be one of"),
    list(quote(fit_sr(rec, ssb, model = "segreg", tune = list())), "fit_sr: `tune` must come from tune_control()"),
    list(quote(fit_sr(rec, ssb, model = "segreg", quiet = NA)), "fit_sr: `quiet` must be TRUE or FALSE"),
    list(quote(fit_sr(rec, ssb, model = "segreg", data = 1:3)), "fit_sr: `data` must be a data frame"),
    list(quote(fit_sr("recruits", ssb, model = "segreg", data = sim_segreg)),
         "fit_sr: `rec` names a column \"recruits\" that `data` does not have"),
    list(quote(fit_sr(recruits, ssb, model = "segreg", data = sim_segreg)),
         "fit_sr: `rec` could not be found as a column of `data`")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("fit_sp() rejects bad series, settings, priors and starts", {
  catch <- sim_production$catch
  index <- sim_production$index[6:40]
  bad <- list(
    list(quote(fit_sp(index = index)), "fit_sp: `catch` is required"),
    list(quote(fit_sp(catch)), "fit_sp: `index` is required"),
    list(quote(fit_sp(replace(catch, 7, 0), index)), "fit_sp: `catch` must be positive; element 7 is 0"),
    list(quote(fit_sp(catch, replace(index, 2, -3))), "fit_sp: `index` must be positive; element 2 is -3"),
    list(quote(fit_sp(catch, replace(index, 4, NA))), "fit_sp: `index` must not contain missing values"),
    list(quote(fit_sp(catch[1:20], index)),
         "fit_sp: `index` must not be longer than `catch`.*35 index values, 20 catch years"),
    list(quote(fit_sp(catch, index, year = 1:3)), "fit_sp: `year` must be 40 finite numbers"),
    list(quote(fit_sp(catch, index, p = 1)), "fit_sp: `p` must be > 1"),
    list(quote(fit_sp(catch, index, dep0 = 0)), "fit_sp: `dep0` must be > 0"),
    list(quote(fit_sp(catch, index, cfrac = 2)), "fit_sp: `cfrac` must lie in \\[0, 1\\]"),
    list(quote(fit_sp(catch, index, prior = c(K_varlog = -1))), "fit_sp: `prior\\[\"K_varlog\"\\]`"),
    list(quote(fit_sp(catch, index, init = c(r = 0))), "fit_sp: `init\\[\"r\"\\]` must be > 0"),
    list(quote(fit_sp(catch, index, init = c(q = 1))), "fit_sp: `init` has unknown name q"),
    list(quote(fit_sp(catch, index, propvar = c(r = 0.1))), "fit_sp: `propvar` must give every"),
    list(quote(fit_sp(catch, index, thin = 0)), "fit_sp: `thin` must be a whole number >= 1")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("an unused spr0 is ignored with a warning", {
  set.seed(1)
  expect_warning(fit_sr(rec, ssb, model = "segreg", spr0 = 1, niter = 20, burnin = 0,
                        nchains = 1, propvar = 1e4, sampler = "exact"),
                 "fit_sr: `spr0` is used only by model = \"bevholt\"")
})
