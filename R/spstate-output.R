# Outputs of the state-space production model: the fitted indices, the
# process deviations, projections with process error, the pointwise
# log likelihood. status() and the Kobe plot read r, K and the biomass
# draws as for the observation-error model.

# Pooled draws of the parameters, the biomass and the process deviations,
# thinned alike so that row i of each belongs to the same draw.
spstate_pooled <- function(fit, ndraws) {
  list(draws = pooled_draws(fit$draws, ndraws), biomass = pooled_draws(fit$biomass, ndraws),
       process = pooled_draws(fit$process, ndraws))
}

# The available biomass relative to K, A_t = max(B_t - cfrac C_t / K, 0.01),
# draws by years.
spstate_available <- function(fit, draws, biomass) {
  taken <- matrix(fit$cfrac * fit$data$catch, nrow(biomass), ncol(biomass), byrow = TRUE)
  pmax((biomass - taken) / draws[, "K"], 0.01)
}

# The fitted index of each observation and its variance, draws by
# observations, with the observations' table (index, year, observed).
spstate_fitted <- function(fit, pooled) {
  labels <- colnames(fit$index)
  avail <- spstate_available(fit, pooled$draws, pooled$biomass)
  se2 <- if (is.null(fit$index_se)) array(0, dim(fit$index)) else fit$index_se^2
  obs <- which(!is.na(fit$index), arr.ind = TRUE)
  obs <- obs[order(obs[, 2L], obs[, 1L]), , drop = FALSE]
  q_col <- spstate_index_names("q", labels)[obs[, 2L]]
  s_col <- spstate_index_names("sigma2", labels)[obs[, 2L]]
  fitted <- pooled$draws[, q_col, drop = FALSE] * avail[, obs[, 1L], drop = FALSE]
  var <- sweep(pooled$draws[, s_col, drop = FALSE], 2L, se2[obs], "+")
  list(obs = data.frame(index = labels[obs[, 2L]], year = fit$data$year[obs[, 1L]],
                        observed = fit$index[obs], stringsAsFactors = FALSE),
       fitted = unname(fitted), var = unname(var))
}

#' Outputs of the state-space production model
#'
#' `predict()` gives the management quantities (as for the
#' observation-error model, see [predict.quelbrin_sp()]), the biomass of
#' every year, the fit of each index (`type = "index"`: one row per
#' observation, with its index's name, the posterior median and interval of
#' \eqn{q_j A_t}, and the log residual of the observation against the
#' posterior median), or the process deviations \eqn{\eta_t} (`type =
#' "process"`: one row per year from the second, the deviation of the step
#' into that year).
#'
#' `plot()` draws, with `type = "fit"`, the biomass, the catch and each index against its
#' fit, with a panel of the index's log residuals and the p-value of a runs
#' test on their signs (few runs, a residual pattern, give a small p);
#' `type = "process"` draws the process deviations with their interval;
#' `"status"`, `"kobe"` and `"trace"` are those of the observation-error
#' model.
#'
#' @param object,x A fit from [fit_sp()] with `process = TRUE`.
#' @param type The output; see above.
#' @param level Coverage of the intervals.
#' @param ndraws Largest number of draws used, taken evenly from all chains;
#'   `NULL` uses all.
#' @param newdata Not used; anything but `NULL` is an error.
#' @param ... Unused by `predict()`; graphical parameters for `plot()`.
#' @return `predict()`: a data frame (see above). `plot()`: `x`, invisibly.
#' @seealso [fit_sp()], [status()], [project()], [hindcast()].
#' @examples
#' set.seed(2)
#' fit <- fit_sp(catch, index, data = sim_production, year = year,
#'               process = TRUE, niter = 300, burnin = 300, nchains = 2)
#' predict(fit)
#' head(predict(fit, type = "index"))
#' plot(fit, type = "process")
#' @name spstate_outputs
NULL

#' @rdname spstate_outputs
#' @export
predict.quelbrin_spstate <- function(object, type = c("management", "biomass", "index",
                                                      "process"),
                                     level = 0.95, ndraws = NULL, newdata = NULL, ...) {
  fn <- "predict"
  type <- check_choice(type, c("management", "biomass", "index", "process"), fn, "type")
  if (type %in% c("management", "biomass")) return(NextMethod())
  if (!is.null(newdata)) {
    abort_arg(fn, "newdata", "is not used by a surplus-production fit; leave it out and ",
              "choose the output with `type`")
  }
  reject_dots(fn, "a surplus-production fit", c("type", "level", "ndraws"), ...)
  level <- check_number(level, fn, "level", 0, 1)
  if (!is.null(ndraws)) ndraws <- check_count(ndraws, fn, "ndraws", 1L)
  pooled <- spstate_pooled(object, ndraws)
  if (type == "process") {
    return(cbind(data.frame(year = object$data$year[-1L]), band_table(pooled$process, level)))
  }
  f <- spstate_fitted(object, pooled)
  band <- band_table(f$fitted, level)
  cbind(f$obs, band, residual = log(f$obs$observed) - log(band$median))
}

#' @rdname spstate_outputs
#' @export
plot.quelbrin_spstate <- function(x, type = c("fit", "process", "status", "kobe", "trace"),
                                  level = 0.95, ndraws = 1000, ...) {
  type <- check_choice(type, c("fit", "process", "status", "kobe", "trace"), "plot", "type")
  level <- check_number(level, "plot", "level", 0, 1)
  ndraws <- check_count(ndraws, "plot", "ndraws", 1L)
  dots <- list(...)
  if (type == "status") return(plot_status(x, level, ndraws, dots))
  if (type == "kobe") return(plot_kobe(x, ndraws, dots))
  if (type == "trace") return(plot_traces(x, dots))
  if (type == "process") {
    pr <- predict(x, type = "process", level = level, ndraws = ndraws)
    plot_with(list(x = pr$year, y = pr$median, type = "n", xlab = "year",
                   ylab = expression(eta[t]), main = "Process deviations"), dots,
              ydata = c(pr$lower, pr$upper, 0))
    draw_band(pr$year, pr$lower, pr$upper)
    graphics::abline(h = 0, col = "grey40")
    graphics::lines(pr$year, pr$median, lwd = 2, col = "steelblue4")
    return(invisible(x))
  }
  bio <- predict(x, type = "biomass", level = level, ndraws = ndraws)
  idx <- predict(x, type = "index", level = level, ndraws = ndraws)
  labels <- colnames(x$index)
  # Each index's fit in every year, so that its gaps show what the model
  # expects there.
  pooled <- spstate_pooled(x, ndraws)
  avail <- spstate_available(x, pooled$draws, pooled$biomass)
  q_cols <- spstate_index_names("q", labels)
  op <- graphics::par(mfrow = c(1L + length(labels), 2L), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(op))
  plot_with(list(x = bio$year, y = bio$median, type = "n", xlab = "year", ylab = "biomass",
                 main = "Biomass"), dots, ydata = c(bio$lower, bio$upper), yzero = TRUE)
  draw_band(bio$year, bio$lower, bio$upper)
  graphics::lines(bio$year, bio$median, lwd = 2, col = "steelblue4")
  catch <- x$data$catch
  plot_with(list(x = x$data$year, y = catch, type = "h", lwd = 4, col = "grey40",
                 xlab = "year", ylab = "catch", main = "Catch"), dots,
            ydata = catch, yzero = TRUE)
  for (j in seq_along(labels)) {
    lab <- labels[j]
    d <- idx[idx$index == lab, , drop = FALSE]
    all <- band_table(pooled$draws[, q_cols[j]] * avail, level)
    plot_with(list(x = d$year, y = d$observed, pch = 19, xlab = "year", ylab = lab,
                   xlim = range(bio$year), main = sprintf("%s and its fit", lab)), dots,
              ydata = c(d$observed, all$lower, all$upper), yzero = TRUE)
    draw_band(bio$year, all$lower, all$upper)
    graphics::lines(bio$year, all$median, lwd = 2, col = "steelblue4")
    graphics::points(d$year, d$observed, pch = 19)
    test <- runs_test(d$residual)
    p_text <- if (is.na(test$p.value)) "NA" else format.pval(test$p.value, digits = 2)
    bound <- max(abs(d$residual), 1e-3) * 1.05
    plot_with(list(x = d$year, y = d$residual, type = "h", lwd = 3, xlab = "year",
                   ylab = "log residual", xlim = range(bio$year), ylim = c(-bound, bound),
                   main = sprintf("Residuals of %s (runs test p = %s)", lab, p_text)), dots)
    graphics::abline(h = 0, col = "grey40")
  }
  invisible(x)
}

# The projection of a state-space fit: each draw carried forward from its
# final biomass with the production step, the step's process deviation
# drawn from N(0, sigma_p^2) of the same draw (R's generator), under each
# scenario. The structure is that of project().
project_spstate <- function(fit, pooled, scenarios, years, step_years) {
  r <- pooled$draws[, "r"]
  K <- pooled$draws[, "K"]
  nd <- length(r)
  n <- fit$n
  sp <- sqrt(if (is.na(fit$sigma_p)) pooled$draws[, "sigma2_p"] else rep(fit$sigma_p^2, nd))
  pm1 <- sp_draw_shape(fit, pooled$draws) - 1
  last_catch <- fit$data$catch[n]
  step <- function(b, catch) {
    g <- b + r * b * (1 - b^pm1) - catch / K
    pmax(g, 0.01) * exp(stats::rnorm(nd, 0, sp))
  }
  # The same deviations in every scenario: the scenarios differ by their
  # catch alone, so that their risks compare like with like.
  seed <- stats::runif(1L) * .Machine$integer.max
  lapply(seq_len(nrow(scenarios)), function(i) {
    with_user_stream({
      set.seed(seed)
      rel <- taken <- asked <- matrix(0, nd, years)
      b <- step(pooled$biomass[, n] / K, last_catch)
      for (t in seq_len(years)) {
        rel[, t] <- b
        want <- if (scenarios$type[i] == "catch") rep(scenarios$value[i], nd) else
          scenarios$value[i] * b * K
        # No more than the stock can give: its biomass and production less
        # the floor of 0.01 K, as in the model without process error.
        room <- pmax(K * (b + r * b * (1 - b^pm1) - 0.01), 0)
        asked[, t] <- want
        taken[, t] <- pmin(want, room)
        b <- step(b, taken[, t])
      }
      list(biomass = rel * K, catch = taken, asked = asked)
    })
  })
}

#' @export
log_lik.quelbrin_spstate <- function(x, ...) {
  pooled <- spstate_pooled(x, NULL)
  f <- spstate_fitted(x, pooled)
  y <- matrix(log(f$obs$observed), nrow(f$fitted), ncol(f$fitted), byrow = TRUE)
  ll <- stats::dnorm(y, log(f$fitted), sqrt(f$var), log = TRUE)
  colnames(ll) <- paste0(f$obs$index, "[", f$obs$year, "]")
  attr(ll, "chain") <- rep(seq_along(x$draws), vapply(x$draws, nrow, 1L))
  ll
}

#' Leave-one-out cross-validation of a state-space production fit
#'
#' The pointwise log likelihood of each index observation given the
#' states (the biomass of its year) and the index's catchability and
#' variance, and PSIS-LOO ([loo::loo()]) on it. This is the predictive
#' density of a new observation of the same year's biomass, not of a year
#' left out: leaving out an observation moves its year's state, which the
#' importance weights of one observation can follow only where the state is
#' pinned by the process model rather than by the observation. Where it is
#' not (more than a tenth of the observations with a Pareto \eqn{k} above
#' 0.7), the estimate would be unreliable and `loo()` refuses, naming
#' [hindcast()], which refits without the left-out years instead.
#'
#' @param x A fit from [fit_sp()] with `process = TRUE`.
#' @param ... Passed to [loo::loo()].
#' @return A `psis_loo` object.
#' @method loo quelbrin_spstate
#' @export
loo.quelbrin_spstate <- function(x, ...) {
  ll <- log_lik(x)
  chain <- attr(ll, "chain")
  attr(ll, "chain") <- NULL
  r_eff <- loo::relative_eff(exp(ll), chain_id = chain)
  out <- suppressWarnings(loo::loo(ll, r_eff = r_eff, ...))
  k <- out$diagnostics$pareto_k
  if (mean(k > 0.7) > 0.1) {
    stop(sprintf(paste0(
      "loo: %d of the %d observations have a Pareto k above 0.7: each pins its own year's ",
      "biomass, so leaving it out moves the state more than importance sampling can ",
      "follow, and PSIS-LOO would be unreliable; use hindcast(fit) to cross-validate the ",
      "indices by refitting"), sum(k > 0.7), length(k)), call. = FALSE)
  }
  out
}

# The fitted index and the log residual of each observation: the posterior
# medians, named "<index>[<year>]".
#' @export
fitted.quelbrin_spstate <- function(object, ...) {
  idx <- predict(object, type = "index")
  stats::setNames(idx$median, paste0(idx$index, "[", idx$year, "]"))
}

#' @export
residuals.quelbrin_spstate <- function(object, ...) {
  f <- spstate_fitted(object, spstate_pooled(object, NULL))
  resid <- log(matrix(f$obs$observed, nrow(f$fitted), ncol(f$fitted), byrow = TRUE)) -
    log(f$fitted)
  stats::setNames(column_medians(resid), paste0(f$obs$index, "[", f$obs$year, "]"))
}
