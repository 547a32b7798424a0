#' Convert a fit to posterior draws objects
#'
#' The draws of every chain as a \pkg{posterior} `draws_array` (iterations by
#' chains by variables) or `draws_df`, so that [posterior::summarise_draws()],
#' [posterior::rhat()], \pkg{bayesplot}'s `mcmc_*()` functions and the rest
#' work on a fit directly.
#'
#' @param x A fit from [fit_sr()] or [fit_sp()].
#' @param biomass For [fit_sp()] fits, `TRUE` adds the biomass of every year
#'   as variables `B[<year>]`.
#' @param ... Unused.
#' @return A `draws_array` or a `draws_df`.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg,
#'               niter = 300, burnin = 200, nchains = 2)
#' arr <- posterior::as_draws_array(fit)
#' posterior::summarise_draws(arr)
#' head(posterior::as_draws_df(fit))
#' @name as_draws.quelbrin_fit
NULL

#' @rdname as_draws.quelbrin_fit
#' @exportS3Method posterior::as_draws_array
as_draws_array.quelbrin_fit <- function(x, biomass = FALSE, ...) {
  draws_door(x, biomass, "as_draws_array")
  chains <- x$draws
  if (isTRUE(biomass) && inherits(x, "quelbrin_sp")) {
    chains <- Map(function(d, b) {
      colnames(b) <- paste0("B[", colnames(b), "]")
      cbind(d, b)
    }, chains, sp_biomass(x, by_chain = TRUE))
  }
  vars <- colnames(chains[[1L]])
  arr <- array(0, dim = c(nrow(chains[[1L]]), length(chains), length(vars)),
               dimnames = list(iteration = NULL, chain = NULL, variable = vars))
  for (i in seq_along(chains)) arr[, i, ] <- chains[[i]]
  posterior::as_draws_array(arr)
}

#' @rdname as_draws.quelbrin_fit
#' @exportS3Method posterior::as_draws_df
as_draws_df.quelbrin_fit <- function(x, biomass = FALSE, ...) {
  draws_door(x, biomass, "as_draws_df")
  posterior::as_draws_df(as_draws_array.quelbrin_fit(x, biomass = biomass))
}

#' @rdname as_draws.quelbrin_fit
#' @exportS3Method posterior::as_draws
as_draws.quelbrin_fit <- function(x, biomass = FALSE, ...) {
  draws_door(x, biomass, "as_draws")
  as_draws_array.quelbrin_fit(x, biomass = biomass)
}

# The checks of the conversions, each under its own name: the fit, and the
# flag (a 1 or "yes" would otherwise drop the biomass without a word).
draws_door <- function(x, biomass, fn) {
  check_fit(x, fn)
  check_flag(biomass, fn, "biomass")
}
