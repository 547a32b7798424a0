# Plot methods of the fits, in base graphics.
#
# Every panel is opened by plot_with(), which lays the caller's graphical
# parameters over the panel's defaults, so that plot(fit, main = "My stock",
# xlim = ...) replaces a default instead of passing it twice, and which keeps
# the axis limits positive on a log axis.

# Opens a panel with `fun` (graphics::plot by default) on the arguments
# `base` overridden by `dots`. Unless `dots` gives xlim or ylim, the limits
# cover `xdata` and `ydata`: from 0 where `xzero`/`yzero` ask for it, and
# over the positive values only on an axis that `log` makes logarithmic.
#
# Unless the caller sets `axes`, `xaxt` or `yaxt`, the axes are drawn by
# tick_axis(), whose labels are written out in full with thousands
# separators: R's default labels turn to 0e+00, 1e+06, ... once the ticks
# reach a million, which a report cannot print.
plot_with <- function(base, dots, xdata = NULL, ydata = NULL, xzero = FALSE, yzero = FALSE,
                      fun = graphics::plot) {
  args <- utils::modifyList(base, dots)
  own_axes <- is.null(args$axes) && is.null(args$xaxt) && is.null(args$yaxt)
  if (own_axes) {
    args$xaxt <- "n"
    args$yaxt <- "n"
  }
  log <- if (is.character(args$log)) args$log else ""
  limits <- function(values, zero, logged) {
    values <- values[is.finite(values)]
    if (logged) values <- values[values > 0]
    if (!length(values)) return(NULL)
    lim <- range(values)
    if (zero && !logged) lim[1L] <- min(0, lim[1L])
    lim
  }
  if (is.null(dots$xlim) && !is.null(xdata)) {
    args$xlim <- limits(xdata, xzero, grepl("x", log, fixed = TRUE))
  }
  if (is.null(dots$ylim) && !is.null(ydata)) {
    args$ylim <- limits(ydata, yzero, grepl("y", log, fixed = TRUE))
  }
  out <- do.call(fun, args)
  if (own_axes) {
    tick_axis(1L)
    tick_axis(2L)
  }
  invisible(out)
}

# An axis at the default tick positions (graphics::axTicks(), which follows
# a log axis too), labelled by tick_labels(). axis() silently drops a label
# that would touch its neighbour, which leaves 0, 1,000,000 and 3,000,000
# on a vertical axis; every other tick goes instead, until the labels
# (along the axis, with a character's gap) fit between their ticks.
tick_axis <- function(side) {
  at <- tick_positions(side)
  graphics::axis(side, at = at, labels = tick_labels(at))
}

tick_positions <- function(side) {
  at <- graphics::axTicks(side)
  horizontal <- side %% 2L == 1L
  usr <- graphics::par("usr")[if (horizontal) 1:2 else 3:4]
  logged <- graphics::par(if (horizontal) "xlog" else "ylog")
  inches <- graphics::par("pin")[if (horizontal) 1L else 2L]
  pos <- if (logged) log10(at) else at
  # axTicks() may return ticks beyond the plot region, which axis() leaves
  # out; they must not count in the spacing.
  inside <- pos >= min(usr) - 1e-9 * diff(range(usr)) & pos <= max(usr) + 1e-9 * diff(range(usr))
  at <- at[inside]
  pos <- pos[inside]
  las <- graphics::par("las")
  along <- las == 0L || (las == 1L && horizontal) || (las == 3L && !horizontal)
  repeat {
    labels <- tick_labels(at)
    if (length(at) < 3L) break
    size <- if (along) {
      graphics::strwidth(labels, units = "inches", cex = graphics::par("cex.axis"))
    } else {
      graphics::strheight(labels, units = "inches", cex = graphics::par("cex.axis"))
    }
    gap <- diff(pos) / diff(usr) * inches
    need <- (size[-1L] + size[-length(size)]) / 2 +
      graphics::strwidth("m", units = "inches", cex = graphics::par("cex.axis"))
    if (all(gap >= need)) break
    # On a log axis the powers of ten stay (1, 2, 5, 10, ... becomes 1,
    # 10, ...); otherwise the ticks at even positions from a round one (0
    # where it is a tick), so that 0, 2,000,000, 4,000,000 remain.
    decade <- abs(pos - round(pos)) < 1e-9
    keep <- if (logged && !all(decade) && sum(decade) >= 2L) {
      decade
    } else {
      first <- if (any(at == 0)) which(at == 0) %% 2L else 1L
      seq_along(at) %% 2L == first %% 2L
    }
    at <- at[keep]
    pos <- pos[keep]
  }
  at
}

# Tick values written out in full, with the decimals the ticks need and no
# trailing zeros: 0, 500,000, 1,000,000 rather than 0e+00, 5e+05, 1e+06.
# Values below 10,000 get no separator, so that years read 1990, not 1,990.
# Below 1e-3 (a Ricker beta of 6e-07, say) and beyond 1e15 a full number is
# no longer readable, and the ticks are written in scientific form, with 0
# as 0, not 0e+00.
tick_labels <- function(at) {
  big <- max(abs(at[is.finite(at)]), 0)
  if (big > 0 && (big < 1e-3 || big >= 1e15)) {
    labels <- format(at, scientific = TRUE, trim = TRUE, drop0trailing = TRUE)
    labels[at == 0] <- "0"
    return(labels)
  }
  format(at, big.mark = if (big >= 1e4) "," else "", scientific = FALSE, trim = TRUE,
         drop0trailing = TRUE)
}

band_colour <- function(alpha = 0.3) grDevices::adjustcolor("steelblue", alpha)

draw_band <- function(x, lower, upper, col = band_colour()) {
  ok <- is.finite(lower) & is.finite(upper)
  graphics::polygon(c(x[ok], rev(x[ok])), c(lower[ok], rev(upper[ok])), col = col, border = NA)
}

# The most stock values of a curve: more than any device has pixels across,
# and each costs one value per draw.
max_ngrid <- 10000L

sr_plot_types <- c("fit", "trace", "residuals", "qq", "acf", "ppc", "prior")
sp_plot_types <- c(sr_plot_types, "status", "kobe")

#' Plot a stock-recruitment fit
#'
#' `type = "fit"` draws the data, the posterior median curve and its
#' pointwise band; the curve values come from the package's compiled curve
#' functions (see [predict.quelbrin_sr()]). With `predictive = TRUE` it adds
#' the wider band of a new observation, which includes the error variance
#' \eqn{\sigma^2}: at each stock of the grid, the quantiles of the
#' posterior predictive distribution, the mixture over the draws of the
#' lognormal distributions with log median \eqn{\log f(S)} and variance
#' \eqn{\sigma^2}, solved exactly (by safeguarded Newton steps on its
#' distribution function), so that the band is as smooth as the curve. The
#' other types are diagnostics:
#' \describe{
#'   \item{`"trace"`}{the trace of each parameter, one colour per chain;}
#'   \item{`"residuals"`}{the log residuals \eqn{\log R_i - \log f(S_i)}
#'     (posterior medians) against year and against stock, with a runs test
#'     of their signs in year order (see Runs test);}
#'   \item{`"qq"`}{a normal QQ plot of the standardised residuals (the
#'     posterior median of each residual divided by the draw's \eqn{\sigma}),
#'     against the line of slope 1;}
#'   \item{`"acf"`}{the autocorrelation function of the residuals in year
#'     order;}
#'   \item{`"ppc"`}{a posterior predictive check on a log axis: for each
#'     year, the median and the central 50 % and `level` intervals of the
#'     observations replicated from the model (one replicate per draw, up to
#'     `ndraws`, drawn with R's generator), against the observed value,
#'     marked in red where it falls outside the `level` interval; `log = ""`
#'     gives a linear axis;}
#'   \item{`"prior"`}{for every parameter with a proper prior, its prior
#'     density (dashed) against the posterior density of its draws (a
#'     kernel density, which needs two draws at least).}
#' }
#' The years are `fit$data$year` when the fit has them, else the order of
#' the observations.
#'
#' @section Axes:
#' The axis labels are "spawning stock" and "recruitment", or the names the
#' series were given to [fit_sr()] as (`fit_sr(R, SSB, data = herring)`
#' labels them `SSB` and `R`), followed by their units in parentheses when
#' `units` gives them. Tick labels are written out in full, with thousands
#' separators from 10,000 on (`2,500,000`, never `2.5e+06`).
#'
#' @section Runs test:
#' The Wald-Wolfowitz runs test counts the runs of residuals of one sign
#' (zeros left out). With \eqn{n_1} positive and \eqn{n_2} negative
#' residuals, \eqn{N = n_1 + n_2}, the number of runs has mean
#' \eqn{\mu = 2 n_1 n_2 / N + 1} and variance
#' \eqn{\sigma^2 = 2 n_1 n_2 (2 n_1 n_2 - N) / (N^2 (N - 1))} under
#' independence; the p-value is \eqn{\Phi((runs - \mu)/\sigma)}, one-sided,
#' since too few runs is what autocorrelated residuals (a model that misses
#' a trend) produce. A small p-value (below 0.05) flags such a pattern.
#'
#' @param x A fit from [fit_sr()].
#' @param type One of `"fit"`, `"trace"`, `"residuals"`, `"qq"`, `"acf"`,
#'   `"ppc"`, `"prior"`.
#' @param level Coverage of the bands.
#' @param ngrid Number of stock values at which the curve is evaluated, from
#'   2 to 10000 (more points than a device has pixels across; each costs a
#'   curve value per draw).
#' @param ndraws Largest number of draws used, taken evenly from all chains.
#' @param predictive For `type = "fit"`, `TRUE` adds the posterior predictive
#'   band.
#' @param units Units of the stock and the recruitment for the axis labels: a
#'   character vector named `stock` and `recruitment` (either or both, e.g.
#'   `c(stock = "t", recruitment = "millions")`), or two unnamed strings,
#'   stock first; `NULL` (the default) labels without units.
#' @param ... Graphical parameters (`main`, `xlab`, `ylab`, `xlim`, `ylim`,
#'   `log`, ...) that replace the defaults of every panel.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg,
#'               niter = 300, burnin = 200, nchains = 2)
#' plot(fit, predictive = TRUE, main = "Simulated stock")
#' plot(fit, log = "xy")
#' plot(fit, type = "trace")
#' plot(fit, type = "residuals")
#' plot(fit, type = "ppc")
#' plot(fit, type = "prior")
#' @export
plot.quelbrin_sr <- function(x, type = c("fit", "trace", "residuals", "qq", "acf", "ppc",
                                         "prior"),
                             level = 0.95, ngrid = 101, ndraws = 1000, predictive = FALSE,
                             units = NULL, ...) {
  check_fit(x, "plot")
  type <- check_choice(type, sr_plot_types, "plot", "type")
  level <- check_number(level, "plot", "level", 0, 1)
  ndraws <- check_count(ndraws, "plot", "ndraws", 1L)
  predictive <- check_flag(predictive, "plot", "predictive")
  labels <- sr_axis_labels(x, units, "plot")
  dots <- list(...)
  if (type != "fit") return(plot_diagnostic(x, type, level, ndraws, dots, labels))
  ngrid <- check_count(ngrid, "plot", "ngrid", 2L)
  if (ngrid > max_ngrid) {
    abort_arg("plot", "ngrid", sprintf(paste0("must be at most %d, more points than a device ",
                                              "has pixels across, not %d"), max_ngrid, ngrid))
  }
  ssb <- x$data$ssb
  logx <- is.character(dots$log) && grepl("x", dots$log, fixed = TRUE)
  # The curve starts at the origin; a log axis cannot, so its grid runs
  # evenly in log stock from half the smallest stock.
  grid <- if (logx) {
    exp(seq(log(min(ssb) / 2), log(1.05 * max(ssb)), length.out = ngrid))
  } else {
    seq(0, 1.05 * max(ssb), length.out = ngrid)[-1L]
  }
  band <- predict(x, newdata = grid, level = level, ndraws = ndraws)
  pred <- if (predictive) predictive_band(x, grid, level, ndraws)
  plot_with(list(x = ssb, y = x$data$rec, xlab = labels[["stock"]],
                 ylab = labels[["recruitment"]], pch = 19, main = x$title), dots,
            xdata = c(ssb, grid), ydata = c(x$data$rec, band$lower, band$upper, pred$lower,
                                           pred$upper),
            xzero = TRUE, yzero = TRUE)
  if (predictive) draw_band(pred$ssb, pred$lower, pred$upper, band_colour(0.15))
  draw_band(band$ssb, band$lower, band$upper)
  graphics::lines(band$ssb, band$median, lwd = 2, col = "steelblue4")
  graphics::points(ssb, x$data$rec, pch = 19)
  legend_text <- c("posterior median",
                   sprintf("%s%% band of the curve", format(signif(100 * level, 3))))
  legend_col <- c("steelblue4", band_colour())
  if (predictive) {
    legend_text <- c(legend_text, sprintf("%s%% predictive band", format(signif(100 * level, 3))))
    legend_col <- c(legend_col, band_colour(0.15))
  }
  graphics::legend("topleft", bty = "n", lwd = c(2, 8, 8)[seq_along(legend_text)],
                   col = legend_col, legend = legend_text)
  invisible(x)
}

# Axis labels of a stock-recruitment fit: the names the series had in the
# call when they were plain names other than the defaults, else "spawning
# stock" and "recruitment", with the units of `units` in parentheses.
sr_axis_labels <- function(fit, units, fn) {
  named <- function(arg, default) {
    e <- fit$call[[arg]]
    if (is.name(e) && !as.character(e) %in% c("rec", "ssb")) as.character(e) else default
  }
  labels <- c(stock = named("ssb", "spawning stock"), recruitment = named("rec", "recruitment"))
  if (is.null(units)) return(labels)
  if (!is.character(units) || !length(units) || length(units) > 2L || anyNA(units)) {
    abort_arg(fn, "units", "must be one or two strings named `stock` and `recruitment`, not ",
              format_value(units))
  }
  nm <- names(units)
  if (is.null(nm) || all(!nzchar(nm))) {
    if (length(units) != 2L) {
      abort_arg(fn, "units", "must name its string `stock` or `recruitment`, or give both ",
                "units unnamed, stock first")
    }
    names(units) <- names(labels)
  } else if (!all(nm %in% names(labels)) || anyDuplicated(nm)) {
    abort_arg(fn, "units", "must have the names `stock` and `recruitment`, not ",
              paste0("`", nm, "`", collapse = ", "))
  }
  given <- names(units)[nzchar(units)]
  labels[given] <- paste0(labels[given], " (", units[given], ")")
  labels
}

# The posterior predictive band of recruitment at the stocks `S`: for each
# stock, the quantiles of the mixture over the draws of lognormals with log
# median log f(S) and variance sigma2. They are found on the log scale from
# a normal guess with the mixture's mean and variance by Newton steps on
# the mixture's distribution function, kept inside a bracket that each step
# narrows (a step that would leave it bisects instead); 60 steps settle
# every quantile to about 1e-10 in probability, where bisection alone would
# still be at 2^-60 of the bracket.
predictive_band <- function(fit, S, level, ndraws) {
  draws <- pooled_draws(fit$draws, ndraws)
  mu <- sr_log_curve(fit$model, draws, S)
  sd <- sqrt(draws[, "sigma2"])
  probs <- c(0.5, (1 - level) / 2, (1 + level) / 2)
  q <- mixture_quantiles(mu, sd, probs)
  data.frame(ssb = S, median = exp(q[1L, ]), lower = exp(q[2L, ]), upper = exp(q[3L, ]))
}

# Quantiles `probs` (rows) of the mixtures, one per column of `mu`, of the
# normals N(mu[s, j], sd[s]^2) with equal weights; NA for a column with a
# non-finite mean.
mixture_quantiles <- function(mu, sd, probs) {
  ok <- colSums(!is.finite(mu)) == 0
  out <- matrix(NA_real_, length(probs), ncol(mu))
  if (!any(ok)) return(out)
  m <- mu[, ok, drop = FALSE]
  centre <- colMeans(m)
  spread <- sqrt(colMeans((m - rep(centre, each = nrow(m)))^2) + mean(sd^2))
  lo0 <- apply(m, 2L, min) - 40 * max(sd)
  hi0 <- apply(m, 2L, max) + 40 * max(sd)
  for (k in seq_along(probs)) {
    p <- probs[k]
    lo <- lo0
    hi <- hi0
    t <- pmin(pmax(centre + stats::qnorm(p) * spread, lo), hi)
    for (step in seq_len(60L)) {
      z <- (rep(t, each = nrow(m)) - m) / sd
      cdf <- colMeans(matrix(stats::pnorm(z), nrow(m))) - p
      if (all(abs(cdf) < 1e-12)) break
      dens <- colMeans(matrix(stats::dnorm(z), nrow(m)) / sd)
      lo <- ifelse(cdf < 0, t, lo)
      hi <- ifelse(cdf > 0, t, hi)
      nt <- t - cdf / dens
      t <- ifelse(is.finite(nt) & nt > lo & nt < hi, nt, 0.5 * (lo + hi))
    }
    out[k, ok] <- t
  }
  out
}

#' Plot a surplus-production fit
#'
#' `type = "fit"` draws two panels: the biomass trajectory with its posterior
#' median and band, and the observed index against the posterior median of
#' the fitted index \eqn{q A_t} with its band (and, with `predictive = TRUE`,
#' the band of a new index value, which includes \eqn{\sigma^2}). The stock
#' status types use [status()]:
#' \describe{
#'   \item{`"status"`}{three panels: the catch, \eqn{B/B_{MSY}} and
#'     \eqn{F/F_{MSY}} of every year, with their bands and reference lines
#'     at 1 (and at 0.5 for \eqn{B/B_{MSY}});}
#'   \item{`"kobe"`}{the final year's joint posterior of \eqn{B/B_{MSY}} and
#'     \eqn{F/F_{MSY}} (one point per draw, up to `ndraws`) over the four
#'     quadrants, with the probability of each quadrant (as [status()] gives
#'     it), and the path of the posterior medians over the years.}
#' }
#' The diagnostic types `"trace"`, `"residuals"`, `"qq"`, `"acf"`, `"ppc"`
#' and `"prior"` are those of [plot.quelbrin_sr()], on the log residuals
#' \eqn{\log I_t - \log(q A_t)} of the index years; the residuals are drawn
#' against year and against the posterior median biomass.
#'
#' @param x A fit from [fit_sp()].
#' @param type One of `"fit"`, `"trace"`, `"residuals"`, `"qq"`, `"acf"`,
#'   `"ppc"`, `"prior"`, `"status"`, `"kobe"`.
#' @inheritParams plot.quelbrin_sr
#' @return `x`, invisibly.
#' @examples
#' set.seed(2)
#' fit <- fit_sp(catch, index, data = sim_production, year = year,
#'               niter = 300, burnin = 300, nchains = 2)
#' plot(fit)
#' plot(fit, type = "status")
#' plot(fit, type = "kobe")
#' @export
plot.quelbrin_sp <- function(x, type = c("fit", "trace", "residuals", "qq", "acf", "ppc",
                                         "prior", "status", "kobe"),
                             level = 0.95, ndraws = 1000, predictive = FALSE, ...) {
  check_fit(x, "plot")
  type <- check_choice(type, sp_plot_types, "plot", "type")
  level <- check_number(level, "plot", "level", 0, 1)
  ndraws <- check_count(ndraws, "plot", "ndraws", 1L)
  predictive <- check_flag(predictive, "plot", "predictive")
  dots <- list(...)
  if (type == "status") return(plot_status(x, level, ndraws, dots))
  if (type == "kobe") return(plot_kobe(x, ndraws, dots))
  if (type != "fit") return(plot_diagnostic(x, type, level, ndraws, dots))
  bio <- predict(x, type = "biomass", level = level, ndraws = ndraws)
  idx <- predict(x, type = "index", level = level, ndraws = ndraws)
  pred <- if (predictive) {
    band_table(replicate_draws(x, pooled_draws(x$draws, ndraws)), level)
  }
  op <- graphics::par(mfrow = c(1L, 2L))
  on.exit(graphics::par(op))
  plot_with(list(x = bio$year, y = bio$median, type = "n", xlab = "year", ylab = "biomass",
                 main = "Biomass"), dots,
            ydata = c(bio$lower, bio$upper), yzero = TRUE)
  draw_band(bio$year, bio$lower, bio$upper)
  graphics::lines(bio$year, bio$median, lwd = 2, col = "steelblue4")
  plot_with(list(x = idx$year, y = idx$observed, pch = 19, xlab = "year", ylab = "index",
                 main = "Index and its fit"), dots,
            ydata = c(idx$observed, idx$lower, idx$upper, pred$lower, pred$upper),
            yzero = TRUE)
  if (predictive) draw_band(idx$year, pred$lower, pred$upper, band_colour(0.15))
  draw_band(idx$year, idx$lower, idx$upper)
  graphics::lines(idx$year, idx$median, lwd = 2, col = "steelblue4")
  graphics::points(idx$year, idx$observed, pch = 19)
  invisible(x)
}

# Series replicated from the model, one per draw: y_rep = exp(mu + e),
# e ~ N(0, sigma2), drawn with R's generator.
replicate_draws <- function(fit, draws) {
  mu <- obs_log_mean(fit, draws)
  e <- matrix(stats::rnorm(length(mu), 0, sqrt(draws[, "sigma2"])), nrow(mu))
  # AR(1) residuals: the first from the stationary distribution, each later
  # one from the one before.
  if (isTRUE(fit$ar1)) e <- ar1_series(e, draws[, "rho"])
  exp(mu + e)
}

# AR(1) series from the innovations u (draws by years) with one rho per draw.
ar1_series <- function(u, rho) {
  u[, 1L] <- u[, 1L] / sqrt((1 - rho) * (1 + rho))
  for (t in seq_len(ncol(u))[-1L]) u[, t] <- rho * u[, t - 1L] + u[, t]
  u
}

# `labels` (stock and recruitment axis labels) replace the observation
# labels of a stock-recruitment fit.
plot_diagnostic <- function(x, type, level, ndraws, dots, labels = NULL) {
  switch(type,
    trace = plot_traces(x, dots),
    residuals = plot_residuals(x, ndraws, dots, labels),
    qq = {
      std <- resid_summary(x, ndraws)$standard
      what <- residual_word(x)
      plot_with(list(y = std, pch = 19,
                     main = paste0("Normal QQ plot of the standardised ", what, "s"),
                     xlab = "theoretical quantile", ylab = paste("standardised", what)),
                dots, fun = stats::qqnorm)
      graphics::abline(0, 1, col = "grey40")
    },
    acf = {
      obs <- fit_observations(x)
      res <- resid_summary(x, ndraws)$raw[order(obs$year)]
      plot_with(list(x = stats::acf(res, plot = FALSE),
                     main = paste0("Autocorrelation of the ", residual_word(x), "s")), dots)
    },
    ppc = plot_ppc(x, level, ndraws, dots, labels),
    prior = plot_prior(x, ndraws, dots)
  )
  invisible(x)
}

plot_traces <- function(x, dots = list()) {
  ctl <- x$controls
  # Iteration labels as in as.mcmc.list(): the first multiple of thin at or
  # after the burn-in, counted from 1.
  first <- ceiling(ctl[["burnin"]] / ctl[["thin"]]) * ctl[["thin"]] + 1
  iter <- first + (seq_len(nrow(x$draws[[1L]])) - 1) * ctl[["thin"]]
  vars <- colnames(x$draws[[1L]])
  cols <- grDevices::hcl.colors(max(2L, length(x$draws)), "Dark 3")
  op <- graphics::par(mfrow = c(length(vars), 1L), mar = c(2.5, 4, 1.5, 1))
  on.exit(graphics::par(op))
  for (v in vars) {
    # A matrix, iterations by chains, even for one draw per chain (where
    # vapply() would give a vector).
    values <- matrix(vapply(x$draws, function(d) d[, v], numeric(length(iter))),
                     length(iter))
    plot_with(list(x = range(iter), y = range(values), type = "n", xlab = "iteration",
                   ylab = v, main = paste("Trace of", v)), dots,
              ydata = values)
    graphics::matlines(iter, values, lty = 1, col = cols,
                       type = if (length(iter) > 1L) "l" else "p", pch = 19)
  }
  invisible(x)
}

# Wald-Wolfowitz runs test of the signs of `x` (in the given order), against
# too few runs; see the Runs test section of ?plot.quelbrin_sr.
runs_test <- function(x) {
  s <- sign(x[is.finite(x) & x != 0])
  n1 <- sum(s > 0)
  n2 <- sum(s < 0)
  N <- n1 + n2
  runs <- if (N) 1L + sum(s[-1L] != s[-N]) else 0L
  if (n1 == 0L || n2 == 0L) {
    return(list(runs = runs, mean = NA_real_, sd = NA_real_, z = NA_real_, p.value = NA_real_))
  }
  mu <- 2 * n1 * n2 / N + 1
  sd <- sqrt(2 * n1 * n2 * (2 * n1 * n2 - N) / (N^2 * (N - 1)))
  z <- (runs - mu) / sd
  list(runs = runs, mean = mu, sd = sd, z = z, p.value = stats::pnorm(z))
}

plot_residuals <- function(x, ndraws, dots, labels = NULL) {
  obs <- fit_observations(x, stock = TRUE, ndraws = ndraws)
  if (!is.null(labels)) obs$stock_label <- labels[["stock"]]
  res <- resid_summary(x, ndraws)$raw
  ord <- order(obs$year)
  test <- runs_test(res[ord])
  p_text <- if (is.na(test$p.value)) "NA" else format.pval(test$p.value, digits = 2)
  op <- graphics::par(mfrow = c(1L, 2L))
  on.exit(graphics::par(op))
  bound <- max(abs(res), na.rm = TRUE) * 1.05
  what <- residual_word(x)
  title <- paste0(toupper(substr(what, 1L, 1L)), substring(what, 2L), "s")
  plot_with(list(x = obs$year[ord], y = res[ord], type = "b", pch = 19, xlab = "year",
                 ylab = paste("log", what), ylim = c(-bound, bound),
                 main = sprintf("%s by year (runs test p = %s)", title, p_text)), dots)
  graphics::abline(h = 0, col = "grey40")
  plot_with(list(x = obs$stock, y = res, pch = 19, xlab = obs$stock_label,
                 ylab = paste("log", what), ylim = c(-bound, bound),
                 main = paste(title, "by", obs$stock_title)), dots)
  graphics::abline(h = 0, col = "grey40")
  invisible(x)
}

# Each year's replicates as intervals (50 % thick, `level` thin) around
# their median, on a log axis by default: the replicates are lognormal, and
# on a linear axis their upper tail (up to 9e6 against data of 1e6 on one
# herring series) flattens the data.
plot_ppc <- function(x, level, ndraws, dots, labels = NULL) {
  obs <- fit_observations(x)
  if (!is.null(labels)) obs$y_label <- labels[["recruitment"]]
  yrep <- replicate_draws(x, pooled_draws(x$draws, ndraws))
  ord <- order(obs$year)
  probs <- c(0.5, 0.25, 0.75, (1 - level) / 2, (1 + level) / 2)
  q <- apply(yrep[, ord, drop = FALSE], 2L, stats::quantile, probs = probs, names = FALSE)
  year <- obs$year[ord]
  y <- obs$y[ord]
  # Headroom above the intervals, a third of their span on the log scale,
  # keeps the legend off them.
  shown <- c(q[4:5, ], y)
  logy <- grepl("y", if (is.character(dots$log)) dots$log else "y", fixed = TRUE)
  span <- range(shown[is.finite(shown) & shown > 0])
  room <- if (logy) span[2L] * (span[2L] / span[1L])^(1 / 3) else shown[is.finite(shown)] * 1.3
  plot_with(list(x = year, y = y, type = "n", xlab = "year", ylab = obs$y_label, log = "y",
                 main = "Posterior predictive check"), dots,
            ydata = c(shown, room), yzero = !logy)
  graphics::segments(year, q[4L, ], year, q[5L, ], col = band_colour(0.6), lwd = 1.5)
  graphics::segments(year, q[2L, ], year, q[3L, ], col = "steelblue", lwd = 5, lend = 1)
  graphics::points(year, q[1L, ], pch = 3, col = "steelblue4")
  outside <- y < q[4L, ] | y > q[5L, ]
  graphics::points(year, y, pch = 19, col = ifelse(outside, "firebrick", "black"))
  graphics::legend("topleft", bty = "n", pch = c(19, 19, 3, NA, NA), lty = c(NA, NA, NA, 1, 1),
                   lwd = c(NA, NA, NA, 5, 1.5),
                   col = c("black", "firebrick", "steelblue4", "steelblue", band_colour(0.6)),
                   legend = c("observed", sprintf("observed, outside the %g%% interval",
                                                  100 * level),
                              "median of the replicates", "50% interval",
                              sprintf("%g%% interval", 100 * level)),
                   cex = 0.8)
  invisible(x)
}

# The prior density, in the data's units, of every parameter of a fit whose
# prior is proper, in the order of the draw columns: each from the family its
# prior table gives it (prior_families), with a beta prior stretched over
# the parameter's range (the Beverton-Holt steepness on (0.2, 1), the AR(1)
# coefficient on (-1, 1), every other on (0, 1)).
prior_densities <- function(fit) {
  dens <- table_densities(prior_table_of(fit), fit$prior, fit_def(fit)$beta_support)
  dens <- dens[intersect(colnames(fit$draws[[1L]]), names(dens))]
  # A production fit that samples p: the prior of p, and that of r, which
  # moves with p.
  if (!is.null(fit$bmsyk_prior)) dens <- sp_shape_prior_densities(fit, dens)
  dens
}

plot_prior <- function(x, ndraws, dots) {
  dens <- prior_densities(x)
  if (!length(dens)) stop("plot: the fit has no parameter with a proper prior", call. = FALSE)
  pooled <- pooled_draws(x$draws, max(ndraws, 4000L))
  # A kernel density needs a bandwidth, which needs two draws at least.
  if (nrow(pooled) < 2L) {
    abort_arg("plot", "type", "= \"prior\" needs at least 2 draws to estimate the posterior ",
              "densities; the fit has 1 (refit with a larger `niter` or more `nchains`)")
  }
  op <- graphics::par(mfrow = grDevices::n2mfrow(length(dens)))
  on.exit(graphics::par(op))
  for (v in names(dens)) {
    # A heavy tail (r and p of a production fit whose p is sampled: r grows
    # without bound as p nears 1) would squeeze the body of the density
    # into a spike; the panel then shows the central 99 % of the draws.
    # (The range of normal draws is about 1.5 times their central 99 %.)
    vals <- pooled[, v]
    body <- stats::quantile(vals, c(0.005, 0.995), names = FALSE)
    if (diff(range(vals)) > 3 * diff(body)) vals <- vals[vals >= body[1L] & vals <= body[2L]]
    post <- stats::density(vals)
    # The kernel spreads past the edge of a bounded parameter (a positive one
    # below 0, p below 1): the curve is cut where the prior gives no density
    # beyond the draws, since the posterior has none there either.
    inside <- dens[[v]](post$x) > 0 | (post$x >= min(vals) & post$x <= max(vals))
    post$x <- post$x[inside]
    post$y <- post$y[inside]
    lim <- range(post$x)
    z <- seq(lim[1L], lim[2L], length.out = 201)
    prior_y <- dens[[v]](z)
    plot_with(list(x = post$x, y = post$y, type = "l", lwd = 2, col = "steelblue4",
                   xlab = v, ylab = "density", main = v), dots,
              ydata = c(post$y, prior_y), yzero = TRUE)
    graphics::lines(z, prior_y, lty = 2, lwd = 2, col = "grey30")
  }
  graphics::legend("topright", bty = "n", lty = c(1, 2), lwd = 2, col = c("steelblue4", "grey30"),
                   legend = c("posterior", "prior"), cex = 0.8)
  invisible(x)
}

plot_status <- function(x, level, ndraws, dots) {
  st <- status(x, level = level, ndraws = ndraws)
  tab <- st$table
  op <- graphics::par(mfrow = c(3L, 1L), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(op))
  plot_with(list(x = tab$year, y = tab$catch, type = "h", lwd = 4, col = "grey40",
                 xlab = "year", ylab = "catch", main = "Catch"), dots,
            ydata = tab$catch, yzero = TRUE)
  for (nm in c("B/B_MSY", "F/F_MSY")) {
    lower <- tab[[paste0(nm, "_lower")]]
    upper <- tab[[paste0(nm, "_upper")]]
    plot_with(list(x = tab$year, y = tab[[nm]], type = "n", xlab = "year", ylab = nm,
                   main = nm), dots,
              ydata = c(lower, upper, 1), yzero = TRUE)
    draw_band(tab$year, lower, upper)
    graphics::abline(h = if (nm == "B/B_MSY") c(1, 0.5) else 1, lty = c(1, 2), col = "grey30")
    graphics::lines(tab$year, tab[[nm]], lwd = 2, col = "steelblue4")
  }
  invisible(x)
}

# The quadrant probabilities are those of status(), from up to 10000 draws;
# `ndraws` bounds only the points drawn.
plot_kobe <- function(x, ndraws, dots) {
  st <- status(x)
  n <- length(st$year)
  shown <- unique(round(seq(1, nrow(st$reference), length.out = min(ndraws,
                                                                     nrow(st$reference)))))
  b <- st$draws[["B/B_MSY"]][shown, n]
  f <- st$draws[["F/F_MSY"]][shown, n]
  xmax <- max(2, stats::quantile(b, 0.995), st$table[["B/B_MSY"]]) * 1.05
  ymax <- max(2, stats::quantile(f, 0.995), st$table[["F/F_MSY"]]) * 1.05
  plot_with(list(x = b, y = f, type = "n", xaxs = "i", yaxs = "i", xlim = c(0, xmax),
                 ylim = c(0, ymax), xlab = expression(B / B[MSY]), ylab = expression(F / F[MSY]),
                 main = sprintf("Kobe plot, %s", format(st$year[n]))), dots)
  usr <- graphics::par("usr")
  quad <- c(green = "#4daf4a", orange = "#ff9f40", yellow = "#ffe44d", red = "#e41a1c")
  fill <- grDevices::adjustcolor(quad, 0.35)
  graphics::rect(1, usr[3L], usr[2L], 1, col = fill[1L], border = NA)
  graphics::rect(1, 1, usr[2L], usr[4L], col = fill[2L], border = NA)
  graphics::rect(usr[1L], usr[3L], 1, 1, col = fill[3L], border = NA)
  graphics::rect(usr[1L], 1, 1, usr[4L], col = fill[4L], border = NA)
  graphics::abline(h = 1, v = 1, col = "grey30")
  graphics::points(b, f, pch = 16, cex = 0.4, col = grDevices::adjustcolor("black", 0.25))
  path_b <- st$table[["B/B_MSY"]]
  path_f <- st$table[["F/F_MSY"]]
  graphics::lines(path_b, path_f, col = "navy", lwd = 1.5)
  graphics::points(path_b[c(1L, n)], path_f[c(1L, n)], pch = c(1, 19), col = "navy", cex = 1.3)
  graphics::text(path_b[c(1L, n)], path_f[c(1L, n)], format(st$year[c(1L, n)]), pos = 3,
                 col = "navy", cex = 0.8)
  graphics::legend("topright", fill = fill, border = NA, bg = grDevices::adjustcolor("white", 0.8),
                   box.col = "grey60", cex = 0.85, title = "probability",
                   legend = sprintf("%s %5.1f%%", c("B >= B_MSY, F <= F_MSY", "B >= B_MSY, F > F_MSY",
                                                   "B < B_MSY, F <= F_MSY", "B < B_MSY, F > F_MSY"),
                                    100 * st$kobe))
  invisible(x)
}

# What the residual plots show: the innovations of AR(1) residuals, which
# are independent under the model, or the residuals themselves.
residual_word <- function(fit) if (isTRUE(fit$ar1)) "innovation" else "residual"
