# The pooled independence mixture of a production fit, refitted to the
# posterior by importance sampling before the kept draws (mixture population
# Monte Carlo: Cappe, Douc, Guillin, Marin and Robert 2008).
#
# The components pooled from the chains' warm-ups (pool_mixtures()) sit
# where some chain's random walk went, with the probability that the chain's
# share gives them, not the mass that lies there. Where the posterior holds
# narrow parts that a component only brushes, an independence chain that
# reaches one stays: the spike of a fast-growing stock (r near 2.5 to 3,
# narrow in r and dep0, long in K), beside the wide cloud of slower growth;
# or the islands of a chaotic stock (r near 3), a few units of log density
# apart, each far narrower than the component fitted around it. So each
# round draws points from the mixture, weighs each by the posterior over the
# mixture's density, and moves every component's probability, centre and
# scale to the weighted share, mean and covariance of the points it is
# responsible for (one step of EM for the Kullback-Leibler divergence from
# the posterior to the mixture). A component whose weighted points are too
# few to estimate a covariance keeps its centre and scale; and a share of
# the probabilities stays with the pooled ones, so that no part that some
# warm-up found loses its component. The points come from a stream of their
# own, fixed by the seed, and the mixture is fixed before the first kept
# draw, so the chains stay exact: this only changes their proposal.
#
# In the calibration run (bench/sp-calibration.R, 1800 fits of 900 series
# with dep0 fixed and estimated) the fits that converge went from 1769 to
# 1778; of the non-crashed stocks with dep0 estimated, from 128 to 129 of
# 130, and on the 600 further series from 270 to 272 of 278 (counts move by
# two or three with the seeds). What still fails are mostly chaotic stocks
# (r near 3), whose islands are thin curved ridges that no t component
# matches, so that no independence proposal lands on them; and rare long
# stays at the thin end of a ridge. Refitting every mixture, even one that
# already fits (see kRefitEnough), gave 1780 but cost the fits of the
# published and bundled series a fifth of their effective draws per second;
# half the points per round gave 1775; adding jumps from a point of one
# component to its image in another (an exact move between like islands)
# and a second pooling after restarts gave 1777; moving the refitted
# probabilities so that the ratio of the posterior to the mixture is level
# over the warm-ups' states gave 1777 too.
#
# The target of the refit is the marginal posterior of the Metropolis block,
# which the chains' independence step approximates: sigma2 is integrated out
# of the joint log density, which in sigma2 is very nearly
#   c(theta) - A log sigma2 - b(theta) / sigma2
# (exactly so apart from the small terms of the normal prior on log q).
# Three evaluations fit (c, A, b), and the integral is then
# c + lgamma(A - 1) - (A - 1) log b.

# Points drawn per round, and rounds.
kRefitPoints <- 4000L
kRefitRounds <- 3L
# The share of the probabilities kept from the pooled mixture.
kRefitKeep <- 0.25
# The effective share of the first round's points (1 / sum of squared
# normalised weights, over their number) from which the pooled mixture is
# kept as it is. On the yellowfin and bundled series it was 0.59 to 0.80,
# and refitting such mixtures cost them 15 to 25 % of their effective draws;
# on the calibration series whose fits stuck before, 0.04 to 0.37.
kRefitEnough <- 0.5
# Least effective number of weighted points (per coordinate of the block,
# plus one) for a component's centre and scale to move.
kRefitLeast <- 10

# The log density of the multivariate t (kIndepDf = 5 degrees of freedom, as
# the chains' proposal) with centre `centre` and lower scale factor `S`, at
# the columns of `x` (dim x n).
t5_log_density <- function(x, centre, S) {
  dim <- nrow(x)
  z <- forwardsolve(S, x - centre)
  q <- colSums(z * z)
  lgamma((5 + dim) / 2) - lgamma(5 / 2) - dim / 2 * log(5 * pi) - sum(log(diag(S))) -
    (5 + dim) / 2 * log1p(q / 5)
}

# The log marginal density of the block at the columns of `x`, sigma2
# integrated out as above about `log_sigma2` (the mode's); -Inf where the
# density is not finite.
block_log_marginal <- function(def, args, x, log_sigma2) {
  u <- log_sigma2 + c(-1, 0, 1)
  s <- exp(u)
  theta <- t(x)
  lp <- vapply(s, function(si) def$adapt_lp(args, theta, rep(si, nrow(theta))), numeric(nrow(theta)))
  lp <- matrix(lp, ncol = 3L)
  # lp_k = c - A u_k - b / s_k: solved for (c, A, b) at every point at once.
  coef <- lp %*% t(solve(cbind(1, -u, -1 / s)))
  A <- coef[, 2L] - 1
  b <- coef[, 3L]
  out <- coef[, 1L] + lgamma(pmax(A, 1e-8)) - A * log(pmax(b, 1e-300))
  bad <- !is.finite(out) | !(A > 0) | !(b > 0) | rowSums(!is.finite(lp)) > 0
  # Where the fit in sigma2 fails, the best of the three points, scaled by
  # their spacing, ranks the point well enough for a proposal.
  out[bad] <- apply(lp[bad, , drop = FALSE], 1L, max) + log_sigma2
  out[!is.finite(out)] <- -Inf
  out
}

# The refit of a fit's pooled mixture, as pool_mixtures() calls it: its
# points come from the stream after the chains' (`seeds`, one per chain),
# which no chain draws from, so that the fit stays a function of the seed.
refit_of <- function(def, args, approx, seeds) {
  seed <- parallel::nextRNGStream(seeds[[length(seeds)]])
  log_sigma2 <- unname(approx$mode[[length(approx$mode)]])
  function(centre, spreads, probs, free) {
    refit_pooled(def, args, centre, spreads, probs, free, log_sigma2, seed)
  }
}

# The refitted mixture: `centre` (dim x k), `spreads` (a list of k lower
# factors) and `probs` (k probabilities) of the pooled components, of which
# the first `free` are refitted (the rest, the wide floor, keep their place
# and share). `seed` is the stream of the points.
refit_pooled <- function(def, args, centre, spreads, probs, free, log_sigma2, seed) {
  dim <- nrow(centre)
  k <- length(probs)
  kept <- probs
  with_user_stream({
    assign(".Random.seed", seed, envir = globalenv())
    for (round in seq_len(kRefitRounds)) {
      n <- kRefitPoints
      comp <- sample.int(k, n, replace = TRUE, prob = probs)
      z <- matrix(stats::rnorm(dim * n), dim) /
        rep(sqrt(stats::rchisq(n, 5) / 5), each = dim)
      x <- matrix(0, dim, n)
      for (c in unique(comp)) {
        at <- comp == c
        x[, at] <- centre[, c] + spreads[[c]] %*% z[, at, drop = FALSE]
      }
      dens <- vapply(seq_len(k), function(c) {
        log(probs[c]) + t5_log_density(x, centre[, c], spreads[[c]])
      }, numeric(n))
      dens <- matrix(dens, ncol = k)
      top <- dens[cbind(seq_len(n), max.col(dens, "first"))]
      log_q <- top + log(rowSums(exp(dens - top)))
      resp <- exp(dens - log_q)
      log_w <- block_log_marginal(def, args, x, log_sigma2) - log_q
      if (!any(is.finite(log_w))) break
      w <- exp(log_w - max(log_w))
      w <- w / sum(w)
      # A mixture that already fits is left as it is: moving it to a few
      # thousand weighted points would only add their noise.
      if (round == 1L && 1 / sum(w^2) >= kRefitEnough * n) break
      share <- as.vector(w %*% resp)
      for (c in seq_len(free)) {
        a <- w * resp[, c]
        if (!(share[c] > 0) || 1 / sum((a / share[c])^2) < kRefitLeast * (dim + 1)) next
        a <- a / share[c]
        mean <- as.vector(x %*% a)
        d <- x - mean
        factor <- lower_chol(1.5 * (d %*% (a * t(d))))
        if (is.null(factor)) next
        centre[, c] <- mean
        spreads[[c]] <- factor
      }
      free_share <- sum(kept[seq_len(free)])
      new <- share[seq_len(free)]
      new <- if (sum(new) > 0) new / sum(new) * free_share else kept[seq_len(free)]
      probs[seq_len(free)] <- (1 - kRefitKeep) * new + kRefitKeep * kept[seq_len(free)]
    }
  })
  list(centre = centre, spreads = spreads, probs = probs)
}
