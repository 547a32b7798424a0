#' Quelbrin: Bayesian and numerical estimation of fish-stock models
#'
#' Fits stock-recruitment curves ([fit_sr()]: Beverton-Holt, Ricker,
#' segmented regression, quadratic hockey stick) and a generalised
#' surplus-production model ([fit_sp()]) by Markov chain Monte Carlo, with
#' samplers written in C++ and driven by R's random number generator, so that
#' [set.seed()] reproduces every fit. The fits have [print()][print.quelbrin_fit],
#' [summary()][summary.quelbrin_fit], [plot()][plot.quelbrin_sr],
#' [predict()][predict.quelbrin_sr], [fitted()][fitted.quelbrin_fit],
#' [residuals()][fitted.quelbrin_fit], [logLik()][fitted.quelbrin_fit] and
#' [as.mcmc.list()] methods. [mest()] and
#' [rmest()] solve for natural mortality from longevity and for the maximum
#' rate of population increase.
#'
#' @keywords internal
#' @useDynLib Quelbrin, .registration = TRUE, .fixes = "C_"
#' @importFrom coda as.mcmc.list
#' @importFrom stats predict
"_PACKAGE"

#' @export
coda::as.mcmc.list
