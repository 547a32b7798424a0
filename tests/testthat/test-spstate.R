# The state-space production model: its log density against a direct
# computation (log q integrated numerically), its gradient against central
# differences, the prior alone against the prior, calibration, seeds, the
# arguments and the outputs.

light <- identical(Sys.getenv("QUELBRIN_SANITIZER_RUN"), "true")

ss_lp <- function(args, x) .Call(Quelbrin:::C_spStateLp, args, as.double(x))

# Arguments of the entry in its internal units. `obs` is an n x J matrix of
# the index (NA where not observed), `se` one of standard errors or NULL.
ss_args <- function(catch, obs, se = NULL, cfrac = 0, p = 2, dep0 = NA_real_,
                    proc_var = NA_real_, prior = NULL, centred = TRUE, collapsed = FALSE,
                    bmsyk = NULL, dep0_bend = 1) {
  J <- ncol(obs)
  if (is.null(prior)) {
    prior <- c(log(0.3), 1, log(8), 1, 2, 3, 2, 0.02,
               rep(c(0.1, 2, 2, 20), J))
  }
  se2 <- if (is.null(se)) array(0, dim(obs)) else se^2
  se2[is.na(obs)] <- 0
  list(catch = catch, index = obs, se2 = se2, cfrac = cfrac, p = p, dep0 = dep0,
       proc_var = proc_var, prior = prior, centred = centred, collapsed = collapsed,
       bmsyk = bmsyk, dep0_bend = dep0_bend)
}

# dep0 of its coordinate v under the bend a, log dep0 = -log(1 + e^(-a v)) / a
# (the logit for a = 1), and v of dep0.
dep0_of <- function(v, a) (1 + exp(-a * v))^(-1 / a)
dep0_coord <- function(dep0, a) -log(dep0^(-a) - 1) / a

# B_MSY/K of the shape p, and p of u = log(p - 1).
bmsyk_of <- function(u) (1 + exp(u))^(-1 / exp(u))

# The log density written out directly: the biomass by the recursion, each
# prior and Jacobian by R's densities, and each index's likelihood with
# log q integrated over its normal prior by quadrature.
ss_lp_direct <- function(a, x) {
  n <- length(a$catch)
  J <- ncol(a$index)
  pr <- a$prior
  k <- 2L
  r <- exp(x[1L])
  K <- exp(x[2L])
  lp <- dnorm(x[1L], pr[1L], sqrt(pr[2L]), log = TRUE) +
    dnorm(x[2L], pr[3L], sqrt(pr[4L]), log = TRUE)
  dep0 <- a$dep0
  if (is.na(dep0)) {
    k <- k + 1L
    bend <- a$dep0_bend
    dep0 <- dep0_of(x[k], bend)
    # the Jacobian d dep0 / dv = dep0 / (1 + e^(a v))
    lp <- lp + dbeta(dep0, pr[5L], pr[6L], log = TRUE) + log(dep0) + plogis(-bend * x[k], log.p = TRUE)
  }
  pv <- a$proc_var
  if (is.na(pv) && !a$collapsed) {
    k <- k + 1L
    pv <- exp(x[k])
    # sigma_p^2 inverse gamma: 1 / sigma_p^2 ~ Gamma(shape, rate = scale)
    lp <- lp + dgamma(1 / pv, pr[7L], rate = pr[8L], log = TRUE) - 2 * log(pv) + log(pv)
  }
  v <- numeric(J)
  for (j in seq_len(J)) {
    k <- k + 1L
    v[j] <- exp(x[k])
    q <- pr[8L + 4L * (j - 1L) + 1:4]
    lp <- lp + dgamma(1 / v[j], q[3L], scale = q[4L], log = TRUE) - 2 * log(v[j]) + log(v[j])
  }
  p <- a$p
  if (!is.null(a$bmsyk)) {
    # p sampled: u = log(p - 1) after the variances, with a Beta prior on
    # B_MSY/K truncated to (1/e, 1) and the Jacobian d B_MSY/K / du by a
    # central difference.
    u <- x[k + 1L]
    p <- 1 + exp(u)
    h <- 1e-5
    jac <- (bmsyk_of(u + h) - bmsyk_of(u - h)) / (2 * h)
    lp <- lp + dbeta(bmsyk_of(u), a$bmsyk[1L], a$bmsyk[2L], log = TRUE) -
      pbeta(exp(-1), a$bmsyk[1L], a$bmsyk[2L], lower.tail = FALSE, log.p = TRUE) + log(jac)
    # the prior of log r is centred on pr[1] at p = 2 and follows p, so that
    # F_MSY = r (p - 1) / p has the same prior at every p
    lp <- lp - dnorm(x[1L], pr[1L], sqrt(pr[2L]), log = TRUE) +
      dnorm(log(r * (p - 1) / p), pr[1L] + log(1 / 2), sqrt(pr[2L]), log = TRUE)
    k <- k + 1L
  }
  s <- x[k + seq_len(n - 1L)]
  B <- numeric(n)
  B[1L] <- dep0
  eta <- numeric(n - 1L)
  for (t in seq_len(n - 1L)) {
    g <- max(B[t] + r * B[t] * (1 - B[t]^(p - 1)) - a$catch[t] / K, 0.01)
    if (a$collapsed) {
      B[t + 1L] <- exp(s[t])
      eta[t] <- s[t] - log(g)
    } else if (a$centred) {
      B[t + 1L] <- exp(s[t])
      lp <- lp + dnorm(s[t], log(g), sqrt(pv), log = TRUE)
    } else {
      B[t + 1L] <- g * exp(sqrt(pv) * s[t])
      lp <- lp + dnorm(s[t], log = TRUE)
    }
  }
  if (a$collapsed) {
    # sigma_p^2 integrated out by quadrature over u = log sigma_p^2 (the
    # inverse-gamma density of sigma_p^2 times its Jacobian).
    ll <- function(u) vapply(u, function(w) {
      sum(dnorm(eta, 0, exp(w / 2), log = TRUE)) +
        dgamma(exp(-w), pr[7L], rate = pr[8L], log = TRUE) - w
    }, 1)
    centre <- log((pr[8L] + sum(eta^2) / 2) / (pr[7L] + length(eta) / 2))
    peak <- ll(centre)
    lp <- lp + peak + log(integrate(function(u) exp(ll(u) - peak), centre - 15, centre + 15,
                                    rel.tol = 1e-10)$value)
  }
  A <- pmax(B - a$cfrac * a$catch / K, 0.01)
  for (j in seq_len(J)) {
    q <- pr[8L + 4L * (j - 1L) + 1:4]
    seen <- !is.na(a$index[, j])
    if (!any(seen)) next
    y <- log(a$index[seen, j]) - log(A[seen])
    sd <- sqrt(v[j] + a$se2[seen, j])
    # The integrand's scale: log q near the weighted mean of y.
    centre <- sum(y / sd^2) / sum(1 / sd^2)
    ll <- function(lq) vapply(lq, function(l) sum(dnorm(y, l, sd, log = TRUE)), 1) +
      dnorm(lq, q[1L], sqrt(q[2L]), log = TRUE)
    peak <- ll(centre)
    f <- function(lq) exp(ll(lq) - peak)
    lp <- lp + peak + log(integrate(f, centre - 10, centre + 10, rel.tol = 1e-10)$value)
  }
  lp
}

# Cases: several n, one to three indices with gaps, with and without
# standard errors, cfrac, p, dep0 and sigma_p fixed or estimated, both forms,
# the centred form with sigma_p^2 integrated out, and p sampled under a prior
# on B_MSY/K; an estimated dep0 on the logit scale or bent (dep0_bend).
ss_cases <- function() {
  set.seed(11)
  make <- function(n, J, se, cfrac, p, fixed, centred, gaps, collapsed = FALSE,
                   bmsyk = NULL, bend = 1) {
    catch <- runif(n, 0.2, 1.2)
    obs <- matrix(exp(rnorm(n * J, 0, 0.4)), n, J)
    if (gaps) obs[sample(n * J, floor(n * J / 3))] <- NA
    obs[1L, ] <- exp(rnorm(J, 0, 0.4))  # every index has an observation
    se <- if (se) matrix(runif(n * J, 0.05, 0.3), n, J)
    ss_args(catch, obs, se, cfrac, p, if (fixed) 0.7 else NA_real_,
            if (fixed) 0.03 else NA_real_, centred = centred, collapsed = collapsed,
            bmsyk = bmsyk, dep0_bend = bend)
  }
  list(
    make(3, 1, FALSE, 0, 2, FALSE, TRUE, FALSE),
    make(12, 2, TRUE, 0.5, 2, FALSE, TRUE, TRUE),
    make(12, 2, TRUE, 0.5, 2, FALSE, FALSE, TRUE, bend = 3),
    make(30, 3, FALSE, 0, 1.5, TRUE, TRUE, TRUE),
    make(30, 1, TRUE, 0.2, 3, TRUE, FALSE, TRUE),
    make(20, 2, FALSE, 0, 2, FALSE, FALSE, TRUE),
    make(3, 1, FALSE, 0, 2, FALSE, TRUE, FALSE, collapsed = TRUE),
    make(12, 2, TRUE, 0.5, 2, FALSE, TRUE, TRUE, collapsed = TRUE),
    make(12, 2, TRUE, 0.5, 2, FALSE, TRUE, TRUE, collapsed = TRUE, bend = 3),
    make(20, 1, FALSE, 0, 2, FALSE, TRUE, TRUE, collapsed = TRUE, bend = 10),
    make(25, 3, FALSE, 0, 1.5, FALSE, TRUE, TRUE, collapsed = TRUE),
    make(15, 2, TRUE, 0.3, 2, FALSE, TRUE, TRUE, collapsed = TRUE, bmsyk = c(4, 4)),
    make(12, 1, FALSE, 0, 2, TRUE, FALSE, TRUE, bmsyk = c(2, 5)),
    make(20, 2, FALSE, 0, 2, FALSE, TRUE, TRUE, bmsyk = c(1, 1))
  )
}

# A random point of the unconstrained space of a case, with the states
# near the trajectory without process error and no year at a floor (where
# the density has a kink or a jump that a difference cannot follow).
ss_point <- function(a) {
  n <- length(a$catch)
  J <- ncol(a$index)
  repeat {
    r <- exp(rnorm(1, log(0.4), 0.3))
    K <- exp(rnorm(1, log(8), 0.3))
    dep0 <- if (is.na(a$dep0)) plogis(rnorm(1, 0.5, 0.5)) else a$dep0
    x <- c(log(r), log(K), if (is.na(a$dep0)) dep0_coord(dep0, a$dep0_bend),
           if (is.na(a$proc_var) && !a$collapsed) rnorm(1, log(0.03), 0.5),
           rnorm(J, log(0.05), 0.5))
    p <- a$p
    if (!is.null(a$bmsyk)) {
      u <- rnorm(1, 0, 0.7)
      p <- 1 + exp(u)
      x <- c(x, u)
    }
    z <- rnorm(n - 1L, 0, 0.5)
    B <- numeric(n)
    B[1L] <- dep0
    ok <- TRUE
    for (t in seq_len(n - 1L)) {
      g <- B[t] + r * B[t] * (1 - B[t]^(p - 1)) - a$catch[t] / K
      ok <- ok && g > 0.02
      B[t + 1L] <- max(g, 0.01) * exp(0.1 * z[t])
    }
    ok <- ok && all(B - a$cfrac * a$catch / K > 0.02)
    if (ok) return(c(x, if (a$centred) log(B[-1L]) else z))
  }
}

test_that("the log density equals its direct computation, with log q integrated numerically", {
  set.seed(12)
  for (a in ss_cases()) {
    for (rep in 1:3) {
      x <- ss_point(a)
      expect_equal(ss_lp(a, x)$lp, ss_lp_direct(a, x), tolerance = 1e-8,
                   info = sprintf("n %d, J %d, centred %s, collapsed %s, p sampled %s",
                                  length(a$catch), ncol(a$index), a$centred, a$collapsed,
                                  !is.null(a$bmsyk)))
    }
  }
})

# The central difference of the log density in coordinate k, with
# Richardson's extrapolation (error of order h^4): the curvature at a
# random point can be large enough to spoil a plain difference.
central_difference <- function(a, x, k, h = 1e-4) {
  f <- function(s) ss_lp(a, replace(x, k, x[k] + s))$lp
  (8 * (f(h) - f(-h)) - (f(2 * h) - f(-2 * h))) / (12 * h)
}

test_that("the gradient matches central differences at random points", {
  set.seed(13)
  for (a in ss_cases()) {
    for (rep in 1:3) {
      x <- ss_point(a)
      g <- as.vector(ss_lp(a, x)$grad)
      fd <- vapply(seq_along(x), function(k) central_difference(a, x, k), 1)
      expect_equal(g, fd, tolerance = 1e-6,
                   info = sprintf("n %d, J %d, centred %s, collapsed %s, p sampled %s",
                                  length(a$catch), ncol(a$index), a$centred, a$collapsed,
                                  !is.null(a$bmsyk)))
    }
  }
})

test_that("a crashed year passes no gradient back through the floor", {
  # A catch far above the biomass floors the second year's step: the
  # density there does not depend on the first year's biomass.
  a <- ss_args(c(0.5, 50, 0.5), matrix(c(1, 0.5, 0.6), 3), dep0 = NA_real_)
  x <- c(log(0.3), log(8), 0.2, log(0.03), log(0.05), log(0.5), log(0.3))
  v <- ss_lp(a, x)
  expect_true(is.finite(v$lp))
  fd <- vapply(seq_along(x), function(k) central_difference(a, x, k, 1e-6), 1)
  expect_equal(as.vector(v$grad), fd, tolerance = 1e-6)
  expect_equal(v$lp, ss_lp_direct(a, x), tolerance = 1e-8)
})

test_that("an estimated dep0's density and gradient hold far into both tails of its scale", {
  # v far out at either end, across the switch of log(1 - dep0) to its
  # limit (bend v = 700) and for Beta shapes either side of 1 at dep0 = 1.
  obs <- matrix(c(1, 0.8, 0.9), 3)
  cases <- expand.grid(bend = c(1, 3, 10), at = c(-40, -2, 0.5, 6, 700, 900),
                       shape2 = c(0.6, 3))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    v <- if (cs$at >= 700) cs$at / cs$bend else cs$at
    pr <- c(log(0.3), 1, log(8), 1, 2, cs$shape2, 2, 0.02, 0.1, 2, 2, 20)
    a <- ss_args(c(0.5, 0.4, 0.5), obs, prior = pr, collapsed = TRUE, dep0_bend = cs$bend)
    x <- c(log(0.3), log(8), v, log(0.05), log(0.6), log(0.5))
    f <- ss_lp(a, x)
    what <- sprintf("bend %g, v %g, shape2 %g", cs$bend, v, cs$shape2)
    expect_true(is.finite(f$lp), info = what)
    expect_equal(f$grad[3L], central_difference(a, x, 3L, 1e-3 / cs$bend), tolerance = 1e-6,
                 info = what)
    if (abs(cs$bend * v) < 30) expect_equal(f$lp, ss_lp_direct(a, x), tolerance = 1e-8, info = what)
  }
})

test_that("the entry refuses malformed arguments with the argument named", {
  a <- ss_args(c(1, 1, 1), matrix(c(1, NA, 2), 3))
  bad <- list(
    list(replace(a, "index", list(matrix(c(1, -1, 2), 3))), "`index` must be positive"),
    list(replace(a, "p", list(1)), "`p`"),
    list(replace(a, "cfrac", list(2)), "`cfrac`"),
    list(replace(a, "prior", list(a$prior[1:5])), "`prior`"),
    list(a[setdiff(names(a), "centred")], "no element `centred`"),
    list(replace(a, c("proc_var", "collapsed"), list(0.01, TRUE)), "`collapsed` needs"),
    list(replace(a, "scale_move", list(TRUE)), "`scale_move` needs")
  )
  for (b in bad) {
    expect_error(ss_lp(b[[1]], numeric(7)), b[[2]], info = b[[2]])
  }
  expect_error(ss_lp(a, numeric(5)), "`x` must be a numeric matrix with 7 rows")
})

# Two indices with gaps, and a fit from them.
two_index <- function() {
  d <- sim_production
  n <- nrow(d)
  survey <- d$index * exp(stats::rnorm(n, 0, 0.1)) * 3
  survey[c(1:12, 20:24, 33)] <- NA
  cpue <- d$index
  cpue[c(27:29)] <- NA
  list(catch = d$catch, index = cbind(cpue = cpue, survey = survey), year = d$year)
}

test_that("fit_sp(process = TRUE) takes several indices with gaps, and a seed fixes the fit", {
  set.seed(21)
  d <- two_index()
  run <- function() {
    set.seed(4)
    fit_sp(d$catch, d$index, year = d$year, process = TRUE, niter = 200, burnin = 200,
           nchains = 2)
  }
  f1 <- run()
  expect_identical(f1, run())
  expect_s3_class(f1, "quelbrin_spstate")
  expect_setequal(colnames(f1$draws[[1]]),
                  c("r", "K", "dep0", "sigma2_p", "sigma2_cpue", "sigma2_survey", "q_cpue",
                    "q_survey"))
  expect_equal(dim(f1$biomass[[1]]), c(200L, length(d$catch)))
  expect_equal(dim(f1$process[[1]]), c(200L, length(d$catch) - 1L))
  # The stored biomass follows the recursion with the stored deviations.
  dr <- f1$draws[[1]]
  b <- f1$biomass[[1]] / dr[, "K"]
  i <- 17
  g <- b[i, -ncol(b)] + dr[i, "r"] * b[i, -ncol(b)] * (1 - b[i, -ncol(b)]) -
    d$catch[-length(d$catch)] / dr[i, "K"]
  g <- pmax(g, 0.01)
  expect_equal(unname(log(b[i, -1L]) - log(g)), unname(f1$process[[1]][i, ]), tolerance = 1e-10)
  expect_equal(unname(b[i, 1L]), unname(dr[i, "dep0"]))

  # The fitted index of each observation is q_j A_t of the same draw.
  idx <- predict(f1, type = "index")
  expect_equal(nrow(idx), sum(!is.na(d$index)))
  expect_setequal(unique(idx$index), c("cpue", "survey"))
  expect_true(all(idx$lower <= idx$median & idx$median <= idx$upper))

  # update() continues the chains: the same draws as one longer run.
  set.seed(4)
  long <- fit_sp(d$catch, d$index, year = d$year, process = TRUE, niter = 300, burnin = 200,
                 nchains = 2)
  more <- update(f1, niter = 100)
  expect_identical(more$draws, long$draws)
  expect_identical(more$biomass, long$biomass)

  # A warm-up stopped part way (as the fit does to look at its chains early)
  # and continued from its state is the warm-up run in one go.
  a <- f1$args
  fresh <- Quelbrin:::spstate_fresh_state(a, f1$adaptive$approx)
  run <- function(state, control) .Call(Quelbrin:::C_spStateNuts, a, state, control)
  set.seed(5)
  whole <- run(fresh, c(40, 200, 1, 10, 0.95, 1))
  set.seed(5)
  half <- run(fresh, c(0, 200, 1, 10, 0.95, 1, 80))
  expect_equal(nrow(half$draws), 0L)
  expect_equal(half$state$adapt[5L], 80)
  rest <- run(half$state, c(40, 200, 1, 10, 0.95, 1))
  expect_identical(rest$draws, whole$draws)
  expect_identical(rest$state, whole$state)
  expect_error(run(fresh, c(5, 200, 1, 10, 0.95, 1, 80)), "niter, must be 0")
  expect_error(run(fresh, c(0, 200, 1, 10, 0.95, 1, 300)), "`control\\[7\\]`")
})

# A fit's chains after its first round of `kept` draws, as the run-length
# rules of the state-space fit see them.
chains_of <- function(fit, kept) {
  ad <- fit$adaptive
  list(draws = fit$draws, biomass = fit$biomass, process = fit$process, states = ad$states,
       seeds = ad$seeds, stats = ad$stats, starts = ad$starts,
       warmup_acceptance = ad$warmup_acceptance, kept = kept, rounds = 1L)
}

# The chains share the geometric mean of their warm-up step sizes; one whose
# step size is far below the others' has ended its warm-up in a narrow corner
# and is run again from a fresh start of its own stream, with a warning.
test_that("state-space chains share one step size, and a chain of a far smaller one restarts", {
  set.seed(21)
  d <- two_index()
  set.seed(6)
  fit <- fit_sp(d$catch, d$index, year = d$year, process = TRUE, niter = 300, burnin = 200,
                nchains = 3)
  step <- vapply(fit$adaptive$states, `[[`, 1, "step")
  expect_identical(length(unique(step)), 1L)
  expect_length(fit$adaptive$restarted, 0L)

  ad <- fit$adaptive
  chains <- chains_of(fit, 300)
  # No chain stands out: nothing changes.
  expect_identical(Quelbrin:::spstate_restart(fit, chains, 300, ad$approx, "fit_sp"), chains)
  cases <- list(list(narrow = 2L, factor = 1 / 6), list(narrow = c(1L, 3L), factor = 1 / 20))
  for (case in cases) {
    bad <- chains
    for (i in case$narrow) bad$states[[i]]$step <- step[1] * case$factor
    expect_warning(out <- Quelbrin:::spstate_restart(fit, bad, 300, ad$approx, "fit_sp"),
                   sprintf("^fit_sp: chains? %s adapted a step size far below that of chain %d",
                           paste(case$narrow, collapse = ", "), setdiff(1:3, case$narrow)[1]))
    expect_identical(out$restarted, case$narrow)
    for (i in case$narrow) {
      # A fresh warm-up from the chain's own stream: a step size of the others' order,
      # and 300 new draws.
      expect_gt(out$states[[i]]$step, step[1] / 5)
      expect_equal(nrow(out$draws[[i]]), 300L)
      expect_false(identical(out$draws[[i]], chains$draws[[i]]))
    }
    keep <- setdiff(1:3, case$narrow)
    expect_identical(out$draws[keep], chains$draws[keep])
  }
  # A step size a fourth of the largest is within the chains' spread.
  near <- chains
  near$states[[2]]$step <- step[1] / 4
  expect_identical(Quelbrin:::spstate_restart(fit, near, 300, ad$approx, "fit_sp")$restarted,
                   NULL)
})

# After the first round, a chain whose draws of some quantity overlap none of
# the others' and whose log density is below theirs has settled in a region
# of its own (as the near-empty starts of a small K): it runs again from a
# fresh start, with a warning. A chain apart at a higher log density, or
# lower but overlapping, is left alone.
test_that("a state-space chain apart from the others after its first round runs again", {
  set.seed(21)
  d <- two_index()
  set.seed(6)
  fit <- fit_sp(d$catch, d$index, year = d$year, process = TRUE, niter = 1000, burnin = 200,
                nchains = 3)
  ad <- fit$adaptive
  chains <- chains_of(fit, 1000)
  apart <- function(ch) Quelbrin:::spstate_apart(fit, ch, 1000, ad$approx, "fit_sp")
  expect_identical(apart(chains), chains)
  move <- function(dep0, lp) {
    ch <- chains
    ch$draws[[2]][, "dep0"] <- ch$draws[[2]][, "dep0"] * dep0
    ch$stats[[2]][, "lp"] <- ch$stats[[2]][, "lp"] + lp
    ch
  }
  cases <- list(list(dep0 = 1 / 30, lp = -6, restart = TRUE),
                list(dep0 = 1 / 30, lp = 6, restart = FALSE),
                list(dep0 = 1, lp = -6, restart = FALSE))
  for (case in cases) {
    ch <- move(case$dep0, case$lp)
    if (!case$restart) {
      expect_identical(apart(ch), ch)
      next
    }
    expect_warning(out <- apart(ch), paste0(
      "^fit_sp: chain 2 sat apart from the others after 1000 draws \\(the central 98 % of ",
      "dep0 overlapping none of theirs\\)"))
    expect_identical(out$restarted, 2L)
    expect_equal(nrow(out$draws[[2]]), 1000L)
    expect_false(identical(out$draws[[2]], ch$draws[[2]]))
    expect_gt(min(out$draws[[2]][, "dep0"]), max(ch$draws[[2]][, "dep0"]) / 2)
    expect_identical(out$draws[-2], chains$draws[-2])
  }
})

# The budget of draws also bounds the work in leapfrog steps, 50 per draw of
# `max_draws` per chain: a target acceptance of 0.9999 makes the draws cost
# over 100 steps each, so that the steps run out before the draws; the run
# stops there and warns, and update() continues with a budget of its own.
test_that("a state-space run stops at its budget of leapfrog steps, and warns", {
  skip_if(light)
  steps <- function(fit) vapply(fit$adaptive$stats, function(s) sum(s[, "n_leapfrog"]), 1)
  set.seed(3)
  control <- adapt_control(max_draws = 4000, ess = 1e6)
  expect_warning(
    fit <- fit_sp(catch, index, data = sim_production, process = TRUE, nchains = 2,
                  nuts = nuts_control(delta = 0.9999), control = control),
    "not converged within the budget of 200,000 leapfrog steps per chain \\(50 per draw")
  kept <- fit$controls[["niter"]]
  expect_lt(kept, 4000)
  # The first round of 1000 draws leaves room for a shorter round, cut to
  # what the budget holds at the steps per draw so far.
  expect_gt(kept, 1000)
  expect_true(all(steps(fit) <= 1.1 * 200000))
  expect_gt(max(steps(fit)), 0.8 * 200000)
  expect_false(fit$convergence$converged)

  # update() counts the steps of its own rounds only: 50 per draw of its
  # `max_draws`, which leaves the draws' own limit out of reach (the draws
  # cost about 60 steps each).
  expect_warning(more <- update(fit, control = adapt_control(max_draws = 40000, ess = 1e6)),
                 "budget of 2,000,000 leapfrog steps per chain")
  expect_gt(more$controls[["niter"]], kept)
  expect_lt(more$controls[["niter"]], 40000)
  expect_true(all(steps(more) - steps(fit) <= 1.1 * 2e6))
  expect_gt(max(steps(more) - steps(fit)), 0.8 * 2e6)
  expect_identical(lapply(more$draws, function(d) d[seq_len(kept), ]), fit$draws)
})

test_that("a state-space fit is identical under sequential and multisession plans", {
  skip_if_not_installed("future")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  d <- two_index()
  fits <- list()
  for (plan in c("sequential", "multisession")) {
    if (plan == "sequential") future::plan("sequential") else
      future::plan("multisession", workers = 2L)
    set.seed(12)
    fits[[plan]] <- fit_sp(d$catch, d$index, year = d$year, process = TRUE, niter = 150,
                           burnin = 150, nchains = 2)
  }
  expect_identical(fits$multisession, fits$sequential)
})

test_that("fit_sp(process = TRUE) checks its arguments", {
  d <- two_index()
  bad <- list(
    list(quote(fit_sp(d$catch, d$index[-1, ], process = TRUE)), "one row per catch year"),
    list(quote(fit_sp(d$catch, cbind(d$index, x = NA_real_), process = TRUE)),
         "no observation in column `x`"),
    list(quote(fit_sp(d$catch, d$index, process = TRUE, index_se = d$index[, 1])),
         "`index_se` must have the shape of `index`"),
    list(quote(fit_sp(d$catch, d$index, process = TRUE, sigma_p = -1)), "`sigma_p`"),
    list(quote(fit_sp(d$catch, d$index, process = TRUE, sampler = "exact")),
         "`sampler` must be \"nuts\""),
    list(quote(fit_sp(d$catch, d$index, process = TRUE, prior = c(q_meanlog = 0))),
         "unknown name q_meanlog"),
    list(quote(fit_sp(d$catch, d$index[, 1], sigma_p = 0.1)), "give `process = TRUE`"),
    list(quote(fit_sp(d$catch, d$index, process = TRUE, burnin = 5)),
         "`burnin` must be at least 20"),
    list(quote(fit_sp(d$catch, d$index, process = TRUE, niter = 1e8)),
         "`niter` asks for up to 1e\\+08 kept draws"),
    list(quote(fit_sp(d$catch, d$index, process = TRUE, bmsyk_prior = c(2, -1))),
         "`bmsyk_prior` must be NULL \\(p fixed\\) or c\\(shape1, shape2\\)"),
    list(quote(fit_sp(d$catch, d$index, process = TRUE, bmsyk_prior = 2)),
         "`bmsyk_prior` must be NULL")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], info = b[[2]])
})

test_that("the default r prior gives F_MSY the same prior at every p", {
  for (p in c(1.2, 2, 3.5)) {
    m <- Quelbrin:::sp_r_meanlog(p)
    # log F_MSY = log r + log((p - 1) / p): its mean is that of the Schaefer form.
    expect_equal(m + log((p - 1) / p), log(0.3) + log(0.5))
    prior <- Quelbrin:::model_def("sp")$prior(list(index = 1:3, catch = 1:3, p = p, dep0 = 1))
    expect_equal(prior[["r_meanlog"]], m)
  }
  expect_identical(Quelbrin:::sp_r_meanlog(2), log(0.3))
})

# The prior of the fits without an index below.
no_index_prior <- c(r_meanlog = log(0.3), r_varlog = 0.25, K_meanlog = log(1e5), K_varlog = 0.5,
                    dep0_shape1 = 3, dep0_shape2 = 2, proc_shape = 3, proc_scale = 0.03)

# With no index the posterior is the prior: r and K lognormal, dep0 beta,
# sigma_p^2 inverse gamma. A wrong Jacobian or prior term shifts one of them.
test_that("with no index the draws follow the prior (Kolmogorov-Smirnov)", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  catch <- rep(100, 15)
  prior <- no_index_prior
  set.seed(31)
  # A rare divergent transition (where a stock of low r crashes) warns.
  fit <- suppressWarnings(fit_sp(catch, NULL, process = TRUE, prior = prior, niter = 2000,
                                 burnin = 500, nchains = 2))
  d <- do.call(rbind, fit$draws)
  keep <- seq(1, nrow(d), by = 4)  # about one draw per effective draw
  # A transition may end where it began, so the thinned draws hold a few
  # ties, of which ks.test() warns; they do not bias its p-value.
  ks_p <- function(x, ...) suppressWarnings(ks.test(x, ...))$p.value
  pv <- c(
    r = ks_p(d[keep, "r"], "plnorm", log(0.3), 0.5),
    K = ks_p(d[keep, "K"], "plnorm", log(1e5), sqrt(0.5)),
    dep0 = ks_p(d[keep, "dep0"], "pbeta", 3, 2),
    sigma2_p = ks_p(1 / d[keep, "sigma2_p"], "pgamma", 3, rate = 0.03))
  expect_true(all(pv > 0.01), info = paste(names(pv), signif(pv, 2), collapse = ", "))
})

# The default prior on dep0 is the Beta(2, 1) that model_spstate documents:
# with no index and dep0's shapes left to the default, its draws follow it
# (the entry falls back on placeholders where a hyperparameter is missing,
# so a default that never reached the entry would show here).
test_that("with no index and the default dep0 prior, dep0 follows Beta(2, 1)", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  catch <- rep(100, 15)
  prior <- no_index_prior[setdiff(names(no_index_prior), c("dep0_shape1", "dep0_shape2"))]
  set.seed(32)
  fit <- suppressWarnings(fit_sp(catch, NULL, process = TRUE, prior = prior, niter = 2000,
                                 burnin = 500, nchains = 2))
  dep0 <- unlist(lapply(fit$draws, function(d) d[seq(1, nrow(d), by = 4), "dep0"]))
  expect_gt(suppressWarnings(ks.test(dep0, "pbeta", 2, 1))$p.value, 0.01)
  # The flat prior it replaced is far off: the test can tell them apart.
  expect_lt(suppressWarnings(ks.test(dep0, "pbeta", 1, 1))$p.value, 1e-6)
})

# Chains of the entry with the scale move of the process deviations on or
# off: the args and the mode of a fit, fresh starts drawn as the fit draws
# them, `control` as the entry reads it; the kept rows of each chain.
move_chains <- function(fit, move, seed, nchains, control) {
  a <- fit$args
  a$scale_move <- move
  set.seed(seed)
  lapply(seq_len(nchains), function(i) {
    state <- Quelbrin:::spstate_fresh_state(a, fit$adaptive$approx)
    .Call(Quelbrin:::C_spStateNuts, a, state, control)
  })
}

# With no index the process deviations eta_t are a priori N(0, sigma_p^2),
# sigma_p^2 inverse gamma (a, b), so their sum of squares S over m years
# has S a / (b m) ~ F(m, 2a), whatever the floors do to the biomass. The
# scale move multiplies S by lambda^2 and is accepted with the Jacobian
# lambda^m of the scaling: a wrong power of lambda shifts S.
test_that("with no index the deviations' sum of squares follows its prior, scale move or not", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  catch <- rep(100, 15)
  prior <- no_index_prior
  set.seed(32)
  fit <- suppressWarnings(fit_sp(catch, NULL, process = TRUE, prior = prior, niter = 20,
                                 burnin = 40, nchains = 1))
  n <- length(catch)
  m <- n - 1L
  eta <- 4L + seq_len(m)  # the deviations' columns of the entry's rows (no index)
  for (move in c(TRUE, FALSE)) {
    res <- move_chains(fit, move, 33, 2, c(2000, 500, 1, 10, 0.95, 1))
    if (move) {
      acc <- vapply(res, function(r) r$state$move[3L] / r$state$move[4L], 1)
      expect_true(all(acc > 0.2 & acc < 0.7), info = paste(signif(acc, 2), collapse = ", "))
    }
    S <- unlist(lapply(res, function(r) rowSums(r$draws[, eta]^2)))
    keep <- seq(1, length(S), by = 4)
    a <- prior[["proc_shape"]]
    b <- prior[["proc_scale"]]
    expect_gt(suppressWarnings(ks.test(S[keep] * a / (b * m), "pf", m, 2 * a))$p.value, 0.01,
              label = sprintf("KS p-value of S (scale move %s)", move))
  }
})

# The scale move leaves the posterior of a short series with an index as it
# was: long chains with it and without it (from fresh starts drawn as the
# fit draws them) agree on the mean and the quantiles of r, K, sigma_p^2
# and the final biomass within 4 Monte Carlo standard errors. The prior of
# log r has variance 0.25 rather than 1: with 16 years the posterior of r
# otherwise reaches past 2, where the production step turns chaotic and
# chains of either kind have divergent transitions in most seeds.
test_that("the scale move keeps a short series' posterior: chains with and without it agree", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  d <- sim_production[1:16, ]
  set.seed(41)
  # The flat prior on dep0 too: with it these seeds' chains have no
  # divergent transition.
  fit <- suppressWarnings(fit_sp(d$catch, d$index, process = TRUE, niter = 100, burnin = 100,
                                 nchains = 1,
                                 prior = c(r_varlog = 0.25, dep0_shape1 = 1, dep0_shape2 = 1)))
  n <- length(d$catch)
  cols <- c(r = 1L, K = 2L, sigma2_p = 4L, B_final = 3L + 2L + 2L * n)
  chains <- function(move, seed) {
    lapply(move_chains(fit, move, seed, 4, c(5000, 400, 1, 10, 0.95, 1)), function(res) {
      expect_equal(sum(res$stats[, "divergent"]), 0)
      x <- res$draws[, cols]
      colnames(x) <- names(cols)
      x
    })
  }
  on <- chains(TRUE, 1)
  off <- chains(FALSE, 2)
  stat <- function(x) c(mean(x), quantile(x, c(0.1, 0.5, 0.9), names = FALSE))
  mcse <- function(x) c(posterior::mcse_mean(x), posterior::mcse_quantile(x, c(0.1, 0.5, 0.9)))
  for (k in names(cols)) {
    x <- sapply(on, function(d) d[, k])
    y <- sapply(off, function(d) d[, k])
    z <- (stat(x) - stat(y)) / sqrt(mcse(x)^2 + mcse(y)^2)
    expect_true(all(abs(z) < 4), info = paste(k, paste(round(z, 2), collapse = ", ")))
  }
})

# A chain's state carries the scale move's adaptation: a warm-up stopped
# part way and continued repeats the run in one go, and the entry checks
# the move's state.
test_that("the scale move's state continues a chain exactly and is checked", {
  d <- sim_production[1:10, ]
  set.seed(3)
  fit <- suppressWarnings(fit_sp(d$catch, d$index, process = TRUE, niter = 20, burnin = 40,
                                 nchains = 1))
  a <- replace(fit$args, "scale_move", list(TRUE))
  fresh <- Quelbrin:::spstate_fresh_state(a, fit$adaptive$approx)
  run <- function(state, control) .Call(Quelbrin:::C_spStateNuts, a, state, control)
  set.seed(5)
  whole <- run(fresh, c(30, 60, 1, 10, 0.95, 1))
  set.seed(5)
  half <- run(fresh, c(0, 60, 1, 10, 0.95, 1, 25))
  # Two moves before each transition: the counts are of moves.
  expect_equal(half$state$move[2L], 2 * 25)
  rest <- run(half$state, c(30, 60, 1, 10, 0.95, 1))
  expect_identical(rest$draws, whole$draws)
  expect_identical(rest$state, whole$state)
  st <- whole$state
  expect_length(st$move, 4L)
  expect_equal(st$move[2L], 2 * 60)
  expect_equal(st$move[4L], 2 * 90)
  bad <- function(move) run(replace(st, "move", list(move)), c(5, 60, 1, 10, 0.95, 1))
  expect_error(bad(c(0, -1, 0, 0)), "`state\\$move\\[2\\]` must be a whole number")
  expect_error(bad(c(0, 1)), "state\\$move")
  expect_error(bad(c(NA, 1, 0, 0)), "state\\$move")
})

# With p sampled and no index, B_MSY/K = p^(-1/(p-1)) follows its Beta prior
# truncated to (1/e, 1), and F_MSY its lognormal prior: a wrong Jacobian of
# u = log(p - 1), a wrong truncation or an r prior that ignores p shifts one.
test_that("with no index, a sampled p follows its prior on B_MSY/K (Kolmogorov-Smirnov)", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  catch <- rep(100, 15)
  prior <- no_index_prior
  set.seed(32)
  fit <- suppressWarnings(fit_sp(catch, NULL, process = TRUE, prior = prior, niter = 3000,
                                 burnin = 500, nchains = 2, bmsyk_prior = c(10, 10)))
  p <- do.call(rbind, fit$draws)[, "p"]
  phi <- p^(-1 / (p - 1))
  lo <- pbeta(exp(-1), 10, 10)
  cdf <- function(x) (pbeta(x, 10, 10) - lo) / (1 - lo)
  keep <- seq(1, length(phi), by = 12)  # about one draw per effective draw of p
  expect_gt(suppressWarnings(ks.test(phi[keep], cdf))$p.value, 0.01)
  # and the prior of log r follows p: F_MSY is lognormal around 0.3 / 2
  r <- do.call(rbind, fit$draws)[, "r"]
  fmsy <- r * (p - 1) / p
  expect_gt(ks.test(fmsy[keep], "plnorm", log(0.15), 0.5)$p.value, 0.01)
})

test_that("the reference points of a fit with p sampled follow each draw's p", {
  set.seed(33)
  d <- sim_production
  fit <- suppressWarnings(fit_sp(d$catch, d$index, year = d$year, process = TRUE,
                                 niter = 200, burnin = 200, nchains = 2,
                                 bmsyk_prior = c(4, 4)))
  draws <- do.call(rbind, fit$draws)
  expect_true(all(draws[, "p"] > 1))
  expect_gt(stats::sd(draws[, "p"]), 0)
  bio <- do.call(rbind, fit$biomass)
  # B_MSY = K p^(-1/(p-1)) and MSY = r K (p - 1) / p B_MSY / K, draw by draw
  bmsy <- draws[, "K"] * draws[, "p"]^(-1 / (draws[, "p"] - 1))
  msy <- draws[, "r"] * (draws[, "p"] - 1) / draws[, "p"] * bmsy
  m <- predict(fit, type = "management")
  expect_equal(m["B_MSY", "median"], unname(median(bmsy)))
  expect_equal(m["MSY", "median"], unname(median(msy)))
  expect_equal(m["B/B_MSY", "median"], unname(median(bio[, ncol(bio)] / bmsy)))
  expect_true("bmsyk_prior" %in% names(fit$call))
  expect_match(paste(capture.output(print(fit)), collapse = "\n"), "p = estimated")
})

test_that("the outputs of a state-space fit: status, projection, draws, loo, hindcast", {
  skip_if(light, "refits are long under the sanitizer build")
  set.seed(41)
  d <- two_index()
  fit <- fit_sp(d$catch, d$index, year = d$year, process = TRUE, niter = 300, burnin = 300,
                nchains = 2)
  st <- status(fit)
  expect_equal(sum(st$kobe), 1)
  draws <- do.call(rbind, fit$draws)
  bio <- do.call(rbind, fit$biomass)
  n <- length(d$catch)
  expect_equal(unname(st$draws[["B/B_MSY"]][, n]), unname(bio[, n] / (draws[, "K"] / 2)))

  # Projections carry process error: with no catch the spread of the log
  # biomass after one step is at least sigma_p's, and a seed fixes them.
  set.seed(5)
  pr <- project(fit, years = 3, catch = c(0, 2000))
  set.seed(5)
  expect_identical(pr, project(fit, years = 3, catch = c(0, 2000)))
  expect_equal(pr$biomass[[1]][, 1], pr$biomass[[2]][, 1])
  expect_true(all(pr$biomass[[2]][, 3] <= pr$biomass[[1]][, 3]))

  df <- posterior::as_draws_df(fit, biomass = TRUE)
  expect_true(all(c("r", "q_survey", paste0("B[", d$year[n], "]")) %in% names(df)))

  ll <- log_lik(fit)
  expect_equal(ncol(ll), sum(!is.na(d$index)))
  res <- tryCatch(loo(fit), error = function(e) e)
  if (inherits(res, "error")) {
    expect_match(conditionMessage(res), "Pareto k above 0.7.*hindcast")
  } else {
    expect_s3_class(res, "psis_loo")
  }

  res <- residuals(fit)
  expect_equal(names(res), paste0(idx_names <- c(rep("cpue", sum(!is.na(d$index[, 1]))),
                                                 rep("survey", sum(!is.na(d$index[, 2])))),
                                  "[", c(d$year[!is.na(d$index[, 1])],
                                         d$year[!is.na(d$index[, 2])]), "]"))
  expect_true(all(abs(res) < 1))

  rt <- retro(fit, peels = 2)
  expect_length(rt$fits, 2L)
  expect_equal(nrow(rt$fits[[2]]$index), n - 2L)

  hc <- hindcast(fit, peels = 2)
  expect_equal(nrow(hc$mase), 2L)
  p <- hc$predictions
  # MASE recomputed from the predictions and the naive forecasts.
  cp <- p[p$index == "cpue", ]
  expect_equal(hc$mase$mase[hc$mase$index == "cpue"],
               mean(abs(log(cp$observed / cp$predicted))) / mean(abs(log(cp$observed / cp$naive))))
  expect_error(hindcast(fit, peels = n), "`peels` must leave at least 5 years")
})

# Simulation-based calibration (Talts et al. 2018): parameters drawn from
# the prior, series simulated from them (two indices with gaps), the model
# fitted, and the rank of each true value among thinned draws. Over the
# replicates each rank is uniform when the sampler draws from the
# posterior; a chi-square test over 10 bins checks that for every
# parameter.
sbc_prior <- c(r_meanlog = log(0.4), r_varlog = 0.1, K_meanlog = log(1000), K_varlog = 0.25,
               dep0_shape1 = 4, dep0_shape2 = 2, proc_shape = 4, proc_scale = 0.03,
               q_meanlog_a = log(2), q_varlog_a = 0.5, prec_shape_a = 4, prec_scale_a = 1 / 0.06,
               q_meanlog_b = log(0.5), q_varlog_b = 0.5, prec_shape_b = 4,
               prec_scale_b = 1 / 0.06)

sbc_replicate <- function(catch, seen) {
  pr <- as.list(sbc_prior)
  n <- length(catch)
  r <- exp(rnorm(1, pr$r_meanlog, sqrt(pr$r_varlog)))
  K <- exp(rnorm(1, pr$K_meanlog, sqrt(pr$K_varlog)))
  dep0 <- rbeta(1, pr$dep0_shape1, pr$dep0_shape2)
  sigma2_p <- 1 / rgamma(1, pr$proc_shape, rate = pr$proc_scale)
  sigma2 <- 1 / c(rgamma(1, pr$prec_shape_a, scale = pr$prec_scale_a),
                  rgamma(1, pr$prec_shape_b, scale = pr$prec_scale_b))
  q <- exp(c(rnorm(1, pr$q_meanlog_a, sqrt(pr$q_varlog_a)),
             rnorm(1, pr$q_meanlog_b, sqrt(pr$q_varlog_b))))
  B <- numeric(n)
  B[1] <- dep0
  for (t in seq_len(n - 1L)) {
    g <- B[t] + r * B[t] * (1 - B[t]) - catch[t] / K
    B[t + 1] <- max(g, 0.01) * exp(rnorm(1, 0, sqrt(sigma2_p)))
  }
  index <- sapply(1:2, function(j) q[j] * pmax(B, 0.01) * exp(rnorm(n, 0, sqrt(sigma2[j]))))
  index[!seen] <- NA
  colnames(index) <- c("a", "b")
  list(index = index,
       truth = c(r = r, K = K, dep0 = dep0, sigma2_p = sigma2_p, sigma2_a = sigma2[1],
                 sigma2_b = sigma2[2], q_a = q[1], q_b = q[2], B_final = K * B[n]))
}

test_that("simulation-based calibration of the state-space model: uniform ranks", {
  skip_on_cran()
  skip_if(light, "long statistical check; run without the sanitizer")
  n <- 20
  catch <- 1000 * c(seq(0.02, 0.08, length.out = 10), rep(0.06, 10))
  seen <- matrix(TRUE, n, 2)
  seen[c(1:4, 9, 15), 1] <- FALSE
  seen[seq(2, n, by = 2), 2] <- FALSE
  set.seed(2018)
  reps <- 200
  thin <- 10
  ranks <- t(vapply(seq_len(reps), function(i) {
    sim <- sbc_replicate(catch, seen)
    fit <- suppressWarnings(fit_sp(catch, sim$index, process = TRUE, prior = sbc_prior,
                                   niter = 490, burnin = 300, nchains = 1))
    d <- cbind(fit$draws[[1]], B_final = fit$biomass[[1]][, n])
    d <- d[seq(thin, nrow(d), by = thin), names(sim$truth), drop = FALSE]
    colSums(sweep(d, 2L, sim$truth, "<"))
  }, numeric(9L)))
  # ranks lie in 0 .. 49: 10 bins of 5
  p <- apply(ranks, 2L, function(x) {
    counts <- tabulate(x %/% 5 + 1L, 10L)
    stats::chisq.test(counts)$p.value
  })
  expect_true(all(p > 0.01), info = paste(names(p), signif(p, 2), collapse = ", "))
})

# A child R process runs a state-space fit whose warm-up would take hours; one
# second in, it gets SIGINT. The compiled chain polls for interrupts, so the
# condition arrives within a second, and a seeded fit made after it equals
# the same fit made before.
test_that("an interrupt stops a long state-space fit quickly and leaves the session usable", {
  skip_if(light)
  skip_if_not_installed("callr")
  skip_on_os("windows")
  res <- interrupt_long_fit(
    small = function() {
      set.seed(5)
      fit_sp(catch, index, data = sim_production, process = TRUE, niter = 50, burnin = 50,
             nchains = 1)
    },
    long = function() {
      fit_sp(catch, index, data = sim_production, process = TRUE, niter = 10, burnin = 1e8,
             nchains = 1)
    })
  expect_identical(res$class, c("interrupt", "condition"))
  expect_lt(res$delay, 1)
  expect_true(res$same)
})
