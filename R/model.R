# The model declarations and their registry.
#
# Each model lives in one file, R/model-<name>.R, whose function
# declare_<name>() returns the list described below. The generic code (the
# fitting functions, the samplers' drivers, the methods) reads a model only
# through model_def(name) and never tests a model's name, so a new model is a
# new file here, its compiled files and one registration line in src/init.cpp.
#
# Every declaration is a list with these elements ("int" means the internal,
# median-scaled units the compiled entries run in; everything a user gives or
# sees is in the data's own units):
#
#   name, kind     the model's name and "sr" (fitted by fit_sr()) or "sp"
#                  (fitted by fit_sp())
#   order          its place in the lists of model names shown to users
#   title          the one-line description printed with a fit
#   derived        draw columns computed from the others (no free parameter)
#   beta_support   named list: the interval on which a parameter's beta prior
#                  is stretched, where it is not (0, 1)
#   constants      (sr models) the model constants fit_sr() requires, such as
#                  "spr0"; empty for a curve that needs none
#   prior_table    the prior table (prior_table() of prior_rows()): one row
#                  per hyperparameter, in the order the compiled entries read
#                  the prior vector, with its name, the parameter it is a
#                  prior of, its prior family (prior_families) and which of
#                  the family's hyperparameters it is, its domain and its
#                  meaning. The compiled entries check the same vector
#                  against the model's own table of rules (src/frame/priors.h).
#   prior_table_for(data)   (optional) the table built from the data, where
#                  the hyperparameters depend on them (covariates, indices)
#   prior(data)    the default hyperparameters, named as the table names
#                  them; `data` is the list of the checked series and model
#                  constants (rec, ssb, spr0; or catch, index, p, dep0,
#                  cfrac). model_def() puts them in the table's order.
#   prior_rules    derived by model_def() from the table: the domain of each
#                  hyperparameter (rule() lists). The prior densities that
#                  plot(type = "prior") draws and the degrees of freedom of
#                  logLik() also follow from the table.
#   check_prior(prior, fn)        further checks across hyperparameters
#   init(data, prior)             default starts, named, in the data's units
#   init_rules     the domain of each start
#   check_init(init, prior, fn)   further checks of the starts
#   propvar_names  the parameters the classic and exact samplers propose
#   scale(data)    the scale factors of the median scaling (sr_scale() for
#                  the curves)
#   args(data, prior, s)          the internal arguments of the entries
#                                 (sr_args() for the curves, plus constants)
#   prior_internal(prior, s)      the hyperparameters in internal units
#   init_internal(init, s), init_user(x, s)   starts in and out of int units
#   propvar_scale(s)              the factor from int to data units of each
#                                 proposal variance
#   propvar_guess(init_int)       first proposal variances for the tuning
#   metropolis_cols               the draw columns the Metropolis step moves
#   last_state(d)                 the start that continues a pilot's draws
#   columns(s, sampler, args)     the map from the entry's draw columns to
#                                 the user's: list(take, scale, names) (see
#                                 draws_to_user()), plus `extra`, the columns
#                                 returned separately (the production model's
#                                 biomass) with their scale
#   run(sampler, args, init, propvar, ctl)    one call of the classic or
#                                 exact entry (all chains)
#   entry_name(sampler)           that entry's name, as recorded in a fit
#                                 (entry_namer() of the base name)
#   block(args)                   the adaptive family's Metropolis block:
#                                 list(names, lower, upper) on int units; a
#                                 parameter with lower 0 and upper Inf moves
#                                 on the log scale, a bounded one on the logit
#   adapt_start(init_int, args)   the central start of the block and sigma2
#   adapt(args, state, control)   one call of the adaptive entry (one chain)
#   adapt_lp(args, theta, sigma2) the adaptive family's log density
#   adapt_mode(args, par)         (optional) normal_approx()'s search for the
#                                 mode of that density from par, in compiled
#                                 code (src/frame/mode.h)
#   chain_extras                  (optional) elements added to the state of
#                                 every call of the adaptive entry (see
#                                 read_state() in src/frame/adapt.cpp)
#   pooled_proposal               (optional) TRUE: the chains' kept draws use
#                                 one independence proposal pooled from their
#                                 warm-ups (pool_proposals())
#   adaptive_warmup               (optional) the warm-up of the adaptive
#                                 sampler's chains when the fit gives no
#                                 `burnin` (otherwise 1000)
#   pooled_mixture                (optional) TRUE: a model with a mode search
#                                 whose chains' kept draws use one weighted
#                                 mixture pooled from their warm-ups' mixtures
#                                 and the modes found (pool_mixtures())
#   log_curve(draws, S)           (sr models) log f(S) for every draw (rows)
#                                 and stock value (columns), user units
#   describe(fit)                 the data line printed with a fit
#   linear_entries                (sr models) list(name, adapt, lp, mode): the
#                                 adaptive entries of the curve with AR(1)
#                                 residuals or covariates (R/sr-linear.R)
#   without_constants             (optional) the declaration fitted when the
#                                 model's constants are not given
#   linear_adaptive               (optional) TRUE: the adaptive family always
#                                 runs the curve as "<name>+linear"
#
#   example_data   (sr and sp models) the name of the model's simulated data
#                  set, which the examples and the tests fit
#   label          (sr models) the curve's name in prose ("Ricker",
#                  "quadratic hockey-stick"), for the help pages' lists of
#                  curves (models_doc())
#   refpoints(draws, lift, spr)   (optional, sr models) the reference points
#                  of every draw (rows of the pooled draws, user units) as a
#                  matrix with named columns; `lift` multiplies the curve's
#                  height for the mean curve, `spr` is the spawning stock per
#                  recruit of the replacement line. A curve without it has no
#                  reference points in refpoints().
#   many_names     (optional) named character: the names fit_many()'s table
#                  gives parameters whose plain names mean other things in
#                  other models (the steepness `h` of the Beverton-Holt curve
#                  is "h_steepness")
#
# Beyond its declaration, a new model needs its compiled entries (the
# model's files under src/, registered in src/init.cpp), its simulated data
# set (data/<example_data>.rda, made by a script in data-raw/ and documented
# in R/data.R) and its help page: a roxygen block in its own file, named
# model_<name>, in the family "stock-recruitment models" or
# "surplus-production models" (which lists it on the pages of fit_sr() or
# fit_sp()), whose section Hyperparameters is made from its prior table
# (prior_table_doc()). declaration_gaps() lists what a declaration lacks.
#
# The entries are called as registered native symbols written literally
# (.Call(C_bevholtBayes, ...)) inside each model's own functions.

model_registry <- new.env(parent = emptyenv())

# The declaration of a model, built once per session: the declarations of
# the models declared in R/model-<name>.R are built when the package is
# built (see R/zzz-declarations.R), so that a session's first fit loads one
# object instead of running the declaration's factory and checking its prior
# table; a curve with a linear part is built from its curve's declaration
# when first asked for.
model_def <- function(name) {
  def <- model_registry[[name]]
  if (!is.null(def)) return(def)
  def <- get0(paste0(built_prefix, name), envir = topenv(), inherits = FALSE)
  if (!is.null(def)) {
    rest <- get(paste0(built_prefix, name, rest_suffix), envir = topenv(), inherits = FALSE)
    def <- c(def, rest$elements)[rest$order]
  }
  if (is.null(def) && endsWith(name, linear_suffix)) {
    def <- linear_def(model_def(substr(name, 1L, nchar(name) - nchar(linear_suffix))))
  }
  if (is.null(def)) def <- build_model_def(name)
  model_registry[[name]] <- def
  def
}

# The namespace object that holds a declaration built with the package:
# ".declared_<name>", and ".declared_<name>_rest" (see model_core()).
built_prefix <- ".declared_"
rest_suffix <- "_rest"

# The elements of a declaration that a fit by the adaptive sampler does not
# read: the entries of the exact and classic samplers and their tuning, the
# NUTS entry, the curve with a linear part, and what the methods and the
# help pages read.
declaration_rest <- c("run", "last_state", "propvar_guess", "propvar_scale", "nuts",
                      "linear_entries", "log_curve", "refpoints", "describe", "label",
                      "example_data", "many_names", "order")

# What an adaptive fit of a model runs: the declaration in the registry
# where model_def() has put it there, else the part of the declaration built
# with the package that leaves out the elements of declaration_rest (so that
# a session's first fit loads only that part), else model_def(). fit_model()
# takes the whole declaration for the other samplers.
model_core <- function(name) {
  def <- model_registry[[name]]
  if (!is.null(def)) return(def)
  def <- get0(paste0(built_prefix, name), envir = topenv(), inherits = FALSE)
  if (is.null(def)) model_def(name) else def
}

# A declaration from its factory declare_<name>(), with the rules and the
# ordered default prior of its prior table (see with_prior_table()).
build_model_def <- function(name) {
  make <- get0(paste0("declare_", name), envir = topenv(), mode = "function",
               inherits = FALSE)
  if (is.null(make)) stop("no model declaration for \"", name, "\"", call. = FALSE)
  with_prior_table(make())
}

# The declaration a fit was made with: a curve with a linear part, or the
# Beverton-Holt curve in its (a, b) form, is declared apart from the model
# the user named.
fit_def <- function(fit) model_def(if (is.null(fit$declaration)) fit$model else fit$declaration)

# The names of the declared models of one kind, in their declared order.
# The declarations do not change within a session, so the list is found once
# (the search of the namespace costs more than the rest of a fit's checks)
# and kept in the registry.
model_names <- function(kind) {
  key <- paste0(".names_", kind)
  found <- model_registry[[key]]
  if (is.null(found)) {
    found <- declared_model_names(kind)
    model_registry[[key]] <- found
  }
  found
}

# Whether `name` names a declared model of the given kind. Only that model's
# declaration is built: a fit of one curve need not build (and load the code
# of) every other model's, which is most of the cost of a session's first fit.
# A name found to be a model of a kind is remembered with the kind, so that
# the fits of a session check it once.
is_model_of <- function(name, kind) {
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name)) return(FALSE)
  known <- model_kinds[[name]]
  if (!is.null(known)) return(identical(known, kind))
  ok <- grepl("^[a-z0-9]+$", name) && has_declaration(name) &&
    identical(model_core(name)$kind, kind)
  if (ok) model_kinds[[name]] <- kind
  ok
}
model_kinds <- new.env(parent = emptyenv())

# Whether a model of that name is declared: built with the package, or with
# a factory declare_<name>(). (exists() leaves the factory unloaded, where
# get0(mode = "function") would load its code.)
has_declaration <- function(name) {
  ns <- topenv()
  exists(paste0(built_prefix, name), envir = ns, inherits = FALSE) ||
    !is.null(get0(paste0("declare_", name), envir = ns, mode = "function", inherits = FALSE))
}

declared_model_names <- function(kind) {
  makers <- ls(topenv(), pattern = "^declare_[a-z0-9]+$")
  names <- sub("^declare_", "", makers)
  defs <- lapply(names, model_def)
  keep <- vapply(defs, function(d) identical(d$kind, kind), TRUE)
  ord <- vapply(defs[keep], function(d) d$order, 1)
  names[keep][order(ord)]
}

# The gamma prior on the precision 1/sigma2 that every default uses: shape
# 0.01 and scale 100 (rate 0.01), which is nearly flat on log(sigma) for
# sigma above about 0.1 and proper, so that it stays valid without data.
default_precision <- c(prec_shape = 0.01, prec_scale = 100)

# The prior families a hyperparameter can belong to. Each names the
# hyperparameters of one prior (its roles, in the order the compiled entries
# read them), their default domains and meanings, and the density the prior
# gives its parameter on the parameter's own scale (that of the draws), from
# the values `v` of its roles; a beta prior is stretched over `support`.
#   lognormal        log x ~ N(meanlog, varlog)
#   normal           x ~ N(mean, var)
#   beta             (x - lo) / (hi - lo) ~ Beta(shape1, shape2) on (lo, hi)
#   uniform          x ~ U(min, max)
#   gamma-precision  1/x ~ Gamma(shape, scale): the prior of a variance
#                    through its precision
#   inverse-gamma    x ~ IG(shape, scale), that is 1/x ~ Gamma(shape, rate
#                    = scale)
prior_families <- list(
  lognormal = list(
    roles = c("meanlog", "varlog"),
    rules = function(x) list(rule(what = paste0("the mean of log ", x)),
                             rule(0, what = paste0("the variance of log ", x))),
    density = function(v, support) function(z) stats::dlnorm(z, v[["meanlog"]],
                                                             sqrt(v[["varlog"]]))),
  normal = list(
    roles = c("mean", "var"),
    rules = function(x) list(rule(what = paste0("the mean of ", x, "'s normal prior")),
                             rule(0, what = paste0("the variance of ", x, "'s normal prior"))),
    density = function(v, support) function(z) stats::dnorm(z, v[["mean"]], sqrt(v[["var"]]))),
  beta = list(
    roles = c("shape1", "shape2"),
    rules = function(x) list(rule(0, what = "a beta shape"), rule(0, what = "a beta shape")),
    density = function(v, support) {
      width <- diff(support)
      function(z) stats::dbeta((z - support[1L]) / width, v[["shape1"]], v[["shape2"]]) / width
    }),
  uniform = list(
    roles = c("min", "max"),
    rules = function(x) list(rule(what = "the lower bound of the uniform prior"),
                             rule(what = "the upper bound of the uniform prior")),
    density = function(v, support) function(z) stats::dunif(z, v[["min"]], v[["max"]])),
  "gamma-precision" = list(
    roles = c("shape", "scale"),
    rules = function(x) list(rule(0, what = paste0("the shape of the gamma prior on 1/", x)),
                             rule(0, what = paste0("the scale of the gamma prior on 1/", x))),
    density = function(v, support) {
      function(s) stats::dgamma(1 / s, shape = v[["shape"]], scale = v[["scale"]]) / s^2
    }),
  "inverse-gamma" = list(
    roles = c("shape", "scale"),
    rules = function(x) list(rule(0, what = paste0("the shape of the inverse-gamma prior on ", x)),
                             rule(0, what = paste0("the scale of the inverse-gamma prior on ", x))),
    density = function(v, support) {
      function(s) stats::dgamma(1 / s, shape = v[["shape"]], rate = v[["scale"]]) / s^2
    })
)

# The rows of a prior table for the prior of one parameter: one row per
# hyperparameter of its family, named "<param>_<role>" unless `names` are
# given, with the family's domains and meanings unless `rules` (rule()
# lists, whose `what` is the meaning) are given. An unknown family is an
# error here, when the declaration is built, so that no hyperparameter can
# go without its density.
prior_rows <- function(param, family, names = NULL, rules = NULL) {
  fam <- prior_families[[family]]
  if (is.null(fam)) {
    stop("the prior of \"", param, "\" has the unknown family \"", family, "\"; the families ",
         "are ", paste0("\"", names(prior_families), "\"", collapse = ", "), call. = FALSE)
  }
  if (is.null(names)) names <- paste0(param, "_", fam$roles)
  if (is.null(rules)) rules <- fam$rules(param)
  k <- length(names)
  table_frame(list(
    name = names, param = rep(param, k), family = rep(family, k), role = fam$roles,
    lower = vapply(rules, `[[`, 1, "lower"), upper = vapply(rules, `[[`, 1, "upper"),
    lower_closed = vapply(rules, `[[`, TRUE, "lower_closed"),
    upper_closed = vapply(rules, `[[`, TRUE, "upper_closed"),
    meaning = vapply(rules, `[[`, "", "what")))
}

# A data frame of equal-length columns, built directly. A session's first
# fit builds its model's declaration, prior table included, and data.frame()
# and rbind() of data frames (their code loaded for the first time) were
# most of that cost.
table_frame <- function(cols) {
  structure(cols, class = "data.frame", row.names = c(NA_integer_, -length(cols[[1L]])))
}

# A model's prior table: the rows of its priors bound together, one row per
# hyperparameter in the order the compiled entries read the prior vector,
# with its name, the parameter and prior family it belongs to (and which of
# the family's hyperparameters it is), its domain and its meaning. A table
# that is not whole is an error when the declaration is built.
prior_table <- function(...) {
  pieces <- list(...)
  table <- if (all(vapply(pieces, function(x) is.data.frame(x) &&
                                    identical(names(x), prior_table_columns), TRUE))) {
    table_frame(stats::setNames(lapply(prior_table_columns, function(col) {
      unlist(lapply(pieces, `[[`, col), use.names = FALSE)
    }), prior_table_columns))
  } else {
    out <- do.call(rbind, pieces)
    rownames(out) <- NULL
    out
  }
  gaps <- prior_table_gaps(table)
  if (length(gaps)) stop("the prior table is incomplete: ", paste(gaps, collapse = "; "),
                         call. = FALSE)
  table
}

# The prior of the precision 1/sigma2 of the log-scale residuals.
precision_rows <- function() {
  prior_rows("sigma2", "gamma-precision", c("prec_shape", "prec_scale"))
}

# What a prior table lacks: its columns, a name, family or meaning per row,
# a known family, each of its family's hyperparameters once per parameter,
# and names that are unique.
prior_table_columns <- c("name", "param", "family", "role", "lower", "upper", "lower_closed",
                         "upper_closed", "meaning")

prior_table_gaps <- function(table) {
  if (!is.data.frame(table)) return("it is no data frame")
  missing <- setdiff(prior_table_columns, names(table))
  if (length(missing)) return(paste0("the column ", missing))
  gaps <- character()
  blank <- function(x) is.na(x) | !nzchar(x)
  for (col in c("name", "param", "family", "meaning")) {
    if (any(blank(table[[col]]))) {
      gaps <- c(gaps, sprintf("the %s of %s", col,
                              paste0("row ", which(blank(table[[col]])), collapse = ", ")))
    }
  }
  unknown <- setdiff(table$family, c(names(prior_families), NA))
  if (length(unknown)) {
    gaps <- c(gaps, paste0("a known prior family for \"", unknown, "\""))
  }
  for (key in unique(paste(table$param, table$family))) {
    rows <- table[paste(table$param, table$family) == key, , drop = FALSE]
    fam <- prior_families[[rows$family[1L]]]
    if (is.null(fam)) next
    lacks <- setdiff(fam$roles, rows$role)
    if (length(lacks) || anyDuplicated(rows$role)) {
      gaps <- c(gaps, sprintf("the %s prior of \"%s\" needs one row for each of %s",
                              rows$family[1L], rows$param[1L], paste(fam$roles, collapse = ", ")))
    }
  }
  dup <- unique(table$name[duplicated(table$name)])
  if (length(dup)) gaps <- c(gaps, paste0("one row only for \"", dup, "\""))
  gaps
}

# The domain of each hyperparameter of a table, as the rule() lists that
# check_named() reads.
table_rules <- function(table) {
  stats::setNames(lapply(seq_len(nrow(table)), function(i) {
    rule(table$lower[i], table$upper[i], table$lower_closed[i], table$upper_closed[i],
         table$meaning[i])
  }), table$name)
}

# A declaration's prior_rules from its prior table, and its default prior
# ordered by the table: a default outside the table is an error that names
# the model, since nothing could check or draw it.
with_prior_table <- function(def) {
  table <- def[["prior_table"]]
  if (!is.data.frame(table) || length(prior_table_gaps(table))) return(def)
  def$prior_rules <- table_rules(table)
  if (is.function(def$prior)) def$prior <- prior_in_table_order(def$prior, table$name, def$name)
  def
}

# The default prior `defaults(data)` in the order of the table's names
# `hyper`. (Made here, the function's environment holds these three values
# alone: one made inside with_prior_table() would hold a second copy of the
# whole declaration, which the package stores and a session loads.)
prior_in_table_order <- function(defaults, hyper, model) {
  force(defaults)
  force(hyper)
  force(model)
  function(data) {
    v <- defaults(data)
    # Every fit forms its default prior here, so the sets are taken with
    # %in% (the table's names are unique), not setdiff() and intersect().
    known <- names(v) %in% hyper
    if (!all(known)) prior_beyond_table(model, names(v)[!known])
    v[hyper[hyper %in% names(v)]]
  }
}

prior_beyond_table <- function(model, extra) {
  stop("the default prior of \"", model, "\" has hyperparameters its prior table ",
       "lacks: ", paste(unique(extra), collapse = ", "), call. = FALSE)
}

# The prior table of one fit: the declaration's, or the one it builds from
# the data where its hyperparameters depend on them (covariates, indices),
# cut to the hyperparameters the fit has.
fit_prior_table <- function(def, data, prior) {
  table <- if (is.null(def$prior_table_for)) def[["prior_table"]] else def$prior_table_for(data)
  keep <- table$name %in% names(prior)
  # A fit with every hyperparameter of the table (every fit of a model whose
  # table is fixed) keeps the table as it is; the rows of a table with
  # automatic row names are taken column by column, as `[` of a data frame
  # takes them (its code is a large part of what a first fit would load).
  if (all(keep)) table else table_rows(table, keep)
}

table_rows <- function(table, keep) {
  if (.row_names_info(table) > 0L) return(table[keep, , drop = FALSE])
  structure(lapply(unclass(table), function(col) col[keep]), row.names = which(keep),
            class = "data.frame")
}

# The prior table a fit was made with (the declaration's, cut to the fit's
# hyperparameters, for a fit that holds none).
prior_table_of <- function(fit) {
  table <- fit$prior_table
  if (is.null(table)) {
    table <- fit_def(fit)[["prior_table"]]
    table <- table[table$name %in% names(fit$prior), , drop = FALSE]
  }
  table
}

# The hyperparameters of a declaration's prior table as an Rd list, for the
# model's help page (inline code of its roxygen block): name, meaning and
# the prior it belongs to, so that the page follows the table.
prior_table_doc <- function(name, table = model_def(name)[["prior_table"]]) {
  items <- sprintf("\\item{`%s`}{%s (%s prior of `%s`)}", table$name, table$meaning,
                   table$family, table$param)
  paste(c("\\describe{", items, "}"), collapse = "\n")
}

# The declared models of one kind as prose for the help pages (inline code
# of their roxygen blocks), so that every list of models follows the
# declarations: `"bevholt"`, `"ricker"` and `"sp"`, each with its label
# ("the Ricker (`"ricker"`)") where `labels` is TRUE. `models` cuts the list
# to some of them (those with a model constant, say).
models_doc <- function(kind, last = "and", labels = FALSE,
                       models = unlist(lapply(kind, model_names))) {
  items <- sprintf("`\"%s\"`", models)
  if (labels) {
    items <- sprintf("%s (%s)", vapply(models, function(m) model_def(m)$label, ""), items)
  }
  n <- length(items)
  if (n < 2L) return(items)
  paste0(paste(items[-n], collapse = ", "), " ", last, " ", items[n])
}

# The parameters each stock-recruitment curve's random-walk proposals move,
# as prose for the help pages: `S0` and `h` for `"bevholt"` (and those of
# the form fitted without its constants).
propvar_doc <- function() {
  items <- vapply(model_names("sr"), function(m) {
    def <- model_def(m)
    name_list <- function(x) paste0("`", x, "`", collapse = " and ")
    out <- sprintf("%s for `\"%s\"`", name_list(def$propvar_names), m)
    if (!is.null(def$without_constants)) {
      out <- paste0(out, sprintf(" (%s without %s)",
                                 name_list(model_def(def$without_constants)$propvar_names),
                                 paste0("`", def$constants, "`", collapse = ", ")))
    }
    out
  }, "")
  paste(items, collapse = ", ")
}

# The curves that need a model constant, and the constants, as prose.
constant_models <- function() {
  Filter(function(m) length(model_def(m)$constants) > 0L, model_names("sr"))
}

# The density of each parameter's prior, from a prior table and the values
# of its hyperparameters: a named list of functions of the parameter.
table_densities <- function(table, prior, beta_support = list()) {
  params <- unique(table$param)
  stats::setNames(lapply(params, function(param) {
    rows <- table[table$param == param, , drop = FALSE]
    v <- stats::setNames(unname(prior[rows$name]), rows$role)
    support <- beta_support[[param]]
    if (is.null(support)) support <- c(0, 1)
    prior_families[[rows$family[1L]]]$density(v, support)
  }), params)
}

# A start for sigma2 that is safely inside its support: the entries perturb
# it by N(0, 0.01^2), and two of them do not test the start.
start_sigma2 <- function(x) max(stats::var(x), 0.05)

# The map from an entry's draw columns to the user's: `take` lists the entry
# columns in the user's order and `scale` the factor of each user column.
column_map <- function(take, scale, names) list(take = take, scale = scale, names = names)

# Maps a draw matrix to the user's columns and units: the entry's columns
# `map$take`, each times its factor, named, written once into a fresh matrix
# by compiled code (src/frame/columns.cpp; column by column in R each scaled
# column was formed twice, and the matrix copied once more on its first
# change). The matrix comes in `box$d`, an environment, and is taken out of
# it, so that the chain's draws exist at most twice while they are mapped.
draws_to_user <- function(box, map) {
  d <- box$d
  box$d <- NULL
  if (!is.double(d)) storage.mode(d) <- "double"
  d <- .Call(C_user_columns, d, as.integer(map$take), as.double(map$scale))
  dimnames(d) <- list(NULL, map$names)
  d
}

# The transformations of the adaptive family's Metropolis block: log for a
# parameter on (0, Inf), logit for one on (lower, upper).
# Both return an unnamed vector, whatever the names of their argument.
to_unconstrained <- function(x, lower, upper) {
  log_scale <- lower == 0 & is.infinite(upper)
  names(x) <- NULL
  out <- log((x - lower) / (upper - x))
  out[log_scale] <- log(x[log_scale])
  out
}

from_unconstrained <- function(theta, lower, upper) {
  log_scale <- lower == 0 & is.infinite(upper)
  names(theta) <- NULL
  out <- lower + (upper - lower) / (1 + exp(-theta))
  out[log_scale] <- exp(theta[log_scale])
  out
}

# The compiled entries of a model are named after its base name and the
# sampler family: <base>BayesExact, <base>Bayes, <base>Adapt, <base>Nuts.
# entry_namer() gives a declaration's entry_name(sampler) for the families
# it has; a family it lacks is an error that names the model.
entry_suffix <- c(exact = "BayesExact", classic = "Bayes", adaptive = "Adapt", nuts = "Nuts")

entry_namer <- function(base, families = c("exact", "classic", "adaptive")) {
  names <- stats::setNames(paste0(base, entry_suffix[families]), families)
  function(sampler) {
    if (!sampler %in% families) no_entry(sampler, base)
    names[[sampler]]
  }
}

no_entry <- function(sampler, base) {
  stop("no ", sampler, " entry for the model with entries \"", base, "\"", call. = FALSE)
}

# The median scaling every stock-recruitment curve shares: recruitment and
# stock are each divided by their median, so that the compiled entries run
# on values near 1 whatever the data's units.
sr_scale <- function(data) c(rec = series_median(data, "rec"), ssb = series_median(data, "ssb"))

# The median of a series of `data`: the one fit_sr() found when it checked
# the series' scale (`data$medians`), which the scaling, the default priors
# and the default starts all use, or computed here.
series_median <- function(data, name) {
  if (is.null(data$medians)) stats::median(data[[name]]) else data$medians[[name]]
}

# The internal arguments every stock-recruitment entry reads: the scaled
# series and the hyperparameters in internal units, unnamed, in the order of
# the declaration's prior.
sr_args <- function(data, prior_int, s) list(
  rec = data$rec / s[["rec"]], ssb = data$ssb / s[["ssb"]], prior = as.vector(prior_int))

# The data line printed with a stock-recruitment fit.
describe_sr <- function(fit) {
  sprintf("%d pairs of stock and recruitment%s", fit$n,
          if (!is.null(fit$spr0)) paste0("; spr0 = ", format(fit$spr0)) else "")
}

# A value strictly inside (lower, upper), so that its logit is finite: a
# start on a closed bound (h = 0 of the hockey stick, beta = beta_min of the
# Ricker) is moved a thousandth of the width inside.
inside <- function(x, lower, upper) {
  width <- upper - lower
  min(max(x, lower + 1e-3 * width), upper - 1e-3 * width)
}

# The elements every declaration must have, and those of the models that the
# fitting functions run through fit_model() (kinds "sr" and "sp"), with what
# each is, for the message that names a missing one.
declaration_elements <- list(
  all = c(name = "the model's name", kind = "its kind", order = "its place in the lists",
          title = "its one-line description", derived = "its derived draw columns",
          beta_support = "the support of its beta priors",
          entry_name = "the names of its compiled entries",
          describe = "the data line printed with a fit"),
  fitted = c(prior_table = "the prior table: name, family, rule and meaning of each hyperparameter",
             prior = "the default hyperparameters", prior_rules = "their domains",
             check_prior = "the checks across hyperparameters", init = "the default starts",
             init_rules = "their domains", check_init = "the checks of the starts",
             scale = "the median scaling", args = "the entries' internal arguments",
             prior_internal = "the hyperparameters in internal units",
             init_internal = "the starts in internal units",
             init_user = "the starts in the data's units",
             propvar_names = "the parameters of the random-walk proposals",
             propvar_scale = "the units of the proposal variances",
             propvar_guess = "the first proposal variances",
             metropolis_cols = "the columns the Metropolis step moves",
             last_state = "the start that continues a pilot", columns = "the map of the draws",
             run = "the call of the classic and exact entries",
             block = "the adaptive family's Metropolis block",
             adapt_start = "the adaptive family's start",
             example_data = "the name of the model's simulated data set"),
  sr = c(constants = "the model constants fit_sr() requires",
         label = "the curve's name in prose, for the help pages",
         log_curve = "the log curve for every draw",
         linear_entries = "the adaptive entries with AR(1) residuals or covariates")
)

# What a declaration lacks, as "element (what it is)" strings: none for a
# complete one. A model the adaptive family runs through its own entries
# (not always as "<name>+linear") needs them too; a model with example data
# needs the data set to exist in the package.
declaration_gaps <- function(def) {
  kind <- if (is.null(def$kind)) "" else def$kind
  want <- declaration_elements$all
  if (kind %in% c("sr", "sp")) {
    want <- c(want, declaration_elements$fitted)
    if (!isTRUE(def$linear_adaptive)) {
      want <- c(want, adapt = "the adaptive entry's call",
                adapt_lp = "the adaptive family's log density")
    }
  }
  if (kind == "sr") want <- c(want, declaration_elements$sr)
  missing <- setdiff(names(want), names(def))
  gaps <- sprintf("%s (%s)", missing, want[missing])
  if (!is.null(def[["prior_table"]])) {
    table_gaps <- prior_table_gaps(def[["prior_table"]])
    if (length(table_gaps)) {
      gaps <- c(gaps, paste0("prior_table (incomplete: ", table_gaps, ")"))
    }
  }
  data <- def$example_data
  if (!is.null(data) &&
      !data %in% utils::data(package = utils::packageName())$results[, "Item"]) {
    gaps <- c(gaps, sprintf("the data set %s (data/%s.rda)", data, data))
  }
  gaps
}
