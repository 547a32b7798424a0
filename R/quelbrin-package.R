#' Quelbrin: Bayesian and numerical estimation of fish-stock models
#'
#' Fits stock-recruitment curves and a generalised surplus-production model to
#' fisheries series by Markov chain Monte Carlo, with samplers written in C++
#' and driven by R's random number generator, so that [set.seed()] reproduces
#' every fit draw for draw; and solves two life-history equations.
#'
#' @section Where to start:
#' With a series of spawning-stock biomass and recruitment, start with
#' [fit_sr()]: only the two columns and the name of the curve are needed,
#' and `spr0` for Beverton-Holt.
#' ```
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, spr0 = 0.02)
#' fit; summary(fit); plot(fit)
#' ```
#' With a catch series and an abundance index, start with [fit_sp()] and
#' read MSY and the stock status with [predict()][predict.quelbrin_sp] and
#' [status()]; project it with [project()] and check it with [retro()].
#' Several curves of one series are weighed with [compare_sr()], and a
#' curve's reference points (\eqn{S_{MSY}}, \eqn{U_{MSY}}, \eqn{S_{gen}}, or
#' the breakpoint as \eqn{B_{lim}}) come from [refpoints()]; many stocks
#' are fitted at once with [fit_many()].
#' The vignette, `vignette("quelbrin", package = "Quelbrin")`, works through
#' a whole assessment on the bundled series.
#'
#' @section Stock and recruitment:
#' [fit_sr()] fits the `r models_doc("sr", labels = TRUE)` curves, with
#' log-normal errors. The fit has [print()][print.quelbrin_fit],
#' [summary()][summary.quelbrin_fit] (with R-hat and effective sample sizes),
#' [coef()][coef.quelbrin_fit], [acceptance()], [plot()][plot.quelbrin_sr]
#' (the curve and its band, or the traces) and
#' [predict()][predict.quelbrin_sr] (recruitment at given stock sizes)
#' methods, and [as.mcmc.list()] hands the draws to coda.
#'
#' @section Surplus production:
#' [fit_sp()] fits the generalised production model to a catch series and an
#' index that may be missing in the first years;
#' [predict()][predict.quelbrin_sp] gives MSY, \eqn{B_{MSY}},
#' \eqn{F_{MSY}}, the stock status and the biomass trajectory, and
#' [plot()][plot.quelbrin_sp] draws the biomass and the fit to the index.
#'
#' @section Life history:
#' [mest()] solves for natural mortality from longevity and [rmest()] for the
#' maximum rate of population increase.
#'
#' @section Defaults and reproducibility:
#' The priors are weakly informative and set on the data's own scale. The
#' default adaptive sampler adapts its proposal during warm-up and runs until
#' its diagnostics say the chains agree ([adapt_control()]); the exact and
#' classic samplers tune theirs by short pilot runs ([tune_control()]). Every
#' default can be overridden and the fit records what was used. The samplers
#' take every random number from R's generator, so a fit repeated after the
#' same [set.seed()] gives the same draws, under any [future::plan()].
#'
#' The bundled series ([sim_data]) are simulated from known values, kept in
#' their `"truth"` attribute, so that a fit can be checked against them.
#'
#' @useDynLib Quelbrin, .registration = TRUE, .fixes = "C_"
#' @importFrom coda as.mcmc.list
#' @importFrom stats predict
"_PACKAGE"

#' @export
coda::as.mcmc.list
