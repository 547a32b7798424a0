# The Beverton-Holt sampler, its log posterior, the two prior densities and
# the checks the entry makes.

bh_call <- function(rec, ssb, prior = c(log(20), 1, 2, 2, 1, 1), init = c(20, 0.7, 0.1),
                    niter = 3L, burnin = 2L, thin = 2L, nchains = 2L, propvar = c(4, 0.005),
                    spr0 = 1, entry = "bevholtBayes") {
  call_quiet(.Call(entry, rec, ssb, prior, init, niter, burnin, thin, nchains, propvar, spr0,
                   PACKAGE = "Quelbrin"))
}

# A plain-R restatement of the sampler: the same formulas in the same order,
# the same generator calls. It also returns the iterations it stored and the
# accepted-proposal counts, so that the storing rule can be checked.
bh_reference <- function(rec, ssb, prior, init, niter, burnin, thin, nchains, propvar, spr0) {
  n <- length(rec)
  two_pi <- 6.283185307179586
  ab <- function(S0, h) {
    q <- S0 / spr0
    c((q * (4 * h)) / (5 * h - 1), ((1 - h) * S0) / (5 * h - 1))
  }
  kernel <- function(h, p, q) {
    k <- (h - 0.2)^(p - 1) * (1 - h)^(q - 1)
    if (!is.nan(k) && k != 0 && h >= 0.2 && h <= 1) k else 1e-300
  }
  resid <- function(S0, h) {
    p <- ab(S0, h)
    log(rec) - log(ssb[seq_len(n)]) - log(p[1]) + log(p[2] + ssb[seq_len(n)])
  }
  lpost <- function(S0, h, sigma2) {
    L <- n * (-0.5) * log(two_pi * sigma2)
    for (r in resid(S0, h)) L <- L - (r / (2 * sigma2)) * r
    L + (log(kernel(h, prior[3], prior[4])) + log(dlnorm(S0, prior[1], sqrt(prior[2]))))
  }
  sd <- sqrt(propvar)
  chains <- vector("list", nchains)
  lines <- character(0)
  stored <- list()
  for (c in seq_len(nchains)) {
    repeat {
      S0 <- init[1] + rnorm(1, 0, 1)
      h <- init[2] + rnorm(1, 0, 0.001)
      sigma2 <- init[3] + rnorm(1, 0, 0.01)
      if (S0 > 0 && h > 0.2 && h < 1 && sigma2 > 0) break
    }
    out <- matrix(0, niter, 5)
    row <- 0
    acc <- 0
    kept <- integer(0)
    for (j in seq_len(burnin + niter * thin) - 1) {
      repeat {
        S0p <- S0 + rnorm(1, 0, sd[1])
        hp <- h + rnorm(1, 0, sd[2])
        if (S0p > 0 && hp > 0.2 && hp < 1) break
      }
      diff <- lpost(S0p, hp, sigma2) - lpost(S0, h, sigma2)
      d <- if (!is.nan(diff) && diff < 0) diff else 0
      if (log(runif(1)) < d) {
        if (j >= burnin) acc <- acc + 1
        S0 <- S0p
        h <- hp
      }
      r <- resid(S0, h)
      ss <- 0
      for (ri in r) ss <- ss + (0.5 * ri) * ri
      sigma2 <- 1 / rgamma(1, n * 0.5 + prior[5], scale = prior[6] / (ss * prior[6] + 1))
      if (j >= burnin && j %% thin == 0) {
        row <- row + 1
        out[row, ] <- c(S0, h, ab(S0, h), sigma2)
        kept <- c(kept, j)
      }
    }
    chains[[c]] <- out
    stored[[c]] <- kept
    lines <- c(lines, "quelbrin::bevholtBayes:",
               sprintf("Acceptance probability for (S0,h) = %8.6f", acc / (niter * thin)))
  }
  list(value = chains, lines = lines, stored = stored)
}

test_that("`bevholtBayes` makes the generator calls of the algorithm, in its order", {
  args <- list(rec = tigers_small$rec, ssb = tigers_small$ssb, prior = c(log(20), 1, 2, 2, 1, 1),
               init = c(20, 0.7, 0.1), niter = 3L, burnin = 2L, thin = 2L, nchains = 2L,
               propvar = c(4, 0.005), spr0 = 1)
  expect_same_run(function() do.call(bh_call, args), function() do.call(bh_reference, args))
})

test_that("`bevholtBayes` stores iterations j >= burnin with j %% thin == 0", {
  cases <- data.frame(
    burnin = c(5, 0, 4, 3, 1, 0),
    thin   = c(3, 1, 2, 1, 4, 3),
    niter  = c(2, 3, 2, 2, 2, 1)
  )
  stored <- list(c(6, 9), 0:2, c(4, 6), 3:4, c(4, 8), 0)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- sprintf("burnin %d, thin %d, niter %d", cs$burnin, cs$thin, cs$niter)
    args <- list(rec = tigers_small$rec, ssb = tigers_small$ssb, prior = c(log(20), 1, 2, 2, 1, 1),
                 init = c(20, 0.7, 0.1), niter = as.integer(cs$niter),
                 burnin = as.integer(cs$burnin), thin = as.integer(cs$thin), nchains = 1L,
                 propvar = c(9, 0.01), spr0 = 1)
    set.seed(k)
    got <- do.call(bh_call, args)
    set.seed(k)
    want <- do.call(bh_reference, args)
    expect_equal(want$stored[[1]], as.numeric(stored[[k]]), info = label)
    expect_equal(got$value, want$value, tolerance = 1e-12, info = label)
    # The printed rate divides by niter * thin, the iterations after burn-in.
    expect_identical(got$lines, want$lines, info = label)
  }
})

test_that("`bevholtBayes` edge cases of the run controls", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb

  set.seed(1)
  before <- .Random.seed
  none <- bh_call(rec, ssb, nchains = 0L)
  expect_identical(none$value, list())
  expect_identical(none$lines, character(0))
  expect_identical(.Random.seed, before)

  empty <- bh_call(rec, ssb, niter = 0L, burnin = 4L)
  expect_identical(lapply(empty$value, dim), list(c(0L, 5L), c(0L, 5L)))
  expect_match(empty$lines[2], "^Acceptance probability for \\(S0,h\\) = +-?nan$")

  still <- bh_call(rec, ssb, propvar = c(0, 0), niter = 5L)
  expect_identical(still$lines[c(2, 4)], rep("Acceptance probability for (S0,h) = 1.000000", 2))
  expect_identical(nrow(unique(still$value[[1]][, 1:4])), 1L)

  # burnin 0: row 1 is the state after iteration 0, never the start itself.
  args <- list(rec = rec, ssb = ssb, prior = c(log(20), 1, 2, 2, 1, 1), init = c(20, 0.7, 0.1),
               niter = 4L, burnin = 0L, thin = 1L, nchains = 1L, propvar = c(4, 0.005), spr0 = 1)
  set.seed(3)
  got <- do.call(bh_call, args)
  set.seed(3)
  expect_equal(got$value, do.call(bh_reference, args)$value, tolerance = 1e-12)

  # Plain doubles are accepted for the run controls when they hold whole numbers.
  set.seed(3)
  dbl <- bh_call(rec, ssb, niter = 4, burnin = 0, thin = 1, nchains = 1)
  expect_identical(dbl, got)
})

test_that("`bevholtBayes` with no data draws sigma2 from its prior", {
  args <- list(rec = numeric(0), ssb = numeric(0), prior = c(log(20), 0.5, 2, 3, 3, 0.5),
               init = c(20, 0.7, 0.1), niter = 4L, burnin = 1L, thin = 1L, nchains = 1L,
               propvar = c(4, 0.01), spr0 = 1)
  set.seed(9)
  got <- do.call(bh_call, args)
  set.seed(9)
  expect_equal(got$value, do.call(bh_reference, args)$value, tolerance = 1e-12)

  set.seed(10)
  long <- bh_call(numeric(0), numeric(0), prior = c(log(20), 0.5, 2, 3, 3, 0.5), niter = 20000L,
                  burnin = 100L, thin = 1L, nchains = 1L)$value[[1]]
  precision <- 1 / long[, 5]
  # 1/sigma2 ~ Gamma(shape 3, scale 0.5): mean 1.5, sd 0.866; iid draws.
  expect_lt(abs(mean(precision) - 1.5), 4 * 0.866 / sqrt(20000))
})

test_that("`bevholtBayes` chains are reproducible and respect the (a, b) mapping", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  set.seed(5)
  one <- bh_call(rec, ssb, niter = 50L, spr0 = 2)
  set.seed(5)
  two <- bh_call(rec, ssb, niter = 50L, spr0 = 2)
  expect_identical(one, two)
  expect_false(isTRUE(all.equal(one$value[[1]], one$value[[2]])))
  for (m in one$value) {
    S0 <- m[, 1]
    h <- m[, 2]
    expect_true(all(h > 0.2 & h < 1))
    expect_equal(m[, 3], (S0 / 2) * 4 * h / (5 * h - 1), tolerance = 1e-14)
    expect_equal(m[, 4], S0 * (1 - h) / (5 * h - 1), tolerance = 1e-14)
    expect_identical(names(attributes(m)), "dim")
  }
  expect_null(attributes(one$value)$names)
})

test_that("`uform` and `beta_trunc` at their bounds and special values", {
  uform <- function(x, lo, hi) .Call("r_uform", x, lo, hi, PACKAGE = "Quelbrin")
  beta_trunc <- function(x, p, q) .Call("r_beta_trunc", x, p, q, PACKAGE = "Quelbrin")
  cases <- list(
    list(uform(0.5, 0, 2), 0.5), list(uform(0, 0, 2), 0.5), list(uform(2, 0, 2), 0.5),
    list(uform(2.0000001, 0, 2), 1e-300), list(uform(NaN, 0, 2), 1e-300),
    list(uform(1, 2, 0), 1e-300), list(uform(1, 1, 1), Inf),
    list(beta_trunc(0.6, 1, 1), 1), list(beta_trunc(0.6, 2, 2), (0.6 - 0.2) * (1 - 0.6)),
    list(beta_trunc(0.2, 2, 2), 1e-300), list(beta_trunc(1, 2, 2), 1e-300),
    list(beta_trunc(0.2, 1, 2), 0.8), list(beta_trunc(0.2, 0.5, 2), Inf),
    list(beta_trunc(0.1, 1, 1), 1e-300), list(beta_trunc(1.1, 1, 1), 1e-300),
    list(beta_trunc(NaN, 2, 2), 1e-300), list(beta_trunc(0.5, NaN, 2), NaN)
  )
  for (k in seq_along(cases)) {
    expect_identical(cases[[k]][[1]], cases[[k]][[2]], info = paste("case", k))
  }
  expect_identical(uform(c(-1, 0, 1, 3), 0, 2), c(1e-300, 0.5, 0.5, 1e-300))
})

test_that("`bhfunc` is the Beverton-Holt log posterior", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  prior <- c(log(20), 1, 2, 3)
  S0 <- c(15, 25, 40)
  h <- c(0.5, 0.7, 0.95)
  spr0 <- 1.5
  ab <- .Call("r_bh_ab", S0, h, spr0, PACKAGE = "Quelbrin")
  got <- .Call("r_bhfunc", rec, ssb, S0, h, ab[[1]], ab[[2]], 0.2, spr0, prior,
               PACKAGE = "Quelbrin")
  want <- vapply(1:3, function(k) {
    mu <- log(ab[[1]][k] * ssb / (ab[[2]][k] + ssb))
    sum(dnorm(log(rec), mu, sqrt(0.2), log = TRUE)) + dlnorm(S0[k], prior[1], 1, log = TRUE) +
      log((h[k] - 0.2)^(prior[3] - 1) * (1 - h[k])^(prior[4] - 1))
  }, 0)
  expect_equal(got, want, tolerance = 1e-12)
  # The curve passes through R0 = S0/spr0 at S0 and h * R0 at 0.2 S0.
  a <- ab[[1]]
  b <- ab[[2]]
  expect_equal(a * S0 / (b + S0), S0 / spr0)
  expect_equal(a * 0.2 * S0 / (b + 0.2 * S0), h * S0 / spr0)
})

test_that("`bevholtBayes` rejects bad arguments with errors that name them", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  good <- list(rec, ssb, c(log(20), 1, 2, 2, 1, 1), c(20, 0.7, 0.1), 3L, 2L, 2L, 2L,
               c(4, 0.005), 1)
  bad <- list(
    list(1, "a", "`rec` must be a numeric"),
    list(1, 1:8, "`rec` must be a numeric"),
    list(1, NULL, "`rec` must be a numeric"),
    list(2, ssb[1:7], "`ssb` must hold at least 8"),
    list(3, c(1, 1, 2, 2, 1), "`prior` must hold at least 6"),
    list(4, c(20, 0.7), "`init` must hold at least 3"),
    list(5, -1L, "`niter` must be >= 0"),
    list(5, NA_integer_, "`niter` must be a whole number >= 0, not NA"),
    list(5, 2.5, "`niter` must be a whole number"),
    list(5, "3", "`niter` must be a single whole number"),
    list(5, integer(0), "`niter` must be a single whole number"),
    list(6, -2L, "`burnin` must be >= 0"),
    list(7, 0L, "`thin` must be >= 1"),
    list(8, -1L, "`nchains` must be >= 0"),
    list(5, 100000000L, "`burnin` \\+ `niter` \\* `thin` must be at most"),
    list(9, 4, "`propvar` must hold at least 2"),
    list(9, c(4, -1), "`propvar\\[2\\]`, a proposal variance, must be finite and >= 0"),
    list(9, c(NaN, 1), "`propvar\\[1\\]`"),
    list(9, c(4, Inf), "`propvar\\[2\\]`"),
    list(10, numeric(0), "`spr0` must hold at least 1")
  )
  for (case in bad) {
    args <- good
    args[case[[1]]] <- list(case[[2]])
    if (case[[1]] == 7) args[[5]] <- 3L
    if (identical(case[[2]], 100000000L)) args[[7]] <- 100L
    set.seed(11)
    before <- .Random.seed
    expect_error(do.call(.Call, c("bevholtBayes", args, PACKAGE = "Quelbrin")),
                 paste0("^bevholtBayes: ", case[[3]]), info = case[[3]])
    # Nothing was drawn: the stream is exactly where it was.
    expect_identical(.Random.seed, before, info = case[[3]])
  }
})

test_that("`bevholtBayes` ends a start it cannot draw with an error that says what to check", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  starts <- list(
    list(c(20, 5, 0.1), "init\\[2\\], the centre of the starting h, must lie inside \\(0.2, 1\\)"),
    list(c(20, 0.19, 0.1), "init\\[2\\]"),
    list(c(-50, 0.7, 0.1), "init\\[1\\], the centre of the starting S0"),
    list(c(20, 0.7, -1), "init\\[3\\], the centre of the starting sigma2")
  )
  for (s in starts) {
    set.seed(12)
    before <- .Random.seed
    expect_error(bh_call(rec, ssb, init = s[[1]]), s[[2]], info = s[[2]])
    # The draws that were made have been handed back to R.
    expect_false(identical(.Random.seed, before), info = s[[2]])
    set.seed(12)
    expect_identical(bh_call(rec, ssb), {
      set.seed(12)
      bh_call(rec, ssb)
    }, info = s[[2]])
  }
})

test_that("`bevholtBayes` fits the Exmouth Gulf tiger prawn series", {
  tg <- read_shared("tigers.csv")
  # Weakly informative priors: unfished recruitment near the largest
  # observations, steepness Beta(2, 2) on [0.2, 1], vague precision.
  prior <- c(log(30), 1, 2, 2, 0.5, 10)
  set.seed(2024)
  fit <- bh_call(tg$Recruit, tg$Spawn, prior = prior, init = c(30, 0.7, 0.2), niter = 4000L,
                 burnin = 2000L, thin = 2L, nchains = 2L, propvar = c(30, 0.02))
  draws <- do.call(rbind, fit$value)
  rates <- as.numeric(sub(".*= ", "", fit$lines[c(2, 4)]))
  expect_true(all(rates > 0.1 & rates < 0.9))
  expect_true(all(draws[, 2] > 0.2 & draws[, 2] < 1))
  # The data hardly fall off at high stock, so the posterior sits at moderate
  # to high steepness, and sigma2 is near the scatter of log recruitment about
  # the curve (the log series itself has variance 0.21).
  expect_gt(median(draws[, 2]), 0.45)
  expect_gt(median(draws[, 5]), 0.05)
  expect_lt(median(draws[, 5]), 0.4)
  # The posterior median curve runs through the middle of the data.
  curve <- median(draws[, 3]) * tg$Spawn / (median(draws[, 4]) + tg$Spawn)
  expect_lt(abs(mean(log(tg$Recruit) - log(curve))), 0.2)
  # Two chains agree on the unfished stock.
  m1 <- median(fit$value[[1]][, 1])
  m2 <- median(fit$value[[2]][, 1])
  expect_lt(abs(log(m1 / m2)), 0.25)
})
