# The surplus-production model: the projection `pdyn`, the (r, K) log
# posterior `funcrk`, and the sampler `spBayes` with the checks it makes.

pdyn <- function(r, K, p, dep0, catches) {
  .Call("r_pdyn", r, K, p, dep0, catches, PACKAGE = "Quelbrin")
}
funcrk <- function(q, r, K, p, dep0, sigma2, prior, catches, cfrac, index) {
  .Call("r_funcrk", q, r, K, p, dep0, sigma2, prior, catches, cfrac, index, PACKAGE = "Quelbrin")
}

sp_call <- function(catches = sp_small$catches, index = sp_small$index, init = sp_small$init,
                    prior = sp_small$prior, cfrac = 0.5, pexp = 2, dep0 = 0.9, niter = 3L,
                    burnin = 2L, thin = 2L, nchains = 2L, propvar = c(0.01, 2500),
                    entry = "spBayes") {
  call_quiet(.Call(entry, catches, index, init, prior, cfrac, pexp, dep0, niter, burnin, thin,
                   nchains, propvar, PACKAGE = "Quelbrin"))
}

# A plain-R restatement of the sampler: the same formulas in the same order and
# the same generator calls. It also returns the stored iterations and the
# number of attempts each chain's start took. With exact = TRUE the decision
# gains log Z(x) - log Z(x'), Z being the mass of the step inside r, K > 0.
sp_reference <- function(catches, index, init, prior, cfrac, pexp, dep0, niter, burnin, thin,
                         nchains, propvar, exact = FALSE) {
  n <- length(catches)
  m <- length(index)
  offset <- n - m
  two_pi <- 6.283185307179586
  project <- function(r, K) {
    B <- numeric(n)
    B[1] <- dep0
    for (t in seq_len(n - 1) + 1) {
      b <- B[t - 1]
      x <- b + r * b * (1 - b^(pexp - 1)) - catches[t - 1] / K
      B[t] <- if (!is.nan(x) && x <= 0) 0.01 else x
    }
    A <- B - cfrac * catches / K
    A[!is.nan(A) & A < 0] <- 0.01
    list(B = B, A = A)
  }
  lpost <- function(q, r, K, sigma2) {
    A <- project(r, K)$A
    if (is.nan(q) || q < 0) {
      L <- log(1e-300)
    } else {
      ss <- 0
      for (i in seq_len(m)) {
        res <- log(index[i]) - log(q * A[offset + i])
        ss <- ss + (res * res) / (2 * sigma2)
      }
      L <- -(m / 2) * log(two_pi * sigma2) - ss
    }
    L + (log(dlnorm(r, prior[3], sqrt(prior[4]))) + log(dlnorm(K, prior[5], sqrt(prior[6]))))
  }
  sd <- sqrt(propvar)
  log_z <- function(r, K) {
    z <- 0
    if (sd[1] > 0) z <- z + pnorm(0, r, sd[1], lower.tail = FALSE, log.p = TRUE)
    if (sd[2] > 0) z <- z + pnorm(0, K, sd[2], lower.tail = FALSE, log.p = TRUE)
    z
  }
  chains <- vector("list", nchains)
  lines <- character(0)
  stored <- list()
  attempts <- integer(nchains)
  for (c in seq_len(nchains)) {
    repeat {
      attempts[c] <- attempts[c] + 1L
      q <- init[1] + rnorm(1, 0, 0.01)
      r <- init[2] + rnorm(1, 0, 0.01)
      K <- init[3] + rnorm(1, 0, 0.01)
      sigma2 <- init[4] + rnorm(1, 0, 0.01)
      if (sigma2 > 0) break
    }
    out <- matrix(0, niter, n + 4)
    row <- 0
    acc <- 0
    kept <- integer(0)
    for (j in seq_len(burnin + niter * thin) - 1) {
      A <- project(r, K)$A
      s1 <- 0
      for (i in seq_len(m)) s1 <- s1 + (log(index[i]) - log(A[offset + i]))
      V <- 1 / (1 / prior[2] + m / sigma2)
      M <- V * (prior[1] / prior[2] + s1 / sigma2)
      q <- exp(rnorm(1, M, sqrt(V)))
      repeat {
        rp <- r + rnorm(1, 0, sd[1])
        Kp <- K + rnorm(1, 0, sd[2])
        if (rp > 0 && Kp > 0) break
      }
      diff <- lpost(q, rp, Kp, sigma2) - lpost(q, r, K, sigma2)
      if (exact) diff <- diff + log_z(r, K) - log_z(rp, Kp)
      d <- if (!is.nan(diff) && diff < 0) diff else 0
      if (log(runif(1)) < d) {
        if (j >= burnin) acc <- acc + 1
        r <- rp
        K <- Kp
      }
      pr <- project(r, K)
      ss <- 0
      for (i in seq_len(m)) {
        res <- log(index[i]) - log(q * pr$A[offset + i])
        ss <- ss + 0.5 * (res * res)
      }
      sigma2 <- 1 / rgamma(1, m * 0.5 + prior[7], scale = prior[8] / (ss * prior[8] + 1))
      if (j >= burnin && j %% thin == 0) {
        row <- row + 1
        out[row, ] <- c(q, r, K, sigma2, K * pr$B)
        kept <- c(kept, j)
      }
    }
    chains[[c]] <- out
    stored[[c]] <- kept
    lines <- c(lines, sprintf("(r,K) acceptance rate = %8.6f", acc / (niter * thin)))
  }
  list(value = chains, lines = lines, stored = stored, attempts = attempts)
}

# Eight years of catches on a stock of about 1000 t, with an index of the last
# six: large enough that cfrac * catch in tonnes would swamp the relative
# biomass, small enough to restate in R.
sp_small <- list(
  catches = c(60, 80, 100, 120, 110, 90, 70, 60),
  index = c(0.52, 0.45, 0.41, 0.38, 0.4, 0.44),
  init = c(0.6, 0.4, 1000, 0.05),
  prior = c(log(0.6), 1, log(0.4), 0.5, log(1000), 0.5, 2, 0.1)
)

test_that("`spBayes` makes the generator calls of the algorithm, in its order", {
  cases <- list(
    list(label = "two chains, cfrac 0.5, index of the last 6 of 8 years", args = list()),
    list(label = "no index (m = 0)", args = list(index = numeric(0), nchains = 1L)),
    list(label = "p = 1.5, cfrac 0, index of every year",
         args = list(index = c(0.66, 0.6, sp_small$index), pexp = 1.5, cfrac = 0,
                     burnin = 0L, thin = 1L, niter = 4L)),
    list(label = "exact decision", args = list(entry = "spBayesExact", propvar = c(0.09, 9e4)))
  )
  for (cs in cases) {
    args <- modifyList(list(catches = sp_small$catches, index = sp_small$index,
                            init = sp_small$init, prior = sp_small$prior, cfrac = 0.5, pexp = 2,
                            dep0 = 0.9, niter = 3L, burnin = 2L, thin = 2L, nchains = 2L,
                            propvar = c(0.01, 2500), entry = "spBayes"), cs$args)
    ref_args <- args[names(args) != "entry"]
    ref_args$exact <- args$entry == "spBayesExact"
    expect_same_run(function() do.call(sp_call, args), function() do.call(sp_reference, ref_args),
                    cs$label)
  }
})

test_that("`spBayes` draws the whole start again until sigma2 > 0", {
  # With a starting sigma2 of 0 each attempt passes with probability 1/2. Seed
  # 3 makes the first chain fail its first attempt; the start must then be
  # four fresh deviates, not a fresh sigma2 alone.
  args <- list(catches = sp_small$catches, index = sp_small$index,
               init = c(sp_small$init[1:3], 0), prior = sp_small$prior, cfrac = 0.5, pexp = 2,
               dep0 = 0.9, niter = 3L, burnin = 2L, thin = 2L, nchains = 3L,
               propvar = c(0.01, 2500))
  set.seed(3)
  got <- do.call(sp_call, args)
  set.seed(3)
  want <- do.call(sp_reference, args)
  expect_gt(max(want$attempts), 1L)
  expect_equal(got$value, want$value, tolerance = 1e-12)
  expect_identical(got$lines, want$lines)

  # A well-fitted index (sigma2 near 0.003, as for the abalone series) gave
  # all-NaN chains about half the time when the start was not tested.
  set.seed(4)
  fits <- sp_call(init = c(sp_small$init[1:3], 0.0027), niter = 20L, nchains = 12L)$value
  expect_false(anyNA(unlist(fits)))
  expect_true(all(vapply(fits, function(x) all(x[, 4] > 0), TRUE)))

  # A start that can never pass ends with an error that says what to check,
  # and hands back the draws it made.
  set.seed(5)
  before <- .Random.seed
  expect_error(sp_call(init = c(sp_small$init[1:3], -1)),
               "^spBayes: chain 1: .*init\\[4\\], the centre of the starting sigma2")
  expect_false(identical(.Random.seed, before))
  set.seed(5)
  again <- sp_call()
  set.seed(5)
  expect_identical(sp_call(), again)
})

test_that("`pdyn` projects relative biomass with its floor", {
  expect_identical(pdyn(0.4, 1000, 2, 0.8, 50), 0.8)
  expect_identical(pdyn(0.4, 1000, 2, 0.8, numeric(0)), numeric(0))
  # r = 0: B[t] = B[t-1] - C[t-1]/K. 0.5 - 50/100 is exactly 0 and becomes
  # 0.01, as does the negative 0.01 - 60/100; the last catch never enters.
  expect_identical(pdyn(0, 100, 2, 0.5, c(50, 0, 60, 1e9)), c(0.5, 0.01, 0.01, 0.01))
  expect_identical(pdyn(0, 100, 2, 0.5, c(60, 1)), c(0.5, 0.01))
  # A value that is not a number is kept, and carries on.
  expect_identical(pdyn(0.4, 100, 2, 0.5, c(NaN, 1, 1)), c(0.5, NaN, NaN))
  # dep0 is not floored.
  expect_identical(pdyn(0.4, 100, 2, -0.2, 1), -0.2)

  catches <- sp_small$catches
  K <- 1000
  forms <- list(
    list(p = 1, step = function(b, r, C) b - C / K),
    list(p = 2, step = function(b, r, C) b + r * b * (1 - b) - C / K),
    list(p = 1.7, step = function(b, r, C) b + r * b * (1 - b^0.7) - C / K)
  )
  for (f in forms) {
    want <- numeric(8)
    want[1] <- 0.9
    for (t in 2:8) {
      x <- f$step(want[t - 1], 0.4, catches[t - 1])
      want[t] <- if (x <= 0) 0.01 else x
    }
    expect_equal(pdyn(0.4, K, f$p, 0.9, catches), want, tolerance = 1e-15,
                 info = paste("p =", f$p))
  }
})

test_that("`funcrk` scores (r, K) against the index of the last m years", {
  prior <- sp_small$prior
  catches <- sp_small$catches
  index <- sp_small$index
  log_prior <- function(r, K) {
    dlnorm(r, prior[3], sqrt(prior[4]), log = TRUE) + dlnorm(K, prior[5], sqrt(prior[6]), log = TRUE)
  }

  # The available biomass takes the catch in units of K: with K = 1000 and
  # cfrac 0.5 it lies just below B, where catch in tonnes would floor it.
  got <- funcrk(0.6, 0.4, 1000, 2, 0.9, 0.05, prior, catches, 0.5, index)
  B <- pdyn(0.4, 1000, 2, 0.9, catches)
  expect_identical(got$biomass, B)
  expect_equal(got$available, B - 0.5 * catches / 1000, tolerance = 1e-15)
  A <- got$available[3:8]
  expect_equal(got$logpost,
               sum(dnorm(log(index), log(0.6 * A), sqrt(0.05), log = TRUE)) + log_prior(0.4, 1000),
               tolerance = 1e-12)
  # K = 1 and cfrac = 0 leave the unit question aside.
  expect_identical(funcrk(0.6, 0.4, 1, 2, 0.9, 0.05, prior, catches / 1000, 0, index)$available,
                   pdyn(0.4, 1, 2, 0.9, catches / 1000))

  # n = 1: B[0] = dep0 and A[0] = dep0 - cfrac * C[0] / K.
  one <- funcrk(0.6, 0.4, 1000, 2, 0.8, 0.05, prior, 50, 0.5, 0.5)
  expect_identical(one$biomass, 0.8)
  expect_identical(one$available, 0.8 - 0.5 * 50 / 1000)
  expect_equal(one$logpost, dnorm(log(0.5), log(0.6 * 0.775), sqrt(0.05), log = TRUE) +
                 log_prior(0.4, 1000), tolerance = 1e-12)

  # An available difference of exactly 0 stays 0 (only negative ones take
  # the 0.01 floor), so an index of that year has likelihood -Inf.
  zero <- funcrk(0.6, 0.4, 100, 2, 0.5, 0.05, prior, c(100, 10, 300), 0.5, c(0.5, 0.4, 0.3))
  expect_identical(zero$available[1], 0)
  expect_identical(zero$available[3], 0.01)
  expect_identical(zero$logpost, -Inf)
  later <- funcrk(0.6, 0.4, 100, 2, 0.5, 0.05, prior, c(100, 10, 300), 0.5, c(0.4, 0.3))
  expect_true(is.finite(later$logpost))

  # The special values of q, m and the support of (r, K).
  tiny <- log(1e-300)
  cases <- list(
    list("q = -0.5", funcrk(-0.5, 0.4, 1000, 2, 0.9, 0.05, prior, catches, 0.5, index)$logpost,
         tiny + log_prior(0.4, 1000)),
    list("q NaN", funcrk(NaN, 0.4, 1000, 2, 0.9, 0.05, prior, catches, 0.5, index)$logpost,
         tiny + log_prior(0.4, 1000)),
    list("q = 0", funcrk(0, 0.4, 1000, 2, 0.9, 0.05, prior, catches, 0.5, index)$logpost, -Inf),
    list("m = 0", funcrk(0.6, 0.4, 1000, 2, 0.9, 0.05, prior, catches, 0.5, numeric(0))$logpost,
         log_prior(0.4, 1000)),
    list("r = 0", funcrk(0.6, 0, 1000, 2, 0.9, 0.05, prior, catches, 0.5, index)$logpost, -Inf),
    list("K < 0", funcrk(0.6, 0.4, -5, 2, 0.9, 0.05, prior, catches, 0.5, index)$logpost, -Inf)
  )
  for (cs in cases) expect_equal(cs[[2]], cs[[3]], tolerance = 1e-14, info = cs[[1]])

  expect_error(funcrk(0.6, 0.4, 1000, 2, 0.9, 0.05, prior, catches[1:3], 0.5, index),
               "^funcrk: `index` holds 6 values but `catches` only 3")
  expect_error(funcrk(0.6, 0.4, 1000, 2, 0.9, 0.05, prior[1:5], catches, 0.5, index),
               "^funcrk: `prior`")
  expect_error(pdyn(c(0.4, 0.5), 1000, 2, 0.9, catches), "^pdyn: `r` must be a single number")
})

test_that("`spBayes` stores q, r, K, sigma2 and the biomass K * B[t] of the stored (r, K)", {
  args <- list(catches = sp_small$catches, index = sp_small$index, init = sp_small$init,
               prior = sp_small$prior, cfrac = 0.5, pexp = 2, dep0 = 0.9, niter = 3L,
               burnin = 5L, thin = 2L, nchains = 1L, propvar = c(0.01, 2500))
  set.seed(7)
  got <- do.call(sp_call, args)
  set.seed(7)
  want <- do.call(sp_reference, args)
  expect_identical(want$stored[[1]], c(6, 8, 10))
  expect_equal(got$value, want$value, tolerance = 1e-12)
  draws <- got$value[[1]]
  expect_identical(dim(draws), c(3L, 12L))
  expect_identical(names(attributes(draws)), "dim")
  for (k in 1:3) {
    r <- draws[k, 2]
    K <- draws[k, 3]
    expect_identical(draws[k, 5:12], K * pdyn(r, K, 2, 0.9, sp_small$catches), info = k)
  }

  # Tight priors and wide steps: every proposal lands where the prior density
  # underflows, so the chain keeps its starting r and K.
  set.seed(8)
  start <- sp_small$init + rnorm(4, 0, 0.01)
  set.seed(8)
  stuck <- sp_call(prior = c(log(0.6), 1, log(0.4), 1e-4, log(1000), 1e-4, 2, 0.1),
                   propvar = c(100, 1e10), niter = 10L, nchains = 1L)
  expect_identical(stuck$lines, "(r,K) acceptance rate = 0.000000")
  expect_true(all(stuck$value[[1]][, 2] == start[2]))
  expect_true(all(stuck$value[[1]][, 3] == start[3]))

  # No chains, and no stored draws.
  set.seed(9)
  before <- .Random.seed
  none <- sp_call(nchains = 0L)
  expect_identical(none$value, list())
  expect_identical(none$lines, character(0))
  expect_identical(.Random.seed, before)
  empty <- sp_call(niter = 0L)
  expect_identical(lapply(empty$value, dim), list(c(0L, 12L), c(0L, 12L)))
  expect_match(empty$lines, "^\\(r,K\\) acceptance rate = +-?nan$")
})

test_that("`spBayes` rejects bad arguments with errors that name them", {
  good <- list(sp_small$catches, sp_small$index, sp_small$init, sp_small$prior, 0.5, 2, 0.9, 3L,
               2L, 2L, 2L, c(0.01, 2500))
  bad <- list(
    list(1, numeric(0), "`catches` is empty"),
    list(1, as.integer(sp_small$catches), "`catches` must be a numeric"),
    list(2, c(sp_small$index, 1, 1, 1), "`index` holds 9 values but `catches` only 8 years"),
    list(2, "a", "`index` must be a numeric"),
    list(3, sp_small$init[1:3], "`init` must hold at least 4"),
    list(4, sp_small$prior[1:7], "`prior` must hold at least 8"),
    list(5, numeric(0), "`cfrac` must hold at least 1"),
    list(6, 2L, "`pexp` must be a numeric"),
    list(7, NULL, "`dep0` must be a numeric"),
    list(8, -1L, "`niter` must be >= 0"),
    list(9, NA_integer_, "`burnin` must be a whole number >= 0, not NA"),
    list(10, 0L, "`thin` must be >= 1"),
    list(11, 1.5, "`nchains` must be a whole number"),
    list(8, 2000000000L, "`burnin` \\+ `niter` \\* `thin` must be at most"),
    list(12, 0.01, "`propvar` must hold at least 2"),
    list(12, c(-0.01, 2500), "`propvar\\[1\\]`, a proposal variance, must be finite and >= 0"),
    list(12, c(0.01, NaN), "`propvar\\[2\\]`")
  )
  for (case in bad) {
    args <- good
    args[case[[1]]] <- list(case[[2]])
    set.seed(11)
    before <- .Random.seed
    expect_error(do.call(.Call, c("spBayes", args, PACKAGE = "Quelbrin")),
                 paste0("^spBayes: ", case[[3]]), info = case[[3]])
    expect_identical(.Random.seed, before, info = case[[3]])
  }

  # A zero step from a starting r below 0 can never reach the support; the
  # loop ends, and says where it was stuck.
  set.seed(12)
  expect_error(sp_call(init = c(0.6, -1, 1000, 0.05), propvar = c(0, 2500)),
               paste("^spBayes: chain 1, iteration 1: no proposal for \\(r, K\\) reached the",
                     "support r > 0, K > 0 in 1000000 attempts from r = -0.9"))
  set.seed(12)
  again <- sp_call()
  set.seed(12)
  expect_identical(sp_call(), again)
})

test_that("`spBayes` fits the eastern Pacific yellowfin series", {
  sc <- read_shared("schaef.csv")
  catches <- as.numeric(sc$catch)
  # Vague on q and sigma2; r and K log-normal with a factor of e of spread
  # around r = 0.5 and K = 2e6 (thousands of pounds), logistic production, an
  # unfished stock in 1934.
  prior <- c(0, 100, log(0.5), 1, log(2e6), 1, 0.001, 1000)
  fit <- function(cfrac) {
    set.seed(1957)
    sp_call(catches, sc$cpue, init = c(10, 0.5, 2e6, 0.02), prior = prior, cfrac = cfrac,
            pexp = 2, dep0 = 1, niter = 2000L, burnin = 2000L, thin = 2L, nchains = 2L,
            propvar = c(0.01, 4e10))
  }
  full <- fit(0)
  draws <- do.call(rbind, full$value)
  rates <- as.numeric(sub(".*= ", "", full$lines))
  expect_true(all(rates > 0.1 & rates < 0.7))
  r <- draws[, 2]
  K <- draws[, 3]
  # The index pins the surplus near the catches of the 1940s: MSY = rK/4 lies
  # between the 1940s catches and the 1950s ones that drove the index down,
  # even though r and K alone stay broad.
  msy <- r * K / 4
  expect_gt(median(msy), 80000)
  expect_lt(median(msy), 220000)
  expect_lt(sd(log(msy)), 0.5 * sd(log(r)))
  expect_gt(median(r), 0.1)
  expect_lt(median(r), 1.5)
  expect_gt(median(K), max(catches))
  expect_lt(median(K), 1e7)
  # The fitted index follows the data: log residuals about their posterior
  # median have a spread near sqrt(sigma2).
  B <- draws[, 5:26] / K
  fitted <- median(draws[, 1]) * apply(B, 2, median)
  expect_lt(abs(mean(log(sc$cpue / fitted))), 0.1)
  expect_lt(sd(log(sc$cpue / fitted)), 2 * sqrt(median(draws[, 4])))
  # The stock was fished down: biomass entering 1954 is below that of 1934.
  expect_lt(median(B[, 21]), 0.8)
  # Two chains agree on K.
  expect_lt(abs(log(median(full$value[[1]][, 3]) / median(full$value[[2]][, 3]))), 0.25)

  # Taking half of each year's catch before the index only shifts the scale
  # a little; in tonnes off a relative biomass it floored every A and left
  # q to absorb the scale (a median of about 850 against 11).
  half <- do.call(rbind, fit(0.5)$value)
  expect_lt(abs(log(median(half[, 1]) / median(draws[, 1]))), 0.25)
})

test_that("a missing index value drops only its own term, in funcrk and in the samplers", {
  catch <- c(20, 40, 60, 80, 90, 90, 70, 60, 50, 50, 40, 40)
  B <- production_path(0.5, 1000, 2, 1, catch)
  set.seed(4)
  index <- 2 * (B - 0.3 * catch / 1000) * exp(rnorm(12, 0, 0.1))
  prior <- c(0, 4, log(0.4), 0.5, log(900), 0.5, 1, 1)
  term <- function(t, q, s2) {
    A <- B[t] - 0.3 * catch[t] / 1000
    stats::dnorm(log(index[t]), log(q * A), sqrt(s2), log = TRUE)
  }
  lp <- function(idx) {
    .Call("r_funcrk", 1.7, 0.5, 1000, 2, 1, 0.05, prior, catch, 0.3, idx,
          PACKAGE = "Quelbrin")$logpost
  }
  full <- lp(index)
  for (miss in list(3, c(5, 9), 12, 1)) {
    want <- full - sum(vapply(miss, term, 0, q = 1.7, s2 = 0.05))
    expect_equal(lp(replace(index, miss, NA_real_)), want, tolerance = 1e-12,
                 info = paste(miss, collapse = ","))
  }
  expect_identical(lp(replace(index, 6, NaN)), lp(replace(index, 6, NA_real_)))

  # The exact sampler with a missing year targets the posterior of the
  # adaptive one (whose log target the entry test checks): their means agree
  # within Monte Carlo error.
  skip_if(Sys.getenv("QUELBRIN_SANITIZER_RUN") == "true", "statistical check")
  idx <- replace(index, c(4, 10), NA)
  set.seed(11)
  ex <- fit_sp(catch, idx, dep0 = 1, cfrac = 0.3, sampler = "exact", niter = 4000, thin = 5,
               burnin = 2000)
  set.seed(11)
  ad <- fit_sp(catch, idx, dep0 = 1, cfrac = 0.3)
  for (v in c("r", "K", "sigma2")) {
    a <- unlist(lapply(ex$draws, function(d) d[, v]))
    b <- unlist(lapply(ad$draws, function(d) d[, v]))
    se <- sqrt(var(a) / posterior::ess_mean(a) + var(b) / posterior::ess_mean(b))
    expect_lt(abs(mean(a) - mean(b)), 4 * se, label = v)
  }
  idx_err <- replace(index, 2, 0)
  expect_error(.Call("spBayes", catch, idx_err, c(1, 0.5, 1000, 0.1), prior, 0.3, 2, 1, 10L, 0L,
                     1L, 1L, c(0.01, 100), PACKAGE = "Quelbrin"),
               "^spBayes: `index\\[2\\]` must be positive and finite, or NA")
})

# The start grid over (r, K) and the available biomass of a set of draws are
# computed in one compiled call each; the interpreted loops over funcrk
# below, one point or one draw at a time, are the reference, and the
# compiled results must equal them exactly (they decide a fit's start, and
# with it its draws).
grid_by_loop <- function(catch, index, prior, p, dep0, cfrac, size = 30L) {
  z <- stats::qnorm(0.975)
  grid_of <- function(mean, var) {
    exp(seq(mean - z * sqrt(var), mean + z * sqrt(var), length.out = size))
  }
  r_grid <- grid_of(prior[["r_meanlog"]], prior[["r_varlog"]])
  K_grid <- grid_of(prior[["K_meanlog"]], prior[["K_varlog"]])
  prior <- unname(prior[1:8])
  present <- !is.na(index)
  observed <- seq.int(length(catch) - length(index) + 1L, length.out = length(index))[present]
  log_index <- log(index[present])
  best <- c(r = r_grid[1L], K = K_grid[1L], sigma2 = 0.05, lp = -Inf)
  for (r in r_grid) {
    for (K in K_grid) {
      avail <- funcrk(1, r, K, p, dep0, 1, prior, catch, cfrac, index)$available
      resid <- log_index - log(avail[observed])
      log_q <- mean(resid)
      sigma2 <- max(mean((resid - log_q)^2), 1e-6)
      lp <- funcrk(exp(log_q), r, K, p, dep0, sigma2, prior, catch, cfrac, index)$logpost
      if (is.finite(lp) && lp > best[["lp"]]) best <- c(r = r, K = K, sigma2 = sigma2, lp = lp)
    }
  }
  best
}

production_start_cases <- function() {
  gappy <- sim_production$index[9:40]
  gappy[c(3, 10, 11, 25)] <- NA
  list(
    "bundled series" = list(catch = sim_production$catch, index = sim_production$index, p = 2,
                            dep0 = 1, cfrac = 0),
    "short index with gaps, p 1.5, cfrac 0.5" = list(catch = sim_production$catch,
                                                     index = gappy, p = 1.5, dep0 = 0.7,
                                                     cfrac = 0.5),
    "heavy catches that crash many grid points" = list(catch = 4 * sim_production$catch,
                                                       index = sim_production$index, p = 2,
                                                       dep0 = 1, cfrac = 0.2)
  )
}

test_that("the compiled start grid finds the point that a loop over funcrk finds", {
  def <- Quelbrin:::model_def("sp")
  for (case in names(cases <- production_start_cases())) {
    d <- cases[[case]]
    prior <- def$prior(list(catch = d$catch, index = d$index, p = d$p, dep0 = d$dep0))
    want <- grid_by_loop(d$catch, d$index, prior, d$p, d$dep0, d$cfrac)
    got <- Quelbrin:::sp_grid_start(d$catch, d$index, prior, d$p, d$dep0, d$cfrac)
    expect_identical(got, want, info = case)
    expect_true(is.finite(got[["lp"]]), info = case)
  }
})

test_that("the available biomass of a set of draws is funcrk's for each draw", {
  for (dep0 in list(1, NULL)) {
    set.seed(5)
    fit <- suppressWarnings(fit_sp(catch, index, data = sim_production, dep0 = dep0,
                                   cfrac = 0.3, niter = 50, burnin = 50, nchains = 2))
    draws <- do.call(rbind, fit$draws)
    index <- fit$data$index[seq.int(fit$n - fit$m + 1L, fit$n)]
    d0 <- if (is.null(dep0)) draws[, "dep0"] else rep(dep0, nrow(draws))
    want <- t(vapply(seq_len(nrow(draws)), function(i) {
      funcrk(draws[i, "q"], draws[i, "r"], draws[i, "K"], fit$p, d0[[i]], draws[i, "sigma2"],
             unname(fit$prior), fit$data$catch, fit$cfrac, index)$available
    }, numeric(fit$n)))
    info <- if (is.null(dep0)) "dep0 estimated" else "dep0 fixed"
    expect_identical(Quelbrin:::sp_available(fit, draws), want, info = info)
    expect_identical(dim(Quelbrin:::sp_available(fit, draws[0, , drop = FALSE])),
                     c(0L, fit$n), info = info)
  }
})
