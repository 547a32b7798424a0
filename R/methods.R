#' Print a fit
#'
#' Shows the model, the data size, the sampler, the chains and iterations,
#' the acceptance rate of each chain, the convergence verdict and a short
#' posterior table: the median and 95 % interval of each parameter with its
#' rank-normalised split R-hat and bulk and tail effective sample sizes
#' ([posterior::rhat()], [posterior::ess_bulk()], [posterior::ess_tail()]).
#' These are computed over all the draws when `print()` is called, while the
#' verdict of a long run judged one draw in k (see [adapt_control()]).
#'
#' @param x A fit from [fit_sr()] or [fit_sp()].
#' @param digits Significant digits of the posterior table, a whole number
#'   from 1 to 15.
#' @param ... Unused.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg)
#' print(fit)
#' @export
print.quelbrin_fit <- function(x, digits = 3, ...) {
  check_fit(x, "print")
  digits <- check_digits(digits, "print")
  ctl <- x$controls
  def <- fit_def(x)
  cat("Quelbrin fit: ", x$title, "\n", sep = "")
  cat("  sampler:    ", x$sampler, " (", x$entry, ")\n", sep = "")
  cat("  data:       ", def$describe(x), "\n", sep = "")
  warm <- if (continues_chains(x$sampler)) "warm-up" else "burn-in"
  cat(sprintf("  chains:     %d x %d draws kept (%s %d, thin %d)\n", ctl[["nchains"]],
              ctl[["niter"]], warm, ctl[["burnin"]], ctl[["thin"]]))
  how <- if (continues_chains(x$sampler)) {
    sprintf(" (%s adapted in the warm-up; %d round%s)",
            if (x$sampler == "nuts") "step size and metric" else "proposal", x$adaptive$rounds,
            if (x$adaptive$rounds > 1L) "s" else "")
  } else if (isTRUE(x$tuned)) {
    sprintf(" (proposals tuned in %d pilot run%s)", nrow(x$tuning),
            if (nrow(x$tuning) > 1L) "s" else "")
  } else {
    " (proposal variances given)"
  }
  cat("  acceptance: ", paste(formatC(x$acceptance, format = "f", digits = 3), collapse = " "),
      how, "\n", sep = "")
  if (!is.null(x$convergence)) cat("  verdict:    ", x$convergence$verdict, "\n", sep = "")
  if (!is.null(x$fit_check)) {
    cat("  fit check:  ", lack_of_fit_line(x$fit_check), "\n", sep = "")
    if (!x$fit_check$passed) cat("              ", x$fit_check$advice, "\n", sep = "")
  }
  tab <- draws_table(x$draws, all_draws_diagnostics(x))
  tab <- tab[, c("50%", "2.5%", "97.5%", "rhat", "ess_bulk", "ess_tail"), drop = FALSE]
  names(tab)[1L] <- "median"
  cat("\nPosterior median and 95% interval, R-hat and effective sample sizes:\n")
  print(format_summary(tab, digits), quote = FALSE, right = TRUE)
  invisible(x)
}

check_digits <- function(digits, fn) {
  if (!is.numeric(digits) || length(digits) != 1L || is.na(digits) || digits != round(digits) ||
      digits < 1 || digits > 15) {
    abort_arg(fn, "digits", "must be a whole number from 1 to 15, not ", format_value(digits))
  }
  as.integer(digits)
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

# format_table() with R-hat to three decimals and the ESS as whole numbers.
format_summary <- function(tab, digits) {
  out <- format_table(tab, digits)
  if ("rhat" %in% names(tab)) {
    out[, "rhat"] <- ifelse(is.na(tab$rhat), "NA", formatC(tab$rhat, format = "f", digits = 3))
  }
  for (col in intersect(c("ess_bulk", "ess_tail"), names(tab))) {
    out[, col] <- ifelse(is.na(tab[[col]]), "NA", formatC(round(tab[[col]]), format = "d"))
  }
  out
}

# The posterior table of a list of chains, one column at a time so that no
# second copy of the draws is made: mean, sd and quantiles of the pooled
# draws, then R-hat and bulk and tail ESS of all the draws (taken from
# `diag` when given: see all_draws_diagnostics()).
draws_table <- function(draws, diag = NULL) {
  cols <- colnames(draws[[1L]])
  stats <- vapply(cols, function(j) {
    v <- unlist(lapply(draws, function(d) d[, j]), use.names = FALSE)
    c(mean(v), if (length(v) > 1L) stats::sd(v) else NA_real_,
      stats::quantile(v, c(0.025, 0.5, 0.975), names = FALSE))
  }, numeric(5L))
  out <- data.frame(mean = stats[1L, ], sd = stats[2L, ], stats[3L, ], stats[4L, ], stats[5L, ],
                    row.names = cols)
  names(out)[3:5] <- c("2.5%", "50%", "97.5%")
  if (is.null(diag) || !identical(rownames(diag), cols)) diag <- diagnostics(draws, cols)
  cbind(out, diag[, c("rhat", "ess_bulk", "ess_tail")])
}

# The verdict's table of a fit where it is that of all the draws (a run
# short enough to be judged on every draw), else NULL: a longer run's
# verdict judged every k-th draw only (see verdict_table()), and what is
# shown beside it covers every draw.
all_draws_diagnostics <- function(fit) {
  diag <- fit$convergence$table
  if (identical(attr(diag, "step"), 1) && !isTRUE(attr(diag, "partial"))) diag
}

#' Summarise a fit
#'
#' For each parameter: the posterior mean and standard deviation, the 2.5, 50
#' and 97.5 % quantiles of the pooled draws, and the rank-normalised split
#' R-hat and bulk and tail effective sample sizes of the \pkg{posterior}
#' package ([posterior::rhat()], [posterior::ess_bulk()],
#' [posterior::ess_tail()]; Vehtari et al. 2021), computed over all the draws
#' one column at a time, when called (the verdict of a long run judged one
#' draw in k; see [adapt_control()]). With fewer than four draws per chain
#' R-hat and the ESS are `NA`.
#'
#' @param object A fit from [fit_sr()] or [fit_sp()].
#' @param biomass For [fit_sp()] fits, `TRUE` adds the biomass of every year.
#' @param ... Unused.
#' @return A data frame of class `summary.quelbrin_fit`, one row per
#'   parameter, with columns `mean`, `sd`, `2.5%`, `50%`, `97.5%`, `rhat`,
#'   `ess_bulk` and `ess_tail`, and the fit's verdict in the attribute
#'   `"verdict"`.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg)
#' summary(fit)
#' @export
summary.quelbrin_fit <- function(object, biomass = FALSE, ...) {
  check_fit(object, "summary", "object")
  biomass <- check_flag(biomass, "summary", "biomass")
  tab <- draws_table(object$draws, all_draws_diagnostics(object))
  if (biomass && inherits(object, "quelbrin_sp")) {
    bio <- draws_table(sp_biomass(object, by_chain = TRUE))
    rownames(bio) <- paste0("B[", rownames(bio), "]")
    tab <- rbind(tab, bio)
  }
  attr(tab, "title") <- object$title
  attr(tab, "sampler") <- object$sampler
  attr(tab, "verdict") <- object$convergence$verdict
  class(tab) <- c("summary.quelbrin_fit", "data.frame")
  tab
}

#' @rdname summary.quelbrin_fit
#' @param x A summary.
#' @param digits Significant digits, a whole number from 1 to 15.
#' @export
print.summary.quelbrin_fit <- function(x, digits = 3, ...) {
  digits <- check_digits(digits, "print")
  cat("Posterior summary", if (!is.null(attr(x, "title"))) paste0(": ", attr(x, "title")),
      if (!is.null(attr(x, "sampler"))) paste0(" (", attr(x, "sampler"), " sampler)"), "\n",
      sep = "")
  if (!is.null(attr(x, "verdict"))) cat("Verdict: ", attr(x, "verdict"), "\n", sep = "")
  tab <- x
  attr(tab, "title") <- attr(tab, "sampler") <- attr(tab, "verdict") <- NULL
  class(tab) <- "data.frame"
  print(format_summary(tab, digits), quote = FALSE, right = TRUE)
  invisible(x)
}

# A subset of the rows or columns of a summary is a summary of those: the
# title, the sampler and the verdict stay with it. A subset that is no
# longer a data frame (one column, say) is returned as it is.
#' @rdname summary.quelbrin_fit
#' @export
`[.summary.quelbrin_fit` <- function(x, ...) {
  out <- NextMethod()
  if (!is.data.frame(out)) return(out)
  for (a in c("title", "sampler", "verdict")) attr(out, a) <- attr(x, a)
  class(out) <- class(x)
  out
}

#' Posterior medians of a fit
#'
#' @param object A fit from [fit_sr()] or [fit_sp()].
#' @param ... Unused.
#' @return A named vector: the posterior median of each parameter, over all
#'   chains.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg)
#' coef(fit)
#' @export
coef.quelbrin_fit <- function(object, ...) {
  check_fit(object, "coef", "object")
  cols <- colnames(object$draws[[1L]])
  vapply(cols, function(j) {
    stats::median(unlist(lapply(object$draws, function(d) d[, j]), use.names = FALSE))
  }, 1)
}

#' Acceptance rates of a fit
#'
#' The acceptance rate of the Metropolis step over the kept iterations (after
#' the burn-in, or the adaptive sampler's warm-up, whose own rates are in
#' `fit$adaptive$warmup_acceptance`), one per chain, as the sampler reported
#' it.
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
  check_fit(fit, "acceptance", "fit")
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
  check_fit(x, "as.mcmc.list")
  biomass <- check_flag(biomass, "as.mcmc.list", "biomass")
  ctl <- x$controls
  # The classic and exact entries keep the first multiple of thin at or
  # after the burn-in, counting iterations from 0; the adaptive entries keep
  # the first iteration after the warm-up. coda counts them from 1.
  first <- if (continues_chains(x$sampler)) ctl[["burnin"]] + 1 else
    ceiling(ctl[["burnin"]] / ctl[["thin"]]) * ctl[["thin"]] + 1
  bio <- if (biomass && inherits(x, "quelbrin_sp")) sp_biomass(x, by_chain = TRUE)
  chains <- lapply(seq_along(x$draws), function(i) {
    d <- x$draws[[i]]
    if (!is.null(bio)) {
      b <- bio[[i]]
      colnames(b) <- paste0("B[", colnames(b), "]")
      d <- cbind(d, b)
    }
    coda::mcmc(d, start = first, thin = ctl[["thin"]])
  })
  coda::mcmc.list(chains)
}
