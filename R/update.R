#' Continue or refit a fit
#'
#' For a fit by the adaptive sampler, `update(fit)` continues every chain
#' exactly where it stopped, with its frozen proposal and its own random
#' stream: `update(fit, niter = 2000)` adds 2000 kept draws per chain, and
#' `update(fit)` adds rounds until the diagnostics meet the targets of
#' `control` (see [adapt_control()]) or its budget runs out. A fit continued
#' is identical to one longer run from the same seed: `set.seed(1);
#' update(fit_sr(..., niter = 1000), niter = 2000)` has the draws of
#' `set.seed(1); fit_sr(..., niter = 3000)`.
#'
#' Any other argument (a prior, the model, the data, `sampler`, ...) refits:
#' the fit's call is evaluated again with those arguments replaced, in the
#' environment `update()` is called from, as [stats::update()] does. The
#' exact and classic samplers cannot continue a chain (their entries draw a
#' new start around `init`), so for their fits `niter` refits too.
#'
#' @param object A fit from [fit_sr()] or [fit_sp()].
#' @param niter Draws to add per chain (adaptive fits), or the new `niter`
#'   of a refit. A continued fit keeps at most 2^30 numbers (its draws, and
#'   the biomass of a production fit), as [fit_sr()] does.
#' @param ... Arguments of [fit_sr()] or [fit_sp()] to change; any refits.
#' @param control Run-length settings of a continuation, from
#'   [adapt_control()]; by default those of the fit.
#' @param quiet `FALSE` prints one line per round of a continuation.
#' @return The continued or refitted fit.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 500)
#' fit <- update(fit, niter = 1500)
#' fit$controls[["niter"]]
#' @export
update.quelbrin_fit <- function(object, niter = NULL, ..., control = NULL, quiet = TRUE) {
  fn <- "update"
  check_fit(object, fn, "object")
  changes <- match.call(expand.dots = FALSE)$...
  if (length(changes) || !continues_chains(object$sampler)) {
    cl <- object$call
    if (!is.null(niter)) cl$niter <- niter
    if (!is.null(control)) cl$control <- control
    if (!missing(quiet)) cl$quiet <- quiet
    for (name in names(changes)) cl[[name]] <- changes[[name]]
    return(eval(cl, parent.frame()))
  }
  control <- if (is.null(control)) object$control else check_adapt_control(control, fn)
  # A fit saved before the budget of iterations existed had none.
  if (is.null(control$max_iterations)) control$max_iterations <- Inf
  if (!is.null(niter)) {
    niter <- check_count(niter, fn, "niter", 1L)
    check_continuation_size(object, niter, fn)
    check_niter_budget(niter, object$controls[["niter"]], object$controls[["burnin"]],
                       object$controls[["thin"]], control, fn)
  }
  quiet <- check_flag(quiet, fn, "quiet")
  started <- proc.time()[["elapsed"]]
  def <- fit_def(object)
  extra <- extra_name(def$columns(object$scale, "adaptive", object$args))
  chains <- list(draws = object$draws, extra = object[[extra]], states = object$adaptive$states,
                 seeds = object$adaptive$seeds, accepted = object$adaptive$accepted,
                 kept = object$controls[["niter"]], starts = object$adaptive$starts,
                 rounds = object$adaptive$rounds, extra_name = extra,
                 runner = if (object$sampler == "nuts") "run_nuts_chain")
  approx <- object$adaptive$approx
  # The fit's own references go, so that the draws are not held twice.
  object["draws"] <- list(NULL)
  object[extra] <- list(NULL)
  if (is.null(niter)) {
    chains <- extend_chains(def, object, chains, approx, control, quiet, fn, started)
  } else {
    chains <- run_round(def, object, chains, niter, 0L, approx)
    chains$rounds <- chains$rounds + 1L
    if (!quiet) {
      chains$table <- verdict_table(chains$draws, control)
      round_line(chains$rounds, chains, object, control)
    }
  }
  object <- finish_adaptive(object, chains, approx)
  object$convergence <- convergence(object$draws, control, object$controls, chains$table)
  # The lack-of-fit check of a production fit, on the draws it now holds.
  if (!is.null(object$fit_check)) object$fit_check <- lack_of_fit(object)
  object
}
