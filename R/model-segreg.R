# The segmented-regression (hockey-stick) stock-recruitment curve:
#
#   R = alpha min(S, beta)
#
# with the slope alpha > 0 at low stock and the breakpoint beta > 0 above
# which recruitment is flat. Priors: normal on log(alpha), lognormal on beta,
# gamma on 1/sigma2. The entries read the prior vector as (alpha_meanlog,
# alpha_varlog, beta_meanlog, beta_varlog, prec_shape, prec_scale) and the
# start as (alpha, beta, sigma2); their draws are alpha, beta, sigma2.
# log(alpha) has a normal full conditional given beta and sigma2.
#
# Units: alpha = alpha' s_R / s_S, beta = s_S beta'.

#' The segmented-regression (hockey-stick) stock-recruitment curve
#'
#' `fit_sr(model = "segreg")` fits \eqn{f(S) = \alpha \min(S, \beta)}, with
#' the slope \eqn{\alpha} and the breakpoint \eqn{\beta}. Draws: `alpha`,
#' `beta`, `sigma2`.
#'
#' @section Default priors:
#' `alpha_meanlog = median(log(rec / ssb))`, `alpha_varlog = 4` as for the
#' Ricker; `beta_meanlog = log(median(ssb))`, `beta_varlog = 1` (lognormal
#' on the breakpoint, a factor of about 7 either way at 95 %: a break beyond
#' the largest stock makes the curve a line through the origin, which the
#' data cannot tell from another such break, so there the prior sets the
#' tail); the gamma prior of [fit_sr()] on \eqn{1/\sigma^2}.
#'
#' @section Hyperparameters:
#' In the order the compiled entries read them:
#' `r prior_table_doc("segreg")`
#'
#' @section Default starts:
#' Names for `init`: `beta = median(ssb)`, and `sigma2` as in [fit_sr()].
#'
#' @family stock-recruitment models
#' @name model_segreg
NULL

declare_segreg <- function() list(
  name = "segreg",
  kind = "sr",
  constants = character(),
  order = 3,
  title = "segmented-regression (hockey-stick) stock-recruitment curve",
  label = "segmented-regression",
  derived = character(),
  beta_support = list(),

  # The breakpoint is centred on the median stock, with a factor of e (one
  # standard deviation on the log scale) either way: a break far outside the
  # observed stocks is a line through the origin or a constant, which the
  # data tell apart without the prior's help.
  # (The median comes from compiled code, the double median() gives.)
  prior = function(data) c(
    alpha_meanlog = .Call(C_series_median, log(data$rec / data$ssb)), alpha_varlog = 4,
    beta_meanlog = log(series_median(data, "ssb")), beta_varlog = 1, default_precision),
  prior_table = prior_table(prior_rows("alpha", "lognormal"), prior_rows("beta", "lognormal"),
                            precision_rows()),
  check_prior = function(prior, fn) invisible(prior),

  init = function(data, prior) c(
    beta = exp(prior[["beta_meanlog"]]), sigma2 = start_sigma2(log(data$rec / data$ssb))),
  init_rules = list(beta = rule(0), sigma2 = rule(0)),
  check_init = function(init, prior, fn) invisible(init),

  scale = sr_scale,
  args = sr_args,
  prior_internal = function(prior, s) {
    prior[["alpha_meanlog"]] <- prior[["alpha_meanlog"]] + log(s[["ssb"]]) - log(s[["rec"]])
    prior[["beta_meanlog"]] <- prior[["beta_meanlog"]] - log(s[["ssb"]])
    prior
  },
  init_internal = function(init, s) c(0, init[["beta"]] / s[["ssb"]], init[["sigma2"]]),
  init_user = function(x, s) c(beta = x[[2]] * s[["ssb"]], sigma2 = x[[3]]),

  propvar_names = "beta",
  propvar_scale = function(s) c(beta = s[["ssb"]]^2),
  propvar_guess = function(init_int) (0.1 * init_int[2])^2,
  metropolis_cols = 2L,
  last_state = function(d) {
    x <- d[nrow(d), ]
    c(0, x[2], max(x[3], 0.05))
  },
  columns = function(s, sampler, args) list(
    draws = column_map(1:3, c(s[["rec"]] / s[["ssb"]], s[["ssb"]], 1),
                       c("alpha", "beta", "sigma2"))),

  # The classic and exact entries take the same arguments; each is called
  # by its registered symbol, in the R layer's variant that returns the
  # acceptance rates as a value and prints the console lines only on `echo`.
  run = function(sampler, args, init, propvar, ctl, echo = FALSE) {
    if (sampler == "exact") {
      .Call(C_segregBayesExact_stats, args$rec, args$ssb, args$prior, init, ctl$niter, ctl$burnin,
            ctl$thin, ctl$nchains, propvar, echo)
    } else {
      .Call(C_segregBayes_stats, args$rec, args$ssb, args$prior, init, ctl$niter, ctl$burnin,
            ctl$thin, ctl$nchains, propvar, echo)
    }
  },
  entry_name = entry_namer("segreg"),

  block = function(args) list(names = "beta", lower = 0, upper = Inf),
  adapt_start = function(init_int, args) list(x = init_int[2], sigma2 = init_int[3]),
  adapt = function(args, state, control) {
    .Call(C_segregAdapt, args$rec, args$ssb, args$prior, state, control)
  },
  adapt_lp = function(args, theta, sigma2) {
    .Call(C_segregAdaptLp, args$rec, args$ssb, args$prior, theta, sigma2)
  },
  adapt_mode = function(args, par) {
    .Call(C_segregAdaptMode, args$rec, args$ssb, args$prior, par)
  },

  # sgsr returns the log curve directly.
  log_curve = function(draws, S) {
    nd <- nrow(draws)
    ns <- length(S)
    matrix(.Call(C_r_sgsr, rep(as.double(S), each = nd), rep(as.double(draws[, "beta"]), ns),
                 rep(as.double(draws[, "alpha"]), ns)), nd, ns)
  },
  linear_entries = list(
    name = "segregArxAdapt",
    adapt = function(args, state, control) {
      .Call(C_segregArxAdapt, args$rec, args$ssb, args$prior, args$extra, state, control)
    },
    lp = function(args, theta, sigma2) {
      .Call(C_segregArxAdaptLp, args$rec, args$ssb, args$prior, args$extra, theta, sigma2)
    },
    mode = function(args, par) {
      .Call(C_segregArxAdaptMode, args$rec, args$ssb, args$prior, args$extra, par)
    }),
  example_data = "sim_segreg",
  # The breakpoint, below which recruitment falls in proportion to the
  # stock, is the candidate limit reference point B_lim.
  refpoints = function(draws, lift, spr) cbind(B_lim = draws[, "beta"]),
  describe = describe_sr
)
