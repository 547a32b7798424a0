# The No-U-Turn family: the driver on a normal target whose draws are known,
# the production model's log density and gradient (against the adaptive
# entry's density and central differences), the prior alone, agreement with
# the grid posterior and with a long adaptive run, reproducibility (seed,
# continuation, future plans), interrupts, the multi-start mode search and
# the restart of stuck chains.

light <- identical(Sys.getenv("QUELBRIN_SANITIZER_RUN"), "true")

nuts_state <- function(x, dense = TRUE) Quelbrin:::nuts_fresh_state(x, dense)

# The internal arguments of the production entries for a data set, as
# fit_sp() forms them (series divided by their medians, default priors).
sp_internal <- function(catch, index, p = 2, dep0 = 1, cfrac = 0, prior = NULL) {
  def <- Quelbrin:::model_def("sp")
  data <- list(catch = catch, index = index, p = p, dep0 = dep0, cfrac = cfrac)
  pr <- def$prior(data)
  if (!is.null(prior)) pr[names(prior)] <- prior
  s <- def$scale(data)
  def$args(data, def$prior_internal(pr, s), s)
}
sp_lp <- function(a, theta) {
  .Call("spNutsLp", a$catch, a$index, a$prior, a$p, a$dep0, a$cfrac, theta,
        PACKAGE = "Quelbrin")
}
sp_nuts <- function(a, state, control) {
  .Call("spNuts", a$catch, a$index, a$prior, a$p, a$dep0, a$cfrac, state, control,
        PACKAGE = "Quelbrin")
}

test_that("the production target is the adaptive entry's density with its exact gradient", {
  yf <- list(catch = sim_production$catch, index = sim_production$index[!is.na(sim_production$index)])
  # A one-way trip that fishes the stock onto the 0.01 floor for small K.
  crash <- list(catch = c(rep(50, 10), rep(400, 15)), index = c(seq(1, 0.3, length.out = 25)))
  cases <- list(
    list("Schaefer, dep0 fixed", sp_internal(yf$catch, yf$index)),
    list("p = 1.5, cfrac = 0.5, dep0 estimated",
         sp_internal(yf$catch, yf$index[-(1:5)], p = 1.5, dep0 = NA_real_, cfrac = 0.5)),
    list("p = 3, dep0 = 0.7", sp_internal(yf$catch, yf$index, p = 3, dep0 = 0.7)),
    list("a stock fished onto the floor", sp_internal(crash$catch, crash$index, cfrac = 0.5,
                                                      dep0 = NA_real_))
  )
  set.seed(31)
  for (cs in cases) {
    a <- cs[[2]]
    est <- is.na(a$dep0)
    d <- if (est) 4L else 3L
    centre <- c(log(0.4), log(8), if (est) 0.5, log(0.05))
    theta <- t(replicate(12, centre + rnorm(d, 0, c(0.6, 0.8, if (est) 1, 0.7))))
    got <- sp_lp(a, theta)
    # The adaptive entry's density of (theta, sigma2) plus log sigma2, the
    # Jacobian of sigma2 = exp(phi).
    want <- .Call("spAdaptLp", a$catch, a$index, a$prior, a$p, a$dep0, a$cfrac,
                  theta[, -d, drop = FALSE], exp(theta[, d]), PACKAGE = "Quelbrin") + theta[, d]
    expect_equal(got$lp, want, tolerance = 1e-12, info = cs[[1]])
    expect_gradient(function(x) sp_lp(a, x)$lp, theta, got$grad, 1e-5, cs[[1]])
  }
  # The floor case does reach the floor at some of the points, where the
  # floored years carry no gradient: the check above covered it.
  a <- cases[[4]][[2]]
  B <- .Call("r_pdyn", exp(-1), exp(1), 2, 0.9, a$catch, PACKAGE = "Quelbrin")
  expect_true(any(B == 0.01))
  # Outside the support: -Inf.
  expect_identical(sp_lp(cases[[1]][[2]], rbind(c(800, 1, -3), c(NaN, 1, -3)))$lp,
                   c(-Inf, -Inf))
})

# A correlated normal target: the draws' means and covariance within their
# Monte Carlo error of the truth, each margin by a Kolmogorov-Smirnov test
# on thinned draws, for the dense and the diagonal metric; and the adapted
# metric near the covariance.
test_that("the driver samples a correlated normal target exactly", {
  mu <- c(1, -2, 0.5)
  sigma <- matrix(c(4, 1.8, 0.3, 1.8, 1, 0, 0.3, 0, 0.25), 3)
  prec <- solve(sigma)
  for (dense in c(TRUE, FALSE)) {
    set.seed(if (dense) 3 else 4)
    res <- .Call("nutsNormal", mu, prec, nuts_state(c(5, 5, 5), dense),
                 c(8000, 1000, 1, 10, 0.8, as.double(dense)), PACKAGE = "Quelbrin")
    x <- res$draws
    label <- if (dense) "dense" else "diagonal"
    for (k in 1:3) {
      ess <- posterior::ess_mean(x[, k])
      z <- (mean(x[, k]) - mu[k]) / sqrt(sigma[k, k] / ess)
      expect_lt(abs(z), 4, label = paste(label, "mean", k))
      thinned <- x[seq(1, nrow(x), by = 8), k]
      p <- suppressWarnings(stats::ks.test(thinned, "pnorm", mu[k], sqrt(sigma[k, k]))$p.value)
      expect_gt(p, 1e-3, label = paste(label, "KS", k))
    }
    expect_equal(stats::cov(x), sigma, tolerance = 0.1, info = label)
    metric <- res$state$metric
    if (dense) {
      expect_equal(metric, sigma, tolerance = 0.25, info = label)
    } else {
      expect_equal(metric, diag(sigma), tolerance = 0.25, info = label)
    }
    expect_identical(res$divergent, 0)
    expect_gt(mean(res$stats[, "accept_stat"]), 0.6)
    expect_true(all(res$stats[, "treedepth"] <= 10))
  }
})

# A dense metric in 30 dimensions: its first windows of 25 and 50 draws hold
# fewer draws than twice the dimension and are pooled with the metric in use
# (an identity here, far from the covariance). The draws must still follow
# the target and the last window's metric approach its covariance.
test_that("a dense metric adapted through windows shorter than its dimension samples exactly", {
  d <- 30
  # AR(1) states with unequal scales plus one common factor.
  s <- exp(seq(-1, 1, length.out = d))
  sigma <- outer(s, s) * (0.8^abs(outer(1:d, 1:d, "-")) + 0.5)
  mu <- seq(-2, 2, length.out = d)
  set.seed(7)
  res <- .Call("nutsNormal", mu, solve(sigma), nuts_state(rep(0, d), TRUE),
               c(4000, 600, 1, 10, 0.8, 1), PACKAGE = "Quelbrin")
  x <- res$draws
  z <- vapply(seq_len(d), function(k) {
    (mean(x[, k]) - mu[k]) / sqrt(sigma[k, k] / posterior::ess_mean(x[, k]))
  }, 1)
  expect_lt(max(abs(z)), 4.5)
  expect_equal(stats::cov(x), sigma, tolerance = 0.15)
  expect_equal(res$state$metric, sigma, tolerance = 0.3)
  expect_identical(res$divergent, 0)
})

# With no index the posterior is the prior: log r and log K normal, dep0
# beta, 1/sigma2 gamma, log q normal. A wrong Jacobian of any coordinate
# would bend its margin.
test_that("without an index the NUTS draws follow the prior", {
  skip_if(light, "long statistical check; run without the sanitizer")
  prior <- c(0.5, 1, log(0.3), 0.5, log(10), 1, 3, 0.5, 2, 3)
  set.seed(8)
  res <- .Call("spNuts", c(1, 2, 1, 3, 2), numeric(0), prior, 2, NA_real_, 0,
               nuts_state(c(log(0.3), log(10), 0, 0)), c(8000, 1000, 1, 10, 0.8, 1),
               PACKAGE = "Quelbrin")
  x <- res$draws[seq(1, 8000, by = 8), ]
  cdf <- list(
    q = function(v) stats::plnorm(v, 0.5, 1),
    r = function(v) stats::plnorm(v, log(0.3), sqrt(0.5)),
    K = function(v) stats::plnorm(v, log(10), 1),
    sigma2 = function(v) stats::pgamma(1 / v, 3, scale = 0.5, lower.tail = FALSE),
    dep0 = function(v) stats::pbeta(v, 2, 3))
  for (j in seq_along(cdf)) {
    p <- suppressWarnings(stats::ks.test(x[, j], cdf[[j]])$p.value)
    expect_gt(p, 1e-3, label = paste("KS", names(cdf)[j]))
  }
})

test_that("default NUTS fits agree with the grid posterior and with a long adaptive run", {
  skip_if(light, "long statistical check; run without the sanitizer")
  # The yellowfin case of the grid helpers (helper-grid.R).
  cs <- Filter(function(cs) cs$entry == "spBayes", real_cases(read_shared))[[1]]
  d <- cs$data()
  prior <- cs$prior(d)
  grid <- cs$grid(d, prior)
  names(prior) <- names(Quelbrin:::model_def("sp")$prior(list(catch = d$catches,
                                                               index = d$index, dep0 = 1)))
  set.seed(6)
  fit <- fit_sp(d$catches, d$index, prior = prior, p = d$pexp, dep0 = d$dep0, cfrac = d$cfrac,
                sampler = "nuts")
  expect_true(fit$convergence$converged)
  for (par in names(cs$columns)) {
    mc <- mc_summary(lapply(fit$draws, function(ch) ch[, par]))
    z <- (mc$est - grid[[par]][names(mc$est)]) / mc$mcse
    for (stat in names(z)) {
      expect_lt(abs(z[[stat]]), 4, label = sprintf(
        "yellowfin, %s %s: draws %.5g, grid %.5g, Monte Carlo se %.2g; |z|", par, stat,
        mc$est[[stat]], grid[[par]][[stat]], mc$mcse[[stat]]))
    }
  }
  # The bundled series with dep0 estimated, against a long adaptive run:
  # the difference within 4 of its combined Monte Carlo errors.
  set.seed(7)
  nuts <- fit_sp(catch, index, data = sim_production, dep0 = NULL, sampler = "nuts")
  set.seed(7)
  long <- fit_sp(catch, index, data = sim_production, dep0 = NULL, niter = 40000)
  for (par in c("r", "K", "sigma2", "dep0")) {
    a <- mc_summary(lapply(nuts$draws, function(ch) ch[, par]))
    b <- mc_summary(lapply(long$draws, function(ch) ch[, par]))
    z <- (a$est - b$est) / sqrt(a$mcse^2 + b$mcse^2)
    for (stat in names(z)) {
      expect_lt(abs(z[[stat]]), 4, label = sprintf("sim_production, %s %s: NUTS %.5g, adaptive %.5g; |z|",
                                                  par, stat, a$est[[stat]], b$est[[stat]]))
    }
  }
})

test_that("a NUTS fit is a function of the seed: continued, and under any future plan", {
  skip_if_not_installed("future")
  run <- function(niter) {
    set.seed(21)
    fit_sp(catch, index, data = sim_production, dep0 = NULL, sampler = "nuts", niter = niter)
  }
  short <- run(300)
  expect_identical(run(300), short)
  # update() continues every chain from its state and stream: the same
  # draws, biomass, states and streams as one longer run.
  longer <- update(short, niter = 400)
  once <- run(700)
  for (what in c("draws", "biomass", "acceptance")) {
    expect_identical(longer[[what]], once[[what]], info = what)
  }
  for (what in c("states", "seeds", "accepted")) {
    expect_identical(longer$adaptive[[what]], once$adaptive[[what]], info = what)
  }
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan("multisession", workers = 2L)
  expect_identical(run(300), short)
})

# Ctrl-C in a long NUTS call: a child R session gets SIGINT one second into
# it and must come back within one more second with an interrupt condition;
# the session stays usable, and a seeded call then repeats the one before.
test_that("a long NUTS call stops on a user interrupt and leaves the session usable", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  res <- interrupt_long_call(
    short = function() {
      state <- list(x = c(0, 0), step = 0.5, metric = c(1, 1), adapt = rep(0, 8),
                    est_mean = c(0, 0), est_m2 = c(0, 0))
      set.seed(9)
      .Call("nutsNormal", c(1, 2), diag(2), state, c(50, 50, 1, 10, 0.8, 0),
            PACKAGE = "Quelbrin")
    },
    long = function() {
      state <- list(x = c(0, 0), step = 0.5, metric = c(1, 1), adapt = rep(0, 8),
                    est_mean = c(0, 0), est_m2 = c(0, 0))
      .Call("nutsNormal", c(1, 2), diag(2), state, c(10, 100, 2e9, 10, 0.8, 0),
            PACKAGE = "Quelbrin")
    })
  expect_identical(res$poll, "ready")
  expect_identical(res$result, "interrupted")
  expect_true(res$same)
})

# A target with three modes whose answer is known: normal bumps of equal
# width at (0, 0), (3, 3) and (-4, -4) on (log a, log b), the second 3 below
# the first at its peak (5 % of its mass) and the third 6 below (0.25 %).
# The search finds the first two, largest first, drops the third, and the
# chains then start near both.
test_that("the mode search keeps the distinct optima that carry mass, best first", {
  centres <- rbind(c(0, 0, 0), c(3, 3, 0), c(-4, -4, 0))
  heights <- c(0, -3, -6)
  bump <- function(par) -2 * rowSums((matrix(par, nrow(centres), 3, byrow = TRUE) - centres)^2)
  def <- list(
    nuts_lp = function(args, theta) {
      par <- as.vector(theta)
      v <- bump(par) + heights
      top <- max(v)
      w <- exp(v - top)
      grad <- colSums(w * (-4) * (matrix(par, 3, 3, byrow = TRUE) - centres)) / sum(w)
      list(lp = top + log(sum(w)), grad = matrix(grad, 1))
    },
    nuts_starts = function(args, k) list(c(2.5, 2.5), c(-3.5, -3.5), c(0.4, -0.3))[seq_len(k)],
    adapt_lp = NULL)
  found <- Quelbrin:::mode_search(def, NULL, c(log_a = 0.2, log_b = -0.1, log_s = 0), 4L)
  expect_identical(nrow(found$modes), 2L)
  expect_equal(unname(found$modes), centres[1:2, ], tolerance = 1e-4)
  expect_equal(found$mode_lp, c(0, -3), tolerance = 1e-6)
  # Each mode's normal approximation: curvature 4 on every coordinate.
  expect_equal(found$modes_approx[[2]]$cov, diag(0.25, 3), tolerance = 1e-4)
  states <- Quelbrin:::mode_states(5, 2L)
  expect_identical(vapply(states, `[[`, 1L, "mode"), c(1L, 2L, 1L, 2L, 1L))
})

# The yellowfin seeds whose default fit had a chain adapted to a transient
# far out (r near 14 or 33) and frozen there: the guide proposal now brings
# that chain back during its warm-up, so the fit converges without a
# restart or a warning; the NUTS fits of those seeds converge too.
# A chain that still sticks after its warm-up is restarted from near the
# best mode, the fit warns and its verdict says so: on a series simulated
# with r = 3.3, whose chaotic biomass path leaves a thin hooked ridge in
# (r, K), a chain of seed 9 falls to an acceptance of a third or less of
# what its warm-up's kernel gave, and it is restarted though the chains
# share one pooled proposal.
test_that("a stuck chain is restarted and the fit says so", {
  skip_if(light)
  sc <- read_shared("schaef.csv")
  for (seed in c(55, 292)) {
    set.seed(seed)
    expect_warning(fit <- fit_sp(catch, cpue, data = sc, year = year), NA)
    expect_true(fit$convergence$converged, info = seed)
    expect_length(fit$adaptive$restarted, 0L)
    set.seed(seed)
    nuts <- fit_sp(catch, cpue, data = sc, year = year, sampler = "nuts")
    expect_true(nuts$convergence$converged, info = seed)
  }
  run <- chaotic_fit(9L)
  fit <- run$fit
  warned <- run$warned
  stuck <- fit$adaptive$restarted
  expect_length(stuck, 1L)
  expect_match(warned[1], sprintf(
    "^fit_sp: chain %d restarted from the best mode after sticking .*\\(chain %d: acceptance",
    stuck, stuck))
  expect_match(fit$convergence$verdict, sprintf("; chain %d restarted from the best mode", stuck))
  # A NUTS chain of the bundled series with dep0 estimated that settles at a
  # low dep0 with most of its transitions divergent is restarted as well.
  set.seed(15)
  expect_warning(fit <- fit_sp(catch, index, data = sim_production, dep0 = NULL,
                               sampler = "nuts"),
                 "chain 1 restarted .* transitions divergent")
  expect_true(fit$convergence$converged)
  expect_identical(fit$adaptive$restarted, 1L)
  expect_lt(max(vapply(fit$adaptive$states, `[[`, 1, "divergent")), 100)
})

test_that("the NUTS settings are checked by name", {
  bad <- list(
    list(quote(nuts_control(delta = 1)), "nuts_control: `delta`"),
    list(quote(nuts_control(delta = "a")), "nuts_control: `delta`"),
    list(quote(nuts_control(max_depth = 0)), "nuts_control: `max_depth`"),
    list(quote(nuts_control(max_depth = 31)), "nuts_control: `max_depth` must be at most 30"),
    list(quote(nuts_control(metric = "full")), "nuts_control: `metric`"),
    list(quote(nuts_control(starts = 0)), "nuts_control: `starts`"),
    list(quote(fit_sp(catch, index, data = sim_production, sampler = "nuts", nuts = list())),
         "fit_sp: `nuts` must come from nuts_control\\(\\)")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], info = deparse(b[[1]]))
  fit <- fit_sp(catch, index, data = sim_production, sampler = "nuts", niter = 50,
                nuts = nuts_control(metric = "diag", max_depth = 5))
  expect_identical(fit$sampler, "nuts")
  expect_identical(fit$entry, "spNuts")
  expect_identical(dim(fit$draws[[1]]), c(50L, 4L))
  expect_true(all(vapply(fit$adaptive$states, function(s) is.null(dim(s$metric)), TRUE)))
  expect_output(print(fit), "step size and metric adapted in the warm-up")
})
