#' Fit a stock-recruitment curve by Markov chain Monte Carlo
#'
#' Fits the Beverton-Holt, Ricker, segmented-regression or quadratic
#' hockey-stick curve to a recruitment series against a spawning-stock series,
#' with normal errors on the log scale, through the package's compiled
#' samplers. Only the data and the model name are required (and `spr0` for
#' Beverton-Holt): the priors, the starting values and the proposal variances
#' have defaults, and every default can be overridden.
#'
#' @section Models:
#' With stock \eqn{S}, recruitment \eqn{R} and \eqn{\log R_i = \log f(S_i) +
#' e_i}, \eqn{e_i \sim N(0, \sigma^2)}:
#' \describe{
#'   \item{`"bevholt"`}{\eqn{f(S) = aS/(b + S)} in its steepness form:
#'     \eqn{a = (S_0/spr_0) 4h/(5h - 1)}, \eqn{b = S_0(1 - h)/(5h - 1)}, with
#'     the unfished stock \eqn{S_0 > 0} and the steepness \eqn{0.2 < h < 1}
#'     proposed jointly. Draws: `S0`, `h`, `a`, `b`, `sigma2`.}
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
#'     `S0_varlog = 4` (a lognormal prior on \eqn{S_0} centred on the stock
#'     that produces the median recruitment when unfished, a factor of
#'     \eqn{e^2 \approx 7.4} per standard deviation); `h_shape1 = 1`,
#'     `h_shape2 = 1` (\eqn{h = 0.2 + 0.8 Y}, \eqn{Y \sim Beta(1, 1)}: flat on
#'     (0.2, 1)).}
#'   \item{`"ricker"`}{`alpha_meanlog = median(log(rec / ssb))`,
#'     `alpha_varlog = 4` (normal on \eqn{\log\alpha}); `beta_min = 0`,
#'     `beta_max = 10 / median(ssb)` (uniform on \eqn{\beta}; the upper bound
#'     lets the curve fall by \eqn{e^{-10}} at the median stock).}
#'   \item{`"segreg"`}{`alpha_meanlog`, `alpha_varlog` as for the Ricker;
#'     `beta_meanlog = log(median(ssb))`, `beta_varlog = 1` (lognormal on
#'     the breakpoint).}
#'   \item{`"qhstk"`}{as for `"segreg"`, and `h_shape1 = 1`, `h_shape2 = 1`
#'     (flat on \eqn{[0, 1]}).}
#' }
#' Every model puts a gamma prior on the precision \eqn{1/\sigma^2} with
#' `prec_shape = 0.01` and `prec_scale = 100`: proper, and nearly flat on
#' \eqn{\log\sigma} for \eqn{\sigma} above about 0.1. The names above are
#' those `prior` accepts; give any subset, as a named vector or list.
#'
#' @section Starting values and scale:
#' Default starts (names for `init`): `"bevholt"`: `S0 = spr0 * median(rec)`,
#' `h = 0.7`; `"ricker"`: `beta = 0.5 / median(ssb)`; `"segreg"` and
#' `"qhstk"`: `beta = median(ssb)`, and `h = 0.5` for `"qhstk"`; and
#' `sigma2` the variance of the log data, at least 0.05. The samplers perturb
#' their starts by noise of a fixed absolute size, so the fit runs on stock
#' and recruitment divided by their medians and transforms the priors, the
#' starts, the proposal variances and the draws exactly; every value that
#' goes in or comes out is in the data's own units. (The Ricker sampler starts
#' \eqn{\beta} at a uniform step of width 0.5 in the rescaled units; `init`
#' gives the centre of that step.)
#'
#' @section Proposal variances:
#' With `propvar = NULL` the random-walk proposal variances are tuned by short
#' pilot runs of the same sampler, aiming at an acceptance of about 0.3 (see
#' [tune_control()]); the final run starts where the last pilot ended. A
#' given `propvar` (named: `S0` and `h` for `"bevholt"`, `beta` and `h` for
#' `"qhstk"`, `beta` otherwise; variances in the data's units) skips the
#' tuning, and the final run then starts from `init`.
#'
#' @section Samplers:
#' `sampler = "exact"` (the default) uses the entries `bevholtBayesExact`,
#' `rickerBayesExact`, ... whose Metropolis decision allows for proposals
#' outside the support being drawn again, so that each chain targets its
#' posterior exactly. `sampler = "classic"` uses the original entries
#' (`bevholtBayes`, ...), which leave that allowance out and so under-weight
#' posterior mass near a support bound; under a seed they reproduce the
#' original library's draws. Both make the same random draws in the same
#' order.
#'
#' @section Missing values:
#' Missing values are an error: remove the incomplete observations first.
#'
#' @param rec,ssb Recruitment and spawning-stock series, positive and of equal
#'   length (at least 3). Vectors, or, with `data`, column names or
#'   expressions on its columns.
#' @param model One of `"bevholt"`, `"ricker"`, `"segreg"`, `"qhstk"`.
#' @param data Optional data frame holding the series.
#' @param spr0 Spawning stock per recruit in the unfished state, in units of
#'   `ssb` per unit of `rec`; required by and used only for `"bevholt"`.
#' @param prior Named hyperparameters that replace the defaults (see Default
#'   priors).
#' @param init Named starting values that replace the defaults.
#' @param propvar Named proposal variances, positive; `NULL` tunes them. (A
#'   variance of 0 would give a chain that never moves, and is an error.)
#' @param niter Draws kept per chain.
#' @param burnin Iterations of each chain before the first kept draw.
#' @param thin Thinning interval.
#' @param nchains Number of chains, run one after another in one call.
#' @param sampler `"exact"` or `"classic"`; see Samplers.
#' @param tune Tuning settings from [tune_control()].
#' @param quiet `FALSE` prints the sampler's console lines (the acceptance
#'   rate of each chain); the rates are kept in the fit either way.
#' @return An object of class `c("quelbrin_sr", "quelbrin_fit")`: a list with
#'   the model, the sampler and entry used, the data, the prior, starting
#'   values and proposal variances used (data units), the run controls, the
#'   draws (one matrix per chain), the acceptance rate of each chain, the
#'   tuning history and the internal arguments of the final call. See
#'   [print.quelbrin_fit()], [summary.quelbrin_fit()], [plot.quelbrin_sr()],
#'   [predict.quelbrin_sr()], [acceptance()] and [as.mcmc.list()].
#' @seealso [fit_sp()] for the surplus-production model.
#' @examples
#' set.seed(1)
#' fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker,
#'               niter = 500, burnin = 250, nchains = 2)
#' fit
#' coef(fit)
#'
#' bh <- fit_sr(sim_bevholt$rec, sim_bevholt$ssb, model = "bevholt",
#'              spr0 = 0.02, niter = 500, burnin = 250, nchains = 2)
#' acceptance(bh)
#' @export
fit_sr <- function(rec, ssb, model, data = NULL, spr0 = NULL, prior = NULL, init = NULL,
                   propvar = NULL, niter = 2000, burnin = 1000, thin = 1, nchains = 3,
                   sampler = c("exact", "classic"), tune = tune_control(), quiet = TRUE) {
  fn <- "fit_sr"
  cl <- match.call()
  if (missing(rec)) abort_arg(fn, "rec", "is required: the recruitment series")
  if (missing(ssb)) abort_arg(fn, "ssb", "is required: the spawning-stock series")
  if (missing(model)) {
    abort_arg(fn, "model", "is required: one of ",
              paste0("\"", sr_model_names, "\"", collapse = ", "))
  }
  model <- check_choice(model, sr_model_names, fn, "model")
  data <- check_data_frame(data, fn)
  env <- parent.frame()
  rec <- check_series(data_arg(substitute(rec), data, env, fn, "rec"), fn, "rec", 3L)
  ssb <- check_series(data_arg(substitute(ssb), data, env, fn, "ssb"), fn, "ssb", 3L)
  if (length(ssb) != length(rec)) {
    abort_arg(fn, "ssb", sprintf("must have the length of `rec` (%d), not %d",
                                 length(rec), length(ssb)))
  }
  if (model == "bevholt") {
    if (is.null(spr0)) {
      abort_arg(fn, "spr0", "is required for model = \"bevholt\": the spawning stock per ",
                "recruit in the unfished state")
    }
    spr0 <- check_number(spr0, fn, "spr0", 0)
  } else if (!is.null(spr0)) {
    warning(fn, ": `spr0` is used only by model = \"bevholt\"; ignored", call. = FALSE)
    spr0 <- NULL
  }
  s <- c(rec = check_series_scale(rec, fn, "rec"), ssb = check_series_scale(ssb, fn, "ssb"))
  check_data_scale(s[["rec"]] / s[["ssb"]], fn, "rec",
                   "a median over the median of `ssb` (the unit of the slope alpha)")
  if (model == "bevholt") {
    check_data_scale(spr0 * s[["rec"]] / s[["ssb"]], fn, "spr0",
                     "a value, times the median of `rec` over that of `ssb`,")
  }
  ctl <- check_controls(niter, burnin, thin, nchains, fn)
  sampler <- check_choice(sampler, c("exact", "classic"), fn, "sampler")
  tune <- check_tune(tune, fn)
  quiet <- check_flag(quiet, fn, "quiet")

  model_def <- sr_model_def(model)
  prior <- merge_named(model_def$prior(rec, ssb, spr0), prior, fn, "prior")
  prior <- check_named(prior, prior_rules(names(prior)), fn, "prior")
  if (model == "ricker" && !(prior[["beta_min"]] < prior[["beta_max"]])) {
    abort_arg(fn, "prior[\"beta_max\"]", "must exceed `prior[\"beta_min\"]` (",
              format(prior[["beta_min"]]), "), not ", format(prior[["beta_max"]]))
  }
  init <- merge_named(model_def$init(rec, ssb, spr0, prior), init, fn, "init")
  init <- check_named(init, model_def$init_rules, fn, "init")
  if (model == "ricker" &&
      (init[["beta"]] < prior[["beta_min"]] || init[["beta"]] > prior[["beta_max"]])) {
    abort_arg(fn, "init[\"beta\"]", "must lie inside the prior's [beta_min, beta_max] = [",
              format(prior[["beta_min"]]), ", ", format(prior[["beta_max"]]), "], not ",
              format(init[["beta"]]))
  }
  propvar <- check_propvar(propvar, model_def$propvar_names, fn)
  check_named_magnitude(prior, fn, "prior")
  check_named_magnitude(init, fn, "init")

  args <- list(model = model, rec = rec / s[["rec"]], ssb = ssb / s[["ssb"]],
               prior = unname(model_def$prior_internal(prior, s)),
               spr0 = if (model == "bevholt") spr0 * s[["rec"]] / s[["ssb"]])
  fit_common(list(model = model, title = sr_titles[[model]], n = length(rec),
                  data = data.frame(ssb = ssb, rec = rec), spr0 = spr0),
             model_def, sr_call, args, s, prior, init, propvar, ctl, sampler, tune, quiet, fn,
             cl, "quelbrin_sr")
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
#' catch, and `dep0` is fixed, not estimated.
#' The index covers the last `length(index)` years of the catch series.
#' Each iteration draws \eqn{\log q} from its normal full conditional,
#' proposes \eqn{(r, K)} jointly by a random walk and draws \eqn{\sigma^2}
#' from its full conditional. The draws hold `q`, `r`, `K`, `sigma2` and,
#' separately, the biomass \eqn{K B_t} of every year.
#'
#' @section Default priors:
#' `q_meanlog = log(median(index))`, `q_varlog = 4` (normal on \eqn{\log q});
#' `r_meanlog = log(0.3)`, `r_varlog = 1` (lognormal on \eqn{r}, 95 % between
#' about 0.04 and 2.1); `K_meanlog = log(10 * mean(catch))`, `K_varlog = 2`
#' (lognormal on \eqn{K}, around the carrying capacity whose MSY would be a
#' little below the mean catch for \eqn{r} near 0.3); and `prec_shape = 0.01`,
#' `prec_scale = 100` for the gamma prior on \eqn{1/\sigma^2}, as in
#' [fit_sr()].
#'
#' @section Starting values, scale and tuning:
#' Default starts: `r` and `K` at their prior medians and `sigma2` the
#' variance of the log index, at least 0.05. The fit runs on catch and index
#' divided by their medians and reports everything in the data's units.
#' Proposal variances (names `r` and `K`) are tuned as in [fit_sr()].
#'
#' @section Mixing:
#' The catchability drawn by Gibbs and the \eqn{(r, K)} step are strongly
#' correlated (the index fixes \eqn{q A_t}, and \eqn{(r, K)} lie on a ridge
#' of nearly equal MSY), so neighbouring draws are alike. The default
#' `thin = 10` keeps one draw in ten; check [summary.quelbrin_fit()]'s R-hat
#' and effective sample sizes, and raise `thin` if they call for it.
#'
#' @section Missing values:
#' Leading missing values of `index` mark the years before the index starts
#' and are dropped; any other missing value is an error.
#'
#' @inheritParams fit_sr
#' @param catch Catch of each year, in weight (the unit of `K` and of the
#'   biomass), non-negative: a year of zero catch (a closed season) is
#'   ordinary data, but at least one year must have a catch.
#' @param index Abundance index, positive, for the last `length(index)` years
#'   of `catch` (not longer than `catch`).
#' @param year Optional years of the catch series, used for labels; they
#'   must increase strictly (one distinct year per catch value, in order),
#'   since the model steps from each year to the next.
#' @param p Exponent of the production function, \eqn{p > 1}; 2 gives the
#'   logistic (Schaefer) form.
#' @param dep0 Relative biomass \eqn{B_0} at the start of the first year (1
#'   is the unfished level). It is fixed at the value given, not estimated:
#'   choose it from what is known of the stock before the series starts.
#' @param cfrac Fraction of a year's catch taken before the index is
#'   measured, in \[0, 1\].
#' @param prior,init,propvar Named values that replace the defaults; see the
#'   sections above.
#' @return An object of class `c("quelbrin_sp", "quelbrin_fit")`, as for
#'   [fit_sr()], with the biomass draws in `biomass` (one matrix per chain,
#'   one column per year).
#' @seealso [predict.quelbrin_sp()] for MSY and the stock status,
#'   [plot.quelbrin_sp()].
#' @examples
#' set.seed(2)
#' fit <- fit_sp(catch, index, data = sim_production, year = year,
#'               niter = 500, burnin = 500, nchains = 2)
#' fit
#' predict(fit)
#' @export
fit_sp <- function(catch, index, data = NULL, year = NULL, p = 2, dep0 = 1, cfrac = 0,
                   prior = NULL, init = NULL, propvar = NULL, niter = 2000, burnin = 1000,
                   thin = 10, nchains = 3, sampler = c("exact", "classic"),
                   tune = tune_control(), quiet = TRUE) {
  fn <- "fit_sp"
  cl <- match.call()
  if (missing(catch)) abort_arg(fn, "catch", "is required: the catch series")
  if (missing(index)) abort_arg(fn, "index", "is required: the abundance index")
  data <- check_data_frame(data, fn)
  env <- parent.frame()
  catch <- check_series(data_arg(substitute(catch), data, env, fn, "catch"), fn, "catch", 2L,
                        zero_ok = TRUE)
  index <- data_arg(substitute(index), data, env, fn, "index")
  if (is.numeric(index) && is.null(dim(index)) && length(index) && is.na(index[1L])) {
    # Leading NAs: the years before the index starts.
    first <- which(!is.na(index))
    index <- if (length(first)) index[min(first):length(index)] else numeric()
  }
  index <- check_series(index, fn, "index", 3L)
  n <- length(catch)
  m <- length(index)
  if (m > n) {
    abort_arg(fn, "index", sprintf(paste0("must not be longer than `catch`: it covers the ",
                                          "last years of the catch series (%d index values, ",
                                          "%d catch years)"), m, n))
  }
  year <- if (missing(year)) NULL else data_arg(substitute(year), data, env, fn, "year")
  if (is.null(year)) {
    year <- seq_len(n)
  } else if (!is.numeric(year) || length(year) != n || anyNA(year) || any(!is.finite(year))) {
    abort_arg(fn, "year", sprintf("must be %d finite numbers, one per catch year", n))
  } else if (any(diff(year) <= 0)) {
    # The model steps the biomass from one catch year to the next, so the
    # years label consecutive steps: distinct and in order.
    abort_arg(fn, "year", "must increase strictly, one distinct year per catch value, in ",
              "the order of the series; ", which_text(c(FALSE, diff(year) <= 0), year),
              ", not above the year before it")
  }
  # A closed season has zero catch, so the catch is scaled by the median of
  # the years with a catch.
  s <- c(catch = check_series_scale(catch, fn, "catch"),
         index = check_series_scale(index, fn, "index"))
  p <- check_number(p, fn, "p", 1, what = "the production exponent")
  dep0 <- check_number(dep0, fn, "dep0", 0, what = "the starting relative biomass")
  cfrac <- check_number(cfrac, fn, "cfrac", 0, 1, TRUE, TRUE, what = "a fraction of the catch")
  ctl <- check_controls(niter, burnin, thin, nchains, fn)
  sampler <- check_choice(sampler, c("exact", "classic"), fn, "sampler")
  tune <- check_tune(tune, fn)
  quiet <- check_flag(quiet, fn, "quiet")

  model_def <- sp_model_def()
  prior <- merge_named(model_def$prior(catch, index), prior, fn, "prior")
  prior <- check_named(prior, prior_rules(names(prior)), fn, "prior")
  init <- merge_named(model_def$init(catch, index, prior, p, dep0, cfrac), init, fn, "init")
  init <- check_named(init, model_def$init_rules, fn, "init")
  propvar <- check_propvar(propvar, model_def$propvar_names, fn)
  check_named_magnitude(prior, fn, "prior")
  check_named_magnitude(init, fn, "init")

  args <- list(catch = catch / s[["catch"]], index = index / s[["index"]],
               prior = unname(model_def$prior_internal(prior, s)), cfrac = cfrac, p = p,
               dep0 = dep0)
  base <- list(model = "sp", title = "generalised surplus-production model", n = n, m = m,
               data = data.frame(year = year, catch = catch,
                                 index = c(rep(NA_real_, n - m), index)),
               p = p, dep0 = dep0, cfrac = cfrac)
  fit_common(base, model_def, sp_call, args, s, prior, init, propvar, ctl, sampler, tune, quiet,
             fn, cl, "quelbrin_sp")
}

# Tuning (when propvar is NULL), the final call and the fit object; shared by
# both fitting functions.
fit_common <- function(base, model_def, call_fn, args, s, prior, init, propvar, ctl, sampler,
                       tune, quiet, fn, cl, class) {
  model <- base$model
  entry <- sampler_entry(model, sampler)
  init_int <- model_def$init_internal(init, s)
  scale <- model_def$propvar_scale(s)
  tuning <- NULL
  if (is.null(propvar)) {
    tuned <- tune_proposal(call_fn, entry, args, init_int, model_def, tune, fn)
    init_int <- tuned$init
    propvar_int <- tuned$propvar
    history <- tuned$history
    history[, -1L] <- sweep(history[, -1L, drop = FALSE], 2L, scale, "*")
    tuning <- data.frame(pilot = seq_len(nrow(history)), history, check.names = FALSE)
  } else {
    propvar_int <- unname(propvar / scale)
    off <- !in_magnitude(propvar_int)
    if (any(off)) {
      nm <- names(propvar)[which(off)[1L]]
      abort_arg(fn, paste0("propvar[\"", nm, "\"]"), "is ", format(propvar[[nm]]),
                ", which on the fit's scale (the data divided by their medians) is ",
                format(propvar_int[which(off)[1L]], digits = 3), ", outside 1e-70 to 1e+70; ",
                "give a variance of the order of the parameter's squared posterior spread, or ",
                "`propvar = NULL` to tune it")
    }
  }
  res <- run_sampler(call_fn, entry, args, init_int, propvar_int, ctl, fn,
                     tuned = is.null(propvar), echo = !quiet)

  draws <- lapply(res$draws, model_def$draws_user, s)
  acc <- res$acceptance
  names(acc) <- paste0("chain", seq_along(acc))
  fit <- c(base, list(
    sampler = sampler,
    entry = sampler_entry_name(model, sampler),
    prior = prior,
    init = model_def$init_user(init_int, s),
    propvar = stats::setNames(propvar_int * scale, model_def$propvar_names),
    tuned = is.null(propvar),
    tuning = tuning,
    controls = unlist(ctl[c("niter", "burnin", "thin", "nchains")]),
    scale = s,
    args = c(args, list(init = init_int, propvar = propvar_int)),
    draws = draws,
    acceptance = acc,
    call = cl
  ))
  if (!is.null(model_def$biomass_user)) {
    fit$biomass <- lapply(res$draws, function(d) {
      b <- model_def$biomass_user(d, s)
      colnames(b) <- format(base$data$year, trim = TRUE)
      b
    })
  }
  structure(fit, class = c(class, "quelbrin_fit"))
}

check_choice <- function(x, choices, fn, arg) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    abort_arg(fn, arg, "must be one of ", paste0("\"", choices, "\"", collapse = ", "),
              ", not ", format_value(x))
  }
  x
}

check_controls <- function(niter, burnin, thin, nchains, fn) {
  ctl <- list(niter = check_count(niter, fn, "niter", 1L),
              burnin = check_count(burnin, fn, "burnin", 0L),
              thin = check_count(thin, fn, "thin", 1L),
              nchains = check_count(nchains, fn, "nchains", 1L))
  if (as.double(ctl$burnin) + as.double(ctl$niter) * ctl$thin > .Machine$integer.max) {
    abort_arg(fn, "niter", "times `thin` plus `burnin` must fit a 32-bit count")
  }
  ctl
}

check_tune <- function(tune, fn) {
  if (!inherits(tune, "quelbrin_tune_control")) {
    abort_arg(fn, "tune", "must come from tune_control(), not ", describe_type(tune))
  }
  tune
}

check_propvar <- function(propvar, names, fn) {
  if (is.null(propvar)) return(NULL)
  if (length(names) == 1L && is.numeric(propvar) && length(propvar) == 1L &&
      is.null(names(propvar))) {
    propvar <- stats::setNames(propvar, names)
  }
  defaults <- stats::setNames(rep(NA_real_, length(names)), names)
  propvar <- merge_named(defaults, propvar, fn, "propvar")
  if (anyNA(propvar)) {
    abort_arg(fn, "propvar", "must give every proposal variance: ",
              paste(names, collapse = ", "), " (or be NULL to tune them)")
  }
  rules <- stats::setNames(rep(list(rule(0, lower_closed = TRUE, what = "a variance")),
                               length(names)), names)
  propvar <- check_named(propvar, rules, fn, "propvar")
  zero <- names(propvar)[propvar == 0]
  if (length(zero)) {
    abort_arg(fn, paste0("propvar[\"", zero[1L], "\"]"), "is 0: a proposal variance of 0 ",
              "gives a chain whose ", zero[1L], " never moves (every proposal is the current ",
              "value and is accepted), so its draws say nothing about the posterior; give a ",
              "positive variance, or `propvar = NULL` to tune it")
  }
  propvar
}
