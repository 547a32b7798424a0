#' Hindcast cross-validation of a production fit
#'
#' For each peel \eqn{h = 1, \dots,} `peels`, the model is fitted again to
#' the series up to year \eqn{T - h} (every index observation after it
#' removed), with the catch of year \eqn{T - h} kept, and the biomass of
#' year \eqn{T - h + 1} is predicted one step ahead by the production step
#' (and its process error, for the state-space model; without process
#' error the step is deterministic given each draw's parameters). The prediction of each index there is the
#' posterior median of \eqn{q_j A_{T-h+1}}, compared with what was
#' observed. The mean absolute scaled error of each index (MASE; Hyndman and
#' Koehler 2006, as reported by JABBA and by Kell et al. 2021) is the mean
#' absolute error of those predictions on the log scale over the mean
#' absolute error of the naive prediction, the index's previous
#' observation: below 1, the model predicts the index better than
#' persistence does. Peels whose year has no observation of an index do not
#' score it.
#'
#' The refits take the fit's sampler, priors (in the data's units),
#' settings and run controls; each draws its chains' seeds from R's
#' generator, so `set.seed()` fixes a hindcast. For the model without
#' process error the single index is labelled `index`, and the predictions
#' use up to 10000 draws of each refit, taken evenly from its chains.
#'
#' @param fit A fit from [fit_sp()], with or without `process = TRUE`.
#' @param peels Number of final years taken off in turn, at least 1, leaving
#'   at least 5 years and every index at least one observation (three for
#'   the model without process error, which fit_sp() needs).
#' @return An object of class `quelbrin_hindcast`: a list with `predictions`,
#'   a data frame with one row per index and peel whose year has an
#'   observation (`index`, `peel`, `year`, `observed`, `predicted`, `lower`
#'   and `upper`, the 95 % interval of the fitted index, and `naive`, the
#'   previous observation), `mase`, a data frame with one row per index
#'   (`index`, `n`, the scored predictions, and `mase`), and `fits`, the
#'   refits.
#' @references Hyndman, R. J. and Koehler, A. B. (2006). Another look at
#'   measures of forecast accuracy. International Journal of Forecasting 22,
#'   679-688. Kell, L. T. et al. (2021). Validation of stock assessment
#'   methods: is it me or my model talking? ICES Journal of Marine Science
#'   78, 2244-2255.
#' @seealso [fit_sp()], [retro()].
#' @examples
#' \donttest{
#' set.seed(2)
#' fit <- fit_sp(catch, index, data = sim_production, year = year,
#'               process = TRUE, niter = 300, burnin = 300, nchains = 2)
#' hc <- hindcast(fit, peels = 3)
#' hc
#' # Without process error:
#' fit0 <- fit_sp(catch, index, data = sim_production, year = year,
#'                niter = 300, burnin = 300, nchains = 2)
#' hindcast(fit0, peels = 3)$mase
#' }
#' @export
hindcast <- function(fit, peels = 5) {
  fn <- "hindcast"
  if (!inherits(fit, "quelbrin_sp")) {
    abort_arg(fn, "fit", "must be a production fit from fit_sp(), not ",
              if (inherits(fit, "quelbrin_fit")) "a fit of another model" else describe_type(fit))
  }
  state <- inherits(fit, "quelbrin_spstate")
  peels <- check_count(peels, fn, "peels", 1L)
  n <- fit$n
  index <- hindcast_index(fit)
  labels <- colnames(index)
  if (n - peels < 5L) {
    abort_arg(fn, "peels", sprintf("must leave at least 5 years to fit (the series has %d), not %d",
                                   n, peels))
  }
  # A refit needs an observation of every index, and the model without
  # process error three of its index, as fit_sp() does.
  need <- if (state) 1L else 3L
  left <- colSums(!is.na(index[seq_len(n - peels), , drop = FALSE]))
  if (any(left < need)) {
    abort_arg(fn, "peels", "must leave every index ",
              if (need == 1L) "an observation" else sprintf("%d observations", need), "; ",
              paste0("`", labels[left < need], "`", collapse = ", "),
              sprintf(" has %s before year %s", if (need == 1L) "none" else
                paste(left[left < need], collapse = ", "), format(fit$data$year[n - peels + 1L])))
  }
  refit <- if (state) hindcast_refit_spstate else hindcast_refit_sp
  rows <- list()
  fits <- vector("list", peels)
  for (h in seq_len(peels)) {
    m <- n - h + 1L
    run <- refit(fit, index, m, fn)
    fits[[h]] <- run$fit
    for (j in seq_along(labels)) {
      obs <- index[m, j]
      if (is.na(obs)) next
      before <- which(!is.na(index[seq_len(m - 1L), j]))
      qs <- stats::quantile(run$predicted[, j], c(0.5, 0.025, 0.975), names = FALSE)
      rows[[length(rows) + 1L]] <- data.frame(
        index = labels[j], peel = h, year = fit$data$year[m], observed = obs,
        predicted = qs[1L], lower = qs[2L], upper = qs[3L],
        naive = if (length(before)) index[max(before), j] else NA_real_,
        stringsAsFactors = FALSE)
    }
  }
  pred <- if (length(rows)) do.call(rbind, rows) else
    data.frame(index = character(), peel = integer(), year = numeric(), observed = numeric(),
               predicted = numeric(), lower = numeric(), upper = numeric(), naive = numeric())
  mase <- do.call(rbind, lapply(labels, function(lab) {
    d <- pred[pred$index == lab & !is.na(pred$naive), , drop = FALSE]
    model <- mean(abs(log(d$observed) - log(d$predicted)))
    naive <- mean(abs(log(d$observed) - log(d$naive)))
    data.frame(index = lab, n = nrow(d), mase = if (nrow(d)) model / naive else NA_real_,
               stringsAsFactors = FALSE)
  }))
  structure(list(predictions = pred, mase = mase, fits = fits, peels = peels),
            class = "quelbrin_hindcast")
}

# The indices of a production fit as a years x indices matrix: the
# state-space fit's own, or the single index of the model without process
# error (NA before it starts).
hindcast_index <- function(fit) {
  if (inherits(fit, "quelbrin_spstate")) return(fit$index)
  matrix(fit$data$index, ncol = 1L, dimnames = list(NULL, "index"))
}

# The refit of a peel, with the data up to year m and every index value of
# year m removed, and the draws of the prediction of each index in year m
# (draws x indices). The state-space model steps year m from m - 1 with its
# process error.
hindcast_refit_spstate <- function(fit, index, m, fn) {
  keep <- seq_len(m)
  idx <- index[keep, , drop = FALSE]
  idx[m, ] <- NA
  ctl <- fit$controls
  niter <- if (is.null(fit$call$niter)) NULL else ctl[["niter"]]
  se <- if (is.null(fit$index_se)) NULL else fit$index_se[keep, , drop = FALSE]
  refit <- suppressWarnings(fit_spstate(
    fit$data$catch[keep], idx, se, fit$data$year[keep], fit$p,
    if (is.na(fit$dep0)) NULL else fit$dep0, fit$cfrac,
    if (is.na(fit$sigma_p)) NULL else fit$sigma_p, fit$prior, NULL, niter,
    ctl[["burnin"]], ctl[["thin"]], ctl[["nchains"]], fit$control, TRUE, fn, NULL, fit$nuts,
    fit$bmsyk_prior))
  pooled <- spstate_pooled(refit, NULL)
  avail <- spstate_available(refit, pooled$draws, pooled$biomass)[, m]
  q <- pooled$draws[, spstate_index_names("q", colnames(index)), drop = FALSE]
  list(fit = refit, predicted = q * avail)
}

# The model without process error: the refit's biomass of year m follows
# from each draw's parameters and the catch of year m - 1 alone; the
# prediction is q A_m over up to 10000 draws taken evenly from the chains.
# The refit takes the fit's sampler, priors, settings (a sampled p keeps
# its prior on B_MSY/K and starts where the fit started) and run controls.
hindcast_refit_sp <- function(fit, index, m, fn) {
  keep <- seq_len(m)
  idx <- index[keep, 1L]
  idx[m] <- NA
  ctl <- fit$controls
  sampled <- is.na(fit$p)
  args <- list(catch = fit$data$catch[keep], index = idx, year = fit$data$year[keep],
               p = if (sampled) sp_shape(fit$init[["bmsyk"]]) else fit$p,
               dep0 = if (is.na(fit$dep0)) NULL else fit$dep0, cfrac = fit$cfrac,
               prior = fit$prior, niter = if (is.null(fit$call$niter)) NULL else ctl[["niter"]],
               burnin = ctl[["burnin"]], thin = ctl[["thin"]], nchains = ctl[["nchains"]],
               sampler = fit$sampler, quiet = TRUE, bmsyk_prior = fit$bmsyk_prior)
  if (!is.null(fit$control)) args$control <- fit$control
  if (!is.null(fit$nuts)) args$nuts <- fit$nuts
  refit <- suppressWarnings(do.call(fit_sp, args))
  pooled <- sp_pooled(refit, 10000L)
  avail <- sp_available(refit, pooled$draws)[, m]
  list(fit = refit, predicted = matrix(pooled$draws[, "q"] * avail, ncol = 1L))
}

#' @rdname hindcast
#' @param x A hindcast from `hindcast()`.
#' @param digits Significant digits.
#' @param ... Unused.
#' @export
print.quelbrin_hindcast <- function(x, digits = 3, ...) {
  cat(sprintf("Hindcast cross-validation, %d peel%s: one-step-ahead predictions of each index\n",
              x$peels, if (x$peels > 1L) "s" else ""))
  show <- function(tab, numbers) {
    out <- cbind(index = tab$index, year = if (!is.null(tab$year)) format(tab$year),
                 format_table(tab[numbers], digits))
    rownames(out) <- rep("", nrow(out))
    print(out, quote = FALSE, right = TRUE)
  }
  show(x$predictions, c("observed", "predicted", "lower", "upper", "naive"))
  cat("\nMean absolute scaled error (log scale; below 1 beats the previous observation):\n")
  show(x$mase, c("n", "mase"))
  invisible(x)
}
