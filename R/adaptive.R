#' Settings of the adaptive sampler's run length
#'
#' With `niter = NULL`, a fit by the adaptive sampler warms every chain up
#' (`burnin` iterations, adapting the proposal) and then keeps draws in
#' rounds until every parameter has rank-normalised split R-hat below `rhat`
#' and bulk and tail effective sample sizes of at least `ess`
#' ([posterior::rhat()], [posterior::ess_bulk()], [posterior::ess_tail()]),
#' or until the budget runs out: `max_seconds` of elapsed time since the fit
#' began, or `max_draws` kept draws per chain. The first round keeps `first`
#' draws per chain (10000 unless `max_draws` is smaller); each further round
#' is sized from the diagnostics alone (enough, with a margin of 40 %, to
#' reach `ess` at the present ESS per draw, so that one further round
#' usually suffices; at least a quarter and
#' at most nine times the draws so far, and at least twice them while R-hat
#' is too high), so the same seed gives the same fit unless the time budget
#' ends it. The budget is checked between rounds, so a long last round can
#' overrun `max_seconds`; `max_draws` bounds it. A budget that runs out first
#' warns, naming the parameters and their figures. The same thresholds give the verdict
#' (`fit$convergence`) of every fit, whatever its sampler.
#'
#' The stop rule and the verdict judge at most `judged` draws per chain: a
#' longer run is judged on every k-th draw, k = ceiling(draws / `judged`),
#' and its verdict ends with "(judged on one draw in k)". So the cost of the
#' diagnostics does not grow with the length of the run (posterior's three
#' diagnostics take about 4 ms a parameter on 3 chains of 1000 draws, and
#' grow in proportion to the draws). The judgement stays conservative: the
#' ESS of every k-th draw is at most that of all the draws, and R-hat of the
#' thinned chains estimates the same quantity. Since the ESS of the judged
#' draws cannot much exceed their number, at least `3 * ess / nchains` draws
#' per chain are judged whatever `judged` says (1000 with the defaults), so
#' that the targets stay within reach. [print()][print.quelbrin_fit] and
#' [summary()][summary.quelbrin_fit] compute R-hat and the ESS over all the
#' draws when called.
#'
#' @param rhat R-hat below which a parameter counts as converged.
#' @param ess Bulk and tail effective sample size (over all chains) that
#'   each parameter must reach.
#' @param max_seconds Time budget, in seconds of elapsed time.
#' @param max_draws Most draws kept per chain.
#' @param first Draws kept per chain in the first round. The samplers give
#'   about 0.1 to 0.5 effective draws per iteration at under a microsecond
#'   each, while judging a round costs tens of milliseconds, so one first round
#'   of 10000 draws, which usually meets the targets by itself, costs less than
#'   a short one and a second: on the tiger-prawn, Pacific-sardine and
#'   simulated production series it gave 1.7 to 2 times the ESS per second
#'   of `first = 1000`, each default fit well under 0.2 s.
#' @param judged Most draws per chain that the stop rule and the verdict
#'   judge (see above).
#' @return A list of class `quelbrin_adapt_control`.
#' @seealso [fit_sr()], [fit_sp()], [update.quelbrin_fit()]
#' @examples
#' adapt_control(max_seconds = 20)
#' @export
adapt_control <- function(rhat = 1.01, ess = 1000, max_seconds = 5, max_draws = 1e5,
                          first = 10000, judged = 1000) {
  fn <- "adapt_control"
  first_given <- !missing(first)
  rhat <- check_number(rhat, fn, "rhat", 1)
  ess <- check_number(ess, fn, "ess", 0, lower_closed = TRUE)
  max_seconds <- check_number(max_seconds, fn, "max_seconds", 0)
  max_draws <- check_count(max_draws, fn, "max_draws", 1L)
  first <- check_count(first, fn, "first", 4L)
  judged <- check_count(judged, fn, "judged", 4L)
  if (first > max_draws) {
    # The default first round shrinks to a smaller budget; a given one must fit it.
    if (first_given) {
      abort_arg(fn, "first", sprintf("must not exceed `max_draws` (%d), not %d", max_draws,
                                     first))
    }
    first <- max_draws
  }
  structure(list(rhat = rhat, ess = ess, max_seconds = max_seconds, max_draws = max_draws,
                 first = first, judged = judged), class = "quelbrin_adapt_control")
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
  block <- def$block(args)
  start <- def$adapt_start(init_int, args)
  # A model with a gradient gets a multi-start mode search, and its chains
  # start near the local optima found, the best first (see mode_search()).
  multi <- !is.null(def$nuts_lp)
  approx <- if (multi) {
    mode_search(def, args, def$nuts_start(init_int, args), nuts_control()$starts, block)
  } else {
    normal_approx(def, args, block, start)
  }
  states <- if (multi) mode_states(ctl$nchains, nrow(approx$modes)) else
    vector("list", ctl$nchains)
  chains <- list(draws = vector("list", ctl$nchains), extra = NULL,
                 states = states, seeds = chain_streams(ctl$nchains),
                 accepted = numeric(ctl$nchains), kept = 0, starts = NULL)
  fit <- c(fit, list(
    init = def$init_user(init_int, fit$scale),
    propvar = NULL,
    tuned = FALSE,
    tuning = NULL,
    controls = c(niter = 0L, burnin = ctl$burnin, thin = ctl$thin, nchains = ctl$nchains),
    args = args
  ))
  first <- if (is.na(ctl$niter)) min(control$first, control$max_draws) else ctl$niter
  chains <- run_round(def, fit, chains, first, ctl$burnin, approx)
  chains$rounds <- 1L
  if (multi) chains <- restart_stuck(def, fit, chains, first, ctl$burnin, approx, fn,
                                     expected_acceptance(chains$states))
  if (is.na(ctl$niter)) {
    chains <- extend_chains(def, fit, chains, approx, control, quiet, fn, started, TRUE)
  } else if (!quiet) {
    chains$table <- verdict_table(chains$draws, control)
    round_line(1L, chains, def, control)
  }
  fit <- finish_adaptive(fit, chains, approx)
  fit$control <- control
  fit$convergence <- convergence(fit$draws, control, fit$controls, chains$table)
  note_restarts(fit, chains)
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
    if (!quiet && announce) round_line(chains$rounds, chains, def, control)
    announce <- TRUE
    if (meets(tab, control)) break
    elapsed <- proc.time()[["elapsed"]] - started
    if (elapsed >= control$max_seconds || chains$kept >= control$max_draws) {
      if (attr(tab, "partial")) chains$table <- tab <- verdict_table(chains$draws, control)
      warn_budget(fn, tab, control, chains$kept, elapsed >= control$max_seconds)
      break
    }
    more <- min(next_round(chains$kept, tab, control), control$max_draws - chains$kept)
    chains <- run_round(def, fit, chains, more, 0L, approx)
    chains$rounds <- chains$rounds + 1L
  }
  chains
}

# Stores the chains in the fit: draws, biomass, acceptance, and what a
# continuation needs (each chain's state and stream). Nothing that depends on
# timing is stored, so that a seed gives an identical() fit.
finish_adaptive <- function(fit, chains, approx) {
  iterations <- chains$kept * fit$controls[["thin"]]
  # A family whose acceptance is a sum of doubles keeps it in the chain's
  # state, summed in one order whatever the rounds, so that a continued fit
  # equals one longer run.
  totals <- lapply(chains$states, `[[`, "accept_total")
  if (length(totals) && all(lengths(totals) == 1L)) chains$accepted <- unlist(totals)
  fit$draws <- chains$draws
  fit$biomass <- chains$extra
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

# One round: every chain runs `niter` kept draws (after `warmup` adapting
# iterations) as one future, each from its own stream, and its draws are
# appended in the user's units.
run_round <- function(def, fit, chains, niter, warmup, approx) {
  thin <- fit$controls[["thin"]]
  control <- c(as.double(niter), as.double(warmup), as.double(thin))
  tasks <- lapply(chains$states, function(state) list(state = state))
  # The function that runs one chain: run_chain() unless the family names its own.
  runner <- if (is.null(chains$runner)) "run_chain" else chains$runner
  res <- with_user_stream(if (inherits(future::plan(), "sequential")) {
    # What a sequential plan would do, without the cost of a future per chain
    # (about 0.02 s each): each chain runs here, in turn, from its own stream.
    run <- get(runner, envir = asNamespace("Quelbrin"))
    lapply(seq_along(tasks), function(i) {
      assign(".Random.seed", chains$seeds[[i]], envir = globalenv())
      run(tasks[[i]], def$name, fit$args, control, approx)
    })
  } else {
    future.apply::future_lapply(
      tasks, chain_job, model = def$name, args = fit$args, control = control, approx = approx,
      runner = runner, future.seed = chains$seeds, future.packages = "Quelbrin",
      future.chunk.size = 1L)
  })
  chains$table <- NULL
  columns <- def$columns(fit$scale, "adaptive", fit$args)
  box <- new.env(parent = emptyenv())
  box$chains <- lapply(res, `[[`, "draws")
  for (i in seq_along(res)) res[[i]]["draws"] <- list(NULL)
  new <- chains_to_user(box, columns, fit$data$year)
  # The first round's draws are kept as they are; later rounds are appended.
  join <- function(old, new) if (is.null(old)) new else rbind(old, new)
  for (i in seq_along(res)) {
    chains$draws[[i]] <- join(chains$draws[[i]], new$draws[[i]])
    new$draws[i] <- list(NULL)
    if (!is.null(new$extra)) {
      if (is.null(chains$extra)) chains$extra <- vector("list", length(res))
      chains$extra[[i]] <- join(chains$extra[[i]], new$extra[[i]])
      new$extra[i] <- list(NULL)
    }
  }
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

# The function each future runs. Its environment is the base environment:
# given a function of this namespace, future's search for the globals it
# must ship walks the namespace, which costs about 0.4 s a round on a
# multisession plan (0.02 s this way). The worker loads the package and
# finds run_chain() (or the family's `runner`) there.
chain_job <- function(task, model, args, control, approx, runner = "run_chain") {
  run <- get(runner, envir = asNamespace("Quelbrin"))
  run(task, model, args, control, approx)
}
environment(chain_job) <- baseenv()

# One call of a model's adaptive entry for one chain, run as a future. A
# fresh chain (no state yet) first draws its dispersed start from its own
# stream. Returns the entry's value with the stream's state after the call.
run_chain <- function(task, model, args, control, approx) {
  def <- model_def(model)
  state <- task$state
  start <- NULL
  if (is.null(state) || isTRUE(state$fresh)) {
    # A fresh chain: from the approximation, or from that of the mode it was given.
    at <- if (is.null(state$mode)) approx else approx$modes_approx[[state$mode]]
    state <- dispersed_start(def, args, at, if (is.null(state$inflate)) 2 else state$inflate)
    start <- c(state$x, sigma2 = unname(state$sigma2))
  }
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
# curvature. `chol_post` is the lower Cholesky factor of the approximation's
# covariance (for the starts), `chol` that of the Metropolis block's
# covariance given sigma2, times 2.38 / sqrt(dim) (the first proposal).
normal_approx <- function(def, args, block, start) {
  dim <- length(block$names)
  target <- function(par) {
    lp <- def$adapt_lp(args, matrix(par[seq_len(dim)], 1L), exp(par[dim + 1L])) + par[dim + 1L]
    if (is.finite(lp)) lp else -1e300
  }
  par0 <- c(to_unconstrained(start$x, block$lower, block$upper), log(start$sigma2))
  fit <- tryCatch({
    nm <- stats::optim(par0, target, method = "Nelder-Mead",
                       control = list(fnscale = -1, maxit = 2000, reltol = 1e-10))
    bfgs <- tryCatch(stats::optim(nm$par, target, method = "BFGS",
                                  control = list(fnscale = -1, maxit = 200)),
                     error = function(e) nm)
    if (bfgs$value >= nm$value) bfgs else nm
  }, error = function(e) NULL)
  ok <- !is.null(fit) && all(is.finite(fit$par)) && fit$value > -1e300
  mode <- if (ok) fit$par else par0
  hess <- if (ok) tryCatch(stats::optimHess(mode, target), error = function(e) NULL)
  prec <- if (!is.null(hess) && all(is.finite(hess))) -(hess + t(hess)) / 2
  factor <- if (!is.null(prec)) tryCatch(chol(prec), error = function(e) NULL)
  if (is.null(factor)) {
    # No usable curvature: a diagonal guess, the coordinate's own curvature
    # where it is negative, else a standard deviation of 0.5 on the
    # unconstrained scale (a factor of 1.6 on a positive parameter).
    curv <- if (!is.null(prec)) diag(prec) else rep(NA_real_, dim + 1L)
    sd <- ifelse(is.finite(curv) & curv > 0, 1 / sqrt(pmax(curv, 1e-300)), 0.5)
    cov <- diag(sd^2, dim + 1L)
    cond <- cov[seq_len(dim), seq_len(dim), drop = FALSE]
    how <- if (ok) "diagonal guess: the Hessian at the mode is not negative definite" else
      "diagonal guess: the optimisation failed"
  } else {
    cov <- chol2inv(factor)
    cond <- solve(prec[seq_len(dim), seq_len(dim), drop = FALSE])
    how <- "normal approximation at the mode"
  }
  names(mode) <- c(block$names, "log_sigma2")
  list(mode = mode, cov = cov, chol_post = t(chol(cov)),
       chol = 2.38 / sqrt(dim) * t(chol((cond + t(cond)) / 2)),
       block = block, ok = !is.null(factor), how = how)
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

# Rank-normalised split R-hat and bulk and tail ESS of each parameter
# (posterior package), column by column: draws is a list of chains with
# equal numbers of rows. Given `max_rows` (the verdict's bound, see
# verdict_rows()), a run of more draws per chain is seen through every k-th
# draw only, k = ceiling(n / max_rows), since posterior's functions cost
# about a microsecond a draw each and hold about a dozen copies of the
# column: R-hat stays a consistent estimate and the ESS of the thinned draws
# is at most that of all of them, so a verdict of convergence still holds.
# The step is kept in the attribute "step".
#
# Given `control`, the table is lazy, for the rounds of a run: a parameter
# whose bulk ESS misses the target gets no R-hat and no tail ESS (NA), and one
# whose R-hat misses gets no tail ESS, since either miss already fails it.
# The attribute "partial" says whether anything was left out. Bulk ESS comes
# first as the cheapest of the three (one ranking and one transform, against
# two rankings for R-hat and two for the tail ESS). What is left out depends
# on the draws alone, so the rounds planned from the table do too.
diagnostics <- function(draws, cols = colnames(draws[[1L]]), max_rows = Inf,
                        control = NULL) {
  n <- nrow(draws[[1L]])
  step <- if (n > max_rows) ceiling(n / max_rows) else 1
  rows <- seq.int(1L, n, by = step)
  partial <- FALSE
  out <- vapply(cols, function(j) {
    x <- if (step == 1) vapply(draws, function(d) d[, j], numeric(n)) else
      vapply(draws, function(d) d[rows, j], numeric(length(rows)))
    if (length(rows) < 4L || !all(is.finite(x))) return(c(NA_real_, NA_real_, NA_real_))
    x <- unit_size(x)
    bulk <- posterior::ess_bulk(x)
    if (!is.null(control) && !isTRUE(bulk >= control$ess)) {
      partial <<- TRUE
      return(c(NA_real_, bulk, NA_real_))
    }
    rhat <- posterior::rhat(x)
    if (!is.null(control) && !isTRUE(rhat < control$rhat)) {
      partial <<- TRUE
      return(c(rhat, bulk, NA_real_))
    }
    c(rhat, bulk, posterior::ess_tail(x))
  }, numeric(3L))
  structure(data.frame(rhat = out[1L, ], ess_bulk = out[2L, ], ess_tail = out[3L, ],
                       row.names = cols), step = step, partial = partial)
}

# The table that the rounds' stop rule and the verdict judge: the
# diagnostics of at most verdict_rows() draws per chain, lazy (see
# diagnostics()) for the rounds of a run.
verdict_table <- function(draws, control, lazy = FALSE) {
  diagnostics(draws, max_rows = verdict_rows(control, length(draws)),
              control = if (lazy) control)
}

# Draws per chain that the stop rule and the verdict judge: `judged` of
# adapt_control(), and at least enough for `ess` to be within reach. The ESS
# of m chains of n nearly independent draws is about m * n, and of thinned
# draws that are still correlated less, so 3 * ess draws over all chains
# leave the target a factor of 3 below the most the judged draws can show.
verdict_rows <- function(control, nchains) {
  max(control$judged, ceiling(3 * control$ess / nchains), 4)
}

# A column posterior can judge. posterior calls a column constant, and its
# diagnostics NA, when its range is below an absolute tolerance (about
# 2e-16), so a parameter of magnitude 1e-150 would have none, and its sums of
# squares overflow for magnitudes beyond 1e154. Such a column is brought to
# mean 0 and sd 1 (after division by its largest magnitude, so that the sd
# itself cannot underflow): R-hat and the ESS do not change under a positive
# affine map. Any other column is left exactly as it is. A column whose
# spread is below 1e-12 of its magnitude stays constant but for rounding.
unit_size <- function(x) {
  top <- max(abs(x))
  if (!(top > 0) || (diff(range(x)) > 1e-8 && top < 1e100)) return(x)
  x <- x / top
  spread <- stats::sd(as.vector(x))
  if (!is.finite(spread) || spread < 1e-12) return(x)
  (x - mean(x)) / spread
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
            format(control$rhat), format(control$ess))
  } else if (anyNA(tab$rhat)) {
    sprintf("not judged: too few draws (%d per chain) for R-hat and ESS",
            controls[["niter"]])
  } else {
    paste0("not converged: ", failing_text(tab, control))
  }
  if (attr(tab, "step") > 1) {
    verdict <- sprintf("%s (judged on one draw in %d)", verdict, as.integer(attr(tab, "step")))
  }
  list(converged = converged, verdict = verdict, table = tab,
       criteria = c(rhat = control$rhat, ess = control$ess))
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

warn_budget <- function(fn, tab, control, kept, timed_out) {
  budget <- if (timed_out) sprintf("the time budget of %s s", format(control$max_seconds)) else
    sprintf("the budget of %d draws per chain", control$max_draws)
  warning(sprintf(paste0(
    "%s: the chains have not converged within %s (%d draws kept per chain): %s; wanted ",
    "R-hat < %s and bulk and tail ESS >= %s. Continue the chains with update(fit), raise ",
    "the budget with control = adapt_control(max_seconds = , max_draws = ), or check the ",
    "priors and the model (plot(fit, type = \"trace\"))"),
    fn, budget, kept, failing_text(tab, control), format(control$rhat), format(control$ess)),
    call. = FALSE)
}

# One line of a round: its number, the draws per chain so far and the
# extremes of `chains$table` (computed here, on the draws the verdict would
# judge, if the round left none or left it partial).
round_line <- function(round, chains, def, control) {
  tab <- chains$table
  if (is.null(tab) || attr(tab, "partial")) tab <- verdict_table(chains$draws, control)
  cat(sprintf("%s: round %d, %d draws per chain: largest R-hat %.3f, smallest ESS %.0f\n",
              def$entry_name("adaptive"), round, chains$kept, max(tab$rhat, na.rm = TRUE),
              min(tab$ess_bulk, tab$ess_tail, na.rm = TRUE)))
}
