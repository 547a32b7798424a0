# What each model adds to the common fitting code: its default priors and
# starting values on the user's scale, the checks of their domains, the map
# to the internal (rescaled) arguments of its .Call entry, and the map of the
# draws back to the user's units.
#
# Why rescale. The entries perturb the starting values by noise of a fixed
# absolute size (sd 1 for the Beverton-Holt S0, 0.01 elsewhere, a U(0, 0.5)
# step for the Ricker beta). On series measured in thousands or in
# thousandths such a start is far from the posterior; the Ricker beta of a
# herring stock is near 1e-6, so a start near 0.25 never returns in a
# realistic run. The fit therefore divides stock and recruitment (catch and
# index) by their medians and transforms priors and draws exactly:
#
#   stock S = s_S S',  recruitment R = s_R R'
#   Beverton-Holt:  S0 = s_S S0', a = s_R a', b = s_S b', spr0' = spr0 s_R / s_S
#   Ricker:         alpha = alpha' s_R / s_S (log alpha shifts), beta = beta' / s_S
#   segreg, qhstk:  alpha = alpha' s_R / s_S, beta = s_S beta'
#   production:     K = s_C K', q = s_I q', biomass = s_C biomass'; r, h,
#                   sigma2 and relative biomass are scale-free
#
# A lognormal prior on a scaled parameter keeps its sdlog and shifts its
# meanlog by the log of the scale; a uniform prior scales its bounds.

sr_model_names <- c("bevholt", "ricker", "segreg", "qhstk")

sr_titles <- c(
  bevholt = "Beverton-Holt stock-recruitment curve (steepness form)",
  ricker = "Ricker stock-recruitment curve",
  segreg = "segmented-regression (hockey-stick) stock-recruitment curve",
  qhstk = "quadratic hockey-stick stock-recruitment curve"
)

# The .Call entry of a model and sampler, as a registered symbol object: the
# R layer's variant of the public entry, which returns the acceptance rate of
# each chain as the attribute "acceptance" and prints the public entry's
# console lines only when its last argument, `echo`, is TRUE.
sampler_entry <- function(model, sampler) {
  switch(paste(model, sampler),
    "bevholt exact" = C_bevholtBayesExact_stats,
    "bevholt classic" = C_bevholtBayes_stats,
    "ricker exact" = C_rickerBayesExact_stats,
    "ricker classic" = C_rickerBayes_stats,
    "segreg exact" = C_segregBayesExact_stats,
    "segreg classic" = C_segregBayes_stats,
    "qhstk exact" = C_qhstkBayesExact_stats,
    "qhstk classic" = C_qhstkBayes_stats,
    "sp exact" = C_spBayesExact_stats,
    "sp classic" = C_spBayes_stats
  )
}

sampler_entry_name <- function(model, sampler) {
  base <- c(bevholt = "bevholtBayes", ricker = "rickerBayes", segreg = "segregBayes",
            qhstk = "qhstkBayes", sp = "spBayes")[[model]]
  if (sampler == "exact") paste0(base, "Exact") else base
}

# Domain rules of the prior hyperparameters, shared by name across models.
prior_rules <- function(names) {
  all <- list(
    S0_meanlog = rule(what = "the mean of log S0"),
    S0_varlog = rule(0, what = "the variance of log S0"),
    h_shape1 = rule(0, what = "a beta shape"),
    h_shape2 = rule(0, what = "a beta shape"),
    alpha_meanlog = rule(what = "the mean of log alpha"),
    alpha_varlog = rule(0, what = "the variance of log alpha"),
    beta_meanlog = rule(what = "the mean of log beta"),
    beta_varlog = rule(0, what = "the variance of log beta"),
    beta_min = rule(0, lower_closed = TRUE, what = "the lower bound of the uniform prior"),
    beta_max = rule(0, what = "the upper bound of the uniform prior"),
    q_meanlog = rule(what = "the mean of log q"),
    q_varlog = rule(0, what = "the variance of log q"),
    r_meanlog = rule(what = "the mean of log r"),
    r_varlog = rule(0, what = "the variance of log r"),
    K_meanlog = rule(what = "the mean of log K"),
    K_varlog = rule(0, what = "the variance of log K"),
    prec_shape = rule(0, what = "the shape of the gamma prior on 1/sigma2"),
    prec_scale = rule(0, what = "the scale of the gamma prior on 1/sigma2")
  )
  all[names]
}

# The gamma prior on the precision 1/sigma2 that every default uses: shape
# 0.01 and scale 100 (rate 0.01), which is nearly flat on log(sigma) for
# sigma above about 0.1 and proper, so that it stays valid without data.
default_precision <- c(prec_shape = 0.01, prec_scale = 100)

# A start for sigma2 that is safely inside its support: the entries perturb
# it by N(0, 0.01^2), and two of them do not test the start.
start_sigma2 <- function(x) max(stats::var(x), 0.05)

# What the fitting code needs to know of one stock-recruitment model: its
# default priors and starts, the domains of the starts, the names of the
# proposed parameters, and the exact maps between the data's units and the
# median-scaled units the sampler runs in.
sr_model_def <- function(model) {
  switch(model,
    bevholt = list(
      prior = function(rec, ssb, spr0) c(
        S0_meanlog = log(spr0 * stats::median(rec)), S0_varlog = 4,
        h_shape1 = 1, h_shape2 = 1, default_precision),
      init = function(rec, ssb, spr0, prior) c(
        S0 = exp(prior[["S0_meanlog"]]), h = 0.7, sigma2 = start_sigma2(log(rec))),
      init_rules = list(S0 = rule(0), h = rule(0.2, 1), sigma2 = rule(0)),
      propvar_names = c("S0", "h"),
      prior_internal = function(prior, s) {
        prior[["S0_meanlog"]] <- prior[["S0_meanlog"]] - log(s[["ssb"]])
        prior
      },
      init_internal = function(init, s) c(init[["S0"]] / s[["ssb"]], init[["h"]], init[["sigma2"]]),
      init_user = function(x, s) c(S0 = x[[1]] * s[["ssb"]], h = x[[2]], sigma2 = x[[3]]),
      propvar_scale = function(s) c(S0 = s[["ssb"]]^2, h = 1),
      # A first proposal sd: a tenth of the starting S0, 0.05 for h.
      propvar_guess = function(init_int) c((0.1 * init_int[1])^2, 0.05^2),
      metropolis_cols = c(1L, 2L),
      # Internal draw columns S0, h, a, b, sigma2.
      last_state = function(d) {
        x <- d[nrow(d), ]
        c(x[1], min(max(x[2], 0.21), 0.99), max(x[5], 0.05))
      },
      draws_user = function(d, s) {
        out <- cbind(d[, 1] * s[["ssb"]], d[, 2], d[, 3] * s[["rec"]], d[, 4] * s[["ssb"]], d[, 5])
        colnames(out) <- c("S0", "h", "a", "b", "sigma2")
        out
      }
    ),
    ricker = list(
      prior = function(rec, ssb, spr0) c(
        alpha_meanlog = stats::median(log(rec / ssb)), alpha_varlog = 4,
        beta_min = 0, beta_max = 10 / stats::median(ssb), default_precision),
      init = function(rec, ssb, spr0, prior) {
        beta <- 0.5 / stats::median(ssb)
        if (beta < prior[["beta_min"]] || beta > prior[["beta_max"]]) {
          beta <- 0.5 * (prior[["beta_min"]] + prior[["beta_max"]])
        }
        c(beta = beta, sigma2 = start_sigma2(log(rec / ssb)))
      },
      init_rules = list(beta = rule(0), sigma2 = rule(0)),
      propvar_names = "beta",
      prior_internal = function(prior, s) {
        prior[["alpha_meanlog"]] <- prior[["alpha_meanlog"]] + log(s[["ssb"]]) - log(s[["rec"]])
        prior[c("beta_min", "beta_max")] <- prior[c("beta_min", "beta_max")] * s[["ssb"]]
        prior
      },
      # The entry starts beta at init[2] + U(0, 0.5); centring that step on the
      # requested start means passing the start minus 0.25.
      init_internal = function(init, s) c(1, init[["beta"]] * s[["ssb"]] - 0.25, init[["sigma2"]]),
      init_user = function(x, s) c(beta = (x[[2]] + 0.25) / s[["ssb"]], sigma2 = x[[3]]),
      propvar_scale = function(s) c(beta = 1 / s[["ssb"]]^2),
      propvar_guess = function(init_int) (0.2 * (init_int[2] + 0.25))^2,
      metropolis_cols = 2L,
      # Internal draw columns alpha, beta, sigma2.
      last_state = function(d) {
        x <- d[nrow(d), ]
        c(1, x[2] - 0.25, max(x[3], 0.05))
      },
      draws_user = function(d, s) {
        out <- cbind(d[, 1] * s[["rec"]] / s[["ssb"]], d[, 2] / s[["ssb"]], d[, 3])
        colnames(out) <- c("alpha", "beta", "sigma2")
        out
      }
    ),
    segreg = list(
      prior = function(rec, ssb, spr0) c(
        alpha_meanlog = stats::median(log(rec / ssb)), alpha_varlog = 4,
        beta_meanlog = log(stats::median(ssb)), beta_varlog = 1, default_precision),
      init = function(rec, ssb, spr0, prior) c(
        beta = exp(prior[["beta_meanlog"]]), sigma2 = start_sigma2(log(rec / ssb))),
      init_rules = list(beta = rule(0), sigma2 = rule(0)),
      propvar_names = "beta",
      prior_internal = function(prior, s) {
        prior[["alpha_meanlog"]] <- prior[["alpha_meanlog"]] + log(s[["ssb"]]) - log(s[["rec"]])
        prior[["beta_meanlog"]] <- prior[["beta_meanlog"]] - log(s[["ssb"]])
        prior
      },
      init_internal = function(init, s) c(0, init[["beta"]] / s[["ssb"]], init[["sigma2"]]),
      init_user = function(x, s) c(beta = x[[2]] * s[["ssb"]], sigma2 = x[[3]]),
      propvar_scale = function(s) c(beta = s[["ssb"]]^2),
      propvar_guess = function(init_int) (0.1 * init_int[2])^2,
      metropolis_cols = 2L,
      last_state = function(d) {
        x <- d[nrow(d), ]
        c(0, x[2], max(x[3], 0.05))
      },
      draws_user = function(d, s) {
        out <- cbind(d[, 1] * s[["rec"]] / s[["ssb"]], d[, 2] * s[["ssb"]], d[, 3])
        colnames(out) <- c("alpha", "beta", "sigma2")
        out
      }
    ),
    qhstk = list(
      prior = function(rec, ssb, spr0) c(
        alpha_meanlog = stats::median(log(rec / ssb)), alpha_varlog = 4,
        h_shape1 = 1, h_shape2 = 1,
        beta_meanlog = log(stats::median(ssb)), beta_varlog = 1, default_precision),
      init = function(rec, ssb, spr0, prior) c(
        beta = exp(prior[["beta_meanlog"]]), h = 0.5, sigma2 = start_sigma2(log(rec / ssb))),
      init_rules = list(beta = rule(0), h = rule(0, 1, TRUE, TRUE), sigma2 = rule(0)),
      propvar_names = c("beta", "h"),
      prior_internal = function(prior, s) {
        prior[["alpha_meanlog"]] <- prior[["alpha_meanlog"]] + log(s[["ssb"]]) - log(s[["rec"]])
        prior[["beta_meanlog"]] <- prior[["beta_meanlog"]] - log(s[["ssb"]])
        prior
      },
      init_internal = function(init, s) {
        c(0, init[["beta"]] / s[["ssb"]], init[["h"]], init[["sigma2"]])
      },
      init_user = function(x, s) c(beta = x[[2]] * s[["ssb"]], h = x[[3]], sigma2 = x[[4]]),
      propvar_scale = function(s) c(beta = s[["ssb"]]^2, h = 1),
      propvar_guess = function(init_int) c((0.1 * init_int[2])^2, 0.1^2),
      # Internal draw columns alpha, h, beta, sigma2; proposals in (beta, h).
      metropolis_cols = c(3L, 2L),
      # The entry does not test its start, and a start noise of sd 0.01 on an
      # h at the edge of [0, 1] would leave it outside; keep it inside.
      last_state = function(d) {
        x <- d[nrow(d), ]
        c(0, x[3], min(max(x[2], 0.03), 0.97), max(x[4], 0.05))
      },
      draws_user = function(d, s) {
        out <- cbind(d[, 1] * s[["rec"]] / s[["ssb"]], d[, 3] * s[["ssb"]], d[, 2], d[, 4])
        colnames(out) <- c("alpha", "beta", "h", "sigma2")
        out
      }
    )
  )
}

# Runs the stock-recruitment entry once on internal arguments; `echo` prints
# its console lines.
sr_call <- function(entry, args, init, propvar, ctl, echo = FALSE) {
  if (identical(args$model, "bevholt")) {
    return(.Call(entry, args$rec, args$ssb, args$prior, init, ctl$niter, ctl$burnin,
                 ctl$thin, ctl$nchains, propvar, args$spr0, echo))
  }
  .Call(entry, args$rec, args$ssb, args$prior, init, ctl$niter, ctl$burnin,
        ctl$thin, ctl$nchains, propvar, echo)
}

# The surplus-production model: default priors and starts on the user's
# scale, and the internal maps (catch scaled by s_C, index by s_I).
sp_model_def <- function() {
  list(
    prior = function(catch, index) c(
      q_meanlog = log(stats::median(index)), q_varlog = 4,
      r_meanlog = log(0.3), r_varlog = 1,
      K_meanlog = log(10 * mean(catch)), K_varlog = 2, default_precision),
    init = function(catch, index, prior, p, dep0, cfrac) {
      start <- sp_grid_start(catch, index, prior, p, dep0, cfrac)
      c(r = start[["r"]], K = start[["K"]], sigma2 = max(start[["sigma2"]], 0.05))
    },
    init_rules = list(r = rule(0), K = rule(0), sigma2 = rule(0)),
    propvar_names = c("r", "K"),
    prior_internal = function(prior, s) {
      prior[["q_meanlog"]] <- prior[["q_meanlog"]] - log(s[["index"]])
      prior[["K_meanlog"]] <- prior[["K_meanlog"]] - log(s[["catch"]])
      prior
    },
    # init[1], the start of q, is overwritten by the first Gibbs draw.
    init_internal = function(init, s) c(1, init[["r"]], init[["K"]] / s[["catch"]], init[["sigma2"]]),
    init_user = function(x, s) c(r = x[[2]], K = x[[3]] * s[["catch"]], sigma2 = x[[4]]),
    propvar_scale = function(s) c(r = 1, K = s[["catch"]]^2),
    propvar_guess = function(init_int) c((0.1 * init_int[2])^2, (0.1 * init_int[3])^2),
    metropolis_cols = c(2L, 3L),
    # Internal draw columns q, r, K, sigma2, then the biomass of each year.
    last_state = function(d) {
      x <- d[nrow(d), ]
      c(1, x[2], x[3], max(x[4], 0.05))
    },
    draws_user = function(d, s) {
      out <- cbind(d[, 1] * s[["index"]], d[, 2], d[, 3] * s[["catch"]], d[, 4])
      colnames(out) <- c("q", "r", "K", "sigma2")
      out
    },
    biomass_user = function(d, s) d[, -(1:4), drop = FALSE] * s[["catch"]]
  )
}

sp_call <- function(entry, args, init, propvar, ctl, echo = FALSE) {
  .Call(entry, args$catch, args$index, init, args$prior, args$cfrac, args$p, args$dep0,
        ctl$niter, ctl$burnin, ctl$thin, ctl$nchains, propvar, echo)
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
  prior <- unname(prior)
  observed <- seq.int(length(catch) - length(index) + 1L, length.out = length(index))
  best <- c(r = r_grid[1L], K = K_grid[1L], sigma2 = 0.05, lp = -Inf)
  for (r in r_grid) {
    for (K in K_grid) {
      avail <- .Call(C_r_funcrk, 1, r, K, p, dep0, 1, prior, catch, cfrac, index)$available
      resid <- log(index) - log(avail[observed])
      log_q <- mean(resid)
      sigma2 <- max(mean((resid - log_q)^2), 1e-6)
      lp <- .Call(C_r_funcrk, exp(log_q), r, K, p, dep0, sigma2, prior, catch, cfrac,
                  index)$logpost
      if (is.finite(lp) && lp > best[["lp"]]) best <- c(r = r, K = K, sigma2 = sigma2, lp = lp)
    }
  }
  best
}
