# Stock-recruitment curves with a linear part on the log scale:
#
#   log R_t = log f(S_t) + sum_j gamma_j (x_tj - xbar_j) + e_t
#
# with covariates x_j (centred on their means, so that the curve's own
# parameters are those of a year of average conditions) and residuals e_t
# that are independent N(0, sigma2) or a stationary AR(1):
#   e_1 ~ N(0, sigma2 / (1 - rho^2)),  e_t = rho e_{t-1} + u_t,  u_t ~ N(0, sigma2).
# Given the curve's other parameters and rho, the curve's location (log
# alpha, log a) and the effects gamma are a normal regression, which the
# compiled entries integrate out of the Metropolis step and draw after it
# (src/stockrecruit/srlinear.cpp). Priors: gamma_j ~ N(<name>_mean,
# <name>_var), by default mean 0 and variance 1 / var(x_j), so that a change
# of one standard deviation of a covariate moves log recruitment by an
# amount with prior sd 1; rho = 2Y - 1, Y ~ Beta(rho_shape1, rho_shape2), by
# default uniform on (-1, 1).
#
# linear_def(base) turns a curve's declaration into that of the curve with
# the linear part, which runs in the adaptive family only; its behaviour
# follows from the data and the internal arguments (args$extra), so that one
# declaration, named "<curve>+linear", serves every choice of AR(1) and
# covariates. A base declaration gives its entries in `linear_entries`.

linear_suffix <- "+linear"

linear_def <- function(base) {
  base_prior_names <- names(base$prior_rules)
  base_init <- names(base$init_rules)
  has_ar1 <- function(args) isTRUE(args$extra$ar1)
  extra_prior <- function(data) {
    x <- data$covariates$x
    c(if (isTRUE(data$ar1)) c(rho_shape1 = 1, rho_shape2 = 1),
      if (!is.null(x) && ncol(x)) {
        v <- apply(x, 2L, stats::var)
        stats::setNames(c(rep(0, ncol(x)), 1 / v),
                        c(paste0(colnames(x), "_mean"), paste0(colnames(x), "_var")))
      })
  }
  def <- base
  def$name <- paste0(base$name, linear_suffix)
  def$beta_support <- c(base$beta_support, list(rho = c(-1, 1)))
  def$prior <- function(data) c(base$prior(data), extra_prior(data))
  # The prior table: the curve's, then rho's beta prior (read with AR(1)
  # residuals) and, built from the data, a normal prior for each effect.
  def$prior_table <- rbind(base[["prior_table"]], rho_prior_rows())
  def$prior_rules <- table_rules(def[["prior_table"]])
  # The table depends on the effects' names only, so each is built and
  # checked once per session.
  tables <- new.env(parent = emptyenv())
  def$prior_table_for <- function(data) {
    x <- data$covariates$x
    effects <- if (is.null(x)) character() else colnames(x)
    key <- paste(c("effects", effects), collapse = "\r")
    table <- tables[[key]]
    if (is.null(table)) {
      table <- do.call(prior_table, c(list(def[["prior_table"]]),
                                      lapply(effects, effect_prior_rows)))
      tables[[key]] <- table
    }
    table
  }
  def$init <- function(data, prior) c(base$init(data, prior), if (isTRUE(data$ar1)) c(rho = 0))
  def$init_rules <- c(base$init_rules, list(rho = rule(-1, 1, what = "the AR(1) coefficient")))
  def$init_internal <- function(init, s) {
    c(base$init_internal(init[intersect(names(init), base_init)], s),
      if ("rho" %in% names(init)) c(rho = init[["rho"]]))
  }
  def$init_user <- function(x, s) {
    rho <- is_rho(x)
    c(base$init_user(unname(x[!rho]), s), if (any(rho)) c(rho = x[["rho"]]))
  }
  def$args <- function(data, prior_int, s) {
    a <- base$args(data, prior_int[base_prior_names], s)
    x <- data$covariates$x
    p <- if (is.null(x)) 0L else ncol(x)
    eff <- if (p) colnames(x) else character()
    a$extra <- list(
      ar1 = isTRUE(data$ar1),
      rho_prior = if (isTRUE(data$ar1)) unname(prior_int[c("rho_shape1", "rho_shape2")]) else
        c(1, 1),
      x = if (p) unname(x) else NULL,
      coef_prior = unname(prior_int[c(paste0(eff, "_mean", recycle0 = TRUE),
                                     paste0(eff, "_var", recycle0 = TRUE))]),
      effects = eff,
      spr0 = a$spr0)
    a
  }
  def$prior_internal <- function(prior, s) {
    c(base$prior_internal(prior[base_prior_names], s),
      prior[setdiff(names(prior), base_prior_names)])
  }
  # The entry's columns: the curve's in the user's order and units, then
  # rho, the effects and sigma2.
  def$columns <- function(s, sampler, args) {
    map <- base$columns(s, "adaptive", args)$draws
    curve <- map$names != "sigma2"
    names <- c(map$names[curve], if (has_ar1(args)) "rho", args$extra$effects, "sigma2")
    scale <- c(map$scale[curve], rep(1, length(names) - sum(curve)))
    list(draws = column_map(seq_along(names), scale, names))
  }
  def$block <- function(args) {
    b <- base$block(args)
    if (has_ar1(args)) {
      b <- list(names = c(b$names, "rho"), lower = c(b$lower, -1), upper = c(b$upper, 1))
    }
    b
  }
  def$adapt_start <- function(init_int, args) {
    rho <- is_rho(init_int)
    st <- base$adapt_start(unname(init_int[!rho]), args)
    if (has_ar1(args)) st$x <- c(st$x, inside(init_int[["rho"]], -1, 1))
    st
  }
  def$adapt <- base$linear_entries$adapt
  def$adapt_lp <- base$linear_entries$lp
  def$adapt_mode <- base$linear_entries$mode
  # The base curve's chain settings are for its own entry and its block.
  def$chain_extras <- NULL
  def$pooled_proposal <- NULL
  def$entry_name <- function(sampler) base$linear_entries$name
  def$describe <- function(fit) {
    paste0(base$describe(fit), if (isTRUE(fit$ar1)) "; AR(1) residuals",
           if (length(fit$covariates$names)) {
             paste0("; covariates ", paste(fit$covariates$names, collapse = ", "))
           })
  }
  def
}

# rho = 2Y - 1, Y ~ Beta(rho_shape1, rho_shape2).
rho_prior_rows <- function() {
  prior_rows("rho", "beta", rules = rep(list(rule(0, what = "a beta shape of the prior on rho")),
                                        2L))
}

# The normal prior of a covariate's effect on log recruitment.
effect_prior_rows <- function(effect) {
  prior_rows(effect, "normal", rules = list(
    rule(what = "the mean of an effect's normal prior"),
    rule(0, what = "the variance of an effect's normal prior")))
}

# Which element of an internal start is rho (the others are unnamed).
is_rho <- function(x) if (is.null(names(x))) logical(length(x)) else names(x) == "rho"

# The covariates of fit_sr(): the model matrix of a one-sided formula on
# `data` (no intercept: the curve has its own level), centred on its column
# means. Returns NULL for no covariates, else list(x, names, centre, terms,
# xlevels, formula).
sr_covariates <- function(covariates, data, n, fn) {
  if (is.null(covariates)) return(NULL)
  if (!inherits(covariates, "formula") || length(covariates) != 2L) {
    abort_arg(fn, "covariates", "must be a one-sided formula such as ~ temp + index, not ",
              describe_type(covariates))
  }
  if (is.null(data)) {
    abort_arg(fn, "covariates", "needs `data`, the data frame that holds its variables")
  }
  tt <- stats::delete.response(stats::terms(covariates, data = data))
  attr(tt, "intercept") <- 1L
  mf <- tryCatch(stats::model.frame(tt, data, na.action = stats::na.pass),
                 error = function(e) abort_arg(fn, "covariates", "could not be evaluated on ",
                                               "`data`: ", conditionMessage(e)))
  x <- stats::model.matrix(tt, mf)
  x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  if (!ncol(x)) abort_arg(fn, "covariates", "names no covariate")
  if (nrow(x) != n) {
    abort_arg(fn, "covariates", sprintf("must give one value per observation (%d), not %d",
                                        n, nrow(x)))
  }
  bad <- which(!is.finite(x), arr.ind = TRUE)
  if (nrow(bad)) {
    abort_arg(fn, "covariates", sprintf("must be finite; %s is %s in observation %d",
                                        colnames(x)[bad[1L, 2L]],
                                        format(x[bad[1L, 1L], bad[1L, 2L]]), bad[1L, 1L]))
  }
  v <- apply(x, 2L, stats::var)
  if (any(!(v > 0))) {
    abort_arg(fn, "covariates", "must vary: ", colnames(x)[!(v > 0)][1L],
              " is the same in every observation, which the curve's level already holds")
  }
  if (qr(x)$rank < ncol(x)) {
    abort_arg(fn, "covariates", "must not be collinear: one of ",
              paste(colnames(x), collapse = ", "), " is a combination of the others")
  }
  if (ncol(x) > 15L) abort_arg(fn, "covariates", "can name at most 15 effects, not ", ncol(x))
  centre <- colMeans(x)
  x <- sweep(x, 2L, centre, "-")
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  list(x = x, names = colnames(x), centre = centre, terms = tt,
       xlevels = stats::.getXlevels(tt, mf), formula = covariates)
}

# The centred covariates of new observations, by the fit's terms.
sr_new_covariates <- function(fit, newdata, fn) {
  cv <- fit$covariates
  mf <- tryCatch(stats::model.frame(cv$terms, newdata, xlev = cv$xlevels,
                                    na.action = stats::na.pass),
                 error = function(e) abort_arg(fn, "newdata", "must hold the covariates ",
                                               deparse1(cv$formula), ": ", conditionMessage(e)))
  x <- stats::model.matrix(cv$terms, mf, xlev = cv$xlevels)
  x <- x[, cv$names, drop = FALSE]
  if (any(!is.finite(x))) abort_arg(fn, "newdata", "must hold finite covariate values")
  sweep(x, 2L, cv$centre, "-")
}

# The covariates' part of the log mean, draws (rows) by observations: the
# fitted observations' by default, else those of the centred matrix x.
sr_linear_part <- function(fit, draws, x = fit$covariates$x) {
  if (is.null(fit$covariates)) return(0)
  draws[, fit$covariates$names, drop = FALSE] %*% t(x)
}

