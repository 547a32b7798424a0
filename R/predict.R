# Posterior predictions. The stock-recruitment curves are evaluated by the
# package's compiled functions through their R paths, never by an R copy of
# the formulas, in each model's declaration (log_curve): qhsr and sgsr return
# the log curve directly; the Beverton-Holt and Ricker curves exist in the
# compiled code only inside their log posteriors bhfunc and rifunc.

# Log posterior of one observation at recruitment 1 and at recruitment e,
# with sigma2 = 1/2: lp(R) = const - (log R - log f(S))^2, with the prior
# terms equal in both, so lp(1) - lp(e) = 1 - 2 log f(S).
log_curve_from_lp <- function(lp1, lpe) (1 - (lp1 - lpe)) / 2

pooled_draws <- function(draws, ndraws) {
  pooled <- do.call(rbind, draws)
  if (!is.null(ndraws) && nrow(pooled) > ndraws) {
    keep <- unique(round(seq(1, nrow(pooled), length.out = ndraws)))
    pooled <- pooled[keep, , drop = FALSE]
  }
  pooled
}

band_table <- function(values, level) {
  probs <- c(0.5, (1 - level) / 2, (1 + level) / 2)
  q <- apply(values, 2L, stats::quantile, probs = probs, names = FALSE)
  data.frame(median = q[1L, ], lower = q[2L, ], upper = q[3L, ])
}

#' Predict recruitment from a stock-recruitment fit
#'
#' Posterior quantiles of recruitment at given spawning-stock values.
#' `type = "curve"` gives the quantiles of the curve \eqn{f(S)} itself (the
#' median recruitment at \eqn{S}); `type = "recruitment"` those of a new
#' observation \eqn{f(S) e^{\epsilon}}, \eqn{\epsilon \sim N(0, \sigma^2)},
#' simulated once per draw with R's generator. The curve values come from the
#' package's compiled curve functions.
#'
#' @param object A fit from [fit_sr()].
#' @param newdata Stock values: a numeric vector, or a data frame with a
#'   column `ssb`. By default, the fitted stock values.
#' @param level Coverage of the interval.
#' @param type `"curve"` or `"recruitment"`.
#' @param ndraws Largest number of draws used, taken evenly from all chains;
#'   `NULL` uses all.
#' @param ... Unused.
#' @return A data frame with columns `ssb`, `median`, `lower` and `upper`.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker,
#'               niter = 300, burnin = 200, nchains = 2)
#' predict(fit, newdata = c(1e5, 5e5, 1e6))
#' @export
predict.quelbrin_sr <- function(object, newdata = NULL, level = 0.95,
                                type = c("curve", "recruitment"), ndraws = NULL, ...) {
  fn <- "predict"
  type <- check_choice(type, c("curve", "recruitment"), fn, "type")
  level <- check_number(level, fn, "level", 0, 1)
  if (!is.null(ndraws)) ndraws <- check_count(ndraws, fn, "ndraws", 1L)
  S <- if (is.null(newdata)) object$data$ssb else newdata
  if (is.data.frame(S)) {
    if (!"ssb" %in% names(S)) abort_arg(fn, "newdata", "must have a column `ssb`")
    S <- S$ssb
  }
  if (!is.numeric(S) || anyNA(S) || any(!is.finite(S)) || any(S < 0)) {
    abort_arg(fn, "newdata", "must hold finite, non-negative stock values")
  }
  draws <- pooled_draws(object$draws, ndraws)
  logf <- model_def(object$model)$log_curve(draws, as.double(S))
  if (type == "recruitment") {
    logf <- logf + stats::rnorm(length(logf), 0, sqrt(draws[, "sigma2"]))
  }
  cbind(data.frame(ssb = as.double(S)), band_table(exp(logf), level))
}

# Available biomass A_t of each draw (rows) and year (columns), from the
# compiled log posterior funcrk.
sp_available <- function(fit, draws) {
  catch <- fit$data$catch
  index <- fit$data$index[!is.na(fit$data$index)]
  prior <- unname(fit$prior)
  t(vapply(seq_len(nrow(draws)), function(i) {
    res <- .Call(C_r_funcrk, draws[i, "q"], draws[i, "r"], draws[i, "K"], fit$p, fit$dep0,
                 draws[i, "sigma2"], prior, catch, fit$cfrac, index)
    res$available
  }, numeric(length(catch))))
}

#' Management quantities and trajectories from a surplus-production fit
#'
#' For the production function \eqn{P(B) = r B (1 - (B/K)^{p-1})} of the
#' model in [fit_sp()], surplus production is largest at
#' \deqn{B_{MSY} = K p^{-1/(p-1)},}
#' where it equals
#' \deqn{MSY = r K \frac{p - 1}{p} p^{-1/(p-1)},}
#' taken at the fishing mortality
#' \deqn{F_{MSY} = MSY / B_{MSY} = r (p - 1) / p.}
#' For \eqn{p = 2} (Schaefer) these are \eqn{K/2}, \eqn{rK/4} and \eqn{r/2}.
#' The stock status is read from the biomass at the start of the final year
#' of the catch series: \eqn{B/K} and \eqn{B/B_{MSY}}. Each quantity is
#' computed for every draw and summarised by its posterior median and
#' interval.
#'
#' @param object A fit from [fit_sp()].
#' @param type `"management"` for the quantities above, `"biomass"` for the
#'   biomass of every year, `"index"` for the fitted index
#'   \eqn{q A_t} against the observed one.
#' @param level Coverage of the interval.
#' @param ndraws Largest number of draws used, taken evenly from all chains;
#'   `NULL` uses all.
#' @param ... Unused.
#' @return A data frame with columns `median`, `lower` and `upper`: for
#'   `"management"` one row per quantity (`MSY`, `B_MSY`, `F_MSY`, `B/K`,
#'   `B/B_MSY`); for `"biomass"` and `"index"` one row per year, with a
#'   column `year` (and `observed` for the index).
#' @examples
#' set.seed(2)
#' fit <- fit_sp(catch, index, data = sim_production, year = year,
#'               niter = 300, burnin = 300, nchains = 2)
#' predict(fit)
#' head(predict(fit, type = "biomass"))
#' @export
predict.quelbrin_sp <- function(object, type = c("management", "biomass", "index"),
                                level = 0.95, ndraws = NULL, ...) {
  fn <- "predict"
  type <- check_choice(type, c("management", "biomass", "index"), fn, "type")
  level <- check_number(level, fn, "level", 0, 1)
  if (!is.null(ndraws)) ndraws <- check_count(ndraws, fn, "ndraws", 1L)
  year <- object$data$year
  if (type == "biomass") {
    bio <- pooled_draws(object$biomass, ndraws)
    return(cbind(data.frame(year = year), band_table(bio, level)))
  }
  draws <- pooled_draws(object$draws, ndraws)
  if (type == "index") {
    avail <- sp_available(object, draws)
    observed <- !is.na(object$data$index)
    fitted <- draws[, "q"] * avail[, observed, drop = FALSE]
    return(cbind(data.frame(year = year[observed], observed = object$data$index[observed]),
                 band_table(fitted, level)))
  }
  p <- object$p
  bio <- pooled_draws(object$biomass, ndraws)
  r <- draws[, "r"]
  K <- draws[, "K"]
  bmsy_rel <- p^(-1 / (p - 1))
  final <- bio[, ncol(bio)] / K
  values <- cbind(MSY = r * K * (p - 1) / p * bmsy_rel, B_MSY = K * bmsy_rel,
                  F_MSY = r * (p - 1) / p, `B/K` = final, `B/B_MSY` = final / bmsy_rel)
  out <- band_table(values, level)
  rownames(out) <- colnames(values)
  out
}
