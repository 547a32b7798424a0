# The quadratic hockey-stick sampler, its curve and log posterior, the mended
# start and the checks the entry makes.

qh_prior <- c(log(3), 1, 2, 2, log(8), 0.5, 1, 1)

qh_call <- function(rec, ssb, prior = qh_prior, init = c(1, 8, 0.5, 0.2), niter = 3L,
                    burnin = 2L, thin = 2L, nchains = 2L, propvar = c(4, 0.04),
                    entry = "qhstkBayes") {
  call_quiet(.Call(entry, rec, ssb, prior, init, niter, burnin, thin, nchains, propvar,
                   PACKAGE = "Quelbrin"))
}

qhf0 <- function(S, beta, h) .Call("r_qhf0", S, beta, h, PACKAGE = "Quelbrin")
qhsr <- function(S, beta, alpha, h) .Call("r_qhsr", S, beta, alpha, h, PACKAGE = "Quelbrin")

# A plain-R restatement of the sampler: the same formulas in the same order,
# the same generator calls, and the start drawn again as a whole until beta
# and sigma2 are positive. With exact = TRUE the decision gains
# log Z(x) - log Z(x'), Z being the mass of the proposal inside the support.
# It also returns each chain's starting (beta, h).
qh_reference <- function(rec, ssb, prior, init, niter, burnin, thin, nchains, propvar,
                         exact = FALSE) {
  n <- length(rec)
  S <- ssb[seq_len(n)]
  lr <- log(rec)
  two_pi <- 6.283185307179586
  f0 <- function(s, beta, h) {
    L <- (1 - h) * beta
    U <- (1 + h) * beta
    res <- 1
    if (s <= L) res <- log(s)
    if (L < s && s < U) res <- log(s - (s - L)^2 / (4 * h * beta))
    if (s >= U) res <- log(beta)
    res
  }
  sr <- function(s, beta, alpha, h) {
    L <- (1 - h) * beta
    U <- (1 + h) * beta
    res <- 1
    if (s <= L) res <- log(s * alpha)
    if (L < s && s < U) res <- log(alpha * (s - (s - L)^2 / (4 * h * beta)))
    if (s >= U) res <- log(alpha * beta)
    res
  }
  resid <- function(beta, h, alpha) {
    vapply(seq_len(n), function(i) lr[i] - sr(S[i], beta, alpha, h), 0)
  }
  lpost <- function(beta, h, alpha, sigma2) {
    lp <- log(sigma2 * two_pi) * (-0.5 * n)
    for (r in resid(beta, h, alpha)) lp <- lp - ((1 / (2 * sigma2)) * r) * r
    lp <- lp + log(dbeta(h, prior[3], prior[4]))
    lp + log(dlnorm(beta, prior[5], sqrt(prior[6])))
  }
  sd <- sqrt(propvar[1:2])
  log_z <- function(beta, h) {
    if (!exact) return(0)
    (if (sd[1] > 0) pnorm(0, beta, sd[1], FALSE, TRUE) else 0) +
      (if (sd[2] > 0) log(pnorm(1, h, sd[2]) - pnorm(0, h, sd[2])) else 0)
  }
  chains <- vector("list", nchains)
  starts <- matrix(0, nchains, 2)
  lines <- character(0)
  for (c in seq_len(nchains)) {
    repeat {
      beta <- init[2] + rnorm(1, 0, 0.01)
      rnorm(1, 0, 0.01)
      h <- init[3] + rnorm(1, 0, 0.01)
      sigma2 <- init[4] + rnorm(1, 0, 0.01)
      if (beta > 0 && sigma2 > 0) break
    }
    starts[c, ] <- c(beta, h)
    out <- matrix(0, niter, 4)
    row <- 0
    acc <- 0
    for (j in seq_len(burnin + niter * thin) - 1) {
      T <- 0
      for (i in seq_len(n)) T <- T + (lr[i] - f0(S[i], beta, h))
      precision <- n / sigma2 + 1 / prior[2]
      V <- 1 / precision
      M <- V * (prior[1] / prior[2] + T / sigma2)
      alpha <- exp(rnorm(1, M, sqrt(V)))
      repeat {
        betap <- beta + rnorm(1, 0, sd[1])
        hp <- h + rnorm(1, 0, sd[2])
        if (betap > 0 && hp >= 0 && hp <= 1) break
      }
      diff <- lpost(betap, hp, alpha, sigma2) - lpost(beta, h, alpha, sigma2) +
        log_z(beta, h) - log_z(betap, hp)
      d <- if (!is.nan(diff) && diff < 0) diff else 0
      if (log(runif(1)) < d) {
        if (j >= burnin) acc <- acc + 1
        beta <- betap
        h <- hp
      }
      ss <- 0
      for (r in resid(beta, h, alpha)) ss <- ss + (0.5 * r) * r
      sigma2 <- 1 / rgamma(1, 0.5 * n + prior[7], scale = prior[8] / (ss * prior[8] + 1))
      if (j >= burnin && j %% thin == 0) {
        row <- row + 1
        out[row, ] <- c(alpha, h, beta, sigma2)
      }
    }
    chains[[c]] <- out
    lines <- c(lines,
               sprintf("Acceptance probability for (beta,h) = %8.6f", acc / (niter * thin)))
  }
  list(value = chains, lines = lines, starts = starts)
}

test_that("`qhstkBayes` makes the generator calls of the algorithm, in its order", {
  # The last case starts h at 1, so about half of the starts lie above the
  # support, and sigma2 at 0.005, so some starts are drawn again.
  cases <- list(
    list(entry = "qhstkBayes", exact = FALSE, init = c(1, 8, 0.5, 0.2)),
    list(entry = "qhstkBayesExact", exact = TRUE, init = c(1, 8, 0.5, 0.2)),
    list(entry = "qhstkBayes", exact = FALSE, init = c(-4, 6, 1, 0.005)),
    list(entry = "qhstkBayesExact", exact = TRUE, init = c(-4, 6, 1, 0.005))
  )
  for (cs in cases) {
    label <- paste(cs$entry, "init", paste(cs$init, collapse = " "))
    args <- list(rec = tigers_small$rec, ssb = tigers_small$ssb, prior = qh_prior,
                 init = cs$init, niter = 3L, burnin = 2L, thin = 2L, nchains = 2L,
                 propvar = c(4, 0.04))
    expect_same_run(function() do.call(qh_call, c(args, entry = cs$entry)),
                    function() do.call(qh_reference, c(args, exact = cs$exact)), label)
  }
})

test_that("`qhstkBayes` draws the start again until beta and sigma2 are positive", {
  # A start sigma2 of 0.002 with noise of sd 0.01 falls below 0 about 4 times
  # in 10. Used as drawn, it makes the first alpha NaN, and alpha, sigma2 and
  # every stored row stay NaN.
  init <- c(1, 8, 0.5, 0.002)
  seed <- 3
  set.seed(seed)
  first <- rnorm(4, 0, 0.01)
  expect_lt(init[4] + first[4], 0)  # the fixture's first attempt fails
  args <- list(rec = tigers_small$rec, ssb = tigers_small$ssb, prior = qh_prior, init = init,
               niter = 20L, burnin = 0L, thin = 1L, nchains = 1L, propvar = c(4, 0.04))
  set.seed(seed)
  got <- do.call(qh_call, args)
  expect_false(anyNA(got$value[[1]]))
  expect_true(all(got$value[[1]][, c(1, 3, 4)] > 0))
  set.seed(seed)
  expect_equal(got$value, do.call(qh_reference, args)$value, tolerance = 1e-12)

  # A negative start beta is drawn again in the same way.
  set.seed(seed)
  neg <- qh_call(tigers_small$rec, tigers_small$ssb, init = c(1, 0.005, 0.5, 0.2), niter = 5L)
  expect_false(anyNA(unlist(neg$value)))
})

test_that("`qhf0`, `qhsr` and `qhfunc` are the curve and its log posterior", {
  sgf0 <- function(S, beta) .Call("r_sgf0", S, beta, PACKAGE = "Quelbrin")
  cases <- list(
    list(qhf0(2, 2, 0.5), log(1.75)),  # the centre of the arc from 1 to 3
    list(qhf0(1, 2, 0.5), 0),          # L: the rising limb
    list(qhf0(3, 2, 0.5), log(2)),     # U: the plateau
    list(qhf0(0.5, 2, 0.5), log(0.5)),
    list(qhf0(10, 2, 0.5), log(2)),
    list(qhf0(2, 2, 0), log(2)),       # h = 0 at S = beta: two tests hold, one value
    list(qhsr(1, 2, 3, 0.5), log(3)),
    list(qhsr(3, 2, 3, 0.5), log(6)),
    list(qhf0(NaN, 2, 0.5), 1), list(qhf0(2, NaN, 0.5), 1), list(qhf0(2, 2, NaN), 1),
    list(qhsr(NaN, 2, 3, 0.5), 1), list(qhsr(2, NaN, 3, 0.5), 1), list(qhsr(2, 2, 3, NaN), 1)
  )
  for (k in seq_along(cases)) {
    expect_identical(cases[[k]][[1]], cases[[k]][[2]], info = paste("case", k))
  }
  S <- seq(0.25, 5, by = 0.25)
  # With h = 0 the arc vanishes: the segmented regression, with no division.
  expect_identical(qhf0(S, 2, 0), sgf0(S, 2))
  expect_equal(qhsr(S, 2, 3, 0.7), log(3) + qhf0(S, 2, 0.7), tolerance = 1e-14)
  # The arc meets both limbs with their value and slope.
  eps <- 1e-7
  expect_equal(exp(qhf0(1 + eps, 2, 0.5)), 1 + eps, tolerance = 1e-12)
  expect_equal(exp(qhf0(3 - eps, 2, 0.5)), 2, tolerance = 1e-12)
  expect_equal((exp(qhf0(1 + eps, 2, 0.5)) - 1) / eps, 1, tolerance = 1e-6)

  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  prior <- c(0, 0, 2, 3, log(6), 0.8)
  g <- function(s, beta, h) {
    L <- (1 - h) * beta
    U <- (1 + h) * beta
    ifelse(s <= L, s, ifelse(s >= U, beta, s - (s - L)^2 / (4 * beta * h)))
  }
  beta <- c(3, 6.5, 9)
  alpha <- c(4, 3, 2.5)
  h <- c(0.2, 0.6, 0.95)
  got <- .Call("r_qhfunc", rec, ssb, prior, beta, alpha, h, 0.3, PACKAGE = "Quelbrin")
  want <- vapply(1:3, function(k) {
    sum(dnorm(log(rec), log(alpha[k] * g(ssb, beta[k], h[k])), sqrt(0.3), log = TRUE)) +
      dbeta(h[k], 2, 3, log = TRUE) + dlnorm(beta[k], log(6), sqrt(0.8), log = TRUE)
  }, 0)
  expect_equal(got, want, tolerance = 1e-12)
  # The priors are densities, logged: -Inf outside [0, 1], +Inf where a
  # shape below 1 makes the beta density infinite.
  edge <- .Call("r_qhfunc", rec, ssb, prior, 6, 3, c(-0.01, 1.01, 0, 1), 0.3,
                PACKAGE = "Quelbrin")
  expect_identical(edge, c(-Inf, -Inf, -Inf, -Inf))
  spike <- .Call("r_qhfunc", rec, ssb, c(0, 0, 0.5, 2, log(6), 0.8), 6, 3, 0, 0.3,
                 PACKAGE = "Quelbrin")
  expect_identical(spike, Inf)
})

test_that("`qhstkBayes` edge cases of the run controls and the start", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb

  set.seed(1)
  before <- .Random.seed
  none <- qh_call(rec, ssb, nchains = 0L)
  expect_identical(none$value, list())
  expect_identical(none$lines, character(0))
  expect_identical(.Random.seed, before)

  empty <- qh_call(rec, ssb, niter = 0L, burnin = 4L)
  expect_identical(lapply(empty$value, dim), list(c(0L, 4L), c(0L, 4L)))
  expect_match(empty$lines, "^Acceptance probability for \\(beta,h\\) = +-?nan$")

  still <- qh_call(rec, ssb, propvar = c(0, 0), niter = 5L)
  expect_identical(still$lines, rep("Acceptance probability for (beta,h) = 1.000000", 2))
  expect_identical(nrow(unique(still$value[[1]][, 2:3])), 1L)

  # init[1] belongs to alpha, whose start is never read.
  set.seed(2)
  one <- qh_call(rec, ssb, niter = 20L, burnin = 0L, thin = 1L)
  set.seed(2)
  expect_identical(qh_call(rec, ssb, init = c(-50, 8, 0.5, 0.2), niter = 20L, burnin = 0L,
                           thin = 1L), one)
  expect_false(isTRUE(all.equal(one$value[[1]], one$value[[2]])))
  for (m in one$value) expect_identical(names(attributes(m)), "dim")

  # Starts at h = 1 lie above the support about half of the time; such a
  # chain accepts the first proposal inside, and every stored h is in [0, 1].
  args <- list(rec = rec, ssb = ssb, prior = qh_prior, init = c(1, 8, 1, 0.2), niter = 40L,
               burnin = 0L, thin = 1L, nchains = 6L, propvar = c(4, 0.01))
  set.seed(4)
  high <- do.call(qh_call, args)
  set.seed(4)
  want <- do.call(qh_reference, args)
  expect_true(any(want$starts[, 2] > 1))
  expect_equal(high$value, want$value, tolerance = 1e-12)
  for (k in 1:6) {
    h <- high$value[[k]][, 2]
    expect_true(all(h >= 0 & h <= 1), info = paste("chain", k))
    if (want$starts[k, 2] > 1) expect_false(h[1] == want$starts[k, 2], info = paste("chain", k))
  }
})

test_that("`qhstkBayes` with no data draws from the priors", {
  prior <- c(0.5, 0.25, 2, 3, log(6), 0.09, 3, 0.5)
  set.seed(9)
  draws <- qh_call(numeric(0), numeric(0), prior = prior, init = c(1, 6, 0.4, 0.2),
                   niter = 20000L, burnin = 100L, thin = 1L, nchains = 1L,
                   propvar = c(1, 0.04), entry = "qhstkBayesExact")$value[[1]]
  se <- 1 / sqrt(20000)
  # log(alpha) ~ N(0.5, 0.25) and 1/sigma2 ~ Gamma(shape 3, scale 0.5), iid.
  expect_lt(abs(mean(log(draws[, 1])) - 0.5), 4 * 0.5 * se)
  expect_lt(abs(var(log(draws[, 1])) - 0.25), 4 * 0.25 * sqrt(2) * se)
  expect_lt(abs(mean(1 / draws[, 4]) - 1.5), 4 * 0.866 * se)
  # h ~ Beta(2, 3) (mean 0.4, sd 0.2) and log(beta) ~ N(log 6, 0.09) through a
  # correlated chain: looser checks.
  expect_lt(abs(mean(draws[, 2]) - 0.4), 0.02)
  expect_lt(abs(sd(draws[, 2]) - 0.2), 0.02)
  expect_lt(abs(mean(log(draws[, 3])) - log(6)), 0.05)
})

test_that("`qhstkBayes` rejects bad arguments with errors that name them", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  good <- list(rec, ssb, qh_prior, c(1, 8, 0.5, 0.2), 3L, 2L, 2L, 2L, c(4, 0.04))
  bad <- list(
    list(1, "a", "`rec` must be a numeric"),
    list(1, 1:8, "`rec` must be a numeric"),
    list(2, ssb[1:7], "`ssb` must hold at least 8"),
    list(3, qh_prior[1:7], "`prior` must hold at least 8"),
    list(4, c(1, 8, 0.5), "`init` must hold at least 4"),
    list(4, list(1, 8, 0.5, 0.2), "`init` must be a numeric"),
    list(5, -1L, "`niter` must be >= 0"),
    list(5, NA_integer_, "`niter` must be a whole number >= 0, not NA"),
    list(6, -2L, "`burnin` must be >= 0"),
    list(7, 0L, "`thin` must be >= 1"),
    list(7, TRUE, "`thin` must be a single whole number"),
    list(8, -1L, "`nchains` must be >= 0"),
    list(9, 4, "`propvar` must hold at least 2"),
    list(9, c(-4, 0.04), "`propvar\\[1\\]`, a proposal variance, must be finite and >= 0"),
    list(9, c(4, NaN), "`propvar\\[2\\]`"),
    list(9, c(4, Inf), "`propvar\\[2\\]`")
  )
  for (case in bad) {
    args <- good
    args[case[[1]]] <- list(case[[2]])
    set.seed(11)
    before <- .Random.seed
    expect_error(do.call(.Call, c("qhstkBayes", args, PACKAGE = "Quelbrin")),
                 paste0("^qhstkBayes: ", case[[3]]), info = case[[3]])
    expect_identical(.Random.seed, before, info = case[[3]])
  }
})

test_that("`qhstkBayes` ends a start or a proposal it cannot draw with an error", {
  rec <- tigers_small$rec
  ssb <- tigers_small$ssb
  starts <- list(
    list(c(1, -1, 0.5, 0.2), "init\\[2\\], the centre of the starting beta, must be positive"),
    list(c(1, 8, 0.5, -1), "init\\[4\\], the centre of the starting sigma2, must be positive")
  )
  # The stream stands after the four normals of each of the 10^6 attempts.
  expect_start_cap(function(init) qh_call(rec, ssb, init = init), "qhstkBayes", starts,
                   function() rnorm(4e6))

  # h is not tested at the start. From h = 1.5 a proposal with a zero or
  # tiny step for h never reaches [0, 1]: the bounded loop ends the call.
  steps <- list(list(c(0, 0), 5), list(c(0, 1e-6), 5 + 1e6))
  for (st in steps) {
    label <- paste("propvar", paste(st[[1]], collapse = " "))
    set.seed(14)
    expect_error(qh_call(rec, ssb, init = c(1, 8, 1.5, 0.2), propvar = st[[1]]),
                 paste0("^qhstkBayes: chain 1, iteration 1: no proposal for \\(beta, h\\) ",
                        "reached the support beta > 0, 0 <= h <= 1 in 1000000 attempts .*",
                        "check that `propvar`"), info = label)
    # The four start normals, alpha's normal, and one normal per attempt for
    # h when its step is not zero (a zero step draws nothing).
    after <- .Random.seed
    set.seed(14)
    invisible(rnorm(st[[2]]))
    expect_identical(after, .Random.seed, info = label)
  }

  set.seed(13)
  ok <- qh_call(rec, ssb)
  set.seed(13)
  expect_identical(ok, qh_call(rec, ssb))
})

test_that("`qhstkBayes` fits the Exmouth Gulf tiger prawn and Pacific sardine series", {
  tg <- read_shared("tigers.csv")
  sp <- read_shared("sr_SardinesPacific.csv")
  # Vague priors on log(alpha) and the precision, a flat Beta(1, 1) on h and
  # a broad lognormal on the breakpoint, centred inside the stock range.
  fits <- list(
    list(label = "tigers", rec = as.numeric(tg$Recruit), ssb = as.numeric(tg$Spawn),
         prior = c(0, 100, 1, 1, log(8), 1, 0.01, 100), init = c(1, 8, 0.5, 0.2),
         propvar = c(4, 0.05)),
    list(label = "sardines", rec = as.numeric(sp$rec), ssb = as.numeric(sp$ssb),
         prior = c(0, 100, 1, 1, log(1000), 1, 0.01, 100), init = c(1, 1000, 0.5, 1),
         propvar = c(600^2, 0.05))
  )
  for (f in fits) {
    set.seed(2024)
    fit <- qh_call(f$rec, f$ssb, prior = f$prior, init = f$init, niter = 4000L,
                   burnin = 1000L, thin = 1L, nchains = 2L, propvar = f$propvar)
    draws <- do.call(rbind, fit$value)
    rates <- as.numeric(sub(".*= ", "", fit$lines))
    expect_true(all(rates > 0.1 & rates < 0.95), info = f$label)
    expect_true(all(draws[, 2] >= 0 & draws[, 2] <= 1), info = f$label)
    # Least squares over a (beta, h) grid, with log(alpha) profiled out: its
    # breakpoint lies well inside the posterior of beta, and sigma2 sits near
    # its scatter.
    grid <- expand.grid(beta = seq(min(f$ssb), max(f$ssb), length.out = 400),
                        h = seq(0, 1, by = 0.1))
    rss <- mapply(function(b, h) {
      m <- log(f$rec) - qhf0(f$ssb, b, h)
      sum((m - mean(m))^2)
    }, grid$beta, grid$h)
    b_ls <- grid$beta[which.min(rss)]
    q <- quantile(draws[, 3], c(0.05, 0.95))
    expect_true(b_ls > q[[1]] && b_ls < q[[2]], info = f$label)
    s2 <- median(draws[, 4]) / (min(rss) / length(f$rec))
    expect_true(s2 > 0.8 && s2 < 1.6, info = f$label)
    # The posterior median curve runs through the middle of the data, and
    # the two chains agree on the slope and the breakpoint.
    med <- apply(draws, 2, median)
    resid <- log(f$rec) - qhsr(f$ssb, med[3], med[1], med[2])
    expect_lt(abs(mean(resid)), 0.25, label = paste(f$label, "mean residual"))
    m1 <- apply(fit$value[[1]], 2, median)
    m2 <- apply(fit$value[[2]], 2, median)
    expect_lt(abs(log(m1[1] / m2[1])), 0.1, label = paste(f$label, "alpha, chain 1 vs 2"))
    expect_lt(abs(log(m1[3] / m2[3])), 0.25, label = paste(f$label, "beta, chain 1 vs 2"))
  }
})
