# Pointwise log likelihood, leave-one-out cross-validation, comparison and
# model averaging of stock-recruitment fits.

light <- Sys.getenv("QUELBRIN_SANITIZER_RUN") == "true"

# The curves written out (helper-curves.R), for the independent log likelihood.
curve_of <- sr_curve_r

sr_fit <- function(model, data, niter = 300, burnin = 200, spr0 = 0.02, ...) {
  fit_sr(rec, ssb, model = model, data = data, spr0 = sr_spr0(model, spr0),
         niter = niter, burnin = burnin, nchains = 2, ...)
}

test_that("log_lik is the lognormal density of each observation under each draw", {
  set.seed(1)
  for (model in names(curve_of)) {
    data <- example_data(model)
    fit <- sr_fit(model, data)
    ll <- log_lik(fit)
    pooled <- do.call(rbind, fit$draws)
    expect_identical(dim(ll), c(600L, 30L), info = model)
    expect_identical(attr(ll, "chain"), rep(1:2, each = 300L), info = model)
    mu <- log(vapply(data$ssb, function(S) curve_of[[model]](pooled, S), numeric(600)))
    want <- matrix(dlnorm(rep(data$rec, each = 600), mu, sqrt(pooled[, "sigma2"]), log = TRUE),
                   600)
    expect_equal(unclass(ll)[, ], want, ignore_attr = TRUE, tolerance = 1e-8, info = model)
  }

  # Production: index years only, mean q A_t from the recursion written out.
  fit <- fit_sp(catch, index, data = sim_production, year = year, niter = 100, burnin = 100,
                nchains = 2)
  ll <- log_lik(fit)
  expect_identical(colnames(ll), as.character(1986:2020))
  pooled <- do.call(rbind, fit$draws)
  for (i in c(1, 77, 200)) {
    B <- production_path(pooled[i, "r"], pooled[i, "K"], 2, 1, sim_production$catch)
    obs <- 6:40
    want <- dlnorm(sim_production$index[obs], log(pooled[i, "q"] * B[obs]),
                   sqrt(pooled[i, "sigma2"]), log = TRUE)
    expect_equal(unname(ll[i, ]), want, tolerance = 1e-8)
  }
})

# Brute force: refit without each observation in turn (with the full data's
# prior, so that only the data change) and average the left-out point's
# density over the refit's draws. PSIS-LOO estimates the same quantities from
# one fit; on 8 pairs the two agree to a few hundredths per point, far inside
# the standard error of the total (about 2.3).
test_that("loo agrees with leave-one-out refits on a short series", {
  skip_if(light, "refits are long under the sanitizer build")
  rows <- round(seq(1, 30, length.out = 8))
  for (model in sr_models) {
    data <- example_data(model)[rows, ]
    set.seed(11)
    full <- sr_fit(model, data, niter = 4000, burnin = 1000)
    est <- suppressWarnings(loo(full))
    expect_s3_class(est, "psis_loo")
    brute <- vapply(seq_along(rows), function(i) {
      refit <- sr_fit(model, data[-i, ], niter = 4000, burnin = 1000, prior = full$prior)
      d <- do.call(rbind, refit$draws)
      ll <- dlnorm(data$rec[i], log(curve_of[[model]](d, data$ssb[i])), sqrt(d[, "sigma2"]),
                   log = TRUE)
      max(ll) + log(mean(exp(ll - max(ll))))
    }, 1)
    pointwise <- est$pointwise[, "elpd_loo"]
    ok <- loo::pareto_k_values(est) < 0.7
    expect_lt(max(abs(pointwise - brute)[ok]), 0.2, label = model)
    expect_lt(abs(sum(pointwise) - sum(brute)), est$estimates["elpd_loo", "SE"], label = model)
  }
})

test_that("compare_sr ranks the fits, and its weights are the stacking optimum", {
  set.seed(3)
  ri <- sr_fit("ricker", sim_ricker, niter = 1000)
  sg <- sr_fit("segreg", sim_ricker, niter = 1000)
  bh <- sr_fit("bevholt", sim_ricker, niter = 1000, spr0 = 0.2)
  cmp <- compare_sr(ricker = ri, segreg = sg, bh)
  expect_s3_class(cmp, "quelbrin_comparison")
  expect_identical(sort(cmp$model), c("bevholt", "ricker", "segreg"))
  expect_identical(cmp, compare_sr(list(ricker = ri, segreg = sg, bevholt = bh)))
  expect_identical(order(-cmp$elpd_loo), 1:3)
  expect_equal(cmp$elpd_diff[1], 0)
  expect_equal(cmp$elpd_diff, cmp$elpd_loo - cmp$elpd_loo[1])

  # The pointwise elpd from each fit's own loo, then the SE of the
  # difference and the stacking objective written out.
  loos <- lapply(list(ricker = ri, segreg = sg, bevholt = bh),
                 function(f) suppressWarnings(loo(f)))
  pw <- vapply(loos, function(l) l$pointwise[, "elpd_loo"], numeric(30))[, cmp$model]
  expect_equal(cmp$elpd_loo, unname(colSums(pw)))
  expect_equal(cmp$se_elpd_loo, unname(apply(pw, 2, sd) * sqrt(30)))
  expect_equal(cmp$se_diff[-1], unname(apply(pw[, -1] - pw[, 1], 2, sd) * sqrt(30)))
  expect_equal(cmp$k_max, unname(vapply(loos, function(l) max(loo::pareto_k_values(l)),
                                        1)[cmp$model]))
  score <- function(w) sum(log(exp(pw) %*% w))
  expect_equal(sum(cmp$weight), 1, tolerance = 1e-6)
  grid <- as.matrix(expand.grid(a = seq(0, 1, 0.01), b = seq(0, 1, 0.01)))
  grid <- cbind(grid, 1 - rowSums(grid))
  grid <- grid[grid[, 3] >= 0, ]
  best <- max(apply(grid, 1, score))
  expect_gte(score(cmp$weight), best - 1e-3)
  expect_output(print(cmp), "Leave-one-out comparison of 3 stock-recruitment fits")

  bad <- sr_fit("ricker", sim_segreg)
  expect_error(compare_sr(ri, bad), "compare_sr: `...` must be fits of the same data")
  expect_error(compare_sr(ri), "compare_sr: `...` must give at least two fits")
  expect_error(compare_sr(ri, list(1)), "fit 2 is a list vector")
})

test_that("predict on a comparison mixes the fits' draws by their weights", {
  set.seed(4)
  ri <- sr_fit("ricker", sim_ricker, niter = 1000)
  sg <- sr_fit("segreg", sim_ricker, niter = 1000)
  cmp <- compare_sr(ricker = ri, segreg = sg)
  S <- c(1e5, 4e5, 9e5)
  # Fixed weights 1/4 and 3/4 of 2000 draws: 500 Ricker draws (every fourth)
  # and all 1500 ... of 2000 segmented-regression draws taken evenly.
  cmp$weight <- ifelse(cmp$model == "ricker", 0.25, 0.75)
  out <- predict(cmp, newdata = S, type = "curve", ndraws = 2000, level = 0.9)
  dr <- do.call(rbind, ri$draws)[seq(1, 2000, by = 4), ]
  ds <- do.call(rbind, sg$draws)[(0:1499) * 2000 %/% 1500 + 1, ]
  mix <- rbind(vapply(S, function(s) curve_of$ricker(dr, s), numeric(500)),
               vapply(S, function(s) curve_of$segreg(ds, s), numeric(1500)))
  expect_equal(out$ssb, S)
  expect_equal(out$median, unname(apply(mix, 2, median)), tolerance = 1e-8)
  expect_equal(out$lower, unname(apply(mix, 2, quantile, 0.05)), tolerance = 1e-8)
  expect_equal(out$upper, unname(apply(mix, 2, quantile, 0.95)), tolerance = 1e-8)

  # A new observation is wider than the curve, and reproducible by seed.
  set.seed(9)
  rec <- predict(cmp, newdata = S)
  set.seed(9)
  expect_identical(predict(cmp, newdata = S), rec)
  expect_true(all(rec$upper - rec$lower > out$upper - out$lower))
  expect_error(predict(cmp, newdata = -1), "predict: `newdata` must hold finite")
})

test_that("compare_sr warns once when an observation's Pareto k is above 0.7", {
  # One recruitment forty times too large: no fit can predict it from the
  # others, and its importance weights have an infinite variance.
  data <- sim_ricker[1:12, ]
  data$rec[5] <- data$rec[5] * 40
  set.seed(1)
  ri <- sr_fit("ricker", data, niter = 1000)
  sg <- sr_fit("segreg", data, niter = 1000)
  expect_warning(cmp <- compare_sr(ri, sg, refit = FALSE),
                 "compare_sr: Pareto k above 0.7 for some observations of")
  ks <- lapply(list(ricker = ri, segreg = sg), function(f) {
    loo::pareto_k_values(suppressWarnings(loo(f)))
  })
  expect_identical(cmp$n_k_high, unname(vapply(ks, function(k) sum(k > 0.7), 1L)[cmp$model]))
  expect_gt(min(cmp$n_k_high), 0)
  expect_output(print(cmp), "Pareto k above 0.7 for some observations")
})

# Warnings of compare_sr() by message, the others passed on.
compare_quietly <- function(...) {
  msgs <- character()
  out <- withCallingHandlers(compare_sr(...), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(cmp = out, warnings = msgs)
}

test_that("compare_sr refits exactly without each observation of high Pareto k", {
  skip_if(light, "refits are long under the sanitizer build")
  data <- sim_ricker[1:12, ]
  data$rec[5] <- data$rec[5] * 40
  set.seed(1)
  fits <- list(ricker = sr_fit("ricker", data, niter = 1000),
               segreg = sr_fit("segreg", data, niter = 1000))
  set.seed(7)
  run <- compare_quietly(fits)
  cmp <- run$cmp
  expect_false(any(grepl("Pareto k", run$warnings)))
  refits <- attr(cmp, "refits")
  expect_identical(cmp$n_refit, cmp$n_k_high)
  expect_identical(nrow(refits), sum(cmp$n_k_high))
  expect_true(all(refits$pareto_k > 0.7))

  # Each exact elpd is that of a direct refit without the observation: the
  # full fit's prior and settings, under the seed the table gives, and the
  # left-out recruitment's lognormal density averaged over the refit's draws.
  for (j in seq_len(nrow(refits))) {
    i <- refits$observation[j]
    full <- fits[[refits$fit[j]]]
    set.seed(refits$seed[j])
    direct <- sr_fit(full$model, data[-i, ], niter = 1000, prior = full$prior,
                     propvar = if (full$sampler != "adaptive") full$propvar)
    d <- do.call(rbind, direct$draws)
    dens <- dlnorm(data$rec[i], log(curve_of[[full$model]](d, data$ssb[i])), sqrt(d[, "sigma2"]))
    expect_equal(refits$elpd_exact[j], log(mean(dens)), tolerance = 1e-10, info = refits$fit[j])
  }

  # The table's elpd: the importance-sampling values with the refitted
  # observations' replaced, summed, and the same loo objects' Pareto k set to 0.
  for (nm in names(fits)) {
    pw <- suppressWarnings(loo(fits[[nm]]))$pointwise[, "elpd_loo"]
    mine <- refits[refits$fit == nm, ]
    pw[mine$observation] <- mine$elpd_exact
    expect_equal(cmp$elpd_loo[cmp$model == nm], sum(pw), info = nm)
    expect_equal(cmp$se_elpd_loo[cmp$model == nm], sd(pw) * sqrt(12), info = nm)
    expect_true(all(loo::pareto_k_values(attr(cmp, "loos")[[nm]])[mine$observation] == 0))
  }
  expect_output(print(cmp), "Exact refits without each observation whose Pareto k is above 0.7")

  # One draw of the user's stream seeds the refits; the same seed gives the
  # same comparison.
  set.seed(7)
  sample.int(.Machine$integer.max - 12L, 1L)
  after <- runif(1)
  set.seed(7)
  again <- compare_quietly(fits)$cmp
  expect_identical(runif(1), after)
  expect_identical(again, cmp)

  # Three observations leave two for a refit, which fit_sr() refuses: the
  # importance-sampling values stay, and each failure is named.
  tiny <- sim_ricker[1:3, ]
  set.seed(2)
  few <- list(ricker = sr_fit("ricker", tiny), segreg = sr_fit("segreg", tiny))
  run <- compare_quietly(few, k_threshold = 1e-9)
  high <- vapply(few, function(f) sum(loo::pareto_k_values(suppressWarnings(loo(f))) > 1e-9), 1)
  expect_gt(sum(high), 0)
  expect_identical(sum(grepl("compare_sr: the refit of .* without observation .* failed",
                             run$warnings)), as.integer(sum(high)))
  expect_identical(run$cmp$n_refit, c(0L, 0L))
  expect_true(all(is.na(attr(run$cmp, "refits")$elpd_exact)))
  expect_true(any(grepl("Pareto k above 1e-09", run$warnings)))
})

test_that("compare_sr weights by pseudo-BMA+ and warns of all-or-nothing weights", {
  # The two hockey sticks on the Ricker series predict alike (elpd within
  # 1 SE), and stacking gives one of them all the weight; on the quadratic
  # hockey stick's series the Ricker curve beats the Beverton-Holt one by
  # about 3 SE.
  set.seed(3)
  qh <- sr_fit("qhstk", sim_ricker, niter = 1000)
  sg <- sr_fit("segreg", sim_ricker, niter = 1000)
  ri <- sr_fit("ricker", sim_qhstk, niter = 1000)
  bh <- sr_fit("bevholt", sim_qhstk, niter = 1000, spr0 = 0.2)

  # Pseudo-BMA+ written out: Bayesian-bootstrap weights of the observations
  # (flat Dirichlet), n times the weighted mean elpd of each fit, softmax,
  # averaged over the replicates.
  set.seed(5)
  pb <- compare_quietly(qhstk = qh, segreg = sg, method = "pseudobma")
  expect_identical(attr(pb$cmp, "method"), "pseudobma")
  pw <- vapply(attr(pb$cmp, "loos"), function(l) l$pointwise[, "elpd_loo"], numeric(30))
  set.seed(99)
  g <- matrix(rexp(30 * 20000), 20000)
  z <- 30 * (g / rowSums(g)) %*% pw
  w <- exp(z - apply(z, 1, max))
  want <- colMeans(w / rowSums(w))
  expect_equal(pb$cmp$weight, unname(want[pb$cmp$model]), tolerance = 0.02)
  expect_output(print(pb$cmp), "Weights by pseudobma")

  # The warning comes exactly where one curve has more than 0.99 of the
  # weight and another's elpd lies within 2 SE of the best.
  cases <- list(
    list(fits = list(qhstk = qh, segreg = sg), method = "stacking", warns = TRUE),
    list(fits = list(qhstk = qh, segreg = sg), method = "pseudobma", warns = FALSE),
    list(fits = list(ricker = ri, bevholt = bh), method = "stacking", warns = FALSE)
  )
  for (case in cases) {
    label <- paste(c(names(case$fits), case$method), collapse = " ")
    run <- compare_quietly(case$fits, method = case$method)
    cmp <- run$cmp
    expect_equal(sum(cmp$weight), 1, tolerance = 1e-6, info = label)
    rule <- cmp$weight[1] > 0.99 && abs(cmp$elpd_diff[2]) <= 2 * cmp$se_diff[2]
    expect_identical(rule, case$warns, info = label)
    expect_identical(any(grepl("has all the weight", run$warnings)), case$warns, info = label)
  }
  expect_warning(compare_sr(qhstk = qh, segreg = sg),
                 "compare_sr: (qhstk|segreg) has all the weight \\(1.000\\) while the elpd of")

  expect_error(compare_sr(qh, sg, method = "bma"), "compare_sr: `method` must be one of")
  expect_error(compare_sr(qh, sg, k_threshold = 1.2), "compare_sr: `k_threshold` must lie in")
  expect_error(compare_sr(qh, sg, refit = "yes"), "compare_sr: `refit` must be TRUE or FALSE")
})
