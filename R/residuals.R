#' Fitted values, residuals and log-likelihood of a fit
#'
#' Posterior summaries of how a fit matches its data. The observations are
#' the recruitments of a [fit_sr()] fit and the index values of a [fit_sp()]
#' fit; every model has normal errors on the log scale,
#' \eqn{\log y_i = \log \mu_i + e_i}, \eqn{e_i \sim N(0, \sigma^2)}, with
#' \eqn{\mu_i} the curve \eqn{f(S_i)} or the fitted index \eqn{q A_t}. Each
#' draw gives its own \eqn{\mu_i}; the methods summarise over the draws as
#' follows.
#'
#' \describe{
#'   \item{`fitted()`}{the posterior median of \eqn{\mu_i}, on the data's
#'     scale: the median recruitment (or index) at each observation.}
#'   \item{`residuals()`}{the posterior median of the log residual
#'     \eqn{\log y_i - \log \mu_i} of each observation: the median over the
#'     draws of each draw's residual, not the residual of a median curve. They
#'     are on the log scale, where the errors are normal.}
#'   \item{`logLik()`}{the posterior mean, over the draws, of the
#'     log-likelihood \eqn{\sum_i \log \phi(\log y_i; \log \mu_i, \sigma^2)}
#'     of the log observations (the density of \eqn{\log y}, not of \eqn{y}:
#'     the two differ by the constant \eqn{-\sum_i \log y_i}). Minus twice it
#'     is the mean deviance \eqn{\bar D} of the deviance information
#'     criterion. Its `df` attribute counts the free parameters, the error
#'     variance included; `nobs` the observations.}
#' }
#' With covariates (`covariates` in [fit_sr()]) \eqn{\mu_i} includes their
#' effects. With AR(1) residuals (`ar1 = TRUE`) `fitted()` and `residuals()`
#' keep the marginal \eqn{\mu_i} and the residuals \eqn{e_i} themselves
#' (the residual plots show their innovations), and `logLik()` is the log
#' density of the series under the AR(1) process.
#'
#' @param object A fit from [fit_sr()] or [fit_sp()].
#' @param ... Unused.
#' @return `fitted()` and `residuals()`: a numeric vector, one value per
#'   observation (for a production fit, per year with an index value, named
#'   by year). `logLik()`: an object of class `logLik`.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker,
#'               niter = 300, burnin = 200, nchains = 2)
#' head(fitted(fit))
#' head(residuals(fit))
#' logLik(fit)
#' @name fitted.quelbrin_fit
NULL

# The log of each observation and of its fitted value under every draw
# (rows), in the data's units: list(log_obs, log_fit, sigma2). The fitted
# value is obs_log_mean()'s, shared with the log likelihood and the plots.
log_fit_draws <- function(object) {
  draws <- do.call(rbind, object$draws)
  obs <- fit_observations(object)
  log_obs <- log(obs$y)
  if (inherits(object, "quelbrin_sp")) names(log_obs) <- format(obs$year, trim = TRUE)
  list(log_obs = log_obs, log_fit = obs_log_mean(object, draws), sigma2 = draws[, "sigma2"])
}

column_medians <- function(x) apply(x, 2L, stats::median)

#' @rdname fitted.quelbrin_fit
#' @export
fitted.quelbrin_fit <- function(object, ...) {
  check_fit(object, "fitted", "object")
  lf <- log_fit_draws(object)
  stats::setNames(column_medians(exp(lf$log_fit)), names(lf$log_obs))
}

#' @rdname fitted.quelbrin_fit
#' @export
residuals.quelbrin_fit <- function(object, ...) {
  check_fit(object, "residuals", "object")
  lf <- log_fit_draws(object)
  resid <- -sweep(lf$log_fit, 2L, lf$log_obs, "-")
  stats::setNames(column_medians(resid), names(lf$log_obs))
}

#' @rdname fitted.quelbrin_fit
#' @export
logLik.quelbrin_fit <- function(object, ...) {
  check_fit(object, "logLik", "object")
  lf <- log_fit_draws(object)
  resid <- -sweep(lf$log_fit, 2L, lf$log_obs, "-")
  n <- length(lf$log_obs)
  per_draw <- if (isTRUE(object$ar1)) {
    # AR(1) residuals: the sum of the one-step-ahead densities of log R.
    rowSums(log_lik(object)) + sum(lf$log_obs)
  } else {
    -0.5 * n * log(2 * pi * lf$sigma2) - rowSums(resid^2) / (2 * lf$sigma2)
  }
  # The free parameters are those with a prior in the fit's prior table;
  # draw columns derived from others (the Beverton-Holt a and b from S0 and
  # h) have none.
  structure(mean(per_draw), df = length(unique(prior_table_of(object)$param)), nobs = n, class = "logLik")
}
