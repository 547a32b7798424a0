# Grid posteriors of the curves with a linear part on the log scale,
#
#   y_t(theta) = log R_t - log g(S_t; theta) = w_t'c + e_t,
#
# c the curve's location and the covariates' effects with independent
# normal priors N(m, diag(v)), and e either N(0, I / tau) or a stationary
# AR(1) with Cov(e) = R(rho) / tau, R_st = rho^|s - t| / (1 - rho^2).
#
# c is integrated out through the dense covariance, not through a transform
# of the rows: with R = C C' (its Cholesky factor, one per rho node), the
# whitened r~ = C^-1 (y - W m) and W~ = C^-1 W are N(0, I/tau + W~ V W~'),
# whose density follows from the q x q matrix P = V^-1 + tau W~'W~:
#   log p = -(n/2) log(2 pi / tau) - (1/2) log det R - (1/2) log det(V P)
#           - (tau |r~|^2 - tau^2 b' P^-1 b) / 2,   b = W~' r~.
# The posterior of c given a node is N(m + P^-1 tau b, P^-1), so its
# marginal moments are mixtures over the nodes. theta has one component;
# rho, when present, an axis in atanh(rho) (rho_axis()), which resolves the
# posterior near rho = 1, where the location is barely identified; tau a
# log axis.
grid_linear <- function(y_of, theta_axis, log_prior_theta, W, m, v, gamma, log_tau,
                        rho_axis = NULL, rho_shapes = c(1, 1), probs = c(0.025, 0.975)) {
  n <- nrow(W)
  q <- ncol(W)
  rho_nodes <- if (is.null(rho_axis)) 0 else rho_axis$x
  n_theta <- length(theta_axis$x)
  n_rho <- length(rho_nodes)
  n_tau <- length(log_tau)
  tau <- exp(log_tau)
  lw <- array(-Inf, c(n_theta, n_rho, n_tau))
  cm1 <- cm2 <- array(0, c(n_theta, n_rho, n_tau, q))
  Y <- y_of(theta_axis$x)
  lp_theta <- log_prior_theta(theta_axis$x) + theta_axis$log_jac + log(theta_axis$w)
  log_tau_prior <- stats::dgamma(tau, shape = gamma[1], scale = gamma[2], log = TRUE) + log_tau
  # With D = diag(1/v) and D^-1/2 W~'W~ D^-1/2 = U diag(lambda) U', P is
  # D^1/2 U diag(1 + tau lambda) U' D^1/2 at every tau, so each node's terms
  # are sums over the q eigenvalues, for all the tau nodes at once.
  for (k in seq_len(n_rho)) {
    rho <- rho_nodes[k]
    R <- if (is.null(rho_axis)) diag(n) else stats::toeplitz(rho^(0:(n - 1))) / (1 - rho^2)
    C <- t(chol(R))
    half_logdet_R <- sum(log(diag(C)))
    Wt <- forwardsolve(C, W)
    eig <- eigen(crossprod(Wt) * sqrt(outer(v, v)), symmetric = TRUE)
    lambda <- pmax(eig$values, 0)
    G <- sqrt(v) * eig$vectors  # D^-1/2 U
    den <- 1 + outer(tau, lambda)  # n_tau x q
    logdet_VP <- rowSums(log(den))
    lp_rho <- if (is.null(rho_axis)) 0 else
      stats::dbeta((rho + 1) / 2, rho_shapes[1], rho_shapes[2], log = TRUE) +
        rho_axis$log_jac[k] + log(rho_axis$w[k])
    for (i in seq_len(n_theta)) {
      if (!is.finite(lp_theta[i])) next
      rt <- forwardsolve(C, Y[, i] - as.vector(W %*% m))
      bt <- as.vector(crossprod(G, crossprod(Wt, rt)))  # U' D^-1/2 b
      quad <- tau * sum(rt^2) - tau^2 * as.vector((1 / den) %*% (bt^2))
      lw[i, k, ] <- lp_theta[i] + lp_rho + log_tau_prior + (n / 2) * log(tau / (2 * pi)) -
        half_logdet_R - 0.5 * logdet_VP - quad / 2
      mu <- matrix(m, n_tau, q, byrow = TRUE) + tau * ((1 / den) * rep(bt, each = n_tau)) %*% t(G)
      cm1[i, k, , ] <- mu
      cm2[i, k, , ] <- (1 / den) %*% t(G^2) + mu^2
    }
  }
  w <- exp(lw - max(lw))
  edge_ok <- function(p, bounded, what) {
    lim <- 1e-7 * max(p)
    if ((!bounded[1] && p[1] > lim) || (!bounded[2] && p[length(p)] > lim)) {
      stop("grid_linear: the ", what, " grid does not cover the posterior")
    }
  }
  out <- list()
  p_theta <- apply(w, 1, sum) / theta_axis$w
  edge_ok(p_theta, theta_axis$bounded, "theta")
  out$theta <- axis_summary(theta_axis$u, p_theta, if (theta_axis$log_scale) exp else identity,
                            probs)
  if (!is.null(rho_axis)) {
    p_rho <- apply(w, 2, sum) / rho_axis$w
    edge_ok(p_rho, rho_axis$bounded, "rho")
    out$rho <- axis_summary(rho_axis$u, p_rho, tanh, probs)
  }
  p_tau <- apply(w, 3, sum)
  edge_ok(p_tau, c(FALSE, FALSE), "log tau")
  out$sigma2 <- axis_summary(log_tau, p_tau, function(u) exp(-u), probs, decreasing = TRUE)
  wn <- w / sum(w)
  out$coef <- lapply(seq_len(q), function(l) {
    e1 <- sum(as.vector(wn) * as.vector(cm1[, , , l]))
    c(mean = e1, sd = sqrt(sum(as.vector(wn) * as.vector(cm2[, , , l])) - e1^2))
  })
  out
}

# An axis over mean +- k sd of draws x, on the log scale or not, cut at the
# support (lo, hi) where it reaches it (that end is then a bound).
axis_from_draws <- function(x, n, log_scale = FALSE, lo = -Inf, hi = Inf, k = 7) {
  u <- if (log_scale) log(x) else x
  a <- mean(u) - k * stats::sd(u)
  b <- mean(u) + k * stats::sd(u)
  ulo <- if (log_scale) log(max(lo, 0)) else lo
  uhi <- if (log_scale) log(hi) else hi
  bounded <- c(a <= ulo, b >= uhi)
  eps <- 1e-6 * (b - a)
  grid_axis(max(a, ulo + eps), min(b, uhi - eps), n, log_scale, bounded)
}

# An axis in u = atanh(rho) over (-9.5, 9.5): rho within 1e-8 of either
# bound, where the density in u falls as (1 - rho^2) and has died out.
rho_axis <- function(n = 161) {
  ax <- grid_axis(-9.5, 9.5, n)
  ax$x <- tanh(ax$u)
  ax$log_jac <- log1p(-ax$x^2)
  ax
}
