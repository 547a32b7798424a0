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
    # Declarations that are not curves a user names: another kind of model,
    # and the forms the package fits internally.
    list(quote(fit_sr(rec, ssb, model = "sp")), "fit_sr: `model` must be one of"),
    list(quote(fit_sr(rec, ssb, model = "bevholt_ab")), "fit_sr: `model` must be one of"),
    list(quote(fit_sr(rec, ssb, model = "ricker+linear")), "fit_sr: `model` must be one of"),
    list(quote(fit_sr(rec, ssb, model = NA_character_)), "fit_sr: `model` must be one of"),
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
    list(quote(fit_sr(rec, ssb, model = "bevholt", prior = c(b_varlog = 0))),
         "fit_sr: `prior\\[\"b_varlog\"\\]`.*must be > 0"),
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
    list(quote(fit_sp(replace(catch, 7, -1), index)),
         "fit_sp: `catch` must not be negative; element 7 is -1"),
    list(quote(fit_sp(catch, replace(index, 2, -3))), "fit_sp: `index` must be positive; element 2 is -3"),
    list(quote(fit_sp(replace(catch, 4, NA), index)),
         "fit_sp: `catch` must not contain missing values; element 4 missing"),
    list(quote(fit_sp(catch, replace(replace(index, 4, NA), 9, -3))),
         "fit_sp: `index` must be positive; element 9 is -3"),
    list(quote(fit_sp(catch, replace(index, 3:35, NA))),
         "fit_sp: `index` must hold at least 3 values present \\(not NA\\), not 2"),
    list(quote(fit_sp(catch[1:20], index)),
         "fit_sp: `index` must not be longer than `catch`.*35 index values, 20 catch years"),
    list(quote(fit_sp(catch, index, year = 1:3)), "fit_sp: `year` must be 40 finite numbers"),
    list(quote(fit_sp(catch, index, p = 1)), "fit_sp: `p` must be > 1"),
    list(quote(fit_sp(catch, index, dep0 = 0)), "fit_sp: `dep0` must lie in \\(0, 10\\]"),
    list(quote(fit_sp(catch, index, dep0 = 10.5)), "fit_sp: `dep0` must lie in \\(0, 10\\]"),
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

test_that("`fit_sr()` and `fit_sp()` refuse values whose logs, squares or scaled forms overflow", {
  bh <- sim_bevholt
  catch <- sim_production$catch
  index <- sim_production$index[6:40]
  bad <- list(
    list(quote(fit_sr(rec * 1e-300, ssb, model = "ricker")),
         "fit_sr: `rec` has a median of .*e-29.*, outside 1e-70 to 1e\\+70"),
    list(quote(fit_sr(rec, ssb * 1e200, model = "segreg")), "fit_sr: `ssb` has a median of"),
    list(quote(fit_sr(rec * 1e40, ssb * 1e-40, model = "ricker")),
         "fit_sr: `rec` has a median over the median of `ssb`"),
    list(quote(fit_sr(replace(rec, 1, 1e-200), ssb, model = "ricker")),
         "fit_sr: `rec` has a smallest positive value over its median"),
    list(quote(fit_sr(bh$rec, bh$ssb, model = "bevholt", spr0 = 1e200)),
         "fit_sr: `spr0` has a value, times the median"),
    list(quote(fit_sr(bh$rec, bh$ssb, model = "bevholt", spr0 = 0.02, init = c(S0 = 1e300))),
         "fit_sr: `init\\[\"S0\"\\]` is 1e\\+300, outside 1e-70 to 1e\\+70"),
    list(quote(fit_sr(rec, ssb, model = "segreg", prior = c(beta_varlog = 1e300))),
         "fit_sr: `prior\\[\"beta_varlog\"\\]` is 1e\\+300"),
    list(quote(fit_sr(rec, ssb, model = "segreg", prior = c(beta_meanlog = 200))),
         "fit_sr: `prior\\[\"beta_meanlog\"\\]` is 200, the log of a value outside"),
    list(quote(fit_sr(rec, ssb, model = "segreg", sampler = "exact",
                      propvar = c(beta = 1e-300))),
         "fit_sr: `propvar\\[\"beta\"\\]` is 1e-300, which on the fit's scale"),
    list(quote(fit_sp(catch * 1e200, index)), "fit_sp: `catch` has a median of"),
    list(quote(fit_sp(catch, index * 1e-250)), "fit_sp: `index` has a median of"),
    list(quote(fit_sp(catch, index, prior = c(K_varlog = 1e-200))),
         "fit_sp: `prior\\[\"K_varlog\"\\]` is 1e-200")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("`fit_sr()` fits data far from 1 but inside the range as well as data near 1", {
  # The fit runs on the data divided by their medians, so a series in other
  # units gives the same chains under the same seed, mapped back exactly:
  # summaries are the same and predictions scale with the data. (coda alone
  # gives an effective size of 0 to a parameter whose sd is below 1.5e-8, and
  # an R-hat of NaN to one near 1e60.)
  set.seed(5)
  base <- fit_sr(rec, ssb, model = "ricker", niter = 200, burnin = 100, nchains = 2)
  sb <- summary(base)
  pb <- predict(base, newdata = c(0, 1e5, 1e6))
  units <- list(c(rec = 1e5, ssb = 1e-60), c(rec = 1e-20, ssb = 1e20), c(rec = 1, ssb = 1e9))
  for (u in units) {
    label <- paste(format(u), collapse = " ")
    set.seed(5)
    far <- fit_sr(rec * u[["rec"]], ssb * u[["ssb"]], model = "ricker", niter = 200,
                  burnin = 100, nchains = 2)
    expect_equal(far$draws[[2]][, "beta"], base$draws[[2]][, "beta"] / u[["ssb"]],
                 tolerance = 1e-10, info = label)
    expect_equal(far$draws[[2]][, "alpha"], base$draws[[2]][, "alpha"] * u[["rec"]] / u[["ssb"]],
                 tolerance = 1e-10, info = label)
    sf <- summary(far)
    expect_true(all(is.finite(sf$rhat)) && all(sf$ess_bulk > 0), info = label)
    # The draws agree to rounding, and a rank-based diagnostic can move by
    # a few parts in a million when two nearly tied draws change places.
    expect_equal(sf$rhat, sb$rhat, tolerance = 1e-4, info = label)
    expect_equal(sf$ess_bulk, sb$ess_bulk, tolerance = 1e-3, info = label)
    expect_equal(sf$ess_tail, sb$ess_tail, tolerance = 1e-3, info = label)
    pf <- predict(far, newdata = c(0, 1e5, 1e6) * u[["ssb"]])
    expect_equal(pf$median, pb$median * u[["rec"]], tolerance = 1e-8, info = label)
  }
})

test_that("`fit_sp()` fits a closed season (zero catch); years must be distinct and increasing", {
  catch <- replace(sim_production$catch, 10, 0)
  set.seed(6)
  fit <- fit_sp(catch, sim_production$index, year = sim_production$year, niter = 50,
                burnin = 50, nchains = 2)
  expect_identical(fit$data$catch[10], 0)
  expect_false(anyNA(unlist(fit$draws)))
  expect_true(all(is.finite(predict(fit)$median)))
  bad <- list(
    list(quote(fit_sp(rep(0, 40), sim_production$index)),
         "fit_sp: `catch` must have at least one positive value"),
    list(quote(fit_sp(catch, sim_production$index, year = rep(2000, 40))),
         "fit_sp: `year` must increase strictly.*element 2 is 2000"),
    list(quote(fit_sp(catch, sim_production$index, year = rev(sim_production$year))),
         "fit_sp: `year` must increase strictly"),
    list(quote(fit_sp(catch, sim_production$index, year = replace(1:40, 5, 4))),
         "fit_sp: `year` must increase strictly.*; element 5 is 4, not above")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("`fit_sr()` and `fit_sp()` refuse a proposal variance of 0, which freezes the chain", {
  expect_error(fit_sr(rec, ssb, model = "segreg", propvar = 0),
               "fit_sr: `propvar\\[\"beta\"\\]` is 0: a proposal variance of 0 gives a chain")
  expect_error(fit_sr(rec, ssb, model = "qhstk", propvar = c(beta = 1, h = 0)),
               "fit_sr: `propvar\\[\"h\"\\]` is 0")
  expect_error(fit_sp(sim_production$catch, sim_production$index, propvar = c(r = 0, K = 1)),
               "fit_sp: `propvar\\[\"r\"\\]` is 0")
})

# The scale of a series is the median of its positive values, to the double
# that median() gives: its ties and the mean of the two middle values of an
# even count decide every fit's units.
test_that("a series' scale is the median of its positive values, exactly", {
  set.seed(11)
  cases <- list(
    odd = c(5, 1, 3, 2, 4),
    even = c(0.1, 0.7, 0.2, 0.30000000000000004),
    ties = c(2, 2, 2, 1, 3, 3),
    zeros = c(0, 0, 4, 0, 1, 9, 0),
    one_positive = c(0, 0, 7.25),
    close = 1 + c(1, 2, 3, 4) * .Machine$double.eps,
    wide = c(1e-60, 3e-20, 1e10, 2e60),
    random = rlnorm(101),
    random_even = c(0, rlnorm(250, 5, 3))
  )
  for (nm in names(cases)) {
    x <- cases[[nm]]
    expect_identical(Quelbrin:::check_series_scale(x, "f", "x"), stats::median(x[x > 0]),
                     info = nm)
  }
  expect_error(Quelbrin:::check_series_scale(c(1, 1, 1e80), "f", "x"),
               "f: `x` has a largest value over its median of 1e\\+80")
})

# The default priors take the median of log(rec / ssb) from compiled code:
# it must be median()'s double on any series, negative values, ties and an
# even count included, and NA where median() gives NA.
test_that("the compiled median is median()'s double on a table of series", {
  set.seed(12)
  med <- function(x) .Call(Quelbrin:::C_series_median, x)
  cases <- list(
    one = 3.5,
    odd = c(5, -1, 3, 2, 4),
    even = c(0.1, -0.7, 0.2, 0.30000000000000004),
    ties = c(2, 2, 2, 1, 3, 3),
    signed_zeros = c(-0, 0, 0, -0),
    close = 1 + c(1, 2, 3, 4) * .Machine$double.eps,
    wide = c(-1e300, -1e-300, 1e-300, 1e300),
    infinite = c(-Inf, 1, 2, Inf),
    random = rnorm(101),
    random_even = log(rlnorm(250, 5, 3) / rlnorm(250, 2, 1)),
    empty = numeric(),
    missing = c(1, NA, 3)
  )
  for (nm in names(cases)) {
    expect_identical(med(cases[[nm]]), stats::median(cases[[nm]]), info = nm)
  }
  # The defaults of the curves that use it, against the plain computation.
  d <- list(rec = sim_ricker$rec, ssb = sim_ricker$ssb)
  for (model in c("ricker", "segreg", "qhstk")) {
    expect_identical(Quelbrin:::model_def(model)$prior(d)[["alpha_meanlog"]],
                     stats::median(log(d$rec / d$ssb)), info = model)
  }
})

# A fit's prior table keeps the rows of the hyperparameters it has, as `[`
# of the data frame takes them; a table whose row names are not automatic
# goes through `[` itself.
test_that("a fit's prior table is the declaration's cut to its hyperparameters", {
  table <- Quelbrin:::model_def("sp")$prior_table
  n <- nrow(table)
  keeps <- list(all = rep(TRUE, n), last = c(rep(TRUE, n - 1L), FALSE),
                first = c(FALSE, rep(TRUE, n - 1L)), gaps = rep(c(TRUE, FALSE), length.out = n),
                one = seq_len(n) == 3L)
  named <- table
  rownames(named) <- paste0("row", seq_len(n))
  for (nm in names(keeps)) {
    prior <- stats::setNames(rep(1, sum(keeps[[nm]])), table$name[keeps[[nm]]])
    for (tab in list(table, named)) {
      def <- list(prior_table = tab)
      expect_identical(Quelbrin:::fit_prior_table(def, list(), prior),
                       tab[keeps[[nm]], , drop = FALSE], info = nm)
    }
  }
})

# fit_sp() builds its data frame directly; it must be the one data.frame()
# builds, and a column with names (from which data.frame() takes row names)
# or with dimensions goes through data.frame().
test_that("a fit's data frame is the one data.frame() builds", {
  cases <- list(
    plain = list(year = 1:5, catch = c(1, 2, 3, 4, 5), index = c(NA, 2, 3, NA, 1)),
    doubles = list(year = c(1990, 1991, 1992), catch = c(0, 1, 2), index = c(1, 1, 1)),
    named = list(year = c(a = 1, b = 2, c = 3), catch = c(1, 2, 3), index = c(3, 2, 1)),
    matrix = list(year = matrix(1:3), catch = c(1, 2, 3), index = c(3, 2, 1))
  )
  for (nm in names(cases)) {
    expect_identical(do.call(Quelbrin:::plain_frame, cases[[nm]]),
                     do.call(data.frame, cases[[nm]]), info = nm)
  }
})
