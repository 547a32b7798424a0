# Valid calls of the compiled entries of every declared model, built from the
# declarations.
#
# A model's declaration already holds what a call of its entries needs: its
# example data, its default prior and starts, the internal (median-scaled)
# arguments, and the functions that call each entry (run, adapt, adapt_lp,
# nuts, nuts_lp and the linear part's entries). Those functions are evaluated
# here with a .Call that returns its arguments instead of calling, so that
# every row follows the declaration's own argument order and names (the
# expression `args$rec` gives the name "rec"). A model declared with its
# example data thus gets its rows without an edit to the tests.
#
# This file is also sourced outside testthat (tools/valgrind-calls.R), so it
# uses nothing but base R and the installed package.

quelbrin_ns <- function() asNamespace("Quelbrin")
quelbrin_fn <- function(name) get(name, envir = quelbrin_ns(), mode = "function")

# The .Call entries the package registers.
registered_entries <- function() names(getDLLRegisteredRoutines("Quelbrin")$.Call)

# The small run controls of the table: 20 draws per chain after a burn-in
# of 10, thinned by 2, in 2 chains (classic and exact families); 20 draws
# after a warm-up of 10, thinned by 2, in one chain (adaptive); the same
# with a tree depth of at most 6, a target acceptance of 0.8 and a dense
# metric (NUTS).
call_controls <- function(niter = 20L, burnin = 10L, thin = 2L, nchains = 2L,
                          adapt = c(20, 10, 2), nuts = c(20, 10, 2, 6, 0.8, 1)) {
  list(chains = list(niter = as.integer(niter), burnin = as.integer(burnin),
                     thin = as.integer(thin), nchains = as.integer(nchains)),
       adapt = as.double(adapt), nuts = as.double(nuts))
}

# The call a declaration's entry-calling function `f` makes, recorded instead
# of made: list(entry, args), args named after the expressions that gave them.
recorded_call <- function(f, ...) {
  env <- new.env(parent = environment(f))
  env$.Call <- function(.NAME, ...) {
    exprs <- as.list(sys.call())[-(1:2)]
    nm <- vapply(exprs, function(e) sub("^.*\\$", "", paste(deparse(e), collapse = "")), "")
    list(entry = .NAME$name, args = stats::setNames(list(...), nm))
  }
  environment(f) <- env
  f(...)
}

# The checked data list the fitting functions hand to a declaration, from the
# model's example data: the series and the model constants (from the data
# set's "truth" attribute, which records the constants it was simulated
# with). A production series is taken from its first survey year on, so that
# the catch and the index cover the same years: a catch series shorter than
# the index is then one that ends too early, which every entry refuses.
model_call_data <- function(def, series = NULL) {
  if (is.null(def$example_data) && is.null(series)) {
    stop("the declaration of \"", def$name, "\" names no example data (example_data)",
         call. = FALSE)
  }
  d <- if (is.null(series)) get(def$example_data, envir = quelbrin_ns()) else series
  truth <- attr(d, "truth")
  constant <- function(k, default = NULL) {
    if (!is.null(truth) && k %in% names(truth)) return(truth[[k]])
    if (!is.null(default)) return(default)
    stop("the example data of \"", def$name, "\" record no value of its constant ", k,
         " (attribute \"truth\")", call. = FALSE)
  }
  if (identical(def$kind, "sp")) {
    first <- min(which(!is.na(d$index)))
    years <- seq.int(first, length(d$index))
    return(list(catch = as.double(d$catch[years]), index = as.double(d$index[years]),
                p = constant("p", 2), dep0 = constant("dep0", 1), cfrac = constant("cfrac", 0)))
  }
  out <- list(rec = as.double(d$rec), ssb = as.double(d$ssb))
  for (k in def$constants) out[[k]] <- constant(k)
  out
}

# The internal arguments, starts and first proposal variances of a model on
# its data, as fit_model() derives them from the default prior and starts.
model_call_setup <- function(def, data) {
  prior <- def$prior(data)
  init <- def$init(data, prior)
  s <- def$scale(data)
  args <- def$args(data, def$prior_internal(prior, s), s)
  init_int <- def$init_internal(init, s)
  list(args = args, init = init_int, propvar = unname(def$propvar_guess(init_int)))
}

# A fresh state of the adaptive family at a start list(x, sigma2).
adapt_call_state <- function(start, adapted = 0) {
  x <- unname(as.double(start$x))
  list(x = x, sigma2 = start$sigma2, chol = diag(0.3, length(x)), adapted = adapted)
}

# A fresh state of the NUTS family at x, on the unconstrained scale.
nuts_call_state <- function(x, dense = TRUE) {
  x <- unname(as.double(x))
  d <- length(x)
  list(x = x, step = 0.3, metric = if (dense) diag(0.5, d) else rep(0.5, d),
       adapt = rep(0, 8), est_mean = rep(0, d),
       est_m2 = if (dense) matrix(0, d, d) else rep(0, d))
}

# The rows of one declaration: the classic and exact entries (the R layer's
# variant with `echo`, and the public entry without it where the package
# registers one), the adaptive entry, its log target at two points and its
# mode search, and the NUTS entry and its log density, for those of
# `families` the model has.
# `suffix` tells apart the rows of a variant of the model that runs the same
# entries (the production model with dep0 estimated).
declaration_calls <- function(def, data, ctl = call_controls(), adapted = 0,
                              families = c("classic", "exact", "adaptive", "nuts"),
                              suffix = "") {
  setup <- model_call_setup(def, data)
  a <- setup$args
  rows <- list()
  add <- function(rec, family) {
    key <- sub("(Lp)?$", paste0(suffix, "\\1"), rec$entry)
    rows[[key]] <<- list(entry = rec$entry, model = def$name, family = family, args = rec$args)
  }
  for (family in intersect(c("classic", "exact"), families)) {
    if (!has_family(def, family)) next
    for (rec in chain_calls(def, family, a, setup$init, setup$propvar, ctl$chains)) {
      add(rec, family)
    }
  }
  if ("adaptive" %in% families && !is.null(def[["adapt"]])) {
    state <- adapt_call_state(def$adapt_start(setup$init, a), adapted)
    add(recorded_call(def$adapt, a, state, ctl$adapt), "adaptive")
    # Two points of the log target on the unconstrained scale: the start and
    # a step off it.
    b <- def$block(a)
    u <- quelbrin_fn("to_unconstrained")(state$x, b$lower, b$upper)
    theta <- rbind(u, u + 0.1, deparse.level = 0)
    add(recorded_call(def$adapt_lp, a, theta, state$sigma2 * c(1, 1.5)), "adaptive")
    # The mode search from the start.
    if (!is.null(def[["adapt_mode"]])) {
      add(recorded_call(def$adapt_mode, a, c(u, log(state$sigma2))), "adaptive")
    }
  }
  if ("nuts" %in% families && !is.null(def[["nuts"]]) && has_family(def, "nuts")) {
    x <- unname(def$nuts_start(setup$init, a))
    add(recorded_call(def$nuts, a, nuts_call_state(x), ctl$nuts), "nuts")
    add(recorded_call(def$nuts_lp, a, rbind(x, x + 0.1, deparse.level = 0)), "nuts")
  }
  rows
}

# The calls of a classic or exact entry with the given internal arguments:
# the R layer's variant with `echo` (the one the declaration's run() makes),
# then the public entry without it where the package registers one.
chain_calls <- function(def, family, args, init, propvar, chains) {
  rec <- recorded_call(def$run, family, args, unname(init), unname(propvar), chains, FALSE)
  out <- list(rec)
  public <- sub("_stats$", "", rec$entry)
  if (public != rec$entry && public %in% registered_entries()) {
    rec$entry <- public
    rec$args$echo <- NULL
    out <- c(out, list(rec))
  }
  out
}

# Whether a declaration names an entry of a sampler family.
has_family <- function(def, family) {
  !inherits(try(def$entry_name(family), silent = TRUE), "try-error")
}

# The AR(1) residuals and one covariate that the linear part of a curve
# adds to its data.
linear_call_data <- function(data) {
  x <- matrix(sin(seq_along(data$ssb)), ncol = 1, dimnames = list(NULL, "temp"))
  c(data, list(ar1 = TRUE, covariates = list(x = x)))
}

# The table of valid calls: a named list of list(entry, model, family, args),
# over every declared stock-recruitment and production model (each on its
# example data, its default prior and starts) and the declaration each fits
# without its constants (the (a, b) Beverton-Holt curve), the curves' linear
# part (AR(1) residuals and a covariate), and the production model with dep0
# estimated.
# A row's name is its entry's, or the entry's with the model's variant
# (spAdapt_dep0) where one entry serves two rows.
valid_calls <- function(ctl = call_controls(), adapted = 0) {
  model_names <- quelbrin_fn("model_names")
  model_def <- quelbrin_fn("model_def")
  chains <- c("adaptive", "nuts")
  rows <- list()
  # Each declaration with the model whose example data it fits.
  declared <- c(model_names("sr"), model_names("sp"))
  data_of <- stats::setNames(declared, declared)
  for (name in declared) {
    other <- model_def(name)[["without_constants"]]
    if (!is.null(other)) data_of[[other]] <- name
  }
  for (name in names(data_of)) {
    def <- model_def(name)
    data <- model_call_data(model_def(data_of[[name]]))
    data <- data[setdiff(names(data), setdiff(model_def(data_of[[name]])$constants,
                                              def$constants))]
    rows <- c(rows, declaration_calls(def, data, ctl, adapted))
    if (!is.null(def[["linear_entries"]])) {
      rows <- c(rows, declaration_calls(model_def(paste0(name, "+linear")),
                                        linear_call_data(data), ctl, adapted, chains))
    }
    if (identical(def$kind, "sp")) {
      rows <- c(rows, declaration_calls(def, utils::modifyList(data, list(dep0 = NA_real_)),
                                        ctl, adapted, chains, suffix = "_dep0"))
    }
  }
  rows
}

# Calls pinned to given values: the classic and exact calls behind the golden
# fixture (fixtures/golden.rds), as the declarations build them. The fixture
# keeps its calls written out (fixtures/golden-cases.R) and a test checks
# that these rows are the same calls. The declarations give each entry and
# the order of its arguments; these rows give the values: every curve, classic and exact, on the tiger-prawn series
# and a simulated one, with three run controls (with and without burn-in and
# thinning), and the production model with and without a catch fraction, from
# a start inside and one outside the support. Each call has its own seed.
golden_calls <- function() {
  model_def <- quelbrin_fn("model_def")
  tiger_ssb <- c(2.4, 3.2, 3.9, 5.7, 6, 7.4, 8.2, 10, 10.1, 10.4, 11.3, 12.8, 18, 24)
  tiger_rec <- c(11.6, 7.1, 14.3, 19.1, 12.4, 19.7, 37.5, 18.4, 22.1, 26.9, 19.2, 21, 9.9, 26.8)
  sim <- local({
    set.seed(99)
    ssb <- exp(stats::runif(100, log(2), log(40)))
    rec <- 30 * ssb / (5 + ssb) * exp(stats::rnorm(100, 0, 0.3))
    list(ssb = ssb, rec = rec)
  })
  catches <- c(60913, 72294, 78353, 91522, 78288, 110417, 114590, 76841, 41965, 50058, 64094,
               89194, 129701, 160134, 200340, 192458, 224810, 183685, 192234, 138918, 138623,
               140581)
  cpue <- c(10.36, 11.48, 11.57, 11.12, 11.61, 11.51, 11.98, 13.74, 13.68, 13.62, 12.18, 11.52,
            10.81, 8.27, 8.85, 9.29, 8.53, 7.88, 7.25, 9.07, 7.54, 7.76)
  ctl <- list(
    list(niter = 20L, burnin = 10L, thin = 1L, nchains = 2L),
    list(niter = 15L, burnin = 5L, thin = 3L, nchains = 1L),
    list(niter = 10L, burnin = 0L, thin = 2L, nchains = 3L)
  )
  sr_data <- list(tigers = list(rec = tiger_rec, ssb = tiger_ssb),
                  sim = list(rec = sim$rec, ssb = sim$ssb))
  curves <- list(
    bevholt = list(prior = c(log(30), 1, 2, 2, 0.5, 10), init = c(30, 0.7, 0.2),
                   propvar = c(30, 0.02), spr0 = 1),
    qhstk = list(prior = c(log(3), 1, 2, 2, log(8), 1, 0.5, 10), init = c(3, 8, 0.5, 0.2),
                 propvar = c(4, 0.05)),
    ricker = list(prior = c(1, 1, 0, 1, 0.5, 10), init = c(3, 0.01, 0.2), propvar = 0.0004),
    segreg = list(prior = c(log(3), 1, log(8), 1, 0.5, 10), init = c(3, 8, 0.2), propvar = 4)
  )
  sp_prior <- c(log(10), 4, log(0.5), 0.5, log(3e6), 0.5, 1, 1)
  sp_inits <- list(c(10, 0.5, 3e6, 0.05), c(10, -0.2, 3e6, 0.05))
  public_call <- function(model, family, args, init, propvar, cc) {
    calls <- chain_calls(model_def(model), family, args, init, propvar, cc)
    calls[[length(calls)]]
  }
  cases <- list()
  seed <- 1
  add <- function(rec) {
    cases[[length(cases) + 1]] <<- list(entry = rec$entry, seed = seed, args = rec$args)
    seed <<- seed + 1
  }
  for (family in c("classic", "exact")) {
    for (model in names(curves)) {
      md <- curves[[model]]
      for (dn in names(sr_data)) {
        for (cc in ctl) {
          args <- c(sr_data[[dn]], list(prior = md$prior), if (!is.null(md$spr0))
            list(spr0 = md$spr0))
          add(public_call(model, family, args, md$init, md$propvar, cc))
        }
      }
    }
    for (k in seq_along(ctl)) {
      for (cf in c(0, 0.5)) {
        args <- list(catch = catches, index = if (cf == 0) cpue else cpue[8:22],
                     prior = sp_prior, cfrac = cf, p = 2, dep0 = 1)
        add(public_call("sp", family, args, sp_inits[[1 + (k == 2)]], c(0.005, 1e10), ctl[[k]]))
      }
    }
  }
  cases
}

# The arguments of a model's adaptive entry before the state, in the order
# the declaration passes them, from the named internal arguments.
adapt_head <- function(model, args) {
  rec <- recorded_call(quelbrin_fn("model_def")(model)[["adapt"]], args, NULL, NULL)
  list(entry = rec$entry, head = rec$args[setdiff(names(rec$args), c("state", "control"))])
}

# The adaptive calls behind the golden fixture (fixtures/adaptive-golden.rds,
# written out in fixtures/adaptive-golden-cases.R), pinned like
# golden_calls(): every model, from a fresh state with warm-up
# and thinning and from the state that call returned, on the tiger-prawn and
# yellowfin series (the production series scaled by their medians, as the
# entries take them); the production model with dep0 fixed and estimated.
adaptive_golden_calls <- function() {
  ssb <- c(2.4, 3.2, 3.9, 5.7, 6, 7.4, 8.2, 10, 10.1, 10.4, 11.3, 12.8, 18, 24)
  rec <- c(11.6, 7.1, 14.3, 19.1, 12.4, 19.7, 37.5, 18.4, 22.1, 26.9, 19.2, 21, 9.9, 26.8)
  catches <- c(60913, 72294, 78353, 91522, 78288, 110417, 114590, 76841, 41965, 50058, 64094,
               89194, 129701, 160134, 200340, 192458, 224810, 183685, 192234, 138918, 138623,
               140581)
  cpue <- c(10.36, 11.48, 11.57, 11.12, 11.61, 11.51, 11.98, 13.74, 13.68, 13.62, 12.18, 11.52,
            10.81, 8.27, 8.85, 9.29, 8.53, 7.88, 7.25, 9.07, 7.54, 7.76)
  catches <- catches / stats::median(catches)
  cpue <- cpue / stats::median(cpue)
  sp_prior <- c(0, 4, log(0.3), 1, log(10), 0.5, 0.5, 10)
  sr <- function(prior, ...) list(rec = rec, ssb = ssb, prior = prior, ...)
  sp <- function(prior, dep0) {
    list(catch = catches, index = cpue, prior = prior, p = 2, dep0 = dep0, cfrac = 0.5)
  }
  models <- list(
    list(model = "bevholt", args = sr(c(log(30), 1, 2, 2, 0.5, 10), spr0 = 1), x = c(30, 0.7)),
    list(model = "ricker", args = sr(c(1, 1, 0, 1, 0.5, 10)), x = 0.05),
    list(model = "segreg", args = sr(c(1, 1, log(10), 1, 0.5, 10)), x = 8),
    list(model = "qhstk", args = sr(c(log(3), 1, 2, 2, log(8), 1, 0.5, 10)), x = c(8, 0.5)),
    list(model = "sp", args = sp(sp_prior, 1), x = c(0.4, 10)),
    list(model = "sp", args = sp(c(sp_prior, 4, 2), NA_real_), x = c(0.4, 10, 0.8))
  )
  lapply(models, function(md) c(adapt_head(md$model, md$args), list(x = md$x)))
}

# The declared model whose entry of a family has the given name.
model_of_entry <- function(entry, family = "classic") {
  model_names <- quelbrin_fn("model_names")
  for (name in c(model_names("sr"), model_names("sp"))) {
    def <- quelbrin_fn("model_def")(name)
    if (has_family(def, family) && identical(def$entry_name(family), entry)) return(name)
  }
  stop("no declared model has the ", family, " entry \"", entry, "\"", call. = FALSE)
}

# An adaptive call from named internal arguments (rec, ssb, prior, spr0 or
# catch, index, prior, p, dep0, cfrac; those a model does not read are
# ignored) and a start x: list(entry, data, x, model, args), `data` the
# arguments before the state in the entry's order, `model` and `args` the
# declaration and the named arguments it was built from.
adapt_pinned <- function(model, args, x) {
  call <- adapt_head(model, args)
  list(entry = call$entry, data = unname(call$head), x = x, model = model, args = args)
}

# The adaptive calls the tests of the adaptive family check against closed
# forms and numerical integrals, pinned to their priors and starts on the
# given series: every model, the production model once with dep0 fixed and
# once estimated.
adaptive_test_calls <- function(rec, ssb, catch, index) {
  sp_prior <- c(0, 4, log(0.3), 1, log(10), 0.5, 2, 0.5)
  sr <- function(prior) list(rec = rec, ssb = ssb, prior = prior, spr0 = 1)
  sp <- function(prior, dep0) {
    list(catch = catch, index = index, prior = prior, p = 2, dep0 = dep0, cfrac = 0.5)
  }
  list(
    bevholt = adapt_pinned("bevholt", sr(c(log(30), 1, 2, 2, 2, 0.5)), c(30, 0.7)),
    ricker = adapt_pinned("ricker", sr(c(1, 1, 0, 0.2, 2, 0.5)), 0.05),
    segreg = adapt_pinned("segreg", sr(c(1, 1, log(10), 1, 2, 0.5)), 8),
    qhstk = adapt_pinned("qhstk", sr(c(1, 1, 2, 2, log(8), 1, 2, 0.5)), c(8, 0.5)),
    sp = adapt_pinned("sp", sp(sp_prior, 1), c(0.3, 10)),
    sp_dep0 = adapt_pinned("sp", sp(c(sp_prior, 4, 2), NA_real_), c(0.3, 10, 0.8))
  )
}

# The positional arguments of a model's public classic entry (the exact one
# takes the same) from named internal arguments, a start, proposal variances
# and the run controls list(niter, burnin, thin, nchains).
chain_pinned <- function(model, args, init, propvar, ctl) {
  calls <- chain_calls(quelbrin_fn("model_def")(model), "classic", args, init, propvar, ctl)
  unname(calls[[length(calls)]]$args)
}
