# The quadratic hockey-stick stock-recruitment curve: the segmented
# regression alpha min(S, beta) with its corner replaced by a quadratic arc
# from beta (1 - h) to beta (1 + h),
#
#   R = alpha S                                   S <= beta (1 - h)
#   R = alpha (S - (S - beta (1 - h))^2 / (4 beta h))   on the arc
#   R = alpha beta                                S >= beta (1 + h)
#
# with 0 <= h <= 1 the half-width of the arc relative to beta. Priors: normal
# on log(alpha), a beta on h, lognormal on beta, gamma on 1/sigma2. The
# entries read the prior vector as (alpha_meanlog, alpha_varlog, h_shape1,
# h_shape2, beta_meanlog, beta_varlog, prec_shape, prec_scale) and the start
# as (alpha, beta, h, sigma2); their draws are alpha, h, beta, sigma2, which
# the fit reorders to alpha, beta, h, sigma2.
#
# Units: alpha = alpha' s_R / s_S, beta = s_S beta'.

#' The quadratic hockey-stick stock-recruitment curve
#'
#' `fit_sr(model = "qhstk")` fits the hockey stick
#' \eqn{\alpha \min(S, \beta)} whose corner is replaced by a quadratic arc
#' from \eqn{\beta(1 - h)} to \eqn{\beta(1 + h)}, \eqn{0 \le h \le 1}.
#' Draws: `alpha`, `beta`, `h`, `sigma2`.
#'
#' @section Default priors:
#' As for the segmented regression ([model_segreg]), and `h_shape1 = 1`,
#' `h_shape2 = 1` (flat on \eqn{[0, 1]}).
#'
#' @section Hyperparameters:
#' In the order the compiled entries read them:
#' `r prior_table_doc("qhstk")`
#'
#' @section Default starts:
#' Names for `init`: `beta = median(ssb)`, `h = 0.5`, and `sigma2` as in
#' [fit_sr()].
#'
#' @family stock-recruitment models
#' @name model_qhstk
NULL

declare_qhstk <- function() list(
  name = "qhstk",
  kind = "sr",
  constants = character(),
  order = 4,
  title = "quadratic hockey-stick stock-recruitment curve",
  label = "quadratic hockey-stick",
  derived = character(),
  beta_support = list(),

  # As for the segmented regression, and h flat on [0, 1].
  # (The median comes from compiled code, the double median() gives.)
  prior = function(data) c(
    alpha_meanlog = .Call(C_series_median, log(data$rec / data$ssb)), alpha_varlog = 4,
    h_shape1 = 1, h_shape2 = 1,
    beta_meanlog = log(series_median(data, "ssb")), beta_varlog = 1, default_precision),
  prior_table = prior_table(prior_rows("alpha", "lognormal"), prior_rows("h", "beta"),
                            prior_rows("beta", "lognormal"), precision_rows()),
  check_prior = function(prior, fn) invisible(prior),

  init = function(data, prior) c(
    beta = exp(prior[["beta_meanlog"]]), h = 0.5,
    sigma2 = start_sigma2(log(data$rec / data$ssb))),
  init_rules = list(beta = rule(0), h = rule(0, 1, TRUE, TRUE), sigma2 = rule(0)),
  check_init = function(init, prior, fn) invisible(init),

  scale = sr_scale,
  args = sr_args,
  prior_internal = function(prior, s) {
    prior[["alpha_meanlog"]] <- prior[["alpha_meanlog"]] + log(s[["ssb"]]) - log(s[["rec"]])
    prior[["beta_meanlog"]] <- prior[["beta_meanlog"]] - log(s[["ssb"]])
    prior
  },
  init_internal = function(init, s) {
    c(0, init[["beta"]] / s[["ssb"]], init[["h"]], init[["sigma2"]])
  },
  init_user = function(x, s) c(beta = x[[2]] * s[["ssb"]], h = x[[3]], sigma2 = x[[4]]),

  propvar_names = c("beta", "h"),
  propvar_scale = function(s) c(beta = s[["ssb"]]^2, h = 1),
  propvar_guess = function(init_int) c((0.1 * init_int[2])^2, 0.1^2),
  # Draw columns alpha, h, beta, sigma2; proposals in (beta, h).
  metropolis_cols = c(3L, 2L),
  # The entries do not test their start, and a start noise of sd 0.01 on an
  # h at the edge of [0, 1] would leave it outside; keep it inside.
  last_state = function(d) {
    x <- d[nrow(d), ]
    c(0, x[3], min(max(x[2], 0.03), 0.97), max(x[4], 0.05))
  },
  columns = function(s, sampler, args) list(
    draws = column_map(c(1L, 3L, 2L, 4L), c(s[["rec"]] / s[["ssb"]], s[["ssb"]], 1, 1),
                       c("alpha", "beta", "h", "sigma2"))),

  # The classic and exact entries take the same arguments; each is called
  # by its registered symbol, in the R layer's variant that returns the
  # acceptance rates as a value and prints the console lines only on `echo`.
  run = function(sampler, args, init, propvar, ctl, echo = FALSE) {
    if (sampler == "exact") {
      .Call(C_qhstkBayesExact_stats, args$rec, args$ssb, args$prior, init, ctl$niter, ctl$burnin,
            ctl$thin, ctl$nchains, propvar, echo)
    } else {
      .Call(C_qhstkBayes_stats, args$rec, args$ssb, args$prior, init, ctl$niter, ctl$burnin,
            ctl$thin, ctl$nchains, propvar, echo)
    }
  },
  entry_name = entry_namer("qhstk"),

  block = function(args) list(names = c("beta", "h"), lower = c(0, 0), upper = c(Inf, 1)),
  adapt_start = function(init_int, args) {
    list(x = c(init_int[2], inside(init_int[3], 0, 1)), sigma2 = init_int[4])
  },
  adapt = function(args, state, control) {
    .Call(C_qhstkAdapt, args$rec, args$ssb, args$prior, state, control)
  },
  adapt_lp = function(args, theta, sigma2) {
    .Call(C_qhstkAdaptLp, args$rec, args$ssb, args$prior, theta, sigma2)
  },
  adapt_mode = function(args, par) {
    .Call(C_qhstkAdaptMode, args$rec, args$ssb, args$prior, par)
  },

  # qhsr returns the log curve directly.
  log_curve = function(draws, S) {
    nd <- nrow(draws)
    ns <- length(S)
    matrix(.Call(C_r_qhsr, rep(as.double(S), each = nd), rep(as.double(draws[, "beta"]), ns),
                 rep(as.double(draws[, "alpha"]), ns), rep(as.double(draws[, "h"]), ns)),
           nd, ns)
  },
  linear_entries = list(
    name = "qhstkArxAdapt",
    adapt = function(args, state, control) {
      .Call(C_qhstkArxAdapt, args$rec, args$ssb, args$prior, args$extra, state, control)
    },
    lp = function(args, theta, sigma2) {
      .Call(C_qhstkArxAdaptLp, args$rec, args$ssb, args$prior, args$extra, theta, sigma2)
    },
    mode = function(args, par) {
      .Call(C_qhstkArxAdaptMode, args$rec, args$ssb, args$prior, args$extra, par)
    }),
  example_data = "sim_qhstk",
  # The breakpoint, below which recruitment falls in proportion to the
  # stock, is the candidate limit reference point B_lim.
  refpoints = function(draws, lift, spr) cbind(B_lim = draws[, "beta"]),
  many_names = c(h = "h_halfwidth"),
  describe = describe_sr
)
