# The classic and exact families (fixed random-walk proposals, all chains in
# one call of the compiled entry), and the conversion of every family's draws
# from the sampler's scale to the user's columns and units.

# The classic and exact families: pilot tuning when propvar is NULL, then
# one call of the entry for all chains.
fit_tuned <- function(fit, def, args, init_int, propvar, ctl, sampler, tune, quiet, fn) {
  s <- fit$scale
  scale <- def$propvar_scale(s)
  tuning <- NULL
  if (is.null(propvar)) {
    tuned <- tune_proposal(def$run, sampler, args, init_int, def, tune, fn)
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
  box <- new.env(parent = emptyenv())
  columns <- def$columns(s, sampler, args)
  res <- run_sampler(def$run, sampler, args, init_int, propvar_int, ctl, fn,
                     tuned = is.null(propvar), echo = !quiet)
  # The chains are bound only in `box` from here on, so that chains_to_user()
  # maps them into the user's units without a second copy.
  box$chains <- res$draws
  acc <- res$acceptance
  rm(res)
  names(acc) <- paste0("chain", seq_along(acc))
  out <- chains_to_user(box, columns, fit$data$year)
  extra <- stats::setNames(list(out$extra), extra_name(columns))
  c(fit, list(
    init = def$init_user(init_int, s),
    propvar = stats::setNames(propvar_int * scale, def$propvar_names),
    tuned = is.null(propvar),
    tuning = tuning,
    controls = unlist(ctl[c("niter", "burnin", "thin", "nchains")]),
    args = c(args, list(init = init_int, propvar = propvar_int)),
    draws = out$draws
  ), extra, list(acceptance = acc))
}

# The element of a fit that holds the columns returned beside the draws:
# the production model's biomass, or what recomputes it (see sp_biomass()).
extra_name <- function(columns) {
  if (is.null(columns$extra)) "biomass" else columns$extra$name
}

# Maps the draw matrices of the chains, one by one, to the user's columns
# and units. `extra` (the production model's biomass) is split off into
# matrices of its own, one column per year. The chains come in `box$chains`
# (an environment, whose binding is set to NULL here; see draws_to_user()),
# and each chain's matrix is released as soon as it is mapped, so at the
# peak the draws exist about once.
chains_to_user <- function(box, columns, year = NULL) {
  chains <- box$chains
  box$chains <- NULL
  extra <- NULL
  if (!is.null(columns$extra)) {
    extra <- vector("list", length(chains))
    cols <- if (identical(columns$extra$name, "biomass")) format(year, trim = TRUE) else
      columns$extra$name
  }
  one <- new.env(parent = emptyenv())
  for (i in seq_along(chains)) {
    one$d <- chains[[i]]
    chains[i] <- list(NULL)
    if (!is.null(extra)) extra[[i]] <- extra_columns(one$d, columns$extra, cols)
    chains[[i]] <- draws_to_user(one, columns$draws)
  }
  list(draws = chains, extra = extra)
}

# The columns of a chain's draw matrix `d` returned beside the draws, in
# the user's units and named `cols`. The product reuses the subset's memory
# (a temporary no name refers to), where scaling column by column would
# allocate two vectors a column, each a fresh mapping of memory for long
# chains.
extra_columns <- function(d, extra, cols) {
  last <- if (is.null(extra$last)) ncol(d) else extra$last
  b <- d[, seq.int(extra$first, last), drop = FALSE] * extra$scale
  dimnames(b) <- list(NULL, cols)
  b
}
