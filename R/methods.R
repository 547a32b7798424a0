#' Print a fit
#'
#' Shows the model, the data size, the sampler, the chains and iterations,
#' the acceptance rate of each chain and a short posterior table (median and
#' 95 % interval of each parameter).
#'
#' @param x A fit from [fit_sr()] or [fit_sp()].
#' @param digits Significant digits of the posterior table.
#' @param ... Unused.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg,
#'               niter = 300, burnin = 200, nchains = 2)
#' print(fit)
#' @export
print.quelbrin_fit <- function(x, digits = 3, ...) {
  ctl <- x$controls
  cat("Quelbrin fit: ", x$title, "\n", sep = "")
  cat("  sampler:    ", x$sampler, " (", x$entry, ")\n", sep = "")
  if (x$model == "sp") {
    cat(sprintf("  data:       %d years of catch, index for the last %d; p = %s, dep0 = %s, cfrac = %s\n",
                x$n, x$m, format(x$p), format(x$dep0), format(x$cfrac)))
  } else {
    cat(sprintf("  data:       %d pairs of stock and recruitment%s\n", x$n,
                if (!is.null(x$spr0)) paste0("; spr0 = ", format(x$spr0)) else ""))
  }
  cat(sprintf("  chains:     %d x %d draws kept (burn-in %d, thin %d)\n", ctl[["nchains"]],
              ctl[["niter"]], ctl[["burnin"]], ctl[["thin"]]))
  tuned <- if (isTRUE(x$tuned)) {
    sprintf(" (proposals tuned in %d pilot run%s)", nrow(x$tuning),
            if (nrow(x$tuning) > 1L) "s" else "")
  } else {
    " (proposal variances given)"
  }
  cat("  acceptance: ", paste(formatC(x$acceptance, format = "f", digits = 3), collapse = " "),
      tuned, "\n", sep = "")
  tab <- posterior_table(as.mcmc.list(x))[, c("50%", "2.5%", "97.5%"), drop = FALSE]
  names(tab)[1L] <- "median"
  cat("\nPosterior median and 95% interval:\n")
  print(format_table(tab, digits), quote = FALSE, right = TRUE)
  invisible(x)
}

# Each number to `digits` significant digits in its own best format, so that
# a column can hold 2.19e+06 and 0.227 side by side.
format_table <- function(tab, digits) {
  out <- vapply(tab, function(v) formatC(signif(v, digits), digits = digits, format = "g"),
                character(nrow(tab)))
  out <- matrix(out, nrow(tab), dimnames = list(rownames(tab), names(tab)))
  out[is.na(as.matrix(tab))] <- "NA"
  out
}

posterior_table <- function(chains) {
  sm <- summary(chains, quantiles = c(0.025, 0.5, 0.975))
  stats <- sm$statistics
  q <- sm$quantiles
  if (is.null(dim(stats))) {
    stats <- matrix(stats, 1L, dimnames = list(coda::varnames(chains), names(stats)))
    q <- matrix(q, 1L, dimnames = list(coda::varnames(chains), names(q)))
  }
  out <- data.frame(mean = stats[, "Mean"], sd = stats[, "SD"], q[, 1L], q[, 2L], q[, 3L],
                    row.names = rownames(stats))
  names(out)[3:5] <- c("2.5%", "50%", "97.5%")
  out
}

#' Summarise a fit
#'
#' For each parameter: the posterior mean and standard deviation, the 2.5, 50
#' and 97.5 % quantiles, the potential scale reduction factor (R-hat) across
#' chains and the effective sample size, all computed by \pkg{coda}
#' ([coda::summary.mcmc.list()], [coda::gelman.diag()],
#' [coda::effectiveSize()]). R-hat needs at least two chains and is `NA`
#' otherwise. R-hat and the effective sample size are computed on each
#' parameter centred and scaled by its posterior standard deviation, which
#' leaves them unchanged in theory and keeps coda's arithmetic sound for
#' parameters of any magnitude.
#'
#' @param object A fit from [fit_sr()] or [fit_sp()].
#' @param biomass For [fit_sp()] fits, `TRUE` adds the biomass of every year.
#' @param ... Unused.
#' @return A data frame of class `summary.quelbrin_fit`, one row per
#'   parameter, with columns `mean`, `sd`, `2.5%`, `50%`, `97.5%`, `rhat`
#'   and `ess`.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg,
#'               niter = 300, burnin = 200, nchains = 2)
#' summary(fit)
#' @export
summary.quelbrin_fit <- function(object, biomass = FALSE, ...) {
  chains <- as.mcmc.list(object, biomass = biomass)
  tab <- posterior_table(chains)
  tab$rhat <- NA_real_
  std <- standardised_chains(chains)
  if (coda::nchain(chains) >= 2L) {
    rhat <- tryCatch(
      coda::gelman.diag(std, autoburnin = FALSE, multivariate = FALSE)$psrf[, 1L],
      error = function(e) rep(NA_real_, nrow(tab)))
    tab$rhat <- unname(rhat)
  }
  tab$ess <- unname(coda::effectiveSize(std))
  attr(tab, "title") <- object$title
  attr(tab, "sampler") <- object$sampler
  class(tab) <- c("summary.quelbrin_fit", "data.frame")
  tab
}

#' @rdname summary.quelbrin_fit
#' @param x A summary.
#' @param digits Significant digits.
#' @export
print.summary.quelbrin_fit <- function(x, digits = 3, ...) {
  cat("Posterior summary: ", attr(x, "title"), " (", attr(x, "sampler"), " sampler)\n",
      sep = "")
  tab <- x
  attr(tab, "title") <- attr(tab, "sampler") <- NULL
  class(tab) <- "data.frame"
  out <- format_table(tab, digits)
  out[, "rhat"] <- ifelse(is.na(tab$rhat), "NA", formatC(tab$rhat, format = "f", digits = 2))
  out[, "ess"] <- formatC(round(tab$ess), format = "d")
  print(out, quote = FALSE, right = TRUE)
  invisible(x)
}

#' Posterior medians of a fit
#'
#' @param object A fit from [fit_sr()] or [fit_sp()].
#' @param ... Unused.
#' @return A named vector: the posterior median of each parameter, over all
#'   chains.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg,
#'               niter = 300, burnin = 200, nchains = 2)
#' coef(fit)
#' @export
coef.quelbrin_fit <- function(object, ...) {
  pooled <- do.call(rbind, object$draws)
  apply(pooled, 2L, stats::median)
}

#' Acceptance rates of a fit
#'
#' The post-burn-in acceptance rate of the random-walk Metropolis step, one
#' per chain, as the sampler reported it.
#'
#' @param fit A fit from [fit_sr()] or [fit_sp()].
#' @return A named numeric vector, one element per chain.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg,
#'               niter = 300, burnin = 200, nchains = 2)
#' acceptance(fit)
#' @export
acceptance <- function(fit) {
  if (!inherits(fit, "quelbrin_fit")) {
    abort_arg("acceptance", "fit", "must be a fit from fit_sr() or fit_sp(), not ",
              describe_type(fit))
  }
  fit$acceptance
}

#' Convert a fit to a coda mcmc.list
#'
#' One [coda::mcmc()] object per chain, labelled with the iterations that
#' were kept, so that [coda::gelman.diag()], [coda::effectiveSize()],
#' [coda::traceplot()] and the rest of \pkg{coda} apply.
#'
#' @param x A fit from [fit_sr()] or [fit_sp()].
#' @param biomass For [fit_sp()] fits, `TRUE` adds the biomass of every year
#'   as columns `B[<year>]`.
#' @param ... Unused.
#' @return A [coda::mcmc.list()].
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg,
#'               niter = 300, burnin = 200, nchains = 2)
#' chains <- as.mcmc.list(fit)
#' coda::effectiveSize(chains)
#' @method as.mcmc.list quelbrin_fit
#' @export
as.mcmc.list.quelbrin_fit <- function(x, biomass = FALSE, ...) {
  ctl <- x$controls
  # The first kept iteration is the first multiple of thin at or after the
  # burn-in, counting iterations from 0; coda counts them from 1.
  first <- ceiling(ctl[["burnin"]] / ctl[["thin"]]) * ctl[["thin"]] + 1
  chains <- lapply(seq_along(x$draws), function(i) {
    d <- x$draws[[i]]
    if (isTRUE(biomass) && !is.null(x$biomass)) {
      b <- x$biomass[[i]]
      colnames(b) <- paste0("B[", colnames(b), "]")
      d <- cbind(d, b)
    }
    coda::mcmc(d, start = first, thin = ctl[["thin"]])
  })
  coda::mcmc.list(chains)
}
