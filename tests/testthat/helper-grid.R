# Posterior summaries by numerical integration on a grid, against which the
# samplers' draws are compared.
#
# Every model here has the same structure: Metropolis parameters theta (one
# or two), log residuals e_i = y_i(theta) - l, i = 1 .. m, normal with
# precision tau, and optionally a location l (log alpha or log q) with a
# normal prior N(l_mean, l_var) that the sampler draws by Gibbs. tau has a
# gamma prior with shape g_shape and scale g_scale.
#
# l is integrated out in closed form. With d_i = y_i - l_mean, S = sum d_i^2,
# E = sum d_i, the d_i are jointly normal with covariance I/tau + l_var 11',
# whose determinant is tau^-m (1 + tau l_var m) and whose quadratic form is
# tau S - tau^2 l_var E^2 / (1 + tau l_var m). tau is then integrated on a
# uniform grid in log(tau), and theta on a grid in the coordinates u of
# grid_axis() (the trapezoid rule in every direction). Without a location
# the quadratic form is tau S and the determinant tau^-m.

# One grid direction: nodes u on [lo, hi], the parameter x(u) (x = u, or
# x = exp(u) for a positive parameter with a long right tail), the log
# Jacobian log dx/du, and trapezoid weights. `bounded` marks an end that is
# a support bound, where the density need not vanish.
grid_axis <- function(lo, hi, n, log_scale = FALSE, bounded = c(FALSE, FALSE)) {
  u <- seq(lo, hi, length.out = n)
  w <- rep(u[2] - u[1], n)
  w[c(1, n)] <- w[c(1, n)] / 2
  list(u = u, x = if (log_scale) exp(u) else u, log_jac = if (log_scale) u else 0 * u,
       w = w, log_scale = log_scale, bounded = bounded)
}

# Mean, sd and quantiles of x(u) for a density p on the nodes u of an axis:
# the moments by the trapezoid rule, the quantiles from a spline through the
# nodes, taken linear within each cell of a finer grid (so the distribution
# function is quadratic there and is inverted exactly). `decreasing` is for
# x(u) = exp(-u).
axis_summary <- function(u, p, x_of_u, probs, decreasing = FALSE) {
  trapezoid <- function(u) {
    w <- rep(u[2] - u[1], length(u))
    w[c(1, length(u))] <- w[1] / 2
    w
  }
  w <- trapezoid(u)
  p <- p / sum(w * p)
  x <- x_of_u(u)
  mean_x <- sum(w * p * x)
  sd_x <- sqrt(sum(w * p * (x - mean_x)^2))
  # The trapezoid rule is very accurate for the moments of a smooth density
  # that dies out at the ends, but it puts an error of about h^2 p' / 12 into
  # the distribution function: 3e-4 sd on a normal quantile at 400 nodes over
  # 16 sd. A cubic spline through the nodes, ten points per cell, takes that
  # below 1e-5.
  fine <- seq(u[1], u[length(u)], length.out = 10 * (length(u) - 1) + 1)
  p <- pmax(stats::splinefun(u, p, method = "fmm")(fine), 0)
  u <- fine
  h <- u[2] - u[1]
  p <- p / sum(trapezoid(u) * p)
  cell <- h * (p[-length(p)] + p[-1]) / 2
  cdf <- c(0, cumsum(cell))
  # In cell j the mass up to u_j + t h is h (p_j t + (p_j+1 - p_j) t^2 / 2).
  inv <- function(prob) {
    j <- min(max(which(cdf <= prob)), length(u) - 1)
    a <- h * (p[j + 1] - p[j]) / 2
    b <- h * p[j]
    target <- prob - cdf[j]
    x_of_u(u[j] + h * 2 * target / (b + sqrt(b * b + 4 * a * target)))
  }
  q <- vapply(if (decreasing) 1 - probs else probs, inv, 0)
  c(mean = mean_x, sd = sd_x, stats::setNames(q, paste0("q", probs)))
}

# Grid posterior of a model.
#   axes       list of one or two grid_axis() for theta
#   log_prior  function(x1, x2) of parameter vectors: the log prior of theta
#              (density in x, up to a constant; -Inf outside the support)
#   y_of       function(x1, x2): the m x G matrix of y_i(theta)
#   location   NULL, or c(mean, var) of the normal prior of l
#   gamma      c(shape, scale) of the gamma prior of tau
#   log_tau    the uniform grid of log(tau)
# Returns summaries (mean, sd, 2.5 % and 97.5 % quantiles) of each theta
# component, of sigma2 = 1/tau and, with a location, of exp(l).
grid_posterior <- function(axes, log_prior, y_of, location = NULL, gamma, log_tau,
                           probs = c(0.025, 0.975), names = NULL) {
  two_d <- length(axes) == 2
  if (two_d) {
    nodes <- expand.grid(i = seq_along(axes[[1]]$u), j = seq_along(axes[[2]]$u))
    x1 <- axes[[1]]$x[nodes$i]
    x2 <- axes[[2]]$x[nodes$j]
    log_base <- axes[[1]]$log_jac[nodes$i] + axes[[2]]$log_jac[nodes$j] +
      log(axes[[1]]$w[nodes$i]) + log(axes[[2]]$w[nodes$j])
  } else {
    x1 <- axes[[1]]$x
    x2 <- NULL
    log_base <- axes[[1]]$log_jac + log(axes[[1]]$w)
  }
  log_base <- log_base + log_prior(x1, x2)
  y <- y_of(x1, x2)
  m <- nrow(y)
  keep <- is.finite(log_base) & apply(is.finite(y), 2, all)
  if (m == 0) stop("grid_posterior: the grid is for a model with data")
  if (is.null(location)) {
    S <- colSums(y^2)
  } else {
    d <- y - location[1]
    S <- colSums(d^2)
    E <- colSums(d)
    sum_y <- colSums(y)
  }
  # log of the integrand at every (theta, tau) node, one tau at a time, with
  # running log-sum-exp over tau (per theta) and over theta (per tau).
  n_tau <- length(log_tau)
  acc_theta <- rep(-Inf, length(x1))
  log_tau_mass <- numeric(n_tau)
  node_lw <- function(k) {
    tau <- exp(log_tau[k])
    lw <- log_base + stats::dgamma(tau, shape = gamma[1], scale = gamma[2], log = TRUE) +
      log_tau[k] + (m / 2) * log(tau)
    if (is.null(location)) {
      lw - tau * S / 2
    } else {
      v <- location[2]
      lw - 0.5 * log1p(tau * v * m) - (tau * S - tau^2 * v * E^2 / (1 + tau * v * m)) / 2
    }
  }
  for (k in seq_len(n_tau)) {
    lw <- node_lw(k)
    lw[!keep] <- -Inf
    top <- pmax(acc_theta, lw)
    acc_theta <- ifelse(is.finite(top), top + log(exp(acc_theta - top) + exp(lw - top)), -Inf)
    mx <- max(lw)
    log_tau_mass[k] <- mx + log(sum(exp(lw - mx)))
  }
  total <- max(acc_theta)
  w_theta <- exp(acc_theta - total)
  # The density must have died out at every end that is not a support bound
  # and at both ends of the tau grid, or the grid misses mass.
  edge_ok <- function(p, bounded, what) {
    lim <- 1e-7 * max(p)
    if (!bounded[1] && p[1] > lim) stop("grid_posterior: lower end of the ", what, " grid too high")
    if (!bounded[2] && p[length(p)] > lim)
      stop("grid_posterior: upper end of the ", what, " grid too high")
  }
  out <- list()
  for (a in seq_along(axes)) {
    ax <- axes[[a]]
    idx <- if (!two_d) seq_along(x1) else if (a == 1) nodes$i else nodes$j
    # w_theta carries the trapezoid weights and Jacobians of both axes; the
    # density in u of this axis divides its own weight out again.
    p <- as.vector(tapply(w_theta, idx, sum)) / ax$w
    edge_ok(p, ax$bounded, names[a])
    x_of_u <- if (ax$log_scale) exp else identity
    out[[names[a]]] <- axis_summary(ax$u, p, x_of_u, probs)
  }
  p_tau <- exp(log_tau_mass - max(log_tau_mass))
  edge_ok(p_tau, c(FALSE, FALSE), "log tau")
  out$sigma2 <- axis_summary(log_tau, p_tau, function(u) exp(-u), probs, decreasing = TRUE)
  if (!is.null(location)) out$scale <- location_summary(
    x1, keep, log_tau, node_lw, location, sum_y, m, total, probs)
  out
}

# exp(l) for the location l: given theta and tau, l is normal with precision
# P = 1/l_var + m tau and mean (l_mean/l_var + tau sum y_i)/P, so its
# posterior is a mixture of normals over the nodes. Nodes below 1e-12 of the
# largest weight are dropped (they hold far less than 1e-6 of the mass).
location_summary <- function(x1, keep, log_tau, node_lw, location, sum_y, m, total, probs) {
  W <- M <- P <- list()
  for (k in seq_along(log_tau)) {
    lw <- node_lw(k)
    lw[!keep] <- -Inf
    sel <- lw - total > log(1e-12)
    tau <- exp(log_tau[k])
    prec <- 1 / location[2] + m * tau
    W[[k]] <- exp(lw[sel] - total)
    M[[k]] <- (location[1] / location[2] + tau * sum_y[sel]) / prec
    P[[k]] <- rep(prec, sum(sel))
  }
  W <- unlist(W)
  M <- unlist(M)
  P <- unlist(P)
  W <- W / sum(W)
  e1 <- sum(W * exp(M + 0.5 / P))
  e2 <- sum(W * exp(2 * M + 2 / P))
  cdf <- function(l) sum(W * stats::pnorm((l - M) * sqrt(P)))
  q <- vapply(probs, function(p) {
    exp(stats::uniroot(function(l) cdf(l) - p, range(M) + c(-10, 10) / sqrt(min(P)),
                       tol = 1e-10)$root)
  }, 0)
  c(mean = e1, sd = sqrt(e2 - e1^2), stats::setNames(q, paste0("q", probs)))
}

# The grid posterior of each sampler's model, with the sampler's `prior`
# layout. `axes` gives the grid of the Metropolis parameters in the
# sampler's proposal order; d holds rec and ssb (stock-recruitment, with
# spr0 for Beverton-Holt) or catches and index with cfrac, pexp and dep0.
grid_model <- function(model, d, prior, axes, log_tau) {
  out <- grid_model_of(model, d, prior, axes, log_tau)
  names(out)[names(out) == "scale"] <- if (model == "sp") "q" else "alpha"
  out
}

grid_model_of <- function(model, d, prior, axes, log_tau) {
  log_beta_kernel <- function(x, lo, p, q) {
    (if (p == 1) 0 else (p - 1) * log(x - lo)) + (if (q == 1) 0 else (q - 1) * log(1 - x))
  }
  lr <- if (!is.null(d$rec)) log(d$rec)
  switch(model,
    bevholt = grid_posterior(
      axes,
      log_prior = function(S0, h) {
        stats::dlnorm(S0, prior[1], sqrt(prior[2]), log = TRUE) +
          log_beta_kernel(h, 0.2, prior[3], prior[4])
      },
      y_of = function(S0, h) {
        a <- (S0 / d$spr0 * (4 * h)) / (5 * h - 1)
        b <- ((1 - h) * S0) / (5 * h - 1)
        outer(lr - log(d$ssb), -log(a), "+") + log(outer(d$ssb, b, "+"))
      },
      gamma = prior[5:6], log_tau = log_tau, names = c("S0", "h")),
    ricker = grid_posterior(
      axes,
      log_prior = function(beta, x2) ifelse(beta >= prior[3] & beta <= prior[4], 0, -Inf),
      y_of = function(beta, x2) outer(lr - log(d$ssb), rep(1, length(beta))) + outer(d$ssb, beta),
      location = prior[1:2], gamma = prior[5:6], log_tau = log_tau, names = "beta"),
    segreg = grid_posterior(
      axes,
      log_prior = function(beta, x2) stats::dlnorm(beta, prior[3], sqrt(prior[4]), log = TRUE),
      y_of = function(beta, x2) lr - log(outer(d$ssb, beta, pmin)),
      location = prior[1:2], gamma = prior[5:6], log_tau = log_tau, names = "beta"),
    qhstk = grid_posterior(
      axes,
      log_prior = function(beta, h) {
        stats::dbeta(h, prior[3], prior[4], log = TRUE) +
          stats::dlnorm(beta, prior[5], sqrt(prior[6]), log = TRUE)
      },
      y_of = function(beta, h) {
        S <- matrix(d$ssb, length(d$ssb), length(beta))
        B <- matrix(beta, nrow(S), ncol(S), byrow = TRUE)
        H <- matrix(h, nrow(S), ncol(S), byrow = TRUE)
        L <- B * (1 - H)
        U <- B * (1 + H)
        arc <- S > L & S < U
        g <- ifelse(S <= L, S, B)
        g[arc] <- S[arc] - (S[arc] - L[arc])^2 / (4 * H[arc] * B[arc])
        lr - log(g)
      },
      location = prior[1:2], gamma = prior[7:8], log_tau = log_tau, names = c("beta", "h")),
    sp = grid_posterior(
      axes,
      log_prior = function(r, K) {
        stats::dlnorm(r, prior[3], sqrt(prior[4]), log = TRUE) +
          stats::dlnorm(K, prior[5], sqrt(prior[6]), log = TRUE)
      },
      y_of = function(r, K) {
        n <- length(d$catches)
        m <- length(d$index)
        B <- matrix(0, n, length(r))
        B[1, ] <- d$dep0
        for (t in seq_len(n - 1) + 1) {
          b <- B[t - 1, ]
          x <- b + r * b * (1 - b^(d$pexp - 1)) - d$catches[t - 1] / K
          B[t, ] <- ifelse(x <= 0, 0.01, x)
        }
        A <- B - outer(d$cfrac * d$catches, 1 / K)
        A[A < 0] <- 0.01
        log(d$index) - log(A[n - m + seq_len(m), , drop = FALSE])
      },
      location = prior[1:2], gamma = prior[7:8], log_tau = log_tau, names = c("r", "K"))
  )
}

# Monte Carlo summaries of one parameter from a list of chains (numeric
# vectors), with their Monte Carlo standard errors: for the mean sd/sqrt(ESS);
# for the sd the delta method on the mean of (x - mean)^2, whose own ESS is
# used; for a quantile q_p the half-width of the quantiles at p -/+ sigma_p,
# sigma_p = sqrt(p (1 - p) / ESS) with the ESS of the indicator x <= q_p
# (the indicator's variance is p (1 - p), and the quantile maps it through
# the distribution function). ESS is coda's spectral estimate, summed over
# the chains.
mc_summary <- function(chains, probs = c(0.025, 0.975)) {
  ess <- function(v) sum(vapply(v, function(ch) coda::effectiveSize(ch), 0))
  x <- unlist(chains)
  m <- mean(x)
  s <- stats::sd(x)
  est <- c(mean = m, sd = s, stats::setNames(stats::quantile(x, probs, names = FALSE),
                                             paste0("q", probs)))
  se_mean <- s / sqrt(ess(chains))
  sq <- lapply(chains, function(ch) (ch - m)^2)
  se_sd <- sqrt(stats::var(unlist(sq)) / ess(sq)) / (2 * s)
  se_q <- vapply(probs, function(p) {
    qp <- stats::quantile(x, p, names = FALSE)
    sp <- sqrt(p * (1 - p) / ess(lapply(chains, function(ch) as.numeric(ch <= qp))))
    diff(stats::quantile(x, c(max(p - sp, 0), min(p + sp, 1)), names = FALSE)) / 2
  }, 0)
  list(est = est, mcse = stats::setNames(c(se_mean, se_sd, se_q), names(est)))
}

# The real series and the posteriors on which the samplers are compared with
# the grid: Beverton-Holt on the tiger prawns, the three hockey-stick and
# Ricker curves on the Pacific sardine, the surplus-production model on the
# yellowfin tuna. The series are divided by their medians (the samplers'
# start noise is of a fixed absolute size). The priors are proper and a
# little informative where the data leave a parameter unbounded (the
# unfished stock, the breakpoint, K), so that the posterior has light tails
# and the grid is finite; the gamma prior on 1/sigma2 is the flat-ish
# shape 0.01, scale 100. Each case gives the .Call arguments after the
# entry name for `niter` stored draws per chain (`niter` is the length of a
# long run), the draw-matrix column of each parameter and the grid posterior.
#   read  function(file) returning the data frame, e.g. read_shared
real_cases <- function(read) {
  sr_data <- function(file, rec, ssb) {
    df <- read(file)
    list(rec = df[[rec]] / stats::median(df[[rec]]), ssb = df[[ssb]] / stats::median(df[[ssb]]))
  }
  log_tau <- seq(log(0.02), log(500), length.out = 150)
  tigers <- function() c(sr_data("tigers.csv", "Recruit", "Spawn"), spr0 = 1)
  sardine <- function() sr_data("sr_SardinesPacific.csv", "rec", "ssb")
  alpha_meanlog <- function(d) stats::median(log(d$rec / d$ssb))
  list(
    list(label = "Beverton-Holt, tiger prawns", entry = "bevholtBayes", niter = 50000L, data = tigers,
         prior = function(d) c(0, 0.25, 1, 1, 0.01, 100),
         args = function(d, prior, niter, nchains) {
           list(d$rec, d$ssb, prior, c(1, 0.7, 0.1), niter, 1000L, 10L, nchains, c(0.04, 0.06),
                d$spr0)
         },
         columns = c(S0 = 1, h = 2, sigma2 = 5),
         grid = function(d, prior) grid_model("bevholt", d, prior, list(
           grid_axis(-4, 4, 200, log_scale = TRUE),
           grid_axis(0.2 + 1e-9, 1, 200, bounded = c(TRUE, TRUE))), log_tau)),
    list(label = "quadratic hockey stick, Pacific sardine", entry = "qhstkBayes", niter = 50000L, data = sardine,
         prior = function(d) c(alpha_meanlog(d), 4, 1, 1, 0, 0.25, 0.01, 100),
         args = function(d, prior, niter, nchains) {
           list(d$rec, d$ssb, prior, c(0, 1, 0.5, 0.5), niter, 1000L, 10L, nchains, c(0.2, 0.1))
         },
         columns = c(alpha = 1, beta = 3, h = 2, sigma2 = 4),
         grid = function(d, prior) grid_model("qhstk", d, prior, list(
           grid_axis(-4, 4, 200, log_scale = TRUE),
           grid_axis(0, 1, 200, bounded = c(TRUE, TRUE))), log_tau)),
    list(label = "Ricker, Pacific sardine", entry = "rickerBayes", niter = 50000L, data = sardine,
         prior = function(d) c(alpha_meanlog(d), 4, 0, 10, 0.01, 100),
         args = function(d, prior, niter, nchains) {
           list(d$rec, d$ssb, prior, c(0, 0, 0.5), niter, 1000L, 10L, nchains, 0.1)
         },
         columns = c(alpha = 1, beta = 2, sigma2 = 3),
         grid = function(d, prior) grid_model("ricker", d, prior, list(
           grid_axis(0, 10, 2000, bounded = c(TRUE, TRUE))), log_tau)),
    list(label = "segmented regression, Pacific sardine", entry = "segregBayes", niter = 50000L, data = sardine,
         prior = function(d) c(alpha_meanlog(d), 4, 0, 0.25, 0.01, 100),
         args = function(d, prior, niter, nchains) {
           list(d$rec, d$ssb, prior, c(0, 1, 0.5), niter, 1000L, 10L, nchains, 0.2)
         },
         columns = c(alpha = 1, beta = 2, sigma2 = 3),
         grid = function(d, prior) grid_model("segreg", d, prior, list(
           grid_axis(-4, 4, 2000, log_scale = TRUE)), log_tau)),
    list(label = "surplus production, yellowfin tuna", entry = "spBayes", niter = 20000L,
         data = function() {
           df <- read("schaef.csv")
           list(catches = df$catch / stats::median(df$catch),
                index = df$cpue / stats::median(df$cpue), cfrac = 0.5, pexp = 2, dep0 = 1)
         },
         prior = function(d) c(0, 4, log(0.3), 1, log(10), 0.5, 0.01, 100),
         args = function(d, prior, niter, nchains) {
           list(d$catches, d$index, c(1, 0.4, 20, 0.05), prior, d$cfrac, d$pexp, d$dep0,
                niter, 1000L, 20L, nchains, c(0.01, 25))
         },
         columns = c(q = 1, r = 2, K = 3, sigma2 = 4),
         grid = function(d, prior) grid_model("sp", d, prior, list(
           grid_axis(log(1e-4), log(5), 200, log_scale = TRUE),
           grid_axis(log(2), log(1000), 200, log_scale = TRUE)),
           seq(log(0.5), log(5e4), length.out = 150)))
  )
}
