#' Retrospective analysis of a surplus-production fit
#'
#' Refits the model with the last 1, 2, ..., `peels` years of catch and index
#' removed and compares each peel's estimates of its own final year with the
#' full fit's estimates of that year. A consistent shift in one direction (a
#' retrospective pattern) is summarised by Mohn's rho,
#' \deqn{\rho = \frac{1}{P} \sum_{k=1}^{P} \frac{X_k(T - k) - X_0(T - k)}{X_0(T - k)},}
#' where \eqn{X_k(y)} is the posterior median of a quantity in year \eqn{y}
#' from the fit with \eqn{k} years removed (\eqn{k = 0} the full fit) and
#' \eqn{T} the final year. It is computed for the biomass \eqn{B}, the
#' harvest rate \eqn{F = C/B} and their ratios to \eqn{B_{MSY}} and
#' \eqn{F_{MSY}} (see [status()]).
#'
#' @section The same settings:
#' Each peel re-calls [fit_sp()] with the arguments of the original call,
#' evaluated again in `envir`, and with the peeled series in place of the
#' data; the sampler is the one the fit used (`fit$sampler`), whatever the
#' default is now, and `p` and `cfrac` are the fit's. So the run controls
#' (`niter`, `burnin`, `thin`, `nchains`), `dep0`, `tune` and any `init` or
#' `propvar` the user gave are the same. Proposal variances that the full
#' fit tuned are tuned again on each peel, and default starts are found
#' again from each peel's data.
#'
#' Some default priors depend on the data (the prior of \eqn{K} is centred
#' on ten times the mean catch, that of \eqn{q} on the median index). With
#' `prior = "fit"` (the default) every peel uses the full fit's prior
#' exactly, defaults included, so that the peels differ from the full fit by
#' their data alone. With `prior = "default"` only the hyperparameters given
#' in the original call are kept, and the others are the defaults for each
#' peel's data, as a fresh analysis of the shorter series would use.
#'
#' @param fit A fit from [fit_sp()].
#' @param peels Number of peels: years removed, one more in each refit.
#' @param prior `"fit"` or `"default"`; see The same settings.
#' @param envir Environment in which the original call's arguments are
#'   evaluated again (not `emptyenv()`, where not even `c` is found).
#' @return An object of class `quelbrin_retro`: a list with `rho` (Mohn's
#'   rho of `B`, `F`, `B/B_MSY` and `F/F_MSY`), `estimates` (a data frame of
#'   posterior medians by peel and year, peel 0 the full fit), `fits` (the
#'   refits, one per peel) and `fit`.
#' @examples
#' set.seed(3)
#' fit <- fit_sp(catch, index, data = sim_production, year = year,
#'               niter = 200, burnin = 200, nchains = 2)
#' rt <- retro(fit, peels = 3)
#' rt
#' plot(rt)
#' @export
retro <- function(fit, peels = 5, prior = c("fit", "default"), envir = parent.frame()) {
  fn <- "retro"
  check_sp_fit(fit, fn)
  peels <- check_count(peels, fn, "peels", 1L)
  prior <- check_choice(prior, c("fit", "default"), fn, "prior")
  n <- fit$n
  # Each peel needs three index values present, as fit_sp() does (a year
  # counts when any index has a value there, for a state-space fit).
  seen <- if (inherits(fit, "quelbrin_spstate")) rowSums(!is.na(fit$index)) > 0 else
    !is.na(fit$data$index)
  present <- cumsum(seen)
  most <- sum(present[seq_len(n - 1L)] >= 3L)
  if (peels > most) {
    abort_arg(fn, "peels", sprintf(paste0("must leave at least 3 index values; the fit has %d, ",
                                          "so at most %d peels, not %d"),
                                   present[n], most, peels))
  }
  envir <- check_envir(envir, fn)
  args <- retro_arguments(fit, envir, prior)
  fits <- lapply(seq_len(peels), function(k) {
    keep <- seq_len(n - k)
    data <- if (inherits(fit, "quelbrin_spstate")) {
      list(index = fit$index[keep, , drop = FALSE],
           index_se = if (!is.null(fit$index_se)) fit$index_se[keep, , drop = FALSE])
    } else {
      list(index = fit$data$index[keep])
    }
    call_args <- c(list(catch = fit$data$catch[keep], year = fit$data$year[keep]), data, args)
    # A peel's warnings (the budget, the lack-of-fit check) name the peel,
    # so that one repeated per peel tells which refits it concerns.
    withCallingHandlers(do.call(fit_sp, call_args), warning = function(w) {
      warning(sprintf("retro: peel %d (data to %s): %s", k, format(fit$data$year[n - k]),
                      sub("^fit_sp: ", "", conditionMessage(w))), call. = FALSE)
      invokeRestart("muffleWarning")
    })
  })
  runs <- c(list(fit), fits)
  quantities <- c("B", "F", "B/B_MSY", "F/F_MSY")
  estimates <- do.call(rbind, lapply(seq_along(runs), function(i) {
    tab <- status(runs[[i]])$table
    cbind(data.frame(peel = i - 1L), tab[c("year", quantities)])
  }))
  rownames(estimates) <- NULL
  rho <- vapply(quantities, function(q) {
    full <- estimates[estimates$peel == 0L, ]
    reference <- stats::setNames(full[[q]], full$year)
    peeled <- lapply(seq_len(peels), function(k) {
      e <- estimates[estimates$peel == k, ]
      stats::setNames(e[[q]], e$year)
    })
    mohn_rho(reference, peeled)
  }, 1)
  structure(list(rho = rho, estimates = estimates, fits = fits, fit = fit),
            class = "quelbrin_retro")
}

# Mohn's rho: the mean relative difference between each peel's value in its
# own final year and the reference's value in that year. `reference` and the
# elements of `peeled` are vectors named by year.
mohn_rho <- function(reference, peeled) {
  rel <- vapply(peeled, function(x) {
    last <- names(x)[length(x)]
    (x[[length(x)]] - reference[[last]]) / reference[[last]]
  }, 1)
  mean(rel)
}

# The arguments for each refit: those of the original call, evaluated again,
# without the data, with the fit's sampler, p and cfrac.
retro_arguments <- function(fit, envir, prior) {
  call_args <- as.list(fit$call)[-1L]
  call_args <- call_args[setdiff(names(call_args),
                                 c("catch", "index", "index_se", "data", "year", "quiet"))]
  args <- lapply(names(call_args), function(nm) {
    tryCatch(eval(call_args[[nm]], envir), error = function(e) {
      abort_arg("retro", "envir", "must be where the fit's argument `", nm, "` can be ",
                "evaluated again: ", conditionMessage(e))
    })
  })
  names(args) <- names(call_args)
  args$sampler <- fit$sampler
  # A sampled p keeps the call's start and `bmsyk_prior`.
  if (!is.na(fit$p)) args$p <- fit$p
  args$cfrac <- fit$cfrac
  args$quiet <- TRUE
  if (prior == "fit") args$prior <- fit$prior
  args
}

#' @rdname retro
#' @param x A retrospective analysis from `retro()`.
#' @param digits Digits of Mohn's rho.
#' @param ... Unused by `print()`; graphical parameters for `plot()`.
#' @export
print.quelbrin_retro <- function(x, digits = 3, ...) {
  peels <- length(x$fits)
  years <- x$fit$data$year
  n <- length(years)
  cat(sprintf("Retrospective analysis: %d peel%s (final years %s to %s)\n", peels,
              if (peels > 1L) "s" else "", format(years[n - peels]), format(years[n - 1L])))
  cat("Mohn's rho:\n")
  print(round(x$rho, digits))
  invisible(x)
}

#' @rdname retro
#' @details `plot()` overlays the posterior median trajectories of the full
#'   fit (black) and of every peel, one panel for each of `B`, `F`,
#'   `B/B_MSY` and `F/F_MSY`, with Mohn's rho in the panel title, and a
#'   legend below the panels that names each line by its final year.
#' @export
plot.quelbrin_retro <- function(x, ...) {
  est <- x$estimates
  peels <- sort(unique(est$peel))
  cols <- c("black", grDevices::hcl.colors(max(2L, length(peels) - 1L), "Dark 3"))
  # The legend goes in a strip of the outer margin below the panels, where
  # no trajectory can run under it.
  per_row <- min(length(peels), 4L)
  rows <- ceiling(length(peels) / per_row)
  op <- c(graphics::par(c("mar", "fig")),
          graphics::par(mfrow = c(2L, 2L), oma = c(1 + 1.2 * rows, 0, 0, 0)))
  on.exit(graphics::par(op))
  for (q in names(x$rho)) {
    base <- list(x = range(est$year), y = c(0, max(est[[q]], na.rm = TRUE)), type = "n",
                 xlab = "year", ylab = q, main = sprintf("%s (Mohn's rho %.3f)", q, x$rho[[q]]))
    plot_with(base, list(...))
    if (q %in% c("B/B_MSY", "F/F_MSY")) graphics::abline(h = 1, lty = 2, col = "grey40")
    for (i in seq_along(peels)) {
      e <- est[est$peel == peels[i], ]
      graphics::lines(e$year, e[[q]], lwd = if (i == 1L) 2 else 1.5, col = cols[i])
      graphics::points(e$year[nrow(e)], e[[q]][nrow(e)], pch = 19, col = cols[i])
    }
  }
  last <- vapply(peels, function(p) max(est$year[est$peel == p]), 1)
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
  graphics::plot.new()
  graphics::legend("bottom", bty = "n", cex = 0.85, lwd = c(2, rep(1.5, length(peels) - 1L)),
                   pch = 19, col = cols[seq_along(peels)], ncol = per_row,
                   legend = c(sprintf("full fit (to %s)", format(last[1L])),
                              sprintf("peel %d (to %s)", peels[-1L], format(last[-1L]))))
  invisible(x)
}
