# The shape p of the generalised production model, given a prior through
# the biomass at MSY relative to the carrying capacity.
#
# The surplus r B (1 - B^(p-1)) of relative biomass B peaks at
#   B_MSY / K = phi(p) = p^(-1/(p-1)),
# which rises from 1/e (p -> 1) through 1/2 (p = 2, Schaefer) towards 1
# (p -> infinity). A prior on phi is the form in which a shape is usually
# known (from meta-analyses of B_MSY/K), so a sampled p gets a Beta(shape1,
# shape2) prior on phi. The model needs p > 1 (p = 1 has no production, and
# below it the surplus is negative), so the Beta is truncated to (1/e, 1);
# the samplers move u = log((phi - 1/e) / (1 - phi)), and the compiled
# entries share the same map (surplus.h: sp_shape_of_bmsyk()).
#
# The r prior follows p draw by draw: r_meanlog is the meanlog for the
# Schaefer form, and a draw with shape p has r ~ lognormal(r_meanlog +
# log(p / (2 (p - 1))), r_varlog), so that F_MSY = r (p - 1) / p has the
# prior lognormal(r_meanlog - log 2, r_varlog) whatever p is, and is
# independent of it a priori.
#
# Both production models use these helpers.

# The lower end of phi: p -> 1.
sp_bmsyk_lower <- exp(-1)

# phi(p) = p^(-1/(p-1)), for p > 1.
sp_bmsyk <- function(p) p^(-1 / (p - 1))

# The p > 1 with phi(p) = bmsyk, elementwise, by the compiled map; NaN
# outside (1/e, 1).
sp_shape <- function(bmsyk) .Call(C_spShapeOfBmsyk, as.double(bmsyk))

# log(d phi / d p) = log phi + log(log p - (p - 1) / p) - 2 log(p - 1): the
# log Jacobian that turns a density of phi into one of p.
sp_log_dbmsyk_dp <- function(p) {
  log(sp_bmsyk(p)) + log(log(p) - (p - 1) / p) - 2 * log(p - 1)
}

# The prior density of phi (the Beta truncated to (1/e, 1)) and of p.
sp_bmsyk_density <- function(x, shape1, shape2) {
  mass <- stats::pbeta(sp_bmsyk_lower, shape1, shape2, lower.tail = FALSE)
  ifelse(x > sp_bmsyk_lower & x < 1, stats::dbeta(x, shape1, shape2) / mass, 0)
}
sp_shape_density <- function(p, shape1, shape2) {
  out <- numeric(length(p))
  ok <- p > 1 & is.finite(p)
  out[ok] <- sp_bmsyk_density(sp_bmsyk(p[ok]), shape1, shape2) * exp(sp_log_dbmsyk_dp(p[ok]))
  out
}

# The r prior's meanlog at shape p, given the Schaefer form's.
sp_r_meanlog_at <- function(r_meanlog, p) r_meanlog + log(p / (2 * (p - 1)))

# Checks a `bmsyk_prior` argument: NULL, or the two positive shapes of the
# Beta prior on B_MSY/K, with some mass in (1/e, 1).
check_bmsyk_prior <- function(x, fn, arg = "bmsyk_prior") {
  if (is.null(x)) return(NULL)
  if (!is.numeric(x) || length(x) != 2L || anyNA(x) || !all(is.finite(x)) || any(x <= 0)) {
    abort_arg(fn, arg, "must be NULL (p fixed) or c(shape1, shape2), the two positive, finite ",
              "shapes of a Beta prior on B_MSY/K, not ", describe_type(x))
  }
  if (!(stats::pbeta(sp_bmsyk_lower, x[[1L]], x[[2L]], lower.tail = FALSE) > 1e-12)) {
    abort_arg(fn, arg, "must put some prior mass above 1/e = 0.368, the B_MSY/K of p -> 1 ",
              "(the model needs p > 1)")
  }
  c(shape1 = as.double(x[[1L]]), shape2 = as.double(x[[2L]]))
}

# The shape of each draw: the draws' column where p was sampled, else the
# fit's fixed p.
sp_draw_shape <- function(fit, draws) {
  if ("p" %in% colnames(draws)) draws[, "p"] else rep(fit$p, nrow(draws))
}

# The prior densities of r and p for a fit whose p was sampled: p from the
# truncated Beta on phi; r as the mixture of its lognormal over the prior of
# p (a midpoint rule on phi's quantiles: each node carries equal mass).
sp_shape_prior_densities <- function(fit, dens) {
  # The shapes are hyperparameters of the model without process error, and
  # an argument of its own in the state-space model.
  pr <- fit$prior
  a <- if ("bmsyk_shape1" %in% names(pr)) pr[["bmsyk_shape1"]] else fit$bmsyk_prior[[1L]]
  b <- if ("bmsyk_shape2" %in% names(pr)) pr[["bmsyk_shape2"]] else fit$bmsyk_prior[[2L]]
  dens$p <- function(z) sp_shape_density(z, a, b)
  if (all(c("r_meanlog", "r_varlog") %in% names(pr))) {
    low <- stats::pbeta(sp_bmsyk_lower, a, b)
    nodes <- stats::qbeta(low + (1 - low) * (seq_len(400) - 0.5) / 400, a, b)
    means <- sp_r_meanlog_at(pr[["r_meanlog"]], sp_shape(nodes))
    sd <- sqrt(pr[["r_varlog"]])
    dens$r <- function(z) {
      vapply(z, function(r) mean(stats::dlnorm(r, means, sd)), 1)
    }
  }
  dens
}
