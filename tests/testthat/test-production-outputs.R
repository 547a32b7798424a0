# The outputs of a production fit: the biomass recomputed from the draws,
# an estimated starting depletion, missing survey years, the lack-of-fit
# check and constant-catch projections that run into the floor.

light <- Sys.getenv("QUELBRIN_SANITIZER_RUN") == "true"
ns <- asNamespace("Quelbrin")

short_sp <- function(..., dep0 = 1, sampler = "adaptive") {
  fit_sp(catch, index, data = sim_production, year = year, dep0 = dep0, sampler = sampler,
         niter = 300, burnin = 300, nchains = 2, ...)
}

# Runs `code` with the package's function `name` replaced by `value`.
with_binding <- function(name, value, code) {
  old <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, value, envir = ns)
  on.exit({
    assign(name, old, envir = ns)
    lockBinding(name, ns)
  })
  code
}

# Every output of a fit that reads the biomass, with what the projection
# copies of the fit itself left out.
sp_outputs <- function(fit) {
  pr <- project(fit, years = 4, catch = c(3000, 20000), harvest = 0.1, ndraws = 200)
  pr$fit <- NULL
  list(predict = lapply(c("management", "biomass", "index"), function(type) {
         predict(fit, type = type, ndraws = 250)
       }),
       status = status(fit, ndraws = 300), project = pr,
       summary = summary(fit, biomass = TRUE),
       draws = posterior::as_draws_df(fit, biomass = TRUE),
       mcmc = as.mcmc.list(fit, biomass = TRUE),
       observations = ns$fit_observations(fit, stock = TRUE, ndraws = 300), log_lik = log_lik(fit))
}

test_that("every output reads the recomputed biomass exactly as the stored one", {
  cases <- list(fixed = function() short_sp(), estimated = function() short_sp(dep0 = NULL),
                exact = function() short_sp(sampler = "exact"))
  for (nm in names(cases)) {
    set.seed(12)
    lean <- cases[[nm]]()
    set.seed(12)
    stored <- with_binding("sp_keep_biomass", function() TRUE, cases[[nm]]())
    expect_null(lean$biomass)
    expect_false(is.null(stored$biomass))
    expect_identical(lean$draws, stored$draws, info = nm)
    expect_identical(fit_biomass(lean, by_chain = TRUE), stored$biomass, info = nm)
    expect_identical(sp_outputs(lean), sp_outputs(stored), info = nm)
    # An update appends to what the fit holds, stored or not.
    if (nm == "fixed") {
      expect_identical(fit_biomass(update(lean, niter = 50), by_chain = TRUE),
                       update(stored, niter = 50)$biomass)
    }
    # And each trajectory is the model's recursion, written out in R.
    pooled <- do.call(rbind, lean$draws)
    bio <- fit_biomass(lean)
    for (i in c(1, 77, nrow(pooled))) {
      dep0 <- if (nm == "estimated") pooled[i, "dep0"] else 1
      want <- pooled[i, "K"] * production_path(pooled[i, "r"], pooled[i, "K"], 2, dep0,
                                               sim_production$catch)
      expect_equal(unname(bio[i, ]), want, tolerance = 1e-10, info = paste(nm, i))
    }
  }
})

test_that("with dep0 estimated every output starts each draw from its own dep0", {
  set.seed(4)
  fit <- fit_sp(catch, index, data = sim_production, year = year, dep0 = NULL, niter = 300,
                burnin = 300, nchains = 2)
  draws <- ns$pooled_draws(fit$draws, 200)
  # The fitted index q A_t of each draw, from the recursion in R.
  observed <- !is.na(sim_production$index)
  fitted <- t(vapply(seq_len(nrow(draws)), function(i) {
    B <- production_path(draws[i, "r"], draws[i, "K"], 2, draws[i, "dep0"],
                         sim_production$catch)
    draws[i, "q"] * B[observed]
  }, numeric(sum(observed))))
  idx <- predict(fit, type = "index", ndraws = 200)
  expect_equal(idx$median, unname(apply(fitted, 2, median)), tolerance = 1e-10)
  expect_true(all(is.finite(as.matrix(idx[-1]))))
  res <- residuals(fit)
  expect_true(all(is.finite(res)))
  expect_true(all(is.finite(log_lik(fit))))
  expect_true(is.finite(suppressWarnings(loo(fit))$estimates["elpd_loo", "Estimate"]))
  st <- status(fit)
  expect_true(all(is.finite(st$table$B)))
  pr <- project(fit, years = 3, catch = 2000, ndraws = 100)
  expect_true(all(is.finite(pr$biomass[[1]])))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (type in c("fit", "trace", "residuals", "qq", "acf", "ppc", "prior", "status", "kobe")) {
    expect_no_error(plot(fit, type = type), message = type)
  }
  skip_if(light, "refits")
  rt <- retro(fit, peels = 2)
  expect_true(all(is.finite(rt$rho)))
})

test_that("a missing survey year drops out of every output and nothing else does", {
  idx <- sim_production$index
  idx[c(15, 30)] <- NA
  set.seed(5)
  fit <- fit_sp(sim_production$catch, idx, year = sim_production$year, niter = 300,
                burnin = 300, nchains = 2)
  expect_identical(fit$m, 35L)
  expect_output(print(fit), "index for the last 35 \\(2 missing\\)")
  years <- sim_production$year[!is.na(idx)]
  expect_identical(predict(fit, type = "index")$year, years)
  expect_identical(names(residuals(fit)), as.character(years))
  expect_identical(colnames(log_lik(fit)), as.character(years))
  expect_identical(nrow(predict(fit, type = "biomass")), 40L)
  expect_identical(dim(suppressWarnings(loo(fit))$pointwise)[1], 33L)
  # The scale and the default prior of q come from the years present.
  expect_identical(fit$scale[["index"]], median(idx, na.rm = TRUE))
  expect_identical(fit$prior[["q_meanlog"]], log(median(idx, na.rm = TRUE)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (type in c("fit", "residuals", "qq", "acf", "ppc")) {
    expect_no_error(plot(fit, type = type), message = type)
  }

  errors <- list(
    list(catch = replace(sim_production$catch, 8, NA), index = idx,
         msg = "^fit_sp: `catch` must not contain missing values; element 8"),
    list(catch = sim_production$catch, index = c(rep(NA, 37), 1, NA, 2),
         msg = "^fit_sp: `index` must hold at least 3 values present \\(not NA\\), not 2"),
    list(catch = sim_production$catch, index = replace(idx, 20, -1),
         msg = "^fit_sp: `index` must be positive")
  )
  for (e in errors) expect_error(fit_sp(e$catch, e$index, niter = 10), e$msg, info = e$msg)
})

test_that("the lack-of-fit statistics agree with a brute-force and a least-squares computation", {
  # The runs test's mean and variance are those of the number of runs over
  # every arrangement of n1 positive and n2 negative signs.
  for (n in list(c(4, 3), c(5, 5), c(2, 7))) {
    pos <- utils::combn(sum(n), n[1])
    runs <- apply(pos, 2, function(p) {
      s <- rep(-1, sum(n))
      s[p] <- 1
      length(rle(s)$lengths)
    })
    x <- c(rep(1, n[1]), rep(-1, n[2]))
    got <- ns$runs_test(x)
    expect_equal(got$mean, mean(runs), info = toString(n))
    expect_equal(got$sd^2, mean((runs - mean(runs))^2), info = toString(n))
    expect_identical(got$runs, 2L)
  }
  set.seed(3)
  t <- 1:25
  for (slope in c(0, 0.02)) {
    x <- slope * t + rnorm(25, 0, 0.1)
    got <- ns$residual_trend(t, x)
    ref <- summary(stats::lm(x ~ t))$coefficients["t", ]
    expect_equal(c(got$slope, got$t, got$p.value), unname(ref[c(1, 3, 4)]), tolerance = 1e-10)
  }
})

# An abalone-like stock: fished lightly from a depleted start, so that the
# index rises from 1.0 to about 2.5. With dep0 fixed at 1 the fit converges
# to a flat index; the check must say so and point to dep0.
rising_series <- function() {
  catch <- rep(20, 25)
  B <- production_path(0.3, 1000, 2, 0.35, catch)
  set.seed(21)
  list(catch = catch, index = B / B[1] * exp(rnorm(25, 0, 0.05)))
}

test_that("a fit that misses a rising index warns and names dep0", {
  skip_if(light, "default-length fits")
  d <- rising_series()
  set.seed(1)
  expect_warning(bad <- fit_sp(d$catch, d$index, year = 1991:2015),
                 paste0("^fit_sp: lack of fit: the index residuals trend .*",
                        "estimate `dep0` with `dep0 = NULL`"))
  expect_false(bad$fit_check$passed)
  expect_output(print(bad), "fit check:  runs test p = .*LACK OF FIT")
  # The check's statistics, from residuals recomputed in R on the same draws.
  draws <- ns$pooled_draws(bad$draws, 400)
  res <- apply(vapply(seq_len(nrow(draws)), function(i) {
    log(d$index) - log(draws[i, "q"] * production_path(draws[i, "r"], draws[i, "K"], 2, 1,
                                                        d$catch))
  }, numeric(25)), 1, median)
  ref <- summary(stats::lm(res ~ I(1991:2015)))$coefficients[2, 4]
  expect_equal(bad$fit_check$trend$p.value, ref, tolerance = 1e-6)
  expect_identical(bad$fit_check$runs$runs, length(rle(sign(res))$lengths))

  set.seed(1)
  expect_no_warning(good <- fit_sp(d$catch, d$index, year = 1991:2015, dep0 = NULL))
  expect_true(good$fit_check$passed)
  expect_output(print(good), "no lack of fit")
  # Least squares over (r, K, dep0), with log q profiled out.
  ls <- stats::optim(c(log(0.3), log(1000), stats::qlogis(0.4)), function(p) {
    res <- log(d$index) - log(production_path(exp(p[1]), exp(p[2]), 2, stats::plogis(p[3]),
                                              d$catch))
    sum((res - mean(res))^2)
  }, control = list(reltol = 1e-12, maxit = 5000))
  msy_ls <- exp(ls$par[1] + ls$par[2]) / 4
  msy <- function(f) predict(f)["MSY", ]
  expect_gt(msy_ls, msy(good)$lower)
  expect_lt(msy_ls, msy(good)$upper)
  expect_gt(msy(bad)$median / msy_ls, 2)
})

test_that("a constant catch takes no more than the stock can give, and says when", {
  set.seed(6)
  fit <- short_sp()
  msy <- predict(fit)["MSY", "median"]
  pr <- project(fit, years = 15, catch = 1.5 * msy, harvest = 0.07070997, ndraws = 400)
  expect_identical(pr$scenarios$scenario, c(sprintf("catch = %s", signif(1.5 * msy, 3)),
                                            "harvest = 0.0707"))
  taken <- pr$catch[[1]]
  asked <- pr$catch_asked[[1]]
  B <- pr$biomass[[1]]
  expect_true(all(asked == 1.5 * msy))
  expect_true(any(taken < asked))
  expect_true(all(taken <= asked))
  # Each draw, with the cap written out in R: the biomass and its
  # production, less the floor of 0.01 K.
  pooled <- ns$sp_pooled(fit, 400)
  for (i in c(1, 150, 400)) {
    r <- pooled$draws[[i, "r"]]
    K <- pooled$draws[[i, "K"]]
    b <- production_path(r, K, 2, pooled$biomass[i, 40] / K, c(fit$data$catch[40], 0))[2]
    for (t in 1:15) {
      expect_equal(B[[i, t]], K * b, tolerance = 1e-12)
      room <- K * (production_path(r, K, 2, b, c(0, 0))[2] - 0.01)
      want <- min(1.5 * msy, max(room, 0))
      expect_equal(taken[[i, t]], want, tolerance = 1e-12)
      b <- if (want < 1.5 * msy) 0.01 else production_path(r, K, 2, b, c(want, 0))[2]
    }
  }
  expect_equal(pr$harvest[[1]], taken / B)
  risk <- pr$risk[pr$risk$scenario == pr$scenarios$scenario[1], ]
  expect_equal(risk$`P(collapse)`, unname(colMeans(taken < asked)))
  expect_equal(risk$`P(F > F_MSY)`, unname(colMeans(taken / B > pr$reference[, "F_MSY"])))
  expect_true(all(pr$risk$`P(collapse)`[pr$risk$scenario == "harvest = 0.0707"] == 0))
  # The stock never goes below the floor, and a harvest rate of F never
  # above what the floor leaves: at most 1 + r.
  expect_true(all(B >= 0.01 * pooled$draws[, "K"] * (1 - 1e-12)))
  expect_true(all(pr$harvest[[1]] <= 1 + pooled$draws[, "r"]))
})

test_that("the small print of the outputs reads right", {
  set.seed(2)
  fit <- short_sp()
  # A subset of a summary keeps its header.
  s <- summary(fit)
  expect_output(print(s[c("r", "K"), ]),
                "^Posterior summary: generalised surplus-production model \\(adaptive sampler\\)")
  expect_output(print(s[, 1:3]), "\\(adaptive sampler\\)")
  # The residual plot's right panel is titled by what is on its x axis.
  orig <- ns$plot_with
  titles_of <- function(x) {
    titles <- character()
    with_binding("plot_with", function(base, dots, ...) {
      titles <<- c(titles, base$main)
      orig(base, dots, ...)
    }, plot(x, type = "residuals"))
    titles
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(titles_of(fit)[2], "Residuals by biomass")
  set.seed(1)
  sr <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 200, burnin = 100)
  expect_identical(titles_of(sr)[2], "Residuals by stock")
})

test_that("retro names the peel in each refit's warning", {
  skip_if(light, "refits")
  set.seed(3)
  fit <- suppressWarnings(fit_sp(catch, index, data = sim_production, year = year,
                                 nchains = 2, control = adapt_control(first = 100,
                                                                      max_draws = 100)))
  warnings <- character()
  rt <- withCallingHandlers(retro(fit, peels = 2), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  budget <- grep("not converged", warnings, value = TRUE)
  expect_length(budget, 2)
  expect_match(budget[1], "^retro: peel 1 \\(data to 2019\\): the chains have not converged")
  expect_match(budget[2], "^retro: peel 2 \\(data to 2018\\): ")
})
