# The five samplers written in plain R, as a user without the package would
# write them: vectorised over the observations, every value evaluated afresh
# in the order the algorithm states (both log posteriors, then the residual
# pass for the error variance), and the same generator calls in the same
# order. Only the benchmark uses them; they return one chain's draw matrix.
# (R's sum() adds in long double, so the draws agree with the package's in
# distribution, not bit for bit.)

two_pi <- 6.283185307179586

plain_bevholt <- function(rec, ssb, prior, init, niter, burnin, thin, propvar, spr0) {
  n <- length(rec)
  ab <- function(S0, h) c((S0 / spr0 * (4 * h)) / (5 * h - 1), ((1 - h) * S0) / (5 * h - 1))
  resid <- function(a, b) log(rec) - log(ssb) - log(a) + log(b + ssb)
  btrunc <- function(h) {
    v <- (h - 0.2)^(prior[3] - 1) * (1 - h)^(prior[4] - 1)
    if (v != 0 && h >= 0.2 && h <= 1) v else 1e-300
  }
  lpost <- function(S0, h, a, b, s2) {
    r <- resid(a, b)
    n * (-0.5) * log(two_pi * s2) - sum(r^2 / (2 * s2)) +
      (log(btrunc(h)) + log(dlnorm(S0, prior[1], sqrt(prior[2]))))
  }
  repeat {
    S0 <- init[1] + rnorm(1, 0, 1); h <- init[2] + rnorm(1, 0, 0.001)
    s2 <- init[3] + rnorm(1, 0, 0.01)
    if (S0 > 0 && h > 0.2 && h < 1 && s2 > 0) break
  }
  sd <- sqrt(propvar)
  out <- matrix(0, niter, 5); row <- 0L
  for (j in 0:(burnin + niter * thin - 1)) {
    repeat {
      S0p <- S0 + rnorm(1, 0, sd[1]); hp <- h + rnorm(1, 0, sd[2])
      if (S0p > 0 && hp > 0.2 && hp < 1) break
    }
    cur <- ab(S0, h); prop <- ab(S0p, hp)
    d <- lpost(S0p, hp, prop[1], prop[2], s2) - lpost(S0, h, cur[1], cur[2], s2)
    if (is.nan(d) || d > 0) d <- 0
    if (log(runif(1)) < d) { S0 <- S0p; h <- hp }
    cur <- ab(S0, h)
    ss <- sum(0.5 * resid(cur[1], cur[2])^2)
    s2 <- 1 / rgamma(1, n * 0.5 + prior[5], scale = prior[6] / (ss * prior[6] + 1))
    if (j >= burnin && j %% thin == 0) { row <- row + 1L; out[row, ] <- c(S0, h, cur, s2) }
  }
  out
}

plain_qhstk <- function(rec, ssb, prior, init, niter, burnin, thin, propvar) {
  n <- length(rec)
  g <- function(beta, h) {  # the curve without its slope
    L <- (1 - h) * beta; U <- (1 + h) * beta
    ifelse(ssb <= L, ssb, ifelse(ssb >= U, beta, ssb - (ssb - L)^2 / (4 * h * beta)))
  }
  resid <- function(beta, alpha, h) log(rec) - log(alpha * g(beta, h))
  lpost <- function(beta, alpha, h, s2) {
    r <- resid(beta, alpha, h)
    log(s2 * two_pi) * (-0.5 * n) - sum(r^2 / (2 * s2)) +
      log(dbeta(h, prior[3], prior[4])) + log(dlnorm(beta, prior[5], sqrt(prior[6])))
  }
  repeat {
    beta <- init[2] + rnorm(1, 0, 0.01); rnorm(1, 0, 0.01)
    h <- init[3] + rnorm(1, 0, 0.01); s2 <- init[4] + rnorm(1, 0, 0.01)
    if (beta > 0 && s2 > 0) break
  }
  sd <- sqrt(propvar)
  out <- matrix(0, niter, 4); row <- 0L
  for (j in 0:(burnin + niter * thin - 1)) {
    T <- sum(log(rec) - log(g(beta, h)))
    V <- 1 / (n / s2 + 1 / prior[2])
    alpha <- exp(rnorm(1, V * (prior[1] / prior[2] + T / s2), sqrt(V)))
    repeat {
      bp <- beta + rnorm(1, 0, sd[1]); hp <- h + rnorm(1, 0, sd[2])
      if (bp > 0 && hp >= 0 && hp <= 1) break
    }
    d <- lpost(bp, alpha, hp, s2) - lpost(beta, alpha, h, s2)
    if (is.nan(d) || d > 0) d <- 0
    if (log(runif(1)) < d) { beta <- bp; h <- hp }
    ss <- sum(0.5 * resid(beta, alpha, h)^2)
    s2 <- 1 / rgamma(1, 0.5 * n + prior[7], scale = prior[8] / (ss * prior[8] + 1))
    if (j >= burnin && j %% thin == 0) { row <- row + 1L; out[row, ] <- c(alpha, h, beta, s2) }
  }
  out
}

plain_ricker <- function(rec, ssb, prior, init, niter, burnin, thin, propvar) {
  n <- length(rec)
  resid <- function(a, beta) (log(rec) - log(ssb) - a) + beta * ssb
  lpost <- function(a, beta, s2) {
    r <- resid(a, beta)
    (-0.5 * n) * log(s2 * two_pi) - sum(r^2 / (2 * s2)) + log(dunif(beta, prior[3], prior[4]))
  }
  repeat {
    rnorm(1, 0, 0.01); beta <- init[2] + runif(1, 0, 0.5); s2 <- init[3] + rnorm(1, 0, 0.01)
    if (beta > 0 && s2 > 0) break
  }
  sd <- sqrt(propvar)
  out <- matrix(0, niter, 3); row <- 0L
  for (j in 0:(burnin + niter * thin - 1)) {
    S1 <- sum(log(rec) - log(ssb) + beta * ssb)
    prec <- 1 / prior[2] + n / s2
    a <- rnorm(1, (prior[1] / prior[2] + S1 / s2) / prec, sqrt(1 / prec))
    repeat { bp <- beta + rnorm(1, 0, sd); if (bp > 0) break }
    d <- lpost(a, bp, s2) - lpost(a, beta, s2)
    if (is.nan(d) || d > 0) d <- 0
    if (log(runif(1)) < d) beta <- bp
    ss <- sum(0.5 * resid(a, beta)^2)
    s2 <- 1 / rgamma(1, 0.5 * n + prior[5], scale = prior[6] / (ss * prior[6] + 1))
    if (j >= burnin && j %% thin == 0) { row <- row + 1L; out[row, ] <- c(exp(a), beta, s2) }
  }
  out
}

plain_segreg <- function(rec, ssb, prior, init, niter, burnin, thin, propvar) {
  n <- length(rec)
  resid <- function(beta, alpha) log(rec) - log(alpha * pmin(ssb, beta))
  lpost <- function(beta, alpha, s2) {
    r <- resid(beta, alpha)
    log(s2 * two_pi) * (-0.5 * n) - sum(r^2 / (2 * s2)) +
      dlnorm(beta, prior[3], sqrt(prior[4]), log = TRUE)
  }
  repeat {
    beta <- init[2] + rnorm(1, 0, 0.01); rnorm(1, 0, 0.01); s2 <- init[3] + rnorm(1, 0, 0.01)
    if (beta > 0 && s2 > 0) break
  }
  sd <- sqrt(propvar)
  out <- matrix(0, niter, 3); row <- 0L
  for (j in 0:(burnin + niter * thin - 1)) {
    T <- sum(log(rec) - log(pmin(ssb, beta)))
    V <- 1 / (n / s2 + 1 / prior[2])
    alpha <- exp(rnorm(1, V * (prior[1] / prior[2] + T / s2), sqrt(V)))
    repeat { bp <- beta + rnorm(1, 0, sd); if (bp > 0) break }
    d <- lpost(bp, alpha, s2) - lpost(beta, alpha, s2)
    if (is.nan(d) || d > 0) d <- 0
    if (log(runif(1)) < d) beta <- bp
    ss <- sum(0.5 * resid(beta, alpha)^2)
    s2 <- 1 / rgamma(1, 0.5 * n + prior[5], scale = prior[6] / (ss * prior[6] + 1))
    if (j >= burnin && j %% thin == 0) { row <- row + 1L; out[row, ] <- c(alpha, beta, s2) }
  }
  out
}

plain_surplus <- function(catches, index, init, prior, cfrac, pexp, dep0, niter, burnin, thin,
                          propvar) {
  n <- length(catches); m <- length(index); years <- (n - m) + seq_len(m)
  project <- function(r, K) {  # the recursion is sequential: a loop over years
    B <- numeric(n); B[1] <- dep0
    for (t in seq_len(n - 1)) {
      x <- B[t] + r * B[t] * (1 - B[t]^(pexp - 1)) - catches[t] / K
      B[t + 1] <- if (x <= 0) 0.01 else x
    }
    A <- B - cfrac * catches / K
    list(B = B, A = ifelse(A < 0, 0.01, A))
  }
  lpost <- function(q, r, K, s2) {
    A <- project(r, K)$A[years]
    L <- if (q < 0) log(1e-300) else
      -(m / 2) * log(two_pi * s2) - sum((log(index) - log(q * A))^2 / (2 * s2))
    L + (log(dlnorm(r, prior[3], sqrt(prior[4]))) + log(dlnorm(K, prior[5], sqrt(prior[6]))))
  }
  q <- init[1] + rnorm(1, 0, 0.01); r <- init[2] + rnorm(1, 0, 0.01)
  K <- init[3] + rnorm(1, 0, 0.01); s2 <- init[4] + rnorm(1, 0, 0.01)
  sd <- sqrt(propvar)
  out <- matrix(0, niter, n + 4); row <- 0L
  for (j in 0:(burnin + niter * thin - 1)) {
    A <- project(r, K)$A[years]
    V <- 1 / (1 / prior[2] + m / s2)
    q <- exp(rnorm(1, V * (prior[1] / prior[2] + sum(log(index) - log(A)) / s2), sqrt(V)))
    repeat {
      rp <- r + rnorm(1, 0, sd[1]); Kp <- K + rnorm(1, 0, sd[2])
      if (rp > 0 && Kp > 0) break
    }
    d <- lpost(q, rp, Kp, s2) - lpost(q, r, K, s2)
    if (is.nan(d) || d > 0) d <- 0
    if (log(runif(1)) < d) { r <- rp; K <- Kp }
    P <- project(r, K)
    ss <- sum(0.5 * (log(index) - log(q * P$A[years]))^2)
    s2 <- 1 / rgamma(1, m * 0.5 + prior[7], scale = prior[8] / (ss * prior[8] + 1))
    if (j >= burnin && j %% thin == 0) { row <- row + 1L; out[row, ] <- c(q, r, K, s2, K * P$B) }
  }
  out
}
