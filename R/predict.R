# Posterior predictions. The stock-recruitment curves are evaluated by the
# package's compiled functions through their R paths, never by an R copy of
# the formulas: each model's declaration (log_curve) calls its one compiled
# log curve (bhsr, risr, sgsr, qhsr), which predict(), fitted(), residuals()
# and the plots all reach through sr_log_curve().

# Log recruitment curve for every draw (rows) at every stock value (columns),
# in the data's units. `draws` is a matrix with the model's named columns. A
# stock of 0 gives -Inf (no recruitment).
sr_log_curve <- function(model, draws, S) model_def(model)$log_curve(draws, as.double(S))

# An argument that lands in `...` is a misspelling or a misunderstanding
# (`stock = 5` for `newdata`, say) that would otherwise be ignored without a
# word.
reject_dots <- function(fn, what, args, ...) {
  if (...length()) {
    nm <- names(list(...))
    abort_arg(fn, if (is.null(nm) || !nzchar(nm[1L])) "..." else nm[1L],
              "is not an argument of ", fn, "() for ", what, "; its arguments are ",
              paste(args, collapse = ", "))
  }
}

# The draws of all chains, chain after chain, or at most `ndraws` of them
# taken evenly from the pooled rows. Only the rows kept are copied, so that
# a few draws of a long run cost no copy of all of them.
pooled_draws <- function(draws, ndraws) {
  rows <- vapply(draws, nrow, 1L)
  total <- sum(rows)
  if (is.null(ndraws) || total <= ndraws) return(do.call(rbind, draws))
  keep <- unique(round(seq(1, total, length.out = ndraws)))
  chain <- findInterval(keep - 1, c(0, cumsum(rows)), left.open = FALSE)
  offset <- c(0, cumsum(rows))[chain]
  do.call(rbind, lapply(seq_along(draws), function(i) {
    draws[[i]][keep[chain == i] - offset[chain == i], , drop = FALSE]
  }))
}

# Every chain thinned evenly to at most floor(ndraws / chains) draws (at
# least one), so that the chains stay apart for methods that use them.
thinned_chains <- function(draws, ndraws) {
  per <- max(1L, floor(ndraws / length(draws)))
  lapply(draws, function(d) {
    if (nrow(d) <= per) d else d[unique(round(seq(1, nrow(d), length.out = per))), , drop = FALSE]
  })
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
#' With covariates (`covariates` in [fit_sr()]) the median recruitment is
#' \eqn{f(S) \exp(\sum_j \gamma_j (x_j - \bar x_j))}, at the covariate
#' values of `newdata` (\eqn{\bar x_j} the fitted series' means); stock
#' values given as a vector are taken at the means, a year of average
#' conditions (the curve that [plot()][plot.quelbrin_sr] draws). With
#' AR(1) residuals (`ar1 = TRUE`) a new observation's residual has the
#' stationary variance \eqn{\sigma^2/(1 - \rho^2)}; with `conditional =
#' TRUE` the predictions are instead for the year after the last observed
#' one, given that year's residual \eqn{e_n}: the log median gains
#' \eqn{\rho e_n} (per draw) and a new observation's residual has variance
#' \eqn{\sigma^2}.
#'
#' @param object A fit from [fit_sr()].
#' @param newdata Stock values, in the units of `ssb`, finite and
#'   non-negative (a stock of 0 gives recruitment 0): a numeric vector, or a
#'   data frame with a column `ssb` (and, for a fit with covariates, the
#'   covariates). By default, the fitted stock values (and covariates). An
#'   empty vector gives a data frame with no rows. The stock values times the
#'   draws used may come to at most 2^29 (two matrices of that size are
#'   formed; see Size of a fit in [fit_sr()]).
#' @param conditional `TRUE` conditions on the residual of the last observed
#'   year (fits with AR(1) residuals only); see above.
#' @param level Coverage of the interval.
#' @param type `"curve"` or `"recruitment"`.
#' @param ndraws Largest number of draws used, taken evenly from all chains;
#'   `NULL` uses all. The default of 4000 draws puts the ends of a 95 %
#'   band within a few hundredths of a posterior standard deviation of those
#'   of all the draws, while the cost does not grow with the run.
#' @param ... Unused; an argument here (`stock = 5` for `newdata`, say) is an
#'   error.
#' @return A data frame with columns `ssb`, `median`, `lower` and `upper`.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker,
#'               niter = 300, burnin = 200, nchains = 2)
#' predict(fit, newdata = c(1e5, 5e5, 1e6))
#' @export
predict.quelbrin_sr <- function(object, newdata = NULL, level = 0.95,
                                type = c("curve", "recruitment"), ndraws = 4000,
                                conditional = FALSE, ...) {
  fn <- "predict"
  check_fit(object, fn, "object")
  reject_dots(fn, "a stock-recruitment fit",
              c("newdata", "level", "type", "ndraws", "conditional"), ...)
  type <- check_choice(type, c("curve", "recruitment"), fn, "type")
  level <- check_number(level, fn, "level", 0, 1)
  if (!is.null(ndraws)) ndraws <- check_count(ndraws, fn, "ndraws", 1L)
  conditional <- check_flag(conditional, fn, "conditional")
  ar1 <- isTRUE(object$ar1)
  if (conditional && !ar1) {
    abort_arg(fn, "conditional", "needs a fit with AR(1) residuals (`ar1 = TRUE` in ",
              "fit_sr()): only there does the last residual carry over to the next year")
  }
  S <- if (is.null(newdata)) object$data$ssb else newdata
  cov <- object$covariates
  x_new <- NULL
  if (!is.null(cov)) {
    if (is.null(newdata)) {
      x_new <- cov$x
    } else if (is.data.frame(newdata) && nrow(newdata)) {
      x_new <- sr_new_covariates(object, newdata, fn)
    }
  }
  if (is.data.frame(S)) {
    if (!"ssb" %in% names(S)) abort_arg(fn, "newdata", "must have a column `ssb`")
    S <- S$ssb
  }
  if (!is.numeric(S) || !is.null(dim(S)) || anyNA(S) || any(!is.finite(S)) || any(S < 0)) {
    abort_arg(fn, "newdata", "must hold finite, non-negative stock values")
  }
  S <- as.double(S)
  if (!length(S)) {
    return(data.frame(ssb = numeric(), median = numeric(), lower = numeric(),
                      upper = numeric()))
  }
  # The curve of every draw at every stock value, and its exponential.
  nd <- min(if (is.null(ndraws)) Inf else ndraws, length(object$draws) * nrow(object$draws[[1L]]))
  check_stored(2 * nd * as.double(length(S)),
               c(matrices = 2, draws = nd, `stock values` = length(S)), fn, "newdata",
               "give fewer stock values, or fewer draws (`ndraws`)")
  draws <- pooled_draws(object$draws, ndraws)
  logf <- sr_log_curve(object$model, draws, S)
  if (!is.null(x_new)) logf <- logf + sr_linear_part(object, draws, x_new)
  sd <- sqrt(draws[, "sigma2"])
  if (ar1) {
    rho <- draws[, "rho"]
    if (conditional) {
      n <- nrow(object$data)
      last <- log(object$data$rec[n]) - obs_log_mean(object, draws)[, n]
      logf <- logf + rho * last
    } else {
      sd <- sd / sqrt((1 - rho) * (1 + rho))
    }
  }
  if (type == "recruitment") logf <- logf + stats::rnorm(length(logf), 0, sd)
  cbind(data.frame(ssb = S), band_table(exp(logf), level))
}

# Available biomass A_t of each draw (rows) and year (columns), from the
# compiled log posterior funcrk. Each draw starts from its own dep0 when dep0
# was estimated (the draws' column), else from the fixed value, and takes its
# own p where p was sampled. The index
# passed covers the last m years, missing years included: funcrk skips them
# in its score, and A_t is written for every year.
sp_available <- function(fit, draws) {
  index <- fit$data$index[seq.int(fit$n - fit$m + 1L, fit$n)]
  nd <- nrow(draws)
  dep0 <- if (is.na(fit$dep0)) draws[, "dep0"] else rep(fit$dep0, nd)
  # One compiled call for all the draws, each row what funcrk gives for it.
  .Call(C_spAvailable, as.double(draws[, "q"]), as.double(draws[, "r"]),
        as.double(draws[, "K"]), as.double(dep0), as.double(draws[, "sigma2"]),
        as.double(sp_draw_shape(fit, draws)),
        as.double(unname(fit$prior)), as.double(fit$data$catch), as.double(fit$cfrac),
        as.double(index))
}

# Pooled draws and their biomass, thinned alike so that row i of both
# belongs to the same draw.
sp_pooled <- function(fit, ndraws) {
  total <- sum(vapply(fit$draws, nrow, 1L))
  rows <- pooled_rows(total, ndraws)
  draws <- do.call(rbind, fit$draws)
  if (length(rows) < total) draws <- draws[rows, , drop = FALSE]
  list(draws = draws, biomass = sp_biomass(fit, rows))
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
#' @param newdata Not used: every quantity comes from the fitted years, so
#'   anything but `NULL` is an error. Projections beyond the catch series are
#'   not offered.
#' @param ... Unused; a named argument here is an error.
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
                                level = 0.95, ndraws = NULL, newdata = NULL, ...) {
  fn <- "predict"
  check_fit(object, fn, "object")
  if (!is.null(newdata)) {
    abort_arg(fn, "newdata", "is not used by a surplus-production fit: its management ",
              "quantities, biomass and fitted index all belong to the fitted years. Leave ",
              "`newdata` out and choose the output with `type`")
  }
  reject_dots(fn, "a surplus-production fit", c("type", "level", "ndraws"), ...)
  type <- check_choice(type, c("management", "biomass", "index"), fn, "type")
  level <- check_number(level, fn, "level", 0, 1)
  if (!is.null(ndraws)) ndraws <- check_count(ndraws, fn, "ndraws", 1L)
  year <- object$data$year
  pooled <- sp_pooled(object, ndraws)
  if (type == "biomass") {
    return(cbind(data.frame(year = year), band_table(pooled$biomass, level)))
  }
  draws <- pooled$draws
  if (type == "index") {
    avail <- sp_available(object, draws)
    observed <- !is.na(object$data$index)
    fitted <- draws[, "q"] * avail[, observed, drop = FALSE]
    return(cbind(data.frame(year = year[observed], observed = object$data$index[observed]),
                 band_table(fitted, level)))
  }
  bio <- pooled$biomass
  ref <- sp_reference_points(draws[, "r"], draws[, "K"], sp_draw_shape(object, draws))
  final <- bio[, ncol(bio)]
  values <- cbind(ref, `B/K` = final / draws[, "K"], `B/B_MSY` = final / ref[, "B_MSY"])
  out <- band_table(values, level)
  rownames(out) <- colnames(values)
  out
}
