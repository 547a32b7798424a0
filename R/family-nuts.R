#' Settings of the No-U-Turn sampler
#'
#' The No-U-Turn sampler (`sampler = "nuts"` in [fit_sp()]) moves all the
#' parameters of the production model at once, on the unconstrained scale
#' (log r, log K, logit dep0 when it is estimated, log sigma2; log q is
#' integrated out), along trajectories of leapfrog steps that follow the
#' gradient of the log posterior. Its run length is set as the adaptive
#' sampler's is (see [adapt_control()]), except that its first round keeps
#' at most 2000 draws per chain: each of its draws costs tens of gradient
#' evaluations but is worth far more than a Metropolis draw (about a quarter
#' of an independent draw on the production model).
#'
#' @param delta The mean acceptance statistic that the step size aims at
#'   during the warm-up (dual averaging).
#' @param max_depth Most doublings of a trajectory: at most `2^max_depth`
#'   leapfrog steps per iteration.
#' @param metric `"dense"` adapts the whole covariance of the parameters in
#'   the warm-up as the metric, `"diag"` only their variances. The (r, K)
#'   ridge of a production model makes the dense metric pay: on the
#'   simulated and yellowfin series it gave 6 to 40 times the effective
#'   draws per second of the diagonal one, with fewer divergent transitions.
#' @param starts Starts of the mode search: the model's own start and
#'   `starts - 1` others spread over the prior. The chains start near the
#'   distinct local optima found, the best first.
#' @return A list of class `quelbrin_nuts_control`.
#' @seealso [fit_sp()], [adapt_control()]
#' @examples
#' nuts_control(delta = 0.9)
#' @export
nuts_control <- function(delta = 0.8, max_depth = 10, metric = c("dense", "diag"),
                         starts = 5) {
  fn <- "nuts_control"
  delta <- check_number(delta, fn, "delta", 0, 1)
  max_depth <- check_count(max_depth, fn, "max_depth", 1L)
  if (max_depth > 30L) abort_arg(fn, "max_depth", "must be at most 30, not ", max_depth)
  metric <- check_choice(metric, c("dense", "diag"), fn, "metric")
  starts <- check_count(starts, fn, "starts", 1L)
  structure(list(delta = delta, max_depth = max_depth, metric = metric, starts = starts),
            class = "quelbrin_nuts_control")
}

check_nuts_control <- function(nuts, fn) {
  if (!inherits(nuts, "quelbrin_nuts_control")) {
    abort_arg(fn, "nuts", "must come from nuts_control(), not ", describe_type(nuts))
  }
  nuts
}

# A model plugs into the NUTS family with, in its declaration (model-sp.R):
#   nuts(args, state, control)   one chain of its NUTS entry (nuts.h's
#                                nuts_call()): control = c(niter, warmup,
#                                thin, max_depth, delta, dense)
#   nuts_lp(args, theta)         list(lp, grad) at the rows of theta
#   nuts_start(init_int, args)   the named start on the unconstrained scale
#   nuts_starts(args, k)         k further starts for the mode search, each
#                                replacing the first elements of nuts_start
#   columns(s, sampler, args)    the draw columns, as for the adaptive family
# The run length, rounds, streams and verdict are the adaptive family's
# (run_round(), extend_chains(), finish_adaptive(), convergence()).

# The families that run one chain per call and continue it from its state.
continues_chains <- function(sampler) sampler %in% c("adaptive", "nuts")

# Most draws per chain of a NUTS fit's first round.
kNutsFirst <- 2000L

# A chain whose acceptance in its first round after the warm-up is below
# this fraction of what its warm-up led it to expect has lost the proposal
# it was adapted to: it adapted to a transient far from the posterior, or
# found a region the warm-up never saw. NUTS compares its mean acceptance
# statistic with that of the warm-up's final buffer, where only the step
# size adapts; the adaptive family with expected_acceptance(). In 504
# chains of adaptive fits of the yellowfin and bundled series (dep0 fixed
# and estimated, 42 seeds) the ratio was above 0.85 in 95 % of them; the
# stuck chains of yellowfin seeds 55 and 292 had 0.45 and 0.18, and most
# chains below 0.5 belonged to fits that did not converge.
kStuckRatio <- 0.5

# A NUTS chain with more than this share of divergent transitions in its
# first round is restarted too: it has settled where the step size of its
# warm-up does not fit. On the bundled series with dep0 estimated, a chain
# of one seed in twenty sat at a low dep0 with 70 % of its transitions
# divergent; ordinary chains had under 1 % there, and up to 8 % on the
# yellowfin series with dep0 estimated (the floors of the biomass make the
# density's slope jump).
kDivergentShare <- 0.25

# The acceptance rate that an adaptive chain's kept kernel should reach,
# from its state: the random walk's target rate for the block's dimension
# (target_acceptance() in adapt.h) with weight 1 - w, and the independence
# proposal's with weight w, at least from + 0.25 w / 0.95, the trial
# acceptance that gave the weight w (independence_weight() in adapt.h, whose
# weight rises from the trial acceptance `from`: 0.35 unless the chains were
# given another, as the production model's are).
expected_acceptance <- function(states, from = 0.35) {
  vapply(states, function(s) {
    w <- if (is.null(s$weight)) 0 else s$weight
    walk <- c(0.44, 0.35, 0.30)[min(length(s$x), 3L)]
    (1 - w) * walk + w * (from + 0.25 * w / 0.95)
  }, 1)
}

# The No-U-Turn family: a multi-start mode search for the chains' starts, a
# warm-up with the first round, stuck chains restarted once from the best
# mode, then as many rounds as the diagnostics ask for (or exactly `niter`).
fit_nuts <- function(fit, def, args, init_int, ctl, control, nuts, quiet, fn) {
  started <- proc.time()[["elapsed"]]
  approx <- mode_search(def, args, def$nuts_start(init_int, args), nuts$starts)
  approx$nuts <- c(nuts$max_depth, nuts$delta, as.double(nuts$metric == "dense"))
  chains <- list(draws = vector("list", ctl$nchains), extra = NULL,
                 states = mode_states(ctl$nchains, nrow(approx$modes), inflate = 1),
                 seeds = chain_streams(ctl$nchains), accepted = numeric(ctl$nchains),
                 kept = 0, starts = NULL, runner = "run_nuts_chain")
  fit <- c(fit, list(
    init = def$init_user(init_int, fit$scale),
    propvar = NULL, tuned = FALSE, tuning = NULL,
    controls = c(niter = 0L, burnin = ctl$burnin, thin = ctl$thin, nchains = ctl$nchains),
    args = args
  ))
  first <- if (is.na(ctl$niter)) min(control$first, control$max_draws, kNutsFirst) else
    ctl$niter
  chains <- run_round(def, fit, chains, first, ctl$burnin, approx)
  chains$rounds <- 1L
  chains <- restart_stuck(def, fit, chains, first, ctl$burnin, approx, fn,
                          vapply(chains$states, function(s) s$late_acceptance, 1),
                          vapply(chains$states, function(s) s$divergent, 1))
  fit$nuts <- nuts
  rounds_to_verdict(def, fit, chains, approx, ctl, control, quiet, fn, started)
}

# The first states of nchains chains started near k modes: chain i near
# mode ((i - 1) mod k) + 1, so the best mode gets the first chain and every
# mode found gets one while there are chains enough. `inflate` scales the
# normal approximation at the mode that the start is drawn from.
mode_states <- function(nchains, k, inflate = 2) {
  lapply(seq_len(nchains), function(i) {
    list(fresh = TRUE, mode = ((i - 1L) %% k) + 1L, inflate = inflate)
  })
}

# The fit keeps which chains were restarted, and its verdict says so.
note_restarts <- function(fit, chains) {
  fit$adaptive$restarted <- if (is.null(chains$restarted)) integer() else chains$restarted
  if (length(fit$adaptive$restarted)) {
    fit$convergence$verdict <- paste0(fit$convergence$verdict, "; ",
                                      restarted_text(fit$adaptive$restarted))
  }
  fit
}

restarted_text <- function(chains) {
  sprintf("chain%s %s restarted from the best mode after sticking in the first round",
          if (length(chains) > 1L) "s" else "", paste(chains, collapse = ", "))
}

# Each chain whose acceptance in the first round fell below kStuckRatio of
# `late`, its warm-up's (per chain), or that is `bad` otherwise (a logical
# per chain), or whose share of divergent transitions (`divergent`, counts
# per chain, NUTS only) exceeds kDivergentShare, is run again from near the
# best mode (the approximation there, not inflated), with a fresh warm-up,
# on the continuation of its own stream (so the fit stays a function of the
# seed), and its first round's draws are replaced. Given `pool`, a function
# of a chain's state, the warm-up runs alone and its state goes through
# `pool` (which gives it the proposal the other chains share) before the
# draws. The fit warns, naming the chains and what each showed.
restart_stuck <- function(def, fit, chains, niter, warmup, approx, fn, late,
                          divergent = NULL, pool = NULL) {
  chains$restarted <- integer()
  # A round that the time budget cut short has no acceptance rate to judge
  # a chain by: its counts cover fewer iterations than it was asked for.
  if (niter == 0 || chains$kept < niter) return(chains)
  iterations <- niter * fit$controls[["thin"]]
  kept_rate <- chains$accepted / iterations
  bad <- if (is.null(divergent)) FALSE else divergent > kDivergentShare * iterations
  stuck <- which((is.finite(late) & late > 0 & kept_rate < kStuckRatio * late) | bad)
  if (!length(stuck)) return(chains)
  for (i in stuck) {
    one <- list(draws = list(NULL), extra = NULL,
                states = list(list(fresh = TRUE, mode = 1L, inflate = 1)),
                seeds = chains$seeds[i], accepted = 0, kept = 0, starts = NULL,
                runner = chains$runner)
    if (is.null(pool)) {
      one <- run_round(def, fit, one, niter, warmup, approx)
    } else {
      one <- run_round(def, fit, one, 0L, warmup, approx)
      one$states <- lapply(one$states, pool)
      one <- run_round(def, fit, one, niter, 0L, approx)
    }
    chains$draws[[i]] <- one$draws[[1L]]
    if (!is.null(chains$extra)) chains$extra[[i]] <- one$extra[[1L]]
    chains$states[[i]] <- one$states[[1L]]
    chains$seeds[[i]] <- one$seeds[[1L]]
    chains$accepted[i] <- one$accepted
    if (!is.null(chains$starts)) chains$starts[i, ] <- one$starts[1L, ]
    if (!is.null(chains$warmup_acceptance)) {
      chains$warmup_acceptance[i] <- one$warmup_acceptance
    }
  }
  chains$restarted <- stuck
  shown <- sprintf("chain %d: acceptance %.2f after the warm-up against %.2f in it%s", stuck,
                   kept_rate[stuck], late[stuck],
                   if (is.null(divergent)) "" else
                     sprintf(", %.0f of %.0f transitions divergent", divergent[stuck],
                             iterations))
  warning(sprintf("%s: %s (%s); check the fit with plot(fit, type = \"trace\")", fn,
                  restarted_text(stuck), paste(shown, collapse = "; ")), call. = FALSE)
  chains
}

# One call of a model's NUTS entry for one chain, run as a future (see
# chain_job()). A fresh chain draws its start from its own stream, near the
# mode it was given. Returns the entry's value, its state carrying the
# warm-up's late acceptance and the divergences so far, with the stream's
# state after the call.
run_nuts_chain <- function(task, model, args, control, approx) {
  def <- if (is.list(model)) model else model_def(model)
  state <- task$state
  start <- NULL
  late <- state$late_acceptance
  divergent <- if (is.null(state$divergent)) 0 else state$divergent
  if (isTRUE(state$fresh)) {
    start <- nuts_start_point(def, args, approx$modes_approx[[state$mode]], state$inflate)
    state <- nuts_fresh_state(start, approx$nuts[[3L]] == 1)
  }
  res <- def$nuts(args, state, c(control, approx$nuts))
  if (res$late_count > 0) late <- res$late_accepted / res$late_count
  res$state$late_acceptance <- if (is.null(late)) NA_real_ else late
  res$state$divergent <- divergent + res$divergent
  res$seed <- get(".Random.seed", envir = globalenv())
  res$start <- start
  res
}

# A start drawn from the normal approximation at a mode (`at`, from
# mode_approx()), its covariance scaled by inflate^2, on the unconstrained
# scale; a draw where the log density is not finite is drawn again (at most
# 100 times, then the mode itself).
nuts_start_point <- function(def, args, at, inflate = 1) {
  for (attempt in 1:100) {
    p <- at$mode + inflate * as.vector(at$chol_post %*% stats::rnorm(length(at$mode)))
    if (is.finite(def$nuts_lp(args, matrix(p, 1L))$lp)) return(stats::setNames(p, names(at$mode)))
  }
  at$mode
}

# The state of a chain that has not moved yet: its position, step size 1
# (the warm-up's first iteration finds a better one), a unit metric, and
# the adaptation's counters at 0.
nuts_fresh_state <- function(x, dense = FALSE) {
  d <- length(x)
  list(x = unname(as.double(x)), step = 1, metric = if (dense) diag(d) else rep(1, d),
       adapt = rep(0, 8), est_mean = rep(0, d),
       est_m2 = if (dense) matrix(0, d, d) else rep(0, d))
}

# The local optima of a NUTS target (the log density with its gradient,
# def$nuts_lp(), on the unconstrained scale), from `starts` starts: `par0`,
# the model's start, and the model's spread starts (def$nuts_starts(), for
# the production model the prior quantiles 0.2 and 0.8 of r and K), which
# replace the first elements of par0. Each start is climbed by BFGS with the
# exact gradient; optima closer than 0.05 on every coordinate count as one.
# Each optimum keeps a normal approximation (optimHess on the exact
# gradient) for the chains' starts; those of negligible mass are dropped and
# the rest ordered by mass (see below). The largest mode's approximation is
# also returned as the fit's `approx`, with `modes` (one row each),
# `mode_lp` and `modes_approx`. Given the Metropolis `block` of the adaptive
# family, whose coordinates come first and log sigma2 last, each
# approximation also holds the block and its first proposal (`chol`).
mode_search <- function(def, args, par0, starts, block = NULL) {
  target <- function(par) {
    v <- def$nuts_lp(args, matrix(par, 1L))$lp
    if (is.finite(v)) v else -1e300
  }
  gradient <- function(par) {
    g <- def$nuts_lp(args, matrix(par, 1L))$grad
    g[!is.finite(g)] <- 0
    as.vector(g)
  }
  tries <- list(par0)
  for (s in def$nuts_starts(args, starts - 1L)) {
    p <- par0
    p[seq_along(s)] <- s
    tries[[length(tries) + 1L]] <- p
  }
  found <- list()
  for (p in tries) {
    opt <- tryCatch(stats::optim(p, target, gradient, method = "BFGS",
                                 control = list(fnscale = -1, maxit = 500, reltol = 1e-12)),
                    error = function(e) NULL)
    if (is.null(opt) || !all(is.finite(opt$par)) || !(opt$value > -1e300)) next
    same <- vapply(found, function(f) all(abs(f$par - opt$par) < 0.05), TRUE)
    if (!any(same)) found[[length(found) + 1L]] <- opt
  }
  if (!length(found)) found <- list(list(par = par0, value = target(par0)))
  approxes <- lapply(found, function(f) {
    mode_approx(stats::setNames(f$par, names(par0)), target, gradient, block)
  })
  # The Laplace approximation of each mode's mass: its density times the
  # volume of its normal approximation. A chain started near a mode of
  # negligible mass would spend its run there, so only modes with at least
  # 1 % of the largest mass keep a start, the largest first.
  mass <- vapply(seq_along(found), function(i) {
    found[[i]]$value + 0.5 * as.numeric(determinant(approxes[[i]]$cov)$modulus)
  }, 1)
  keep <- order(-mass)
  keep <- keep[mass[keep] >= mass[keep[1L]] - log(100)]
  best <- approxes[[keep[1L]]]
  best$modes <- do.call(rbind, lapply(found[keep], `[[`, "par"))
  colnames(best$modes) <- names(par0)
  best$mode_lp <- vapply(found[keep], `[[`, 1, "value")
  best$modes_approx <- approxes[keep]
  best
}

# A normal approximation at `mode`: `cov` and its lower factor `chol_post`
# for the starts, and with a Metropolis `block` (whose coordinates come
# first) the block and `chol`, the adaptive chain's first proposal (the
# block's covariance given the rest, times 2.38 / sqrt(dim)), as
# normal_approx() gives them. Without a negative definite Hessian, a
# standard deviation of 0.5 on every unconstrained coordinate.
mode_approx <- function(mode, target, gradient, block = NULL) {
  n <- length(mode)
  dim <- if (is.null(block)) n else length(block$names)
  hess <- tryCatch(stats::optimHess(mode, target, gradient), error = function(e) NULL)
  prec <- if (!is.null(hess) && all(is.finite(hess))) -(hess + t(hess)) / 2
  factor <- if (!is.null(prec)) tryCatch(chol(prec), error = function(e) NULL)
  if (is.null(factor)) {
    cov <- diag(0.25, n)
    cond <- diag(0.25, dim)
  } else {
    cov <- chol2inv(factor)
    cond <- solve(prec[seq_len(dim), seq_len(dim), drop = FALSE])
  }
  list(mode = mode, cov = cov, chol_post = t(chol(cov)),
       chol = 2.38 / sqrt(dim) * t(chol((cond + t(cond)) / 2)), block = block,
       ok = !is.null(factor),
       how = if (is.null(factor)) "diagonal guess: the Hessian at the mode is not negative definite"
             else "normal approximation at the mode")
}
