# Biological reference points of a stock-recruitment fit, one value per
# posterior draw.
#
# The yield points follow the replacement model of salmon assessment: a
# harvest rate U taken from the recruits of year t leaves the spawners
# S_{t+1} = (1 - U) spr R_t, with `spr` the spawning stock a recruit
# becomes (1 when stock and recruits are counted alike). With R~ = spr R, the
# curve in stock units, the equilibrium under U solves S = (1 - U) R~(S),
# the yield is U R, and S_MSY, U_MSY and MSY maximise it. S_gen is the stock
# that, unfished, gives S_MSY in one generation (Holt et al. 2009):
# R~(S_gen) = S_MSY.

#' Reference points of a stock-recruitment fit
#'
#' Computes biological reference points for every posterior draw of a
#' stock-recruitment fit and summarises their posterior. Each point is a
#' function of one draw's parameters, so the draws carry the full posterior
#' uncertainty (and its correlations) to the points.
#'
#' @section Replacement model:
#' The yield points assume that a harvest rate \eqn{U} applied to the
#' recruits \eqn{R_t} leaves the spawning stock \eqn{S_{t+1} = (1 - U)\,
#' \mathrm{spr}\, R_t}, where `spr` is the spawning stock that one recruit
#' produces (1 when recruits and spawners are counted in the same units, as
#' for Pacific salmon). The curve in stock units is \eqn{\tilde R(S) =
#' \mathrm{spr}\, f(S)}. At equilibrium \eqn{S = (1 - U) \tilde R(S)}, the
#' yield is \eqn{Y = U f(S)} in units of recruitment, and
#' \describe{
#'   \item{`S_eq`}{the unfished equilibrium stock, \eqn{\tilde R(S) = S};}
#'   \item{`S_MSY`, `U_MSY`}{the stock and harvest rate that maximise the
#'     equilibrium yield;}
#'   \item{`R_MSY`, `MSY`}{the recruitment \eqn{f(S_{MSY})} and the maximum
#'     yield \eqn{U_{MSY} R_{MSY}}, in units of recruitment;}
#'   \item{`S_gen`}{the stock that, with no fishing, produces \eqn{S_{MSY}} in
#'     one generation: \eqn{\tilde R(S_{gen}) = S_{MSY}} (Holt, Cass, Holmes
#'     and Irvine 2009), the lower benchmark of Canada's Wild Salmon Policy.}
#' }
#' The points exist only for draws whose curve rises above replacement at
#' low stock (\eqn{\tilde R'(0) > 1}); for the others they are `NA`, the
#' summary uses the draws where they exist, its column `defined` gives their
#' share, and a warning says so.
#'
#' @section Ricker:
#' With \eqn{A = \log(\mathrm{spr}\,\alpha)} and \eqn{W} the principal branch
#' of the Lambert W function (\eqn{W(z) e^{W(z)} = z}), the exact solutions
#' (Scheuerell 2016) are
#' \deqn{U_{MSY} = 1 - W(e^{1 - A}), \quad S_{MSY} = U_{MSY} / \beta, \quad
#'   S_{eq} = A / \beta,}
#' defined for \eqn{A > 0}, and, solving \eqn{S e^{-\beta S} = S_{MSY}
#' e^{-A}} on the rising limb of the curve,
#' \deqn{S_{gen} = -W(-\beta S_{MSY} e^{-A}) / \beta.}
#' These replace Hilborn's (1985) approximation \eqn{S_{MSY} \approx A (0.5 -
#' 0.07 A) / \beta}, which is within about 1 % for \eqn{A \le 3} but 8 % low
#' at \eqn{A = 4} and worse beyond. The
#' Lambert W function is computed by Halley's iteration to machine
#' precision.
#'
#' @section Beverton-Holt:
#' For \eqn{f(S) = a S / (b + S)}, with \eqn{\tilde a = \mathrm{spr}\, a},
#' the equilibrium stock under \eqn{U} is \eqn{(1 - U) \tilde a - b} and the
#' yield \eqn{U \tilde a - U b / (1 - U)} in stock units, so
#' \deqn{U_{MSY} = 1 - \sqrt{b / \tilde a}, \quad S_{MSY} = \sqrt{\tilde a b} -
#'   b, \quad S_{eq} = \tilde a - b, \quad S_{gen} = b S_{MSY} / (\tilde a -
#'   S_{MSY}),}
#' defined for \eqn{\tilde a > b}. For the steepness form, `spr` defaults to
#' the fit's `spr0`, which makes `S_eq` the unfished stock \eqn{S_0}
#' (Beverton and Holt 1957; Mace and Doonan 1988).
#'
#' @section Segmented regression and hockey stick:
#' The breakpoint \eqn{\beta}, below which recruitment falls in proportion to
#' the stock, is the usual candidate for the limit reference point
#' \eqn{B_{lim}} (ICES 2017, stock type 2); it is returned as `B_lim` for
#' `"segreg"` and `"qhstk"` (for the quadratic hockey stick, recruitment
#' starts to fall below its plateau at \eqn{\beta (1 + h)} and is linear below
#' \eqn{\beta (1 - h)}).
#'
#' @section Median or mean curve:
#' The fitted curve is the median recruitment at a given stock: the errors
#' are lognormal, and the mean recruitment is \eqn{f(S) e^{\sigma^2 / 2}}. By
#' default (`bias_correct = FALSE`) the points use the median curve, as the
#' curve of the fit. `bias_correct = TRUE` uses the mean curve instead,
#' multiplying \eqn{\alpha} or \eqn{a} of each draw by \eqn{e^{\sigma^2/2}},
#' the correction of Hilborn (1985) for expected yield; the breakpoint does
#' not change.
#'
#' @references
#' Beverton, R. J. H. and Holt, S. J. (1957) \emph{On the Dynamics of
#' Exploited Fish Populations}. Fishery Investigations Series II, 19.
#'
#' Hilborn, R. (1985) Simplified calculation of optimum spawning stock size
#' from Ricker's stock recruitment curve. \emph{Canadian Journal of Fisheries
#' and Aquatic Sciences} 42, 1833--1834.
#'
#' Holt, C. A., Cass, A., Holmes, B., and Irvine, J. R. (2009) Indicators of
#' status and benchmarks for conservation units in Canada's Wild Salmon
#' Policy. Canadian Science Advisory Secretariat Research Document 2009/058.
#'
#' ICES (2017) ICES fisheries management reference points for category 1 and
#' 2 stocks. ICES Advice Technical Guidelines 12.4.3.1.
#'
#' Mace, P. M. and Doonan, I. J. (1988) A generalised bioeconomic simulation
#' model for fish population dynamics. New Zealand Fisheries Assessment
#' Research Document 88/4.
#'
#' Scheuerell, M. D. (2016) An explicit solution for calculating optimum
#' spawning stock size from Ricker's stock recruitment model. \emph{PeerJ} 4,
#' e1623.
#'
#' @param fit A fit from [fit_sr()].
#' @param level Coverage of the intervals.
#' @param spr Spawning stock per recruit of the replacement model, in units
#'   of `ssb` per unit of `rec`, positive; by default the fit's `spr0` where
#'   it has one, else 1.
#' @param bias_correct `TRUE` computes the points from the mean recruitment
#'   curve instead of the median one (see Median or mean curve).
#' @param ... Unused.
#' @return An object of class `quelbrin_refpoints`: a list with `draws`, a
#'   matrix of the points, one row per posterior draw (chain after chain, as
#'   in `do.call(rbind, fit$draws)`, with the chain of each row in the
#'   attribute `chain`), `summary`, a data frame with one row per point
#'   (`point`, `median`, `lower`, `upper`, `mean`, `defined`, and
#'   `ess_bulk`, the bulk effective sample size of [posterior::ess_bulk()]
#'   over the chains, `NA` where a draw has no value), and the
#'   `model`, `level`, `spr` and `bias_correct` used.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker)
#' rp <- refpoints(fit)
#' rp
#' head(rp$draws)
#' @export
refpoints <- function(fit, level = 0.95, spr = NULL, bias_correct = FALSE, ...) {
  fn <- "refpoints"
  if (!inherits(fit, "quelbrin_sr")) {
    abort_arg(fn, "fit", "must be a stock-recruitment fit from fit_sr(), not ",
              describe_type(fit))
  }
  reject_dots(fn, "reference points", c("fit", "level", "spr", "bias_correct"), ...)
  level <- check_number(level, fn, "level", 0, 1)
  if (is.null(spr)) spr <- if (is.null(fit$spr0)) 1 else fit$spr0
  spr <- check_number(spr, fn, "spr", 0, what = "spawning stock per recruit")
  bias_correct <- check_flag(bias_correct, fn, "bias_correct")
  draws <- do.call(rbind, fit$draws)
  # The mean curve is the median one times exp(sigma2 / 2) at every stock.
  lift <- if (bias_correct) exp(draws[, "sigma2"] / 2) else rep(1, nrow(draws))
  # Each curve declares its own points; the one a fit was made in its other
  # form (the Beverton-Holt (a, b) form, a curve with a linear part) shares
  # the declaration of the model the user named.
  points_of <- model_def(fit$model)$refpoints
  if (is.null(points_of)) {
    abort_arg(fn, "fit", "has model \"", fit$model, "\", which has no reference points here")
  }
  points <- points_of(draws, lift, spr)
  attr(points, "chain") <- rep(seq_along(fit$draws), vapply(fit$draws, nrow, 1L))
  defined <- colMeans(is.finite(points))
  probs <- c(0.5, (1 - level) / 2, (1 + level) / 2)
  q <- apply(points, 2L, function(v) {
    v <- v[is.finite(v)]
    if (!length(v)) return(rep(NA_real_, 4L))
    c(stats::quantile(v, probs, names = FALSE), mean(v))
  })
  summary <- data.frame(point = colnames(points), median = q[1L, ], lower = q[2L, ],
                        upper = q[3L, ], mean = q[4L, ], defined = unname(defined),
                        ess_bulk = points_ess(points, attr(points, "chain")),
                        row.names = NULL, stringsAsFactors = FALSE)
  if (any(defined < 1)) {
    warning(fn, ": the yield points do not exist for ",
            format(100 * (1 - min(defined)), digits = 3), "% of the draws, whose curve stays ",
            "below replacement (spr times the slope at the origin is at most 1); the summary ",
            "uses the other draws", call. = FALSE)
  }
  structure(list(draws = points, summary = summary, model = fit$model, level = level,
                 spr = spr, bias_correct = bias_correct),
            class = "quelbrin_refpoints")
}

#' @rdname refpoints
#' @param x Reference points from `refpoints()`.
#' @param digits Significant digits shown.
#' @export
print.quelbrin_refpoints <- function(x, digits = 3, ...) {
  digits <- check_digits(digits, "print")
  cat("Reference points of the ", model_def(x$model)$title, "\n", sep = "")
  # The breakpoint depends on neither the spawning stock per recruit nor
  # the choice of curve.
  if (!identical(colnames(x$draws), "B_lim")) {
    cat(sprintf("  %d draws; %s curve; spawning stock per recruit %s\n", nrow(x$draws),
                if (x$bias_correct) "mean" else "median", format(x$spr, digits = digits)))
  } else {
    cat(sprintf("  %d draws\n", nrow(x$draws)))
  }
  tab <- x$summary
  num <- c("median", "lower", "upper", "mean")
  # Each value to `digits` significant digits, in full with thousands
  # separators (S_MSY 305,000 and U_MSY 0.670 side by side).
  tab[num] <- lapply(tab[num], function(v) {
    trimws(formatC(v, digits = digits, format = "fg", flag = "#", big.mark = ","))
  })
  tab$defined <- formatC(tab$defined, format = "f", digits = 3)
  tab$ess_bulk <- formatC(tab$ess_bulk, format = "d", big.mark = ",")
  names(tab)[3:4] <- sprintf("%g%%", 100 * c((1 - x$level) / 2, (1 + x$level) / 2))
  print(tab, row.names = FALSE, right = TRUE)
  invisible(x)
}

# Bulk effective sample size of each column of `points` (draws by points),
# with the chains as in `chain`; NA for a column with an undefined draw or
# chains of unequal lengths.
points_ess <- function(points, chain) {
  n <- tabulate(chain)
  vapply(seq_len(ncol(points)), function(j) {
    v <- points[, j]
    if (!all(is.finite(v)) || length(unique(n)) != 1L) return(NA_real_)
    posterior::ess_bulk(matrix(v, n[1L], length(n)))
  }, 1)
}

# Ricker points of every draw (rows) from alpha, beta and spr; NA where the
# curve in stock units, spr alpha S exp(-beta S), never rises above S.
ricker_refpoints <- function(alpha, beta, spr) {
  A <- log(spr * alpha)
  ok <- is.finite(A) & A > 0 & is.finite(beta) & beta > 0
  A[!ok] <- NA_real_
  u_msy <- 1 - lambert_w0(exp(1 - A))
  s_msy <- u_msy / beta
  # S exp(-beta S) = S_MSY exp(-A): with z = -beta S, z e^z = -beta S_MSY
  # e^-A, and the rising limb (S < 1 / beta, z > -1) is the principal branch.
  s_gen <- -lambert_w0(-beta * s_msy * exp(-A)) / beta
  r_msy <- alpha * s_msy * exp(-beta * s_msy)
  cbind(S_eq = A / beta, S_MSY = s_msy, U_MSY = u_msy, R_MSY = r_msy, MSY = u_msy * r_msy,
        S_gen = s_gen)
}

# Beverton-Holt points of every draw from a, b and spr; NA where spr a <= b,
# the curve in stock units staying below replacement.
bevholt_refpoints <- function(a, b, spr) {
  at <- spr * a
  ok <- is.finite(at) & is.finite(b) & b > 0 & at > b
  at[!ok] <- NA_real_
  u_msy <- 1 - sqrt(b / at)
  s_msy <- sqrt(at * b) - b
  r_msy <- a * s_msy / (b + s_msy)
  cbind(S_eq = at - b, S_MSY = s_msy, U_MSY = u_msy, R_MSY = r_msy, MSY = u_msy * r_msy,
        S_gen = b * s_msy / (at - s_msy))
}

# Principal branch W0 of the Lambert W function, w e^w = x, for x >= -1/e,
# vectorised; NaN below -1/e or for NaN, NA for NA. Halley's iteration
# converges cubically from the starts below: the branch-point series
# -1 + p - p^2/3 + 11 p^3/72, p = sqrt(2 (e x + 1)), near -1/e (within 0.3
# of W there); log1p(x) up to e; log x - log log x beyond, where W grows
# like log x. Twenty steps are far more than the handful needed for 1e-15.
lambert_w0 <- function(x) {
  w <- rep(NA_real_, length(x))
  bad <- !is.na(x) & x < -exp(-1)
  done <- is.na(x) | bad
  w[bad | is.nan(x)] <- NaN
  at_branch <- !done & x == -exp(-1)
  w[at_branch] <- -1
  w[!done & x == Inf] <- Inf
  w[!done & x == 0] <- 0
  todo <- which(!done & !at_branch & is.finite(x) & x != 0)
  if (!length(todo)) return(w)
  z <- x[todo]
  v <- log1p(z)
  near <- z < -0.25
  p <- sqrt(pmax(2 * (exp(1) * z[near] + 1), 0))
  v[near] <- -1 + p - p^2 / 3 + 11 * p^3 / 72
  far <- z > exp(1)
  v[far] <- log(z[far]) - log(log(z[far]))
  for (step in seq_len(20L)) {
    ev <- exp(v)
    f <- v * ev - z
    d <- ev * (v + 1) - (v + 2) * f / (2 * v + 2)
    dv <- ifelse(f == 0 | d == 0, 0, f / d)
    v <- v - dv
    if (all(abs(dv) <= 4 * .Machine$double.eps * (1 + abs(v)))) break
  }
  w[todo] <- v
  w
}

#' @rdname refpoints
#' @details `plot()` draws the posterior density of each point, one panel per
#'   point, with its median (solid) and interval (dashed); graphical
#'   parameters in `...` replace the defaults of every panel.
#' @export
plot.quelbrin_refpoints <- function(x, ...) {
  dots <- list(...)
  points <- colnames(x$draws)
  op <- graphics::par(mfrow = grDevices::n2mfrow(length(points)))
  on.exit(graphics::par(op))
  for (p in points) {
    v <- x$draws[, p]
    v <- v[is.finite(v)]
    row <- x$summary[x$summary$point == p, ]
    if (length(v) < 2L) {
      graphics::plot.new()
      graphics::title(main = sprintf("%s: not defined", p))
      next
    }
    dens <- stats::density(v)
    # The long right tail of a ratio of draws would squeeze the bulk into a
    # corner; the axis spans the central 99.6 %, widened by a tenth.
    span <- stats::quantile(v, c(0.002, 0.998), names = FALSE)
    xlim <- span + c(-0.1, 0.1) * diff(span)
    plot_with(list(x = dens$x, y = dens$y, type = "l", lwd = 2, col = "steelblue4", xlab = p,
                   xlim = xlim,
                   ylab = "density", main = sprintf("%s (median %s)", p,
                                                    tick_labels(signif(row$median, 3)))),
              dots, ydata = dens$y, yzero = TRUE)
    graphics::abline(v = row$median, col = "grey20", lwd = 1.5)
    graphics::abline(v = c(row$lower, row$upper), col = "grey20", lty = 2)
  }
  invisible(x)
}
