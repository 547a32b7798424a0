# Convergence of a run of chains: the rank-normalised diagnostics of the
# draws, the verdict they give against the targets of adapt_control(), and
# the warning a run gets when its budget ran out first. Every family judges
# its draws here.

# Rank-normalised split R-hat and bulk and tail ESS of each parameter, as
# Vehtari et al. (2021) define them and posterior's rhat(), ess_bulk() and
# ess_tail() compute them (the compiled entry `diagnose` follows posterior's
# arithmetic and agrees with it to rounding, at about a hundredth of its
# cost and without its copies of the column): draws is a list of chains with
# equal numbers of rows. Given `max_rows` (the verdict's bound, see
# verdict_rows()), a run of more draws per chain is seen through every k-th
# draw only, k = ceiling(n / max_rows): R-hat stays a consistent estimate and
# the ESS of the thinned draws is at most that of all of them, so a verdict
# of convergence still holds. The step is kept in the attribute "step".
#
# posterior calls a column constant, and its diagnostics NA, when its range
# is below an absolute tolerance (about 2e-16), so a parameter of magnitude
# 1e-150 would have none, and its sums of squares overflow for magnitudes
# beyond 1e154. The entry brings such a column to mean 0 and sd 1 first
# (after division by its largest magnitude, so that the sd itself cannot
# underflow): R-hat and the ESS do not change under a positive affine map.
# Any other column is judged exactly as it is; one whose spread is below
# 1e-12 of its magnitude stays constant but for rounding. A column with a
# value that is not finite, or fewer than four draws per chain, gets NA.
#
# Given `control`, the table is lazy, for the rounds of a run: a parameter
# whose bulk ESS misses the target gets no R-hat and no tail ESS (NA), and one
# whose R-hat misses gets no tail ESS, since either miss already fails it.
# The attribute "partial" says whether anything was left out. What is left
# out depends on the draws alone, so the rounds planned from the table do too.
diagnostics <- function(draws, cols = dimnames(draws[[1L]])[[2L]], max_rows = Inf,
                        control = NULL) {
  n <- nrow(draws[[1L]])
  step <- if (n > max_rows) ceiling(n / max_rows) else 1
  # (dimnames() of a matrix, not colnames(), whose code a session's first
  # fit would load for this alone.)
  chains <- if (missing(cols) || identical(cols, dimnames(draws[[1L]])[[2L]])) draws else
    lapply(draws, function(d) d[, cols, drop = FALSE])
  for (i in seq_along(chains)) {
    if (!is.double(chains[[i]])) storage.mode(chains[[i]]) <- "double"
  }
  # The draws 1, 1 + step, ... of each chain.
  judged <- if (n > 0) (n - 1) %/% step + 1 else 0
  out <- if (judged < 4L) {
    structure(matrix(NA_real_, length(cols), 3L), partial = FALSE)
  } else {
    .Call(C_diagnose, chains, as.integer(step),
          if (is.null(control)) numeric(0) else c(control$rhat, control$ess), TRUE)
  }
  # A data frame built directly: data.frame() costs more than the diagnostics
  # of a short run.
  structure(list(rhat = out[, 1L], ess_bulk = out[, 2L], ess_tail = out[, 3L]),
            class = "data.frame", row.names = cols, step = step,
            partial = attr(out, "partial"))
}

# The table that the rounds' stop rule and the verdict judge: the
# diagnostics of at most `rows` draws per chain, lazy (see diagnostics())
# for the rounds of a run. `rows` is `judged` of adapt_control(), and at
# least enough for `ess` to be within reach: the ESS of m chains of n nearly
# independent draws is about m * n, and of thinned draws that are still
# correlated less, so 3 * ess draws over all chains leave the target a
# factor of 3 below the most the judged draws can show.
verdict_table <- function(draws, control, lazy = FALSE) {
  rows <- max(control$judged, ceiling(3 * control$ess / length(draws)), 4)
  diagnostics(draws, max_rows = rows, control = if (lazy) control)
}

meets <- function(tab, control) {
  ok <- tab$rhat < control$rhat & tab$ess_bulk >= control$ess & tab$ess_tail >= control$ess
  all(!is.na(ok) & ok)
}

# The verdict of a fit, from its draws (at most verdict_rows() per chain;
# see diagnostics()), or from `tab`, the complete table of those draws that
# the run has just computed.
convergence <- function(draws, control, controls, tab = NULL) {
  if (is.null(tab)) tab <- verdict_table(draws, control)
  converged <- meets(tab, control)
  verdict <- if (converged) {
    sprintf("converged: R-hat < %s and bulk and tail ESS >= %s for every parameter",
            target_text(control$rhat), target_text(control$ess))
  } else {
    unmet_verdict(tab, control, controls)
  }
  if (attr(tab, "step") > 1) {
    verdict <- sprintf("%s (judged on one draw in %d)", verdict, as.integer(attr(tab, "step")))
  }
  list(converged = converged, verdict = verdict, table = tab,
       criteria = c(rhat = control$rhat, ess = control$ess))
}

# The verdict of draws that miss a target, or that are too few to judge.
unmet_verdict <- function(tab, control, controls) {
  if (anyNA(tab$rhat)) {
    return(sprintf("not judged: too few draws (%d per chain) for R-hat and ESS",
                   controls[["niter"]]))
  }
  paste0("not converged: ", failing_text(tab, control))
}

# format() of a target of adapt_control(). The verdict of every converged
# fit names its targets, and format()'s code is a large part of what a
# session's first fit loads, so the default targets under the default
# print options are written out as format() writes them.
target_text <- function(x) {
  if (identical(getOption("digits"), 7L) && identical(getOption("scipen"), 0) &&
      identical(getOption("OutDec"), ".")) {
    if (identical(x, 1.01)) return("1.01")
    if (identical(x, 1000)) return("1000")
  }
  format(x)
}

# "S0 (R-hat 1.034, bulk ESS 412, tail ESS 380), h (...)" for the parameters
# that miss a target.
failing_text <- function(tab, control) {
  bad <- !(tab$rhat < control$rhat & tab$ess_bulk >= control$ess &
             tab$ess_tail >= control$ess)
  bad[is.na(bad)] <- TRUE
  paste(sprintf("%s (R-hat %.3f, bulk ESS %.0f, tail ESS %.0f)", rownames(tab)[bad],
                tab$rhat[bad], tab$ess_bulk[bad], tab$ess_tail[bad]), collapse = ", ")
}

# `controls` (the fit's run controls) tells a run stopped by the budget of
# iterations from one stopped by that of draws.
warn_budget <- function(fn, tab, control, kept, timed_out, controls = NULL) {
  iterations <- if (!is.null(controls)) controls[["burnin"]] + kept * controls[["thin"]]
  budget <- if (timed_out) {
    sprintf("the time budget of %s s", format(control$max_seconds))
  } else if (kept >= control$max_draws || is.null(iterations)) {
    sprintf("the budget of %d draws per chain", control$max_draws)
  } else {
    sprintf("the budget of %s iterations per chain (%s used, warm-up and thinning included)",
            count_text(control$max_iterations), count_text(iterations))
  }
  warning(sprintf(paste0(
    "%s: the chains have not converged within %s (%d draws kept per chain): %s; wanted ",
    "R-hat < %s and bulk and tail ESS >= %s. Continue the chains with update(fit), raise ",
    "the budget with control = adapt_control(max_draws = , max_iterations = ), or check the ",
    "priors and the model (plot(fit, type = \"trace\"))"),
    fn, budget, kept, failing_text(tab, control), format(control$rhat), format(control$ess)),
    call. = FALSE)
}
