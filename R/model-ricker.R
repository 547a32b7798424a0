# The Ricker stock-recruitment curve:
#
#   R = alpha S exp(-beta S)
#
# with alpha > 0 the recruits per unit of stock at low stock and beta the
# density dependence (the curve peaks at S = 1 / beta). Priors: normal on
# log(alpha), uniform on beta in [beta_min, beta_max], gamma on 1/sigma2. The
# entries read the prior vector as (alpha_meanlog, alpha_varlog, beta_min,
# beta_max, prec_shape, prec_scale) and the start as (alpha, beta, sigma2);
# their draws are alpha, beta, sigma2. log(alpha) has a normal full
# conditional given beta and sigma2.
#
# Units: alpha = alpha' s_R / s_S (log alpha shifts), beta = beta' / s_S.

#' The Ricker stock-recruitment curve
#'
#' `fit_sr(model = "ricker")` fits \eqn{f(S) = \alpha S e^{-\beta S}};
#' \eqn{\log\alpha} is drawn from its normal full conditional,
#' \eqn{\beta > 0} by a random-walk step. Draws: `alpha`, `beta`, `sigma2`.
#'
#' @section Default priors:
#' `alpha_meanlog = median(log(rec / ssb))`, `alpha_varlog = 4` (normal on
#' \eqn{\log\alpha}); `beta_min = 0`, `beta_max = 10 / median(ssb)`
#' (uniform on \eqn{\beta}; the upper bound lets the curve fall by
#' \eqn{e^{-10}} at the median stock); the gamma prior of [fit_sr()] on
#' \eqn{1/\sigma^2}.
#'
#' @section Hyperparameters:
#' In the order the compiled entries read them:
#' `r prior_table_doc("ricker")`
#'
#' @section Default starts:
#' Names for `init`: `beta = 0.5 / median(ssb)` (the middle of the prior's
#' bounds where that lies outside them), and `sigma2` as in [fit_sr()].
#'
#' @family stock-recruitment models
#' @name model_ricker
NULL

declare_ricker <- function() list(
  name = "ricker",
  kind = "sr",
  constants = character(),
  order = 2,
  title = "Ricker stock-recruitment curve",
  label = "Ricker",
  derived = character(),
  beta_support = list(),

  # log(alpha) is centred on the median log recruits per stock, the level of
  # the curve at low stock; beta's upper bound lets the curve fall by e^-10
  # at the median stock, well past any curve the data could support.
  # (The median comes from compiled code, the double median() gives.)
  prior = function(data) c(
    alpha_meanlog = .Call(C_series_median, log(data$rec / data$ssb)), alpha_varlog = 4,
    beta_min = 0, beta_max = 10 / series_median(data, "ssb"), default_precision),
  # beta is uniform on [beta_min, beta_max], with beta_min >= 0: the curve
  # must not rise without bound.
  prior_table = prior_table(
    prior_rows("alpha", "lognormal"),
    prior_rows("beta", "uniform", rules = list(
      rule(0, lower_closed = TRUE, what = "the lower bound of the uniform prior"),
      rule(0, what = "the upper bound of the uniform prior"))),
    precision_rows()),
  check_prior = function(prior, fn) {
    if (!(prior[["beta_min"]] < prior[["beta_max"]])) ricker_refuse_bounds(prior, fn)
    invisible(prior)
  },

  init = function(data, prior) {
    beta <- 0.5 / series_median(data, "ssb")
    if (beta < prior[["beta_min"]] || beta > prior[["beta_max"]]) {
      beta <- 0.5 * (prior[["beta_min"]] + prior[["beta_max"]])
    }
    c(beta = beta, sigma2 = start_sigma2(log(data$rec / data$ssb)))
  },
  init_rules = list(beta = rule(0), sigma2 = rule(0)),
  check_init = function(init, prior, fn) {
    if (init[["beta"]] < prior[["beta_min"]] || init[["beta"]] > prior[["beta_max"]]) {
      ricker_refuse_start(init, prior, fn)
    }
    invisible(init)
  },

  scale = sr_scale,
  args = sr_args,
  prior_internal = function(prior, s) {
    prior[["alpha_meanlog"]] <- prior[["alpha_meanlog"]] + log(s[["ssb"]]) - log(s[["rec"]])
    prior[c("beta_min", "beta_max")] <- prior[c("beta_min", "beta_max")] * s[["ssb"]]
    prior
  },
  # The entries start beta at init[2] + U(0, 0.5); centring that step on the
  # requested start means passing the start minus 0.25.
  init_internal = function(init, s) c(1, init[["beta"]] * s[["ssb"]] - 0.25, init[["sigma2"]]),
  init_user = function(x, s) c(beta = (x[[2]] + 0.25) / s[["ssb"]], sigma2 = x[[3]]),

  propvar_names = "beta",
  propvar_scale = function(s) c(beta = 1 / s[["ssb"]]^2),
  propvar_guess = function(init_int) (0.2 * (init_int[2] + 0.25))^2,
  metropolis_cols = 2L,
  last_state = function(d) {
    x <- d[nrow(d), ]
    c(1, x[2] - 0.25, max(x[3], 0.05))
  },
  columns = function(s, sampler, args) list(
    draws = column_map(1:3, c(s[["rec"]] / s[["ssb"]], 1 / s[["ssb"]], 1),
                       c("alpha", "beta", "sigma2"))),

  # The classic and exact entries take the same arguments; each is called
  # by its registered symbol, in the R layer's variant that returns the
  # acceptance rates as a value and prints the console lines only on `echo`.
  run = function(sampler, args, init, propvar, ctl, echo = FALSE) {
    if (sampler == "exact") {
      .Call(C_rickerBayesExact_stats, args$rec, args$ssb, args$prior, init, ctl$niter, ctl$burnin,
            ctl$thin, ctl$nchains, propvar, echo)
    } else {
      .Call(C_rickerBayes_stats, args$rec, args$ssb, args$prior, init, ctl$niter, ctl$burnin,
            ctl$thin, ctl$nchains, propvar, echo)
    }
  },
  entry_name = entry_namer("ricker"),

  # beta moves on the logit scale between its uniform prior's bounds.
  block = function(args) list(names = "beta", lower = args$prior[3], upper = args$prior[4]),
  adapt_start = function(init_int, args) {
    list(x = inside(init_int[2] + 0.25, args$prior[3], args$prior[4]), sigma2 = init_int[3])
  },
  adapt = function(args, state, control) {
    .Call(C_rickerAdapt, args$rec, args$ssb, args$prior, state, control)
  },
  adapt_lp = function(args, theta, sigma2) {
    .Call(C_rickerAdaptLp, args$rec, args$ssb, args$prior, theta, sigma2)
  },
  adapt_mode = function(args, par) {
    .Call(C_rickerAdaptMode, args$rec, args$ssb, args$prior, par)
  },
  # The kept independence proposal from a trial acceptance of 0.2 up (0.95
  # of the iterations from 0.45): the t fits the marginal of beta well
  # (trial acceptance 0.55 to 0.8 on the published series), and a chain
  # whose trial came out middling mixed better with it than with the
  # random walk (default fits on the sardine series, 20 seeds: median and
  # smallest bulk ESS 2744 and 1949, against 2554 and 1680 from 0.35).
  # The chains are lean, as the Beverton-Holt's (polar proposals; the
  # Jacobian from two logarithms of beta).
  chain_extras = list(weight_from = 0.2, lean = 1),
  # The warm-up of a default adaptive fit: over 40 seeds of default fits on
  # the tiger-prawn, Pacific-sardine and sim_ricker series, 700 iterations
  # kept the ESS per draw of 1000 (median bulk ESS 3339, 2639 and 4111,
  # against 3380, 2593 and 4129), every fit converged in one round, and the
  # smallest tail ESS was 1502 (1000: 1670).
  adaptive_warmup = 700,

  # risr returns the log curve directly, for every draw (rows) and stock
  # value (columns) in one call of its vectorised R path.
  log_curve = function(draws, S) {
    nd <- nrow(draws)
    ns <- length(S)
    matrix(.Call(C_r_risr, rep(as.double(S), each = nd), rep(as.double(draws[, "alpha"]), ns),
                 rep(as.double(draws[, "beta"]), ns)), nd, ns)
  },
  linear_entries = list(
    name = "rickerArxAdapt",
    adapt = function(args, state, control) {
      .Call(C_rickerArxAdapt, args$rec, args$ssb, args$prior, args$extra, state, control)
    },
    lp = function(args, theta, sigma2) {
      .Call(C_rickerArxAdaptLp, args$rec, args$ssb, args$prior, args$extra, theta, sigma2)
    },
    mode = function(args, par) {
      .Call(C_rickerArxAdaptMode, args$rec, args$ssb, args$prior, args$extra, par)
    }),
  example_data = "sim_ricker",
  refpoints = function(draws, lift, spr) {
    ricker_refpoints(draws[, "alpha"] * lift, draws[, "beta"], spr)
  },
  describe = describe_sr
)

# The errors of the checks across the Ricker's hyperparameters and starts,
# apart from the declaration, so that a fit loads their messages only when
# it fails.
ricker_refuse_bounds <- function(prior, fn) {
  abort_arg(fn, "prior[\"beta_max\"]", "must exceed `prior[\"beta_min\"]` (",
            format(prior[["beta_min"]]), "), not ", format(prior[["beta_max"]]))
}

ricker_refuse_start <- function(init, prior, fn) {
  abort_arg(fn, "init[\"beta\"]", "must lie inside the prior's [beta_min, beta_max] = [",
            format(prior[["beta_min"]]), ", ", format(prior[["beta_max"]]), "], not ",
            format(init[["beta"]]))
}
