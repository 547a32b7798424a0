#' Simulated example series
#'
#' Series simulated from known parameters by `data-raw/simulate.R`, one per
#' model, in realistic units, so that a fit with the defaults can be checked
#' against the truth. The parameters used are stored in the attribute
#' `"truth"` of each data frame (`attr(sim_ricker, "truth")`).
#'
#' \describe{
#'   \item{`sim_bevholt`}{30 years of `ssb` (tonnes) and `rec` (thousands),
#'     Beverton-Holt with `S0 = 50000`, `h = 0.7`, `spr0 = 0.02`,
#'     `sigma2 = 0.09`.}
#'   \item{`sim_ricker`}{30 years, Ricker with `alpha = 5`, `beta = 2e-6`,
#'     `sigma2 = 0.09`; stock between 5e4 and 1e6 tonnes, as for a herring
#'     stock.}
#'   \item{`sim_segreg`}{30 years, segmented regression with `alpha = 3`,
#'     breakpoint `beta = 2000`, `sigma2 = 0.04`.}
#'   \item{`sim_qhstk`}{30 years, quadratic hockey stick with `alpha = 3`,
#'     `beta = 2000`, `h = 0.5`, `sigma2 = 0.04`.}
#'   \item{`sim_production`}{40 years of `catch` (tonnes) and an abundance
#'     `index` (missing in the first 5 years) from the Schaefer model
#'     (`p = 2`, `dep0 = 1`, `cfrac = 0`) with \code{r = 0.4}, `K = 1e5`,
#'     `q = 0.5`, `sigma2 = 0.0225`; the catch rises above MSY for 22
#'     years and is then cut, so that the stock is fished down and recovers.}
#' }
#'
#' @format Data frames with columns `year`, `ssb` and `rec`
#'   (stock-recruitment series) or `year`, `catch` and `index`.
#' @source Simulated; see `data-raw/simulate.R` in the package sources.
#' @examples
#' attr(sim_bevholt, "truth")
#' plot(rec ~ ssb, data = sim_bevholt)
#' @name sim_data
#' @aliases sim_bevholt sim_ricker sim_segreg sim_qhstk sim_production
#' @keywords datasets
NULL
