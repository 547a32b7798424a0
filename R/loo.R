# Pointwise log likelihood, leave-one-out cross-validation and model
# averaging.
#
# Every model of the package observes a positive series y_i through
# log y_i = mu_i + e_i, e_i ~ N(0, sigma2): for a stock-recruitment curve
# y = R and mu = log f(S); for the production model y = I and
# mu = log(q A_t). obs_log_mean() gives mu for each draw, and the log
# likelihood, the residuals and the replicated series all start from it.

# The observed series of a fit, with the year and the stock of each value.
# A production fit's stock is the posterior median biomass of the index
# years, from up to `ndraws` draws (see pooled_rows()); it is formed only
# when asked for (`stock = TRUE`, for the residual plot), since it needs
# every year's trajectory of those draws.
fit_observations <- function(fit, stock = FALSE, ndraws = NULL) {
  if (inherits(fit, "quelbrin_sp")) {
    observed <- !is.na(fit$data$index)
    median_biomass <- if (stock) {
      rows <- pooled_rows(sum(vapply(fit$draws, nrow, 1L)), ndraws)
      apply(sp_biomass(fit, rows)[, observed, drop = FALSE], 2L, stats::median)
    }
    return(list(y = fit$data$index[observed], year = fit$data$year[observed],
                stock = median_biomass, stock_label = "biomass (median)",
                stock_title = "biomass", y_label = "index"))
  }
  year <- fit$data$year
  list(y = fit$data$rec, year = if (is.null(year)) seq_len(nrow(fit$data)) else year,
       stock = fit$data$ssb, stock_label = "spawning stock", stock_title = "stock",
       y_label = "recruitment")
}

# mu of every draw (rows) and observation (columns).
obs_log_mean <- function(fit, draws) {
  if (inherits(fit, "quelbrin_sp")) {
    observed <- !is.na(fit$data$index)
    return(log(draws[, "q"] * sp_available(fit, draws)[, observed, drop = FALSE]))
  }
  sr_log_curve(fit$model, draws, fit$data$ssb) + sr_linear_part(fit, draws)
}

# Log residuals log y - mu, draws by observations; for a fit with AR(1)
# residuals, the innovations u_t = e_t - rho e_{t-1}, and sqrt(1 - rho^2) e_1
# for the first year, which are all N(0, sigma2).
resid_draws <- function(fit, draws) {
  mu <- obs_log_mean(fit, draws)
  y <- fit_observations(fit)$y
  e <- matrix(rep(log(y), each = nrow(mu)), nrow(mu)) - mu
  if (isTRUE(fit$ar1)) e <- ar1_innovations(e, draws[, "rho"])
  e
}

# The innovations of AR(1) residuals e (draws by years, in order) with one
# rho per draw.
ar1_innovations <- function(e, rho) {
  n <- ncol(e)
  u <- e
  u[, 1L] <- sqrt((1 - rho) * (1 + rho)) * e[, 1L]
  if (n > 1L) u[, -1L] <- e[, -1L, drop = FALSE] - rho * e[, -n, drop = FALSE]
  u
}

# Posterior median of the log residual of each observation, raw and divided
# by the draw's sigma.
resid_summary <- function(fit, ndraws) {
  draws <- pooled_draws(fit$draws, ndraws)
  res <- resid_draws(fit, draws)
  list(raw = apply(res, 2L, stats::median),
       standard = apply(res / sqrt(draws[, "sigma2"]), 2L, stats::median))
}

#' Pointwise log likelihood of a fit
#'
#' The log density of each observation under each posterior draw: the
#' lognormal density of recruitment \eqn{R_i} with log mean \eqn{\log
#' f(S_i)} for a stock-recruitment fit, of the index \eqn{I_t} with log mean
#' \eqn{\log(q A_t)} for a production fit (index years only), each with
#' variance \eqn{\sigma^2} on the log scale. Being densities of the data
#' themselves (not of their logarithms), they can be compared across models
#' of the same series. For a fit with AR(1) residuals (`ar1 = TRUE` in
#' [fit_sr()]) they are the one-step-ahead predictive densities
#' \eqn{p(R_t \mid R_{t-1}, \theta)}: lognormal with log mean
#' \eqn{\log f(S_t) + \rho e_{t-1}} and variance \eqn{\sigma^2}, the first
#' year's from the stationary distribution (variance \eqn{\sigma^2/(1 -
#' \rho^2)}), so that they sum to the log likelihood; covariate effects
#' enter the log mean.
#'
#' @param x A fit from [fit_sr()] or [fit_sp()].
#' @param ... Unused.
#' @return A matrix, draws by observations: the draws of all chains, chain
#'   after chain, as in `do.call(rbind, x$draws)`; the attribute `chain`
#'   gives the chain of each row.
#' @seealso [loo.quelbrin_fit()], [compare_sr()].
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker,
#'               niter = 300, burnin = 200, nchains = 2)
#' ll <- log_lik(fit)
#' dim(ll)
#' @export
log_lik <- function(x, ...) UseMethod("log_lik")

#' @rdname log_lik
#' @export
log_lik.default <- function(x, ...) check_fit(x, "log_lik")

#' @rdname log_lik
#' @export
log_lik.quelbrin_fit <- function(x, ...) {
  check_fit(x, "log_lik")
  chains_log_lik(x, x$draws)
}

# The pointwise log likelihood of the draws of `chains` (a list of chain
# matrices of the fit's draws), with the chain of each row.
chains_log_lik <- function(x, chains) {
  draws <- do.call(rbind, chains)
  y <- fit_observations(x)$y
  res <- resid_draws(x, draws)
  # Lognormal density of y: the normal density of log y, times 1/y.
  ll <- stats::dnorm(res, 0, sqrt(draws[, "sigma2"]), log = TRUE) -
    matrix(rep(log(y), each = nrow(res)), nrow(res))
  # The first year's residual has the stationary variance sigma2 / (1 - rho^2).
  if (isTRUE(x$ar1)) ll[, 1L] <- ll[, 1L] + 0.5 * log1p(-draws[, "rho"]^2)
  dimnames(ll) <- list(NULL, format(fit_observations(x)$year, trim = TRUE))
  attr(ll, "chain") <- rep(seq_along(chains), vapply(chains, nrow, 1L))
  ll
}

#' Leave-one-out cross-validation of a fit
#'
#' Pareto-smoothed importance-sampling leave-one-out cross-validation
#' ([loo::loo()]) on the pointwise log likelihood of [log_lik()], with the
#' relative effective sample sizes of the chains ([loo::relative_eff()]).
#' For a production fit the observations are the index years. For a fit
#' with AR(1) residuals the pointwise terms are the one-step-ahead predictive
#' densities of [log_lik()]: leaving out year \eqn{t} leaves out its
#' innovation, while \eqn{R_t} still conditions the prediction of year
#' \eqn{t + 1}, so the estimate is that of predicting each year from the
#' one before rather than of a year removed from the series. Every fit needs
#' several draws per chain: a fit with fewer than 4 is refused.
#' A fit of more than `ndraws` draws is judged on `ndraws` of them, each
#' chain thinned evenly: the estimate's Monte Carlo error is then far below
#' its standard error (which comes from the number of observations), while
#' the cost and the memory of the log likelihood matrix do not grow with the
#' run.
#'
#' @param x A fit from [fit_sr()] or [fit_sp()].
#' @param ndraws Largest number of draws used (4000 by default), taken
#'   evenly from each chain; `NULL` uses all.
#' @param ... Further arguments for [loo::loo()].
#' @return A `loo` object; see [loo::loo()].
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker,
#'               niter = 500, burnin = 200, nchains = 2)
#' loo(fit)
#' @importFrom loo loo
#' @method loo quelbrin_fit
#' @export
loo.quelbrin_fit <- function(x, ..., ndraws = 4000) {
  check_fit(x, "loo")
  check_loo_draws(x, "loo")
  if (!is.null(ndraws)) ndraws <- check_count(ndraws, "loo", "ndraws", 1L)
  ll <- chains_log_lik(x, if (is.null(ndraws)) x$draws else thinned_chains(x$draws, ndraws))
  chain <- attr(ll, "chain")
  attr(ll, "chain") <- NULL
  r_eff <- loo::relative_eff(exp(ll), chain_id = chain)
  loo::loo(ll, r_eff = r_eff, ...)
}

#' @importFrom loo loo
#' @export
loo::loo

#' Compare and average stock-recruitment fits
#'
#' Leave-one-out cross-validation ([loo.quelbrin_fit()]) of each fit, the
#' differences of expected log predictive density from the best fit, the
#' Pareto \eqn{k} diagnostics, and stacking weights
#' ([loo::loo_model_weights()]): the weights of the mixture of the fits'
#' predictive distributions that predicts left-out observations best.
#'
#' @param ... Fits from [fit_sr()] of the same data, as arguments (named or
#'   not) or as one list.
#' @return A data frame of class `quelbrin_comparison`, one row per fit,
#'   best first: `model` (the name of the argument or list element, or the
#'   model), `elpd_loo` and `se_elpd_loo`, `elpd_diff` and `se_diff` (from
#'   [loo::loo_compare()]), `p_loo` (effective number of parameters),
#'   `k_max` (largest Pareto \eqn{k}), `n_k_high` (observations with
#'   \eqn{k > 0.7}, where the estimate is unreliable) and `weight`. The fits
#'   and their `loo` objects are kept as attributes for
#'   [predict.quelbrin_comparison()].
#' @examples
#' set.seed(1)
#' ri <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker,
#'              niter = 500, burnin = 200, nchains = 2)
#' sg <- fit_sr(rec, ssb, model = "segreg", data = sim_ricker,
#'              niter = 500, burnin = 200, nchains = 2)
#' bh <- fit_sr(rec, ssb, model = "bevholt", data = sim_ricker, spr0 = 0.2,
#'              niter = 500, burnin = 200, nchains = 2)
#' cmp <- compare_sr(ricker = ri, segreg = sg, bevholt = bh)
#' cmp
#' predict(cmp, newdata = c(2e5, 5e5, 1e6))
#' @export
compare_sr <- function(...) {
  fn <- "compare_sr"
  fits <- list(...)
  if (length(fits) == 1L && is.list(fits[[1L]]) && !inherits(fits[[1L]], "quelbrin_fit")) {
    fits <- fits[[1L]]
  }
  if (length(fits) < 2L) abort_arg(fn, "...", "must give at least two fits to compare")
  for (i in seq_along(fits)) {
    if (!inherits(fits[[i]], "quelbrin_sr")) {
      abort_arg(fn, "...", sprintf("must hold stock-recruitment fits from fit_sr(); fit %d is %s",
                                   i, describe_type(fits[[i]])))
    }
    problem <- fit_problem(fits[[i]])
    if (!is.null(problem)) {
      abort_arg(fn, "...", sprintf("must hold complete fits; fit %d is not: %s", i, problem))
    }
    check_loo_draws(fits[[i]], fn, sprintf("fit %d", i))
  }
  ref <- fits[[1L]]$data[c("ssb", "rec")]
  for (i in seq_along(fits)[-1L]) {
    if (!isTRUE(all.equal(fits[[i]]$data[c("ssb", "rec")], ref, check.attributes = FALSE))) {
      abort_arg(fn, "...", sprintf(paste0("must be fits of the same data; fit %d has other ",
                                          "stock or recruitment values than fit 1"), i))
    }
  }
  labels <- names(fits)
  if (is.null(labels)) labels <- rep("", length(fits))
  unnamed <- !nzchar(labels)
  labels[unnamed] <- vapply(fits[unnamed], function(f) f$model, "")
  labels <- make.unique(labels)
  names(fits) <- labels

  # loo() warns of every Pareto k above 0.5, once per fit; the table reports
  # the k values, and one warning below covers those above 0.7, where an
  # estimate is no longer reliable.
  loos <- lapply(fits, function(f) {
    withCallingHandlers(loo.quelbrin_fit(f), warning = function(w) {
      if (grepl("Pareto k", conditionMessage(w), fixed = TRUE)) invokeRestart("muffleWarning")
    })
  })
  # loo_compare() gives a matrix with the models as row names up to loo
  # 2.8, and a data frame with a `model` column after.
  cmp <- loo::loo_compare(loos)
  if (is.matrix(cmp)) {
    cmp <- list(model = rownames(cmp), elpd_diff = cmp[, "elpd_diff"], se_diff = cmp[, "se_diff"])
  }
  row <- match(labels, as.character(cmp$model))
  # Stacking from the pointwise leave-one-out densities, which fits with
  # different numbers of draws (a run length set by diagnostics) share.
  lpd <- vapply(loos, function(l) l$pointwise[, "elpd_loo"], numeric(nrow(ref)))
  weights <- stats::setNames(as.numeric(loo::stacking_weights(matrix(lpd, nrow(ref)))), labels)
  estimate <- function(what, column) vapply(loos, function(l) l$estimates[what, column], 1)
  k <- lapply(loos, loo::pareto_k_values)
  out <- data.frame(
    model = labels, elpd_loo = estimate("elpd_loo", "Estimate"),
    se_elpd_loo = estimate("elpd_loo", "SE"),
    elpd_diff = unname(cmp$elpd_diff[row]), se_diff = unname(cmp$se_diff[row]),
    p_loo = estimate("p_loo", "Estimate"), k_max = vapply(k, max, 1),
    n_k_high = vapply(k, function(v) sum(v > 0.7), 1L),
    weight = as.numeric(weights[labels]), stringsAsFactors = FALSE, row.names = NULL)
  out <- out[order(-out$elpd_loo), , drop = FALSE]
  rownames(out) <- NULL
  if (any(out$n_k_high > 0)) {
    warning(fn, ": Pareto k above 0.7 for some observations of ",
            paste(out$model[out$n_k_high > 0], collapse = ", "),
            "; their leave-one-out estimates are unreliable", call. = FALSE)
  }
  structure(out, fits = fits, loos = loos, class = c("quelbrin_comparison", "data.frame"))
}

#' @rdname compare_sr
#' @param x A comparison from `compare_sr()`.
#' @param digits Digits shown.
#' @export
print.quelbrin_comparison <- function(x, digits = 2, ...) {
  check_comparison(x, "print", "x")
  tab <- as.data.frame(unclass(x)[names(x)], stringsAsFactors = FALSE)
  cat("Leave-one-out comparison of ", nrow(tab), " stock-recruitment fits (",
      nrow(attr(x, "fits")[[1L]]$data), " observations)\n", sep = "")
  num <- c("elpd_loo", "se_elpd_loo", "elpd_diff", "se_diff", "p_loo", "k_max", "weight")
  tab[num] <- lapply(tab[num], function(v) formatC(v, format = "f", digits = digits))
  print(tab, row.names = FALSE, right = TRUE)
  if (any(x$n_k_high > 0)) {
    cat("Pareto k above 0.7 for some observations: their leave-one-out estimates are",
        "unreliable.\n")
  }
  invisible(x)
}

#' Model-averaged recruitment from a comparison
#'
#' Mixes the fits' posterior draws in the proportions of the stacking
#' weights of [compare_sr()] and summarises the mixture at each stock value.
#' Each fit contributes its share of `ndraws` draws, taken evenly from all
#' of its chains.
#'
#' @param object A comparison from [compare_sr()].
#' @param newdata Stock values: a numeric vector, or a data frame with a
#'   column `ssb`. By default, the observed stock.
#' @param level Coverage of the interval.
#' @param type `"recruitment"` (the default) for a new observation, the
#'   curve times a lognormal error drawn once per draw with R's generator;
#'   `"curve"` for the curve alone.
#' @param ndraws Number of draws in the mixture.
#' @param ... Unused.
#' @return A data frame with columns `ssb`, `median`, `lower` and `upper`.
#' @examples
#' set.seed(1)
#' ri <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker,
#'              niter = 500, burnin = 200, nchains = 2)
#' sg <- fit_sr(rec, ssb, model = "segreg", data = sim_ricker,
#'              niter = 500, burnin = 200, nchains = 2)
#' predict(compare_sr(ri, sg), newdata = c(2e5, 1e6))
#' @export
predict.quelbrin_comparison <- function(object, newdata = NULL, level = 0.95,
                                        type = c("recruitment", "curve"), ndraws = 4000,
                                        ...) {
  fn <- "predict"
  check_comparison(object, fn, "object")
  type <- check_choice(type, c("recruitment", "curve"), fn, "type")
  level <- check_number(level, fn, "level", 0, 1)
  ndraws <- check_count(ndraws, fn, "ndraws", 1L)
  fits <- attr(object, "fits")
  S <- if (is.null(newdata)) fits[[1L]]$data$ssb else newdata
  if (is.data.frame(S)) {
    if (!"ssb" %in% names(S)) abort_arg(fn, "newdata", "must have a column `ssb`")
    S <- S$ssb
  }
  if (!is.numeric(S) || !length(S) || anyNA(S) || any(!is.finite(S)) || any(S < 0)) {
    abort_arg(fn, "newdata", "must hold finite, non-negative stock values")
  }
  S <- as.double(S)
  counts <- mixture_counts(stats::setNames(object$weight, object$model)[names(fits)], ndraws)
  values <- do.call(rbind, lapply(names(fits)[counts > 0], function(nm) {
    pooled <- do.call(rbind, fits[[nm]]$draws)
    k <- counts[[nm]]
    rows <- (seq_len(k) - 1L) * nrow(pooled) %/% k + 1L
    draws <- pooled[rows, , drop = FALSE]
    logf <- sr_log_curve(fits[[nm]]$model, draws, S)
    if (type == "recruitment") {
      logf <- logf + stats::rnorm(length(logf), 0, sqrt(draws[, "sigma2"]))
    }
    exp(logf)
  }))
  cbind(data.frame(ssb = S), band_table(values, level))
}

# A comparison from compare_sr(): its table and the fits it compared, one
# per row, each still a complete fit.
check_comparison <- function(x, fn, arg) {
  fits <- attr(x, "fits")
  ok <- inherits(x, "quelbrin_comparison") && is.list(fits) && length(fits) >= 2L &&
    all(c("model", "weight", "n_k_high") %in% names(x)) && setequal(names(fits), x$model) &&
    all(vapply(fits, function(f) inherits(f, "quelbrin_sr") && is.null(fit_problem(f)), TRUE))
  if (!ok) {
    abort_arg(fn, arg, "must be a comparison from compare_sr(), with its table and the fits ",
              "it compared (attribute \"fits\"), not ", describe_type(x))
  }
  invisible(x)
}

# Whole numbers of draws in proportion to the weights, summing to `total`
# (largest remainders get the draws left over).
mixture_counts <- function(weights, total) {
  raw <- weights / sum(weights) * total
  counts <- floor(raw)
  left <- total - sum(counts)
  if (left > 0) {
    extra <- order(raw - counts, decreasing = TRUE)[seq_len(left)]
    counts[extra] <- counts[extra] + 1
  }
  stats::setNames(as.integer(counts), names(weights))
}
