# Reference points of stock-recruitment fits, checked at fixed parameters
# against a brute-force maximisation of the equilibrium yield and root
# finding on the curve written out in R (helper-curves.R).

# A fit that holds given parameter values as its draws, one row per case.
fixed_fit <- function(model, draws, spr0 = NULL) {
  structure(list(model = model, spr0 = spr0, draws = list(draws)),
            class = c("quelbrin_sr", "quelbrin_fit"))
}

# The points by brute force for one parameter set: with the curve in stock
# units spr f(S), the equilibrium under harvest rate U is S = (1 - U) spr
# f(S), so U = 1 - S / (spr f(S)) and the yield is f(S) - S / spr. Its
# maximum over S is found by optimize(), the unfished equilibrium and S_gen
# by uniroot().
brute_points <- function(model, d, spr) {
  f <- function(S) sr_curve_r[[model]](d, S)
  s_eq <- uniroot(function(S) spr * f(S) - S, c(1e-9, 1e9) / d[, "b_scale"],
                  tol = 1e-13)$root
  top <- optimize(function(S) f(S) - S / spr, c(0, s_eq), maximum = TRUE, tol = 1e-12)
  s_msy <- top$maximum
  s_gen <- uniroot(function(S) spr * f(S) - s_msy, c(1e-12 * s_msy, s_msy), tol = 1e-13)$root
  c(S_eq = s_eq, S_MSY = s_msy, U_MSY = 1 - s_msy / (spr * f(s_msy)), R_MSY = f(s_msy),
    MSY = top$objective, S_gen = s_gen)
}

test_that("`refpoints` gives the Ricker and Beverton-Holt points of the yield maximum", {
  cases <- list(
    list(model = "ricker", par = c(alpha = 3, beta = 1e-3), spr = 1),
    list(model = "ricker", par = c(alpha = exp(0.3), beta = 2), spr = 1),
    list(model = "ricker", par = c(alpha = 50, beta = 1e-6), spr = 1),
    list(model = "ricker", par = c(alpha = 0.4, beta = 5e-4), spr = 8),
    list(model = "bevholt", par = c(a = 5e4, b = 2e3), spr = 1),
    list(model = "bevholt", par = c(a = 2, b = 1.5), spr = 1),
    list(model = "bevholt", par = c(a = 900, b = 2.6e3), spr = 10)
  )
  for (case in cases) {
    label <- paste(case$model, paste(names(case$par), case$par, collapse = " "), "spr", case$spr)
    d <- rbind(c(case$par, sigma2 = 0.2))
    rp <- refpoints(fixed_fit(case$model, d), spr = case$spr)
    scale <- if (case$model == "ricker") d[, "beta"] else 1 / d[, "b"]
    want <- brute_points(case$model, cbind(d, b_scale = scale), case$spr)
    expect_equal(rp$draws[1, names(want)], want, tolerance = 1e-6, info = label)
    expect_equal(rp$summary$point, names(want), info = label)
  }
})

test_that("`refpoints` at a fitted Ricker curve: exact forms, the mean curve, undefined draws", {
  set.seed(1)
  fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 500, burnin = 300,
                nchains = 2)
  rp <- refpoints(fit, level = 0.9)
  d <- do.call(rbind, fit$draws)
  expect_identical(attr(rp$draws, "chain"), rep(1:2, each = 500L))
  # Scheuerell's form, with W from uniroot on w e^w = x.
  w <- vapply(exp(1 - log(d[, "alpha"])), function(x) {
    uniroot(function(w) w * exp(w) - x, c(0, 2), tol = 1e-14)$root
  }, 1)
  expect_equal(unname(rp$draws[, "S_MSY"]), (1 - w) / d[, "beta"], tolerance = 1e-8)
  expect_equal(unname(rp$draws[, "S_eq"]), log(d[, "alpha"]) / d[, "beta"])
  # Each draw's S_gen gives S_MSY back in one generation.
  expect_equal(sr_curve_r$ricker(d, rp$draws[, "S_gen"]), unname(rp$draws[, "S_MSY"]),
               tolerance = 1e-10)
  expect_true(all(rp$draws[, "S_gen"] < rp$draws[, "S_MSY"]))
  s <- rp$summary[rp$summary$point == "S_MSY", ]
  expect_equal(c(s$median, s$lower, s$upper),
               unname(quantile(rp$draws[, "S_MSY"], c(0.5, 0.05, 0.95))))
  expect_output(print(rp), "S_MSY")
  # Two chains of 500: an ESS between a few hundred and their 1000 draws.
  expect_true(all(rp$summary$ess_bulk > 100 & rp$summary$ess_bulk < 1500))
  grDevices::pdf(NULL)
  expect_no_warning(expect_identical(plot(rp, main = "points"), rp))
  grDevices::dev.off()

  # The mean curve: alpha times exp(sigma2 / 2) in every formula.
  up <- refpoints(fit, bias_correct = TRUE)
  lifted <- d
  lifted[, "alpha"] <- d[, "alpha"] * exp(d[, "sigma2"] / 2)
  expect_equal(up$draws, refpoints(fixed_fit("ricker", lifted))$draws, ignore_attr = TRUE)
  expect_true(all(up$draws[, "S_MSY"] > rp$draws[, "S_MSY"]))

  # Draws that never rise above replacement have no yield points.
  d2 <- rbind(c(alpha = 0.8, beta = 1e-3, sigma2 = 0.1), c(alpha = 3, beta = 1e-3, sigma2 = 0.1))
  expect_warning(rp2 <- refpoints(fixed_fit("ricker", d2)), "do not exist for 50% of the draws")
  expect_true(all(is.na(rp2$draws[1, ])))
  expect_equal(rp2$summary$defined, rep(0.5, 6))
  expect_identical(rp2$summary$ess_bulk, rep(NA_real_, 6))
  expect_equal(rp2$summary$median, unname(rp2$draws[2, ]))
  grDevices::pdf(NULL)
  expect_no_warning(plot(rp2))
  grDevices::dev.off()
})

test_that("`refpoints` of the steepness form, the segmented regression and the hockey stick", {
  set.seed(2)
  bh <- fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, spr0 = 0.02, niter = 300,
               burnin = 200, nchains = 2)
  rp <- refpoints(bh)
  d <- do.call(rbind, bh$draws)
  # With spr = spr0 the unfished equilibrium is S0 itself.
  expect_equal(unname(rp$draws[, "S_eq"]), d[, "S0"], tolerance = 1e-8)
  expect_identical(rp$spr, 0.02)
  for (model in c("segreg", "qhstk")) {
    fit <- short_sr_fit(model)
    rp <- refpoints(fit)
    expect_identical(colnames(rp$draws), "B_lim", info = model)
    expect_identical(unname(rp$draws[, "B_lim"]), do.call(rbind, fit$draws)[, "beta"],
                     info = model)
    expect_identical(refpoints(fit, bias_correct = TRUE)$draws, rp$draws, info = model)
  }
})

test_that("`refpoints` rejects bad arguments, naming them", {
  fit <- fixed_fit("ricker", rbind(c(alpha = 3, beta = 1e-3, sigma2 = 0.1)))
  bad <- list(
    list(args = list(fit = 1), msg = "refpoints: `fit` must be a stock-recruitment fit"),
    list(args = list(fit = fit, level = 1.5), msg = "refpoints: `level` must lie in \\(0, 1\\)"),
    list(args = list(fit = fit, spr = 0), msg = "refpoints: `spr` must be > 0"),
    list(args = list(fit = fit, spr = NA), msg = "refpoints: `spr` must be a single finite"),
    list(args = list(fit = fit, bias_correct = NA), msg = "`bias_correct` must be TRUE or FALSE"),
    list(args = list(fit = fit, levl = 0.9), msg = "refpoints: `levl` is not an argument")
  )
  for (case in bad) {
    expect_error(do.call(refpoints, case$args), case$msg, info = case$msg)
  }
})

test_that("`lambert_w0` solves w exp(w) = x on the principal branch", {
  lambert_w0 <- getFromNamespace("lambert_w0", "Quelbrin")
  x <- c(-exp(-1) + 1e-12, -0.3678, -0.3, -0.1, -1e-8, 1e-300, 1e-6, 0.5, exp(1), 40, 1e6, 1e250)
  w <- lambert_w0(x)
  expect_equal(w * exp(w), x, tolerance = 1e-13)
  expect_true(all(w >= -1))
  expect_equal(lambert_w0(1), 0.56714329040978387, tolerance = 1e-15)
  expect_identical(lambert_w0(c(0, exp(1), -exp(-1), Inf)), c(0, 1, -1, Inf))
  expect_identical(lambert_w0(c(-1, NaN, NA)), c(NaN, NaN, NA))
})
