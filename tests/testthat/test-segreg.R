# The segmented-regression sampler, its curve and log posterior, and the
# checks the entry makes.

sg_prior <- c(log(3), 1, log(8), 0.5, 1, 1)

sg_call <- function(rec, ssb, prior = sg_prior, init = c(1, 8, 0.2), niter = 3L, burnin = 2L,
                    thin = 2L, nchains = 2L, propvar = 4, entry = "segregBayes") {
  call_quiet(.Call(entry, rec, ssb, prior, init, niter, burnin, thin, nchains, propvar,
                   PACKAGE = "Quelbrin"))
}

# A plain-R restatement of the sampler: the same formulas in the same order,
# the same generator calls. With exact = TRUE the decision gains
# log Z(beta) - log Z(beta'), Z being the mass of the proposal above 0.
sg_reference <- function(rec, ssb, prior, init, niter, burnin, thin, nchains, propvar,
                         exact = FALSE) {
  n <- length(rec)
  S <- ssb[seq_len(n)]
  lr <- log(rec)
  two_pi <- 6.283185307179586
  f0 <- function(s, beta) {
    res <- 1
    if (beta > s) res <- log(s)
    if (s >= beta) res <- log(beta)
    res
  }
  sr <- function(s, beta, alpha) {
    res <- 1
    if (beta > s) res <- log(s * alpha)
    if (s >= beta) res <- log(beta * alpha)
    res
  }
  resid <- function(beta, alpha) vapply(seq_len(n), function(i) lr[i] - sr(S[i], beta, alpha), 0)
  lpost <- function(beta, alpha, sigma2) {
    lp <- log(sigma2 * two_pi) * (-0.5 * n)
    for (r in resid(beta, alpha)) lp <- lp - ((1 / (2 * sigma2)) * r) * r
    lp + dlnorm(beta, prior[3], sqrt(prior[4]), log = TRUE)
  }
  sd <- sqrt(propvar[1])
  log_z <- function(beta) if (exact && sd > 0) pnorm(0, beta, sd, FALSE, TRUE) else 0
  chains <- vector("list", nchains)
  lines <- character(0)
  for (c in seq_len(nchains)) {
    repeat {
      beta <- init[2] + rnorm(1, 0, 0.01)
      rnorm(1, 0, 0.01)
      sigma2 <- init[3] + rnorm(1, 0, 0.01)
      if (beta > 0 && sigma2 > 0) break
    }
    out <- matrix(0, niter, 3)
    row <- 0
    acc <- 0
    for (j in seq_len(burnin + niter * thin) - 1) {
      T <- 0
      for (i in seq_len(n)) T <- T + (lr[i] - f0(S[i], beta))
      precision <- n / sigma2 + 1 / prior[2]
      V <- 1 / precision
      M <- V * (prior[1] / prior[2] + T / sigma2)
      alpha <- exp(rnorm(1, M, sqrt(V)))
      repeat {
        betap <- beta + rnorm(1, 0, sd)
        if (betap > 0) break
      }
      diff <- lpost(betap, alpha, sigma2) - lpost(beta, alpha, sigma2) + log_z(beta) -
        log_z(betap)
      d <- if (!is.nan(diff) && diff < 0) diff else 0
      if (log(runif(1)) < d) {
        if (j >= burnin) acc <- acc + 1
        beta <- betap
      }
      ss <- 0
      for (r in resid(beta, alpha)) ss <- ss + (0.5 * r) * r
      sigma2 <- 1 / rgamma(1, 0.5 * n + prior[5], scale = prior[6] / (ss * prior[6] + 1))
      if (j >= burnin && j %% thin == 0) {
        row <- row + 1
        out[row, ] <- c(alpha, beta, sigma2)
      }
    }
    chains[[c]] <- out
    lines <- c(lines, sprintf("Acceptance probability for (beta) = %8.6f", acc / (niter * thin)))
  }
  list(value = chains, lines = lines)
}

test_that("`segregBayes` makes the generator calls of the algorithm, in its order", {
  # propvar 4 puts the breakpoint's proposals below 0 now and then, so the
  # re-draw and, for the exact entry, the correction for it take part.
  cases <- list(
    list(entry = "segregBayes", exact = FALSE, init = c(1, 8, 0.2), propvar = 4),
    list(entry = "segregBayesExact", exact = TRUE, init = c(1, 8, 0.2), propvar = 4),
    list(entry = "segregBayes", exact = FALSE, init = c(-7, 1, 0.005), propvar = 9)
  )
  for (cs in cases) {
    label <- paste(cs$entry, "init", paste(cs$init, collapse = " "))
    args <- list(rec = tigers_small$rec, ssb = tigers_small$ssb, prior = sg_prior,
                 init = cs$init, niter = 3L, burnin = 2L, thin = 2L, nchains = 2L,
                 propvar = cs$propvar)
    expect_same_run(function() do.call(sg_call, c(args, entry = cs$entry)),
                    function() do.call(sg_reference, c(args, exact = cs$exact)), label)
  }
})

test_that("`sgf0`, `sgsr` and `sgfunc` are the curve and its log posterior", {
  sgf0 <- function(S, beta) .Call("r_sgf0", S, beta, PACKAGE = "Quelbrin")
  sgsr <- function(S, beta, alpha) .Call("r_sgsr", S, beta, alpha, PACKAGE = "Quelbrin")
  cases <- list(
    list(sgf0(2, 3), log(2)), list(sgf0(3, 2), log(2)), list(sgf0(2, 2), log(2)),
    list(sgsr(2, 3, 5), log(10)), list(sgsr(3, 2, 5), log(10)),
    list(sgf0(NaN, 2), 1), list(sgf0(2, NaN), 1), list(sgsr(NaN, 2, 5), 1),
    list(sgsr(2, NaN, 5), 1), list(sgf0(NA_real_, 2), 1)
  )
  for (k in seq_along(cases)) {
    expect_identical(cases[[k]][[1]], cases[[k]][[2]], info = paste("case", k))
  }
  # Above the breakpoint every stock gives the plateau.
  expect_identical(sgsr(c(4, 9, 1e6), 4, 2), rep(log(8), 3))

  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  prior <- c(0, 0, log(6), 0.8)
  beta <- c(3, 6.5, 20)
  alpha <- c(4, 3, 1.5)
  got <- .Call("r_sgfunc", rec, ssb, prior, beta, alpha, 0.3, PACKAGE = "Quelbrin")
  want <- vapply(1:3, function(k) {
    sum(dnorm(log(rec), log(alpha[k] * pmin(ssb, beta[k])), sqrt(0.3), log = TRUE)) +
      dlnorm(beta[k], prior[3], sqrt(prior[4]), log = TRUE)
  }, 0)
  expect_equal(got, want, tolerance = 1e-12)
  # No data: the log prior of beta alone, which is -Inf at beta <= 0.
  expect_identical(.Call("r_sgfunc", numeric(0), numeric(0), prior, c(6, 0), 1, 1,
                         PACKAGE = "Quelbrin"),
                   c(dlnorm(6, prior[3], sqrt(prior[4]), log = TRUE), -Inf))
})

test_that("`segregBayes` edge cases of the run controls and the start", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb

  set.seed(1)
  before <- .Random.seed
  none <- sg_call(rec, ssb, nchains = 0L)
  expect_identical(none$value, list())
  expect_identical(none$lines, character(0))
  expect_identical(.Random.seed, before)

  empty <- sg_call(rec, ssb, niter = 0L, burnin = 4L)
  expect_identical(lapply(empty$value, dim), list(c(0L, 3L), c(0L, 3L)))
  expect_match(empty$lines, "^Acceptance probability for \\(beta\\) = +-?nan$")
  expect_false(identical(.Random.seed, before))

  still <- sg_call(rec, ssb, propvar = 0, niter = 5L)
  expect_identical(still$lines, rep("Acceptance probability for (beta) = 1.000000", 2))
  expect_identical(length(unique(still$value[[1]][, 2])), 1L)

  # init[1] belongs to alpha, whose start is never read.
  set.seed(2)
  one <- sg_call(rec, ssb, init = c(1, 8, 0.2), niter = 20L, burnin = 0L, thin = 1L)
  set.seed(2)
  other <- sg_call(rec, ssb, init = c(-50, 8, 0.2), niter = 20L, burnin = 0L, thin = 1L)
  expect_identical(one, other)
  set.seed(2)
  expect_identical(sg_call(rec, ssb, init = c(1, 8, 0.2), niter = 20L, burnin = 0L, thin = 1L),
                   one)
  expect_false(isTRUE(all.equal(one$value[[1]], one$value[[2]])))
  for (m in one$value) {
    expect_true(all(m > 0))
    expect_identical(names(attributes(m)), "dim")
  }
})

test_that("`segregBayes` with no data draws from the priors", {
  prior <- c(0.5, 0.25, log(6), 0.09, 3, 0.5)
  set.seed(9)
  draws <- sg_call(numeric(0), numeric(0), prior = prior, init = c(1, 6, 0.2), niter = 20000L,
                   burnin = 100L, thin = 1L, nchains = 1L, propvar = 1,
                   entry = "segregBayesExact")$value[[1]]
  se <- 1 / sqrt(20000)
  # log(alpha) ~ N(0.5, 0.25) and 1/sigma2 ~ Gamma(shape 3, scale 0.5), iid.
  expect_lt(abs(mean(log(draws[, 1])) - 0.5), 4 * 0.5 * se)
  expect_lt(abs(var(log(draws[, 1])) - 0.25), 4 * 0.25 * sqrt(2) * se)
  expect_lt(abs(mean(1 / draws[, 3]) - 1.5), 4 * 0.866 * se)
  # beta follows its lognormal prior through a correlated chain: a looser
  # check of log(beta) ~ N(log 6, 0.09).
  expect_lt(abs(mean(log(draws[, 2])) - log(6)), 0.05)
  expect_lt(abs(sd(log(draws[, 2])) - 0.3), 0.05)
})

test_that("`segregBayes` rejects bad arguments with errors that name them", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  good <- list(rec, ssb, sg_prior, c(1, 8, 0.2), 3L, 2L, 2L, 2L, 4)
  bad <- list(
    list(1, "a", "`rec` must be a numeric"),
    list(1, 1:8, "`rec` must be a numeric"),
    list(2, ssb[1:7], "`ssb` must hold at least 8"),
    list(2, as.integer(ssb), "`ssb` must be a numeric"),
    list(3, sg_prior[1:5], "`prior` must hold at least 6"),
    list(4, c(1, 8), "`init` must hold at least 3"),
    list(5, -1L, "`niter` must be >= 0"),
    list(5, NA_integer_, "`niter` must be a whole number >= 0, not NA"),
    list(5, 2.5, "`niter` must be a whole number"),
    list(6, -2L, "`burnin` must be >= 0"),
    list(7, 0L, "`thin` must be >= 1"),
    list(8, -1L, "`nchains` must be >= 0"),
    list(8, NULL, "`nchains` must be a single whole number"),
    list(9, numeric(0), "`propvar` must hold at least 1"),
    list(9, -1, "`propvar\\[1\\]`, a proposal variance, must be finite and >= 0"),
    list(9, NaN, "`propvar\\[1\\]`"),
    list(9, Inf, "`propvar\\[1\\]`")
  )
  for (case in bad) {
    args <- good
    args[case[[1]]] <- list(case[[2]])
    set.seed(11)
    before <- .Random.seed
    expect_error(do.call(.Call, c("segregBayes", args, PACKAGE = "Quelbrin")),
                 paste0("^segregBayes: ", case[[3]]), info = case[[3]])
    expect_identical(.Random.seed, before, info = case[[3]])
  }
  args <- good
  args[[5]] <- 100000000L
  args[[7]] <- 100L
  expect_error(do.call(.Call, c("segregBayes", args, PACKAGE = "Quelbrin")),
               "`burnin` \\+ `niter` \\* `thin` must be at most")
})

test_that("`segregBayes` ends a start it cannot draw with an error that says what to check", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  starts <- list(
    list(c(1, -1, 0.2), "init\\[2\\], the centre of the starting beta, must be positive"),
    list(c(1, 8, -1), "init\\[3\\], the centre of the starting sigma2, must be positive")
  )
  # The stream stands after the three normals of each of the 10^6 attempts.
  expect_start_cap(function(init) sg_call(rec, ssb, init = init), "segregBayes", starts,
                   function() rnorm(3e6), then = function() sg_call(rec, ssb))
})

test_that("`segregBayes` fits the Exmouth Gulf tiger prawn and Pacific sardine series", {
  tg <- read_shared("tigers.csv")
  sp <- read_shared("sr_SardinesPacific.csv")
  # Vague priors on log(alpha) and the precision; the breakpoint's lognormal
  # prior is centred inside the stock range with a broad spread.
  fits <- list(
    list(label = "tigers", rec = as.numeric(tg$Recruit), ssb = as.numeric(tg$Spawn),
         prior = c(0, 100, log(8), 1, 0.01, 100), init = c(1, 8, 0.2), propvar = 4),
    list(label = "sardines", rec = as.numeric(sp$rec), ssb = as.numeric(sp$ssb),
         prior = c(0, 100, log(1000), 1, 0.01, 100), init = c(1, 1000, 1), propvar = 600^2)
  )
  for (f in fits) {
    set.seed(2024)
    fit <- sg_call(f$rec, f$ssb, prior = f$prior, init = f$init, niter = 4000L, burnin = 1000L,
                   thin = 1L, nchains = 2L, propvar = f$propvar)
    draws <- do.call(rbind, fit$value)
    rates <- as.numeric(sub(".*= ", "", fit$lines))
    expect_true(all(rates > 0.1 & rates < 0.95), info = f$label)
    # The least-squares breakpoint, profiled over a grid, lies well inside
    # the posterior of beta, and sigma2 sits near the least-squares scatter.
    grid <- seq(min(f$ssb), max(f$ssb), length.out = 2000)
    rss <- vapply(grid, function(b) {
      m <- log(f$rec) - log(pmin(f$ssb, b))
      sum((m - mean(m))^2)
    }, 0)
    q <- quantile(draws[, 2], c(0.05, 0.95))
    b_ls <- grid[which.min(rss)]
    expect_true(b_ls > q[[1]] && b_ls < q[[2]], info = f$label)
    s2 <- median(draws[, 3]) / (min(rss) / length(f$rec))
    expect_true(s2 > 0.8 && s2 < 1.6, info = f$label)
    # The posterior median curve runs through the middle of the data, and
    # the two chains agree on the slope and the breakpoint.
    curve <- median(draws[, 1]) * pmin(f$ssb, median(draws[, 2]))
    expect_lt(abs(mean(log(f$rec) - log(curve))), 0.25, label = paste(f$label, "mean residual"))
    m1 <- apply(fit$value[[1]][, 1:2], 2, median)
    m2 <- apply(fit$value[[2]][, 1:2], 2, median)
    expect_lt(abs(log(m1[1] / m2[1])), 0.1, label = paste(f$label, "alpha, chain 1 vs 2"))
    expect_lt(abs(log(m1[2] / m2[2])), 0.25, label = paste(f$label, "beta, chain 1 vs 2"))
  }
})
