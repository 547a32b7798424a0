# The fitting functions: defaults that recover the simulated truth, the
# rescaling to the data's units, reproducibility under a seed, the choice of
# sampler entry and the tuning of the proposal variances.

sim_fit <- function(model, ...) {
  if (model == "sp") return(fit_sp(catch, index, data = sim_production, ...))
  data <- example_data(model)
  fit_sr(rec, ssb, model = model, data = data, spr0 = if (model == "bevholt") 0.02, ...)
}

sim_truth <- function(model) {
  attr(example_data(model), "truth")
}

models <- c(Quelbrin:::model_names("sr"), Quelbrin:::model_names("sp"))

test_that("`fit_sr()` and `fit_sp()` with the defaults cover the simulated parameters", {
  for (model in models) {
    for (sampler in c("adaptive", "exact")) {
      set.seed(10)
      fit <- sim_fit(model, sampler = sampler)
      tab <- summary(fit)
      truth <- sim_truth(model)
      truth <- truth[intersect(names(truth), rownames(tab))]
      for (par in names(truth)) {
        expect_true(tab[par, "2.5%"] <= truth[[par]] && truth[[par]] <= tab[par, "97.5%"],
                    info = sprintf("%s, %s: %s = %g outside [%g, %g]", model, sampler, par,
                                   truth[[par]], tab[par, "2.5%"], tab[par, "97.5%"]))
      }
      expect_true(all(tab$rhat < 1.1), info = paste(model, sampler))
    }
  }
})

test_that("the same seed gives an identical fit object, another seed a different one", {
  for (model in models) {
    for (sampler in c("adaptive", "exact")) {
      set.seed(3)
      a <- sim_fit(model, niter = 300, burnin = 100, sampler = sampler)
      set.seed(3)
      b <- sim_fit(model, niter = 300, burnin = 100, sampler = sampler)
      set.seed(4)
      c <- sim_fit(model, niter = 300, burnin = 100, sampler = sampler)
      expect_identical(a, b, info = paste(model, sampler))
      expect_false(identical(a$draws, c$draws), info = paste(model, sampler))
    }
  }
})

test_that("`sampler` selects the adaptive, exact or classic entry and the fit records it", {
  for (model in models) {
    # The entries are named after the base name the declaration gives them.
    base <- sub("Adapt$", "", Quelbrin:::model_def(model)$entry_name("adaptive"))
    want <- c(adaptive = paste0(base, "Adapt"), exact = paste0(base, "BayesExact"),
              classic = paste0(base, "Bayes"))
    for (sampler in names(want)) {
      set.seed(1)
      fit <- sim_fit(model, niter = 100, burnin = 50, nchains = 1, sampler = sampler)
      expect_identical(fit$sampler, sampler, info = model)
      expect_identical(fit$entry, want[[sampler]], info = model)
    }
    set.seed(1)
    expect_identical(sim_fit(model, niter = 100, burnin = 50, nchains = 1)$sampler, "adaptive",
                     info = model)
  }
})

# With given proposal variances there is no tuning, so the fit is exactly
# one call of the entry: replaying that call from the recorded internal
# arguments must give the same draws, mapped back to the data's units.
test_that("the final run is one call of the recorded entry with the recorded arguments", {
  set.seed(8)
  fit <- fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, spr0 = 0.02,
                propvar = c(S0 = 2e7, h = 0.003), niter = 200, burnin = 50, nchains = 2,
                sampler = "classic")
  a <- fit$args
  set.seed(8)
  direct <- call_quiet(.Call("bevholtBayes", a$rec, a$ssb, a$prior, a$init, 200L, 50L, 1L, 2L,
                             a$propvar, a$spr0, PACKAGE = "Quelbrin"))$value
  s <- fit$scale
  for (i in 1:2) {
    expect_equal(fit$draws[[i]][, "S0"], direct[[i]][, 1] * s[["ssb"]])
    expect_equal(fit$draws[[i]][, "h"], direct[[i]][, 2])
    expect_equal(fit$draws[[i]][, "a"], direct[[i]][, 3] * s[["rec"]])
    expect_equal(fit$draws[[i]][, "b"], direct[[i]][, 4] * s[["ssb"]])
  }
  expect_false(fit$tuned)
  expect_null(fit$tuning)
  expect_equal(fit$propvar, c(S0 = 2e7, h = 0.003))
  expect_equal(fit$init, c(S0 = 1600 * 0.02 * median(sim_bevholt$rec) / 1600, h = 0.7,
                           sigma2 = max(var(log(sim_bevholt$rec)), 0.05)))
})

# Multiplying stock by 2^10 and recruitment by 2^-10 leaves the internal,
# median-scaled series bit for bit the same, so the chains are the same and
# every draw must come back transformed exactly: this pins the maps of the
# priors, the starts, the proposals and the draws.
test_that("fits are equivariant under a change of units of stock and recruitment", {
  cs <- 2^10
  cr <- 2^-10
  maps <- list(
    bevholt = c(S0 = cs, h = 1, a = cr, b = cs, sigma2 = 1),
    ricker = c(alpha = cr / cs, beta = 1 / cs, sigma2 = 1),
    segreg = c(alpha = cr / cs, beta = cs, sigma2 = 1),
    qhstk = c(alpha = cr / cs, beta = cs, h = 1, sigma2 = 1)
  )
  for (model in names(maps)) {
    d <- example_data(model)
    spr0 <- if (model == "bevholt") 0.02
    # The adaptive family's mode search and adapted proposal see the priors'
    # log shifts rounded differently, so its chains agree to rounding that
    # grows a little along the chain.
    for (sampler in c("exact", "adaptive")) {
      tol <- if (sampler == "exact") 1e-10 else 1e-6
      set.seed(5)
      base <- fit_sr(d$rec, d$ssb, model = model, spr0 = spr0, niter = 300, burnin = 100,
                     sampler = sampler)
      set.seed(5)
      moved <- fit_sr(d$rec * cr, d$ssb * cs, model = model,
                      spr0 = if (!is.null(spr0)) spr0 * cs / cr,
                      niter = 300, burnin = 100, sampler = sampler)
      for (i in seq_along(base$draws)) {
        expect_equal(moved$draws[[i]], sweep(base$draws[[i]], 2L, maps[[model]], "*"),
                     tolerance = tol, info = paste(model, sampler))
      }
    }
  }
  d <- sim_production
  for (sampler in c("exact", "adaptive")) {
    tol <- if (sampler == "exact") 1e-10 else 1e-6
    set.seed(6)
    base <- fit_sp(d$catch, d$index, niter = 200, burnin = 100, thin = 2, sampler = sampler)
    set.seed(6)
    moved <- fit_sp(d$catch * cs, d$index * cr, niter = 200, burnin = 100, thin = 2,
                    sampler = sampler)
    expect_equal(moved$draws[[1]], sweep(base$draws[[1]], 2L, c(cr, 1, cs, 1), "*"),
                 tolerance = tol, info = sampler)
    expect_equal(fit_biomass(moved, by_chain = TRUE)[[1]],
                 fit_biomass(base, by_chain = TRUE)[[1]] * cs, tolerance = tol, info = sampler)
  }
})

test_that("`fit_sr()` reads vectors, column names and expressions on `data` alike", {
  d <- sim_ricker
  fits <- list(
    vectors = function() fit_sr(d$rec, d$ssb, model = "ricker", niter = 100, burnin = 10),
    columns = function() fit_sr(rec, ssb, model = "ricker", data = d, niter = 100, burnin = 10),
    names = function() fit_sr("rec", "ssb", model = "ricker", data = d, niter = 100, burnin = 10),
    expressions = function() fit_sr(rec * 1, ssb, model = "ricker", data = d, niter = 100,
                                    burnin = 10)
  )
  draws <- lapply(fits, function(f) {
    set.seed(2)
    f()$draws
  })
  for (way in names(draws)[-1]) expect_identical(draws[[way]], draws$vectors, info = way)
})

test_that("`fit_sp()` aligns an index with leading missing values to the last years", {
  set.seed(1)
  fit <- fit_sp(catch, index, data = sim_production, year = year, niter = 100, burnin = 50,
                thin = 1)
  expect_identical(fit$m, 35L)
  expect_identical(fit$n, 40L)
  expect_identical(fit$args$index, sim_production$index[6:40] / fit$scale[["index"]])
  expect_identical(colnames(fit_biomass(fit)), as.character(sim_production$year))
  set.seed(1)
  short <- fit_sp(sim_production$catch, sim_production$index[6:40], niter = 100, burnin = 50,
                  thin = 1)
  expect_identical(short$draws, fit$draws)
})

test_that("given priors and starts replace the defaults and are recorded", {
  set.seed(1)
  fit <- fit_sr(rec, ssb, model = "qhstk", data = sim_qhstk, niter = 100, burnin = 10,
                prior = list(h_shape1 = 2, beta_varlog = 0.5), init = c(h = 0.3),
                propvar = c(beta = 1e4, h = 0.01), sampler = "exact")
  expect_identical(fit$prior[c("h_shape1", "h_shape2", "beta_varlog")],
                   c(h_shape1 = 2, h_shape2 = 1, beta_varlog = 0.5))
  expect_equal(fit$init[["h"]], 0.3)
  expect_equal(fit$args$prior[5], log(median(sim_qhstk$ssb)) - log(fit$scale[["ssb"]]))
  expect_equal(fit$args$init[3], 0.3)
})

test_that("`quiet` decides whether the sampler's acceptance lines reach the console", {
  set.seed(1)
  expect_silent(fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 50, burnin = 10,
                       sampler = "exact"))
  set.seed(1)
  out <- capture.output(fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg,
                                      niter = 50, burnin = 10, quiet = FALSE,
                                      sampler = "exact"))
  expect_length(grep("Acceptance probability for \\(beta\\)", out), 3L)
  expect_equal(unname(acceptance(fit)), as.numeric(sub(".*= ", "", out)), tolerance = 1e-6)
  # The adaptive family prints nothing from its entries; quiet = FALSE
  # reports each round.
  set.seed(1)
  expect_silent(fit_sr(rec, ssb, model = "segreg", data = sim_segreg))
  set.seed(1)
  out <- capture.output(fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg,
                                      quiet = FALSE))
  expect_match(out, "^segregAdapt: round [0-9]+, [0-9]+ draws per chain: largest R-hat ")
})

test_that("the tuned acceptance lands in the band on the published series", {
  tigers <- read_shared("tigers.csv")
  sardines <- read_shared("sr_SardinesPacific.csv")
  schaef <- read_shared("schaef.csv")
  series <- list(tigers = list(rec = tigers$Recruit, ssb = tigers$Spawn),
                 sardines = list(rec = sardines$rec, ssb = sardines$ssb))
  for (name in names(series)) {
    for (model in sr_models) {
      set.seed(21)
      fit <- fit_sr(series[[name]]$rec, series[[name]]$ssb, model = model,
                    spr0 = if (model == "bevholt") 1, sampler = "exact")
      acc <- acceptance(fit)
      expect_true(all(acc >= 0.2 & acc <= 0.45),
                  info = sprintf("%s, %s: %s", name, model, paste(round(acc, 3), collapse = " ")))
    }
  }
  set.seed(21)
  fit <- fit_sp(catch, cpue, data = schaef, year = year, sampler = "exact")
  acc <- acceptance(fit)
  expect_true(all(acc >= 0.2 & acc <= 0.45), info = paste(round(acc, 3), collapse = " "))
})

test_that("tuning that cannot reach the band warns and keeps the nearest variances", {
  set.seed(1)
  expect_warning(
    fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 50, burnin = 10,
                  tune = tune_control(max_pilots = 1, pilot_iter = 20, tolerance = 0.001),
                  sampler = "exact"),
    "fit_sr: the proposal tuning did not reach an acceptance"
  )
  expect_identical(nrow(fit$tuning), 1L)
  expect_equal(fit$propvar[["beta"]], fit$tuning$beta[1])
})

test_that("`fit_sr()` tuning warning states the stopping rule and what missed it", {
  # A band so wide that every pilot lands in it: with one pilot there is no
  # second to confirm it, so the rule (two in a row) fails although the
  # nearest pilot lay inside the band, and the warning must say that.
  set.seed(1)
  expect_warning(
    fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 20, burnin = 10,
                  sampler = "exact", tune = tune_control(target = 0.5, tolerance = 0.49, max_pilots = 1)),
    paste("did not reach an acceptance within 0.49 of 0.5 in two pilot runs in a row",
          ".*in 1 pilot runs; the nearest single pilot gave [0-9.]+, inside the band but not",
          "followed by a second pilot there"))
  w <- tryCatch({
    set.seed(1)
    fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 20, burnin = 10,
           sampler = "exact", tune = tune_control(target = 0.5, tolerance = 0.49, max_pilots = 1))
  }, warning = conditionMessage)
  expect_match(w, sprintf("nearest single pilot gave %.3f,", fit$tuning$acceptance[1]),
               fixed = TRUE)
  # A pilot outside the band gets no such clause.
  set.seed(1)
  w <- tryCatch(fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 20, burnin = 10,
                       sampler = "exact", tune = tune_control(max_pilots = 1, pilot_iter = 20, tolerance = 0.001)),
                warning = conditionMessage)
  expect_no_match(w, "inside the band")
})

test_that("`fit_sr()` sampler errors name what the user can change", {
  # A step for h far wider than its support (0.2, 1): no proposal lands
  # inside, and the user gave propvar, so the advice is about propvar.
  set.seed(1)
  expect_error(fit_sr(sim_bevholt$rec, sim_bevholt$ssb, model = "bevholt", spr0 = 0.02,
                      niter = 5, burnin = 0, nchains = 1, sampler = "exact",
                      propvar = c(S0 = 1, h = 1e12)),
               paste0("^fit_sr: the sampler stopped: check that `propvar` \\(variances in the ",
                      "data's units\\) suits.*no proposal for \\(S0, h\\) reached the support"))
  # When the tuning chose the variances, the user never gave propvar, and
  # the error says so and points at init, prior and the data.
  failing <- function(entry, args, init, propvar, ctl, echo) {
    stop("bevholtBayesExact: chain 1, iteration 3: no proposal for (S0, h) reached the ",
         "support S0 > 0, 0.2 < h < 1 in 1000000 attempts from S0 = 1, h = 0.5; check that ",
         "`propvar` suits the scale of the parameters and that `init` lies inside the support")
  }
  msg <- tryCatch(run_sampler(failing, NULL, NULL, NULL, NULL, list(), "fit_sr", tuned = TRUE),
                  error = conditionMessage)
  expect_match(msg, "^fit_sr: the sampler stopped: the proposal variances were chosen by the ")
  expect_match(msg, "check that `init` and `prior` suit the data", fixed = TRUE)
  expect_match(msg, "no proposal for (S0, h) reached the support", fixed = TRUE)
  expect_no_match(msg, "check that `propvar` suits", fixed = TRUE)
  # A start far outside the data's scale is refused before any tuning.
  expect_error(fit_sr(sim_bevholt$rec, sim_bevholt$ssb, model = "bevholt", spr0 = 0.02,
                      init = c(S0 = 1e300)),
               "fit_sr: `init\\[\"S0\"\\]` is 1e\\+300")
})

# The production model's default start is a grid search over r and K; a fit
# given every start must not run it, and must keep the starts it was given.
test_that("the start grid runs only for the starts the user has not given", {
  ns <- asNamespace("Quelbrin")
  original <- get("sp_grid_start", envir = ns)
  calls <- 0L
  counting <- function(...) {
    calls <<- calls + 1L
    original(...)
  }
  unlockBinding("sp_grid_start", ns)
  assign("sp_grid_start", counting, envir = ns)
  on.exit({
    assign("sp_grid_start", original, envir = ns)
    lockBinding("sp_grid_start", ns)
  }, add = TRUE)
  full <- c(r = 0.4, K = 3 * max(sim_production$catch), sigma2 = 0.1)
  cases <- list(
    list(init = NULL, dep0 = 1, grid = 1L),
    list(init = full[c("r", "K")], dep0 = 1, grid = 1L),
    list(init = full, dep0 = 1, grid = 0L),
    list(init = as.list(full), dep0 = 1, grid = 0L),
    list(init = full, dep0 = NA, grid = 1L),
    list(init = c(full, dep0 = 0.8), dep0 = NA, grid = 0L)
  )
  for (case in cases) {
    calls <- 0L
    set.seed(7)
    fit <- fit_sp(catch, index, data = sim_production, init = case$init, dep0 = case$dep0,
                  niter = 30, burnin = 30, nchains = 1)
    info <- paste(c(names(case$init), case$dep0), collapse = " ")
    expect_identical(calls, case$grid, info = info)
    if (length(case$init)) {
      expect_equal(fit$init[names(case$init)], unlist(case$init), info = info)
    }
  }
})
