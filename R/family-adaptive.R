#' Settings of the adaptive sampler's run length
#'
#' With `niter = NULL`, a fit by the adaptive sampler warms every chain up
#' (`burnin` iterations, adapting the proposal) and then keeps draws in
#' rounds until every parameter has rank-normalised split R-hat below `rhat`
#' and bulk and tail effective sample sizes of at least `ess` (as
#' [posterior::rhat()], [posterior::ess_bulk()] and [posterior::ess_tail()]
#' define them; the package computes them in compiled code, to the same
#' figures), or until the budget runs out.
#'
#' The budget counts work, not time, so that a seed gives the same fit on
#' any machine: at most `max_draws` kept draws per chain and at most
#' `max_iterations` iterations per chain, where the warm-up and every
#' iteration that thinning drops count as well. A run that would need more
#' than `max_iterations` before its first judgement (a `burnin` or a `thin`
#' too large, or a given `niter` times `thin`) is refused before it starts,
#' naming the argument. A budget that runs out before the targets are met
#' warns, naming the parameters and their figures.
#'
#' The first round keeps `first` draws per chain; by default `6 * ess /
#' nchains` (at least 100; 2000 for 3 chains with the default `ess`), enough
#' at an ESS of a sixth per kept draw. The adaptive sampler gives 0.4 to 0.9
#' per draw on the package's series, so the first round usually ends the
#' run; its draws cost little beside a fit's fixed costs (the mode search,
#' the diagnostics, the R layer): on the benchmark's series 2000 draws a
#' chain gave 1.0 to 1.4 times the ESS per second of 1000, and fits nearer
#' the floor of their cost. Each
#' further round is sized from the ESS per draw
#' that the diagnostics of the draws so far show (enough, with a margin of
#' 40 %, to reach `ess`, so that one further round usually suffices; at least
#' a quarter and at most nine times the draws so far, and at least twice them
#' while R-hat is too high). Each round and its size depend on the draws
#' alone.
#'
#' `max_seconds` adds a time budget, off by default. It is checked between
#' rounds and, within a round, by the chains themselves at their interrupt
#' polls (every 50 ms), which then stop at their next kept draw: a fit with a
#' time budget depends on the speed and the load of the machine, and the same
#' seed can give different draws. The warm-up is not cut short by the clock.
#' The same thresholds give the verdict (`fit$convergence`) of every fit,
#' whatever its sampler.
#'
#' The stop rule and the verdict judge at most `judged` draws per chain: a
#' longer run is judged on every k-th draw, k = ceiling(draws / `judged`),
#' and its verdict ends with "(judged on one draw in k)". The judgement stays
#' conservative: the ESS of every k-th draw is at most that of all the draws,
#' and R-hat of the thinned chains estimates the same quantity. Since the ESS
#' of the judged draws cannot much exceed their number, at least `3 * ess /
#' nchains` draws per chain are judged whatever `judged` says (1000 with the
#' defaults), so that the targets stay within reach. [print()][print.quelbrin_fit]
#' and [summary()][summary.quelbrin_fit] compute R-hat and the ESS over all
#' the draws when called.
#'
#' @param rhat R-hat below which a parameter counts as converged.
#' @param ess Bulk and tail effective sample size (over all chains) that
#'   each parameter must reach.
#' @param max_seconds `NULL` (the default, no time budget) or a time budget
#'   in seconds of elapsed time, which makes the fit depend on the machine
#'   (see above).
#' @param max_draws Most draws kept per chain.
#' @param first `NULL` (the default, see above) or the draws kept per chain
#'   in the first round.
#' @param judged Most draws per chain that the stop rule and the verdict
#'   judge (see above).
#' @param max_iterations Most iterations per chain, warm-up and thinning
#'   included.
#' @return A list of class `quelbrin_adapt_control`.
#' @seealso [fit_sr()], [fit_sp()], [update.quelbrin_fit()]
#' @examples
#' adapt_control(ess = 2000, max_draws = 2e5)
#' @export
adapt_control <- function(rhat = 1.01, ess = 1000, max_seconds = NULL, max_draws = 1e5,
                          first = NULL, judged = 1000, max_iterations = 1e7) {
  # Every default fit asks for the default settings, which are built with
  # the package (see R/zzz-declarations.R), so that it need not load their
  # checks.
  if (nargs() == 0L) return(default_adapt_control)
  new_adapt_control(rhat, ess, max_seconds, max_draws, first, judged, max_iterations)
}

# The settings of adapt_control(), checked.
new_adapt_control <- function(rhat, ess, max_seconds, max_draws, first, judged, max_iterations) {
  fn <- "adapt_control"
  rhat <- check_number(rhat, fn, "rhat", 1)
  ess <- check_number(ess, fn, "ess", 0, lower_closed = TRUE)
  max_seconds <- if (is.null(max_seconds)) Inf else {
    if (identical(max_seconds, Inf)) Inf else check_number(max_seconds, fn, "max_seconds", 0)
  }
  max_draws <- check_count(max_draws, fn, "max_draws", 1L)
  if (!is.null(first)) first <- check_count(first, fn, "first", 4L)
  judged <- check_count(judged, fn, "judged", 4L)
  max_iterations <- check_number(max_iterations, fn, "max_iterations", 4, lower_closed = TRUE)
  if (max_iterations != round(max_iterations) || max_iterations > 2^52) {
    abort_arg(fn, "max_iterations", "must be a whole number of at most 2^52, not ",
              format_value(max_iterations))
  }
  if (!is.null(first) && first > max_draws) {
    abort_arg(fn, "first", sprintf("must not exceed `max_draws` (%d), not %d", max_draws,
                                   first))
  }
  structure(list(rhat = rhat, ess = ess, max_seconds = max_seconds,
                 max_draws = max_draws, first = first, judged = judged,
                 max_iterations = max_iterations),
            class = "quelbrin_adapt_control")
}

# The draws per chain of a run's first round: `first` of the control, or by
# default 6 * ess / nchains (at least 100), enough at an ESS of a sixth per
# kept draw, within the budget of draws and of iterations (after the warm-up,
# at `thin` iterations a draw), and at least `least_default` (NULL for none)
# by default. A run that cannot keep at least four draws a chain, or the
# `first` asked for, within `max_iterations` is refused, naming `burnin` or
# `thin`, whichever is beyond the budget.
first_round <- function(control, ctl, fn, least_default = NULL) {
  room <- floor((control$max_iterations - ctl$burnin) / ctl$thin)
  wanted <- if (is.null(control$first)) {
    min(max(100, ceiling(6 * control$ess / ctl$nchains), least_default), control$max_draws)
  } else {
    control$first
  }
  least <- if (is.null(control$first)) 4 else control$first
  if (room < least) refuse_first_round(control, ctl, fn, room, least)
  as.integer(min(wanted, room))
}

# The error of a run whose budget of iterations cannot hold `least` kept
# draws a chain (`room` of them fit after the warm-up), naming `burnin` or
# `thin`. (Apart from first_round(), so that a fit within its budget does
# not load the message's code.)
refuse_first_round <- function(control, ctl, fn, room, least) {
  budget <- sprintf("the budget of %s iterations per chain (`max_iterations` of adapt_control())",
                    count_text(control$max_iterations))
  if (ctl$burnin + least > control$max_iterations) {
    abort_arg(fn, "burnin", sprintf(
      "(%s) and %d kept draws per chain would exceed %s; give a smaller `burnin` or raise the budget",
      count_text(ctl$burnin), least, budget))
  }
  abort_arg(fn, "thin", sprintf(
    "(%s) leaves room for only %s kept draws per chain after the warm-up within %s, not %d; give a smaller `thin` or raise the budget",
    count_text(ctl$thin), format(room), budget, least))
}

# 30000000 as "30,000,000".
count_text <- function(x) formatC(x, format = "f", digits = 0, big.mark = ",")

# Refuses a given number of draws that the budget of iterations cannot hold:
# `burnin` plus (draws kept so far plus `niter`) times `thin` per chain.
check_niter_budget <- function(niter, kept, burnin, thin, control, fn) {
  need <- burnin + (kept + as.double(niter)) * thin
  if (need > control$max_iterations) {
    abort_arg(fn, "niter", sprintf(paste0(
      "(%s) at thin %d needs %s iterations per chain%s, beyond the budget of %s ",
      "(`max_iterations` of adapt_control()); keep fewer draws or raise the budget"),
      count_text(niter), thin, count_text(need),
      if (burnin > 0 || kept > 0) " with the warm-up and the draws so far" else "",
      count_text(control$max_iterations)))
  }
  invisible(niter)
}

check_adapt_control <- function(control, fn) {
  if (!inherits(control, "quelbrin_adapt_control")) {
    abort_arg(fn, "control", "must come from adapt_control(), not ", describe_type(control))
  }
  control
}

# The adaptive family: a normal approximation at the posterior mode for the
# chains' dispersed starts and first proposal, a warm-up round and then as
# many rounds as the diagnostics ask for (or exactly `niter` draws).
fit_adaptive <- function(fit, def, args, init_int, ctl, control, quiet, fn) {
  started <- proc.time()[["elapsed"]]
  # What the budget cannot hold is refused before any work. (A declaration's
  # `first_draws`, NULL for most, is the least first round it asks for.)
  first <- if (is.na(ctl$niter)) first_round(control, ctl, fn, def$first_draws) else
    check_niter_budget(ctl$niter, 0, ctl$burnin, ctl$thin, control, fn)
  block <- def$block(args)
  # A model with a gradient gets a multi-start mode search (see
  # fit_adaptive_modes()).
  if (!is.null(def$nuts_lp)) {
    return(fit_adaptive_modes(fit, def, args, init_int, ctl, control, quiet, fn, started,
                              first, block))
  }
  approx <- normal_approx(def, args, block, def$adapt_start(init_int, args))
  chains <- new_chains(vector("list", ctl$nchains))
  fit <- adaptive_fields(fit, def, init_int, ctl, args)
  chains <- if (isTRUE(def$pooled_proposal) && ctl$nchains > 1L) {
    pooled_round(def, fit, chains, first, ctl, approx, started, control)
  } else {
    run_round(def, fit, chains, first, ctl$burnin, approx, deadline(started, control))
  }
  chains$rounds <- 1L
  rounds_to_verdict(def, fit, chains, approx, ctl, control, quiet, fn, started)
}

# The first round of chains that share a pooled proposal: the warm-ups
# first, then the kept draws from the proposal pooled from them.
pooled_round <- function(def, fit, chains, first, ctl, approx, started, control) {
  chains <- run_round(def, fit, chains, 0L, ctl$burnin, approx, deadline(started, control))
  chains$states <- pool_proposals(chains$states)
  run_round(def, fit, chains, first, 0L, approx, deadline(started, control))
}

# The chains of a fresh fit, before their first round: their states (NULL,
# or the mode each starts from) and each chain's stream.
new_chains <- function(states) {
  n <- length(states)
  list(draws = vector("list", n), extra = NULL, states = states, seeds = chain_streams(n),
       accepted = numeric(n), kept = 0, starts = NULL)
}

# The elements of an adaptive fit known before its chains run.
adaptive_fields <- function(fit, def, init_int, ctl, args) {
  c(fit, list(
    init = def$init_user(init_int, fit$scale),
    propvar = NULL,
    tuned = FALSE,
    tuning = NULL,
    controls = c(niter = 0L, burnin = ctl$burnin, thin = ctl$thin, nchains = ctl$nchains),
    args = args
  ))
}

# The adaptive family for a model with a gradient (the production models):
# a multi-start mode search, whose modes the chains start near, the best
# first (see mode_search()), and a guide proposal at those modes. A chain
# is judged stuck against what its own warm-up's kernel would accept, and
# restarted; with a pooled mixture, a restarted chain joins it after its
# warm-up.
fit_adaptive_modes <- function(fit, def, args, init_int, ctl, control, quiet, fn, started,
                               first, block) {
  approx <- mode_search(def, args, def$nuts_start(init_int, args), nuts_control()$starts, block)
  pooled <- isTRUE(def$pooled_mixture) && ctl$nchains > 1L
  approx$guide <- chain_extras(approx)
  # Pooled mixtures take every chain's, whatever weight its own trial gave it.
  if (pooled) approx$guide$keep_mixture <- 1
  chains <- new_chains(mode_states(ctl$nchains, nrow(approx$modes)))
  fit <- adaptive_fields(fit, def, init_int, ctl, args)
  late <- NULL
  pool <- NULL
  if (pooled) {
    # The warm-ups first, then the kept draws from the pooled mixture.
    chains <- run_round(def, fit, chains, 0L, ctl$burnin, approx, deadline(started, control))
    late <- expected_acceptance(chains$states, approx$guide$weight_from)
    chains$states <- pool_mixtures(chains$states, approx)
    shared <- chains$states[[1L]][c("centre", "spread", "weight", "mixture_weights")]
    if (!is.null(shared$mixture_weights)) pool <- function(s) utils::modifyList(s, shared)
    chains <- run_round(def, fit, chains, first, 0L, approx, deadline(started, control))
  } else {
    chains <- run_round(def, fit, chains, first, ctl$burnin, approx,
                        deadline(started, control))
  }
  chains$rounds <- 1L
  if (is.null(late)) late <- expected_acceptance(chains$states, approx$guide$weight_from)
  chains <- restart_stuck(def, fit, chains, first, ctl$burnin, approx, fn, late, pool = pool)
  rounds_to_verdict(def, fit, chains, approx, ctl, control, quiet, fn, started)
}

# What the adaptive chains of a model with a mode search get with every call
# (see run_adaptive() and Mixture in adapt.h): an independence proposal of
# kMixtureComponents t components, which follows a curved ridge, and the
# guide. The guide is a t proposal on the Metropolis block's unconstrained
# scale at each mode that the search kept (an equal mixture when there are
# several, at most eight), centred on the mode, its scale the normal
# approximation's marginal covariance of the block times kGuideInflate^2,
# tried in a share kGuideShare of every chain's iterations, warm-up and
# kept. It is fixed before the chains start, so it leaves the kept kernel
# exact; it is what brings a chain back from a far region of small mass
# that its own proposals cannot leave (the low-dep0 plateau of a production
# model, or a start far out on the ridge), and what lets a chain move
# between modes far apart (that plateau, where it holds real mass, and the
# fit of the index); it costs about a twentieth of the iterations.
kGuideShare <- 0.05
kGuideInflate <- 2
kMixtureComponents <- 8
# The independence mixture of these chains is tried in the kept iterations
# from a trial acceptance of kMixtureWeightFrom up (0.35 for the other
# models; see independence_weight() in adapt.h), and their random walk
# draws the scale of each kept step from four (multiscale). The posterior
# of a production model whose starting depletion is estimated is often a
# funnel: a ridge in (log r, log K) that is ten times narrower or more at high
# r than where it fans out at low r, with dep0 spread wide there. A random
# walk adapted to the whole of it takes steps too long for the neck and too
# short for the fan (lag-1 autocorrelation 0.997 on such a series), and the
# mixture of eight t's fitted to the warm-up accepts only 5 to 30 % of its
# proposals there, so under the other models' rule it was never used; yet
# an independence proposal accepted one time in ten gives a chain far more
# effective draws than that random walk. In the calibration run
# (bench/sp-calibration.R, dep0 estimated) this took the non-crashed fits
# that converge from 126 to 128 of 130, and the crashed ones from 126 to
# 158 of 170; on 600 further series, from 258 to 268 of 278 and from 243 to
# 304 of 322; half of the fits that still fail there are chaotic stocks
# (r near 3).
kMixtureWeightFrom <- 0.05

# The lower Cholesky factor of a covariance matrix (made exactly symmetric
# first), or NULL where it is not positive definite.
lower_chol <- function(S) tryCatch(t(chol((S + t(S)) / 2)), error = function(e) NULL)

chain_extras <- function(approx) {
  dim <- length(approx$block$names)
  at <- if (is.null(approx$modes_approx)) list(approx) else approx$modes_approx
  at <- at[seq_len(min(length(at), 8L))]
  spread <- lapply(at, function(a) {
    cov <- a$cov[seq_len(dim), seq_len(dim), drop = FALSE]
    f <- lower_chol(cov)
    kGuideInflate * (if (is.null(f)) diag(0.5, dim) else f)
  })
  list(guide_centre = vapply(at, function(a) unname(a$mode[seq_len(dim)]), numeric(dim)),
       guide_spread = do.call(cbind, spread), guide_share = kGuideShare,
       components = kMixtureComponents, weight_from = kMixtureWeightFrom, multiscale = 1)
}

# One independence proposal for all the chains, from the t that each
# chain's warm-up fitted (a declaration with `pooled_proposal`): centred on
# the mean of their centres, its scale matrix the mean of theirs plus the
# spread of the centres (times the same 1.2), tried with the mean of their
# weights. A t fitted to one chain's few hundred warm-up states can come out
# narrow where the posterior has a long tail (the steepness of a
# Beverton-Holt near 1), and an independence chain then sticks out there;
# three warm-ups pooled fit it better (Beverton-Holt default fits on the
# tiger-prawn series, over 20 seeds: median bulk and tail ESS 2971 and 2757
# against 2435 and 2325, the smallest tail ESS 1702 against 855; on the
# Ricker, whose t fits its one-dimensional posterior well, the gain of 2 %
# did not pay for the extra round). Every chain's kept draws still come from
# one kernel fixed before the first of them. States without a proposal in
# every chain are left as they are.
pool_proposals <- function(states) {
  weight <- vapply(states, function(s) if (is.null(s$weight)) 0 else s$weight, 1)
  if (length(states) < 2L || !all(weight > 0) || !all(lengths(lapply(states, `[[`, "centre")) ==
                                                     length(states[[1]]$x))) {
    return(states)
  }
  centres <- vapply(states, function(s) as.double(s$centre), numeric(length(states[[1]]$x)))
  centres <- matrix(centres, ncol = length(states))
  # var() of a matrix is cov() of it, without the look-up of `method`.
  scale <- Reduce(`+`, lapply(states, function(s) s$spread %*% t(s$spread))) / length(states) +
    1.2 * stats::var(t(centres))
  spread <- lower_chol(scale)
  if (is.null(spread)) return(states)
  centre <- rowMeans(centres)
  weight <- mean(weight)
  lapply(states, function(s) {
    s$centre <- centre
    s$spread <- spread
    s$weight <- weight
    s
  })
}

# One weighted independence mixture for all the chains of a model with a
# mode search (a declaration with `pooled_mixture`), from the mixtures that
# their warm-ups fitted (see fit_mixture() in adapt.h) and the normal
# approximations at the modes found. A chain's own mixture covers only the
# part of the posterior that its warm-up reached: on a production model of a
# fast-growing stock (r near 2 or 3, where the biomass oscillates) the
# posterior falls apart into islands in (r, K, dep0) that a random walk does
# not cross, and each chain's warm-up finds some of them; on a stock whose
# posterior has a long thin tail (low dep0, high K) a chain's mixture can
# stop short of it. Pooled, every chain proposes every island any chain
# found, and the kept kernel is still one fixed mixture of
# Metropolis-Hastings kernels, so every chain stays exact. The warm-ups
# keep their mixtures for this whatever their own trials gave them
# (keep_mixture); a chain whose states were too few for one brings its
# random walk's centre and factor instead.
#
# In the calibration run (bench/sp-calibration.R), with dep0 estimated, the
# fits that converge stayed at 128 of the 130 non-crashed stocks and went
# from 158 to 166 of the 170 crashed ones; on 600 further series from 268
# to 270 of 278 and from 304 to 319 of 322; with dep0 = 1 from 156 to 157 of
# 157 and from 130 to 137 of 143. What still fails are mostly chaotic
# stocks (r near 3), whose islands are far narrower than any component, and
# rare long stays in the ends of a ridge that no warm-up reached.
#
# The components' probabilities: kPooledChainShare split equally between
# the chains, and within a chain equally between its
# components (an island found by one chain gets a share of the proposals
# even where its estimated mass is small: an independence proposal that is
# too thin somewhere sticks there, one that is too wide only wastes some
# proposals); kPooledModeShare split between the modes by their Laplace
# mass (a mode whose mass is below a thousandth of the largest gets none);
# and kPooledFloorShare for one wide t, centred on the mixture's mean with
# the mixture's covariance times kPooledFloorInflate^2, which reaches the
# thin tails that no component covers. The share of the kept iterations
# that try the mixture is that of the chains' own (the mean of their
# weights), at least kPooledWeight. States where no chain has a mixture,
# or with more components than the entry takes, are left as they are.
kPooledChainShare <- 0.85
kPooledModeShare <- 0.1
kPooledFloorShare <- 0.05
kPooledFloorInflate <- 2
kPooledWeight <- 0.3
kMaxPooled <- 48L

pool_mixtures <- function(states, approx) {
  dim <- length(states[[1L]]$x)
  own <- Filter(function(s) !is.null(s$centre), states)
  if (!length(own)) return(states)
  blocks <- function(spread) lapply(seq_len(ncol(spread) / dim), function(c) {
    spread[, (c - 1L) * dim + seq_len(dim), drop = FALSE]
  })
  centres <- do.call(cbind, lapply(own, function(s) matrix(s$centre, nrow = dim)))
  spreads <- unlist(lapply(own, function(s) blocks(matrix(s$spread, nrow = dim))),
                    recursive = FALSE)
  probs <- unlist(lapply(own, function(s) {
    k <- length(s$centre) / dim
    rep(kPooledChainShare / length(own) / k, k)
  }))
  # The Laplace mass of each mode, as mode_search() measures it.
  at <- approx$modes_approx
  mass <- approx$mode_lp + vapply(at, function(a) 0.5 * as.numeric(determinant(a$cov)$modulus), 1)
  keep <- which(is.finite(mass) & mass >= max(mass) - log(1000))
  share <- exp(mass[keep] - max(mass[keep]))
  for (j in seq_along(keep)) {
    a <- at[[keep[j]]]
    cov <- a$cov[seq_len(dim), seq_len(dim), drop = FALSE]
    factor <- lower_chol(cov)
    if (is.null(factor)) next
    # As wide as a component of a warm-up's mixture (kMixtureInflate in adapt.h).
    centres <- cbind(centres, unname(a$mode[seq_len(dim)]))
    spreads[[length(spreads) + 1L]] <- sqrt(1.5) * factor
    probs <- c(probs, kPooledModeShare * share[j] / sum(share))
  }
  probs <- probs / sum(probs) * (1 - kPooledFloorShare)
  # The floor: the mixture's mean and covariance (of a component, a t with
  # 5 degrees of freedom, 5/3 times its scale matrix; the constant is
  # immaterial beside the inflation).
  w <- probs / sum(probs)
  mean <- as.vector(centres %*% w)
  scatter <- Reduce(`+`, Map(function(S, p) p * S %*% t(S), spreads, w)) +
    (centres - mean) %*% (w * t(centres - mean))
  floor <- lower_chol(scatter)
  if (!is.null(floor)) {
    centres <- cbind(centres, mean)
    spreads[[length(spreads) + 1L]] <- kPooledFloorInflate * floor
    probs <- c(probs, kPooledFloorShare)
  }
  if (length(probs) > kMaxPooled) return(states)
  centre <- unname(centres)
  spread <- do.call(cbind, spreads)
  weight <- max(mean(vapply(states, function(s) if (is.null(s$weight)) 0 else s$weight, 1)),
                kPooledWeight)
  lapply(states, function(s) {
    s$centre <- centre
    s$spread <- spread
    s$weight <- weight
    s$mixture_weights <- probs / sum(probs)
    s
  })
}

# After the first round (and any restarts): the further rounds the
# diagnostics ask for (or none, when `niter` was given), then the fit with
# its chains, control, verdict and restarts. Shared by the adaptive and NUTS
# families, whose rounds differ only in the chain they run.
rounds_to_verdict <- function(def, fit, chains, approx, ctl, control, quiet, fn, started) {
  if (is.na(ctl$niter)) {
    chains <- extend_chains(def, fit, chains, approx, control, quiet, fn, started, TRUE)
  } else if (!quiet) {
    chains <- announce_round(chains, fit, control)
  }
  fit <- finish_adaptive(fit, chains, approx)
  fit$control <- control
  fit$convergence <- convergence(fit$draws, control, fit$controls, chains$table)
  if (is.null(chains$restarted)) {
    fit$adaptive$restarted <- integer()
    return(fit)
  }
  note_restarts(fit, chains)
}

# The line of the one round of a given `niter`, and its table.
announce_round <- function(chains, fit, control) {
  chains$table <- verdict_table(chains$draws, control)
  round_line(1L, chains, fit, control)
  chains
}

# Continues every chain in rounds until the diagnostics meet the targets of
# `control` or its budget (counted from `started`) runs out, which warns.
# `announce` prints the line of the round already run before the first new
# one (a fresh fit's first round). The table of the last round is left in
# `chains$table`, complete, for the fit's verdict. Each round's table is
# computed lazily (see diagnostics()), whether the run is quiet or not, so
# that the rounds do not depend on `quiet`: only a round that meets every
# target ends the run, and such a table is complete; a run that stops at its
# budget computes the full table for its warning.
extend_chains <- function(def, fit, chains, approx, control, quiet, fn, started,
                          announce = FALSE) {
  repeat {
    tab <- verdict_table(chains$draws, control, lazy = TRUE)
    chains$table <- tab
    if (!quiet && announce) round_line(chains$rounds, chains, fit, control)
    announce <- TRUE
    if (meets(tab, control)) break
    room <- draws_room(fit, chains$kept, control)
    timed_out <- is.finite(control$max_seconds) && deadline(started, control) == 0
    if (timed_out || room < 1) {
      chains$table <- out_of_budget(fn, tab, chains, control, timed_out, fit$controls)
      break
    }
    more <- min(next_round(chains$kept, tab, control), room)
    chains <- run_round(def, fit, chains, more, 0L, approx, deadline(started, control))
    chains$rounds <- chains$rounds + 1L
  }
  chains
}

# The warning of a run whose budget ran out, from the complete table of its
# judged draws, which it returns.
out_of_budget <- function(fn, tab, chains, control, timed_out, controls) {
  if (attr(tab, "partial")) tab <- verdict_table(chains$draws, control)
  warn_budget(fn, tab, control, chains$kept, timed_out, controls)
  tab
}

# Kept draws per chain that the budget still holds after `kept`: the budget
# of draws, and that of iterations, in which the warm-up and the iterations
# that thinning drops count too.
draws_room <- function(fit, kept, control) {
  ctl <- fit$controls
  by_iterations <- floor((control$max_iterations - ctl[["burnin"]]) / ctl[["thin"]])
  min(control$max_draws, by_iterations) - kept
}

# Seconds left of the time budget, for the chains' own check (Inf without
# a time budget).
deadline <- function(started, control) {
  if (is.finite(control$max_seconds)) {
    max(control$max_seconds - (proc.time()[["elapsed"]] - started), 0)
  } else {
    Inf
  }
}

# Stores the chains in the fit: draws, biomass, acceptance, and what a
# continuation needs (each chain's state and stream). Nothing that depends on
# timing is stored, so that a seed gives an identical() fit.
finish_adaptive <- function(fit, chains, approx) {
  iterations <- chains$kept * fit$controls[["thin"]]
  # A family whose acceptance is a sum of doubles keeps it in the chain's
  # state, summed in one order whatever the rounds, so that a continued fit
  # equals one longer run.
  if (length(chains$states) && !is.null(chains$states[[1L]]$accept_total)) {
    chains$accepted <- summed_acceptance(chains)
  }
  fit$draws <- chains$draws
  fit[[if (is.null(chains$extra_name)) "biomass" else chains$extra_name]] <- chains$extra
  fit$controls[["niter"]] <- as.integer(chains$kept)
  fit$acceptance <- stats::setNames(chains$accepted / iterations,
                                    paste0("chain", seq_along(chains$accepted)))
  previous <- fit$adaptive
  fit$adaptive <- list(
    states = chains$states,
    seeds = chains$seeds,
    accepted = chains$accepted,
    warmup_acceptance = if (is.null(previous)) chains$warmup_acceptance else
      previous$warmup_acceptance,
    starts = if (is.null(previous)) chains$starts else previous$starts,
    approx = approx,
    rounds = chains$rounds
  )
  fit
}

# The acceptance of chains whose states all keep their own sums
# (`accept_total`), else as the rounds counted it.
summed_acceptance <- function(chains) {
  totals <- lapply(chains$states, `[[`, "accept_total")
  if (all(lengths(totals) == 1L)) unlist(totals) else chains$accepted
}

# One round: every chain runs `niter` kept draws (after `warmup` adapting
# iterations) as one future, each from its own stream, and its draws are
# appended in the user's units.
run_round <- function(def, fit, chains, niter, warmup, approx, seconds = Inf) {
  warm_only <- niter == 0
  thin <- fit$controls[["thin"]]
  control <- c(as.double(niter), as.double(warmup), as.double(thin))
  tasks <- lapply(chains$states, function(state) list(state = state))
  # The function that runs one chain: run_adaptive_chain() unless the family names its own.
  runner <- if (is.null(chains$runner)) "run_adaptive_chain" else chains$runner
  timed <- is.finite(seconds)
  res <- if (!timed && chains_inline()) {
    # What a sequential plan would do, without the cost of a future per chain
    # (about 0.02 s each): each chain runs here, in turn, from its own stream.
    run <- if (runner == "run_adaptive_chain") run_adaptive_chain else get(runner, envir = topenv())
    with_user_stream(lapply(seq_along(tasks), function(i) {
      assign(".Random.seed", chains$seeds[[i]], envir = globalenv())
      run(tasks[[i]], def, fit$args, control, approx)
    }))
  } else {
    run_chains_apart(tasks, def, fit, control, approx, runner, chains$seeds, seconds)
  }
  chains$table <- NULL
  # Chains stopped by the time budget have fewer rows than asked; all of
  # them keep the fewest, so that the chains stay of equal length (the rest
  # is dropped with the state it reached, which a continuation then
  # continues from the shorter chain's point, not from that state).
  if (timed) {
    res <- equal_chains(res, niter)
    niter <- attr(res, "kept")
  }
  # A round of warm-ups alone (niter 0) has no draws to map or join.
  if (!warm_only) chains <- append_draws(def, fit, chains, res)
  chains$states <- lapply(res, `[[`, "state")
  chains$seeds <- lapply(res, `[[`, "seed")
  chains$accepted <- chains$accepted + vapply(res, function(r) as.double(r$accepted), 1)
  chains$kept <- chains$kept + niter
  if (is.null(chains$starts)) {
    starts <- do.call(rbind, lapply(res, `[[`, "start"))
    if (!is.null(starts)) {
      chains$starts <- starts
      chains$warmup_acceptance <- vapply(res, function(r) {
        if (warmup > 0) r$warmup_accepted / warmup else NA_real_
      }, 1)
    }
  }
  chains
}

# The chains of a round run as futures, or in turn under a time budget (see
# run_round()). A time budget goes to the chains, which stop at their next
# kept draw when it runs out: chains that run in turn share what is left,
# chains run by workers each get the share of their worker.
run_chains_apart <- function(tasks, def, fit, control, approx, runner, seeds, seconds) {
  timed <- is.finite(seconds)
  if (!chains_inline()) {
    if (timed) {
      control <- c(control, seconds * min(future::nbrOfWorkers(), length(tasks)) /
                     length(tasks))
    }
    return(with_user_stream(chain_futures(tasks, def, fit, control, approx, runner, seeds)))
  }
  run <- if (runner == "run_adaptive_chain") run_adaptive_chain else get(runner, envir = topenv())
  begun <- proc.time()[["elapsed"]]
  with_user_stream(lapply(seq_along(tasks), function(i) {
    assign(".Random.seed", seeds[[i]], envir = globalenv())
    left <- max(seconds - (proc.time()[["elapsed"]] - begun), 0)
    run(tasks[[i]], def, fit$args, c(control, left / (length(tasks) - i + 1)), approx)
  }))
}

# The chains of a round cut to the fewest kept draws of any (`niter` asked
# for), which the attribute "kept" gives.
equal_chains <- function(res, niter) {
  stopped <- vapply(res, function(r) if (is.null(r$kept)) niter else r$kept, 1)
  if (any(stopped < niter)) {
    niter <- min(stopped)
    for (i in seq_along(res)) {
      res[[i]]$draws <- res[[i]]$draws[seq_len(niter), , drop = FALSE]
    }
  }
  structure(res, kept = niter)
}

# The draws of a round's chains (`res`, the entries' values), in the user's
# units, appended to those of `chains`.
append_draws <- function(def, fit, chains, res) {
  columns <- def$columns(fit$scale, "adaptive", fit$args)
  box <- new.env(parent = emptyenv())
  box$chains <- lapply(res, `[[`, "draws")
  for (i in seq_along(res)) res[[i]]["draws"] <- list(NULL)
  new <- chains_to_user(box, columns, fit$data$year)
  chains$extra_name <- extra_name(columns)
  # The first round's draws are kept as they are; later rounds are appended.
  for (i in seq_along(res)) {
    chains$draws[[i]] <- if (is.null(chains$draws[[i]])) new$draws[[i]] else
      rbind(chains$draws[[i]], new$draws[[i]])
    new$draws[i] <- list(NULL)
  }
  if (!is.null(new$extra)) chains$extra <- append_extra(chains$extra, new$extra)
  chains
}

# The columns returned beside the draws (see chains_to_user()), appended
# chain by chain.
append_extra <- function(old, new) {
  if (is.null(old)) return(new)
  for (i in seq_along(new)) {
    old[[i]] <- rbind(old[[i]], new[[i]])
    new[i] <- list(NULL)
  }
  old
}

# The chains of a round as futures, one per chain, each seeded with the
# chain's stream. The futures are collected as they resolve, and an
# interrupt leaves the plan's workers usable (see run_futures()). (Kept apart
# from run_round(), so that a sequential fit does not load this code.)
chain_futures <- function(tasks, def, fit, control, approx, runner, seeds) {
  out <- vector("list", length(tasks))
  globals <- list(chain_job = chain_job, model = def$name, args = fit$args,
                  control = control, approx = approx, runner = runner)
  run_futures(length(tasks), launch = function(i) {
    future::future(quote(chain_job(task, model, args, control, approx, runner)),
                   substitute = FALSE,
                   globals = c(globals, list(task = tasks[[i]])), packages = "Quelbrin",
                   seed = seeds[[i]], label = sprintf("Quelbrin-chain-%d", i))
  }, settle = function(i, value) {
    if (inherits(value, "condition")) stop(value)
    out[i] <<- list(value$value)
    FALSE
  })
  out
}

# Whether the chains of a round run here, one after another: under a
# sequential plan, and inside fit_many(), whose workers each run whole fits
# (it sets the option while a chunk of fits runs, unless asked for nested
# parallelism).
# A session that has not loaded future has no plan but the sequential one,
# so a default fit need not load it (about 0.1 s).
chains_inline <- function() {
  isTRUE(getOption("Quelbrin.chains_inline")) || !isNamespaceLoaded("future") ||
    inherits(future::plan(), "sequential")
}

# The function each future runs. Its environment is the base environment:
# given a function of this namespace, future's search for the globals it
# must ship walks the namespace, which costs about 0.4 s a round on a
# multisession plan (0.02 s this way). The worker loads the package and
# finds run_adaptive_chain() (or the family's `runner`) there.
chain_job <- function(task, model, args, control, approx, runner = "run_adaptive_chain") {
  run <- get(runner, envir = asNamespace("Quelbrin"))
  run(task, model, args, control, approx)
}
environment(chain_job) <- baseenv()

# One call of a model's adaptive entry for one chain, run as a future. A
# fresh chain (no state yet) first draws its dispersed start from its own
# stream. Returns the entry's value with the stream's state after the call.
# `model` is the model's name (in a worker) or its declaration (here).
run_adaptive_chain <- function(task, model, args, control, approx) {
  def <- if (is.list(model)) model else model_def(model)
  state <- task$state
  start <- NULL
  if (is.null(state) || isTRUE(state$fresh)) {
    # A fresh chain: from the approximation, or from that of the mode it was given.
    at <- if (is.null(state$mode)) approx else approx$modes_approx[[state$mode]]
    state <- dispersed_start(def, args, at, if (is.null(state$inflate)) 2 else state$inflate)
    start <- c(state$x, sigma2 = state$sigma2[[1L]])
  }
  # The guide, the number of components and the declaration's own chain
  # settings go with every call; the entry does not return them.
  if (!is.null(approx$guide)) state[names(approx$guide)] <- approx$guide
  if (!is.null(def$chain_extras)) state[names(def$chain_extras)] <- def$chain_extras
  res <- def$adapt(args, state, control)
  res$seed <- get(".Random.seed", envir = globalenv())
  res$start <- start
  res
}

# A start drawn from the normal approximation with its standard deviations
# doubled: the chains begin spread wider than the posterior, so that R-hat
# can tell a chain that has not found it. A draw where the log density is
# not finite is drawn again (at most 100 times, then the mode).
dispersed_start <- function(def, args, approx, inflate = 2) {
  dim <- length(approx$block$names)
  point <- approx$mode
  for (attempt in 1:100) {
    z <- stats::rnorm(dim + 1L)
    p <- approx$mode + inflate * as.vector(approx$chol_post %*% z)
    if (is.finite(def$adapt_lp(args, matrix(p[seq_len(dim)], 1L), exp(p[dim + 1L])))) {
      point <- p
      break
    }
  }
  block <- approx$block
  x <- from_unconstrained(point[seq_len(dim)], block$lower, block$upper)
  for (j in which(is.finite(block$upper))) x[j] <- inside(x[j], block$lower[j], block$upper[j])
  list(x = stats::setNames(x, block$names), sigma2 = exp(point[dim + 1L]),
       chol = approx$chol, adapted = 0)
}

# The mode of the log density over (theta, log sigma2) and a normal
# approximation there. The target is the adaptive entry's log density of
# (theta, sigma2) plus log sigma2, the Jacobian of sigma2 = exp(phi).
# Nelder-Mead copes with the flat or infinite regions a start far from the
# posterior can meet; BFGS then polishes the mode and optimHess() gives the
# curvature. A model whose declaration has `adapt_mode` runs these same
# steps in compiled code (src/frame/mode.h), on a model built once, to the
# same doubles. `chol_post` is the lower Cholesky factor of the
# approximation's covariance (for the starts), `chol` that of the Metropolis
# block's covariance given sigma2, times 2.38 / sqrt(dim) (the first
# proposal).
normal_approx <- function(def, args, block, start) {
  dim <- length(block$names)
  par0 <- c(to_unconstrained(start$x, block$lower, block$upper), log(start$sigma2))
  found <- if (is.null(def$adapt_mode)) {
    optim_mode(def, args, dim, par0)
  } else if (all(is.finite(par0))) {
    raw <- def$adapt_mode(args, as.double(par0))
    if (is.null(names(par0))) raw else named_mode(raw, names(par0))
  } else {
    # optim() refuses a start that is not finite.
    list(par = NULL, value = NA_real_, hessian = NULL)
  }
  ok <- !is.null(found$par) && all(is.finite(found$par)) && found$value > -1e300
  mode <- if (ok) found$par else par0
  hess <- if (ok && !is.null(found$hessian)) 0.5 * (found$hessian + t(found$hessian))
  prec <- if (!is.null(hess) && all(is.finite(hess))) -(hess + t(hess)) / 2
  names(mode) <- c(block$names, "log_sigma2")
  # The factors in compiled code (src/frame/columns.cpp), to the doubles of
  # the R steps of approx_factors(), which run wherever those would not
  # all succeed, or where prec has dimnames, which they carry over.
  factors <- if (!is.null(prec) && is.null(dimnames(prec))) {
    .Call(C_normal_factors, prec, as.integer(dim))
  }
  if (is.null(factors)) return(approx_factors(mode, prec, dim, ok, block))
  list(mode = mode, cov = factors[[1L]], chol_post = factors[[2L]], chol = factors[[3L]],
       block = block, ok = TRUE, how = "normal approximation at the mode")
}

# The normal approximation from the negative Hessian `prec` at the mode (or
# the diagonal guess where there is none, or it is not positive definite):
# its covariance, the lower Cholesky factor of it (`chol_post`), and that of
# the covariance of the Metropolis block given sigma2 times 2.38 / sqrt(dim)
# (`chol`).
approx_factors <- function(mode, prec, dim, ok, block) {
  factor <- if (!is.null(prec)) tryCatch(chol(prec), error = function(e) NULL)
  if (is.null(factor)) {
    guess <- diagonal_guess(prec, dim, ok)
    cov <- guess$cov
    cond <- guess$cond
    how <- guess$how
  } else {
    cov <- chol2inv(factor)
    cond <- solve(prec[seq_len(dim), seq_len(dim), drop = FALSE])
    how <- "normal approximation at the mode"
  }
  list(mode = mode, cov = cov, chol_post = t(chol(cov)),
       chol = 2.38 / sqrt(dim) * t(chol((cond + t(cond)) / 2)),
       block = block, ok = !is.null(factor), how = how)
}

# The compiled search's result with the names optim() and optimHess() give
# a named start.
named_mode <- function(found, nm) {
  if (is.null(nm)) return(found)
  if (!is.null(found$par)) names(found$par) <- nm
  if (!is.null(found$hessian)) dimnames(found$hessian) <- list(nm, nm)
  found
}

# normal_approx()'s search in R, for a declaration without `adapt_mode`:
# list(par, value) of the better of Nelder-Mead and BFGS from par0 (par NULL
# if the search failed) and optimHess()'s Hessian there (NULL if it failed).
optim_mode <- function(def, args, dim, par0) {
  # The optimisers call the target a few hundred times: what does not change
  # between calls is looked up once.
  log_density <- def$adapt_lp
  theta <- seq_len(dim)
  last <- dim + 1L
  target <- function(par) {
    # The entry refuses a point that is not a number; the search scores it
    # as it scores any point outside the support.
    if (anyNA(par)) return(-1e300)
    log_sigma2 <- par[last]
    lp <- log_density(args, matrix(par[theta], 1L), exp(log_sigma2)) + log_sigma2
    if (is.finite(lp)) lp else -1e300
  }
  fit <- tryCatch({
    nm <- stats::optim(par0, target, method = "Nelder-Mead",
                       control = list(fnscale = -1, maxit = 2000, reltol = 1e-10))
    bfgs <- tryCatch(stats::optim(nm$par, target, method = "BFGS",
                                  control = list(fnscale = -1, maxit = 200)),
                     error = function(e) nm)
    if (bfgs$value >= nm$value) bfgs else nm
  }, error = function(e) NULL)
  if (is.null(fit)) return(list(par = NULL, value = NA_real_, hessian = NULL))
  ok <- all(is.finite(fit$par)) && fit$value > -1e300
  hess <- if (ok) tryCatch(stats::optimHess(fit$par, target), error = function(e) NULL)
  list(par = fit$par, value = fit$value, hessian = hess)
}

# No usable curvature at the mode (`prec`, the negative Hessian, or NULL;
# `ok` whether the optimisation itself succeeded): a diagonal guess, the
# coordinate's own curvature where it is negative, else a standard deviation
# of 0.5 on the unconstrained scale (a factor of 1.6 on a positive
# parameter). `cond` is the block of the first `dim` coordinates.
diagonal_guess <- function(prec, dim, ok) {
  curv <- if (!is.null(prec)) diag(prec) else rep(NA_real_, dim + 1L)
  sd <- ifelse(is.finite(curv) & curv > 0, 1 / sqrt(pmax(curv, 1e-300)), 0.5)
  cov <- diag(sd^2, dim + 1L)
  list(cov = cov, cond = cov[seq_len(dim), seq_len(dim), drop = FALSE],
       how = if (ok) "diagonal guess: the Hessian at the mode is not negative definite" else
         "diagonal guess: the optimisation failed")
}

# Streams for the chains: one draw from the user's stream seeds an
# L'Ecuyer-CMRG stream for the first chain, and each further chain takes the
# next stream (parallel::nextRNGStream). The user's generator kind and the
# rest of the user's stream are left as they were.
chain_streams <- function(n) {
  seed <- sample.int(.Machine$integer.max, 1L)
  with_user_stream({
    set.seed(seed, kind = "L'Ecuyer-CMRG")
    s <- get(".Random.seed", envir = globalenv())
    streams <- vector("list", n)
    for (i in seq_len(n)) {
      streams[[i]] <- s
      s <- parallel::nextRNGStream(s)
    }
    streams
  })
}

# Evaluates `expr` and puts the user's generator state back as it was
# before, whatever `expr` does to it (the futures of a sequential plan, and
# chain_streams(), use the session's generator), on every exit.
with_user_stream <- function(expr) {
  env <- globalenv()
  saved <- get0(".Random.seed", envir = env, inherits = FALSE)
  on.exit({
    if (is.null(saved)) {
      if (exists(".Random.seed", envir = env, inherits = FALSE)) {
        rm(".Random.seed", envir = env)
      }
    } else {
      assign(".Random.seed", saved, envir = env)
    }
  })
  expr
}

# Draws to add to every chain, planned from the effective sample size per
# draw that the table shows: enough for the smallest ESS to reach the target
# with a margin of 40 %, so that one round usually ends the run (the
# diagnostics cost far more per draw than the chains do, and each round
# recomputes them over all the draws). Where R-hat is too high, the draws so
# far are at least tripled. A round adds at least a quarter of the draws so
# far and at most nine times them, since an ESS measured on few draws can be
# far too low. (The ESS of short chains tends to run high rather than low,
# which the margin allows for: on the benchmark's cases a margin of 20 %
# needed a third round in about a third of the fits, one of 40 % in about one
# in ten, and larger margins cost more in draws than they saved in rounds.)
next_round <- function(kept, tab, control) {
  ess <- suppressWarnings(min(tab$ess_bulk, tab$ess_tail, na.rm = TRUE))
  factor <- if (is.finite(ess) && ess > 0) 1.4 * control$ess / ess else 3
  if (any(!is.na(tab$rhat) & tab$rhat >= control$rhat)) factor <- max(factor, 3)
  factor <- min(max(factor, 1.25), 10)
  as.integer(ceiling(kept * (factor - 1)))
}

# One line of a round, named after the fit's entry (the adaptive or the
# NUTS one): its number, the draws per chain so far and the extremes of
# `chains$table` (computed here, on the draws the verdict would judge, if
# the round left none or left it partial).
round_line <- function(round, chains, fit, control) {
  tab <- chains$table
  if (is.null(tab) || attr(tab, "partial")) tab <- verdict_table(chains$draws, control)
  cat(sprintf("%s: round %d, %d draws per chain: largest R-hat %.3f, smallest ESS %.0f\n",
              fit$entry, round, chains$kept, max(tab$rhat, na.rm = TRUE),
              min(tab$ess_bulk, tab$ess_tail, na.rm = TRUE)))
}
