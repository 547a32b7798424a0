# The plot methods: every type on every model, the caller's graphical
# parameters, log axes, and the statistics the diagnostics show.

plot_fits <- local({
  set.seed(1)
  sr <- lapply(sr_models,
               function(model) {
                 data <- example_data(model)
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
        # except on the Kobe plot, whose quadrants fill the axes exactly; the
        # predictive check's log axis widens them on the log scale).
        usr <- graphics::par("usr")
        widen <- if (type == "kobe") 0 else 0.04
        y <- if (graphics::par("ylog")) {
          log10(c(3, 4)) + c(-1, 1) * widen * log10(4 / 3)
        } else {
          c(3 - widen, 4 + widen)
        }
        expect_equal(usr, c(1 - widen, 2 + widen, y), tolerance = 1e-6,
                     info = paste(model, type))
        expect_identical(graphics::par("ylog"), type == "ppc", info = paste(model, type))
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
    # One density for each sampled draw column: the draws less the columns
    # the declaration derives from the others.
    expected <- setdiff(colnames(fit$draws[[1]]), Quelbrin:::fit_def(fit)$derived)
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

test_that("tick labels are written out in full, with separators from 10,000 on", {
  tick_labels <- getFromNamespace("tick_labels", "Quelbrin")
  cases <- list(
    list(at = c(0, 5e5, 1e6, 1.5e6, 2.5e6), want = c("0", "500,000", "1,000,000", "1,500,000",
                                                     "2,500,000")),
    list(at = c(1990, 2000, 2010), want = c("1990", "2000", "2010")),
    list(at = c(0, 0.05, 0.1, 0.15), want = c("0", "0.05", "0.1", "0.15")),
    list(at = c(0, 2e-7, 4e-7, 6e-7), want = c("0", "2e-07", "4e-07", "6e-07")),
    list(at = c(-2e4, 0, 2e4), want = c("-20,000", "0", "20,000")),
    list(at = c(1e5, 1e6, 1e7), want = c("100,000", "1,000,000", "10,000,000"))
  )
  for (case in cases) {
    expect_identical(tick_labels(case$at), case$want, info = paste(case$at, collapse = " "))
  }
  # Labels that would touch on a short vertical axis lose every other tick
  # (from 0), or all but the powers of ten on a log axis.
  positions <- getFromNamespace("tick_positions", "Quelbrin")
  with_null_device({
    graphics::par(pin = c(4, 2.5))
    graphics::plot(c(0, 1), c(0, 4e6))
    expect_identical(graphics::axTicks(2), seq(0, 4e6, 1e6))
    expect_identical(positions(2), c(0, 2e6, 4e6))
    expect_identical(positions(1), seq(0, 1, 0.2))
    graphics::plot(c(1, 2), c(1e5, 2e7), log = "y")
    expect_identical(positions(2), c(1e5, 1e6, 1e7))
  })
})

test_that("the predictive band is the exact quantile of the lognormal mixture", {
  mixture_quantiles <- getFromNamespace("mixture_quantiles", "Quelbrin")
  set.seed(2)
  mu <- matrix(rnorm(40 * 3, c(0, 5, -3), c(0.3, 2, 0.1)), 40, byrow = TRUE)
  sd <- runif(40, 0.05, 1.5)
  probs <- c(0.5, 0.025, 0.975, 1e-4)
  q <- mixture_quantiles(mu, sd, probs)
  for (j in 1:3) {
    for (k in seq_along(probs)) {
      root <- uniroot(function(t) mean(pnorm(t, mu[, j], sd)) - probs[k], c(-50, 50),
                      tol = 1e-12)$root
      expect_equal(q[k, j], root, tolerance = 1e-8, info = paste(j, probs[k]))
    }
  }
  expect_true(all(is.na(mixture_quantiles(cbind(c(-Inf, 1)), c(1, 1), 0.5))))

  # The band drawn by plot(predictive = TRUE), at the grid's stocks.
  fit <- plot_fits$ricker
  band <- getFromNamespace("predictive_band", "Quelbrin")(fit, c(1e5, 5e5), 0.9, 400)
  d <- getFromNamespace("pooled_draws", "Quelbrin")(fit$draws, 400)
  for (i in 1:2) {
    mu_i <- log(sr_curve_r$ricker(d, band$ssb[i]))
    cdf <- function(r) mean(plnorm(r, mu_i, sqrt(d[, "sigma2"])))
    expect_equal(c(cdf(band$lower[i]), cdf(band$median[i]), cdf(band$upper[i])),
                 c(0.05, 0.5, 0.95), tolerance = 1e-8)
  }
})

test_that("axis labels come from the series' names and `units`", {
  fit <- plot_fits$ricker
  labels <- getFromNamespace("sr_axis_labels", "Quelbrin")
  herring <- data.frame(SSB = sim_ricker$ssb, R = sim_ricker$rec)
  set.seed(1)
  named <- fit_sr(R, SSB, model = "ricker", data = herring, niter = 100, burnin = 50,
                  nchains = 1)
  cases <- list(
    list(fit = fit, units = NULL, want = c("spawning stock", "recruitment")),
    list(fit = named, units = NULL, want = c("SSB", "R")),
    list(fit = fit, units = c(stock = "t", recruitment = "millions"),
         want = c("spawning stock (t)", "recruitment (millions)")),
    list(fit = named, units = c(recruitment = "1e6 fish"), want = c("SSB", "R (1e6 fish)")),
    list(fit = fit, units = c("kt", "billions"), want = c("spawning stock (kt)",
                                                          "recruitment (billions)"))
  )
  for (case in cases) {
    expect_identical(unname(labels(case$fit, case$units, "plot")), case$want,
                     info = paste(case$want, collapse = ", "))
  }
  with_null_device(expect_no_warning(plot(named, type = "residuals", units = c("t", "n"))))
  bad <- list(list(units = 1, msg = "must be one or two strings"),
              list(units = "t", msg = "must name its string"),
              list(units = c(stock = "t", rec = "n"), msg = "must have the names"),
              list(units = c("a", "b", "c"), msg = "must be one or two strings"))
  for (case in bad) {
    expect_error(plot(fit, units = case$units), paste0("plot: `units` ", case$msg),
                 info = case$msg)
  }
})
