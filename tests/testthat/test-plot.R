# The plot methods: every type on every model, the caller's graphical
# parameters, log axes, and the statistics the diagnostics show.

plot_fits <- local({
  set.seed(1)
  sr <- lapply(sr_models,
               function(model) {
                 data <- get(paste0("sim_", model), envir = asNamespace("Quelbrin"))
                 fit_sr(rec, ssb, model = model, data = data,
                        spr0 = sr_spr0(model), niter = 200, burnin = 100,
                        nchains = 2)
               })
  c(sr, list(sp = fit_sp(catch, index, data = sim_production, year = year, niter = 200,
                         burnin = 200, nchains = 2)))
})

with_null_device <- function(code) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  force(code)
}

test_that("every plot type draws on every model without error or warning", {
  sr_types <- c("fit", "trace", "residuals", "qq", "acf", "ppc", "prior")
  for (model in names(plot_fits)) {
    fit <- plot_fits[[model]]
    types <- if (model == "sp") c(sr_types, "status", "kobe") else sr_types
    for (type in types) {
      with_null_device(expect_no_warning(expect_identical(plot(fit, type = type), fit),
                                         message = paste(model, type)))
    }
    with_null_device(expect_no_warning(plot(fit, predictive = TRUE)))
  }
  expect_error(plot(plot_fits$sp, type = "curve"), "plot: `type` must be one of")
  expect_error(plot(plot_fits$sp, predictive = NA), "plot: `predictive` must be TRUE or FALSE")
  expect_error(plot(plot_fits$ricker, ndraws = 0), "plot: `ndraws` must be a whole number")
})

test_that("graphical parameters replace the defaults of every plot", {
  args <- list(main = "My stock", xlab = "x axis", ylab = "y axis", xlim = c(1, 2),
               ylim = c(3, 4))
  for (model in c("ricker", "sp")) {
    fit <- plot_fits[[model]]
    types <- c("fit", "trace", "residuals", "ppc", "prior",
               if (model == "sp") c("status", "kobe"))
    for (type in types) {
      with_null_device({
        expect_no_warning(do.call(plot, c(list(fit, type = type), args)),
                          message = paste(model, type))
        # The last panel drawn carries the given limits (4 % wider, as usual,
        # except on the Kobe plot, whose quadrants fill the axes exactly).
        usr <- graphics::par("usr")
        widen <- if (type == "kobe") 0 else 0.04
        expect_equal(usr, c(1 - widen, 2 + widen, 3 - widen, 4 + widen), tolerance = 1e-6,
                     info = paste(model, type))
      })
    }
  }
  with_null_device(expect_no_warning(plot(plot_fits$ricker, type = "qq", main = "QQ")))
  with_null_device(expect_no_warning(plot(plot_fits$ricker, type = "acf", main = "ACF")))
})

test_that("log axes start at the data, not near zero", {
  fit <- plot_fits$ricker
  with_null_device({
    expect_no_warning(plot(fit, log = "xy", predictive = TRUE))
    usr <- 10^graphics::par("usr")
    expect_gt(usr[1], min(sim_ricker$ssb) / 3)
    expect_gt(usr[3], min(sim_ricker$rec) / 10)
    expect_lt(usr[2], max(sim_ricker$ssb) * 2)
  })
  with_null_device({
    expect_no_warning(plot(plot_fits$sp, log = "y"))
    usr <- 10^graphics::par("usr")
    expect_gt(usr[3], min(sim_production$index, na.rm = TRUE) / 10)
  })
})

# The runs test against the null distribution of the number of runs found by
# enumerating every arrangement of the signs.
test_that("the runs test uses the mean and variance of the number of runs", {
  runs_of <- function(s) 1 + sum(s[-1] != s[-length(s)])
  for (signs in list(c(1, 1, 1, -1, -1, -1, 1, 1, -1, -1), c(1, -1, 1, -1, 1, -1, 1, 1),
                     c(-1, -1, 1, 1, 1, 1, 1, -1, -1))) {
    N <- length(signs)
    n1 <- sum(signs > 0)
    pos <- combn(N, n1)
    all_runs <- apply(pos, 2, function(p) {
      s <- rep(-1, N)
      s[p] <- 1
      runs_of(s)
    })
    res <- Quelbrin:::runs_test(signs * seq_len(N))
    null_sd <- sqrt(mean((all_runs - mean(all_runs))^2))
    expect_equal(res$runs, runs_of(signs))
    expect_equal(res$mean, mean(all_runs))
    expect_equal(res$sd, null_sd)
    expect_equal(res$p.value, pnorm((runs_of(signs) - mean(all_runs)) / null_sd))
  }
  # Zeros are left out; one sign only gives no test.
  expect_equal(Quelbrin:::runs_test(c(1, 0, 2, -1))$runs, 2)
  expect_true(is.na(Quelbrin:::runs_test(c(1, 2, 3))$p.value))
})

test_that("the prior densities drawn are proper densities on their supports", {
  for (model in names(plot_fits)) {
    fit <- plot_fits[[model]]
    dens <- Quelbrin:::prior_densities(fit)
    expected <- switch(model, bevholt = c("S0", "h", "sigma2"),
                       ricker = c("alpha", "beta", "sigma2"),
                       segreg = c("alpha", "beta", "sigma2"),
                       qhstk = c("alpha", "beta", "h", "sigma2"),
                       sp = c("q", "r", "K", "sigma2"))
    expect_setequal(names(dens), expected)
    pr <- fit$prior
    for (v in setdiff(names(dens), "sigma2")) {
      support <- if (v == "h") c(if (model == "bevholt") 0.2 else 0, 1) else
        if (model == "ricker" && v == "beta") pr[c("beta_min", "beta_max")] else c(0, Inf)
      # A parameter on (0, Inf) is integrated on the log scale, where a
      # lognormal prior narrow against its own scale is a plain bell.
      total <- if (is.infinite(support[2])) {
        integrate(function(u) dens[[v]](exp(u)) * exp(u), -690, 690, rel.tol = 1e-8)$value
      } else {
        integrate(dens[[v]], support[1], support[2], rel.tol = 1e-8)$value
      }
      expect_equal(total, 1, tolerance = 1e-5, info = paste(model, v))
    }
    # The precision tau = 1/sigma2 has the gamma prior: P(sigma2 > s) = P(tau < 1/s).
    s <- 0.05
    upper <- integrate(dens$sigma2, s, Inf, rel.tol = 1e-8)$value
    expect_equal(upper, pgamma(1 / s, pr[["prec_shape"]], scale = pr[["prec_scale"]]),
                 tolerance = 1e-5, info = model)
  }
})

test_that("the residuals are the posterior medians of log data minus log mean", {
  fit <- plot_fits$segreg
  res <- Quelbrin:::resid_summary(fit, 1000)
  d <- do.call(rbind, fit$draws)
  mu <- log(vapply(sim_segreg$ssb, function(S) d[, "alpha"] * pmin(S, d[, "beta"]),
                   numeric(nrow(d))))
  raw <- t(log(sim_segreg$rec) - t(mu))
  expect_equal(res$raw, apply(raw, 2, median))
  expect_equal(res$standard, apply(raw / sqrt(d[, "sigma2"]), 2, median))
})

test_that("the diagnostics read the years of a stock-recruitment fit when it has them", {
  fit <- plot_fits$ricker
  expect_identical(Quelbrin:::fit_observations(fit)$year, 1:30)
  # Rows in reverse year order, as a year column may come.
  fit$data$year <- 2020:1991
  obs <- Quelbrin:::fit_observations(fit)
  expect_identical(obs$year, 2020:1991)
  for (type in c("residuals", "acf", "ppc")) {
    with_null_device(expect_no_warning(plot(fit, type = type)))
  }
})
