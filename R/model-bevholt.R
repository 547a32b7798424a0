# The Beverton-Holt stock-recruitment curve in its steepness form:
#
#   R = a S / (b + S),  a = (S0 / spr0) 4h / (5h - 1),  b = S0 (1 - h) / (5h - 1)
#
# with the unfished stock S0 > 0, the steepness h in (0.2, 1) (the fraction
# of the unfished recruitment produced at a fifth of S0) and the unfished
# spawning stock per recruit spr0. Priors: lognormal on S0, a beta on
# (h - 0.2) / 0.8, gamma on 1/sigma2. The entries read the prior vector as
# (S0_meanlog, S0_varlog, h_shape1, h_shape2, prec_shape, prec_scale) and
# the start as (S0, h, sigma2); their draws are S0, h, a, b, sigma2.
#
# Units: S0 = s_S S0', a = s_R a', b = s_S b', spr0' = spr0 s_R / s_S.

#' The Beverton-Holt stock-recruitment curve
#'
#' `fit_sr(model = "bevholt")` fits \eqn{f(S) = aS/(b + S)} in its steepness
#' form when `spr0` is given: \eqn{a = (S_0/spr_0) 4h/(5h - 1)},
#' \eqn{b = S_0(1 - h)/(5h - 1)}, with the unfished stock \eqn{S_0 > 0} and
#' the steepness \eqn{0.2 < h < 1} proposed jointly. Draws: `S0`, `h`, `a`,
#' `b`, `sigma2`. Without `spr0` the curve is fitted in its \eqn{(a, b)}
#' form: the asymptotic recruitment \eqn{a > 0} and the stock \eqn{b > 0}
#' that gives half of it, with \eqn{\log a} drawn from its normal full
#' conditional (integrated out of the step for \eqn{b}, as the Ricker's
#' \eqn{\log\alpha}); the steepness needs `spr0` and is not reported.
#' Draws: `a`, `b`, `sigma2`. The exact and classic samplers draw
#' \eqn{\log a} by Gibbs and \eqn{b} by a random-walk step (entries
#' `bevholtAbBayesExact`, `bevholtAbBayes`; proposal variance name `b`).
#'
#' @section Default priors:
#' Weakly informative and set on the data's own scale. Steepness form:
#' `S0_meanlog = log(spr0 * median(rec))`,
#' `S0_varlog = 1` (a lognormal prior on \eqn{S_0} centred on the stock
#' that produces the median recruitment when unfished, a factor of
#' \eqn{e \approx 2.7} per standard deviation and of about 7 at 95 %);
#' `h_shape1 = 1`, `h_shape2 = 1` (\eqn{h = 0.2 + 0.8 Y},
#' \eqn{Y \sim Beta(1, 1)}: flat on (0.2, 1)). Where the data show no
#' decline of recruitment at high stock, the likelihood barely bounds
#' \eqn{S_0} from above, and the right tail of its posterior is that of
#' the prior: with the earlier `S0_varlog = 4` (a factor of 50 at 95 %)
#' the 97.5 % quantile of \eqn{S_0} on the Pacific sardine series came
#' to 22 times the largest observed stock; with 1 it is about 4 times,
#' and on series that do bound \eqn{S_0} (the tiger prawns) the
#' posterior hardly moves. Give `S0_varlog` to widen it.
#'
#' Without `spr0`: `a_meanlog = log(2 * median(rec))`,
#' `a_varlog = 4` (normal on \eqn{\log a}: the prior's central curve
#' passes through the median stock and recruitment when \eqn{b} is the
#' median stock); `b_meanlog = log(median(ssb))`, `b_varlog = 2`
#' (lognormal on \eqn{b}, a factor of about 16 either way at 95 %: a
#' \eqn{b} far above the stocks makes the curve a line through the
#' origin, which the data cannot tell from another such \eqn{b}, so
#' there the prior sets the tail).
#'
#' Both forms put the gamma prior of [fit_sr()] on \eqn{1/\sigma^2}.
#'
#' @section Hyperparameters:
#' Steepness form, in the order the compiled entries read them:
#' `r prior_table_doc("bevholt")`
#'
#' \eqn{(a, b)} form:
#' `r prior_table_doc("bevholt_ab")`
#'
#' @section Default starts:
#' Names for `init`: `S0 = spr0 * median(rec)`, `h = 0.7`; without `spr0`,
#' `b = median(ssb)`; and `sigma2` as in [fit_sr()].
#'
#' @family stock-recruitment models
#' @name model_bevholt
NULL

declare_bevholt <- function() list(
  name = "bevholt",
  kind = "sr",
  order = 1,
  title = "Beverton-Holt stock-recruitment curve (steepness form)",
  label = "Beverton-Holt",
  # The model constants fit_sr() must be given for this model; without
  # them the curve is fitted in its (a, b) form.
  constants = "spr0",
  without_constants = "bevholt_ab",
  # Draw columns derived from others (a and b from S0, h and spr0), which
  # count no free parameter; and the interval on which a beta prior of a
  # parameter is stretched (h lies in (0.2, 1)).
  derived = c("a", "b"),
  beta_support = list(h = c(0.2, 1)),

  # S0 is centred on the stock that the median recruitment would produce when
  # unfished, spr0 * median(rec), with a variance of 1 on the log scale (a
  # factor of about 7 at 95 %). Data that show no decline at high stock
  # barely bound S0 from above, so its posterior's right tail is the prior's:
  # a variance of 4 put the 97.5 % quantile on the Pacific sardine at 22
  # times the largest observed stock. h is flat on (0.2, 1).
  prior = function(data) c(
    S0_meanlog = log(data$spr0 * series_median(data, "rec")), S0_varlog = 1,
    h_shape1 = 1, h_shape2 = 1, default_precision),
  prior_table = prior_table(prior_rows("S0", "lognormal"), prior_rows("h", "beta"),
                            precision_rows()),
  check_prior = function(prior, fn) invisible(prior),

  init = function(data, prior) c(
    S0 = exp(prior[["S0_meanlog"]]), h = 0.7, sigma2 = start_sigma2(log(data$rec))),
  init_rules = list(S0 = rule(0), h = rule(0.2, 1), sigma2 = rule(0)),
  check_init = function(init, prior, fn) invisible(init),

  scale = sr_scale,
  args = function(data, prior_int, s) c(
    sr_args(data, prior_int, s), list(spr0 = data$spr0 * s[["rec"]] / s[["ssb"]])),
  prior_internal = function(prior, s) {
    prior[["S0_meanlog"]] <- prior[["S0_meanlog"]] - log(s[["ssb"]])
    prior
  },
  init_internal = function(init, s) c(init[["S0"]] / s[["ssb"]], init[["h"]], init[["sigma2"]]),
  init_user = function(x, s) c(S0 = x[[1]] * s[["ssb"]], h = x[[2]], sigma2 = x[[3]]),

  propvar_names = c("S0", "h"),
  propvar_scale = function(s) c(S0 = s[["ssb"]]^2, h = 1),
  # A first proposal sd: a tenth of the starting S0, 0.05 for h.
  propvar_guess = function(init_int) c((0.1 * init_int[1])^2, 0.05^2),
  metropolis_cols = c(1L, 2L),
  last_state = function(d) {
    x <- d[nrow(d), ]
    c(x[1], min(max(x[2], 0.21), 0.99), max(x[5], 0.05))
  },
  columns = function(s, sampler, args) list(
    draws = column_map(1:5, c(s[["ssb"]], 1, s[["rec"]], s[["ssb"]], 1),
                       c("S0", "h", "a", "b", "sigma2"))),

  # The classic and exact entries take the same arguments; each is called
  # by its registered symbol, in the R layer's variant that returns the
  # acceptance rates as a value and prints the console lines only on `echo`.
  run = function(sampler, args, init, propvar, ctl, echo = FALSE) {
    if (sampler == "exact") {
      .Call(C_bevholtBayesExact_stats, args$rec, args$ssb, args$prior, init, ctl$niter,
            ctl$burnin, ctl$thin, ctl$nchains, propvar, args$spr0, echo)
    } else {
      .Call(C_bevholtBayes_stats, args$rec, args$ssb, args$prior, init, ctl$niter, ctl$burnin,
            ctl$thin, ctl$nchains, propvar, args$spr0, echo)
    }
  },
  entry_name = entry_namer("bevholt"),

  block = function(args) list(names = c("S0", "h"), lower = c(0, 0.2), upper = c(Inf, 1)),
  adapt_start = function(init_int, args) list(x = init_int[1:2], sigma2 = init_int[3]),
  adapt = function(args, state, control) {
    .Call(C_bevholtAdapt, args$rec, args$ssb, args$prior, args$spr0, state, control)
  },
  adapt_lp = function(args, theta, sigma2) {
    .Call(C_bevholtAdaptLp, args$rec, args$ssb, args$prior, args$spr0, theta, sigma2)
  },
  adapt_mode = function(args, par) {
    .Call(C_bevholtAdaptMode, args$rec, args$ssb, args$prior, args$spr0, par)
  },
  # The chains' Metropolis move targets (S0, h) with sigma2 integrated out
  # (conjugate under the gamma prior on 1/sigma2; loglik_sigma2_out() in
  # src/stockrecruit/bevholt.cpp), and sigma2 is then drawn given them: the
  # t proposal fitted in the warm-up then fits the target itself, not the
  # narrower posterior given one sigma2. Its trial acceptance was 0.5 to 0.7
  # in every chain on the tiger-prawn and sardine series, where the kept
  # proposal from 0.2 up (weight 0.95 from 0.45) gave 15 to 30 % more bulk
  # ESS and about 50 % more tail ESS per draw than from 0.35.
  # The chains are lean: their proposals' deviates come from the polar
  # methods and their log prior and Jacobian from shared logarithms (see
  # run_adaptive() in src/frame/adapt.h), the same kernel for fewer calls
  # of the generator and of log().
  chain_extras = list(integrate_sigma2 = 1, weight_from = 0.2, lean = 1),
  # The kept draws of every chain use one independence proposal, pooled from
  # the chains' warm-ups (pool_proposals() in R/family-adaptive.R).
  pooled_proposal = TRUE,
  # The warm-up of a default adaptive fit. With the pooled proposal, 700
  # iterations keep the ESS per kept draw of 1000: over 40 seeds of default
  # fits on the tiger-prawn, Pacific-sardine and sim_bevholt series, every
  # fit converged, one in 120 needed a second round (as with 1000), and the
  # median bulk ESS was 2915, 2613 and 3651 (1000: 2893, 2592, 3459); the
  # smallest tail ESS was 1459 (1000: 1283). 600 gave a lower median tail
  # ESS on the tiger prawns (2544 against 2741).
  adaptive_warmup = 700,

  # bhsr returns the log curve directly, for every draw (rows) and stock
  # value (columns) in one call of its vectorised R path.
  log_curve = function(draws, S) {
    nd <- nrow(draws)
    ns <- length(S)
    matrix(.Call(C_r_bhsr, rep(as.double(S), each = nd), rep(as.double(draws[, "a"]), ns),
                 rep(as.double(draws[, "b"]), ns)), nd, ns)
  },
  linear_entries = list(
    name = "bevholtArxAdapt",
    adapt = function(args, state, control) {
      .Call(C_bevholtArxAdapt, args$rec, args$ssb, args$prior, args$extra, state, control)
    },
    lp = function(args, theta, sigma2) {
      .Call(C_bevholtArxAdaptLp, args$rec, args$ssb, args$prior, args$extra, theta, sigma2)
    },
    mode = function(args, par) {
      .Call(C_bevholtArxAdaptMode, args$rec, args$ssb, args$prior, args$extra, par)
    }),
  example_data = "sim_bevholt",
  refpoints = function(draws, lift, spr) {
    bevholt_refpoints(draws[, "a"] * lift, draws[, "b"], spr)
  },
  many_names = c(h = "h_steepness"),
  describe = describe_sr
)

# The Beverton-Holt curve in its (a, b) form, fitted where spr0 is not known:
#
#   R = a S / (b + S)
#
# with the asymptotic recruitment a > 0 and the stock b > 0 that gives half
# of it. Priors: normal on log(a), lognormal on b, gamma on 1/sigma2. log(a)
# is the curve's location (log R = log a + log S - log(b + S) + e), which
# the adaptive entry integrates out of the step for b and draws after it, as
# with the Ricker's log(alpha), and the classic and exact entries draw by
# Gibbs before their random-walk step for b. The adaptive family runs the
# curve through the linear-part entries (R/sr-linear.R), so there it always
# takes the "+linear" declaration. The entries read the prior vector as
# (a_meanlog, a_varlog, b_meanlog, b_varlog, prec_shape, prec_scale) and the
# start as (a, b, sigma2) (a is drawn before it is used, so its start has no
# effect); their draws are a, b, (rho, effects,) sigma2. Without spr0 the steepness is not
# defined, so the draws hold no h and no S0.
#
# Units: a = s_R a', b = s_S b'.
declare_bevholt_ab <- function() list(
  name = "bevholt_ab",
  kind = "sr",
  order = 1,
  title = "Beverton-Holt stock-recruitment curve ((a, b) form)",
  label = "Beverton-Holt",
  constants = character(),
  derived = character(),
  beta_support = list(),
  linear_adaptive = TRUE,

  # b is centred on the median stock, with a variance of 2 on the log scale
  # (a factor of about 16 either way at 95 %): a b far above the stocks
  # makes the curve a line through the origin, which the data cannot tell
  # from another such b, so there the prior sets the tail. a is centred on
  # twice the median recruitment, so that the prior's central curve passes
  # through the median stock and recruitment, with the variance 4 of the
  # Ricker's log(alpha).
  prior = function(data) c(
    a_meanlog = log(2 * series_median(data, "rec")), a_varlog = 4,
    b_meanlog = log(series_median(data, "ssb")), b_varlog = 2, default_precision),
  prior_table = prior_table(prior_rows("a", "lognormal"), prior_rows("b", "lognormal"),
                            precision_rows()),
  check_prior = function(prior, fn) invisible(prior),

  init = function(data, prior) c(
    b = exp(prior[["b_meanlog"]]), sigma2 = start_sigma2(log(data$rec / data$ssb))),
  init_rules = list(b = rule(0), sigma2 = rule(0)),
  check_init = function(init, prior, fn) invisible(init),

  scale = sr_scale,
  args = sr_args,
  prior_internal = function(prior, s) {
    prior[["a_meanlog"]] <- prior[["a_meanlog"]] - log(s[["rec"]])
    prior[["b_meanlog"]] <- prior[["b_meanlog"]] - log(s[["ssb"]])
    prior
  },
  init_internal = function(init, s) c(1, init[["b"]] / s[["ssb"]], init[["sigma2"]]),
  init_user = function(x, s) c(b = x[[2]] * s[["ssb"]], sigma2 = x[[3]]),

  propvar_names = "b",
  propvar_scale = function(s) c(b = s[["ssb"]]^2),
  # A first proposal sd: a fifth of the starting b.
  propvar_guess = function(init_int) (0.2 * init_int[2])^2,
  metropolis_cols = 2L,
  last_state = function(d) {
    x <- d[nrow(d), ]
    c(1, x[2], max(x[3], 0.05))
  },
  columns = function(s, sampler, args) list(
    draws = column_map(1:3, c(s[["rec"]], s[["ssb"]], 1), c("a", "b", "sigma2"))),
  run = function(sampler, args, init, propvar, ctl, echo = FALSE) {
    if (sampler == "exact") {
      .Call(C_bevholtAbBayesExact_stats, args$rec, args$ssb, args$prior, init, ctl$niter,
            ctl$burnin, ctl$thin, ctl$nchains, propvar, echo)
    } else {
      .Call(C_bevholtAbBayes_stats, args$rec, args$ssb, args$prior, init, ctl$niter,
            ctl$burnin, ctl$thin, ctl$nchains, propvar, echo)
    }
  },
  entry_name = entry_namer("bevholtAb"),

  block = function(args) list(names = "b", lower = 0, upper = Inf),
  adapt_start = function(init_int, args) list(x = init_int[2], sigma2 = init_int[3]),
  linear_entries = list(
    name = "bevholtAbAdapt",
    adapt = function(args, state, control) {
      .Call(C_bevholtAbAdapt, args$rec, args$ssb, args$prior, args$extra, state, control)
    },
    lp = function(args, theta, sigma2) {
      .Call(C_bevholtAbAdaptLp, args$rec, args$ssb, args$prior, args$extra, theta, sigma2)
    },
    mode = function(args, par) {
      .Call(C_bevholtAbAdaptMode, args$rec, args$ssb, args$prior, args$extra, par)
    }),
  log_curve = declare_bevholt()$log_curve,
  describe = describe_sr
)
