#' Settings of the automatic proposal tuning
#'
#' When a fit is given no `propvar`, it tunes the random-walk proposal
#' variances by a bounded number of short pilot calls of the same sampler
#' entry that the final run uses (one chain of `pilot_iter` iterations, no
#' burn-in). After each pilot the proposal standard deviations are rescaled
#' towards the acceptance `target`, by the factor
#' `qnorm(target / 2) / qnorm(acceptance / 2)` (kept within 1/5 and 5), and,
#' for two proposed parameters, reshaped in proportion to the pilot's
#' posterior standard deviations. Each pilot starts where the previous one
#' ended, so the pilots also serve as a first burn-in.
#'
#' @section Stopping rule:
#' A pilot is in the band when its acceptance lies within `tolerance` of
#' `target` (for two proposed parameters, only once the first pilot that
#' moves has shaped the steps). Tuning stops when two pilots in a row are in
#' the band: after the first, the next pilot runs with the same variances from
#' where it ended, because a pilot that started away from the posterior's
#' bulk can land in the band by chance. So a single pilot in the band is not
#' enough, and a tuning whose nearest pilot lay inside the band can still end
#' without reaching the rule; the warning then says so. The final run is one
#' ordinary call of the entry, started from the last pilot's state, so that
#' [set.seed()] reproduces the whole fit.
#'
#' @param target Acceptance rate aimed at; the default 0.3 lies inside the
#'   band 0.2 to 0.45 that suits random-walk Metropolis steps of one or two
#'   parameters.
#' @param tolerance Half-width of the band around `target` that ends the
#'   tuning.
#' @param pilot_iter Iterations of each pilot call.
#' @param max_pilots Most pilot calls made. When the stopping rule is not
#'   reached within them, the fit keeps the variances whose acceptance came
#'   nearest to `target` and warns, saying how near it came.
#' @return A list of class `quelbrin_tune_control`.
#' @seealso [fit_sr()], [fit_sp()]
#' @examples
#' tune_control(target = 0.25, pilot_iter = 1000)
#' @export
tune_control <- function(target = 0.3, tolerance = 0.07, pilot_iter = 500, max_pilots = 12) {
  # The defaults of every fit, built with the package (see adapt_control()).
  if (nargs() == 0L) return(default_tune_control)
  new_tune_control(target, tolerance, pilot_iter, max_pilots)
}

# The settings of tune_control(), checked.
new_tune_control <- function(target, tolerance, pilot_iter, max_pilots) {
  fn <- "tune_control"
  target <- check_number(target, fn, "target", 0, 1)
  tolerance <- check_number(tolerance, fn, "tolerance", 0, 0.5)
  pilot_iter <- check_count(pilot_iter, fn, "pilot_iter", 10L)
  max_pilots <- check_count(max_pilots, fn, "max_pilots", 1L)
  structure(list(target = target, tolerance = tolerance, pilot_iter = pilot_iter,
                 max_pilots = max_pilots), class = "quelbrin_tune_control")
}

# Calls an entry once and returns the draws and the acceptance rate of each
# chain, which the entry hands back as the attribute "acceptance". An error of
# the compiled sampler speaks of its internal arguments (the median-scaled
# starts and proposal variances); it is raised again in the name of the
# fitting function, saying what the user can change: when the fit chose the
# proposal variances itself, the user never gave `propvar`, so the advice is
# about `init`, `prior` and the scale of the data.
run_sampler <- function(call_fn, entry, args, init, propvar, ctl, fn, tuned, echo = FALSE) {
  value <- tryCatch(call_fn(entry, args, init, propvar, ctl, echo), error = function(e) {
    advice <- if (tuned) {
      paste0("the proposal variances were chosen by the fit's own tuning, so check that ",
             "`init` and `prior` suit the data (both in the data's units), or give `propvar`")
    } else {
      paste0("check that `propvar` (variances in the data's units) suits the scale of the ",
             "parameters and that `init` lies inside the support")
    }
    # The compiled message ends with advice about its own arguments, which is
    # replaced by the advice above.
    what <- sub(";? check that `propvar` suits .*$", "", conditionMessage(e))
    stop(fn, ": the sampler stopped: ", advice, ". It reported, in its internal ",
         "median-scaled units: ", what, call. = FALSE)
  })
  acceptance <- attr(value, "acceptance")
  attr(value, "acceptance") <- NULL
  list(draws = value, acceptance = acceptance)
}

# Pilot tuning of the proposal sds, on internal units. Returns the tuned
# variances, the state to start the final run from and the pilot history.
tune_proposal <- function(call_fn, entry, args, init, model_def, control, fn) {
  sd <- sqrt(model_def$propvar_guess(init))
  dim <- length(sd)
  ctl <- list(niter = control$pilot_iter, burnin = 0L, thin = 1L, nchains = 1L)
  history <- matrix(NA_real_, 0L, dim + 1L)
  best <- NULL
  reached <- FALSE
  shaped <- dim == 1L
  confirming <- FALSE
  for (pilot in seq_len(control$max_pilots)) {
    res <- run_sampler(call_fn, entry, args, init, sd^2, ctl, fn, tuned = TRUE)
    draws <- res$draws[[1L]]
    acc <- res$acceptance[1L]
    history <- rbind(history, c(acc, sd^2))
    in_band <- abs(acc - control$target) <= control$tolerance && shaped
    if (is.null(best) || abs(acc - control$target) < abs(best$acc - control$target)) {
      best <- list(acc = acc, sd = sd, in_band = in_band, shaped = shaped)
    }
    init <- model_def$last_state(draws)
    if (in_band && confirming) {
      reached <- TRUE
      break
    }
    if (in_band) {
      # Run once more with the same steps from where this pilot ended: a
      # pilot that started away from the posterior's bulk can land in the
      # band by chance, and the final run should not depend on that.
      confirming <- TRUE
      next
    }
    confirming <- FALSE
    shape <- if (!shaped && acc >= 0.05 && acc <= 0.95) conditional_sd(draws, model_def) else NULL
    if (!is.null(shape)) {
      # The first pilot that moves sets the steps to the conditional posterior
      # sds, scaled by 2.38/sqrt(dim) (Roberts, Gelman and Gilks 1997); a
      # chain on a ridge, as (r, K) of a production model, is then not asked
      # to take steps across it that its width forbids.
      sd <- 2.38 / sqrt(dim) * shape
      shaped <- TRUE
    } else {
      a <- min(max(acc, 0.01), 0.99)
      factor <- stats::qnorm(control$target / 2) / stats::qnorm(a / 2)
      sd <- sd * min(max(factor, 0.2), 5)
    }
  }
  if (!reached) {
    # Say which part of the rule failed: a nearest pilot inside the band was
    # either not followed by a second one there, or came before the steps were
    # shaped to the posterior.
    nearest <- if (best$in_band) {
      ", inside the band but not followed by a second pilot there"
    } else if (abs(best$acc - control$target) <= control$tolerance) {
      ", inside the band but before the proposal steps were shaped to the posterior"
    } else {
      ""
    }
    warning(sprintf(paste0(
      "%s: the proposal tuning did not reach an acceptance within %g of %g in two pilot ",
      "runs in a row (the rule that ends it) in %d pilot runs; the nearest single pilot ",
      "gave %.3f%s. The variances of that pilot are used; give `propvar`, or more pilots ",
      "through `tune`"),
      fn, control$tolerance, control$target, control$max_pilots, best$acc, nearest),
      call. = FALSE)
    sd <- best$sd
  }
  colnames(history) <- c("acceptance", model_def$propvar_names)
  list(propvar = sd^2, init = init, history = history, reached = reached)
}

# The sd of each proposed parameter given the others, from a pilot's draws:
# 1 / sqrt(diag(solve(cov))). NULL when the draws cannot give it.
conditional_sd <- function(draws, model_def) {
  x <- draws[, model_def$metropolis_cols, drop = FALSE]
  if (nrow(unique(x)) < 10L) return(NULL)
  prec <- tryCatch(solve(stats::cov(x)), error = function(e) NULL)
  if (is.null(prec) || any(!is.finite(prec)) || any(diag(prec) <= 0)) return(NULL)
  1 / sqrt(diag(prec))
}
