# The Ricker sampler, its log posterior, and the checks the entry makes.

ri_prior <- c(1, 1, 0, 0.5, 1, 1)

ri_call <- function(rec, ssb, prior = ri_prior, init = c(1, 0, 0.2), niter = 3L, burnin = 2L,
                    thin = 2L, nchains = 2L, propvar = 0.01, entry = "rickerBayes") {
  call_quiet(.Call(entry, rec, ssb, prior, init, niter, burnin, thin, nchains, propvar,
                   PACKAGE = "Quelbrin"))
}

# A plain-R restatement of the sampler: the same formulas in the same order,
# the same generator calls. With exact = TRUE the decision gains
# log Z(beta) - log Z(beta'), Z being the mass of the proposal above 0.
ri_reference <- function(rec, ssb, prior, init, niter, burnin, thin, nchains, propvar,
                         exact = FALSE) {
  n <- length(rec)
  S <- ssb[seq_len(n)]
  lrs <- log(rec) - log(S)
  two_pi <- 6.283185307179586
  resid <- function(a, beta) (lrs - a) + beta * S
  lpost <- function(a, beta, sigma2) {
    lp <- (-0.5 * n) * log(sigma2 * two_pi)
    for (r in resid(a, beta)) lp <- lp - r * (r * (1 / (2 * sigma2)))
    lp + log(dunif(beta, prior[3], prior[4]))
  }
  sd <- sqrt(propvar[1])
  log_z <- function(beta) if (exact && sd > 0) pnorm(0, beta, sd, FALSE, TRUE) else 0
  chains <- vector("list", nchains)
  lines <- character(0)
  for (c in seq_len(nchains)) {
    repeat {
      rnorm(1, 0, 0.01)
      beta <- init[2] + runif(1, 0, 0.5)
      sigma2 <- init[3] + rnorm(1, 0, 0.01)
      if (beta > 0 && sigma2 > 0) break
    }
    out <- matrix(0, niter, 3)
    row <- 0
    acc <- 0
    for (j in seq_len(burnin + niter * thin) - 1) {
      S1 <- 0
      for (i in seq_len(n)) S1 <- S1 + (lrs[i] + beta * S[i])
      precision <- 1 / prior[2] + n / sigma2
      a <- rnorm(1, (prior[1] / prior[2] + S1 / sigma2) / precision, sqrt(1 / precision))
      repeat {
        betap <- beta + rnorm(1, 0, sd)
        if (betap > 0) break
      }
      diff <- lpost(a, betap, sigma2) - lpost(a, beta, sigma2) + log_z(beta) - log_z(betap)
      d <- if (!is.nan(diff) && diff < 0) diff else 0
      if (d > log(runif(1))) {
        if (j >= burnin) acc <- acc + 1
        beta <- betap
      }
      ss <- 0
      for (r in resid(a, beta)) ss <- ss + (0.5 * r) * r
      sigma2 <- 1 / rgamma(1, 0.5 * n + prior[5], scale = prior[6] / (ss * prior[6] + 1))
      if (j >= burnin && j %% thin == 0) {
        row <- row + 1
        out[row, ] <- c(exp(a), beta, sigma2)
      }
    }
    chains[[c]] <- out
    lines <- c(lines, sprintf("Acceptance probability for (beta) = %8.6f", acc / (niter * thin)))
  }
  list(value = chains, lines = lines)
}

test_that("`rickerBayes` makes the generator calls of the algorithm, in its order", {
  # The last case starts beta above the prior's upper bound 0.5 half of the
  # time and sigma2 below 0 now and then, so the start is drawn again.
  cases <- list(
    list(entry = "rickerBayes", exact = FALSE, init = c(1, 0, 0.2), propvar = 0.01),
    list(entry = "rickerBayesExact", exact = TRUE, init = c(1, 0, 0.2), propvar = 0.01),
    list(entry = "rickerBayes", exact = FALSE, init = c(-3, 0.25, 0.005), propvar = 0.04)
  )
  for (cs in cases) {
    label <- paste(cs$entry, "init", paste(cs$init, collapse = " "))
    args <- list(rec = tigers_small$rec, ssb = tigers_small$ssb, prior = ri_prior,
                 init = cs$init, niter = 3L, burnin = 2L, thin = 2L, nchains = 2L,
                 propvar = cs$propvar)
    expect_same_run(function() do.call(ri_call, c(args, entry = cs$entry)),
                    function() do.call(ri_reference, c(args, exact = cs$exact)), label)
  }
})

test_that("`rifunc` is the Ricker log posterior with a uniform prior on beta", {
  rifunc <- function(rec, ssb, a, beta, sigma2, prior) {
    .Call("r_rifunc", rec, ssb, a, beta, sigma2, prior, PACKAGE = "Quelbrin")
  }
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  prior <- c(0, 0, 0.01, 0.3)
  a <- c(1.2, 1.6, 2)
  beta <- c(0.02, 0.1, 0.3)
  got <- rifunc(rec, ssb, a, beta, 0.25, prior)
  want <- vapply(1:3, function(k) {
    sum(dnorm(log(rec), a[k] + log(ssb) - beta[k] * ssb, 0.5, log = TRUE)) - log(0.29)
  }, 0)
  expect_equal(got, want, tolerance = 1e-12)
  # Both bounds of the uniform are inside its support; beyond them, -Inf.
  edges <- rifunc(rec, ssb, 1.5, c(0.01, 0.3, 0.0099, 0.3001, NaN), 0.25, prior)
  expect_true(all(is.finite(edges[1:2])))
  expect_identical(edges[3:4], c(-Inf, -Inf))
  expect_true(is.nan(edges[5]))
  # No data: the log prior alone.
  expect_identical(rifunc(numeric(0), numeric(0), 1, 0.1, 1, prior), -log(0.29))
})

test_that("`rickerBayes` edge cases of the run controls and the start", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb

  set.seed(1)
  before <- .Random.seed
  none <- ri_call(rec, ssb, nchains = 0L)
  expect_identical(none$value, list())
  expect_identical(none$lines, character(0))
  expect_identical(.Random.seed, before)

  empty <- ri_call(rec, ssb, niter = 0L, burnin = 4L)
  expect_identical(lapply(empty$value, dim), list(c(0L, 3L), c(0L, 3L)))
  expect_match(empty$lines, "^Acceptance probability for \\(beta\\) = +-?nan$")

  still <- ri_call(rec, ssb, propvar = 0, niter = 5L)
  expect_identical(still$lines, rep("Acceptance probability for (beta) = 1.000000", 2))
  expect_identical(length(unique(still$value[[1]][, 2])), 1L)

  # init[1] belongs to alpha, whose start is never read.
  set.seed(2)
  one <- ri_call(rec, ssb, init = c(1, 0, 0.2), niter = 20L, burnin = 0L, thin = 1L)
  set.seed(2)
  expect_identical(ri_call(rec, ssb, init = c(-50, 0, 0.2), niter = 20L, burnin = 0L,
                           thin = 1L), one)
  expect_false(isTRUE(all.equal(one$value[[1]], one$value[[2]])))
  for (m in one$value) {
    expect_true(all(m > 0))
    expect_identical(names(attributes(m)), "dim")
  }
})

test_that("`rickerBayes` moves a start above the prior's upper bound into the interval", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  # The start lies in (0.3, 0.8), above the uniform prior's [0, 0.1]. Outside
  # the interval lp_cur is -Inf, so every proposal is accepted; once inside,
  # a proposal outside scores -Inf and is rejected.
  prior <- c(1, 1, 0, 0.1, 1, 1)
  set.seed(21)
  fit <- ri_call(rec, ssb, prior = prior, init = c(1, 0.3, 0.2), niter = 3000L, burnin = 0L,
                 thin = 1L, nchains = 2L, propvar = 0.01)
  for (k in 1:2) {
    beta <- fit$value[[k]][, 2]
    inside <- beta >= 0 & beta <= 0.1
    expect_true(any(inside), info = paste("chain", k))
    first <- which(inside)[1]
    expect_gt(first, 1)
    expect_true(all(inside[first:3000]), info = paste("chain", k))
    expect_true(all(diff(beta[1:first]) != 0), info = paste("chain", k))
    expect_true(all(beta > 0))
  }
})

test_that("`rickerBayes` with no data draws from the priors", {
  prior <- c(0.5, 0.25, 0.2, 0.6, 3, 0.5)
  set.seed(9)
  draws <- ri_call(numeric(0), numeric(0), prior = prior, init = c(1, 0.2, 0.2), niter = 20000L,
                   burnin = 100L, thin = 1L, nchains = 1L, propvar = 0.0025)$value[[1]]
  se <- 1 / sqrt(20000)
  # a ~ N(0.5, 0.25) and 1/sigma2 ~ Gamma(shape 3, scale 0.5), iid.
  expect_lt(abs(mean(log(draws[, 1])) - 0.5), 4 * 0.5 * se)
  expect_lt(abs(var(log(draws[, 1])) - 0.25), 4 * 0.25 * sqrt(2) * se)
  expect_lt(abs(mean(1 / draws[, 3]) - 1.5), 4 * 0.866 * se)
  # beta ~ U(0.2, 0.6) through a correlated chain, so a looser check.
  expect_true(all(draws[, 2] >= 0.2 & draws[, 2] <= 0.6))
  expect_lt(abs(mean(draws[, 2]) - 0.4), 0.02)
  expect_lt(abs(sd(draws[, 2]) - 0.4 / sqrt(12)), 0.01)
})

test_that("`rickerBayes` rejects bad arguments with errors that name them", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  good <- list(rec, ssb, ri_prior, c(1, 0, 0.2), 3L, 2L, 2L, 2L, 0.01)
  bad <- list(
    list(1, "a", "`rec` must be a numeric"),
    list(1, 1:8, "`rec` must be a numeric"),
    list(2, ssb[1:7], "`ssb` must hold at least 8"),
    list(3, ri_prior[1:5], "`prior` must hold at least 6"),
    list(3, as.integer(ri_prior), "`prior` must be a numeric"),
    list(4, c(1, 0), "`init` must hold at least 3"),
    list(5, -1L, "`niter` must be >= 0"),
    list(5, NA_real_, "`niter` must be a whole number >= 0, not NA"),
    list(6, 1.5, "`burnin` must be a whole number"),
    list(7, 0L, "`thin` must be >= 1"),
    list(8, -1L, "`nchains` must be >= 0"),
    list(9, numeric(0), "`propvar` must hold at least 1"),
    list(9, -0.01, "`propvar\\[1\\]`, a proposal variance, must be finite and >= 0"),
    list(9, NA_real_, "`propvar\\[1\\]`"),
    list(9, -Inf, "`propvar\\[1\\]`")
  )
  for (case in bad) {
    args <- good
    args[case[[1]]] <- list(case[[2]])
    set.seed(11)
    before <- .Random.seed
    expect_error(do.call(.Call, c("rickerBayes", args, PACKAGE = "Quelbrin")),
                 paste0("^rickerBayes: ", case[[3]]), info = case[[3]])
    expect_identical(.Random.seed, before, info = case[[3]])
  }
})

test_that("`rickerBayes` ends a start it cannot draw with an error that says what to check", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  starts <- list(
    list(c(1, -0.5, 0.2), "init\\[2\\], the centre of the starting beta, must be above -0.5"),
    list(c(1, -3, 0.2), "init\\[2\\]"),
    list(c(1, 0, -1), "init\\[3\\], the centre of the starting sigma2, must be positive")
  )
  # Each of the 10^6 attempts took a normal, a uniform and a normal: five
  # uniforms of the generator.
  expect_start_cap(function(init) ri_call(rec, ssb, init = init), "rickerBayes", starts,
                   function() runif(5e6), then = function() ri_call(rec, ssb))
})

test_that("`rickerBayes` fits the Exmouth Gulf tiger prawn and Pacific sardine series", {
  tg <- read_shared("tigers.csv")
  sp <- read_shared("sr_SardinesPacific.csv")
  # log(R/S) = a - beta S + e is a linear regression, so under vague priors
  # the posterior centres on the least-squares line. Sardine stock is taken
  # in thousand tonnes, which puts beta on the scale of the start's uniform
  # step.
  fits <- list(
    list(label = "tigers", rec = as.numeric(tg$Recruit), ssb = as.numeric(tg$Spawn),
         prior = c(0, 100, 0, 1, 0.01, 100), init = c(1, 0, 0.2), propvar = 0.0004),
    list(label = "sardines", rec = as.numeric(sp$rec), ssb = sp$ssb / 1000,
         prior = c(0, 100, 0, 5, 0.01, 100), init = c(1, 0, 1), propvar = 0.04)
  )
  for (f in fits) {
    set.seed(2024)
    fit <- ri_call(f$rec, f$ssb, prior = f$prior, init = f$init, niter = 4000L,
                   burnin = 1000L, thin = 1L, nchains = 2L, propvar = f$propvar)
    draws <- do.call(rbind, fit$value)
    rates <- as.numeric(sub(".*= ", "", fit$lines))
    expect_true(all(rates > 0.1 & rates < 0.9), info = f$label)
    ls <- stats::lm(log(f$rec / f$ssb) ~ f$ssb)
    a <- log(draws[, 1])
    beta <- draws[, 2]
    # Within half a posterior sd: the prior's bound at beta = 0, only 1.2
    # standard errors below the sardines' estimate, pushes their posterior up.
    expect_lt(abs(median(a) - coef(ls)[[1]]) / sd(a), 0.5, label = paste(f$label, "a"))
    expect_lt(abs(median(beta) + coef(ls)[[2]]) / sd(beta), 0.5,
              label = paste(f$label, "beta"))
    s2 <- median(draws[, 3]) / summary(ls)$sigma^2
    expect_true(s2 > 0.7 && s2 < 1.4, info = f$label)
    # The two chains agree.
    m1 <- apply(fit$value[[1]], 2, median)
    m2 <- apply(fit$value[[2]], 2, median)
    expect_lt(max(abs(log(m1 / m2))), 0.1, label = paste(f$label, "chain 1 vs 2"))
  }
})
