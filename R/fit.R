#' Fit a stock-recruitment curve by Markov chain Monte Carlo
#'
#' Fits the `r models_doc("sr", "or", labels = TRUE)` curve to a recruitment
#' series against a spawning-stock series,
#' with normal errors on the log scale, through the package's compiled
#' samplers. Only the data and the model name are required: the priors, the
#' starting values, the proposals and the run length have defaults, and every
#' default can be overridden. Residuals can follow an AR(1) process
#' (`ar1 = TRUE`), and environmental covariates can shift log recruitment
#' (`covariates`).
#'
#' @section Models:
#' With stock \eqn{S}, recruitment \eqn{R} and \eqn{\log R_i = \log f(S_i) +
#' e_i}, \eqn{e_i \sim N(0, \sigma^2)}, each curve \eqn{f} has its own help
#' page, listed under See also: its parameters, its draw columns, its default
#' priors (the names `prior` accepts, with what each is) and its default
#' starts. Every model puts a gamma prior on the precision \eqn{1/\sigma^2}
#' with `prec_shape = 0.01` and `prec_scale = 100`: proper, and nearly flat on
#' \eqn{\log\sigma} for \eqn{\sigma} above about 0.1. Give any subset of a
#' model's hyperparameters to `prior`, as a named vector or list. AR(1)
#' residuals and covariates add their own (see AR(1) residuals and
#' covariates).
#'
#' @section Starting values and scale:
#' The default starts are on each model's page, with `sigma2` the variance of
#' the log data, at least 0.05. The fit runs on
#' stock and recruitment divided by their medians and transforms the priors,
#' the starts, the proposals and the draws exactly; every value that goes in
#' or comes out is in the data's own units. (The classic and exact samplers
#' perturb their starts by noise of a fixed absolute size, which is why the
#' scale matters; the Ricker entries start \eqn{\beta} at a uniform step of
#' width 0.5 in the rescaled units, and `init` gives the centre of that step.)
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
#' draw. In the Beverton-Holt without AR(1) residuals or covariates, which
#' has no location, the step instead targets \eqn{(S_0, h)} with
#' \eqn{\sigma^2} integrated out (in closed form under its gamma prior on
#' \eqn{1/\sigma^2}), and \eqn{\sigma^2} is drawn given them right after
#' it. A warm-up of at least 400 iterations also fits a multivariate
#' \eqn{t} (5 degrees of freedom, the covariance of the states in the
#' second half of the warm-up times 1.2) on the same scale, and tries it as
#' an independence proposal in the last quarter; in a kept iteration the
#' step is then that proposal with a probability that rises from 0 at a
#' mean acceptance there of 0.35 to 0.95 at 0.6 and above (from 0.2 to 0.95
#' at 0.45 for those Beverton-Holt fits and the plain Ricker, whose
#' \eqn{t} fits are close), and the normal step otherwise; those
#' Beverton-Holt chains all use one \eqn{t}, pooled from the fits of
#' every chain's warm-up (the mean of their centres, the mean of their
#' scale matrices plus the spread of the centres), which a single warm-up
#' of a few hundred states tends to fit too narrow along the long tail of
#' \eqn{h} near 1. (The \eqn{t} is fitted to where the warm-up has been, so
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
#' given `propvar` (named: `r propvar_doc()`; variances in the data's units)
#' skips the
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
#' @param model One of `r models_doc("sr", "or")`.
#' @param data Optional data frame holding the series.
#' @param year Optional years of the observations (numbers, distinct), kept as
#'   the column `year` of `fit$data`.
#' @param spr0 Spawning stock per recruit in the unfished state, in units of
#'   `ssb` per unit of `rec`; used only for `"bevholt"`, whose steepness form
#'   it selects (without it the \eqn{(a, b)} form is fitted).
#' @param prior Named hyperparameters that replace the defaults (see Models
#'   and each model's page).
#' @param init Named starting values that replace the defaults.
#' @param propvar Named proposal variances of the exact and classic samplers,
#'   positive; `NULL` tunes them. (A variance of 0 would give a chain that
#'   never moves, and is an error.)
#' @param niter Draws kept per chain. `NULL`: set by diagnostics for the
#'   adaptive sampler (see Run length), 2000 for the others.
#' @param burnin Iterations of each chain before the first kept draw (the
#'   warm-up, with adaptation, of the adaptive sampler). `NULL`: 700 for the
#'   adaptive sampler's Beverton-Holt (steepness form) and Ricker curves
#'   without AR(1) residuals or covariates, 1000 otherwise.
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
#' @family stock-recruitment models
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
                   init = NULL, propvar = NULL, niter = NULL, burnin = NULL, thin = 1,
                   nchains = 3, sampler = c("adaptive", "exact", "classic"),
                   control = adapt_control(), tune = tune_control(), quiet = TRUE,
                   ar1 = FALSE, covariates = NULL) {
  fn <- "fit_sr"
  cl <- match.call()
  if (missing(rec) || missing(ssb) || missing(model)) {
    refuse_missing_sr(missing(rec), missing(ssb), fn)
  }
  if (!is_model_of(model, "sr")) model <- check_choice(model, model_names("sr"), fn, "model")
  def <- model_core(model)
  data <- check_data_frame(data, fn)
  env <- parent.frame()
  rec <- check_series(data_arg(substitute(rec), data, env, fn, "rec"), fn, "rec", 3L)
  ssb <- check_series(data_arg(substitute(ssb), data, env, fn, "ssb"), fn, "ssb", 3L)
  if (length(ssb) != length(rec)) refuse_lengths(rec, ssb, fn)
  year <- if (missing(year)) NULL else data_arg(substitute(year), data, env, fn, "year")
  if (!is.null(year)) year <- check_year(year, length(rec), fn)
  # A curve with a model constant (the Beverton-Holt steepness form) checks
  # it, or falls back to its form without it.
  if ("spr0" %in% def$constants) {
    fitted <- sr_constants(def, spr0, model, fn)
    def <- fitted$def
    spr0 <- fitted$spr0
  } else if (!is.null(spr0)) {
    spr0 <- ignore_spr0(fn)
  }
  # Data whose medians, spreads or ratios overflow double arithmetic once
  # squared are refused here, with the argument named.
  s <- c(rec = check_series_scale(rec, fn, "rec"), ssb = check_series_scale(ssb, fn, "ssb"))
  if (!in_magnitude(s[["rec"]] / s[["ssb"]])) {
    check_data_scale(s[["rec"]] / s[["ssb"]], fn, "rec",
                     "a median over the median of `ssb` (the unit of the slope alpha)")
  }
  if (!is.null(spr0)) check_spr0_scale(spr0, s, fn)
  sampler <- check_choice(sampler, c("adaptive", "exact", "classic"), fn, "sampler")
  # The adaptive chains' own warm-up where the declaration has one
  # (adaptive_warmup), unless one is given; the curves with a linear part
  # run other entries, and keep 1000.
  if (is.null(burnin)) {
    burnin <- if (sampler == "adaptive" && !is.null(def$adaptive_warmup) && !isTRUE(ar1) &&
                  is.null(covariates)) def$adaptive_warmup else 1000
  }
  ctl <- check_controls(niter, burnin, thin, nchains, fn, sampler)
  # A default fit's settings are the defaults built with the package (see
  # adapt_control()); given ones are checked.
  control <- if (missing(control)) default_adapt_control else check_adapt_control(control, fn)
  tune <- if (missing(tune)) default_tune_control else check_tune(tune, fn)
  quiet <- check_flag(quiet, fn, "quiet")
  ar1 <- check_flag(ar1, fn, "ar1")
  # AR(1) residuals and covariates (and the adaptive family's (a, b) form)
  # run through the declaration of the curve with a linear part
  # (R/sr-linear.R), whose code a fit without them does not load.
  linear <- if (ar1 || !is.null(covariates) || isTRUE(def$linear_adaptive)) {
    sr_linear(def, covariates, data, rec, year, sampler, ar1, fn)
  }
  if (!is.null(linear)) def <- linear$def
  cov <- linear$cov

  # The data frame built directly, as data.frame() would build it: in a
  # fresh session data.frame() and its helpers cost more to load than the
  # rest of the checks.
  obs <- structure(list(ssb = ssb, rec = rec), class = "data.frame",
                   row.names = .set_row_names(length(rec)))
  if (!is.null(year)) obs <- cbind(year = year, obs)
  base <- list(model = model, title = if (is.null(linear)) def$title else linear$title,
               n = length(rec), data = obs, spr0 = spr0)
  if (def$name != model) base$declaration <- def$name
  if (ar1) base$ar1 <- TRUE
  if (!is.null(cov)) base$covariates <- cov
  fit_model(def, list(rec = rec, ssb = ssb, spr0 = spr0, ar1 = ar1, covariates = cov,
                      medians = s), base,
            prior, init, propvar, ctl, sampler, control, tune, quiet, fn, cl, "quelbrin_sr")
}

# The cold paths of fit_sr() live apart from it, so that a session's first
# fit does not load their code: the errors of missing arguments and of
# series of unequal lengths, the model constants, the years of an AR(1)
# fit, and the curves with a linear part.
refuse_missing_sr <- function(no_rec, no_ssb, fn) {
  if (no_rec) abort_arg(fn, "rec", "is required: the recruitment series")
  if (no_ssb) abort_arg(fn, "ssb", "is required: the spawning-stock series")
  abort_arg(fn, "model", "is required: one of ",
            paste0("\"", model_names("sr"), "\"", collapse = ", "))
}

refuse_lengths <- function(rec, ssb, fn) {
  abort_arg(fn, "ssb", sprintf("must have the length of `rec` (%d), not %d",
                               length(rec), length(ssb)))
}

# The declaration to fit for a curve whose form needs `spr0`, and `spr0`
# checked: the curve's own when it is given, else the form without it that
# the declaration names (spr0 NULL), else an error.
sr_constants <- function(def, spr0, model, fn) {
  if (!is.null(spr0)) return(list(def = def, spr0 = check_number(spr0, fn, "spr0", 0)))
  if (!is.null(def$without_constants)) {
    return(list(def = model_core(def$without_constants), spr0 = NULL))
  }
  abort_arg(fn, "spr0", "is required for model = \"", model, "\": the spawning stock ",
            "per recruit in the unfished state")
}

check_spr0_scale <- function(spr0, s, fn) {
  check_data_scale(spr0 * s[["rec"]] / s[["ssb"]], fn, "spr0",
                   "a value, times the median of `rec` over that of `ssb`,")
}

# The covariates of a fit, its years checked for AR(1) residuals, and the
# declaration and title of the curve with a linear part where the fit has
# one: list(def, title, cov).
sr_linear <- function(def, covariates, data, rec, year, sampler, ar1, fn) {
  cov <- if (!is.null(covariates)) sr_covariates(covariates, data, length(rec), fn)
  if (ar1 && !is.null(year) && !isTRUE(all(diff(year) == 1))) {
    abort_arg(fn, "year", "must be consecutive years in increasing order for `ar1 = TRUE`, ",
              "whose residual of each year follows from that of the year before")
  }
  title <- def$title
  if (ar1 || !is.null(cov) || (isTRUE(def$linear_adaptive) && sampler == "adaptive")) {
    def <- sr_linear_declaration(def, sampler, ar1, cov, fn)
    title <- paste0(title, if (ar1) " with AR(1) residuals",
                    if (!is.null(cov)) paste0(if (ar1) " and" else " with", " covariates"))
  }
  list(def = def, title = title, cov = cov)
}

# The warning for a `spr0` given to a curve without it, and the NULL it
# leaves.
ignore_spr0 <- function(fn) {
  warning(fn, ": `spr0` is used only by model = ",
          paste0("\"", Filter(function(m) "spr0" %in% model_def(m)$constants, model_names("sr")),
                 "\"", collapse = ", "), "; ignored", call. = FALSE)
  NULL
}

# The declaration of a curve with a linear part (AR(1) residuals,
# covariates, or the adaptive family's (a, b) form), which only the adaptive
# sampler runs; covariates must not take a name of the curve's draws.
sr_linear_declaration <- function(def, sampler, ar1, cov, fn) {
  if (sampler != "adaptive") {
    abort_arg(fn, "sampler", "must be \"adaptive\" for ",
              if (ar1) "`ar1 = TRUE`" else "`covariates`",
              ", which only the adaptive sampler fits; not \"", sampler, "\"")
  }
  def <- model_def(paste0(def$name, linear_suffix))
  clash <- intersect(cov$names, c(def$columns(c(rec = 1, ssb = 1), "adaptive",
                                              list(extra = list()))$draws$names, "rho"))
  if (length(clash)) {
    abort_arg(fn, "covariates", "must not be named like a parameter of the curve: ",
              paste(clash, collapse = ", "))
  }
  def
}

#' Fit the surplus-production model by Markov chain Monte Carlo
#'
#' Fits a generalised surplus-production model of relative biomass to a catch
#' series and an abundance index, through the package's compiled sampler.
#' Only the two series are required.
#'
#' @section Models:
#' The model without process error (the default) and the state-space model
#' (`process = TRUE`) each have their own help page, listed under See also:
#' the production step, the index, the samplers that run it, its draw
#' columns, its default priors (the names `prior` accepts, with what each
#' is) and its default starts.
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
#' @section The shape p:
#' With `bmsyk_prior = c(a, b)`, \eqn{p} is sampled through
#' \eqn{\phi = B_{MSY}/K = p^{-1/(p-1)}}, the biomass at MSY relative to
#' \eqn{K} (1/2 for \eqn{p = 2}), whose prior is Beta(a, b) truncated to
#' \eqn{(e^{-1}, 1)}: the range of \eqn{p > 1}, which the model needs
#' (\eqn{p = 1} has no surplus production, and below it the surplus is
#' negative). The prior names are `bmsyk_shape1` and `bmsyk_shape2`, the
#' start `init = c(bmsyk = )` (by default that of `p`). The r prior
#' follows each draw's \eqn{p}: `r_meanlog` is then the meanlog for the
#' Schaefer form, and given \eqn{p} the prior of \eqn{r} is lognormal with
#' meanlog `r_meanlog + log(p / (2 (p - 1)))` and log variance `r_varlog`;
#' so \eqn{F_{MSY} = r (p - 1)/p} is lognormal(`r_meanlog - log(2)`,
#' `r_varlog`) whatever \eqn{p}, and independent of it a priori. Both
#' samplers move \eqn{\log((\phi - e^{-1})/(1 - \phi))} and, in place of
#' \eqn{\log r}, \eqn{\log r_S} with \eqn{r_S = 2 r (p - 1)/p}, the
#' \eqn{r} of the Schaefer form with the same \eqn{F_{MSY}}: the data fix
#' \eqn{F_{MSY}} far better than \eqn{r}, which grows without bound as
#' \eqn{p} approaches 1, so these coordinates are nearly independent where
#' \eqn{(\log r, p)} would lie on a curved ridge. The NUTS gradient runs
#' through \eqn{p} by the adjoint of the recursion. The draws
#' hold `p` as a column after `dep0`, and every output (status, reference
#' points, predictions, projections, retrospective and hindcast refits,
#' `loo()`, the prior plot) uses each draw's \eqn{p}; `fit$p` is `NA`.
#' The state-space model takes the same prior and the same r prior; its
#' NUTS sampler moves \eqn{\log(p - 1)} with the gradient through the
#' recursion. A prior with much weight near \eqn{B_{MSY}/K = 1} reaches very
#' large \eqn{p}, where the production curve falls off a cliff just above
#' \eqn{B_{MSY}} and the samplers slow down (NUTS may diverge); most of its
#' weight below about 0.7 (\eqn{p} below about 4.5) keeps them well
#' behaved, e.g. `c(10, 10)`.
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
#'   (the default) is 40,000 for the adaptive sampler of the model without
#'   process error (see [model_sp]), 600 for the state-space model (see
#'   [model_spstate]) and 1000 otherwise.
#' @param thin Thinning interval; `NULL` is 10 for the exact and classic
#'   samplers and 1 for the adaptive and NUTS ones.
#' @param sampler `"adaptive"`, `"nuts"`, `"exact"` or `"classic"`; see
#'   [fit_sr()]'s Samplers and No-U-Turn sampler below.
#' @param nuts Settings of the NUTS sampler, from [nuts_control()].
#' @param p Exponent of the production function, \eqn{p > 1}; 2 gives the
#'   logistic (Schaefer) form. With `bmsyk_prior`, the start of the sampled
#'   \eqn{p}.
#' @param bmsyk_prior `NULL` (the default) fixes \eqn{p} at `p`; or
#'   `c(shape1, shape2)`, the shapes of a Beta prior on
#'   \eqn{B_{MSY}/K = p^{-1/(p-1)}}, which makes \eqn{p} a sampled
#'   parameter, in both production models (adaptive and NUTS samplers; see
#'   The shape p).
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
#'   models' pages and the sections above (`init` may hold `dep0` when it is
#'   estimated).
#' @param process `TRUE` fits the state-space model with process error (see
#'   [model_spstate]); `dep0` is then estimated unless given.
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
#' @family surplus-production models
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
                   nuts = nuts_control(), process = FALSE, sigma_p = NULL, index_se = NULL,
                   bmsyk_prior = NULL) {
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
                          prior, init, propvar, niter, burnin, thin, nchains,
                          if (missing(sampler)) NULL else sampler, control, quiet,
                          if (missing(nuts)) NULL else check_nuts_control(nuts, fn), fn, cl,
                          bmsyk_prior))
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
  bmsyk_prior <- check_bmsyk_prior(bmsyk_prior, fn)
  if (!is.null(bmsyk_prior)) {
    if (!continues_chains(sampler)) {
      abort_arg(fn, "bmsyk_prior", "needs sampler = \"adaptive\" or \"nuts\": the ", sampler,
                " sampler takes p fixed (give `bmsyk_prior = NULL`)")
    }
    if (!(sp_bmsyk(p) > sp_bmsyk_lower && sp_bmsyk(p) < 1)) {
      abort_arg(fn, "p", "must be a start whose B_MSY/K lies in (1/e, 1), not ", format(p))
    }
  }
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
    burnin <- if (sampler == "adaptive") model_core("sp")$adaptive_warmup else 1000
  }
  ctl <- check_controls(niter, burnin, thin, nchains, fn, sampler, sp_thin = 10L)
  control <- if (missing(control)) default_adapt_control else check_adapt_control(control, fn)
  tune <- if (missing(tune)) default_tune_control else check_tune(tune, fn)
  quiet <- check_flag(quiet, fn, "quiet")
  nuts <- check_nuts_control(nuts, fn)

  def <- model_core("sp")
  base <- list(model = "sp", title = def$title, n = n, m = m,
               data = plain_frame(year = year, catch = catch,
                                  index = c(rep(NA_real_, n - m), index)),
               p = if (is.null(bmsyk_prior)) p else NA_real_, dep0 = dep0, cfrac = cfrac)
  if (!is.null(bmsyk_prior)) base$bmsyk_prior <- bmsyk_prior
  fit <- fit_model(def, list(catch = catch, index = index, p = p, dep0 = dep0, cfrac = cfrac,
                             bmsyk_prior = bmsyk_prior),
                   base, prior, init, propvar, ctl, sampler, control, tune, quiet, fn, cl,
                   "quelbrin_sp", nuts)
  fit$fit_check <- lack_of_fit(fit)
  if (!fit$fit_check$passed) {
    warning(fn, ": lack of fit: ", fit$fit_check$advice, call. = FALSE)
  }
  fit
}

# A data frame of equal-length columns, built directly as data.frame() would
# build it: in a fresh session data.frame() and its helpers cost more to
# load than the rest of a fit's checks. Columns with attributes (names,
# from which data.frame() takes row names, or dimensions) go through
# data.frame() itself.
plain_frame <- function(...) {
  cols <- list(...)
  if (all(vapply(cols, function(x) is.null(attributes(x)), TRUE))) {
    return(structure(cols, class = "data.frame",
                     row.names = .set_row_names(length(cols[[1L]]))))
  }
  data.frame(...)
}

# The defaults merged with what the user gave, the checks across values, the
# internal arguments, and then the sampler family's run; shared by both
# fitting functions.
fit_model <- function(def, data, base, prior, init, propvar, ctl, sampler, control, tune,
                      quiet, fn, cl, class, nuts = NULL) {
  # (A fit without user values need not load the merge's checks.)
  prior <- if (is.null(prior)) def$prior(data) else
    merge_named(def$prior(data), prior, fn, "prior")
  table <- fit_prior_table(def, data, prior)
  # The rules of the fit's prior table (see table_rules()): those of the
  # declaration, made from its own table when it was built, wherever the
  # fit's table holds only rows of that table (every fit but one with
  # covariates).
  rules <- def$prior_rules
  rules <- if (all(table$name %in% names(rules))) rules[table$name] else table_rules(table)
  prior <- check_named(prior, rules, fn, "prior")
  def$check_prior(prior, fn)
  # The default starts derive from the prior, so a prior whose logs or
  # squares overflow is refused before they are formed.
  check_named_magnitude(prior, fn, "prior")
  init <- if (is.null(init)) def$init(data, prior) else
    merge_named(default_init(def, data, prior, init), init, fn, "init")
  init <- check_named(init, def$init_rules[names(init)], fn, "init")
  def$check_init(init, prior, fn)
  check_named_magnitude(init, fn, "init")
  if (!is.null(propvar) || !is.null(cl$tune)) {
    propvar <- check_proposals(def, propvar, cl, sampler, fn)
  }

  s <- def$scale(data)
  args <- def$args(data, def$prior_internal(prior, s), s)
  check_fit_size(def$columns(s, sampler, args), base$n, ctl, control, fn)
  init_int <- def$init_internal(init, s)
  fit <- c(base, list(sampler = sampler, entry = def$entry_name(sampler), prior = prior,
                      prior_table = table, scale = s, call = cl))
  # The adaptive run sets the verdict itself, from its last round's table.
  fit <- if (sampler == "adaptive") {
    fit_adaptive(fit, def, args, init_int, ctl, control, quiet, fn)
  } else {
    fit_other_family(fit, def, args, init_int, propvar, ctl, sampler, control, tune, nuts,
                     quiet, fn)
  }
  structure(fit, class = c(class, "quelbrin_fit"))
}

# The proposal variances a user gave, checked, and the warning of those and
# of `tune` where the sampler adapts its own proposal.
check_proposals <- function(def, propvar, cl, sampler, fn) {
  propvar <- if (!is.null(propvar)) check_propvar(propvar, def$propvar_names, fn)
  if (continues_chains(sampler)) {
    ignored <- c(if (!is.null(propvar)) "propvar", if (!is.null(cl$tune)) "tune")
    if (length(ignored)) {
      warning(fn, ": ", paste0("`", ignored, "`", collapse = " and "), " serve",
              if (length(ignored) == 1L) "s", " only the exact and classic samplers, ",
              "and the ", sampler, " sampler adapts its own proposal; ignored", call. = FALSE)
    }
  }
  propvar
}

# The runs of the NUTS family and of the tuned exact and classic samplers,
# from the whole declaration where the fit was given its core (see
# model_core(); every declaration the fitting functions run has `run`).
fit_other_family <- function(fit, def, args, init_int, propvar, ctl, sampler, control, tune,
                             nuts, quiet, fn) {
  if (is.null(def$run)) def <- model_def(def$name)
  if (sampler == "nuts") return(fit_nuts(fit, def, args, init_int, ctl, control, nuts, quiet, fn))
  fit <- fit_tuned(fit, def, args, init_int, propvar, ctl, sampler, tune, quiet, fn)
  fit$control <- control
  fit$convergence <- convergence(fit$draws, control, fit$controls)
  fit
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
