# Calls of the adaptive entries (bevholtAdapt and the others): one chain per
# call, from a state list(x, sigma2, chol, adapted), continued by passing
# back the state a call returns.

# A fresh state: x on the natural scale, a diagonal proposal on the
# unconstrained scale, no adaptation yet.
adapt_state <- function(x, sigma2 = 0.1, sd = 0.5) {
  list(x = as.double(x), sigma2 = sigma2, chol = diag(sd, length(x)), adapted = 0)
}

# One call of an adaptive entry: `data` holds the arguments before the
# state (rec, ssb, prior[, spr0] or catch, index, prior, p, dep0, cfrac).
# `niter` may be the whole control vector, c(niter, warmup, thin, seconds).
run_adapt <- function(entry, data, state, niter, warmup = 0, thin = 1) {
  control <- if (length(niter) > 1L) niter else c(niter, warmup, thin)
  do.call(.Call, c(list(entry), data, list(state, as.double(control)),
                   list(PACKAGE = "Quelbrin")))
}

# The log target of an adaptive entry's model at the rows of theta (the
# unconstrained scale) with one sigma2 per row.
adapt_lp <- function(entry, data, theta, sigma2) {
  do.call(.Call, c(list(paste0(entry, "Lp")), data,
                   list(matrix(as.double(theta), ncol = ncol(as.matrix(theta))),
                        as.double(sigma2)), list(PACKAGE = "Quelbrin")))
}

# The unconstrained coordinate and back, as the entries take them.
logit_in <- function(x, lo, hi) log((x - lo) / (hi - x))
# The log density of sigma2 when 1/sigma2 ~ Gamma(shape, scale).
log_sigma2_density <- function(s2, shape, scale) {
  stats::dgamma(1 / s2, shape = shape, scale = scale, log = TRUE) - 2 * log(s2)
}
