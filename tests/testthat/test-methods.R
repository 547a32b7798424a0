# The methods of a fit: print, summary, coef, acceptance, as.mcmc.list, plot
# and predict, on every model. The fits are short; what is checked is that
# each method reports what the draws say.

short_fit <- function(model, seed = 1) {
  set.seed(seed)
  if (model == "sp") {
    return(fit_sp(catch, index, data = sim_production, year = year, niter = 200,
                  burnin = 200, thin = 2, nchains = 2))
  }
  data <- example_data(model)
  fit_sr(rec, ssb, model = model, data = data, spr0 = sr_spr0(model),
         niter = 200, burnin = 100, nchains = 2)
}

fits <- lapply(c(sr_models, sp = "sp"), short_fit)

test_that("print shows the model, data size, chains, acceptance and a posterior table", {
  for (model in names(fits)) {
    fit <- fits[[model]]
    out <- capture.output(res <- print(fit))
    expect_identical(res, fit)
    text <- paste(out, collapse = "\n")
    expect_match(text, fit$title, fixed = TRUE, info = model)
    expect_match(text, "2 x 200 draws kept", fixed = TRUE, info = model)
    expect_match(text, paste(formatC(fit$acceptance, format = "f", digits = 3), collapse = " "),
                 fixed = TRUE, info = model)
    expect_match(text, if (model == "sp") "40 years of catch, index for the last 35" else
      "30 pairs of stock and recruitment", fixed = TRUE, info = model)
    for (par in colnames(fit$draws[[1]])) {
      expect_true(any(grepl(paste0("^", par, " "), out)), info = paste(model, par))
    }
  }
})

# R-hat and the ESS are those of the posterior package, computed on the
# iterations x chains matrix of each parameter, which is built here from the
# chains directly.
test_that("summary takes its quantiles from the pooled draws and its diagnostics from posterior", {
  by_chain <- function(fit, j, what = "draws") {
    chains <- if (what == "biomass") fit_biomass(fit, by_chain = TRUE) else fit[[what]]
    sapply(chains, function(d) d[, j])
  }
  for (model in names(fits)) {
    fit <- fits[[model]]
    tab <- summary(fit)
    pooled <- do.call(rbind, fit$draws)
    expect_identical(rownames(tab), colnames(fit$draws[[1]]), info = model)
    expect_equal(tab$mean, unname(colMeans(pooled)), info = model)
    expect_equal(tab$sd, unname(apply(pooled, 2, sd)), info = model)
    expect_equal(tab[["50%"]], unname(apply(pooled, 2, quantile, 0.5)), info = model)
    expect_equal(tab[["97.5%"]], unname(apply(pooled, 2, quantile, 0.975)), info = model)
    for (j in rownames(tab)) {
      x <- by_chain(fit, j)
      # summary() centres and scales each column first (posterior's test for
      # a constant column is absolute); the rank-based diagnostics are the
      # same up to ties that rounding makes or breaks.
      expect_equal(unlist(tab[j, c("rhat", "ess_bulk", "ess_tail")]),
                   c(rhat = posterior::rhat(x), ess_bulk = posterior::ess_bulk(x),
                     ess_tail = posterior::ess_tail(x)), tolerance = 1e-4,
                   info = paste(model, j))
    }
    expect_output(print(tab), "Posterior summary")
    expect_equal(coef(fit), apply(pooled, 2, median), info = model)
    expect_identical(acceptance(fit), fit$acceptance)
  }
  set.seed(1)
  one <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 100, burnin = 10,
                nchains = 1)
  expect_equal(summary(one)["beta", "rhat"], posterior::rhat(one$draws[[1]][, "beta"]),
               tolerance = 1e-4)
  bio <- summary(fits$sp, biomass = TRUE)
  expect_identical(nrow(bio), 4L + 40L)
  expect_identical(rownames(bio)[5], "B[1981]")
  x <- by_chain(fits$sp, "1990", "biomass")
  expect_equal(bio["B[1990]", "rhat"], posterior::rhat(x), tolerance = 1e-4)
  expect_equal(bio["B[1990]", "ess_tail"], posterior::ess_tail(x), tolerance = 1e-4)
  expect_equal(bio["B[1990]", "2.5%"], quantile(c(x), 0.025, names = FALSE))
})

test_that("as.mcmc.list labels the kept iterations and feeds coda", {
  fit <- fits$sp
  chains <- as.mcmc.list(fit)
  expect_s3_class(chains, "mcmc.list")
  expect_identical(coda::nchain(chains), 2L)
  # burn-in 200 and thin 2: the first kept iteration is the 201st
  expect_equal(coda::mcpar(chains[[1]]), c(201, 201 + 2 * 199, 2))
  expect_identical(unclass(chains[[2]])[, "K"], fit$draws[[2]][, "K"])
  expect_identical(coda::nvar(as.mcmc.list(fit, biomass = TRUE)), 44L)
  expect_error(acceptance(list()), "acceptance: `fit` must be a fit from fit_sr")
})

test_that("plot draws the fit and the traces of every model to a PNG", {
  for (model in names(fits)) {
    for (type in c("fit", "trace")) {
      file <- tempfile(fileext = ".png")
      grDevices::png(file, width = 600, height = 600)
      res <- plot(fits[[model]], type = type)
      grDevices::dev.off()
      expect_identical(res, fits[[model]])
      expect_gt(file.size(file), 1000)
      unlink(file)
    }
  }
  expect_error(plot(fits$ricker, type = "kobe"), "plot: `type` must be one of")
})

# The curves come from the compiled functions; here they are checked against
# the formulas written out, draw by draw.
test_that("predict evaluates each stock-recruitment curve at new stock values", {
  curves <- sr_curve_r
  for (model in names(curves)) {
    fit <- fits[[model]]
    S <- quantile(fit$data$ssb, c(0.1, 0.5, 0.9), names = FALSE)
    pred <- predict(fit, newdata = data.frame(ssb = S))
    pooled <- do.call(rbind, fit$draws)
    want <- sapply(S, function(s) quantile(curves[[model]](pooled, s), c(0.5, 0.025, 0.975),
                                           names = FALSE))
    expect_equal(pred$ssb, S)
    expect_equal(rbind(pred$median, pred$lower, pred$upper), want, tolerance = 1e-8,
                 info = model)
    set.seed(1)
    new_obs <- predict(fit, newdata = S, type = "recruitment")
    expect_true(all(new_obs$upper - new_obs$lower > pred$upper - pred$lower), info = model)
  }
  expect_identical(nrow(predict(fits$ricker)), 30L)
  expect_identical(nrow(predict(fits$ricker, ndraws = 10)), 30L)
  expect_error(predict(fits$ricker, newdata = c(1, -1)), "predict: `newdata` must hold finite")
  expect_error(predict(fits$ricker, newdata = data.frame(s = 1)), "column `ssb`")
})

test_that("predict gives the management quantities of the production model", {
  fit <- fits$sp
  mq <- predict(fit)
  expect_identical(rownames(mq), c("MSY", "B_MSY", "F_MSY", "B/K", "B/B_MSY"))
  pooled <- do.call(rbind, fit$draws)
  final <- fit_biomass(fit)[, 40] / pooled[, "K"]
  # Schaefer: MSY = rK/4, B_MSY = K/2, F_MSY = r/2
  want <- cbind(pooled[, "r"] * pooled[, "K"] / 4, pooled[, "K"] / 2, pooled[, "r"] / 2, final,
                2 * final)
  expect_equal(mq$median, unname(apply(want, 2, median)))
  expect_equal(mq$lower, unname(apply(want, 2, quantile, 0.025)))
  expect_true(all(mq$lower <= mq$median & mq$median <= mq$upper))

  bio <- predict(fit, type = "biomass")
  expect_identical(bio$year, sim_production$year)
  expect_equal(bio$median[1], median(fit_biomass(fit)[, 1]))
  idx <- predict(fit, type = "index", ndraws = 50)
  expect_identical(idx$year, sim_production$year[6:40])
  expect_identical(idx$observed, sim_production$index[6:40])
  # the fitted index follows the observed one: the truth has sd 0.15 on the log scale
  expect_lt(sd(log(idx$observed / idx$median)), 0.3)
})
