# The adaptive entries (bevholtAdapt and the others): one chain per call on
# the unconstrained scale, the location integrated out of the Metropolis step
# and drawn after it, a proposal adapted during warm-up and frozen after it.
# Their target must be the models' posterior exactly; these tests check it
# against closed-form priors, numerical integrals of the exported functions
# and the grid posteriors of test-exact.R.

light <- Sys.getenv("QUELBRIN_SANITIZER_RUN") == "true"

tiger_ssb <- c(2.4, 3.2, 3.9, 5.7, 6, 7.4, 8.2, 10, 10.1, 10.4, 11.3, 12.8, 18, 24)
tiger_rec <- c(11.6, 7.1, 14.3, 19.1, 12.4, 19.7, 37.5, 18.4, 22.1, 26.9, 19.2, 21, 9.9, 26.8)
yft_catch <- c(60.9, 72.3, 78.4, 91.5, 78.3, 110.4, 114.6, 76.8, 42.0, 50.1, 64.1, 89.2, 129.7,
               160.1, 200.3, 192.5, 224.8, 183.7, 192.2, 138.9) / 100
yft_index <- c(10.36, 11.48, 11.57, 11.12, 11.61, 11.51, 11.98, 13.74, 13.68, 13.62, 12.18,
               11.52, 10.81, 8.27, 8.85, 9.29, 8.53, 7.88, 7.25, 9.07) / 11

# One entry's call data and a start for every model, on the given series; the
# production model once with dep0 fixed and once estimated (the pinned rows
# of the table of valid calls).
adapt_models <- function(rec = tiger_rec, ssb = tiger_ssb, catch = yft_catch,
                         index = yft_index) {
  adaptive_test_calls(rec, ssb, catch, index)
}

test_that("the adaptive entries return the documented value", {
  for (md in adapt_models()) {
    set.seed(1)
    out <- run_adapt(md$entry, md$data, adapt_state(md$x), niter = 7, warmup = 30)
    dim <- length(md$x)
    # The entry's columns as the declaration maps them: the columns the
    # model's columns() takes (or its stated width, with the production
    # model's biomass), the block's parameters and sigma2 among them.
    def <- Quelbrin:::model_def(md$model)
    cols <- def$columns(def$scale(md$args), "adaptive", md$args)
    entry_col <- function(names) cols$draws$take[match(names, cols$draws$names)]
    ncol <- if (is.null(cols$width)) length(cols$draws$take) else cols$width
    expect_named(out, c("draws", "state", "accepted", "warmup_accepted"))
    expect_identical(dim(out$draws), c(7L, as.integer(ncol)), label = md$entry)
    expect_named(out$state, c("x", "sigma2", "chol", "adapted", "centre", "spread", "weight"))
    expect_identical(out$state$adapted, 30)
    expect_identical(dim(out$state$chol), c(dim, dim))
    expect_true(all(out$state$chol[upper.tri(out$state$chol)] == 0))
    expect_true(out$accepted >= 0 && out$accepted <= 7)
    expect_true(out$warmup_accepted >= 0 && out$warmup_accepted <= 30)
    # The last row is the returned state.
    last <- out$draws[7, ]
    xcols <- entry_col(def$block(md$args)$names)
    sigma2_col <- entry_col("sigma2")
    expect_identical(unname(last[xcols]), out$state$x, label = md$entry)
    expect_identical(unname(last[sigma2_col]), out$state$sigma2, label = md$entry)
    # A kept draw of a production model keeps its dep0 and biomass K * B[t].
    if (md$entry == "spAdapt") {
      dep0 <- if (dim == 3) out$state$x[3] else 1
      expect_identical(unname(last[5]), dep0)
      B <- .Call("r_pdyn", last[[2]], last[[3]], 2, dep0, yft_catch, PACKAGE = "Quelbrin")
      expect_equal(unname(last[-(1:5)]), last[[3]] * B, tolerance = 1e-14)
    }
  }
})

# With no data the posterior is the prior, so every parameter must follow
# its closed-form prior: a missing or wrong log Jacobian of the transformation
# (the scale of S0, the logit of h, the Ricker beta's bounds, dep0) shifts it.
# Thinned by 10, the adapted chains' draws are close to independent.
test_that("without data the adaptive entries sample the prior", {
  e0 <- numeric(0)
  g <- c(3, 0.5)  # 1/sigma2 ~ Gamma(3, scale 0.5)
  p_sigma2 <- function(s) stats::pgamma(1 / s, g[1], scale = g[2], lower.tail = FALSE)
  lnorm <- function(m, v) function(x) stats::plnorm(x, m, sqrt(v))
  sp_prior <- c(-1, 0.5, log(0.3), 0.25, log(10), 0.5, g)
  cases <- list(
    list("bevholtAdapt", list(e0, e0, c(log(30), 1, 1, 2, g), 1), c(30, 0.5),
         list(`1` = lnorm(log(30), 1), `2` = function(h) stats::pbeta((h - 0.2) / 0.8, 1, 2),
              `5` = p_sigma2)),
    list("rickerAdapt", list(e0, e0, c(0.5, 0.3, 0.1, 0.4, g)), 0.2,
         list(`1` = lnorm(0.5, 0.3), `2` = function(b) stats::punif(b, 0.1, 0.4),
              `3` = p_sigma2)),
    list("segregAdapt", list(e0, e0, c(0.5, 0.3, log(0.3), 0.25, g)), 0.3,
         list(`1` = lnorm(0.5, 0.3), `2` = lnorm(log(0.3), 0.25), `3` = p_sigma2)),
    list("qhstkAdapt", list(e0, e0, c(0.5, 0.3, 0.7, 2, log(3), 0.5, g)), c(3, 0.3),
         list(`1` = lnorm(0.5, 0.3), `2` = function(h) stats::pbeta(h, 0.7, 2),
              `3` = lnorm(log(3), 0.5), `4` = p_sigma2)),
    list("spAdapt", list(rep(0.1, 6), e0, c(sp_prior, 3, 1.5), 2, NA_real_, 0.5), c(0.3, 10, 0.5),
         list(`1` = lnorm(-1, 0.5), `2` = lnorm(log(0.3), 0.25), `3` = lnorm(log(10), 0.5),
              `4` = p_sigma2, `5` = function(d) stats::pbeta(d, 3, 1.5)))
  )
  for (cs in cases) {
    set.seed(3)
    warm <- run_adapt(cs[[1]], cs[[2]], adapt_state(cs[[3]]), niter = 0, warmup = 2000)
    # The fitted independence proposal, and one centred a unit off and half
    # as wide on the unconstrained scale, taken half the time: the
    # Metropolis-Hastings correction must undo either.
    poor <- warm$state
    poor$centre <- poor$centre + 1
    poor$spread <- poor$spread / 2
    poor$weight <- 0.5
    starts <- list(fitted = warm$state, poor = poor)
    if (cs[[1]] == "spAdapt") {
      # The production chains' proposals: a mixture of four t's fitted along
      # the warm-up's principal axis, and a guide of two t's, one a unit off
      # the start and one three units off and a third as wide, tried in 30 %
      # of the iterations. Each is an independence proposal the correction
      # must undo.
      free <- c(log(cs[[3]][1:2]), stats::qlogis(cs[[3]][3]))
      extras <- list(guide_centre = cbind(free + 1, free - 3),
                     guide_spread = cbind(diag(0.5, 3), diag(0.2, 3)), guide_share = 0.3,
                     components = 4)
      mixed <- run_adapt(cs[[1]], cs[[2]], c(adapt_state(cs[[3]]), extras), niter = 0,
                         warmup = 2000)$state
      expect_identical(dim(mixed$centre), c(3L, 4L))
      expect_gt(mixed$weight, 0)
      starts$mixture <- c(mixed, extras)
    }
    for (kind in names(starts)) {
      # The poor proposal mixes more slowly: thinned further for the KS test.
      draws <- run_adapt(cs[[1]], cs[[2]], starts[[kind]], niter = 4000,
                         thin = if (kind == "poor") 25 else 10)$draws
      for (col in names(cs[[4]])) {
        ks <- suppressWarnings(stats::ks.test(draws[, as.integer(col)], cs[[4]][[col]]))
        expect_gt(ks$p.value, 0.001, label = sprintf("%s, column %s, %s proposal: KS p",
                                                     cs[[1]], col, kind))
      }
    }
  }
})

# The distribution function of each prior family, from the values of its
# hyperparameters (named by their roles) and, for a beta prior, the interval
# it is stretched over: written out here from the families' definitions.
prior_family_cdf <- list(
  lognormal = function(v, support) function(x) stats::plnorm(x, v[["meanlog"]],
                                                             sqrt(v[["varlog"]])),
  normal = function(v, support) function(x) stats::pnorm(x, v[["mean"]], sqrt(v[["var"]])),
  beta = function(v, support) {
    function(x) stats::pbeta((x - support[1]) / diff(support), v[["shape1"]], v[["shape2"]])
  },
  uniform = function(v, support) function(x) stats::punif(x, v[["min"]], v[["max"]]),
  # 1/x ~ Gamma(shape, scale): P(X <= x) = P(1/X >= 1/x).
  "gamma-precision" = function(v, support) {
    function(x) stats::pgamma(1 / x, v[["shape"]], scale = v[["scale"]], lower.tail = FALSE)
  },
  "inverse-gamma" = function(v, support) {
    function(x) stats::pgamma(1 / x, v[["shape"]], rate = v[["scale"]], lower.tail = FALSE)
  }
)

# The same check for every declared curve, read from its declaration: the
# default prior on its example data (with a proper gamma(3, 0.5) prior on
# the precision, so that sigma2 stays in a range the chain can cover), no
# observations, and every parameter of its prior table against its family's
# distribution function in the entry's own column. A new curve, or a new
# prior family, is checked without an edit here.
test_that("without data every declared curve's adaptive entry samples its prior table", {
  skip_if(light, "long statistical check; run without the sanitizer")
  expect_setequal(names(prior_family_cdf), names(Quelbrin:::prior_families))
  for (model in Quelbrin:::model_names("sr")) {
    def <- Quelbrin:::model_def(model)
    if (isTRUE(def$linear_adaptive)) next
    data <- model_call_data(def)
    table <- def$prior_table
    prior <- def$prior(data)
    gamma_rows <- table$family == "gamma-precision"
    prior[table$name[gamma_rows]] <- c(3, 0.5)[match(table$role[gamma_rows], c("shape", "scale"))]
    s <- def$scale(data)
    prior_int <- def$prior_internal(prior, s)
    expect_identical(length(prior_int), nrow(table), info = model)
    prior_int <- stats::setNames(as.double(prior_int), table$name)
    args <- def$args(data, prior_int, s)
    args$rec <- numeric(0)
    args$ssb <- numeric(0)
    init_int <- def$init_internal(def$init(data, prior), s)
    call <- adapt_head(model, args)
    map <- def$columns(s, "adaptive", args)$draws
    set.seed(5)
    warm <- run_adapt(call$entry, unname(call$head),
                      adapt_call_state(def$adapt_start(init_int, args)), niter = 0,
                      warmup = 2000)
    draws <- run_adapt(call$entry, unname(call$head), warm$state, niter = 4000,
                       thin = 10)$draws
    for (param in unique(table$param)) {
      rows <- table[table$param == param, , drop = FALSE]
      v <- stats::setNames(prior_int[rows$name], rows$role)
      support <- def$beta_support[[param]]
      if (is.null(support)) support <- c(0, 1)
      cdf <- prior_family_cdf[[rows$family[1]]](v, support)
      col <- map$take[match(param, map$names)]
      ks <- suppressWarnings(stats::ks.test(draws[, col], cdf))
      expect_gt(ks$p.value, 0.001, label = sprintf("%s, %s (%s prior): KS p", model, param,
                                                   rows$family[1]))
    }
  }
})

# The log target at points against the exported functions. Beverton-Holt has
# no location: the difference from bhfunc plus the Jacobian and the density of
# sigma2 is the same at every point. The others integrate the location out:
# the difference from the log of a numerical integral over it (stats::integrate)
# of exp(exported function + the location's normal prior) is the same at every
# point, with data and without (where the integral is 1).
lp_reference <- function(entry, data, theta, sigma2) {
  prior <- data[[3]]
  vapply(seq_len(nrow(theta)), function(k) {
    t <- theta[k, ]
    s2 <- sigma2[k]
    if (entry == "bevholtAdapt") {
      S0 <- exp(t[1])
      h <- 0.2 + 0.8 / (1 + exp(-t[2]))
      ab <- .Call("r_bh_ab", S0, h, data[[4]], PACKAGE = "Quelbrin")
      return(.Call("r_bhfunc", data[[1]], data[[2]], S0, h, ab[[1]], ab[[2]], s2, data[[4]],
                   prior, PACKAGE = "Quelbrin") + t[1] + log((h - 0.2) * (1 - h) / 0.8) +
               log_sigma2_density(s2, prior[5], prior[6]))
    }
    g <- switch(entry, qhstkAdapt = prior[7:8], spAdapt = prior[7:8], prior[5:6])
    f <- switch(entry,
      rickerAdapt = {
        beta <- prior[3] + (prior[4] - prior[3]) / (1 + exp(-t[1]))
        jac <- log((beta - prior[3]) * (prior[4] - beta) / (prior[4] - prior[3]))
        function(l) .Call("r_rifunc", data[[1]], data[[2]], l, beta, s2, prior,
                          PACKAGE = "Quelbrin")
      },
      segregAdapt = {
        beta <- exp(t[1])
        jac <- t[1]
        function(l) .Call("r_sgfunc", data[[1]], data[[2]], prior, beta, exp(l), s2,
                          PACKAGE = "Quelbrin")
      },
      qhstkAdapt = {
        beta <- exp(t[1])
        h <- 1 / (1 + exp(-t[2]))
        jac <- t[1] + log(h * (1 - h))
        function(l) .Call("r_qhfunc", data[[1]], data[[2]], prior, beta, exp(l), h, s2,
                          PACKAGE = "Quelbrin")
      },
      spAdapt = {
        r <- exp(t[1])
        K <- exp(t[2])
        jac <- t[1] + t[2]
        dep0 <- data[[5]]
        if (is.na(dep0)) {
          dep0 <- 1 / (1 + exp(-t[3]))
          jac <- jac + log(dep0 * (1 - dep0)) + stats::dbeta(dep0, prior[9], prior[10], log = TRUE)
        }
        function(l) vapply(l, function(li) {
          .Call("r_funcrk", exp(li), r, K, data[[4]], dep0, s2, prior, data[[1]], data[[6]],
                data[[2]], PACKAGE = "Quelbrin")$logpost
        }, 0)
      })
    lf <- function(l) f(l) + stats::dnorm(l, prior[1], sqrt(prior[2]), log = TRUE)
    peak <- stats::optimize(lf, prior[1] + c(-20, 20), maximum = TRUE)
    sd_l <- 1 / sqrt(length(data[[2]]) / s2 + 1 / prior[2])
    I <- stats::integrate(function(l) exp(lf(l) - peak$objective), peak$maximum - 40 * sd_l,
                          peak$maximum + 40 * sd_l, rel.tol = 1e-11, subdivisions = 1000L)$value
    log(I) + peak$objective + jac + log_sigma2_density(s2, g[1], g[2])
  }, 0)
}

test_that("the log-target entries equal the exported functions with the location integrated out", {
  set.seed(5)
  e0 <- numeric(0)
  for (with_data in c(TRUE, FALSE)) {
    models <- if (with_data) adapt_models() else
      adapt_models(rec = e0, ssb = e0, catch = yft_catch[1:6], index = e0)
    for (md in models) {
      dim <- length(md$x)
      theta <- cbind(log(md$x[1]) + stats::runif(6, -0.7, 0.7),
                     if (dim > 1) c(log(md$x[2]) + stats::runif(6, -0.5, 0.5)),
                     if (dim > 2) stats::runif(6, -1, 2))
      if (md$entry %in% c("bevholtAdapt", "qhstkAdapt")) theta[, 2] <- stats::runif(6, -2, 2)
      if (md$entry == "rickerAdapt") theta[, 1] <- stats::runif(6, -3, 3)
      sigma2 <- stats::runif(6, 0.05, 0.5)
      got <- adapt_lp(md$entry, md$data, theta, sigma2)
      want <- lp_reference(md$entry, md$data, theta, sigma2)
      d <- got - want
      expect_lt(diff(range(d)), 1e-7, label = sprintf("%s (%s data): spread of lp - reference",
                                                       md$entry, if (with_data) "with" else "no"))
    }
  }
})

test_that("the collapsed target stays accurate when the location's prior is nearly a point", {
  # With prior variance v0 -> 0 the location is its prior mean m0 and the
  # integral is exp(exported function at m0): the two must meet as v0 falls.
  theta <- matrix(c(-1, 0, 1.5), ncol = 1)
  sigma2 <- c(0.1, 0.3, 0.8)
  for (v0 in c(1e-8, 1e-12, 1e-300)) {
    prior <- c(1.2, v0, 0, 0.2, 2, 0.5)
    beta <- 0.2 / (1 + exp(-theta[, 1]))
    got <- adapt_lp("rickerAdapt", list(tiger_rec, tiger_ssb, prior), theta, sigma2)
    want <- .Call("r_rifunc", tiger_rec, tiger_ssb, 1.2, beta, sigma2, prior,
                  PACKAGE = "Quelbrin") + log(beta * (0.2 - beta) / 0.2) +
      log_sigma2_density(sigma2, 2, 0.5)
    expect_equal(got, want, tolerance = max(1e-10, 100 * v0), label = sprintf("v0 = %g", v0))
  }
})

# The Ricker and hockey-stick passes take their statistics from tables of the
# data sorted by stock (prefix and suffix moments, the breakpoints found by
# bisection) or from centred moments of the series. Against a brute-force
# target from the curve's definition and the normal likelihood with the
# location integrated out: ties, breakpoints and arc ends exactly at an
# observed stock, every observation on one side, and a Ricker series of large
# stocks with a small spread, where uncentred sums would cancel.
# The y_i are jointly normal with covariance s2 I + v0 11', whose eigenvalues
# are s2 + n v0 (along the ones vector) and s2 (n - 1 times); the log
# density is formed from the y_i themselves, centred in R.
collapsed_normal <- function(y, s2, m0, v0) {
  n <- length(y)
  -n / 2 * log(2 * pi) - (n - 1) / 2 * log(s2) - log(s2 + n * v0) / 2 -
    sum((y - mean(y))^2) / (2 * s2) - n * (mean(y) - m0)^2 / (2 * (s2 + n * v0))
}
brute_lp <- function(entry, rec, ssb, prior, theta, s2) {
  if (entry == "rickerAdapt") {
    lo <- prior[3]; hi <- prior[4]
    beta <- lo + (hi - lo) / (1 + exp(-theta[1]))
    y <- log(rec) - log(ssb) + beta * ssb
    lp <- -log(hi - lo) + log((beta - lo) * (hi - beta) / (hi - lo))
    g <- prior[5:6]
  } else if (entry == "segregAdapt") {
    beta <- exp(theta[1])
    y <- log(rec) - log(pmin(ssb, beta))
    lp <- stats::dlnorm(beta, prior[3], sqrt(prior[4]), log = TRUE) + theta[1]
    g <- prior[5:6]
  } else {
    beta <- exp(theta[1])
    h <- 1 / (1 + exp(-theta[2]))
    L <- beta * (1 - h); U <- beta * (1 + h)
    gS <- ifelse(ssb <= L, ssb, ifelse(ssb >= U, beta, ssb - (ssb - L)^2 / (4 * h * beta)))
    y <- log(rec) - log(gS)
    lp <- stats::dbeta(h, prior[3], prior[4], log = TRUE) +
      stats::dlnorm(beta, prior[5], sqrt(prior[6]), log = TRUE) + theta[1] + log(h * (1 - h))
    g <- prior[7:8]
  }
  collapsed_normal(y, s2, prior[1], prior[2]) + lp + log_sigma2_density(s2, g[1], g[2])
}

test_that("sorted and centred passes give the target at ties, breakpoints, one-sided series", {
  # Stocks with ties; the breakpoints are placed on observed values exactly:
  # beta = exp(t) and, at h = 1/2 (t = 0), L = beta/2 and U = 3 beta/2, formed
  # by the same operations as in the entries.
  set.seed(11)
  tb <- log(6)
  beta <- exp(tb)
  ssb <- c(1, 2, 2, beta * (1 - 0.5), beta * (1 - 0.5), beta, beta, 4.5, beta * (1 + 0.5), 12,
           12, 30)
  ssb <- ssb[sample(length(ssb))]
  rec <- 3 * pmin(ssb, 5) * exp(stats::rnorm(length(ssb), 0, 0.3))
  breaks <- log(c(ssb, 0.5, 100))
  cases <- list(
    list("segregAdapt", c(1, 1, log(6), 1, 2, 0.5), cbind(breaks)),
    # Arcs from none (t = -40: h beta is below rounding, so L = U = beta)
    # through one spanning every observation (t = 12 puts h next to 1), with
    # beta below and above the whole series.
    list("qhstkAdapt", c(1, 1, 2, 3, log(6), 1, 2, 0.5),
         rbind(c(tb, 0), c(tb, -40), cbind(breaks, -40), cbind(breaks, -30), cbind(breaks, -2),
               cbind(breaks, 1.3),
               cbind(log(c(1, 10, 1000)), 12), c(log(0.01), 0), c(log(1e4), 0))),
    list("rickerAdapt", c(1, 1, 0, 0.5, 2, 0.5), cbind(c(-6, -1, 0, 2, 6))))
  for (cs in cases) {
    theta <- cs[[3]]
    s2 <- stats::runif(nrow(theta), 0.05, 0.6)
    got <- adapt_lp(cs[[1]], list(rec, ssb, cs[[2]]), theta, s2)
    want <- vapply(seq_len(nrow(theta)), function(k)
      brute_lp(cs[[1]], rec, ssb, cs[[2]], theta[k, ], s2[k]), 0)
    expect_equal(got, want, tolerance = 1e-11, label = cs[[1]])
  }
  # Large stocks with a small spread and a curve the data nearly follow: the
  # residual sum of squares is a tiny part of the raw sums of squares of
  # log R - log S and of beta S (a flat gamma prior leaves the likelihood
  # the bulk of the target).
  ssb <- 1e7 + sort(stats::runif(20, 0, 1e4))
  rec <- ssb * exp(2 - 2e-7 * ssb + stats::rnorm(length(ssb), 0, 5e-4))
  prior <- c(0, 4, 0, 4e-7, 1, 1e8)
  theta <- cbind(stats::qlogis(c(0.3, 0.45, 0.5, 0.55, 0.7)))
  s2 <- c(1, 2.5, 5, 2.5, 1) * 1e-7
  got <- adapt_lp("rickerAdapt", list(rec, ssb, prior), theta, s2)
  want <- vapply(1:5, function(k) brute_lp("rickerAdapt", rec, ssb, prior, theta[k, ], s2[k]), 0)
  expect_equal(got, want, tolerance = 1e-12, label = "rickerAdapt, large stocks")
})

test_that("the log-target entries give -Inf outside the support and never NaN", {
  for (md in adapt_models()) {
    dim <- length(md$x)
    theta <- rbind(rep(0, dim), rep(800, dim), rep(-800, dim), rep(40, dim), rep(-40, dim),
                   rep(0, dim))
    sigma2 <- c(-1, 0.2, 0.2, 0.2, 0.2, 0)
    lp <- adapt_lp(md$entry, md$data, theta, sigma2)
    expect_false(any(is.nan(lp)), label = md$entry)
    expect_identical(lp[c(1, 6)], c(-Inf, -Inf), label = md$entry)
    # exp(800) overflows: S0, beta, r, K outside (0, Inf).
    expect_identical(lp[2], -Inf, label = md$entry)
  }
})

test_that("a continued chain equals one longer chain, in warm-up and after it", {
  for (md in adapt_models()) {
    for (thin in c(1, 3)) {
      set.seed(7)
      a <- run_adapt(md$entry, md$data, adapt_state(md$x), niter = 0, warmup = 40)
      b <- run_adapt(md$entry, md$data, a$state, niter = 0, warmup = 60)
      c <- run_adapt(md$entry, md$data, b$state, niter = 30, thin = thin)
      d <- run_adapt(md$entry, md$data, c$state, niter = 20, thin = thin)
      seed_split <- .Random.seed
      set.seed(7)
      one <- run_adapt(md$entry, md$data, adapt_state(md$x), niter = 50, warmup = 100, thin = thin)
      label <- sprintf("%s, thin %d", md$entry, thin)
      expect_identical(rbind(c$draws, d$draws), one$draws, label = label)
      expect_identical(d$state, one$state, label = label)
      expect_identical(a$warmup_accepted + b$warmup_accepted, one$warmup_accepted, label = label)
      expect_identical(c$accepted + d$accepted, one$accepted, label = label)
      expect_identical(seed_split, .Random.seed, label = label)
      # The kernel is frozen after warm-up.
      expect_identical(c$state$chol, b$state$chol, label = label)
      expect_false(identical(b$state$chol, adapt_state(md$x)$chol), label = label)
    }
  }
})

# A warm-up of 400 iterations or more fits the independence proposal, which
# the kept iterations then mix with the random walk: the kept chain is still
# a function of the returned state alone. (A warm-up is one call: its phases
# are fractions of that call's warm-up, so the warm-ups above, of 40 and 60,
# fit none.)
test_that("a chain with the independence proposal continues exactly", {
  for (md in adapt_models()) {
    set.seed(8)
    warm <- run_adapt(md$entry, md$data, adapt_state(md$x), niter = 0, warmup = 600)
    expect_gt(warm$state$weight, 0, label = md$entry)
    expect_lte(warm$state$weight, 0.95, label = md$entry)
    c <- run_adapt(md$entry, md$data, warm$state, niter = 30)
    d <- run_adapt(md$entry, md$data, c$state, niter = 20)
    set.seed(8)
    one <- run_adapt(md$entry, md$data, adapt_state(md$x), niter = 50, warmup = 600)
    expect_identical(rbind(c$draws, d$draws), one$draws, label = md$entry)
    expect_identical(d$state, one$state, label = md$entry)
    expect_identical(d$state[c("centre", "spread", "weight")],
                     warm$state[c("centre", "spread", "weight")], label = md$entry)
  }
})

# The same with sigma2 integrated out of the Beverton-Holt move, plain and
# lean: a warm-up split in two (too short to fit the independence proposal)
# and kept runs split in two, thinned or not, after a warm-up that fits it,
# repeat one long call (sigma2 is drawn only for the rows kept, and a split
# falls where a row was kept); and the move is not the one given sigma2 (its
# draws differ).
test_that("a Beverton-Holt chain with sigma2 integrated out continues exactly", {
  bh <- adapt_models()$bevholt
  cases <- expand.grid(lean = c(0, 1), warmups = c("40,60", "600"), thin = c(1, 3),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    warmups <- as.numeric(strsplit(cs$warmups, ",")[[1]])
    out <- function(state) c(state, integrate_sigma2 = 1, lean = cs$lean)
    fresh <- out(adapt_state(bh$x))
    label <- sprintf("warm-up %s, thin %d, lean %d", cs$warmups, cs$thin, cs$lean)
    set.seed(9)
    st <- fresh
    for (w in warmups) st <- out(run_adapt(bh$entry, bh$data, st, niter = 0, warmup = w)$state)
    c <- run_adapt(bh$entry, bh$data, st, niter = 30, thin = cs$thin)
    d <- run_adapt(bh$entry, bh$data, out(c$state), niter = 20, thin = cs$thin)
    set.seed(9)
    one <- run_adapt(bh$entry, bh$data, fresh, niter = 50, warmup = sum(warmups), thin = cs$thin)
    expect_identical(rbind(c$draws, d$draws), one$draws, label = label)
    expect_identical(d$state, one$state, label = label)
    expect_identical(c$accepted + d$accepted, one$accepted, label = label)
    expect_identical(one$state$weight > 0, sum(warmups) >= 400, label = label)
    set.seed(9)
    plain <- run_adapt(bh$entry, bh$data, adapt_state(bh$x), niter = 50,
                       warmup = sum(warmups), thin = cs$thin)
    expect_false(identical(plain$draws, one$draws), label = label)
  }
})

# Robust adaptive Metropolis moves the proposal's scale until the step is
# accepted at 0.44, 0.35 or 0.30 of the iterations for a block of 1, 2 or 3
# components; after 5000 warm-up iterations the kept ones must show that
# rate (their binomial sd is about 0.0035; the remaining adaptation error is
# of the same order, so 0.04 leaves room for both).
test_that("the adapted step is accepted at the rate that suits its block", {
  for (md in adapt_models()) {
    set.seed(4)
    warm <- run_adapt(md$entry, md$data, adapt_state(md$x), niter = 0, warmup = 5000)
    # The random walk alone: the independence proposal switched off.
    state <- warm$state
    state$weight <- 0
    out <- run_adapt(md$entry, md$data, state, niter = 20000)
    target <- c(0.44, 0.35, 0.30)[length(md$x)]
    expect_lt(abs(out$accepted / 20000 - target), 0.04,
              label = sprintf("%s: kept acceptance rate %.3f against %.2f", md$entry,
                              out$accepted / 20000, target))
  }
})

test_that("a seed fixes the chain and separate streams give separate chains", {
  kind <- RNGkind()
  on.exit(RNGkind(kind[1], kind[2], kind[3]), add = TRUE)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(11)
  s1 <- .Random.seed
  s2 <- parallel::nextRNGStream(s1)
  for (md in adapt_models()) {
    run <- function(seed) {
      assign(".Random.seed", seed, envir = globalenv())
      run_adapt(md$entry, md$data, adapt_state(md$x), niter = 50, warmup = 50)
    }
    first <- run(s1)
    expect_identical(run(s1), first, label = md$entry)
    other <- run(s2)
    expect_false(any(other$draws[, 1] == first$draws[, 1]), label = md$entry)
  }
})

# The grid posteriors of test-exact.R (tiger prawns, Pacific sardine,
# yellowfin tuna) must hold for the adaptive chains too: mean, sd, 2.5 % and
# 97.5 % quantile of every parameter within 4 Monte Carlo standard errors of
# four chains, started apart and adapted.
adapt_real_case <- function(cs, d, prior) {
  model <- model_of_entry(cs$entry)
  starts <- list(bevholt = c(1, 0.7), ricker = 0.5, segreg = 1, qhstk = c(1, 0.5),
                 sp = c(0.4, 20))
  adapt_pinned(model, list(rec = d$rec, ssb = d$ssb, prior = prior, spr0 = d$spr0,
                           catch = d$catches, index = d$index, p = d$pexp, dep0 = d$dep0,
                           cfrac = d$cfrac), starts[[model]])
}

# `extra` holds further elements of the chains' state.
expect_grid_agreement <- function(label, md, grid, columns, niter, thin, extra = list()) {
  starts <- list(md$x, md$x * 1.5, md$x / 1.5, md$x)
  if (md$entry %in% c("bevholtAdapt", "qhstkAdapt")) starts[[2]][2] <- 0.9
  chains <- lapply(seq_along(starts), function(k) {
    set.seed(20 + k)
    run_adapt(md$entry, md$data, c(adapt_state(starts[[k]], sd = 0.2), extra), niter = niter,
              warmup = 3000, thin = thin)$draws
  })
  for (par in names(columns)) {
    mc <- mc_summary(lapply(chains, function(ch) ch[, columns[[par]]]))
    z <- (mc$est - grid[[par]][names(mc$est)]) / mc$mcse
    for (stat in names(z)) {
      expect_lt(abs(z[[stat]]), 4, label = sprintf(
        "%s, %s %s: draws %.5g, grid %.5g, Monte Carlo se %.2g; |z|", label, par, stat,
        mc$est[[stat]], grid[[par]][[stat]], mc$mcse[[stat]]))
    }
  }
}

test_that("adaptive runs on the published series agree with the grid posterior", {
  skip_if(light, "long statistical check; run without the sanitizer")
  for (cs in real_cases(read_shared)) {
    d <- cs$data()
    prior <- cs$prior(d)
    grid <- cs$grid(d, prior)
    md <- adapt_real_case(cs, d, prior)
    expect_grid_agreement(cs$label, md, grid, cs$columns, niter = 25000, thin = 2)
  }
})

# Beverton-Holt's Metropolis move can target (S0, h) with sigma2 integrated
# out, sigma2 then drawn given them (what its default fits do), and a lean
# chain draws its proposals by the polar methods and scores its prior and
# Jacobian from shared logarithms: the joint draws must match the grid of
# the joint posterior, sigma2 included, on the tiger-prawn series and on a
# narrower prior of h, whose posterior the likelihood shapes more. The
# thinning leaves every other sigma2 undrawn where it is integrated out.
test_that("Beverton-Holt chains with sigma2 integrated out agree with the grid posterior", {
  skip_if(light, "long statistical check; run without the sanitizer")
  cs <- real_cases(read_shared)[[1]]
  d <- cs$data()
  extras <- list(
    "sigma2 integrated out" = list(integrate_sigma2 = 1, weight_from = 0.2),
    "sigma2 integrated out, lean" = list(integrate_sigma2 = 1, weight_from = 0.2, lean = 1),
    "lean" = list(lean = 1))
  for (prior in list(cs$prior(d), replace(cs$prior(d), 3:4, c(4, 2)))) {
    grid <- cs$grid(d, prior)
    md <- adapt_real_case(cs, d, prior)
    for (nm in names(extras)) {
      expect_grid_agreement(sprintf("%s, %s, h ~ beta(%g, %g)", cs$label, nm, prior[3],
                                    prior[4]),
                            md, grid, cs$columns, niter = 25000, thin = 2, extra = extras[[nm]])
    }
  }
})

# A lean chain of one component (the Ricker's beta, its location integrated
# out) takes the first of each polar pair, for the random walk and the t.
test_that("a lean chain of one component agrees with the grid posterior", {
  skip_if(light, "long statistical check; run without the sanitizer")
  cs <- real_cases(read_shared)[[3]]
  d <- cs$data()
  prior <- cs$prior(d)
  grid <- cs$grid(d, prior)
  md <- adapt_real_case(cs, d, prior)
  expect_grid_agreement(paste(cs$label, "lean"), md, grid, cs$columns, niter = 25000, thin = 2,
                        extra = list(lean = 1, weight_from = 0.2))
})

test_that("the collapsed step agrees with the grid when the location's prior is nearly a point", {
  skip_if(light, "long statistical check; run without the sanitizer")
  for (cs in real_cases(read_shared)[c(3, 4)]) {
    d <- cs$data()
    prior <- cs$prior(d)
    prior[2] <- 1e-8
    grid <- cs$grid(d, prior)
    md <- adapt_real_case(cs, d, prior)
    expect_grid_agreement(paste(cs$label, "location prior variance 1e-8"), md, grid,
                          cs$columns[names(cs$columns) != "alpha"], niter = 25000, thin = 2)
  }
})

# Ctrl-C in a long call: a child R session gets SIGINT one second into it and
# must come back within one more second with an interrupt condition; the
# session stays usable, and a seeded call then repeats the one made before.
test_that("a long adaptive call stops on a user interrupt and leaves the session usable", {
  skip_on_cran()
  skip_on_os("windows")
  res <- interrupt_long_call(
    short = function() {
      set.seed(9)
      .Call("rickerAdapt", c(2, 3, 4), c(1, 2, 3), c(1, 1, 0, 1, 2, 0.5),
            list(x = 0.5, sigma2 = 0.1, chol = matrix(0.3), adapted = 0), c(20, 20, 1),
            PACKAGE = "Quelbrin")
    },
    long = function() {
      .Call("bevholtAdapt", c(1, 2, 3), c(1, 2, 3), c(0, 1, 1, 1, 1, 1), 1,
            list(x = c(1, 0.7), sigma2 = 0.1, chol = diag(0.1, 2), adapted = 0),
            c(10, 0, 2e9), PACKAGE = "Quelbrin")
    })
  expect_identical(res$poll, "ready")
  expect_identical(res$result, "interrupted")
  expect_true(res$same)
})

test_that("malformed arguments are refused by name and leave the generator alone", {
  md <- adapt_models()
  bh <- md$bevholt
  st <- adapt_state(bh$x)
  cases <- list(
    list(quote(run_adapt("bevholtAdapt", bh$data, replace(st, "x", list(c(30, 1))), 5)),
         "^bevholtAdapt: `state\\$x\\[2\\]`, h, must lie strictly between 0.2 and 1, not 1$"),
    list(quote(run_adapt("bevholtAdapt", bh$data, replace(st, "chol", list(matrix(1, 2, 2))), 5)),
         "^bevholtAdapt: `state\\$chol` must be lower triangular, but element \\[1, 2\\]"),
    list(quote(run_adapt("rickerAdapt", md$ricker$data, adapt_state(0.3), 5)),
         "^rickerAdapt: `state\\$x\\[1\\]`, beta, must lie strictly between 0 and 0.2, not 0.3$"),
    list(quote(run_adapt("segregAdapt", md$segreg$data,
                         replace(adapt_state(8), "sigma2", list(NA_real_)), 5)),
         "^segregAdapt: `state\\$sigma2\\[1\\]` must be finite, not NA$"),
    list(quote(run_adapt("qhstkAdapt", md$qhstk$data, adapt_state(c(8, 0.5)), 5, thin = 0)),
         "^qhstkAdapt: `control\\[3\\]`, thin, must be a whole number >= 1, not 0$"),
    list(quote(run_adapt("spAdapt", replace(md$sp$data, 5, list(NA_real_)),
                         adapt_state(c(0.3, 10, 0.5)), 5)),
         "^spAdapt: `prior` must hold at least 10 elements, not 8$"),
    list(quote(run_adapt("spAdapt", md$sp$data, adapt_state(c(0.3, 10, 0.5)), 5)),
         "^spAdapt: `state\\$x` must be a numeric \\(double\\) vector of length 2"),
    list(quote(run_adapt("spAdapt", md$sp$data, c(adapt_state(md$sp$x), guide_share = 0.1), 5)),
         "^spAdapt: `state` must have all of `guide_centre`, `guide_spread` and `guide_share`"),
    list(quote(run_adapt("spAdapt", md$sp$data,
                         c(adapt_state(md$sp$x), list(guide_centre = c(0, 1, 2),
                                                      guide_spread = diag(2), guide_share = 0.1)),
                         5)),
         "^spAdapt: `state\\$guide_centre` must hold 2 values per component, for 1 to 8 "),
    list(quote(run_adapt("spAdapt", md$sp$data,
                         c(adapt_state(md$sp$x), list(guide_centre = c(0, 1),
                                                      guide_spread = diag(2), guide_share = 1)),
                         5)),
         "^spAdapt: `state\\$guide_share` must lie in \\[0, 1\\), not 1$"),
    list(quote(run_adapt("spAdapt", md$sp$data,
                         c(adapt_state(md$sp$x), list(guide_centre = c(0, 1, 0, 1),
                                                      guide_spread = cbind(diag(2), 1),
                                                      guide_share = 0.1)), 5)),
         "^spAdapt: `state\\$guide_spread` must be a 2 x 4 numeric \\(double\\) matrix$"),
    list(quote(run_adapt("spAdapt", md$sp$data, c(adapt_state(md$sp$x), components = 9), 5)),
         "^spAdapt: `state\\$components` must be a whole number from 1 to 8, not 9$"),
    list(quote(run_adapt("spAdapt", md$sp$data,
                         c(adapt_state(md$sp$x), list(components = 2, centre = c(0, 1),
                                                      spread = diag(2), weight = 0.5)), 5)),
         "^spAdapt: `state\\$centre` must be a numeric \\(double\\) vector of length 4"),
    list(quote(run_adapt("bevholtAdapt", bh$data, c(st, integrate_sigma2 = 2), 5)),
         "^bevholtAdapt: `state\\$integrate_sigma2` must be 0 or 1, not 2$"),
    list(quote(run_adapt("rickerAdapt", md$ricker$data, c(adapt_state(md$ricker$x), lean = 0.5),
                         5)),
         "^rickerAdapt: `state\\$lean` must be 0 or 1, not 0.5$"),
    list(quote(run_adapt("rickerAdapt", md$ricker$data,
                         c(adapt_state(md$ricker$x), integrate_sigma2 = 1), 5)),
         "^rickerAdapt: `state\\$integrate_sigma2` = 1 asks for the target with sigma2 integrated out, which this model does not have$"),
    list(quote(adapt_lp("rickerAdapt", md$ricker$data, matrix(0, 2, 2), c(1, 1))),
         "^rickerAdaptLp: `theta` must be a numeric \\(double\\) matrix with 1 column$"),
    list(quote(adapt_lp("bevholtAdapt", replace(bh$data, 1, list(-tiger_rec)), matrix(0, 1, 2), 1)),
         "^bevholtAdaptLp: `rec\\[1\\]` must be positive, not -11.6$")
  )
  for (cs in cases) {
    set.seed(1)
    before <- .Random.seed
    expect_error(eval(cs[[1]]), cs[[2]])
    expect_identical(.Random.seed, before, label = cs[[2]])
  }
  # Read before the generator is taken: an error hands back no state, so
  # without a seed there still is none afterwards.
  if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  expect_error(eval(cases[[1]][[1]]), "bevholtAdapt")
  expect_false(exists(".Random.seed", envir = globalenv()))
})

test_that("the production entry skips a missing index year and can leave out the biomass", {
  md <- adapt_models()[c("sp", "sp_dep0")]
  set.seed(7)
  for (m in md) {
    # A missing year drops its term only: the target with NA in years 4 and
    # 13 is the location-integrated funcrk of the years left.
    data <- m$data
    data[[2]] <- replace(data[[2]], c(4, 13), NA_real_)
    dim <- length(m$x)
    theta <- cbind(log(m$x[1]) + stats::runif(4, -0.5, 0.5),
                   log(m$x[2]) + stats::runif(4, -0.3, 0.3), if (dim > 2) stats::runif(4, -1, 2))
    sigma2 <- stats::runif(4, 0.05, 0.4)
    got <- adapt_lp("spAdapt", data, theta, sigma2)
    want <- lp_reference("spAdapt", data, theta, sigma2)
    expect_lt(diff(range(got - want)), 1e-7, label = m$entry)
    expect_false(isTRUE(all.equal(got, adapt_lp("spAdapt", m$data, theta, sigma2))))

    # control[5] = 0 leaves out the biomass columns and changes nothing
    # else; 1 is the default.
    state <- adapt_state(m$x)
    run <- function(control) {
      set.seed(3)
      do.call(.Call, c(list("spAdapt"), data, list(state, control, PACKAGE = "Quelbrin")))
    }
    full <- run(c(20, 30, 1))
    slim <- run(c(20, 30, 1, Inf, 0))
    # (A time budget, the fourth control, adds the count of draws kept.)
    expect_identical(run(c(20, 30, 1, Inf, 1))[names(full)], full)
    expect_identical(dim(slim$draws), c(20L, 5L))
    expect_identical(slim$draws, full$draws[, 1:5])
    expect_identical(slim[names(full)][-1], full[-1])
    expect_identical(slim$kept, 20)
    # spBiomass gives back the columns left out, bit for bit.
    bio <- .Call("spBiomass", full$draws[, 2], full$draws[, 3], full$draws[, 5], data[[1]],
                 data[[4]], 1, PACKAGE = "Quelbrin")
    expect_identical(bio, unname(full$draws[, -(1:5)]))
  }
  bad <- function(control) {
    .Call("spAdapt", md$sp$data[[1]], md$sp$data[[2]], md$sp$data[[3]], 2, 1, 0.5,
          adapt_state(md$sp$x), control, PACKAGE = "Quelbrin")
  }
  expect_error(bad(c(5, 0, 1, Inf, 2)), "^spAdapt: `control\\[5\\]`, keep the biomass, must be 0 or 1")
  idx <- replace(md$sp$data[[2]], 2, -1)
  expect_error(.Call("spAdapt", md$sp$data[[1]], idx, md$sp$data[[3]], 2, 1, 0.5,
                     adapt_state(md$sp$x), c(5, 0, 1), PACKAGE = "Quelbrin"),
               "^spAdapt: `index\\[2\\]` must be positive and finite, or NA")
})
