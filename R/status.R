# Stock status of a surplus-production fit: reference points, harvest rates
# and the ratios to their MSY levels, draw by draw.

# Reference points of the production function P(B) = r B (1 - (B/K)^(p-1)),
# for vectors of r and K: surplus production peaks at B_MSY = K p^(-1/(p-1)),
# where it is MSY = r K (p - 1)/p p^(-1/(p-1)), taken at the harvest rate
# F_MSY = MSY / B_MSY = r (p - 1)/p. For p = 2: K/2, rK/4 and r/2.
sp_reference_points <- function(r, K, p) {
  bmsy_rel <- p^(-1 / (p - 1))
  cbind(MSY = r * K * (p - 1) / p * bmsy_rel, B_MSY = K * bmsy_rel, F_MSY = r * (p - 1) / p)
}

check_sp_fit <- function(fit, fn, arg = "fit") check_fit(fit, fn, arg, "quelbrin_sp")

#' Stock status from a surplus-production fit
#'
#' For every draw and every year of the catch series: the biomass \eqn{B_t}
#' at the start of the year, the harvest rate \eqn{F_t = C_t / B_t} (the
#' fraction of the biomass taken that year), and their ratios to the MSY
#' levels \eqn{B_{MSY}} and \eqn{F_{MSY}} of the same draw (see
#' [predict.quelbrin_sp()] for the closed forms). The final year's joint
#' posterior of \eqn{B/B_{MSY}} and \eqn{F/F_{MSY}} is split into the four
#' quadrants of a Kobe plot.
#'
#' @param fit A fit from [fit_sp()].
#' @param level Coverage of the intervals in the summary table.
#' @param ndraws Largest number of draws used, taken evenly from all chains;
#'   `NULL` uses all. The default keeps the memory bounded on long runs while
#'   using every draw of an ordinary fit; 10000 draws put the Monte Carlo
#'   error of a quadrant probability below 0.005.
#' @return An object of class `quelbrin_status`: a list with
#'   \describe{
#'     \item{`draws`}{a list of matrices, draws by years: `B`, `F`,
#'       `B/B_MSY` and `F/F_MSY`;}
#'     \item{`reference`}{a matrix of the draws' `MSY`, `B_MSY` and `F_MSY`;}
#'     \item{`table`}{a data frame, one row per year: the catch and the
#'       posterior median and interval of each quantity;}
#'     \item{`kobe`}{the final year's quadrant probabilities: `green`
#'       (\eqn{B \ge B_{MSY}}, \eqn{F \le F_{MSY}}), `orange`
#'       (\eqn{B \ge B_{MSY}}, \eqn{F > F_{MSY}}), `yellow`
#'       (\eqn{B < B_{MSY}}, \eqn{F \le F_{MSY}}) and `red`
#'       (\eqn{B < B_{MSY}}, \eqn{F > F_{MSY}});}
#'     \item{`year`, `catch`, `level`}{the years, the catch and the coverage.}
#'   }
#' @seealso [plot.quelbrin_sp()] with `type = "status"` and `"kobe"`,
#'   [project()].
#' @examples
#' set.seed(2)
#' fit <- fit_sp(catch, index, data = sim_production, year = year,
#'               niter = 300, burnin = 300, nchains = 2)
#' st <- status(fit)
#' st
#' tail(st$table, 3)
#' @export
status <- function(fit, level = 0.95, ndraws = 10000) {
  fn <- "status"
  check_sp_fit(fit, fn)
  level <- check_number(level, fn, "level", 0, 1)
  if (!is.null(ndraws)) ndraws <- check_count(ndraws, fn, "ndraws", 1L)
  pooled <- sp_pooled(fit, ndraws)
  ref <- sp_reference_points(pooled$draws[, "r"], pooled$draws[, "K"],
                             sp_shape(fit, pooled$draws))
  B <- pooled$biomass
  catch <- fit$data$catch
  year <- fit$data$year
  harvest <- sweep(1 / B, 2L, catch, "*")
  draws <- list(B = B, F = harvest, `B/B_MSY` = B / ref[, "B_MSY"],
                `F/F_MSY` = harvest / ref[, "F_MSY"])
  draws <- lapply(draws, function(d) {
    dimnames(d) <- list(NULL, format(year, trim = TRUE))
    d
  })
  table <- data.frame(year = year, catch = catch)
  for (nm in names(draws)) {
    band <- band_table(draws[[nm]], level)
    names(band) <- paste0(nm, c("", "_lower", "_upper"))
    table <- cbind(table, band)
  }
  n <- length(year)
  structure(list(draws = draws, reference = ref, table = table,
                 kobe = kobe_quadrants(draws[["B/B_MSY"]][, n], draws[["F/F_MSY"]][, n]),
                 year = year, catch = catch, level = level),
            class = "quelbrin_status")
}

# Shares of the draws in each quadrant of the Kobe plane. A draw on a
# reference line counts on the side of the stock being in good shape:
# B/B_MSY = 1 is not overfished and F/F_MSY = 1 is not overfishing.
kobe_quadrants <- function(b_ratio, f_ratio) {
  good_b <- b_ratio >= 1
  good_f <- f_ratio <= 1
  c(green = mean(good_b & good_f), orange = mean(good_b & !good_f),
    yellow = mean(!good_b & good_f), red = mean(!good_b & !good_f))
}

#' @rdname status
#' @param x A status from `status()`.
#' @param digits Significant digits.
#' @param ... Unused.
#' @export
print.quelbrin_status <- function(x, digits = 3, ...) {
  n <- length(x$year)
  last <- x$table[n, , drop = FALSE]
  pct <- sprintf("%g%%", 100 * x$level)
  cat("Stock status in ", format(x$year[n]), " (posterior median and ", pct, " interval, ",
      nrow(x$reference), " draws)\n", sep = "")
  rows <- c("B", "F", "B/B_MSY", "F/F_MSY")
  tab <- data.frame(median = unlist(last[rows]),
                    lower = unlist(last[paste0(rows, "_lower")]),
                    upper = unlist(last[paste0(rows, "_upper")]), row.names = rows)
  print(format_table(tab, digits), quote = FALSE, right = TRUE)
  cat("\nKobe quadrants (probability):\n")
  k <- x$kobe
  cat(sprintf("  green  (B >= B_MSY, F <= F_MSY): %.3f\n", k[["green"]]))
  cat(sprintf("  orange (B >= B_MSY, F >  F_MSY): %.3f\n", k[["orange"]]))
  cat(sprintf("  yellow (B <  B_MSY, F <= F_MSY): %.3f\n", k[["yellow"]]))
  cat(sprintf("  red    (B <  B_MSY, F >  F_MSY): %.3f\n", k[["red"]]))
  invisible(x)
}
