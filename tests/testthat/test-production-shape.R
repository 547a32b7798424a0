# The production model with its shape p sampled through a Beta prior on
# B_MSY/K: the map between B_MSY/K and p, the log density and its gradient
# against a brute-force computation and central differences, the prior
# alone, a posterior against a grid, and every output using each draw's p.

light <- identical(Sys.getenv("QUELBRIN_SANITIZER_RUN"), "true")
ns <- asNamespace("Quelbrin")

# The internal arguments of the production entries, as fit_sp() forms them.
shape_internal <- function(catch, index, bmsyk = c(2, 2), dep0 = 1, cfrac = 0, prior = NULL) {
  def <- ns$model_def("sp")
  data <- list(catch = catch, index = index, p = 2, dep0 = dep0, cfrac = cfrac,
               bmsyk_prior = bmsyk)
  pr <- def$prior(data)
  if (!is.null(prior)) pr[names(prior)] <- prior
  s <- def$scale(data)
  def$args(data, def$prior_internal(pr, s), s)
}
shape_lp <- function(a, theta) {
  .Call("spNutsLp", a$catch, a$index, a$prior, a$p, a$dep0, a$cfrac, theta, PACKAGE = "Quelbrin")
}

# The model written out in R: the biomass recursion with its floors, each
# draw's p, dep0 and cfrac.
r_trajectory <- function(r, K, p, dep0, catch) {
  B <- numeric(length(catch))
  B[1] <- dep0
  for (t in seq_along(catch)[-1L]) {
    b <- B[t - 1L]
    x <- b + r * b * (1 - b^(p - 1)) - catch[t - 1L] / K
    B[t] <- if (x <= 0) 0.01 else x
  }
  B
}

test_that("B_MSY/K and p map onto each other, with the Jacobian of the map", {
  phi <- c(0.3680, 0.37, 0.4, 0.45, 0.5, 0.6, 0.75, 0.9, 0.99)
  p <- ns$sp_shape(phi)
  # Independent root finding of p^(-1/(p-1)) = phi on the log scale of p - 1.
  ref <- vapply(phi, function(f) {
    1 + exp(stats::uniroot(function(s) -log1p(exp(s)) / exp(s) - log(f), c(-30, 30),
                           tol = 1e-14)$root)
  }, 1)
  expect_equal(p, ref, tolerance = 1e-9)
  expect_equal(ns$sp_shape(0.5), 2, tolerance = 1e-14)
  expect_equal(ns$sp_bmsyk(p), phi, tolerance = 1e-13)
  expect_true(all(is.nan(ns$sp_shape(c(0.2, exp(-1), 1, 1.5, NA)))))
  # d phi / d p against a central difference.
  q <- c(1.05, 1.5, 2, 4, 20)
  h <- 1e-6 * q
  fd <- (ns$sp_bmsyk(q + h) - ns$sp_bmsyk(q - h)) / (2 * h)
  expect_equal(exp(ns$sp_log_dbmsyk_dp(q)), fd, tolerance = 1e-7)
  # The prior of p that the truncated Beta on phi implies is a density.
  for (ab in list(c(2, 2), c(1, 1), c(5, 12), c(0.8, 3))) {
    mass <- stats::integrate(function(x) ns$sp_shape_density(x, ab[1], ab[2]), 1, Inf)$value
    expect_equal(mass, 1, tolerance = 1e-5, label = paste(ab, collapse = ", "))
  }
})

test_that("with p sampled the target is the brute-force log posterior, with its exact gradient", {
  yf <- list(catch = sim_production$catch,
             index = sim_production$index[!is.na(sim_production$index)])
  crash <- list(catch = c(rep(50, 10), rep(400, 15)), index = seq(1, 0.3, length.out = 25))
  # The third element: the tolerance of the central differences, wider
  # next to the floor, where the density bends sharply within a step.
  cases <- list(
    list("dep0 fixed, Beta(2, 2)", shape_internal(yf$catch, yf$index), 1e-5),
    list("dep0 estimated, cfrac 0.5, Beta(5, 3)",
         shape_internal(yf$catch, yf$index[-(1:5)], c(5, 3), dep0 = NA_real_, cfrac = 0.5), 1e-5),
    list("a stock fished onto the floor", shape_internal(crash$catch, crash$index, c(1.5, 4),
                                                         dep0 = NA_real_, cfrac = 0.5), 1e-4)
  )
  set.seed(41)
  for (cs in cases) {
    a <- cs[[2]]
    est <- is.na(a$dep0)
    d <- 4L + est
    centre <- c(log(0.4), log(8), if (est) 0.5, 0, log(0.05))
    theta <- t(replicate(8, centre + rnorm(d, 0, c(0.6, 0.8, if (est) 1, 0.7, 0.7))))
    got <- shape_lp(a, theta)
    # Brute force: log q integrated numerically, every prior and Jacobian
    # written out. The first coordinate is log rs, rs = 2 r (p - 1) / p; the
    # map to (log r, u) has unit Jacobian.
    pr <- a$prior
    nb <- length(pr) - 1L
    want <- apply(theta, 1, function(x) {
      K <- exp(x[2]); s2 <- exp(x[d])
      d0 <- if (est) stats::plogis(x[3]) else a$dep0
      phi <- exp(-1) + (1 - exp(-1)) * stats::plogis(x[d - 1])
      p <- ns$sp_shape(phi)
      r <- exp(x[1]) * p / (2 * (p - 1))
      B <- r_trajectory(r, K, p, d0, a$catch)
      A <- B - a$cfrac * a$catch / K
      A[A < 0] <- 0.01
      off <- length(a$catch) - length(a$index)
      y <- log(a$index) - log(A[off + seq_along(a$index)])
      y <- y[!is.na(y)]
      # The integrand scaled by its value at the conditional mode of log q.
      g <- function(l) sum(stats::dnorm(y, l, sqrt(s2), log = TRUE)) +
        stats::dnorm(l, pr[1], sqrt(pr[2]), log = TRUE)
      prec <- length(y) / s2 + 1 / pr[2]
      mode <- (sum(y) / s2 + pr[1] / pr[2]) / prec
      top <- g(mode)
      lik <- stats::integrate(function(lq) vapply(lq, function(l) exp(g(l) - top), 1),
                              mode - 30 / sqrt(prec), mode + 30 / sqrt(prec),
                              rel.tol = 1e-12, subdivisions = 500L)$value
      log(lik) + top +
        stats::dlnorm(r, pr[3] + log(p / (2 * (p - 1))), sqrt(pr[4]), log = TRUE) + log(r) +
        stats::dlnorm(K, pr[5], sqrt(pr[6]), log = TRUE) + x[2] +
        stats::dgamma(1 / s2, pr[7], scale = pr[8], log = TRUE) - 2 * log(s2) + x[d] +
        (if (est) stats::dbeta(d0, pr[9], pr[10], log = TRUE) + log(d0 * (1 - d0)) else 0) +
        stats::dbeta(phi, pr[nb], pr[nb + 1L], log = TRUE) +
        log((phi - exp(-1)) * (1 - phi) / (1 - exp(-1)))
    })
    expect_equal(got$lp, want, tolerance = 1e-7, info = cs[[1]])
    # The adaptive entry scores the same state alike.
    adapt <- .Call("spAdaptLp", a$catch, a$index, a$prior, a$p, a$dep0, a$cfrac,
                   theta[, -d, drop = FALSE], exp(theta[, d]), PACKAGE = "Quelbrin") + theta[, d]
    expect_equal(got$lp, adapt, tolerance = 1e-12, info = cs[[1]])
    expect_gradient(function(x) shape_lp(a, x)$lp, theta, got$grad, cs[[3]], cs[[1]])
  }
})

# With no index the draws follow the prior: B_MSY/K its truncated Beta,
# F_MSY = r (p - 1) / p the lognormal that r_meanlog sets for the Schaefer
# form, independent of p, and r the mixture of its lognormals over p. A
# Jacobian left out (of u, or of the map to p) or an r prior that ignores p
# bends one of these margins.
test_that("without an index the adaptive and NUTS draws of B_MSY/K and r follow their priors", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  ab <- c(3, 2)
  prior <- c(0.5, 1, log(0.3), 0.5, log(10), 1, 3, 0.5, ab)
  catch <- c(1, 2, 1, 3, 2)
  low <- stats::pbeta(exp(-1), ab[1], ab[2])
  cdf_phi <- function(v) (stats::pbeta(v, ab[1], ab[2]) - low) / (1 - low)
  nodes <- stats::qbeta(low + (1 - low) * (seq_len(2000) - 0.5) / 2000, ab[1], ab[2])
  means <- log(0.3) + log(ns$sp_shape(nodes) / (2 * (ns$sp_shape(nodes) - 1)))
  cdf_r <- function(v) vapply(v, function(x) mean(stats::plnorm(x, means, sqrt(0.5))), 1)
  set.seed(12)
  adapt <- .Call("spAdapt", catch, numeric(0), prior, NA_real_, 1, 0,
                 list(x = c(0.3, 10, 0.5), sigma2 = 0.1, chol = diag(0.5, 3), adapted = 0),
                 c(20000, 2000, 5), PACKAGE = "Quelbrin")$draws
  nuts <- .Call("spNuts", catch, numeric(0), prior, NA_real_, 1, 0,
                Quelbrin:::nuts_fresh_state(c(log(0.3), log(10), 0, 0), TRUE),
                c(8000, 1000, 1, 10, 0.8, 1), PACKAGE = "Quelbrin")$draws
  nuts <- nuts[seq(1, nrow(nuts), by = 4), ]
  for (run in list(list("adaptive", adapt), list("NUTS", nuts))) {
    x <- run[[2]]
    p <- x[, 6]
    f_msy <- x[, 2] * (p - 1) / p
    pv <- c(
      bmsyk = suppressWarnings(stats::ks.test(ns$sp_bmsyk(p), cdf_phi))$p.value,
      F_MSY = suppressWarnings(stats::ks.test(f_msy, "plnorm", log(0.3) - log(2), sqrt(0.5)))$p.value,
      r = suppressWarnings(stats::ks.test(x[, 2], cdf_r))$p.value,
      K = suppressWarnings(stats::ks.test(x[, 3], "plnorm", log(10), 1))$p.value)
    for (nm in names(pv)) expect_gt(pv[[nm]], 1e-3, label = paste(run[[1]], nm, "KS p"))
    # F_MSY is independent of p a priori.
    expect_lt(abs(stats::cor(log(f_msy), p, method = "spearman")), 0.1)
  }
})

# A small posterior over (log r, log K, B_MSY/K) on a grid, with log q
# integrated in closed form and sigma2 by quadrature: means of r, K, p and
# B_MSY/K from a default fit within 4 Monte Carlo standard errors of it.
# The grid of r reaches 30: r = rs p / (2 (p - 1)) grows without bound as
# B_MSY/K falls to 1/e, and a grid that stopped at r = 3 put the mean of r
# 3 to 8 standard errors below the draws' for most seeds (the sigma2 nodes
# are fewer, which moves the means by about a tenth of a standard error).
test_that("a fit with p sampled agrees with the grid posterior", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  d <- sim_production[11:40, ]
  ab <- c(8, 8)
  set.seed(5)
  fit <- fit_sp(catch, index, data = d, bmsyk_prior = ab)
  pr <- fit$prior
  catch <- d$catch
  index <- d$index
  ok <- !is.na(index)
  g <- expand.grid(lr = seq(log(0.03), log(30), length.out = 100),
                   lK = seq(log(3e4), log(6e5), length.out = 70),
                   phi = seq(exp(-1), 1, length.out = 62)[2:61])
  p <- ns$sp_shape(g$phi)
  r <- exp(g$lr)
  K <- exp(g$lK)
  B <- matrix(0, nrow(g), length(catch))
  B[, 1] <- 1
  for (t in seq_along(catch)[-1L]) {
    b <- B[, t - 1L]
    x <- b + r * b * (1 - b^(p - 1)) - catch[t - 1L] / K
    B[, t] <- ifelse(x <= 0, 0.01, x)
  }
  y <- sweep(-log(B[, ok, drop = FALSE]), 2, log(index[ok]), "+")
  m <- sum(ok)
  ybar <- rowMeans(y)
  css <- rowSums((y - ybar)^2)
  # log q ~ N(m0, v0) integrated: the marginal of the mean and the sum of squares.
  m0 <- pr[["q_meanlog"]]
  v0 <- pr[["q_varlog"]]
  s2 <- exp(seq(log(0.003), log(0.5), length.out = 60))
  w <- c(diff(log(s2))[1], diff(log(s2))) * s2  # d sigma2 on the log grid
  lmarg <- vapply(seq_along(s2), function(k) {
    v <- s2[k]
    -(m / 2) * log(2 * pi * v) - 0.5 * log(1 + m * v0 / v) - css / (2 * v) -
      m * (ybar - m0)^2 / (2 * (v + m * v0)) +
      stats::dgamma(1 / v, pr[["prec_shape"]], scale = pr[["prec_scale"]], log = TRUE) -
      2 * log(v) + log(w[k])
  }, numeric(nrow(g)))
  top <- apply(lmarg, 1, max)
  lpost <- top + log(rowSums(exp(lmarg - top))) +
    stats::dlnorm(r, pr[["r_meanlog"]] + log(p / (2 * (p - 1))), sqrt(pr[["r_varlog"]]),
                  log = TRUE) + g$lr +
    stats::dlnorm(K, pr[["K_meanlog"]], sqrt(pr[["K_varlog"]]), log = TRUE) + g$lK +
    stats::dbeta(g$phi, ab[1], ab[2], log = TRUE)
  wt <- exp(lpost - max(lpost))
  wt <- wt / sum(wt)
  draws <- posterior::as_draws_df(fit)
  draws$bmsyk <- ns$sp_bmsyk(draws$p)
  truth <- c(r = sum(wt * r), K = sum(wt * K), p = sum(wt * p), bmsyk = sum(wt * g$phi))
  for (v in names(truth)) {
    est <- mean(draws[[v]])
    se <- posterior::mcse_mean(draws[[v]])
    expect_lt(abs(est - truth[[v]]) / se, 4, label = paste(v, "z"))
  }
})

test_that("every output of a fit with p sampled uses each draw's p", {
  set.seed(9)
  d <- sim_production
  fit <- suppressWarnings(fit_sp(catch, index, data = d, year = year, bmsyk_prior = c(2, 2),
                                 dep0 = NULL, niter = 300, burnin = 300, nchains = 2))
  draws <- do.call(rbind, fit$draws)
  expect_identical(colnames(draws), c("q", "r", "K", "sigma2", "dep0", "p"))
  expect_true(is.na(fit$p))
  # A wide spread of p across the draws, so that any one p for all shows.
  expect_gt(diff(range(draws[, "p"])), 0.5)
  rows <- c(1, 37, 250, 411, 600)
  ref_B <- t(vapply(rows, function(i) {
    draws[i, "K"] * r_trajectory(draws[i, "r"], draws[i, "K"], draws[i, "p"], draws[i, "dep0"],
                                 d$catch)
  }, numeric(nrow(d))))
  bmsy <- draws[rows, "K"] * draws[rows, "p"]^(-1 / (draws[rows, "p"] - 1))
  fmsy <- draws[rows, "r"] * (draws[rows, "p"] - 1) / draws[rows, "p"]
  msy <- fmsy * bmsy

  st <- status(fit, ndraws = NULL)
  expect_equal(unname(st$draws$B[rows, ]), ref_B, tolerance = 1e-10)
  expect_equal(unname(st$reference[rows, ]), unname(cbind(msy, bmsy, fmsy)), tolerance = 1e-12)
  expect_equal(unname(st$draws[["B/B_MSY"]][rows, ]), ref_B / bmsy, tolerance = 1e-10)
  n <- nrow(d)
  F_last <- d$catch[n] / ref_B[, n]
  expect_equal(unname(st$draws[["F/F_MSY"]][rows, n]), F_last / fmsy, tolerance = 1e-10)
  all_bmsy <- draws[, "K"] * draws[, "p"]^(-1 / (draws[, "p"] - 1))
  all_fmsy <- draws[, "r"] * (draws[, "p"] - 1) / draws[, "p"]
  all_B <- st$draws$B[, n]
  green <- mean(all_B >= all_bmsy & d$catch[n] / all_B <= all_fmsy)
  expect_equal(st$kobe[["green"]], green)

  pr <- predict(fit, ndraws = NULL)
  expect_equal(pr["MSY", "median"], stats::median(all_fmsy * all_bmsy), tolerance = 1e-12)
  # The fitted index: q A_t of each draw, A_t from its own p.
  idx <- predict(fit, type = "index", ndraws = NULL)
  A <- t(vapply(seq_len(nrow(draws)), function(i) {
    draws[i, "q"] * r_trajectory(draws[i, "r"], draws[i, "K"] / fit$scale[["catch"]],
                                 draws[i, "p"], draws[i, "dep0"],
                                 d$catch / fit$scale[["catch"]])
  }, numeric(n)))
  obs <- !is.na(d$index)
  expect_equal(idx$median, apply(A[, obs], 2, stats::median), tolerance = 1e-8)

  # loo's pointwise log likelihood: the lognormal density of the index
  # about q A_t.
  ll <- ns$chains_log_lik(fit, fit$draws)
  want <- vapply(which(obs), function(t) {
    stats::dlnorm(d$index[t], log(A[, t]), sqrt(draws[, "sigma2"]), log = TRUE)
  }, numeric(nrow(draws)))
  expect_equal(unname(ll[, ]), unname(want), tolerance = 1e-8, ignore_attr = TRUE)

  # A projection's first year steps each draw's final biomass with its p.
  pj <- project(fit, catch = 3000, years = 2, ndraws = NULL)
  b1 <- vapply(seq_len(nrow(draws)), function(i) {
    b <- st$draws$B[i, n] / draws[i, "K"]
    draws[i, "K"] * r_trajectory(draws[i, "r"], draws[i, "K"], draws[i, "p"], b,
                                 c(d$catch[n], 0))[2]
  }, 1)
  expect_equal(unname(pj$biomass[[1]][, 1]), b1, tolerance = 1e-10)
  expect_equal(mean(pj$biomass[[1]][, 2] < all_bmsy), pj$risk[["P(B < B_MSY)"]][2])

  # Draws for posterior, summary and the biomass on demand.
  df <- as.data.frame(posterior::as_draws_df(fit, biomass = TRUE))
  expect_true("p" %in% names(df))
  expect_equal(unname(as.matrix(df[rows, sprintf("B[%d]", d$year)])), ref_B,
               tolerance = 1e-10, ignore_attr = TRUE)
  sm <- summary(fit)
  expect_true("p" %in% rownames(sm))

  # The prior plot: p from the truncated Beta on B_MSY/K, r the mixture over p.
  dens <- ns$prior_densities(fit)
  expect_equal(stats::integrate(dens$p, 1, Inf)$value, 1, tolerance = 1e-5)
  expect_equal(stats::integrate(dens$r, 0, Inf)$value, 1, tolerance = 1e-3)
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(fit, type = "prior"))
  expect_silent(plot(fit, type = "kobe"))
})

test_that("a sampled p reaches the retrospective and hindcast refits", {
  skip_on_cran()
  set.seed(4)
  fit <- suppressWarnings(fit_sp(catch, index, data = sim_production, year = year,
                                 bmsyk_prior = c(6, 4), niter = 200, burnin = 200, nchains = 2))
  rt <- suppressWarnings(retro(fit, peels = 2))
  hc <- hindcast(fit, peels = 2)
  for (refit in c(rt$fits, hc$fits)) {
    expect_true(is.na(refit$p))
    expect_identical(refit$bmsyk_prior, fit$bmsyk_prior)
    expect_true("p" %in% colnames(refit$draws[[1]]))
    expect_equal(refit$prior[["r_meanlog"]], fit$prior[["r_meanlog"]])
  }
})

test_that("bmsyk_prior refuses what it cannot serve, naming the argument", {
  cases <- list(
    list(list(bmsyk_prior = c(2, 2), sampler = "exact"), "needs sampler"),
    list(list(bmsyk_prior = c(2, 2), sampler = "classic"), "needs sampler"),
    list(list(bmsyk_prior = 2), "c\\(shape1, shape2\\)"),
    list(list(bmsyk_prior = c(2, -1)), "positive"),
    list(list(bmsyk_prior = c("a", "b")), "shape1"),
    list(list(bmsyk_prior = c(0.01, 200)), "1/e"),
    list(list(bmsyk_prior = c(2, 2), init = c(bmsyk = 0.3)), "bmsyk")
  )
  for (cs in cases) {
    expect_error(do.call(fit_sp, c(list(catch = sim_production$catch,
                                        index = sim_production$index, niter = 10), cs[[1]])),
                 paste0("fit_sp.*(", cs[[2]], ")"), info = paste(names(cs[[1]]), collapse = " "))
  }
})
