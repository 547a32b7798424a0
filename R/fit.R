#' Fit a stock-recruitment curve by Markov chain Monte Carlo
#'
#' Fits the Beverton-Holt, Ricker, segmented-regression or quadratic
#' hockey-stick curve to a recruitment series against a spawning-stock series,
#' with normal errors on the log scale, through the package's compiled
#' samplers. Only the data and the model name are required: the priors, the
#' starting values, the proposals and the run length have defaults, and every
#' default can be overridden. Residuals can follow an AR(1) process
#' (`ar1 = TRUE`), and environmental covariates can shift log recruitment
#' (`covariates`).
#'
#' @section Models:
#' With stock \eqn{S}, recruitment \eqn{R} and \eqn{\log R_i = \log f(S_i) +
#' e_i}, \eqn{e_i \sim N(0, \sigma^2)}:
#' \describe{
#'   \item{`"bevholt"`}{\eqn{f(S) = aS/(b + S)} in its steepness form:
#'     \eqn{a = (S_0/spr_0) 4h/(5h - 1)}, \eqn{b = S_0(1 - h)/(5h - 1)}, with
#'     the unfished stock \eqn{S_0 > 0} and the steepness \eqn{0.2 < h < 1}
#'     proposed jointly, when `spr0` is given. Draws: `S0`, `h`, `a`, `b`,
#'     `sigma2`. Without `spr0` the curve is fitted in its \eqn{(a, b)} form:
#'     the asymptotic recruitment \eqn{a > 0} and the stock \eqn{b > 0} that
#'     gives half of it, with \eqn{\log a} drawn from its normal full
#'     conditional (integrated out of the step for \eqn{b}, as the Ricker's
#'     \eqn{\log\alpha}); the steepness needs `spr0` and is not reported.
#'     Draws: `a`, `b`, `sigma2`. The exact and classic samplers draw
#'     \eqn{\log a} by Gibbs and \eqn{b} by a random-walk step (entries
#'     `bevholtAbBayesExact`, `bevholtAbBayes`; proposal variance name `b`).}
#'   \item{`"ricker"`}{\eqn{f(S) = \alpha S e^{-\beta S}}; \eqn{\log\alpha} is
#'     drawn from its normal full conditional, \eqn{\beta > 0} by a
#'     random-walk step. Draws: `alpha`, `beta`, `sigma2`.}
#'   \item{`"segreg"`}{\eqn{f(S) = \alpha \min(S, \beta)}, with the slope
#'     \eqn{\alpha} and the breakpoint \eqn{\beta}. Draws: `alpha`, `beta`,
#'     `sigma2`.}
#'   \item{`"qhstk"`}{the hockey stick whose corner is replaced by a quadratic
#'     arc from \eqn{\beta(1 - h)} to \eqn{\beta(1 + h)}, \eqn{0 \le h \le 1}.
#'     Draws: `alpha`, `beta`, `h`, `sigma2`.}
#' }
#'
#' @section Default priors:
#' Weakly informative and set on the data's own scale (\eqn{\tilde R} and
#' \eqn{\tilde S} are the medians of `rec` and `ssb`):
#' \describe{
#'   \item{`"bevholt"`}{`S0_meanlog = log(spr0 * median(rec))`,
#'     `S0_varlog = 1` (a lognormal prior on \eqn{S_0} centred on the stock
#'     that produces the median recruitment when unfished, a factor of
#'     \eqn{e \approx 2.7} per standard deviation and of about 7 at 95 %);
#'     `h_shape1 = 1`, `h_shape2 = 1` (\eqn{h = 0.2 + 0.8 Y},
#'     \eqn{Y \sim Beta(1, 1)}: flat on (0.2, 1)). Where the data show no
#'     decline of recruitment at high stock, the likelihood barely bounds
#'     \eqn{S_0} from above, and the right tail of its posterior is that of
#'     the prior: with the earlier `S0_varlog = 4` (a factor of 50 at 95 %)
#'     the 97.5 % quantile of \eqn{S_0} on the Pacific sardine series came
#'     to 22 times the largest observed stock; with 1 it is about 4 times,
#'     and on series that do bound \eqn{S_0} (the tiger prawns) the
#'     posterior hardly moves. Give `S0_varlog` to widen it.}
#'   \item{`"bevholt"` without `spr0`}{`a_meanlog = log(2 * median(rec))`,
#'     `a_varlog = 4` (normal on \eqn{\log a}: the prior's central curve
#'     passes through the median stock and recruitment when \eqn{b} is the
#'     median stock); `b_meanlog = log(median(ssb))`, `b_varlog = 2`
#'     (lognormal on \eqn{b}, a factor of about 16 either way at 95 %: a
#'     \eqn{b} far above the stocks makes the curve a line through the
#'     origin, which the data cannot tell from another such \eqn{b}, so
#'     there the prior sets the tail).}
#'   \item{`"ricker"`}{`alpha_meanlog = median(log(rec / ssb))`,
#'     `alpha_varlog = 4` (normal on \eqn{\log\alpha}); `beta_min = 0`,
#'     `beta_max = 10 / median(ssb)` (uniform on \eqn{\beta}; the upper bound
#'     lets the curve fall by \eqn{e^{-10}} at the median stock).}
#'   \item{`"segreg"`}{`alpha_meanlog`, `alpha_varlog` as for the Ricker;
#'     `beta_meanlog = log(median(ssb))`, `beta_varlog = 1` (lognormal on
#'     the breakpoint, a factor of about 7 either way at 95 %: a break beyond
#'     the largest stock makes the curve a line through the origin, which the
#'     data cannot tell from another such break, so there the prior sets the
#'     tail).}
#'   \item{`"qhstk"`}{as for `"segreg"`, and `h_shape1 = 1`, `h_shape2 = 1`
#'     (flat on \eqn{[0, 1]}).}
#' }
#' Every model puts a gamma prior on the precision \eqn{1/\sigma^2} with
#' `prec_shape = 0.01` and `prec_scale = 100`: proper, and nearly flat on
#' \eqn{\log\sigma} for \eqn{\sigma} above about 0.1. The names above are
#' those `prior` accepts; give any subset, as a named vector or list.
#' AR(1) residuals and covariates add their own (see AR(1) residuals and
#' covariates).
#'
#' @section AR(1) residuals and covariates:
#' With covariates \eqn{x_{tj}} and `ar1 = TRUE` the model is
#' \deqn{\log R_t = \log f(S_t) + \sum_j \gamma_j (x_{tj} - \bar x_j) + e_t,}
#' \deqn{e_1 \sim N(0, \sigma^2/(1 - \rho^2)), \quad e_t = \rho e_{t-1} + u_t,
#'   \quad u_t \sim N(0, \sigma^2),}
#' a stationary AR(1) whose first residual comes from its stationary
#' distribution; without `ar1` the \eqn{e_t} are independent
#' \eqn{N(0, \sigma^2)}. The observations must be in year order (with
#' `year`, consecutive years). `covariates` is a one-sided formula on the
#' columns of `data` (`~ temp + nao`; factors and transformations as in
#' [stats::model.matrix()]), without an intercept: each column of its model
#' matrix is centred on its mean, so the curve's parameters are those of a
#' year of average conditions, and its effect \eqn{\gamma_j} (a draw column
#' named like the column) is the change of log recruitment per unit of the
#' covariate. Priors: \eqn{\gamma_j \sim N(}`<name>_mean`, `<name>_var`\eqn{)},
#' by default mean 0 and variance \eqn{1/\mathrm{var}(x_j)}, so that one
#' standard deviation of the covariate moves log recruitment by an amount
#' with prior standard deviation 1 (a factor of \eqn{e}); and
#' \eqn{\rho = 2Y - 1}, \eqn{Y \sim Beta(}`rho_shape1`,
#' `rho_shape2`\eqn{)}, by default uniform on \eqn{(-1, 1)}. The start of
#' \eqn{\rho} (`init`) is 0.
#'
#' Given the curve's other parameters and \eqn{\rho}, the location
#' (\eqn{\log\alpha}, \eqn{\log a}) and the effects are the coefficients
#' of a normal regression on the rows \eqn{\sqrt{1 - \rho^2}(1, x_1)} and
#' \eqn{(1 - \rho, x_t - \rho x_{t-1})} (Prais and Winsten 1954), so they
#' are integrated out of the Metropolis step in closed form and drawn jointly
#' from their normal full conditional right after it; \eqn{\sigma^2} keeps
#' its conjugate draw from the innovations, and \eqn{\rho} joins the
#' Metropolis block on the logit scale of \eqn{(-1, 1)}. Both run in the
#' adaptive sampler only, for every curve (the Beverton-Holt steepness form,
#' which has no location, integrates out the effects alone). Draws: the
#' curve's, then `rho` and the effects, then `sigma2`.
#'
#' The outputs follow: [fitted()][fitted.quelbrin_fit] holds the covariates'
#' effects; the residual plots of [plot.quelbrin_sr()] show the innovations
#' \eqn{u_t} of an AR(1) fit (the first scaled by \eqn{\sqrt{1 - \rho^2}}),
#' which the model makes independent; [log_lik()] and [loo()] use the
#' one-step-ahead predictive densities; [predict.quelbrin_sr()] takes the
#' covariates from `newdata` and, with `conditional = TRUE`, the last
#' residual.
#'
#' @section Starting values and scale:
#' Default starts (names for `init`): `"bevholt"`: `S0 = spr0 * median(rec)`,
#' `h = 0.7`; `"ricker"`: `beta = 0.5 / median(ssb)`; `"segreg"` and
#' `"qhstk"`: `beta = median(ssb)`, and `h = 0.5` for `"qhstk"`; and
#' `sigma2` the variance of the log data, at least 0.05. The fit runs on
#' stock and recruitment divided by their medians and transforms the priors,
#' the starts, the proposals and the draws exactly; every value that goes in
#' or comes out is in the data's own units. (The classic and exact samplers
#' perturb their starts by noise of a fixed absolute size, which is why the
#' scale matters; the Ricker entries start \eqn{\beta} at a uniform step of
#' width 0.5 in the rescaled units, and `init` gives the centre of that step.)
#'
#' @section Samplers:
#' `sampler = "adaptive"` (the default) keeps each model's prior and
#' likelihood and changes only how the chain moves: the Metropolis parameters
#' (\eqn{S_0, h}; the Ricker and segmented \eqn{\beta}; the hockey stick's
#' \eqn{\beta, h}) move jointly on the unconstrained scale (log for positive
#' parameters, logit for bounded ones, with the Jacobian in the target), by
#' one normal step whose covariance is adapted during the warm-up (robust
#' adaptive Metropolis, Vihola 2012) and frozen before the first kept draw;
#' \eqn{\log\alpha}, where its full conditional is normal, is integrated out
#' of that step and drawn right after it; \eqn{\sigma^2} keeps its Gibbs
#' draw. A warm-up of at least 400 iterations also fits a multivariate
#' \eqn{t} (5 degrees of freedom, the covariance of the states in the
#' second half of the warm-up times 1.2) on the same scale, and tries it as
#' an independence proposal in the last quarter; in a kept iteration the
#' step is then that proposal with a probability that rises from 0 at a
#' mean acceptance there of 0.35 to 0.95 at 0.6 and above, and the normal
#' step otherwise. (The \eqn{t} is fitted to where the warm-up has been, so
#' a middling acceptance, which comes with posteriors it fits poorly such
#' as long curved ridges, leaves the exploring to the random walk.) Both
#' are frozen before the first kept draw, so the kept draws come from one
#' fixed Metropolis-Hastings kernel. Where the posterior is close to its
#' \eqn{t} fit, as it usually is on these scales, an independence step
#' decorrelates the chain far faster than a random walk (three to six times
#' the effective draws per iteration on the package's benchmark); where it
#' is not, its weight falls and the random walk keeps the chain moving. Its
#' chains run in parallel on the current [future::plan()] (see
#' Chains and reproducibility), and the run length is set by diagnostics
#' (see Run length).
#'
#' `sampler = "exact"` uses the entries `bevholtBayesExact`,
#' `rickerBayesExact`, ... whose Metropolis decision allows for proposals
#' outside the support being drawn again, so that each chain targets its
#' posterior exactly. `sampler = "classic"` uses the original entries
#' (`bevholtBayes`, ...), which leave that allowance out and so under-weight
#' posterior mass near a support bound; under a seed they reproduce the
#' original library's draws. Both make the same random draws in the same
#' order, run their chains one after another in one call, and take their
#' random-walk proposal variances from `propvar` or from pilot tuning (see
#' Proposal variances).
#'
#' @section Dispersed starts (adaptive sampler):
#' A quick optimisation ([stats::optim()], Nelder-Mead then BFGS) of the log
#' posterior over the unconstrained parameters and \eqn{\log\sigma^2}, from
#' the central starts above, gives a mode and, from the Hessian there, a
#' normal approximation of the posterior. Each chain starts from a draw of
#' that normal with its standard deviations doubled, made from the chain's
#' own random stream: the starts are spread wider than the posterior, so that
#' R-hat can reveal a chain that has not yet found it. The first proposal
#' covariance is the approximation's covariance of the Metropolis block given
#' \eqn{\sigma^2}, scaled by \eqn{2.38^2/d} for a block of \eqn{d}
#' parameters (Roberts, Gelman and Gilks 1997); the warm-up adapts it. When
#' the optimisation fails or its Hessian is not negative definite, a diagonal
#' guess (the curvature of each coordinate where it is negative, else a
#' standard deviation of 0.5 on the unconstrained scale) takes its place.
#' `init` moves the centre of this search.
#'
#' @section Run length (adaptive sampler):
#' With `niter = NULL` (the default) each chain warms up for `burnin`
#' iterations and then keeps draws in rounds, each round continuing every
#' chain exactly where it stopped, until every parameter has rank-normalised
#' split R-hat below 1.01 and bulk and tail effective sample sizes of at least
#' 1000 (as [posterior::rhat()], [posterior::ess_bulk()] and
#' [posterior::ess_tail()] define them, computed in compiled code), or until
#' the budget of [adapt_control()] runs out (by default 100000 kept draws or
#' 1e7 iterations per chain, the warm-up and thinning included), which warns
#' and names the parameters. The budget counts work, not time, so a seed
#' gives the same fit on any machine; a `burnin`, `thin` or `niter` that the
#' budget cannot hold is refused before the fit starts. The first round keeps
#' `6 * 1000 / nchains` draws per chain (2000 for 3 chains), which on most
#' series meets the targets by itself; the size of each further round follows
#' from the diagnostics alone. A given `niter` keeps exactly that many draws
#' per chain in one round. Either way the verdict is stored in
#' `fit$convergence` and shown by [print()][print.quelbrin_fit];
#' [update()][update.quelbrin_fit] continues the chains. The stop rule and the
#' verdict judge at most 1000 draws per chain (`judged` of [adapt_control()]):
#' every k-th draw of a longer run, which the verdict says;
#' [print()][print.quelbrin_fit] and [summary()][summary.quelbrin_fit] show
#' R-hat and the ESS of all the draws.
#'
#' @section Chains and reproducibility:
#' The adaptive sampler runs one chain per call of its entry, as one future
#' per chain on the current [future::plan()] (sequential unless set
#' otherwise, e.g. `future::plan("multisession", workers = 2)`); an
#' interrupt leaves the plan's workers ready for the next fit. Each chain has its own L'Ecuyer-CMRG stream: the fit draws
#' one number from the user's stream to seed the first, the others follow by
#' [parallel::nextRNGStream()], and each round hands every chain its saved
#' stream back. So [set.seed()] gives identical fits under every plan and
#' number of workers; the user's generator kind is never changed, and after
#' the fit the user's stream has moved on by that one draw.
#'
#' @section Proposal variances (exact and classic samplers):
#' With `propvar = NULL` the random-walk proposal variances are tuned by short
#' pilot runs of the same sampler, aiming at an acceptance of about 0.3 (see
#' [tune_control()]); the final run starts where the last pilot ended. A
#' given `propvar` (named: `S0` and `h` for `"bevholt"`, `b` for its
#' \eqn{(a, b)} form, `beta` and `h` for `"qhstk"`, `beta` otherwise;
#' variances in the data's units) skips the
#' tuning, and the final run then starts from `init`. The adaptive sampler
#' ignores `propvar` and `tune`.
#'
#' @section Size of a fit:
#' A fit keeps at most \eqn{2^{30}} numbers (8.6 GB of doubles): `nchains`
#' times the draws kept per chain (`niter`, or with `niter = NULL` the
#' `max_draws` of [adapt_control()]) times the numbers of a draw (the
#' parameters, and for [fit_sp()] the biomass of every year), plus a few
#' hundred numbers of state per chain. Its methods need up to three times
#' the fit, so beyond the bound a fit and its methods outgrow the memory of
#' all but the largest machines. A request beyond it is refused before
#' anything runs, naming `nchains`, `niter` or `control`; thin a long run
#' instead (`thin`), which keeps fewer draws for the same effective sample
#' size.
#'
#' @section Missing values:
#' Missing values are an error: remove the incomplete observations first.
#'
#' @param rec,ssb Recruitment and spawning-stock series, positive and of equal
#'   length (at least 3). Vectors, or, with `data`, column names or
#'   expressions on its columns.
#' @param model One of `"bevholt"`, `"ricker"`, `"segreg"`, `"qhstk"`.
#' @param data Optional data frame holding the series.
#' @param year Optional years of the observations (numbers, distinct), kept as
#'   the column `year` of `fit$data`.
#' @param spr0 Spawning stock per recruit in the unfished state, in units of
#'   `ssb` per unit of `rec`; used only for `"bevholt"`, whose steepness form
#'   it selects (without it the \eqn{(a, b)} form is fitted).
#' @param prior Named hyperparameters that replace the defaults (see Default
#'   priors).
#' @param init Named starting values that replace the defaults.
#' @param propvar Named proposal variances of the exact and classic samplers,
#'   positive; `NULL` tunes them. (A variance of 0 would give a chain that
#'   never moves, and is an error.)
#' @param niter Draws kept per chain. `NULL`: set by diagnostics for the
#'   adaptive sampler (see Run length), 2000 for the others.
#' @param burnin Iterations of each chain before the first kept draw (the
#'   warm-up, with adaptation, of the adaptive sampler).
#' @param thin Thinning interval.
#' @param nchains Number of chains.
#' @param sampler `"adaptive"`, `"exact"` or `"classic"`; see Samplers.
#' @param control Run-length settings of the adaptive sampler, from
#'   [adapt_control()].
#' @param tune Tuning settings from [tune_control()] (exact and classic).
#' @param quiet `FALSE` prints the sampler's console lines (the acceptance
#'   rate of each chain of the exact and classic samplers, one line per round
#'   of the adaptive one); the rates are kept in the fit either way.
#' @param ar1 `TRUE` for stationary AR(1) log residuals (adaptive sampler);
#'   see AR(1) residuals and covariates.
#' @param covariates `NULL`, or a one-sided formula of covariates on the
#'   columns of `data`, with linear effects on log recruitment (adaptive
#'   sampler); see AR(1) residuals and covariates.
#' @return An object of class `c("quelbrin_sr", "quelbrin_fit")`: a list with
#'   the model, the sampler and entry used (`sampler`, `entry`), the data
#'   (`data`, with `year` when given), the prior, starting values and
#'   proposal variances used (data units), the run controls, the draws
#'   (`draws`, one matrix per chain), the acceptance rate of each chain, the
#'   convergence verdict (`convergence`: a list with `converged`, `verdict`, a
#'   one-line text, and `table`, the R-hat and bulk and tail ESS of each
#'   parameter), the tuning history (exact and classic) or, for the
#'   adaptive sampler, `adaptive`: a list with each chain's entry state
#'   (`states`) and L'Ecuyer-CMRG stream (`seeds`) after its last draw, the
#'   accepted proposals (`accepted`), the warm-up acceptance, the dispersed
#'   starts (`starts`, natural scale), the normal approximation (`approx`)
#'   and the number of rounds run; the internal arguments of the
#'   entries (`args`); and, where used, `ar1`, `covariates` (the centred
#'   model matrix `x`, its column `names` and `centre`, the terms) and
#'   `declaration`, the internal name of the model's declaration. See
#'   [print.quelbrin_fit()], [summary.quelbrin_fit()], [plot.quelbrin_sr()],
#'   [predict.quelbrin_sr()], [acceptance()] and [as.mcmc.list()].
#' @seealso [fit_sp()] for the surplus-production model.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, year = year)
#' fit
#' coef(fit)
#' fit$convergence$verdict
#'
#' bh <- fit_sr(sim_bevholt$rec, sim_bevholt$ssb, model = "bevholt",
#'              spr0 = 0.02, sampler = "exact", niter = 500, burnin = 250)
#' acceptance(bh)
#'
#' # Without spr0: the (a, b) form
#' ab <- fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt)
#' coef(ab)
#'
#' # AR(1) residuals and an environmental covariate
#' d <- sim_ricker
#' d$temp <- sin(seq_len(nrow(d)))
#' ar <- fit_sr(rec, ssb, model = "ricker", data = d, year = year, ar1 = TRUE,
#'              covariates = ~ temp)
#' predict(ar, newdata = data.frame(ssb = 5e5, temp = 0.5), conditional = TRUE)
#' @export
fit_sr <- function(rec, ssb, model, data = NULL, year = NULL, spr0 = NULL, prior = NULL,
                   init = NULL, propvar = NULL, niter = NULL, burnin = 1000, thin = 1,
                   nchains = 3, sampler = c("adaptive", "exact", "classic"),
                   control = adapt_control(), tune = tune_control(), quiet = TRUE,
                   ar1 = FALSE, covariates = NULL) {
  fn <- "fit_sr"
  cl <- match.call()
  sr_models <- model_names("sr")
  if (missing(rec)) abort_arg(fn, "rec", "is required: the recruitment series")
  if (missing(ssb)) abort_arg(fn, "ssb", "is required: the spawning-stock series")
  if (missing(model)) {
    abort_arg(fn, "model", "is required: one of ",
              paste0("\"", sr_models, "\"", collapse = ", "))
  }
  model <- check_choice(model, sr_models, fn, "model")
  def <- model_def(model)
  data <- check_data_frame(data, fn)
  env <- parent.frame()
  rec <- check_series(data_arg(substitute(rec), data, env, fn, "rec"), fn, "rec", 3L)
  ssb <- check_series(data_arg(substitute(ssb), data, env, fn, "ssb"), fn, "ssb", 3L)
  if (length(ssb) != length(rec)) {
    abort_arg(fn, "ssb", sprintf("must have the length of `rec` (%d), not %d",
                                 length(rec), length(ssb)))
  }
  year <- if (missing(year)) NULL else data_arg(substitute(year), data, env, fn, "year")
  year <- check_year(year, length(rec), fn)
  if ("spr0" %in% def$constants) {
    if (!is.null(spr0)) {
      spr0 <- check_number(spr0, fn, "spr0", 0)
    } else if (!is.null(def$without_constants)) {
      def <- model_def(def$without_constants)
    } else {
      abort_arg(fn, "spr0", "is required for model = \"", model, "\": the spawning stock ",
                "per recruit in the unfished state")
    }
  } else if (!is.null(spr0)) {
    warning(fn, ": `spr0` is used only by model = ",
            paste0("\"", Filter(function(m) "spr0" %in% model_def(m)$constants, sr_models),
                   "\"", collapse = ", "), "; ignored", call. = FALSE)
    spr0 <- NULL
  }
  # Data whose medians, spreads or ratios overflow double arithmetic once
  # squared are refused here, with the argument named.
  s <- c(rec = check_series_scale(rec, fn, "rec"), ssb = check_series_scale(ssb, fn, "ssb"))
  check_data_scale(s[["rec"]] / s[["ssb"]], fn, "rec",
                   "a median over the median of `ssb` (the unit of the slope alpha)")
  if (!is.null(spr0)) {
    check_data_scale(spr0 * s[["rec"]] / s[["ssb"]], fn, "spr0",
                     "a value, times the median of `rec` over that of `ssb`,")
  }
  sampler <- check_choice(sampler, c("adaptive", "exact", "classic"), fn, "sampler")
  ctl <- check_controls(niter, burnin, thin, nchains, fn, sampler)
  control <- check_adapt_control(control, fn)
  tune <- check_tune(tune, fn)
  quiet <- check_flag(quiet, fn, "quiet")
  ar1 <- check_flag(ar1, fn, "ar1")
  cov <- sr_covariates(covariates, data, length(rec), fn)
  if (ar1 && !is.null(year) && !isTRUE(all(diff(year) == 1))) {
    abort_arg(fn, "year", "must be consecutive years in increasing order for `ar1 = TRUE`, ",
              "whose residual of each year follows from that of the year before")
  }
  title <- def$title
  # AR(1) residuals and covariates (and the adaptive family's (a, b) form)
  # run through the declaration of the curve with a linear part
  # (R/sr-linear.R).
  if (ar1 || !is.null(cov) || (isTRUE(def$linear_adaptive) && sampler == "adaptive")) {
    if (sampler != "adaptive") {
      abort_arg(fn, "sampler", "must be \"adaptive\" for ",
                if (ar1) "`ar1 = TRUE`" else "`covariates`",
                ", which only the adaptive sampler fits; not \"", sampler, "\"")
    }
    def <- model_def(paste0(def$name, linear_suffix))
    title <- paste0(title, if (ar1) " with AR(1) residuals",
                    if (!is.null(cov)) paste0(if (ar1) " and" else " with", " covariates"))
    clash <- intersect(cov$names, c(def$columns(c(rec = 1, ssb = 1), "adaptive",
                                                list(extra = list()))$draws$names, "rho"))
    if (length(clash)) {
      abort_arg(fn, "covariates", "must not be named like a parameter of the curve: ",
                paste(clash, collapse = ", "))
    }
  }

  obs <- data.frame(ssb = ssb, rec = rec)
  if (!is.null(year)) obs <- cbind(year = year, obs)
  base <- list(model = model, title = title, n = length(rec), data = obs, spr0 = spr0)
  if (def$name != model) base$declaration <- def$name
  if (ar1) base$ar1 <- TRUE
  if (!is.null(cov)) base$covariates <- cov
  fit_model(def, list(rec = rec, ssb = ssb, spr0 = spr0, ar1 = ar1, covariates = cov), base,
            prior, init, propvar, ctl, sampler, control, tune, quiet, fn, cl, "quelbrin_sr")
}

#' Fit the surplus-production model by Markov chain Monte Carlo
#'
#' Fits a generalised surplus-production model of relative biomass to a catch
#' series and an abundance index, through the package's compiled sampler.
#' Only the two series are required.
#'
#' @section Model:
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
#' independence proposals: a mixture of eight t distributions fitted along
#' the warm-up's path, which follows the curved \eqn{(r, K)} ridge of a
#' series whose index says little, and, in one iteration in twenty, a
#' widened t at each mode found, which brings back a chain that has reached
#' the plateau of a stock that starts at the floor of the biomass (low
#' \eqn{B_0}) and lets it move between modes. Both are fixed before the
#' kept draws, so the chains stay exact. Since the mixture is fitted to the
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
#' @section Starting values, scale and tuning:
#' Default starts: `r` and `K` at the best point of a 30 x 30 grid over the
#' central 95 % of their priors (scored by the log posterior at the best
#' \eqn{q} and \eqn{\sigma^2} given them: the posterior can have a second,
#' lower plateau where the stock has crashed) and `sigma2` the residual
#' variance there, at least 0.05. The fit runs on catch and index divided by
#' their medians and reports everything in the data's units. Proposal
#' variances of the exact and classic samplers (names `r` and `K`) are tuned
#' as in [fit_sr()].
#'
#' @section Mixing (exact and classic samplers):
#' Their catchability drawn by Gibbs and the \eqn{(r, K)} step are strongly
#' correlated (the index fixes \eqn{q A_t}, and \eqn{(r, K)} lie on a ridge
#' of nearly equal MSY), so neighbouring draws are alike: `thin = NULL` keeps
#' one draw in ten for them (and every draw for the adaptive sampler). Check
#' [summary.quelbrin_fit()]'s R-hat and effective sample sizes.
#'
#' @section Size of a fit:
#' As for [fit_sr()]: at most \eqn{2^{30}} numbers are kept, and each draw
#' of the classic and exact samplers also holds the biomass of every year
#' while the entry runs, so a long series takes more of the bound per draw;
#' a request beyond it is refused before anything runs.
#'
#' @section No-U-Turn sampler:
#' `sampler = "nuts"` moves all of \eqn{(\log r, \log K}, logit \eqn{B_0}
#' when `dep0 = NULL`, \eqn{\log \sigma^2)} at once with the No-U-Turn
#' sampler (Hoffman and Gelman 2014) in the form Stan uses (Betancourt 2017):
#' trajectories of leapfrog steps along the exact gradient of the log
#' posterior (with \eqn{\log q} integrated out, and drawn from its full
#' conditional for each kept draw), doubled until they turn back, a state
#' chosen along each in proportion to its density, and at most
#' `2^max_depth` steps. The warm-up (`burnin` iterations) sets the step size
#' by dual averaging towards a mean acceptance of `delta` and a diagonal or
#' dense metric in windows of growing length, as Stan does; then both are
#' frozen. The chains start near the distinct local optima of a mode search
#' from several starts (see [nuts_control()]); a chain whose acceptance after
#' the warm-up is below half its warm-up's is run again from the best mode,
#' and the fit warns and says so in its verdict (as does a chain with more
#' than 25 % of divergent transitions); `fit$adaptive$starts` holds the
#' starts on the unconstrained scale. The run length, parallel chains,
#' verdict and [update()][update.quelbrin_fit] are those of the adaptive
#' sampler. The adaptive sampler's production fits start from the same mode
#' search, and restart a chain whose acceptance after the warm-up falls
#' below half of what its frozen proposal should give.
#'
#' @section Missing values:
#' Leading missing values of `index` mark the years before the index starts
#' and are dropped. Any other missing value (`NA`) is a year without a
#' survey: the biomass steps through it by the catch as through any other
#' year, and only that year's term leaves the likelihood; the fitted index,
#' the residuals, [loo()][loo.quelbrin_fit] and the plots skip it. At least
#' three index values must be present. The catch must be complete: a missing
#' catch is an error, since the model cannot step the biomass through it.
#'
#' @section State-space model (`process = TRUE`):
#' The biomass has lognormal process error,
#' \deqn{B_{t+1} = g(B_t, C_t) e^{\eta_t}, \quad \eta_t \sim N(0, \sigma_p^2),}
#' with \eqn{g} the production step above, floored by \eqn{\max(g, 0.01)} (and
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
#' `dep0` is estimated unless given, with a Beta(1, 1) prior;
#' \eqn{\sigma_p} is estimated unless `sigma_p` fixes it.
#'
#' Default priors, beyond those of \eqn{r} and \eqn{K} above:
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
#' \eqn{\mathrm{logit}\,B_0}, \eqn{\log \sigma_p^2},
#' \eqn{\log \sigma_j^2} and the states \eqn{\log B_1, \dots,
#' \log B_{n-1}}), with a dense metric and the step size adapted in the
#' warm-up (`burnin`, at least 20 iterations) and the gradient derived by
#' hand. Chains start around the mode of the model without process error and
#' run on the current [future::plan()] as for the adaptive sampler, with the
#' same run length rule (the first round keeps 1000 draws per chain) and
#' verdict, judged on the parameters and the final biomass. Divergent
#' transitions after the warm-up warn. The draws hold `r`, `K`, `dep0` and
#' `sigma2_p` (when estimated), then `sigma2` and `q` of each index;
#' `fit$biomass` the biomass of every year and `fit$process` the deviations
#' \eqn{\eta_t} (one matrix per chain). See [predict.quelbrin_spstate()],
#' [hindcast()], [status()] and [project()].
#'
#' @inheritParams fit_sr
#' @param catch Catch of each year, in weight (the unit of `K` and of the
#'   biomass), non-negative: a year of zero catch (a closed season) is
#'   ordinary data, but at least one year must have a catch.
#' @param index Abundance index, positive, for the last `length(index)` years
#'   of `catch` (not longer than `catch`); `NA` marks a year without a value
#'   (see Missing values); with `process = TRUE` also a matrix or data frame
#'   of indices, one row per catch year, `NA` where not observed, or `NULL`
#'   (the prior alone).
#' @param year Optional years of the catch series, used for labels; they
#'   must increase strictly (one distinct year per catch value, in order),
#'   since the model steps from each year to the next.
#' @param burnin Iterations of each chain before the first kept draw (the
#'   warm-up, with adaptation, of the adaptive and NUTS samplers); `NULL`
#'   (the default) is 40,000 for the adaptive sampler of the
#'   observation-error model (see Details) and 1000 otherwise.
#' @param thin Thinning interval; `NULL` is 10 for the exact and classic
#'   samplers and 1 for the adaptive and NUTS ones.
#' @param sampler `"adaptive"`, `"nuts"`, `"exact"` or `"classic"`; see
#'   [fit_sr()]'s Samplers and No-U-Turn sampler below.
#' @param nuts Settings of the NUTS sampler, from [nuts_control()].
#' @param p Exponent of the production function, \eqn{p > 1}; 2 gives the
#'   logistic (Schaefer) form.
#' @param dep0 Relative biomass \eqn{B_0} at the start of the first year (1
#'   is the unfished level). A number fixes it at that value: choose it from
#'   what is known of the stock before the series starts; it must lie in
#'   (0, 10], and a value above 1 (a stock above its carrying capacity)
#'   warns. Beyond 10 the logistic model's biomass falls below zero in the
#'   first year for any \eqn{r} above 0.11, to the floor of 0.01, so the
#'   fit would say nothing about the start. `NULL` (or `NA`)
#'   estimates it (adaptive and NUTS samplers only), with the beta prior of Default
#'   priors: do so when the series may start from a fished-down stock, as an
#'   index that rises over the first years suggests.
#' @param cfrac Fraction of a year's catch taken before the index is
#'   measured, in \[0, 1\].
#' @param prior,init,propvar Named values that replace the defaults; see the
#'   sections above (`init` may hold `dep0` when it is estimated).
#' @param process `TRUE` fits the state-space model with process error (see
#'   the section State-space model); `dep0` is then estimated unless given.
#' @param sigma_p With `process = TRUE`: the standard deviation of the process
#'   error, fixed at the value given, or `NULL` to estimate it.
#' @param index_se With `process = TRUE`: optional standard errors of the log
#'   index, of the shape of `index`, added in quadrature to each index's
#'   observation variance.
#' @return An object of class `c("quelbrin_sp", "quelbrin_fit")`, as for
#'   [fit_sr()]. The biomass of every year is not stored but recomputed
#'   from each draw when an output needs it (`K_internal` holds each draw's
#'   \eqn{K} on the fit's internal scale for that); `summary(fit, biomass =
#'   TRUE)` and `posterior::as_draws_df(fit, biomass = TRUE)` show it.
#'   `fit_check` holds the lack-of-fit check (see Lack of fit).
#'
#' @section Lack of fit:
#' A fit can converge to a curve that misses the index, such as a flat
#' fitted index under `dep0 = 1` for an index that rises from the start.
#' Every fit therefore tests the posterior-median log residuals of the
#' index, in year order: the runs test of [plot.quelbrin_sr()] (too few
#' runs of one sign) and the least-squares trend of the residuals on the
#' year (a two-sided t-test of its slope). When either p-value is below
#' 0.01, `fit_sp()` warns, names the likely cause and what to try (with
#' `dep0` fixed, to estimate it); [print()][print.quelbrin_fit] shows the
#' check either way, and `fit$fit_check` keeps it.
#' @seealso [predict.quelbrin_sp()] for MSY and the stock status,
#'   [plot.quelbrin_sp()].
#' @examples
#' set.seed(2)
#' fit <- fit_sp(catch, index, data = sim_production, year = year)
#' fit
#' predict(fit)
#' @export
fit_sp <- function(catch, index, data = NULL, year = NULL, p = 2, dep0 = 1, cfrac = 0,
                   prior = NULL, init = NULL, propvar = NULL, niter = NULL, burnin = NULL,
                   thin = NULL, nchains = 3,
                   sampler = c("adaptive", "nuts", "exact", "classic"),
                   control = adapt_control(), tune = tune_control(), quiet = TRUE,
                   nuts = nuts_control(), process = FALSE, sigma_p = NULL, index_se = NULL) {
  fn <- "fit_sp"
  cl <- match.call()
  if (missing(catch)) abort_arg(fn, "catch", "is required: the catch series")
  if (missing(index)) abort_arg(fn, "index", "is required: the abundance index")
  data <- check_data_frame(data, fn)
  env <- parent.frame()
  catch <- check_series(data_arg(substitute(catch), data, env, fn, "catch"), fn, "catch", 2L,
                        zero_ok = TRUE)
  index <- data_arg(substitute(index), data, env, fn, "index")
  process <- check_flag(process, fn, "process")
  if (process) {
    return(fit_sp_process(catch, index, substitute(index_se), substitute(year), data, env,
                          missing(year), p, if (missing(dep0)) NULL else dep0, cfrac, sigma_p,
                          prior, init, propvar, niter, if (is.null(burnin)) 1000 else burnin,
                          thin, nchains,
                          if (missing(sampler)) NULL else sampler, control, quiet,
                          if (missing(nuts)) NULL else check_nuts_control(nuts, fn), fn, cl))
  }
  if (!is.null(sigma_p) || !missing(index_se)) {
    abort_arg(fn, if (is.null(sigma_p)) "index_se" else "sigma_p", "belongs to the ",
              "state-space model: give `process = TRUE` with it")
  }
  if (is.numeric(index) && is.null(dim(index)) && length(index) && is.na(index[1L])) {
    # Leading NAs: the years before the index starts.
    first <- which(!is.na(index))
    index <- if (length(first)) index[min(first):length(index)] else numeric()
  }
  # A missing value inside the index (or after it) is a year without a
  # survey: it drops that year's term from the likelihood, while the biomass
  # steps through it by the catch. The values present are checked as a
  # series of their own.
  if (is.numeric(index) && is.null(dim(index)) && anyNA(index)) {
    # Each value present is checked where it stands, so that an error names
    # its element; a missing one stands in as 1 for the check.
    present <- !is.na(index)
    check_series(replace(index, !present, 1), fn, "index")
    if (sum(present) < 3L) {
      abort_arg(fn, "index", sprintf("must hold at least 3 values present (not NA), not %d",
                                     sum(present)))
    }
    index <- replace(rep(NA_real_, length(index)), present, as.double(index[present]))
  } else {
    index <- check_series(index, fn, "index", 3L)
  }
  n <- length(catch)
  m <- length(index)
  if (m > n) {
    abort_arg(fn, "index", sprintf(paste0("must not be longer than `catch`: it covers the ",
                                          "last years of the catch series (%d index values, ",
                                          "%d catch years)"), m, n))
  }
  year <- check_catch_years(
    if (missing(year)) NULL else data_arg(substitute(year), data, env, fn, "year"), n, fn)
  # A closed season has zero catch, so the catch is scaled by the median of
  # the years with a catch.
  s <- c(catch = check_series_scale(catch, fn, "catch"),
         index = check_series_scale(index[!is.na(index)], fn, "index"))
  p <- check_number(p, fn, "p", 1, what = "the production exponent")
  sampler <- check_choice(sampler, c("adaptive", "nuts", "exact", "classic"), fn, "sampler")
  # NULL (or NA) asks for dep0 to be estimated, which the adaptive and NUTS
  # samplers' production entries do with a beta prior; the others need it fixed.
  if (is.null(dep0) || (length(dep0) == 1L && is.na(dep0) && !is.nan(dep0))) {
    if (!continues_chains(sampler)) {
      abort_arg(fn, "dep0", "must be a single finite number for sampler = \"", sampler,
                "\" (only the adaptive sampler estimates it, or sampler = \"nuts\"; NULL or NA ",
                "asks for that)")
    }
    dep0 <- NA_real_
  } else {
    dep0 <- check_dep0(dep0, fn, paste0(
      "the starting relative biomass", if (continues_chains(sampler)) ", or NULL to estimate it"))
  }
  cfrac <- check_number(cfrac, fn, "cfrac", 0, 1, TRUE, TRUE, what = "a fraction of the catch")
  # The adaptive sampler's own warm-up, unless one is given (see the
  # declaration's adaptive_warmup).
  if (is.null(burnin)) {
    burnin <- if (sampler == "adaptive") model_def("sp")$adaptive_warmup else 1000
  }
  ctl <- check_controls(niter, burnin, thin, nchains, fn, sampler, sp_thin = 10L)
  control <- check_adapt_control(control, fn)
  tune <- check_tune(tune, fn)
  quiet <- check_flag(quiet, fn, "quiet")
  nuts <- check_nuts_control(nuts, fn)

  def <- model_def("sp")
  base <- list(model = "sp", title = def$title, n = n, m = m,
               data = data.frame(year = year, catch = catch,
                                 index = c(rep(NA_real_, n - m), index)),
               p = p, dep0 = dep0, cfrac = cfrac)
  fit <- fit_model(def, list(catch = catch, index = index, p = p, dep0 = dep0, cfrac = cfrac),
                   base, prior, init, propvar, ctl, sampler, control, tune, quiet, fn, cl,
                   "quelbrin_sp", nuts)
  fit$fit_check <- lack_of_fit(fit)
  if (!fit$fit_check$passed) {
    warning(fn, ": lack of fit: ", fit$fit_check$advice, call. = FALSE)
  }
  fit
}

# The defaults merged with what the user gave, the checks across values, the
# internal arguments, and then the sampler family's run; shared by both
# fitting functions.
fit_model <- function(def, data, base, prior, init, propvar, ctl, sampler, control, tune,
                      quiet, fn, cl, class, nuts = NULL) {
  prior <- merge_named(def$prior(data), prior, fn, "prior")
  prior <- check_named(prior, def$prior_rules[intersect(names(prior), names(def$prior_rules))],
                       fn, "prior")
  def$check_prior(prior, fn)
  # The default starts derive from the prior, so a prior whose logs or
  # squares overflow is refused before they are formed.
  check_named_magnitude(prior, fn, "prior")
  init <- merge_named(default_init(def, data, prior, init), init, fn, "init")
  init <- check_named(init, def$init_rules[names(init)], fn, "init")
  def$check_init(init, prior, fn)
  check_named_magnitude(init, fn, "init")
  propvar <- check_propvar(propvar, def$propvar_names, fn)
  if (continues_chains(sampler)) {
    ignored <- c(if (!is.null(propvar)) "propvar", if (!is.null(cl$tune)) "tune")
    if (length(ignored)) {
      warning(fn, ": ", paste0("`", ignored, "`", collapse = " and "), " serve",
              if (length(ignored) == 1L) "s", " only the exact and classic samplers, ",
              "and the ", sampler, " sampler adapts its own proposal; ignored", call. = FALSE)
    }
  }

  s <- def$scale(data)
  args <- def$args(data, def$prior_internal(prior, s), s)
  check_fit_size(def$columns(s, sampler, args), base$n, ctl, control, fn)
  init_int <- def$init_internal(init, s)
  fit <- c(base, list(sampler = sampler, entry = def$entry_name(sampler), prior = prior,
                      scale = s, call = cl))
  if (sampler == "adaptive") {
    # The adaptive run sets the verdict itself, from its last round's table.
    fit <- fit_adaptive(fit, def, args, init_int, ctl, control, quiet, fn)
  } else if (sampler == "nuts") {
    fit <- fit_nuts(fit, def, args, init_int, ctl, control, nuts, quiet, fn)
  } else {
    fit <- fit_tuned(fit, def, args, init_int, propvar, ctl, sampler, tune, quiet, fn)
    fit$control <- control
    fit$convergence <- convergence(fit$draws, control, fit$controls)
  }
  structure(fit, class = c(class, "quelbrin_fit"))
}

# The model's default starts, computed only when the user has not given every
# one of them (the production model's start is a grid search over r and K):
# with all given, placeholders under the same names, which merge_named()
# then replaces. A model lists its starts in `init_names` where they depend
# on the data, else they are the names of its `init_rules`.
default_init <- function(def, data, prior, user) {
  wanted <- if (is.null(def$init_names)) names(def$init_rules) else def$init_names(data)
  given <- if (is.list(user) || is.numeric(user)) names(user)
  if (length(given) && all(wanted %in% given)) {
    return(stats::setNames(rep(NA_real_, length(wanted)), wanted))
  }
  def$init(data, prior)
}
