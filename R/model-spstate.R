# The state-space generalised surplus-production model, fitted by the
# No-U-Turn sampler (src/production/spstate.cpp):
#
#   B_0 = dep0,  B_{t+1} = g(B_t, C_t) exp(eta_t),  eta_t = sigma_p z_t,
#   z_t ~ N(0, 1),  g(B, C) = max(B + r B (1 - B^(p-1)) - C / K, 0.01),
#   log I_jt = log q_j + log A_t + e_jt,  e_jt ~ N(0, sigma2_j + se_jt^2),
#   A_t = max(B_t - cfrac C_t / K, 0.01),
#
# for indices j = 1 .. J observed in any subset of the years. log q_j is
# integrated out in closed form under its normal prior and drawn afterwards
# from its normal full conditional given the states, and so is an estimated
# sigma_p^2 under its inverse-gamma prior; every other parameter and the
# states move together in one NUTS chain on the unconstrained scale (log r,
# log K, dep0 on the bent logit scale of spstate_dep0_bend, log sigma2_j,
# log(p - 1) when p has a prior through
# B_MSY/K, and log B_1 .. log B_{n-1}; with sigma_p fixed at 0, the
# standardised deviations z_t of the non-centred form in their place).
# The entries read the prior vector as (r_meanlog, r_varlog, K_meanlog,
# K_varlog, dep0_shape1, dep0_shape2, proc_shape, proc_scale, then per index
# q_meanlog, q_varlog, prec_shape, prec_scale), in internal units: the catch
# and K divided by the median positive catch, index j by its median.
#
# The declaration below is what the generic methods read (print(), the
# data line); the fitting goes through fit_spstate(), since the model's
# parameters depend on the number of indices.

#' The state-space surplus-production model
#'
#' `fit_sp(process = TRUE)` fits the state-space form of the model of
#' [model_sp].
#'
#' The biomass has lognormal process error,
#' \deqn{B_{t+1} = g(B_t, C_t) e^{\eta_t}, \quad \eta_t \sim N(0, \sigma_p^2),}
#' with \eqn{g} the production step of [model_sp], floored by \eqn{\max(g, 0.01)} (and
#' \eqn{A_t} by \eqn{\max(A_t, 0.01)}): continuous, as a gradient-based sampler needs. `index`
#' may then be a matrix or data frame with one column per index and one row
#' per catch year (a vector still covers the last years), `NA` wherever an
#' index was not observed. Each index \eqn{j} has its own catchability
#' \eqn{q_j} and observation variance \eqn{\sigma_j^2}:
#' \eqn{\log I_{jt} = \log q_j + \log A_t + e_{jt}},
#' \eqn{e_{jt} \sim N(0, \sigma_j^2 + s_{jt}^2)}, where \eqn{s_{jt}} is the
#' standard error of the log index given in `index_se` (0 without it), as
#' JABBA adds them. \eqn{\log q_j} is integrated out in closed form under
#' its normal prior and drawn afterwards from its normal full conditional.
#' `dep0` is estimated unless given, with a Beta(2, 1) prior (density
#' \eqn{2 B_0}: highest at an unexploited start, median 0.71, 1 % of its
#' mass below 0.1 and none at 0); \eqn{\sigma_p} is estimated unless
#' `sigma_p` fixes it. A flat prior on \eqn{B_0} puts 1 % of its mass below
#' 0.01, where no assessment starts, and there the process error lets the
#' states climb from almost nothing: the posterior grows a thin region of a
#' near-empty start and a small \eqn{K}, where the chains move slowly. In a
#' simulation-based calibration with series drawn from each prior
#' (`bench/spstate-calibration.R`), default fits of stocks that did not
#' crash converged more often under Beta(2, 1) than under Beta(1, 1), and
#' on the package's benchmark series the two give the same MSY and final
#' \eqn{B/B_{MSY}} (`bench/spstate-dep0-prior.R`). Give `dep0_shape1 = 1`
#' in `prior` for the flat prior.
#'
#' Default priors, beyond those of \eqn{r} and \eqn{K} in [model_sp]:
#' `proc_shape = 2`, `proc_scale = 0.02`, an inverse-gamma prior on
#' \eqn{\sigma_p^2} (median \eqn{\sigma_p} about 0.12, 95 % between about
#' 0.06 and 0.29); per index, `q_meanlog = log(median(index))`,
#' `q_varlog = 4`, and `prec_shape = 2`, `prec_scale = 20`, a gamma prior on
#' \eqn{1/\sigma_j^2} (\eqn{\sigma_j} between about 0.1 and 0.45, median
#' 0.17). With process error the states can follow an index, so a nearly
#' flat prior on \eqn{\sigma_j} would let the posterior run into a funnel
#' where the states are pinned to the index. With several indices these
#' names take the index's column name as a suffix (`q_meanlog_survey`,
#' `prec_shape_survey`, ...).
#'
#' The model is sampled by the No-U-Turn sampler (Hoffman and Gelman 2014)
#' on the unconstrained scale (\eqn{\log r}, \eqn{\log K},
#' \eqn{v} for \eqn{B_0}, \eqn{\log \sigma_j^2} and the states
#' \eqn{\log B_1, \dots, \log B_{n-1}}), where
#' \eqn{\log B_0 = -\log(1 + e^{-3v}) / 3}, a logit bent so that
#' \eqn{\log B_0} follows \eqn{v} further up (its slope is 0.88 at
#' \eqn{B_0 = 0.5} and 0.27 at 0.9, against 0.5 and 0.1 for the logit): the
#' first states pin \eqn{\log B_0} about as closely at a high \eqn{B_0} as
#' at a low one, and on the logit scale the posterior is then far wider at a
#' high \eqn{B_0}, while the step size has to fit the low end), with a dense metric, a target
#' acceptance of 0.95 and the step size adapted in the warm-up (`burnin`, at
#' least 20 iterations; 600 unless given, since the first metric already
#' holds the mode's covariance and the states' coupling to it) and the
#' gradient derived by hand. At the end of the warm-up the chains share one
#' step size, the geometric mean of theirs; a chain whose own is below a
#' fifth of the largest is run again from a fresh start, and the fit warns.
#' So, once, is a chain that after the first round of a default run sits
#' apart from all the others (the central 98 % of its draws of some judged
#' quantity overlapping none of theirs) at a lower log density: it has
#' settled in a thin region of its own, as that of a near-empty start and a
#' small \eqn{K}, that it would not leave within the budget.
#' An estimated \eqn{\sigma_p^2} is integrated out
#' of the sampled density (its inverse-gamma prior is conjugate given the
#' deviations) and drawn from its inverse-gamma full conditional with each
#' kept draw, so that the sampler meets no funnel between \eqn{\sigma_p}
#' and the states. Since the trajectories change the deviations' sum of
#' squares (which sets \eqn{\sigma_p^2}) only slowly, two Metropolis moves
#' before each transition scale all the deviations at once, with the
#' Jacobian of the scaling; their step is adapted in the warm-up. Chains
#' start around the mode of the model without process error and
#' run on the current [future::plan()] as for the adaptive sampler, with the
#' same run length rule (the first round keeps 1000 draws per chain) and
#' verdict, judged on the parameters and the final biomass. The budget of
#' draws (`max_draws` of [adapt_control()]) also bounds the work, which a
#' draw alone does not (it costs from a few leapfrog steps to
#' \eqn{2^{10}}): the kept draws of a chain take at most 50 leapfrog steps
#' (gradient evaluations) per draw of `max_draws`, 5 million by default, so
#' that a seed fixes the fit on every machine; a run stopped by that budget
#' warns as one stopped by the budget of draws does. Divergent
#' transitions after the warm-up warn. The draws hold `r`, `K`, `dep0` and
#' `sigma2_p` (when estimated), then `sigma2` and `q` of each index;
#' `fit$biomass` the biomass of every year and `fit$process` the deviations
#' \eqn{\eta_t} (one matrix per chain). See [predict.quelbrin_spstate()],
#' [hindcast()], [status()] and [project()].
#'
#' @section Hyperparameters:
#' With one index, dep0 and \eqn{\sigma_p} estimated, in the order the
#' compiled entry reads them:
#' `r prior_table_doc(table = spstate_prior_table("index"))`
#'
#' @family surplus-production models
#' @name model_spstate
NULL

declare_spstate <- function() list(
  name = "spstate",
  kind = "spstate",
  order = 2,
  title = "state-space generalised surplus-production model",
  derived = character(),
  beta_support = list(),
  entry_name = function(sampler) "spStateNuts",
  # The hyperparameters depend on the number of indices: the prior table is
  # built from the data's index matrix.
  prior_table_for = function(data) spstate_prior_table(colnames(data$index)),
  describe = function(fit) {
    nobs <- colSums(!is.na(fit$index))
    sprintf("%d years of catch; %d %s (%s observations); p = %s, dep0 = %s, sigma_p = %s",
            fit$n, ncol(fit$index), if (ncol(fit$index) == 1L) "index" else "indices",
            paste(nobs, collapse = " + "),
            if (is.null(fit$bmsyk_prior)) format(fit$p) else
              sprintf("estimated (B_MSY/K ~ Beta(%s))", paste(format(fit$bmsyk_prior), collapse = ", ")),
            if (is.na(fit$dep0)) "estimated" else format(fit$dep0),
            if (is.na(fit$sigma_p)) "estimated" else format(fit$sigma_p))
  }
)

# The mean of log r whose lognormal prior gives F_MSY = r (p - 1) / p the
# same prior at every p: that of the Schaefer form (p = 2, F_MSY = r / 2) with
# r centred on 0.3. The variance of log r is unchanged, since log F_MSY is
# log r plus a constant. At p = 2 the value is log(0.3) exactly.
sp_r_meanlog <- function(p) log(0.3) + log(p / (2 * (p - 1)))

# The names of the per-index hyperparameters: plain for one index, suffixed
# by the index's name for several.
spstate_index_names <- function(stem, labels) {
  if (length(labels) == 1L) stem else paste0(stem, "_", labels)
}

# The default hyperparameters, in the user's units. r and K as in the
# observation-error model (r's mean following p); dep0 Beta(2, 1), whose
# density 2 dep0 vanishes at an empty stock (a flat prior leaves the
# posterior a thin region of near-empty starts and small K, which the
# process error can climb out of, and where chains stall; see the help);
# sigma_p^2 inverse gamma with shape 2 and scale 0.02, which puts the median
# of sigma_p near 0.12 and 95 % of it between about 0.06 and 0.29 (the
# year-to-year variation of production that assessments usually find);
# per index: log q normal around log(median index), variance 4, and a gamma
# prior on the observation precision with shape 2 and scale 20, so that
# sigma_j^2 is inverse gamma with shape 2 and scale 0.05: sigma_j between
# about 0.1 and 0.45 (95 %), median 0.17, the spread of survey and CPUE
# indices. (The nearly flat prior of the observation-error model does not
# do here: with process error the states can follow an index, and a prior
# that lets sigma_j shrink towards 0 lets the posterior run into a funnel
# where the states are pinned to the index.)
spstate_prior <- function(catch, index, p, dep0, sigma_p) {
  labels <- colnames(index)
  q <- unlist(lapply(seq_along(labels), function(j) {
    v <- c(log(stats::median(index[, j], na.rm = TRUE)), 4, 2, 20)
    stats::setNames(v, c(spstate_index_names("q_meanlog", labels)[j],
                         spstate_index_names("q_varlog", labels)[j],
                         spstate_index_names("prec_shape", labels)[j],
                         spstate_index_names("prec_scale", labels)[j]))
  }))
  c(r_meanlog = sp_r_meanlog(p), r_varlog = 1, K_meanlog = log(10 * mean(catch)),
    K_varlog = 2, if (is.na(dep0)) c(dep0_shape1 = 2, dep0_shape2 = 1),
    if (is.na(sigma_p)) c(proc_shape = 2, proc_scale = 0.02), q)
}

# The prior table for indices named `labels`, in the order of
# spstate_prior(): r and K lognormal, dep0 beta (where estimated), sigma_p^2
# inverse gamma (where estimated), then per index q_j lognormal and sigma2_j
# through the gamma prior on its precision. The parameters are named as the
# draw columns are.
spstate_prior_table <- function(labels) {
  per_index <- lapply(seq_along(labels), function(j) {
    name <- function(stem) spstate_index_names(stem, labels)[j]
    rbind(prior_rows(name("q"), "lognormal", c(name("q_meanlog"), name("q_varlog")),
                     list(rule(what = "the mean of log q"),
                          rule(0, what = "the variance of log q"))),
          prior_rows(name("sigma2"), "gamma-precision", c(name("prec_shape"), name("prec_scale")),
                     prior_families[["gamma-precision"]]$rules("sigma2")))
  })
  do.call(prior_table, c(list(
    prior_rows("r", "lognormal"), prior_rows("K", "lognormal"), prior_rows("dep0", "beta"),
    prior_rows("sigma2_p", "inverse-gamma", c("proc_shape", "proc_scale"), list(
      rule(0, what = "the shape of the inverse-gamma prior on sigma_p^2"),
      rule(0, what = "the scale of the inverse-gamma prior on sigma_p^2")))), per_index))
}

# The index as an n x J matrix (NA where not observed), with column names.
spstate_index <- function(index, n, fn) {
  if (is.null(index)) return(matrix(numeric(), n, 0L, dimnames = list(NULL, character())))
  if (is.data.frame(index)) {
    ok <- vapply(index, is.numeric, TRUE)
    if (!all(ok)) {
      abort_arg(fn, "index", "must have numeric columns only; ",
                paste0("`", names(index)[!ok], "`", collapse = ", "), " is not")
    }
    index <- as.matrix(index)
  }
  if (is.null(dim(index))) {
    if (!is.numeric(index) || !length(index)) {
      abort_arg(fn, "index", "must be a numeric vector, matrix or data frame, not ",
                describe_type(index))
    }
    if (length(index) > n) {
      abort_arg(fn, "index", sprintf(paste0("must not be longer than `catch`: a vector covers ",
                                            "the last years of the catch series (%d index ",
                                            "values, %d catch years)"), length(index), n))
    }
    index <- matrix(c(rep(NA_real_, n - length(index)), index), n, 1L,
                    dimnames = list(NULL, "index"))
  }
  if (!is.numeric(index) || length(dim(index)) != 2L) {
    abort_arg(fn, "index", "must be a numeric vector, matrix or data frame, not ",
              describe_type(index))
  }
  if (nrow(index) != n) {
    abort_arg(fn, "index", sprintf("must have one row per catch year (%d), not %d rows", n,
                                   nrow(index)))
  }
  storage.mode(index) <- "double"
  labels <- colnames(index)
  if (is.null(labels)) labels <- paste0("index", seq_len(ncol(index)))
  labels[!nzchar(labels)] <- paste0("index", which(!nzchar(labels)))
  if (anyDuplicated(labels)) {
    abort_arg(fn, "index", "must name each column once; ",
              paste(unique(labels[duplicated(labels)]), collapse = ", "), " repeated")
  }
  colnames(index) <- labels
  bad <- !is.na(index) & !(is.finite(index) & index > 0)
  if (any(bad)) {
    at <- which(bad, arr.ind = TRUE)[1L, ]
    abort_arg(fn, "index", sprintf("must be positive and finite where observed (NA where not); column `%s`, row %d is %s",
                                   labels[at[2L]], at[1L], format(index[at[1L], at[2L]])))
  }
  empty <- colSums(!is.na(index)) == 0L
  if (any(empty)) {
    abort_arg(fn, "index", "has no observation in column ",
              paste0("`", labels[empty], "`", collapse = ", "),
              ": drop it, since an index without data says nothing of the stock")
  }
  index
}

# The squared standard errors of log index, the shape of `index`: 0 where
# none was given.
spstate_se2 <- function(index_se, index, fn) {
  if (is.null(index_se)) return(array(0, dim(index)))
  if (is.data.frame(index_se)) index_se <- as.matrix(index_se)
  if (is.null(dim(index_se)) && ncol(index) == 1L && is.numeric(index_se) &&
      length(index_se) <= nrow(index)) {
    index_se <- matrix(c(rep(NA_real_, nrow(index) - length(index_se)), index_se), ncol = 1L)
  }
  if (!is.numeric(index_se) || !identical(dim(index_se), dim(index))) {
    abort_arg(fn, "index_se", sprintf("must have the shape of `index` (%d x %d)",
                                      nrow(index), ncol(index)))
  }
  observed <- !is.na(index)
  bad <- observed & !(is.finite(index_se) & index_se >= 0)
  if (any(bad)) {
    at <- which(bad, arr.ind = TRUE)[1L, ]
    abort_arg(fn, "index_se", sprintf(paste0("must be finite and >= 0 wherever the index is ",
                                             "observed; row %d of column %d is %s"),
                                      at[1L], at[2L], format(index_se[at[1L], at[2L]])))
  }
  se2 <- index_se^2
  se2[!observed] <- 0
  storage.mode(se2) <- "double"
  se2
}

# The fit of fit_sp(process = TRUE); the data arguments are evaluated, and
# `nuts` is NULL (the defaults, spstate_nuts) or the sampler's settings
# c(max_depth, delta, dense).
fit_spstate <- function(catch, index, index_se, year, p, dep0, cfrac, sigma_p, prior, init,
                        niter, burnin, thin, nchains, control, quiet, fn, cl, nuts = NULL,
                        bmsyk_prior = NULL) {
  n <- length(catch)
  index <- spstate_index(index, n, fn)
  se2 <- spstate_se2(index_se, index, fn)
  J <- ncol(index)
  if (is.null(sigma_p) || (length(sigma_p) == 1L && is.na(sigma_p) && !is.nan(sigma_p))) {
    sigma_p <- NA_real_
  } else {
    sigma_p <- check_number(sigma_p, fn, "sigma_p", 0, lower_closed = TRUE,
                            what = "the process-error standard deviation, or NULL to estimate it")
  }
  if (is.null(dep0) || (length(dep0) == 1L && is.na(dep0) && !is.nan(dep0))) {
    dep0 <- NA_real_
  } else {
    dep0 <- check_number(dep0, fn, "dep0", 0, what = paste0(
      "the starting relative biomass, or NULL to estimate it"))
  }
  ctl <- check_controls(niter, burnin, thin, nchains, fn, "adaptive")
  if (ctl$burnin < 20L) {
    abort_arg(fn, "burnin", "must be at least 20 for the state-space model: its warm-up ",
              "sets the step size and the metric of the sampler, not ", ctl$burnin)
  }
  control <- check_adapt_control(control, fn)
  quiet <- check_flag(quiet, fn, "quiet")
  # Each kept draw holds the parameters, the deviations and the biomass of
  # every year; a run that could not be held is refused before it starts.
  width <- 4 + 2 * J + 2 * n - 1 + !is.null(bmsyk_prior)
  most <- if (is.na(ctl$niter)) control$max_draws else ctl$niter
  if (as.double(most) * width * ctl$nchains > 2^30) {
    abort_arg(fn, if (is.na(ctl$niter)) "control" else "niter", sprintf(paste0(
      "asks for up to %.3g kept draws per chain of %d numbers each (%d chains), more than ",
      "the 2^30 numbers a fit keeps; keep fewer draws or thin them"), as.double(most), width,
      ctl$nchains))
  }

  s_catch <- stats::median(catch[catch > 0])
  s_index <- apply(index, 2L, stats::median, na.rm = TRUE)
  # With p sampled, r_meanlog is the mean of log r at p = 2 (the entry moves
  # it with p, so that F_MSY has the same prior at every p).
  prior <- merge_named(spstate_prior(catch, index, if (is.null(bmsyk_prior)) p else 2, dep0,
                                     sigma_p), prior, fn, "prior")
  prior_tab <- fit_prior_table(model_def("spstate"), list(index = index), prior)
  prior <- check_named(prior, table_rules(prior_tab), fn, "prior")
  check_named_magnitude(prior, fn, "prior")
  init_names <- c("r", "K", if (is.na(dep0)) "dep0", if (is.na(sigma_p)) "sigma_p")
  init <- if (is.null(init)) NULL else
    merge_named(stats::setNames(rep(NA_real_, length(init_names)), init_names), init, fn, "init")
  if (!is.null(init)) {
    given <- init[!is.na(init)]
    check_named(given, list(r = rule(0), K = rule(0), dep0 = rule(0, 1),
                            sigma_p = rule(0))[names(given)], fn, "init")
  }

  args <- spstate_args(catch / s_catch, sweep(index, 2L, s_index, "/"), se2, cfrac, p, dep0,
                       sigma_p, spstate_prior_internal(prior, s_catch, s_index, J),
                       centred = !identical(sigma_p, 0), collapsed = is.na(sigma_p),
                       bmsyk = bmsyk_prior)
  labels <- colnames(index)
  fit <- list(model = "spstate", title = model_def("spstate")$title, n = n,
              data = data.frame(year = year, catch = catch), index = index,
              index_se = if (is.null(index_se)) NULL else sqrt(se2), p = p, dep0 = dep0,
              cfrac = cfrac, sigma_p = sigma_p, bmsyk_prior = bmsyk_prior, sampler = "nuts",
              entry = "spStateNuts", prior = prior, prior_table = prior_tab,
              scale = c(catch = s_catch, stats::setNames(s_index, labels)),
              call = cl, init = init, propvar = NULL, tuned = FALSE, tuning = NULL,
              controls = c(niter = 0L, burnin = ctl$burnin, thin = ctl$thin,
                           nchains = ctl$nchains),
              args = args, control = control,
              nuts = if (is.null(nuts)) spstate_nuts else nuts)
  started <- proc.time()[["elapsed"]]
  approx <- spstate_mode(args, init, s_catch)
  chains <- list(draws = vector("list", ctl$nchains), biomass = NULL, process = NULL,
                 states = vector("list", ctl$nchains), seeds = chain_streams(ctl$nchains),
                 stats = vector("list", ctl$nchains), kept = 0, rounds = 0L)
  first <- if (is.na(ctl$niter)) min(1000L, control$max_draws) else ctl$niter
  # The first round runs in two calls, the first of at most 100 draws, so
  # that a chain stuck after its warm-up is found before it runs further
  # (a chain continued from its state repeats one longer run exactly).
  probe <- min(first, 100L)
  chains <- spstate_early(fit, chains, approx, fn)
  chains <- spstate_pool_step(fit, chains, approx)
  chains <- spstate_round(fit, chains, probe, approx)
  chains <- spstate_restart(fit, chains, probe, approx, fn)
  if (first > probe) {
    chains <- spstate_round(fit, chains, first - probe, approx)
    chains$rounds <- 1L
  }
  # A given niter keeps its draws as they come (so that update() repeats
  # one longer run); the run-length rule first looks for a chain apart.
  if (is.na(ctl$niter)) chains <- spstate_apart(fit, chains, first, approx, fn)
  fit <- spstate_extend(fit, chains, approx, control, quiet, fn, started,
                        fixed = !is.na(ctl$niter))
  structure(fit, class = c("quelbrin_spstate", "quelbrin_sp", "quelbrin_fit"))
}

# `collapsed`: sigma_p^2, when estimated, is integrated out of the density
# the sampler moves on and drawn from its full conditional with each kept
# draw (spstate.h). In the centred form the states and sigma_p make a funnel
# (a small sigma_p pins every state to its neighbours); without sigma_p in
# the sampler's space, its bulk ESS per draw rises to that of r and K.
# `bmsyk`: NULL (p fixed) or the shapes of the Beta prior on B_MSY/K under
# which p is sampled (`p` is then its first value).
# `scale_move`: with sigma_p^2 integrated out, a Metropolis move before
# every transition scales all the process deviations at once (spstate.cpp),
# the direction that sets sigma_p^2's draw and that the trajectories move
# slowly.
spstate_args <- function(catch, index, se2, cfrac, p, dep0, sigma_p, prior, centred,
                         collapsed = FALSE, bmsyk = NULL, scale_move = spstate_scale_move,
                         dep0_bend = spstate_dep0_bend) {
  collapsed <- collapsed && centred && is.na(sigma_p)
  list(catch = as.double(catch), index = unname(index), se2 = unname(se2),
       cfrac = as.double(cfrac), p = as.double(p), dep0 = as.double(dep0),
       proc_var = as.double(sigma_p^2), prior = prior, centred = centred,
       collapsed = collapsed, bmsyk = if (!is.null(bmsyk)) as.double(bmsyk),
       scale_move = collapsed && scale_move, dep0_bend = as.double(dep0_bend))
}

# An estimated dep0 moves on the scale v of log dep0 = -log(1 + e^(-a v)) / a
# (log_dep0_of() in spstate.cpp), a the bend: the logit for a = 1; for
# larger a, log dep0 itself up to within about 1/a of 0. The first states
# pin log dep0 to within about sigma_p at any dep0, so that on the logit
# scale (slope 1 - dep0) the posterior is several times wider at a high
# dep0 than at a low one, and the one metric of a chain fits neither end.
# Default fits (20 seeds; bench/spstate-leapfrog.R), against the logit: the
# shared step size from 0.155 to 0.187 on the bundled series, 0.170 to
# 0.188 with two indices, 0.157 to 0.163 on the yellowfin series; bulk
# ESS per 1000 leapfrog steps from 8.1 to 10.4, 10.6 to 12.5 and 9.1 to
# 9.1; no divergent transition in the 60 fits. A bend of 4 to 8 gave about
# the same ESS per step, with a divergent transition in one fit or more.
spstate_dep0_bend <- 3

# The coordinate v of dep0 under the bend a (absent from older fits'
# arguments: the logit).
spstate_dep0_coord <- function(dep0, a = 1) {
  if (is.null(a)) a <- 1
  -log(expm1(-a * log(dep0))) / a
}

# Whether fits make the scale move of the process deviations. It raises the
# bulk ESS per draw of sigma2_p (bench/spstate-move.R, 3 chains x 2000
# draws, 12 seeds: 0.17 to 0.25 on the bundled series, 0.27 to 0.29 with
# two indices, 0.23 to 0.28 on the yellowfin series), where sigma2_p was the
# slowest of the judged parameters, and the smallest bulk ESS over r, K,
# sigma2_p and the final biomass per 1000 leapfrog steps of default fits
# (20 seeds, medians) from 5.9 to 9.1 on the bundled series, 9.9 to 12.2
# with two indices and 9.0 to 11.2 on the yellowfin series with one move
# per transition (about 30 leapfrog steps), and to 10.0, 13.0 and 13.0 with
# the two that the entry makes (spstate.cpp). No default fit of those 60
# had a divergent transition.
spstate_scale_move <- TRUE

# The hyperparameters in the entry's order and internal units, with
# placeholders where dep0 or sigma_p is fixed (the entry then reads none).
spstate_prior_internal <- function(prior, s_catch, s_index, J) {
  get <- function(nm, default) if (nm %in% names(prior)) prior[[nm]] else default
  q <- prior[-match(intersect(c("r_meanlog", "r_varlog", "K_meanlog", "K_varlog",
                                "dep0_shape1", "dep0_shape2", "proc_shape", "proc_scale"),
                              names(prior)), names(prior))]
  q <- matrix(unname(q), 4L)
  q[1L, ] <- q[1L, ] - log(s_index)
  unname(c(prior[["r_meanlog"]], prior[["r_varlog"]], prior[["K_meanlog"]] - log(s_catch),
           prior[["K_varlog"]], get("dep0_shape1", 1), get("dep0_shape2", 1),
           get("proc_shape", 1), get("proc_scale", 1), as.vector(q)))
}

# The log density and gradient of the entry at x (a vector).
spstate_lp <- function(args, x) .Call(C_spStateLp, args, as.double(x))

# The layout of the unconstrained vector.
spstate_layout <- function(args) {
  J <- length(args$index) %/% length(args$catch)
  est_dep0 <- is.na(args$dep0)
  est_proc <- is.na(args$proc_var) && !isTRUE(args$collapsed)
  est_p <- !is.null(args$bmsyk)
  k <- 2L + est_dep0 + est_proc
  list(dep0 = if (est_dep0) 3L, proc = if (est_proc) 3L + est_dep0, obs = k + seq_len(J),
       shape = if (est_p) k + J + 1L,
       z = k + J + est_p + seq_len(length(args$catch) - 1L),
       dim = k + J + est_p + length(args$catch) - 1L)
}

# The centre of the chains' starts. The joint mode over the states and the
# variances is a poor centre for a state-space model: the states can follow
# the index, and the density grows as an observation variance shrinks, so
# the mode lies at the neck of a funnel. So the starts are centred on the
# mode of the model without process error (every z_t = 0, sigma_p^2 at the
# mode of its prior or its fixed value) over log r, log K, dep0's coordinate and
# the observation variances, found by BFGS with the analytic gradient from
# several starts (K at its prior median, a quarter and four times it: the
# posterior of a production model can have a lower plateau where the stock
# has crashed, and one start can end there), with a normal approximation
# there for the spread of the starts and the first metric.
spstate_mode <- function(args, init, s_catch) {
  args$centred <- args$collapsed <- args$scale_move <- FALSE
  lay <- spstate_layout(args)
  pr <- args$prior
  base <- numeric(lay$dim)
  base[1L] <- pr[1L]
  if (!is.null(lay$dep0)) base[lay$dep0] <- spstate_dep0_coord(0.5, args$dep0_bend)
  if (!is.null(lay$proc)) base[lay$proc] <- log(pr[8L] / (pr[7L] + 1))
  base[lay$obs] <- log(0.05)
  if (!is.null(lay$shape)) base[lay$shape] <- log(args$p - 1)
  given <- function(nm) !is.null(init) && !is.na(init[[nm]])
  if (given("r")) base[1L] <- log(init[["r"]])
  if (given("dep0")) base[lay$dep0] <- spstate_dep0_coord(init[["dep0"]], args$dep0_bend)
  if (given("sigma_p")) base[lay$proc] <- 2 * log(init[["sigma_p"]])
  K_starts <- if (given("K")) log(init[["K"]] / s_catch) else pr[3L] + log(c(1, 0.25, 4))
  free <- c(1L, 2L, lay$dep0, lay$obs, lay$shape)
  full <- function(y) replace(base, free, y)
  f <- function(y) {
    v <- spstate_lp(args, full(y))$lp
    if (is.finite(v)) -v else 1e300
  }
  g <- function(y) {
    v <- spstate_lp(args, full(y))
    if (is.finite(v$lp)) -v$grad[free] else rep(0, length(y))
  }
  best <- NULL
  for (k0 in K_starts) {
    y0 <- base[free]
    y0[2L] <- k0
    if (!is.finite(spstate_lp(args, full(y0))$lp)) next
    opt <- tryCatch(stats::optim(y0, f, g, method = "BFGS",
                                 control = list(maxit = 500, reltol = 1e-10)),
                    error = function(e) NULL)
    if (!is.null(opt) && (is.null(best) || opt$value < best$value)) best <- opt
  }
  y <- if (is.null(best)) base[free] else best$par
  hess <- tryCatch(stats::optimHess(y, f, g), error = function(e) NULL)
  cov <- if (!is.null(hess) && all(is.finite(hess)))
    tryCatch(chol2inv(chol((hess + t(hess)) / 2)), error = function(e) NULL)
  ok <- !is.null(cov)
  if (!ok) cov <- diag(0.25, length(free))
  # The first metric: the approximation's variances, the prior variance of
  # log sigma_p^2 (trigamma of its shape), and 1 for the z_t.
  metric <- rep(1, lay$dim)
  metric[free] <- pmin(pmax(diag(cov), 1e-6), 1e6)
  if (!is.null(lay$proc)) metric[lay$proc] <- trigamma(pr[7L])
  # In the centred form the states are log B_t, which move with r, K and
  # dep0 (a larger K takes a smaller share of the stock as catch, and lifts
  # every year's biomass): their first covariance is that of the trajectory
  # without process error, linearised at the centre (J cov J', J by central
  # differences), plus 0.01 for the process deviations, and they share J cov
  # with the parameters. A first metric without that coupling makes the
  # first trajectories of the warm-up run to the largest tree depth.
  h <- 1e-4
  k <- length(free)
  pts <- vapply(c(seq_len(k), -seq_len(k)), function(i) {
    full(replace(y, abs(i), y[abs(i)] + sign(i) * h))
  }, numeric(lay$dim))
  logb <- suppressWarnings(log(.Call(C_spStateDerive, args, pts)$biomass[-1L, , drop = FALSE]))
  jac <- (logb[, seq_len(k), drop = FALSE] - logb[, k + seq_len(k), drop = FALSE]) / (2 * h)
  coupling <- if (all(is.finite(jac))) {
    cross <- jac %*% cov
    list(cross = cross, states = cross %*% t(jac) + diag(0.01, nrow(jac)))
  }
  list(mode = full(y), free = free, cov = cov, chol = t(chol(cov)), metric = metric, ok = ok,
       coupling = coupling,
       how = if (ok) "normal approximation at the mode without process error" else
         "diagonal guess: no usable curvature at the mode")
}

# A fresh chain's state for the NUTS entry: a start drawn around the centre
# of spstate_mode(), its standard deviations doubled, log sigma_p^2 within
# 0.5 of its centre and the z_t from N(0, 0.5^2), drawn again where the
# density is far below the centre's (at most 100 times, then the centre), put in
# the centred form; step size 1, the first metric (dense: with the states'
# coupling to the parameters, see spstate_mode()), and the adaptation's sums
# at zero.
spstate_fresh_state <- function(args, approx, dense = TRUE) {
  plain <- args
  plain$centred <- plain$collapsed <- plain$scale_move <- FALSE
  lay <- spstate_layout(plain)
  x <- approx$mode
  # A start far below the centre's density is drawn again: the posterior can
  # have a plateau where the stock sits at the floor every year (q and the
  # process deviations then follow the index), and a chain started in the
  # valley on its way can settle there and never come back. The bound allows
  # what the dispersion itself costs: about 2 per free coordinate at doubled
  # standard deviations, and 1/8 per z_t.
  bound <- spstate_lp(plain, approx$mode)$lp -
    (3 * length(approx$free) + 0.5 * length(lay$z) + 10)
  for (attempt in 1:100) {
    p <- approx$mode
    p[approx$free] <- p[approx$free] +
      2 * as.vector(approx$chol %*% stats::rnorm(length(approx$free)))
    if (!is.null(lay$proc)) p[lay$proc] <- p[lay$proc] + 0.5 * stats::rnorm(1L)
    p[lay$z] <- 0.5 * stats::rnorm(length(lay$z))
    lp <- spstate_lp(plain, p)$lp
    if (is.finite(lp) && lp > bound) {
      x <- p
      break
    }
  }
  metric <- approx$metric
  if (isTRUE(args$centred)) {
    # The same start in the centred form: the states are its log biomass.
    x[lay$z] <- log(.Call(C_spStateDerive, plain, x)$biomass[-1L, 1L])
    metric[lay$z] <- 0.01
  }
  if (dense) {
    metric <- diag(metric, length(metric))
    if (isTRUE(args$centred) && !is.null(approx$coupling)) {
      metric[lay$z, lay$z] <- approx$coupling$states
      metric[lay$z, approx$free] <- approx$coupling$cross
      metric[approx$free, lay$z] <- t(approx$coupling$cross)
      metric[approx$free, approx$free] <- approx$cov
    }
  }
  if (isTRUE(args$collapsed)) {
    # sigma_p^2 is integrated out: its coordinate leaves the state.
    x <- x[-lay$proc]
    metric <- if (dense) metric[-lay$proc, -lay$proc] else metric[-lay$proc]
  }
  dim <- length(x)
  list(x = x, step = 1, metric = metric, adapt = numeric(8L),
       est_mean = numeric(dim), est_m2 = numeric(if (dense) dim * dim else dim))
}

# One chain's call of the entry, run as a future or in turn.
spstate_chain <- function(state, args, control, approx) {
  start <- NULL
  if (is.null(state)) {
    state <- spstate_fresh_state(args, approx, control[[6L]] == 1)
    start <- state$x
  }
  res <- .Call(C_spStateNuts, args, state, control)
  res$seed <- get(".Random.seed", envir = globalenv())
  res$start <- start
  res
}

spstate_chain_job <- function(state, args, control, approx) {
  run <- get("spstate_chain", envir = asNamespace("Quelbrin"))
  run(state, args, control, approx)
}
environment(spstate_chain_job) <- baseenv()

# The sampler's settings. The states are centred (log B_t), and the metric
# dense: the index pins each year's biomass, so in the centred form each
# state is tied to its neighbours only, while in the non-centred form every
# z_t before an observation moves it, and the trajectories then often run
# into the cliff where a fished-down stock crashes to the floor (on the
# simulated series, 44 to 281 divergent transitions in 6000 against none,
# at about the same ESS per second). The dense metric takes up what is left
# of the correlation of r, K and the states, and a target acceptance of 0.95
# a shorter step where the posterior bends: at 0.9, a few transitions in ten
# thousand diverge on the yellowfin series where a stock of low r comes
# close to the floor of the production step (the log density is steep
# there), at 0.95 none in 24 fits of the three test series, for about 10 %
# more leapfrog steps per draw. A `nuts = nuts_control()` given to fit_sp()
# replaces all three.
spstate_nuts <- c(max_depth = 10, delta = 0.95, dense = 1)

# The warm-up of each chain unless `burnin` is given: the first metric holds
# the mode's covariance and the states' coupling to the parameters, so the
# windows need not start from nothing; on the bundled, two-index and
# yellowfin series the ESS per leapfrog after 600 iterations is that after
# 1000, at about two thirds of the warm-up's cost.
spstate_burnin <- 600L

# One round: every chain keeps `niter` more draws (after the warm-up, for a
# fresh chain), from its own stream, and the draws are appended in the
# user's units: the parameters in `draws`, the biomass of every year in
# `biomass` and the process deviations eta_t in `process`.
spstate_round <- function(fit, chains, niter, approx) {
  ctl <- fit$controls
  control <- spstate_control(fit, niter)
  res <- spstate_run(fit, chains$states, chains$seeds, control, approx)
  join <- function(old, new) if (is.null(old)) new else rbind(old, new)
  for (i in seq_along(res)) {
    u <- spstate_user(fit, res[[i]]$draws)
    res[[i]]["draws"] <- list(NULL)
    chains$draws[[i]] <- join(chains$draws[[i]], u$draws)
    if (is.null(chains$biomass)) chains$biomass <- chains$process <- vector("list", length(res))
    chains$biomass[[i]] <- join(chains$biomass[[i]], u$biomass)
    chains$process[[i]] <- join(chains$process[[i]], u$process)
    chains$stats[[i]] <- join(chains$stats[[i]], res[[i]]$stats)
  }
  if (is.null(chains$warmup_acceptance)) {
    if (is.null(chains$starts)) chains$starts <- do.call(rbind, lapply(res, `[[`, "start"))
    early <- if (is.null(chains$early_accepted)) numeric(length(res)) else chains$early_accepted
    chains$warmup_acceptance <- vapply(seq_along(res), function(i) {
      if (ctl[["burnin"]] > 0) (early[i] + res[[i]]$warmup_accepted) / ctl[["burnin"]] else
        NA_real_
    }, 1)
    chains$early_accepted <- NULL
  }
  chains$states <- lapply(res, `[[`, "state")
  chains$seeds <- lapply(res, `[[`, "seed")
  chains$kept <- chains$kept + niter
  chains$rounds <- chains$rounds + 1L
  chains
}

# The entry's control vector for `niter` more draws, or (with `stop`) for a
# warm-up that stops at iteration `stop` of its schedule.
spstate_control <- function(fit, niter, stop = NULL) {
  ctl <- fit$controls
  c(as.double(niter), as.double(ctl[["burnin"]]), as.double(ctl[["thin"]]),
    fit$nuts[["max_depth"]], fit$nuts[["delta"]], fit$nuts[["dense"]],
    if (!is.null(stop)) as.double(stop))
}

# Every chain's call of the entry from its state (NULL: a fresh chain) and
# stream, inline or one future per chain; the entry's results in order.
spstate_run <- function(fit, states, seeds, control, approx) {
  args <- fit$args
  with_user_stream(if (chains_inline()) {
    lapply(seq_along(states), function(i) {
      assign(".Random.seed", seeds[[i]], envir = globalenv())
      spstate_chain(states[[i]], args, control, approx)
    })
  } else {
    # One future per chain, seeded with the chain's stream, collected as
    # they resolve, as the adaptive family's chains are (see run_round()).
    out <- vector("list", length(states))
    globals <- list(spstate_chain_job = spstate_chain_job, args = args, control = control,
                    approx = approx)
    run_futures(length(states), launch = function(i) {
      future::future(quote(spstate_chain_job(state, args, control, approx)),
                     substitute = FALSE, globals = c(globals, list(state = states[[i]])),
                     packages = "Quelbrin", seed = seeds[[i]],
                     label = sprintf("Quelbrin-chain-%d", i))
    }, settle = function(i, value) {
      if (inherits(value, "condition")) stop(value)
      out[i] <<- list(value$value)
      FALSE
    })
    out
  })
}

# The warm-up iteration at which the chains are first compared: after Stan's
# initial buffer of 75 and the first window's metric, when a chain that has
# gone to the plateau of a crashed stock is already far below the others.
kSpstateEarly <- 150L

# Fresh chains run the first kSpstateEarly iterations of their warm-up, and
# a chain whose log density there lies far below the best chain's (more than
# max(30, 4.5 sqrt(dim)) lower: on the bundled series, over 20 seeds of 3
# chains, chains on their way to the posterior were at most 27 below the
# best there, the two that went on to the plateau 36 and 43) starts again from a fresh
# start of its own stream, and the fit warns. On the plateau the trees run
# to the largest depth, so that a chain found there only after its whole
# warm-up has cost more than the rest of the fit. The others continue from
# their state, as if they had not stopped.
spstate_early <- function(fit, chains, approx, fn) {
  burnin <- fit$controls[["burnin"]]
  n <- length(chains$states)
  if (burnin <= kSpstateEarly) return(chains)
  control <- spstate_control(fit, 0, kSpstateEarly)
  res <- spstate_run(fit, chains$states, chains$seeds, control, approx)
  lp <- vapply(res, function(r) spstate_lp(fit$args, r$state$x)$lp, 1)
  best <- which.max(lp)
  gap <- max(30, 4.5 * sqrt(length(res[[best]]$state$x)))
  stuck <- if (n >= 2L) which(lp < lp[best] - gap) else integer()
  if (length(stuck)) {
    again <- spstate_run(fit, vector("list", length(stuck)),
                         lapply(res[stuck], `[[`, "seed"), control, approx)
    res[stuck] <- again
    warning(sprintf(paste0("%s: chain%s %s had, %d iterations into the warm-up, a log density ",
                           "far below that of chain %d (%s against %.1f), as on the plateau of ",
                           "a stock crashed to the floor, and %s started again from a fresh ",
                           "start"),
                    fn, if (length(stuck) > 1L) "s" else "", paste(stuck, collapse = ", "),
                    kSpstateEarly, best, paste(sprintf("%.1f", lp[stuck]), collapse = ", "),
                    lp[best], if (length(stuck) > 1L) "were" else "was"), call. = FALSE)
    chains$restarted <- stuck
  }
  chains$starts <- do.call(rbind, lapply(res, `[[`, "start"))
  chains$early_accepted <- vapply(res, `[[`, 1, "warmup_accepted")
  chains$states <- lapply(res, `[[`, "state")
  chains$seeds <- lapply(res, `[[`, "seed")
  chains
}

# The chains end their warm-up, and share one step size: the geometric mean
# of theirs. Each chain's dual average is a noisy estimate of the step size
# that gives the target acceptance (over 20 seeds of 3 chains, from 0.09 to
# 0.24 on the three benchmark series), and the rare divergent transitions of
# default fits came from chains at the top of that range, where a stock of
# low r nears the floor of the production step; the trees of a chain at the
# bottom run to one depth more. A chain whose step size is below a fifth of
# the largest keeps its own: it is restarted after the first draws (see
# spstate_restart()). The kept draws of every chain come from one fixed
# kernel, as before.
spstate_pool_step <- function(fit, chains, approx) {
  res <- spstate_run(fit, chains$states, chains$seeds, spstate_control(fit, 0), approx)
  if (is.null(chains$starts)) chains$starts <- do.call(rbind, lapply(res, `[[`, "start"))
  early <- if (is.null(chains$early_accepted)) numeric(length(res)) else chains$early_accepted
  chains$early_accepted <- early + vapply(res, `[[`, 1, "warmup_accepted")
  states <- lapply(res, `[[`, "state")
  step <- vapply(states, `[[`, 1, "step")
  pooled <- step >= max(step) / 5
  shared <- exp(mean(log(step[pooled])))
  for (i in which(pooled)) states[[i]]$step <- shared
  chains$states <- states
  chains$seeds <- lapply(res, `[[`, "seed")
  chains
}

# A chain of the first draws whose log density sits far below the best
# chain's (its median more than max(10, 1.5 IQR of the best) lower; the
# medians of chains on the same posterior differ by a fraction of an IQR
# after 100 draws) has
# settled where no other chain is, typically on the plateau of a stock
# crashed to the floor, with a step size adapted to it: it runs its first
# draws again from a fresh start and warm-up, drawn from its own stream so
# that the fit stays reproducible, and the fit warns. One restart per chain.
# So does a chain whose step size is below a fifth of the largest chain's:
# it ended its warm-up in a narrow corner of the posterior (on the yellowfin
# series, a low starting depletion with a large K), where it adapted a step
# size that makes each of its draws cost ten or twenty times the others'
# (the step sizes of chains on the same posterior differ by a factor of
# three at most).
spstate_restart <- function(fit, chains, niter, approx, fn) {
  if (length(chains$stats) < 2L) return(chains)
  med <- vapply(chains$stats, function(s) stats::median(s[, "lp"]), 1)
  best <- which.max(med)
  gap <- max(10, 1.5 * stats::IQR(chains$stats[[best]][, "lp"]))
  low <- which(med < med[best] - gap)
  step <- vapply(chains$states, `[[`, 1, "step")
  narrow <- setdiff(which(step < max(step) / 5), low)
  stuck <- sort(c(low, narrow))
  if (!length(stuck)) return(chains)
  chains <- spstate_rerun(fit, chains, stuck, niter, approx)
  if (length(low)) {
    warning(sprintf(paste0("%s: chain%s %s settled where the log density is far below that of ",
                           "chain %d (median %s against %.1f), as on the plateau of a stock ",
                           "crashed to the floor, and %s run again from a fresh start"),
                    fn, if (length(low) > 1L) "s" else "", paste(low, collapse = ", "), best,
                    paste(sprintf("%.1f", med[low]), collapse = ", "), med[best],
                    if (length(low) > 1L) "were" else "was"), call. = FALSE)
  }
  if (length(narrow)) {
    widest <- which.max(step)
    warning(sprintf(paste0("%s: chain%s %s adapted a step size far below that of chain %d ",
                           "(%s against %.3g), in a narrow region of the posterior, and %s run ",
                           "again from a fresh start"),
                    fn, if (length(narrow) > 1L) "s" else "", paste(narrow, collapse = ", "),
                    widest, paste(sprintf("%.3g", step[narrow]), collapse = ", "), step[widest],
                    if (length(narrow) > 1L) "were" else "was"), call. = FALSE)
  }
  chains
}

# Chains `ids` run their warm-up and first `niter` draws again from a fresh
# start, drawn from each chain's own stream so that the fit stays
# reproducible; their draws replace the old ones.
spstate_rerun <- function(fit, chains, ids, niter, approx) {
  ctl <- fit$controls
  control <- spstate_control(fit, niter)
  for (i in ids) {
    res <- with_user_stream({
      assign(".Random.seed", chains$seeds[[i]], envir = globalenv())
      spstate_chain(NULL, fit$args, control, approx)
    })
    u <- spstate_user(fit, res$draws)
    chains$draws[[i]] <- u$draws
    chains$biomass[[i]] <- u$biomass
    chains$process[[i]] <- u$process
    chains$stats[[i]] <- res$stats
    chains$states[[i]] <- res$state
    chains$seeds[[i]] <- res$seed
    chains$starts[i, ] <- res$start
    chains$warmup_acceptance[i] <- if (ctl[["burnin"]] > 0) res$warmup_accepted /
      ctl[["burnin"]] else NA_real_
  }
  chains$restarted <- sort(unique(c(chains$restarted, ids)))
  chains
}

# After the first round, a chain whose draws of some judged quantity do not
# overlap any other chain's (its central 98 % lies wholly below or above
# theirs) and whose log density sits below all of theirs (median) has
# settled in a region of its own that it does not leave: typically the
# thin region of a near-empty start and a small K, from which the process
# error lets the states climb (in the calibration run, a chain there for
# all of its 10000 draws had dep0 below 0.07, the others above 0.34, at a
# median log density 6 lower), so that R-hat could never pass. It runs its
# warm-up and first round again from a fresh start, and the fit warns; the
# others continue. Chains of one posterior overlap after 1000 draws, and a
# region of real weight is not left behind: there the log density is not
# below the others'.
spstate_apart <- function(fit, chains, niter, approx, fn) {
  n <- length(chains$draws)
  if (n < 2L) return(chains)
  judged <- spstate_judged(chains)
  q <- lapply(judged, function(d) apply(d, 2L, stats::quantile, c(0.01, 0.99), names = FALSE))
  med <- vapply(chains$stats, function(s) stats::median(s[, "lp"]), 1)
  what <- character(n)
  for (i in seq_len(n)) {
    others <- setdiff(seq_len(n), i)
    lo <- do.call(pmin, lapply(q[others], function(x) x[1L, ]))
    hi <- do.call(pmax, lapply(q[others], function(x) x[2L, ]))
    off <- q[[i]][2L, ] < lo | q[[i]][1L, ] > hi
    if (any(off) && med[i] < min(med[others])) what[i] <- colnames(judged[[i]])[which(off)[1L]]
  }
  apart <- which(nzchar(what))
  if (!length(apart)) return(chains)
  best <- which.max(med)
  warning(sprintf(paste0("%s: chain%s %s sat apart from the others after %d draws (the central ",
                         "98 %% of %s overlapping none of theirs) at a lower log density ",
                         "(median %s against %.1f for chain %d), and %s run again from a fresh ",
                         "start"),
                  fn, if (length(apart) > 1L) "s" else "", paste(apart, collapse = ", "),
                  chains$kept, paste(unique(what[apart]), collapse = ", "),
                  paste(sprintf("%.1f", med[apart]), collapse = ", "), med[best], best,
                  if (length(apart) > 1L) "were" else "was"), call. = FALSE)
  spstate_rerun(fit, chains, apart, niter, approx)
}

# The entry's draw columns (r, K, dep0, sigma_p^2, sigma2_j, q_j, eta, B) in
# the user's columns and units.
spstate_user <- function(fit, d) {
  n <- fit$n
  labels <- colnames(fit$index)
  J <- length(labels)
  s <- fit$scale
  K <- d[, 2L] * s[["catch"]]
  cols <- list(r = d[, 1L], K = K)
  if (is.na(fit$dep0)) cols$dep0 <- d[, 3L]
  if (is.na(fit$sigma_p)) cols$sigma2_p <- d[, 4L]
  for (j in seq_len(J)) {
    cols[[spstate_index_names("sigma2", labels)[j]]] <- d[, 4L + j]
  }
  for (j in seq_len(J)) {
    cols[[spstate_index_names("q", labels)[j]]] <- d[, 4L + J + j] * s[[1L + j]]
  }
  if (!is.null(fit$bmsyk_prior)) cols$p <- d[, 4L + 2L * J + 2L * n - 1L + 1L]
  draws <- do.call(cbind, cols)
  year <- format(fit$data$year, trim = TRUE)
  process <- d[, 4L + 2L * J + seq_len(n - 1L), drop = FALSE]
  dimnames(process) <- list(NULL, year[-1L])
  biomass <- d[, 3L + 2L * J + n + seq_len(n), drop = FALSE] * K
  dimnames(biomass) <- list(NULL, year)
  list(draws = draws, biomass = biomass, process = process)
}

# The draws the verdict judges: the parameters and the final biomass.
spstate_judged <- function(chains) {
  Map(function(d, b) {
    last <- b[, ncol(b), drop = FALSE]
    colnames(last) <- paste0("B[", colnames(b)[ncol(b)], "]")
    cbind(d, last)
  }, chains$draws, chains$biomass)
}

# The budget of work of a chain, in leapfrog steps (gradient evaluations)
# of its kept draws per draw of `max_draws`: 5 million with the default
# budget of 100000 draws. A budget of draws alone does not bound the work:
# a draw costs from a few leapfrog steps to 2^max_depth, and on the
# posterior of a stock crashed to the floor the trees run deep, so that
# 100000 draws per chain took up to five minutes in the calibration run
# (bench/spstate-calibration.R). With this budget the longest fit of 400
# there took 20 s; the fits of stocks that did not crash that converged
# used at most 2.8 million steps per chain (the median fit 0.13 million).
# Counting steps, not seconds, keeps a seeded fit the same on every
# machine.
kSpstateLeapfrogPerDraw <- 50

# Leapfrog steps of each chain's kept draws.
spstate_leapfrog <- function(chains) {
  vapply(chains$stats, function(s) sum(s[, "n_leapfrog"]), 1)
}

# The warning of a run stopped by the budget of leapfrog steps.
warn_leapfrog_budget <- function(fn, tab, control, kept, budget) {
  warning(sprintf(paste0(
    "%s: the chains have not converged within the budget of %s leapfrog steps per chain ",
    "(%d per draw of `max_draws`; %d draws kept per chain): %s; wanted R-hat < %s and bulk ",
    "and tail ESS >= %s. Continue the chains with update(fit), raise the budget with ",
    "control = adapt_control(max_draws = ), or check the priors and the model ",
    "(plot(fit, type = \"trace\"))"),
    fn, count_text(budget), kSpstateLeapfrogPerDraw, kept, failing_text(tab, control),
    format(control$rhat), format(control$ess)), call. = FALSE)
}

# Rounds until the verdict's targets or the budget (as for the adaptive
# family; `fixed` runs none beyond the given draws), then the fit's fields.
# Besides the draws, the budget bounds each chain's leapfrog steps since
# the call began (`spent` of them before it): a round is cut to what the
# budget still holds at the costliest chain's steps per draw so far, and
# the run stops, and warns, when that is less than the smallest round (a
# quarter of the draws so far).
spstate_extend <- function(fit, chains, approx, control, quiet, fn, started, fixed = FALSE,
                           spent = 0) {
  budget <- kSpstateLeapfrogPerDraw * control$max_draws
  repeat {
    judged <- spstate_judged(chains)
    tab <- verdict_table(judged, control, lazy = !fixed)
    if (!quiet) {
      full <- if (attr(tab, "partial")) verdict_table(judged, control) else tab
      cat(sprintf("spStateNuts: round %d, %d draws per chain: largest R-hat %.3f, smallest ESS %.0f\n",
                  chains$rounds, chains$kept, max(full$rhat, na.rm = TRUE),
                  min(full$ess_bulk, full$ess_tail, na.rm = TRUE)))
    }
    if (fixed || meets(tab, control)) break
    elapsed <- proc.time()[["elapsed"]] - started
    if (elapsed >= control$max_seconds || chains$kept >= control$max_draws) {
      if (attr(tab, "partial")) tab <- verdict_table(judged, control)
      warn_budget(fn, tab, control, chains$kept, elapsed >= control$max_seconds)
      break
    }
    steps <- spstate_leapfrog(chains)
    room <- floor((budget - max(steps - spent)) / max(steps / chains$kept, 1))
    more <- min(next_round(chains$kept, tab, control), control$max_draws - chains$kept)
    if (room < min(more, ceiling(chains$kept / 4))) {
      if (attr(tab, "partial")) tab <- verdict_table(judged, control)
      warn_leapfrog_budget(fn, tab, control, chains$kept, budget)
      break
    }
    more <- min(more, room)
    chains <- spstate_round(fit, chains, more, approx)
  }
  if (attr(tab, "partial")) tab <- verdict_table(judged, control)
  fit$draws <- chains$draws
  fit$biomass <- chains$biomass
  fit$process <- chains$process
  fit$controls[["niter"]] <- as.integer(chains$kept)
  thin <- fit$controls[["thin"]]
  fit$acceptance <- stats::setNames(vapply(chains$stats, function(s) mean(s[, "accept_stat"]), 1),
                                    paste0("chain", seq_along(chains$stats)))
  divergent <- vapply(chains$stats, function(s) sum(s[, "divergent"]), 1)
  fit$adaptive <- list(states = chains$states, seeds = chains$seeds, stats = chains$stats,
                   starts = chains$starts, warmup_acceptance = chains$warmup_acceptance,
                   divergent = divergent, approx = approx, rounds = chains$rounds,
                   restarted = chains$restarted)
  fit$convergence <- convergence(judged, control, fit$controls, tab)
  if (sum(divergent) > 0) {
    warning(sprintf(paste0("%s: %d of the %d kept transitions diverged (the step size is too ",
                           "large for some region of the posterior, whose draws may then be ",
                           "missing); check the priors, or fix sigma_p or dep0"),
                    fn, as.integer(sum(divergent)), as.integer(chains$kept * length(divergent))),
            call. = FALSE)
  }
  fit
}

#' @export
update.quelbrin_spstate <- function(object, niter = NULL, ..., control = NULL, quiet = TRUE) {
  fn <- "update"
  changes <- match.call(expand.dots = FALSE)$...
  if (length(changes)) return(NextMethod())
  control <- if (is.null(control)) object$control else check_adapt_control(control, fn)
  if (!is.null(niter)) niter <- check_count(niter, fn, "niter", 1L)
  quiet <- check_flag(quiet, fn, "quiet")
  started <- proc.time()[["elapsed"]]
  nut <- object$adaptive
  chains <- list(draws = object$draws, biomass = object$biomass, process = object$process,
                 states = nut$states, seeds = nut$seeds, stats = nut$stats,
                 kept = object$controls[["niter"]], rounds = nut$rounds, starts = nut$starts,
                 warmup_acceptance = nut$warmup_acceptance, restarted = nut$restarted)
  object[c("draws", "biomass", "process")] <- list(NULL)
  spent <- spstate_leapfrog(chains)
  if (!is.null(niter)) chains <- spstate_round(object, chains, niter, nut$approx)
  object$control <- control
  spstate_extend(object, chains, nut$approx, control, quiet, fn, started,
                 fixed = !is.null(niter), spent = spent)
}

# fit_sp(process = TRUE): the checks of the arguments the two production
# models share, then fit_spstate().
fit_sp_process <- function(catch, index, index_se, year, data, env, no_year, p, dep0, cfrac,
                           sigma_p, prior, init, propvar, niter, burnin, thin, nchains,
                           sampler, control, quiet, nuts, fn, cl, bmsyk_prior = NULL) {
  if (!is.null(sampler) && !identical(sampler, "nuts")) {
    abort_arg(fn, "sampler", "must be \"nuts\" (or left out) with `process = TRUE`: the ",
              "state-space model has a parameter per year, which only the No-U-Turn ",
              "sampler moves well, not ", format_value(sampler))
  }
  if (!is.null(propvar)) {
    warning(fn, ": `propvar` serves only the exact and classic samplers; ignored",
            call. = FALSE)
  }
  n <- length(catch)
  if (is.null(burnin)) burnin <- spstate_burnin
  index_se <- data_arg(index_se, data, env, fn, "index_se")
  year <- check_catch_years(if (no_year) NULL else data_arg(year, data, env, fn, "year"), n, fn)
  check_series_scale(catch, fn, "catch")
  p <- check_number(p, fn, "p", 1, what = "the production exponent")
  cfrac <- check_number(cfrac, fn, "cfrac", 0, 1, TRUE, TRUE, what = "a fraction of the catch")
  settings <- if (!is.null(nuts)) {
    c(max_depth = nuts$max_depth, delta = nuts$delta, dense = as.numeric(nuts$metric == "dense"))
  }
  bmsyk_prior <- check_bmsyk_prior(bmsyk_prior, fn)
  fit_spstate(catch, index, index_se, year, p, dep0, cfrac, sigma_p, prior, init, niter,
              burnin, thin, nchains, control, quiet, fn, cl, settings,
              if (!is.null(bmsyk_prior)) unname(as.double(bmsyk_prior)))
}
