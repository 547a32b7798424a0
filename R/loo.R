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

# Posterior median of the log residual of each observation, raw and (unless
# `standard` is FALSE) divided by the draw's sigma.
resid_summary <- function(fit, ndraws, standard = TRUE) {
  draws <- pooled_draws(fit$draws, ndraws)
  res <- resid_draws(fit, draws)
  list(raw = apply(res, 2L, stats::median),
       standard = if (standard) apply(res / sqrt(draws[, "sigma2"]), 2L, stats::median))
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
#' differences of expected log predictive density (elpd) from the best fit,
#' the Pareto \eqn{k} diagnostics, and model weights from
#' [loo::loo_model_weights()].
#'
#' @section Weights:
#' `method = "stacking"` (the default) gives the weights of the mixture of
#' the fits' predictive distributions that predicts left-out observations
#' best (Yao, Vehtari, Simpson and Gelman 2018). When the curves predict
#' alike, the mixture gains nothing from a second curve, and stacking may put
#' all the weight on one of them even though the data cannot tell them
#' apart. `method = "pseudobma"` gives weights proportional to
#' \eqn{\exp(\mathrm{elpd})}, regularised by the Bayesian bootstrap of the
#' pointwise elpd (drawn with R's generator), which spread the weight by the
#' uncertainty of the elpd differences. When one fit gets more than 0.99 of
#' the weight while another fit's elpd is within two standard errors of the
#' best, a warning says so: the weights then reflect the method more than
#' the data.
#'
#' @section Exact refits:
#' Pareto-smoothed importance sampling is unreliable for an observation with
#' Pareto \eqn{k} above `k_threshold` (0.7 by default): the full posterior is
#' too far from the one without it. With `refit = TRUE` such an observation
#' is left out and the fit is run again, with the prior of the full fit (so
#' that only the data change), the same model, sampler, chains, burn-in,
#' thinning, run-length settings and proposal variances (exact and classic
#' samplers), and the observation's elpd is computed exactly from the refit's
#' draws: \eqn{\log} of the mean over the draws of the lognormal density of
#' the left-out recruitment. Its \eqn{k} is then set to 0 in the `loo`
#' object, and the estimates are summed again. The refits draw their random
#' numbers from streams of their own: one number taken from the user's
#' stream gives a seed \eqn{s}, and the refit for observation \eqn{i}
#' (counted in the data's order) runs after `set.seed(s + i)`, in every fit
#' alike; the user's stream is then put back, moved on by that one draw. So
#' [set.seed()] reproduces the comparison.
#'
#' @param ... Fits from [fit_sr()] of the same data, as arguments (named or
#'   not) or as one list.
#' @param method `"stacking"` or `"pseudobma"`; see Weights.
#' @param refit `TRUE` refits the fits without each observation whose Pareto
#'   \eqn{k} exceeds `k_threshold`; see Exact refits.
#' @param k_threshold The Pareto \eqn{k} above which an observation is
#'   refitted, in (0, 1).
#' @return A data frame of class `quelbrin_comparison`, one row per fit,
#'   best first: `model` (the name of the argument or list element, or the
#'   model), `elpd_loo` and `se_elpd_loo`, `elpd_diff` and `se_diff` (from
#'   [loo::loo_compare()]), `p_loo` (effective number of parameters),
#'   `k_max` (largest Pareto \eqn{k} of the importance sampling), `n_k_high`
#'   (observations with \eqn{k} above `k_threshold`, where the importance
#'   sampling estimate is unreliable), `n_refit` (those of them whose elpd
#'   comes from an exact refit) and `weight`. The fits, their `loo` objects
#'   (with the exact elpd of the refitted observations), the method and a
#'   table of the refits (`refits`: fit, observation, Pareto \eqn{k}, the
#'   seed and the importance-sampling and exact elpd, `NA` where the refit
#'   failed) are kept as attributes;
#'   [predict.quelbrin_comparison()] mixes the fits by the weights.
#' @references
#' Vehtari, A., Gelman, A. and Gabry, J. (2017) Practical Bayesian model
#' evaluation using leave-one-out cross-validation and WAIC. \emph{Statistics
#' and Computing} 27, 1413--1432.
#'
#' Yao, Y., Vehtari, A., Simpson, D. and Gelman, A. (2018) Using stacking to
#' average Bayesian predictive distributions. \emph{Bayesian Analysis} 13,
#' 917--1007.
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
#' compare_sr(ricker = ri, segreg = sg, bevholt = bh, method = "pseudobma")
#' predict(cmp, newdata = c(2e5, 5e5, 1e6))
#' @export
compare_sr <- function(..., method = c("stacking", "pseudobma"), refit = TRUE,
                       k_threshold = 0.7) {
  fn <- "compare_sr"
  method <- check_choice(method, c("stacking", "pseudobma"), fn, "method")
  refit <- check_flag(refit, fn, "refit")
  k_threshold <- check_number(k_threshold, fn, "k_threshold", 0, 1)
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
  # the k values, the observations above the threshold are refitted, and
  # one warning below covers any left.
  loos <- lapply(fits, function(f) {
    withCallingHandlers(loo.quelbrin_fit(f), warning = function(w) {
      if (grepl("Pareto k", conditionMessage(w), fixed = TRUE)) invokeRestart("muffleWarning")
    })
  })
  k <- lapply(loos, loo::pareto_k_values)
  high <- lapply(k, function(v) which(v > k_threshold))
  refits <- NULL
  if (refit && any(lengths(high) > 0L)) {
    seed <- sample.int(.Machine$integer.max - nrow(ref), 1L)
    refits <- exact_loo(fits, loos, high, k, seed)
    for (nm in unique(refits$fit)) {
      done <- refits[refits$fit == nm & !is.na(refits$elpd_exact), , drop = FALSE]
      if (nrow(done)) loos[[nm]] <- replace_elpd(loos[[nm]], done$observation, done$elpd_exact)
    }
  }
  n_refit <- vapply(labels, function(nm) sum(refits$fit == nm & !is.na(refits$elpd_exact)), 1L)
  # loo_compare() gives a matrix with the models as row names up to loo
  # 2.8, and a data frame with a `model` column after.
  cmp <- loo::loo_compare(loos)
  if (is.matrix(cmp)) {
    cmp <- list(model = rownames(cmp), elpd_diff = cmp[, "elpd_diff"], se_diff = cmp[, "se_diff"])
  }
  row <- match(labels, as.character(cmp$model))
  # The weights from the pointwise leave-one-out densities of the loo
  # objects, which fits with different numbers of draws (a run length set
  # by diagnostics) share.
  weights <- loo::loo_model_weights(unname(loos), method = method)
  weights <- stats::setNames(as.numeric(weights), labels)
  estimate <- function(what, column) vapply(loos, function(l) l$estimates[what, column], 1)
  out <- data.frame(
    model = labels, elpd_loo = estimate("elpd_loo", "Estimate"),
    se_elpd_loo = estimate("elpd_loo", "SE"),
    elpd_diff = unname(cmp$elpd_diff[row]), se_diff = unname(cmp$se_diff[row]),
    p_loo = estimate("p_loo", "Estimate"), k_max = vapply(k, max, 1),
    n_k_high = lengths(high), n_refit = unname(n_refit),
    weight = as.numeric(weights[labels]), stringsAsFactors = FALSE, row.names = NULL)
  out <- out[order(-out$elpd_loo), , drop = FALSE]
  rownames(out) <- NULL
  left <- out$n_k_high > out$n_refit
  if (any(left)) {
    warning(fn, ": Pareto k above ", format(k_threshold), " for some observations of ",
            paste(out$model[left], collapse = ", "),
            "; their leave-one-out estimates are unreliable (`refit = TRUE` computes them ",
            "exactly)", call. = FALSE)
  }
  # Stacking puts all the weight on one of several curves that predict
  # alike; an elpd within 2 SE of the best says the data cannot tell them
  # apart.
  top <- which.max(out$weight)
  close <- setdiff(which(abs(out$elpd_diff) <= 2 * out$se_diff), top)
  if (out$weight[top] > 0.99 && length(close)) {
    warning(fn, ": ", out$model[top], " has all the weight (",
            formatC(out$weight[top], format = "f", digits = 3), ") while the elpd of ",
            paste(out$model[close], collapse = ", "), " is within 2 standard errors of the ",
            "best; the data do not tell these curves apart, and the weights reflect the ",
            "method (", method, ") more than the data", call. = FALSE)
  }
  structure(out, fits = fits, loos = loos, method = method, k_threshold = k_threshold,
            refits = refits,
            class = c("quelbrin_comparison", "data.frame"))
}

# Exact leave-one-out elpd by refitting: for fit `nm` and each observation i
# of high[[nm]], the fit without observation i, run under set.seed(seed + i)
# in a stream of its own, and the log of the mean lognormal density of the
# left-out recruitment over its draws. The user's generator state is put
# back afterwards.
exact_loo <- function(fits, loos, high, k, seed) {
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (!is.null(saved)) assign(".Random.seed", saved, envir = globalenv()))
  rows <- list()
  for (nm in names(fits)) {
    for (i in high[[nm]]) {
      set.seed(seed + i)
      # A refit that cannot run (too few observations left, say) keeps the
      # importance-sampling estimate, with a warning that says why.
      exact <- tryCatch(heldout_elpd(refit_without(fits[[nm]], i), fits[[nm]]$data[i, ]),
                        error = function(e) {
                          warning("compare_sr: the refit of ", nm, " without observation ", i,
                                  " failed (", conditionMessage(e), "); its leave-one-out ",
                                  "estimate stays the importance-sampling one", call. = FALSE)
                          NA_real_
                        })
      rows[[length(rows) + 1L]] <- data.frame(
        fit = nm, observation = i, pareto_k = k[[nm]][i], seed = seed + i,
        elpd_psis = loos[[nm]]$pointwise[i, "elpd_loo"], elpd_exact = exact,
        stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}

# A stock-recruitment fit run again without observation i: the full fit's
# prior, model and run settings; the proposal variances of the exact and
# classic samplers (so no pilot tuning); for the adaptive sampler, a run
# length set by diagnostics when the fit's was.
refit_without <- function(fit, i) {
  # Leaving a year out of AR(1) residuals breaks the series the model
  # conditions on, and a covariate's held-out density needs its value: for
  # such fits the importance-sampling estimate stays.
  if (isTRUE(fit$ar1) || length(fit$covariates$names)) {
    stop("an exact refit is not available for a fit with AR(1) residuals or covariates",
         call. = FALSE)
  }
  data <- fit$data[-i, , drop = FALSE]
  ctl <- fit$controls
  adaptive <- identical(fit$sampler, "adaptive")
  niter <- if (adaptive && is.null(fit$call$niter)) NULL else ctl[["niter"]]
  fit_sr(data$rec, data$ssb, model = fit$model, year = data$year, spr0 = fit$spr0,
         prior = fit$prior, propvar = if (!adaptive) fit$propvar, niter = niter,
         burnin = ctl[["burnin"]], thin = ctl[["thin"]], nchains = ctl[["nchains"]],
         sampler = fit$sampler, control = fit$control)
}

# log mean_s p(rec | theta_s) over the draws of `fit`, for one observation
# (a row with ssb and rec), computed on the log scale without underflow.
heldout_elpd <- function(fit, obs) {
  draws <- do.call(rbind, fit$draws)
  mu <- sr_log_curve(fit$model, draws, obs$ssb)[, 1L]
  ll <- stats::dnorm(log(obs$rec), mu, sqrt(draws[, "sigma2"]), log = TRUE) - log(obs$rec)
  top <- max(ll)
  top + log(mean(exp(ll - top)))
}

# A loo object with the elpd of observations `obs` replaced by exact values:
# their p_loo is the full posterior's lpd minus the exact elpd, their Monte
# Carlo error and Pareto k are 0, and the estimates are the sums again
# (standard errors sqrt(n) times the pointwise standard deviation, as
# loo::loo() computes them).
replace_elpd <- function(x, obs, elpd) {
  pw <- x$pointwise
  lpd <- pw[obs, "elpd_loo"] + pw[obs, "p_loo"]
  pw[obs, "elpd_loo"] <- elpd
  pw[obs, "p_loo"] <- lpd - elpd
  if ("mcse_elpd_loo" %in% colnames(pw)) pw[obs, "mcse_elpd_loo"] <- 0
  pw[obs, "looic"] <- -2 * elpd
  x$pointwise <- pw
  x$diagnostics$pareto_k[obs] <- 0
  n <- nrow(pw)
  for (what in c("elpd_loo", "p_loo", "looic")) {
    x$estimates[what, ] <- c(sum(pw[, what]), sqrt(n) * stats::sd(pw[, what]))
    # Older loo objects repeat the estimates as elements of their own.
    if (what %in% names(x)) x[[what]] <- x$estimates[what, "Estimate"]
    se <- paste0("se_", what)
    if (se %in% names(x)) x[[se]] <- x$estimates[what, "SE"]
  }
  x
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
  method <- attr(x, "method")
  if (!is.null(method)) cat("Weights by ", method, ".\n", sep = "")
  k_threshold <- attr(x, "k_threshold")
  if (is.null(k_threshold)) k_threshold <- 0.7
  n_refit <- if (is.null(x$n_refit)) 0 else x$n_refit
  if (sum(n_refit) > 0) {
    cat("Exact refits without each observation whose Pareto k is above ",
        format(k_threshold), ": ", sum(n_refit), ".\n", sep = "")
  }
  if (any(x$n_k_high > n_refit)) {
    cat("Pareto k above ", format(k_threshold), " for some observations: their leave-one-out ",
        "estimates are unreliable.\n", sep = "")
  }
  invisible(x)
}

#' Model-averaged recruitment from a comparison
#'
#' Mixes the fits' posterior draws in the proportions of the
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
