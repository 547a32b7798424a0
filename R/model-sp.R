# The generalised surplus-production model of relative biomass B_t (biomass
# over the carrying capacity K):
#
#   B_0 = dep0,  B_{t+1} = B_t + r B_t (1 - B_t^(p-1)) - C_t / K
#   log I_t = log q + log A_t + e_t,  A_t = B_t - cfrac C_t / K,  e_t ~ N(0, sigma2)
#
# with B floored at 0.01 and A at 0.01. Priors: normal on log q, lognormal on
# r and K, gamma on 1/sigma2, and, when dep0 is estimated (adaptive sampler
# only), a beta on dep0, and, when p is sampled (adaptive and NUTS samplers),
# a beta truncated to (1/e, 1) on B_MSY/K (R/shape.R). The entries read the
# prior vector as (q_meanlog, q_varlog, r_meanlog, r_varlog, K_meanlog,
# K_varlog, prec_shape, prec_scale[, dep0_shape1, dep0_shape2][,
# bmsyk_shape1, bmsyk_shape2]), and p = NA asks them to sample p; the
# classic and exact entries
# read the start as (q, r, K, sigma2) and draw q, r, K, sigma2, then the
# biomass K B_t of each year; the adaptive entry draws q, r, K, sigma2, dep0
# (and p when sampled), then the biomass unless told not to keep it; the
# NUTS entry the same parameters without the biomass. log q has a normal
# full conditional given (r, K).
#
# Units: K = s_C K', q = s_I q', biomass = s_C biomass'; r, sigma2, dep0 and
# relative biomass are scale-free.

#' The surplus-production model without process error
#'
#' `fit_sp()` fits a generalised surplus-production model of relative biomass
#' to a catch series and an abundance index.
#'
#' Relative biomass \eqn{B_t} (biomass over the carrying capacity \eqn{K})
#' starts at \eqn{B_0 = } `dep0` and follows
#' \deqn{B_{t+1} = B_t + r B_t (1 - B_t^{p-1}) - C_t / K,}
#' replaced by 0.01 where it would fall to zero or below. The index of year
#' \eqn{t} measures the available biomass \eqn{A_t = B_t - c\,C_t/K}
#' (`cfrac` \eqn{= c}, floored at 0.01), with
#' \eqn{\log I_t = \log q + \log A_t + e_t}, \eqn{e_t \sim N(0, \sigma^2)}.
#' So the catchability \eqn{q} is the index at the carrying capacity: the
#' expected index of an unfished stock (\eqn{A_t = 1}), in index units per
#' unit of relative biomass, not per tonne. \eqn{K} is in the units of the
#' catch. `dep0` is fixed at the value given, or estimated with
#' `dep0 = NULL`.
#' The index covers the last `length(index)` years of the catch series.
#' The adaptive sampler (the default) moves \eqn{(r, K)}, and \eqn{B_0}
#' when `dep0 = NULL`, jointly on the log (logit for \eqn{B_0}) scale, with
#' \eqn{\log q} integrated out of that step and drawn right after it, and
#' \eqn{\sigma^2} drawn from its full conditional; see [fit_sr()] for the
#' family, its dispersed starts, its parallel chains and its run length.
#' Here its chains start near the modes that a multi-start search finds,
#' and besides the adapted random walk they propose from two fixed
#' independence proposals: a mixture of t distributions pooled from the
#' warm-ups of all the chains (the eight that each chain's warm-up fits
#' along its path, which follow the curved \eqn{(r, K)} ridge of a series
#' whose index says little, one at each mode found, and a wide one for
#' the tails), so that every chain proposes every part of the posterior
#' that any chain's warm-up found, and, in one iteration in twenty, a
#' widened t at each mode found, which brings back a chain that has reached
#' the plateau of a stock that starts at the floor of the biomass (low
#' \eqn{B_0}) and lets it move between modes. With \eqn{B_0} estimated the
#' posterior is often a funnel, a ridge in \eqn{(\log r, \log K)} far
#' narrower at high \eqn{r} than at low \eqn{r}, where \eqn{B_0} spreads
#' out; so the mixture is used even where the warm-up accepted only a few
#' per cent of its proposals (any random walk is slower there), and each kept
#' random-walk step draws its length from 0.1, 0.3, 1 and 3 times the adapted
#' one, short steps for the neck and long ones for the fan. All of these are
#' fixed before the kept draws, so the chains stay exact. Since the mixture is fitted to the
#' second half of the warm-up, the adaptive sampler's warm-up is 40,000
#' iterations here unless `burnin` is given. The
#' exact and classic samplers draw \eqn{\log q} from its normal full
#' conditional, propose \eqn{(r, K)} jointly by a random walk on the natural
#' scale and draw \eqn{\sigma^2} from its full conditional. The draws hold
#' `q`, `r`, `K`, `sigma2` (and `dep0` when estimated) and, separately, the
#' biomass \eqn{K B_t} of every year.
#'
#' @section Default priors:
#' `q_meanlog = log(median(index))`, `q_varlog = 4` (normal on \eqn{\log q});
#' `r_meanlog = log(0.3) + log(p / (2 (p - 1)))`, `r_varlog = 1` (lognormal on
#' \eqn{r}; for the Schaefer form, \eqn{p = 2}, centred on 0.3 with 95 %
#' between about 0.04 and 2.1). The mean follows \eqn{p} so that the prior on
#' the harvest rate at MSY, \eqn{F_{MSY} = r (p - 1)/p}, is the same at every
#' \eqn{p}: lognormal around 0.15 with a log variance of 1. (With the mean of
#' the Schaefer form at every \eqn{p}, a fit with \eqn{p} near 1 puts its
#' prior on \eqn{F_{MSY}} near 0, and its MSY far too low.) `K_meanlog = log(10 * mean(catch))`, `K_varlog = 2`
#' (lognormal on \eqn{K}, around the carrying capacity whose MSY would be a
#' little below the mean catch for \eqn{r} near 0.3); and `prec_shape = 0.01`,
#' `prec_scale = 100` for the gamma prior on \eqn{1/\sigma^2}, as in
#' [fit_sr()]. With `dep0 = NULL`, `dep0_shape1 = 1` and `dep0_shape2 = 1`: a
#' flat beta prior on \eqn{B_0} in (0, 1).
#'
#' @section Hyperparameters:
#' In the order the compiled entries read them (the last two only where
#' `dep0` is estimated):
#' `r prior_table_doc("sp")`
#'
#' @family surplus-production models
#' @name model_sp
NULL

declare_sp <- function() list(
  name = "sp",
  kind = "sp",
  order = 1,
  title = "generalised surplus-production model",
  derived = character(),
  beta_support = list(),

  # r: lognormal around 0.3, 95 % between about 0.04 and 2.1, the range of
  # fished stocks from long-lived to fast-growing, for the Schaefer form; at
  # another p its mean moves so that F_MSY = r (p - 1) / p keeps the prior it
  # has at p = 2 (sp_r_meanlog()); without a p, the Schaefer form's. K: around the carrying
  # capacity whose MSY (rK/4 for the Schaefer form) would be a little below
  # the mean catch for r near 0.3, within a factor of about 16 (two standard
  # deviations). dep0, when estimated: flat on (0, 1). With p sampled,
  # r_meanlog is the Schaefer form's, and each draw's p moves it (R/shape.R);
  # B_MSY/K has the Beta of `bmsyk_prior`.
  prior = function(data) c(
    q_meanlog = log(stats::median(data$index, na.rm = TRUE)), q_varlog = 4,
    r_meanlog = sp_r_meanlog(if (is.null(data$p) || sp_samples_shape(data)) 2 else data$p),
    r_varlog = 1,
    K_meanlog = log(10 * mean(data$catch)), K_varlog = 2, default_precision,
    if (is.na(data$dep0)) c(dep0_shape1 = 1, dep0_shape2 = 1),
    if (sp_samples_shape(data)) c(bmsyk_shape1 = data$bmsyk_prior[[1L]],
                                  bmsyk_shape2 = data$bmsyk_prior[[2L]])),
  # The beta prior of dep0 is read only where dep0 is estimated, that of
  # B_MSY/K only where p is sampled (R/shape.R).
  prior_table = prior_table(prior_rows("q", "lognormal"), prior_rows("r", "lognormal"),
                            prior_rows("K", "lognormal"), precision_rows(),
                            prior_rows("dep0", "beta"), prior_rows("bmsyk", "beta")),
  check_prior = function(prior, fn) invisible(prior),

  init = function(data, prior) {
    dep0 <- sp_dep0_start(data$dep0, prior)
    start <- sp_grid_start(data$catch, data$index, prior, data$p, dep0, data$cfrac)
    c(r = start[["r"]], K = start[["K"]], sigma2 = max(start[["sigma2"]], 0.05),
      if (is.na(data$dep0)) c(dep0 = dep0),
      if (sp_samples_shape(data)) c(bmsyk = sp_bmsyk(data$p)))
  },
  # The starts a fit takes: dep0 only where it is estimated, B_MSY/K (that
  # of the argument p) only where p is sampled.
  init_names = function(data) c("r", "K", "sigma2", if (is.na(data$dep0)) "dep0",
                                if (sp_samples_shape(data)) "bmsyk"),
  init_rules = list(r = rule(0), K = rule(0), sigma2 = rule(0), dep0 = rule(0, 1),
                    bmsyk = rule(sp_bmsyk_lower, 1, what = "B_MSY/K, above 1/e")),
  check_init = function(init, prior, fn) invisible(init),

  # A closed season has zero catch, so the catch is scaled by the median of
  # the years with a catch; the index by the median of the years surveyed.
  # keep_biomass = FALSE: the entries' biomass columns are not kept, since
  # r, K and dep0 determine them (see sp_biomass()); fits made before that
  # have no such element and keep them.
  scale = function(data) c(catch = stats::median(data$catch[data$catch > 0]),
                           index = stats::median(data$index, na.rm = TRUE)),
  args = function(data, prior_int, s) list(
    catch = data$catch / s[["catch"]], index = data$index / s[["index"]],
    prior = unname(prior_int), cfrac = data$cfrac,
    p = if (sp_samples_shape(data)) NA_real_ else data$p, dep0 = data$dep0,
    keep_biomass = sp_keep_biomass()),
  prior_internal = function(prior, s) {
    prior[["q_meanlog"]] <- prior[["q_meanlog"]] - log(s[["index"]])
    prior[["K_meanlog"]] <- prior[["K_meanlog"]] - log(s[["catch"]])
    prior
  },
  # init[1], the start of q, is overwritten by the first Gibbs draw. The
  # start of B_MSY/K, where p is sampled, comes last and keeps its name.
  init_internal = function(init, s) {
    c(1, init[["r"]], init[["K"]] / s[["catch"]], init[["sigma2"]],
      if ("dep0" %in% names(init)) init[["dep0"]],
      if ("bmsyk" %in% names(init)) c(bmsyk = init[["bmsyk"]]))
  },
  init_user = function(x, s) {
    shape <- "bmsyk" %in% names(x)
    c(r = x[[2]], K = x[[3]] * s[["catch"]], sigma2 = x[[4]],
      if (length(x) - shape > 4L) c(dep0 = x[[5]]), if (shape) c(bmsyk = x[["bmsyk"]]))
  },

  propvar_names = c("r", "K"),
  propvar_scale = function(s) c(r = 1, K = s[["catch"]]^2),
  propvar_guess = function(init_int) c((0.1 * init_int[2])^2, (0.1 * init_int[3])^2),
  metropolis_cols = c(2L, 3L),
  last_state = function(d) {
    x <- d[nrow(d), ]
    c(1, x[2], x[3], max(x[4], 0.05))
  },
  columns = function(s, sampler, args) {
    estimated <- is.na(args$dep0)
    shape <- is.na(args$p)
    k <- if (sampler %in% c("adaptive", "nuts")) 5L + shape else 4L
    keep <- c(if (estimated) 1:5 else 1:4, if (shape) 6L)
    extra <- if (isFALSE(args$keep_biomass) || sampler == "nuts") {
      # Only K on the entry's scale, which with r and dep0 gives back the
      # biomass bit for bit.
      list(name = "K_internal", first = 3L, last = 3L, scale = 1)
    } else {
      list(name = "biomass", first = k + 1L, scale = s[["catch"]])
    }
    # width: the columns the entry writes for each draw, which bound the
    # memory of the run (the classic and exact entries always write the
    # biomass of every year, the NUTS entry never).
    biomass_written <- sampler %in% c("exact", "classic") ||
      (sampler == "adaptive" && !isFALSE(args$keep_biomass))
    list(draws = column_map(keep, c(s[["index"]], 1, s[["catch"]], 1, 1, 1)[keep],
                            c("q", "r", "K", "sigma2", "dep0", "p")[keep]),
         extra = extra, width = k + if (biomass_written) length(args$catch) else 0L)
  },

  # The classic and exact entries take the same arguments; each is called
  # by its registered symbol, in the R layer's variant that returns the
  # acceptance rates as a value and prints the console lines only on `echo`.
  run = function(sampler, args, init, propvar, ctl, echo = FALSE) {
    if (sampler == "exact") {
      .Call(C_spBayesExact_stats, args$catch, args$index, init, args$prior, args$cfrac, args$p,
            args$dep0, ctl$niter, ctl$burnin, ctl$thin, ctl$nchains, propvar, echo)
    } else {
      .Call(C_spBayes_stats, args$catch, args$index, init, args$prior, args$cfrac, args$p,
            args$dep0, ctl$niter, ctl$burnin, ctl$thin, ctl$nchains, propvar, echo)
    }
  },
  entry_name = entry_namer("sp", c("exact", "classic", "adaptive", "nuts")),

  block = function(args) {
    est <- is.na(args$dep0)
    shape <- is.na(args$p)
    # With p sampled, the first component is rs = r 2 (p - 1) / p, the r of
    # the Schaefer form with the same F_MSY (see the adaptive entry).
    list(names = c(if (shape) "rs" else "r", "K", if (est) "dep0", if (shape) "bmsyk"),
         lower = c(0, 0, if (est) 0, if (shape) sp_bmsyk_lower),
         upper = c(Inf, Inf, if (est) 1, if (shape) 1))
  },
  adapt_start = function(init_int, args) {
    x <- unname(init_int[2:3])
    if (is.na(args$dep0)) x <- c(x, inside(init_int[[5]], 0, 1))
    if (is.na(args$p)) {
      phi <- inside(init_int[["bmsyk"]], sp_bmsyk_lower, 1)
      p <- sp_shape(phi)
      x <- c(x[[1L]] * 2 * (p - 1) / p, x[-1L], phi)
    }
    list(x = x, sigma2 = unname(init_int[4]))
  },
  adapt = function(args, state, control) {
    # The entry reads c(niter, warmup, thin, seconds, keep); keep = 0 leaves
    # out the biomass columns.
    if (isFALSE(args$keep_biomass)) {
      control <- c(control[1:3], if (length(control) > 3L) control[4] else Inf, 0)
    }
    .Call(C_spAdapt, args$catch, args$index, args$prior, args$p, args$dep0, args$cfrac,
          state, control)
  },
  adapt_lp = function(args, theta, sigma2) {
    .Call(C_spAdaptLp, args$catch, args$index, args$prior, args$p, args$dep0, args$cfrac,
          theta, sigma2)
  },

  # The No-U-Turn family: one chain per call from its state, and the log
  # density with its gradient on (log r, log K[, logit dep0][, u],
  # log sigma2), u = log((B_MSY/K - 1/e) / (1 - B_MSY/K)) where p is sampled,
  # and then log rs = log(r 2 (p - 1) / p) in place of log r.
  nuts = function(args, state, control) {
    .Call(C_spNuts, args$catch, args$index, args$prior, args$p, args$dep0, args$cfrac,
          state, control)
  },
  # The start on the unconstrained scale: the adaptive start's block, then
  # log sigma2.
  # The first round of a default adaptive fit: long enough for the check
  # of stuck chains that follows it (restart_stuck()) to see a chain that
  # has wandered onto the plateau of a crashed stock, where its frozen
  # proposal is poor, while a restart can still count as warm-up.
  first_draws = 10000,
  # The warm-up of a default adaptive fit. Its second half is what the
  # independence proposal, a mixture of t's along the (r, K) ridge, is fitted
  # to; the ridge of a series whose index says little is long and curved,
  # and a random walk of 1000 iterations (most other models' default) covers
  # only a piece of it. In the calibration run (bench/sp-calibration.R),
  # with a warm-up of 1000 the mixture did little better than a single t;
  # with 40000 (about 0.05 s of a fit) the share of the fits of non-crashed
  # stocks that converge went from 87 % to 99 % with dep0 = 1, and from
  # 71 % to 97 % with dep0 estimated.
  adaptive_warmup = 40000,
  # The chains' kept draws share one mixture pooled from their warm-ups
  # (pool_mixtures()).
  pooled_mixture = TRUE,

  nuts_start = function(init_int, args) {
    start <- model_core("sp")$adapt_start(init_int, args)
    est <- is.na(args$dep0)
    x <- start$x
    c(stats::setNames(log(x[[1L]]), if (is.na(args$p)) "log_rs" else "log_r"),
      log_K = log(x[[2L]]),
      if (est) c(logit_dep0 = stats::qlogis(x[[3L]])),
      if (is.na(args$p)) c(u_bmsyk = log((x[[length(x)]] - sp_bmsyk_lower) / (1 - x[[length(x)]]))),
      log_sigma2 = log(start$sigma2))
  },
  nuts_lp = function(args, theta) {
    .Call(C_spNutsLp, args$catch, args$index, args$prior, args$p, args$dep0, args$cfrac,
          theta)
  },
  # Starts of the mode search besides the model's own: (log r, log K) at the
  # prior quantiles 0.2 and 0.8 of each, then at the median of one.
  nuts_starts = function(args, k) {
    if (k < 1L) return(list())
    prior <- args$prior
    q <- c(0.2, 0.8, 0.5)
    pairs <- list(c(1, 1), c(2, 2), c(1, 2), c(2, 1), c(3, 1), c(3, 2), c(1, 3), c(2, 3))
    lapply(pairs[(seq_len(k) - 1L) %% length(pairs) + 1L], function(ij) {
      c(stats::qnorm(q[ij[1L]], prior[3], sqrt(prior[4])),
        stats::qnorm(q[ij[2L]], prior[5], sqrt(prior[6])))
    })
  },

  example_data = "sim_production",
  describe = function(fit) {
    missing <- sum(is.na(fit$data$index[seq.int(fit$n - fit$m + 1L, fit$n)]))
    sprintf("%d years of catch, index for the last %d%s; p = %s, dep0 = %s, cfrac = %s",
            fit$n, fit$m, if (missing) sprintf(" (%d missing)", missing) else "",
            if (is.na(fit$p)) sprintf("estimated (B_MSY/K ~ Beta(%s, %s) on (1/e, 1))",
                                      format(fit$prior[["bmsyk_shape1"]]),
                                      format(fit$prior[["bmsyk_shape2"]])) else format(fit$p),
            if (is.na(fit$dep0)) "estimated" else format(fit$dep0), format(fit$cfrac))
  }
)

# Whether a fit's p is sampled: a Beta prior on B_MSY/K was given.
sp_samples_shape <- function(data) !is.null(data$bmsyk_prior)

# Whether a new fit keeps the entries' biomass columns: no, since
# sp_biomass() recomputes them exactly. A function of its own so that a
# test can make a fit that keeps them and compare every output.
sp_keep_biomass <- function() FALSE

# The start of dep0: its given value, or the mean of its beta prior.
sp_dep0_start <- function(dep0, prior) {
  if (!is.na(dep0)) return(dep0)
  prior[["dep0_shape1"]] / (prior[["dep0_shape1"]] + prior[["dep0_shape2"]])
}

# A start for (r, K) near the posterior mode. The posterior of a production
# model can have a plateau where the stock has crashed to the 0.01 floor
# (every available biomass equal, q absorbing the index level), separated
# from the ridge of the real fit by a valley of much lower density; a chain
# started on the wrong side stays there. So the start is the best point of a
# 30 x 30 grid over the central 95 % of the priors of r and K, each scored by
# the compiled log posterior (funcrk) at the q and sigma2 that maximise the
# likelihood given (r, K).
sp_grid_start <- function(catch, index, prior, p, dep0, cfrac, size = 30L) {
  z <- stats::qnorm(0.975)
  grid_of <- function(mean, var) exp(seq(mean - z * sqrt(var), mean + z * sqrt(var),
                                         length.out = size))
  r_grid <- grid_of(prior[["r_meanlog"]], prior[["r_varlog"]])
  K_grid <- grid_of(prior[["K_meanlog"]], prior[["K_varlog"]])
  # The 900 points are scored in compiled code (spGridStart), with R's
  # arithmetic, at about a hundredth of the cost of a loop here.
  best <- .Call(C_spGridStart, as.double(catch), as.double(index), unname(prior[1:8]),
                as.double(p), as.double(dep0), as.double(cfrac), r_grid, K_grid)
  c(r = best[1L], K = best[2L], sigma2 = best[3L], lp = best[4L])
}
