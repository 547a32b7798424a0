# The generalised surplus-production model of relative biomass B_t (biomass
# over the carrying capacity K):
#
#   B_0 = dep0,  B_{t+1} = B_t + r B_t (1 - B_t^(p-1)) - C_t / K
#   log I_t = log q + log A_t + e_t,  A_t = B_t - cfrac C_t / K,  e_t ~ N(0, sigma2)
#
# with B floored at 0.01 and A at 0.01. Priors: normal on log q, lognormal on
# r and K, gamma on 1/sigma2, and, when dep0 is estimated (adaptive sampler
# only), a beta on dep0. The entries read the prior vector as (q_meanlog,
# q_varlog, r_meanlog, r_varlog, K_meanlog, K_varlog, prec_shape,
# prec_scale[, dep0_shape1, dep0_shape2]); the classic and exact entries
# read the start as (q, r, K, sigma2) and draw q, r, K, sigma2, then the
# biomass K B_t of each year; the adaptive entry draws q, r, K, sigma2, dep0,
# then the biomass. log q has a normal full conditional given (r, K).
#
# Units: K = s_C K', q = s_I q', biomass = s_C biomass'; r, sigma2, dep0 and
# relative biomass are scale-free.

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
  # deviations). dep0, when estimated: flat on (0, 1).
  prior = function(data) c(
    q_meanlog = log(stats::median(data$index, na.rm = TRUE)), q_varlog = 4,
    r_meanlog = sp_r_meanlog(if (is.null(data$p)) 2 else data$p), r_varlog = 1,
    K_meanlog = log(10 * mean(data$catch)), K_varlog = 2, default_precision,
    if (is.na(data$dep0)) c(dep0_shape1 = 1, dep0_shape2 = 1)),
  prior_rules = c(lognormal_rules("q"), lognormal_rules("r"), lognormal_rules("K"),
                  precision_rules(), beta_rules("dep0")),
  check_prior = function(prior, fn) invisible(prior),

  init = function(data, prior) {
    dep0 <- sp_dep0_start(data$dep0, prior)
    start <- sp_grid_start(data$catch, data$index, prior, data$p, dep0, data$cfrac)
    c(r = start[["r"]], K = start[["K"]], sigma2 = max(start[["sigma2"]], 0.05),
      if (is.na(data$dep0)) c(dep0 = dep0))
  },
  # The starts a fit takes: dep0 only where it is estimated.
  init_names = function(data) c("r", "K", "sigma2", if (is.na(data$dep0)) "dep0"),
  init_rules = list(r = rule(0), K = rule(0), sigma2 = rule(0), dep0 = rule(0, 1)),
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
    prior = unname(prior_int), cfrac = data$cfrac, p = data$p, dep0 = data$dep0,
    keep_biomass = sp_keep_biomass()),
  prior_internal = function(prior, s) {
    prior[["q_meanlog"]] <- prior[["q_meanlog"]] - log(s[["index"]])
    prior[["K_meanlog"]] <- prior[["K_meanlog"]] - log(s[["catch"]])
    prior
  },
  # init[1], the start of q, is overwritten by the first Gibbs draw.
  init_internal = function(init, s) {
    c(1, init[["r"]], init[["K"]] / s[["catch"]], init[["sigma2"]],
      if ("dep0" %in% names(init)) init[["dep0"]])
  },
  init_user = function(x, s) {
    c(r = x[[2]], K = x[[3]] * s[["catch"]], sigma2 = x[[4]],
      if (length(x) > 4L) c(dep0 = x[[5]]))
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
    k <- if (sampler %in% c("adaptive", "nuts")) 5L else 4L
    keep <- if (estimated) 1:5 else 1:4
    extra <- if (isFALSE(args$keep_biomass)) {
      # Only K on the entry's scale, which with r and dep0 gives back the
      # biomass bit for bit.
      list(name = "K_internal", first = 3L, last = 3L, scale = 1)
    } else {
      list(name = "biomass", first = k + 1L, scale = s[["catch"]])
    }
    # width: the columns the entry writes for each draw, which bound the
    # memory of the run (the classic and exact entries always write the
    # biomass of every year).
    biomass_written <- sampler != "adaptive" || !isFALSE(args$keep_biomass)
    list(draws = column_map(keep, c(s[["index"]], 1, s[["catch"]], 1, 1)[keep],
                            c("q", "r", "K", "sigma2", "dep0")[keep]),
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
    if (is.na(args$dep0)) {
      return(list(names = c("r", "K", "dep0"), lower = c(0, 0, 0), upper = c(Inf, Inf, 1)))
    }
    list(names = c("r", "K"), lower = c(0, 0), upper = c(Inf, Inf))
  },
  adapt_start = function(init_int, args) {
    x <- init_int[2:3]
    if (is.na(args$dep0)) x <- c(x, inside(init_int[5], 0, 1))
    list(x = x, sigma2 = init_int[4])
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
  # density with its gradient on (log r, log K[, logit dep0], log sigma2).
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
  # and a random walk of 1000 iterations (the other models' default) covers
  # only a piece of it. In the calibration run (bench/sp-calibration.R),
  # with a warm-up of 1000 the mixture did little better than a single t;
  # with 40000 (about 0.05 s of a fit) the share of the fits of non-crashed
  # stocks that converge went from 87 % to 99 % with dep0 = 1, and from
  # 71 % to 97 % with dep0 estimated.
  adaptive_warmup = 40000,

  nuts_start = function(init_int, args) {
    start <- declare_sp()$adapt_start(init_int, args)
    est <- is.na(args$dep0)
    c(log_r = log(start$x[[1L]]), log_K = log(start$x[[2L]]),
      if (est) c(logit_dep0 = stats::qlogis(start$x[[3L]])), log_sigma2 = log(start$sigma2))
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
            fit$n, fit$m, if (missing) sprintf(" (%d missing)", missing) else "", format(fit$p),
            if (is.na(fit$dep0)) "estimated" else format(fit$dep0), format(fit$cfrac))
  }
)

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
  prior <- unname(prior[1:8])
  # The index years with a value; a missing year has no residual.
  present <- !is.na(index)
  observed <- seq.int(length(catch) - length(index) + 1L, length.out = length(index))[present]
  log_index <- log(index[present])
  best <- c(r = r_grid[1L], K = K_grid[1L], sigma2 = 0.05, lp = -Inf)
  for (r in r_grid) {
    for (K in K_grid) {
      avail <- .Call(C_r_funcrk, 1, r, K, p, dep0, 1, prior, catch, cfrac, index)$available
      resid <- log_index - log(avail[observed])
      log_q <- mean(resid)
      sigma2 <- max(mean((resid - log_q)^2), 1e-6)
      lp <- .Call(C_r_funcrk, exp(log_q), r, K, p, dep0, sigma2, prior, catch, cfrac,
                  index)$logpost
      if (is.finite(lp) && lp > best[["lp"]]) best <- c(r = r, K = K, sigma2 = sigma2, lp = lp)
    }
  }
  best
}
