#' Project a surplus-production fit under catch or harvest-rate scenarios
#'
#' Carries every posterior draw forward from the start of the final year of
#' the catch series with the model's own recursion (the package's compiled
#' biomass projection),
#' \deqn{B_{t+1} = B_t + r B_t (1 - B_t^{p-1}) - C_t / K,}
#' on the relative scale, floored at 0.01 as in the fit. The final year's
#' observed catch is taken first, so the first projected year's biomass is
#' the same in every scenario; the scenario's catch is taken from that year
#' on. A constant-catch scenario asks for the same catch every year; a
#' harvest-rate scenario takes the fraction `harvest` of the biomass at the
#' start of each year (the catch is then \eqn{h B_t}). The harvest rate
#' \eqn{F_t = C_t / B_t} is that of the catch taken.
#'
#' @section Collapse:
#' A stock cannot give more than it holds. Where a constant catch would take
#' the biomass below the floor of 0.01 K (the year's biomass and production,
#' \eqn{K (B_t + r B_t (1 - B_t^{p-1}))}, less \eqn{0.01 K}), only that
#' much is taken, and the stock is left at the floor: the draw has
#' collapsed that year. The catch asked and the catch taken are both kept,
#' and the risk table gives the share of draws whose catch could not be
#' taken, `P(collapse)`. Where the catch can be taken, the projection is the
#' model's recursion unchanged. A harvest rate below 1 never asks for more
#' than the stock holds. The projection is deterministic given a draw: uncertainty
#' comes from the posterior of \eqn{r}, \eqn{K} and the final biomass, not
#' from process error. For a state-space fit (`fit_sp(process = TRUE)`) each
#' step is multiplied by \eqn{e^{\eta_t}}, \eqn{\eta_t \sim N(0,
#' \sigma_p^2)} with the draw's own \eqn{\sigma_p}, drawn from R's generator
#' (so `set.seed()` fixes a projection); every scenario gets the same
#' deviations, so that the scenarios differ by their catch alone.
#'
#' @param fit A fit from [fit_sp()].
#' @param years Number of years to project, from the year after the final
#'   year of the catch series. The projection keeps four matrices, draws by
#'   years, per scenario, and these may hold at most 2^30 numbers in all
#'   (8.6 GB; see Size of a fit in [fit_sr()]).
#' @param catch Constant catches, in the catch's units, one scenario each
#'   (0 is a closed fishery).
#' @param harvest Constant harvest rates (fractions of the biomass at the
#'   start of each year, in \[0, 1)), one scenario each.
#' @param ndraws Largest number of draws projected, taken evenly from all
#'   chains; `NULL` uses all.
#' @return An object of class `quelbrin_projection`: a list with
#'   \describe{
#'     \item{`scenarios`}{a data frame: `scenario` (a label), `type`
#'       (`"catch"` or `"harvest"`) and `value`;}
#'     \item{`year`}{the projected years;}
#'     \item{`biomass`, `harvest`, `catch`, `catch_asked`}{lists, one element
#'       per scenario, of matrices draws by projected years: the biomass at
#'       the start of each year, the harvest rate of the catch taken, the
#'       catch taken that year and the catch the scenario asked for (see
#'       Collapse);}
#'     \item{`reference`}{the draws' `MSY`, `B_MSY` and `F_MSY`;}
#'     \item{`risk`}{a data frame, one row per scenario and year: `P(B < B_MSY)`,
#'       `P(B < 0.5 B_MSY)`, `P(F > F_MSY)` and `P(collapse)` (the catch asked
#'       could not be taken), the shares of the draws;}
#'     \item{`fit`}{the fit.}
#'   }
#' @seealso [status()] for the historical years.
#' @examples
#' set.seed(2)
#' fit <- fit_sp(catch, index, data = sim_production, year = year,
#'               niter = 300, burnin = 300, nchains = 2)
#' pr <- project(fit, years = 10, catch = c(2000, 4000), harvest = 0.1)
#' pr
#' plot(pr)
#' @export
project <- function(fit, years, catch = NULL, harvest = NULL, ndraws = 4000) {
  fn <- "project"
  check_sp_fit(fit, fn)
  if (missing(years)) abort_arg(fn, "years", "is required: the number of years to project")
  years <- check_count(years, fn, "years", 1L)
  if (is.null(catch) && is.null(harvest)) {
    abort_arg(fn, "catch", "or `harvest` must give at least one scenario")
  }
  catch <- check_scenarios(catch, fn, "catch", Inf)
  harvest <- check_scenarios(harvest, fn, "harvest", 1)
  if (!is.null(ndraws)) ndraws <- check_count(ndraws, fn, "ndraws", 1L)
  # Each scenario keeps three matrices, draws by years (biomass, catch and
  # harvest rate), and a fourth is formed on the way.
  nd <- min(if (is.null(ndraws)) Inf else ndraws, length(fit$draws) * nrow(fit$draws[[1L]]))
  nscen <- length(catch) + length(harvest)
  check_stored(4 * nscen * nd * as.double(years),
               c(matrices = 4, scenarios = nscen, draws = nd, years = years), fn, "years",
               "project fewer years, fewer draws (`ndraws`) or fewer scenarios")

  pooled <- sp_pooled(fit, ndraws)
  r <- pooled$draws[, "r"]
  K <- pooled$draws[, "K"]
  p <- sp_shape(fit, pooled$draws)
  n <- fit$n
  start <- pooled$biomass[, n] / K
  last_catch <- fit$data$catch[n]
  scenarios <- data.frame(
    scenario = c(sprintf("catch = %s", scenario_label(catch)),
                 sprintf("harvest = %s", scenario_label(harvest))),
    type = rep(c("catch", "harvest"), c(length(catch), length(harvest))),
    value = c(catch, harvest), stringsAsFactors = FALSE)
  step_years <- fit$data$year[n] + seq_len(years)
  runs <- if (inherits(fit, "quelbrin_spstate")) {
    project_spstate(fit, pooled, scenarios, years, step_years)
  } else {
    lapply(seq_len(nrow(scenarios)), function(i) {
      project_scenario(r, K, p, start, last_catch, scenarios$type[i], scenarios$value[i], years)
    })
  }
  names(runs) <- scenarios$scenario
  label <- function(m) {
    dimnames(m) <- list(NULL, format(step_years, trim = TRUE))
    m
  }
  biomass <- lapply(runs, function(x) label(x$biomass))
  catches <- lapply(runs, function(x) label(x$catch))
  asked <- lapply(runs, function(x) label(x$asked))
  rates <- Map(function(taken, B) taken / B, catches, biomass)
  ref <- sp_reference_points(r, K, p)
  risk <- do.call(rbind, lapply(seq_len(nrow(scenarios)), function(i) {
    B <- biomass[[i]]
    data.frame(scenario = scenarios$scenario[i], year = step_years,
               `P(B < B_MSY)` = colMeans(B < ref[, "B_MSY"]),
               `P(B < 0.5 B_MSY)` = colMeans(B < 0.5 * ref[, "B_MSY"]),
               `P(F > F_MSY)` = colMeans(rates[[i]] > ref[, "F_MSY"]),
               `P(collapse)` = colMeans(catches[[i]] < asked[[i]]),
               check.names = FALSE, stringsAsFactors = FALSE, row.names = NULL)
  }))
  structure(list(scenarios = scenarios, year = step_years, biomass = biomass, harvest = rates,
                 catch = catches, catch_asked = asked, reference = ref, risk = risk,
                 fit = fit),
            class = "quelbrin_projection")
}

# Each value on its own, to three significant digits, so that 0.05 and 0.4
# read "0.05" and "0.4" and a computed rate 0.07070997 reads "0.0707". The
# labels name the scenarios, so values that round alike are told apart.
scenario_label <- function(x) {
  make.unique(vapply(x, function(v) format(signif(v, 3), scientific = FALSE, trim = TRUE), ""),
              sep = " #")
}

check_scenarios <- function(x, fn, arg, upper) {
  if (is.null(x)) return(numeric())
  if (!is.numeric(x) || !is.null(dim(x)) || !length(x) || anyNA(x) || any(!is.finite(x))) {
    abort_arg(fn, arg, "must be a numeric vector of finite values, one per scenario, not ",
              describe_type(x))
  }
  if (any(x < 0) || any(x >= upper)) {
    abort_arg(fn, arg, if (is.finite(upper)) "must lie in [0, 1)" else "must be >= 0", "; ",
              which_text(x < 0 | x >= upper, x))
  }
  as.double(x)
}

# One scenario for every draw, one year at a time with the compiled
# projection: `start` is the relative biomass at the start of the final data
# year, whose observed catch is taken first. A harvest rate makes the catch
# depend on the biomass just reached. A constant catch is capped at what the
# stock can give (see Collapse in ?project): the year's biomass and
# production, K * pdyn(B, 0), less the floor 0.01 K; a capped draw is left
# at the floor, and a draw whose catch can be taken steps by the model's
# recursion with that catch.
project_scenario <- function(r, K, p, start, last_catch, type, value, years) {
  nd <- length(r)
  if (type == "catch") {
    rel <- taken <- matrix(0, nd, years)
    for (i in seq_len(nd)) {
      b <- .Call(C_r_pdyn, r[i], K[i], p, start[i], c(last_catch, 0))[2L]
      for (t in seq_len(years)) {
        rel[i, t] <- b
        room <- K[i] * (.Call(C_r_pdyn, r[i], K[i], p, b, c(0, 0))[2L] - 0.01)
        if (value <= room) {
          taken[i, t] <- value
          b <- .Call(C_r_pdyn, r[i], K[i], p, b, c(value, 0))[2L]
        } else {
          taken[i, t] <- max(room, 0)
          b <- 0.01
        }
      }
    }
    return(list(biomass = rel * K, catch = taken, asked = matrix(value, nd, years)))
  }
  rel <- matrix(0, nd, years)
  for (i in seq_len(nd)) {
    b <- .Call(C_r_pdyn, r[i], K[i], p, start[i], c(last_catch, 0))[2L]
    rel[i, 1L] <- b
    for (t in seq_len(years - 1L)) {
      b <- .Call(C_r_pdyn, r[i], K[i], p, b, c(value * K[i] * b, 0))[2L]
      rel[i, t + 1L] <- b
    }
  }
  biomass <- rel * K
  catch <- value * biomass
  list(biomass = biomass, catch = catch, asked = catch)
}

#' @rdname project
#' @param x A projection from `project()`.
#' @param digits Digits of the probabilities.
#' @param ... Unused by `print()`; graphical parameters for `plot()`.
#' @export
print.quelbrin_projection <- function(x, digits = 3, ...) {
  cat(sprintf("Projection of %d draws over %d years (%s-%s), %d scenario%s\n",
              nrow(x$reference), length(x$year), format(x$year[1L]),
              format(x$year[length(x$year)]), nrow(x$scenarios),
              if (nrow(x$scenarios) > 1L) "s" else ""))
  tab <- x$risk
  num <- vapply(tab, is.numeric, TRUE) & names(tab) != "year"
  tab[num] <- lapply(tab[num], function(v) formatC(v, format = "f", digits = digits))
  print(tab, row.names = FALSE, right = TRUE)
  invisible(x)
}

#' @rdname project
#' @param level Coverage of the bands drawn.
#' @details `plot()` draws two panels, \eqn{B/B_{MSY}} and \eqn{F/F_{MSY}}:
#'   the fitted years' posterior median, then each scenario's median and band.
#' @export
plot.quelbrin_projection <- function(x, level = 0.8, ...) {
  level <- check_number(level, "plot", "level", 0, 1)
  st <- status(x$fit, level = level)
  cols <- grDevices::hcl.colors(max(2L, nrow(x$scenarios)), "Dark 3")
  ratio <- list(
    `B/B_MSY` = lapply(x$biomass, function(B) B / x$reference[, "B_MSY"]),
    `F/F_MSY` = lapply(x$harvest, function(rate) rate / x$reference[, "F_MSY"]))
  op <- graphics::par(mfrow = c(1L, 2L))
  on.exit(graphics::par(op))
  for (nm in names(ratio)) {
    bands <- lapply(ratio[[nm]], band_table, level = level)
    hist <- st$table[[nm]]
    top <- max(hist, st$table[[paste0(nm, "_upper")]], vapply(bands, function(b) max(b$upper),
                                                             1), 1.2, na.rm = TRUE)
    if (nm == "F/F_MSY") {
      # The upper band of a scenario that drives draws to the floor reaches
      # far above the rest (a stock of r near 0 has a tiny F_MSY); the axis
      # stops at three times the highest median, and the band runs off it.
      medians <- c(hist, vapply(bands, function(b) max(b$median), 1), 1.2)
      top <- min(top, 3 * max(medians, na.rm = TRUE))
    }
    base <- list(x = range(st$year, x$year), y = c(0, top), type = "n", xlab = "year",
                 ylab = nm, main = nm)
    plot_with(base, list(...))
    graphics::abline(h = if (nm == "B/B_MSY") c(1, 0.5) else 1, lty = c(1, 2), col = "grey40")
    graphics::lines(st$year, hist, lwd = 2)
    for (i in seq_along(bands)) {
      b <- bands[[i]]
      graphics::polygon(c(x$year, rev(x$year)), c(b$lower, rev(b$upper)), border = NA,
                        col = grDevices::adjustcolor(cols[i], 0.2))
      graphics::lines(c(st$year[length(st$year)], x$year), c(hist[length(hist)], b$median),
                      lwd = 2, col = cols[i])
    }
    if (nm == "B/B_MSY") {
      graphics::legend("topright", bty = "n", lwd = 2, col = cols[seq_len(nrow(x$scenarios))],
                       legend = x$scenarios$scenario, cex = 0.8)
    }
  }
  invisible(x)
}
