# Checks of what users pass to the fitting functions.
#
# The classic and exact C++ entries check types, lengths, the run controls
# and the prior (against the model's table of rules), but they accept any
# value of the data: a non-positive recruitment makes every log posterior
# -Inf or NaN and the chain silently accepts every proposal. So every value
# is checked here first, and each error names the function and the argument
# by its name, as in "fit_sr: `rec` must be positive; element 3 is -1".
# The checks on every fit's path test the good case first and leave the
# message to a refuse_*() function of their own, so that a fit whose values
# pass does not load the messages' code.

abort_arg <- function(fn, arg, ...) {
  stop(paste0(fn, ": `", arg, "` ", ...), call. = FALSE)
}

# Formats the first few offending positions, counted from 1.
which_text <- function(bad, x = NULL) {
  idx <- which(bad)
  shown <- utils::head(idx, 3L)
  more <- if (length(idx) > 3L) sprintf(" (and %d more)", length(idx) - 3L) else ""
  if (is.null(x)) {
    return(paste0(if (length(idx) > 1L) "elements " else "element ",
                  paste(shown, collapse = ", "), more))
  }
  paste0(paste(sprintf("element %d is %s", shown, format(x[shown])), collapse = ", "), more)
}

# A data series: numeric, no missing values, finite and positive (or, with
# `zero_ok`, non-negative, with at least one positive value).
check_series <- function(x, fn, arg, min_len = 1L, zero_ok = FALSE) {
  # One test of the whole series; refuse_series() names what is wrong.
  if (is.numeric(x) && is.null(dim(x)) && length(x) >= min_len && !anyNA(x) &&
      all(is.finite(x)) && (if (zero_ok) all(x >= 0) && any(x > 0) else all(x > 0))) {
    return(as.double(x))
  }
  refuse_series(x, fn, arg, min_len, zero_ok)
}

refuse_series <- function(x, fn, arg, min_len, zero_ok) {
  if (!is.numeric(x) || !is.null(dim(x))) {
    abort_arg(fn, arg, "must be a numeric vector, not ", describe_type(x))
  }
  if (length(x) < min_len) {
    abort_arg(fn, arg, sprintf("must hold at least %d values, not %d", min_len, length(x)))
  }
  if (anyNA(x)) {
    abort_arg(fn, arg, "must not contain missing values; ", which_text(is.na(x)),
              " missing (remove those observations before fitting)")
  }
  if (any(!is.finite(x))) {
    abort_arg(fn, arg, "must be finite; ", which_text(!is.finite(x), x))
  }
  if (zero_ok) {
    if (any(x < 0)) abort_arg(fn, arg, "must not be negative; ", which_text(x < 0, x))
    if (!any(x > 0)) abort_arg(fn, arg, "must have at least one positive value")
  } else if (any(x <= 0)) {
    abort_arg(fn, arg, "must be positive; ", which_text(x <= 0, x))
  }
  as.double(x)
}

# The fit divides each series by its median and maps every parameter back by
# products of the medians, their ratio and their squares (the proposal
# variances), and the convergence summaries take fourth powers of the draws
# (R-hat's variance of the chains' variances). All of these stay
# representable as doubles, with room for the spread of the posterior, when
# each such factor lies between 1e-70 and 1e+70.
magnitude_limit <- 1e70

in_magnitude <- function(x) is.finite(x) & abs(x) > 1 / magnitude_limit & abs(x) < magnitude_limit

# A scale of the data (a median, a ratio of medians, a spread), named `what`.
check_data_scale <- function(x, fn, arg, what) {
  if (!in_magnitude(x)) {
    abort_arg(fn, arg, "has ", what, " of ", format(x, digits = 3), ", outside 1e-70 to ",
              "1e+70, the range in which the fit's arithmetic stays finite; give the series ",
              "in other units (thousands of tonnes instead of grams, say)")
  }
}

# The spread of a positive series about its median, and the median itself.
# (The median of the positive values, the largest value and the smallest
# positive one come from one compiled pass, to the doubles that median(),
# max() and min() give.)
check_series_scale <- function(x, fn, arg) {
  if (!is.double(x)) x <- as.double(x)
  at <- .Call(C_series_scales, x)
  m <- at[1L]
  # One test of the three scales; the checks below name the one out of range.
  if (all(in_magnitude(c(m, at[2L] / m, at[3L] / m)))) return(m)
  check_data_scale(m, fn, arg, "a median")
  check_data_scale(at[2L] / m, fn, arg, "a largest value over its median")
  check_data_scale(at[3L] / m, fn, arg, "a smallest positive value over its median")
  m
}

# Hyperparameters and starting values whose logs or squares would overflow:
# a meanlog beyond +-log(1e70), or a positive value outside 1e-70 to 1e+70
# (zero stays allowed where its rule allows it).
check_named_magnitude <- function(x, fn, arg) {
  # One test of the whole vector; the loop below names the first value out
  # of range.
  if (is.null(names(x))) return(x)
  v <- as.double(x)
  meanlog <- endsWith(names(x), "_meanlog")
  if (isTRUE(all((meanlog & abs(v) < log(magnitude_limit)) |
                 (!meanlog & (v == 0 | in_magnitude(v)))))) {
    return(x)
  }
  refuse_magnitude(x, fn, arg)
}

refuse_magnitude <- function(x, fn, arg) {
  for (nm in names(x)) {
    v <- x[[nm]]
    meanlog <- grepl("_meanlog$", nm)
    ok <- if (meanlog) abs(v) < log(magnitude_limit) else v == 0 || in_magnitude(v)
    if (!ok) {
      abort_arg(fn, paste0(arg, "[\"", nm, "\"]"), "is ", format(v),
                if (meanlog) ", the log of a value outside 1e-70 to 1e+70" else
                  ", outside 1e-70 to 1e+70",
                ", where the fit's arithmetic (logs, squares, scaled values) stays finite")
    }
  }
  x
}

describe_type <- function(x) {
  if (is.null(x)) return("NULL")
  if (!is.null(dim(x))) return(paste0("a ", class(x)[1L], " with dimensions"))
  paste0("a ", class(x)[1L], " vector")
}

# A single number within limits; `lower`/`upper` are open unless `closed`.
check_number <- function(x, fn, arg, lower = -Inf, upper = Inf,
                         lower_closed = FALSE, upper_closed = FALSE, what = NULL) {
  if (is.numeric(x) && length(x) == 1L && is.finite(x) &&
      (if (lower_closed) x >= lower else x > lower) &&
      (if (upper_closed) x <= upper else x < upper)) {
    return(as.double(x))
  }
  refuse_number(x, fn, arg, lower, upper, lower_closed, upper_closed, what)
}

refuse_number <- function(x, fn, arg, lower, upper, lower_closed, upper_closed, what) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x)) {
    abort_arg(fn, arg, "must be a single finite number",
              if (!is.null(what)) paste0(" (", what, ")"), ", not ", format_value(x))
  }
  ok_lower <- if (lower_closed) x >= lower else x > lower
  ok_upper <- if (upper_closed) x <= upper else x < upper
  if (!ok_lower || !ok_upper) {
    abort_arg(fn, arg, "must ", range_text(lower, upper, lower_closed, upper_closed),
              if (!is.null(what)) paste0(" (", what, ")"), ", not ", format_value(x))
  }
  as.double(x)
}

range_text <- function(lower, upper, lower_closed, upper_closed) {
  if (is.finite(lower) && is.finite(upper)) {
    return(sprintf("lie in %s%g, %g%s", if (lower_closed) "[" else "(", lower, upper,
                   if (upper_closed) "]" else ")"))
  }
  if (is.finite(lower)) {
    return(sprintf("be %s %g", if (lower_closed) ">=" else ">", lower))
  }
  sprintf("be %s %g", if (upper_closed) "<=" else "<", upper)
}

format_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.character(x)) return(paste0("\"", paste(utils::head(x, 3L), collapse = "\", \""), "\""))
  if (length(x) != 1L) return(paste0("a vector of length ", length(x)))
  format(x)
}

# A whole number >= min_value.
check_count <- function(x, fn, arg, min_value) {
  if (is.numeric(x) && length(x) == 1L && is.finite(x) && x == round(x) && x >= min_value &&
      x <= .Machine$integer.max) {
    return(as.integer(x))
  }
  refuse_count(x, fn, arg, min_value)
}

refuse_count <- function(x, fn, arg, min_value) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) ||
      x != round(x) || x < min_value) {
    abort_arg(fn, arg, sprintf("must be a whole number >= %d, not %s", min_value,
                               format_value(x)))
  }
  if (x > .Machine$integer.max) {
    abort_arg(fn, arg, "is too large for the sampler's 32-bit counts")
  }
  as.integer(x)
}

check_flag <- function(x, fn, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort_arg(fn, arg, "must be TRUE or FALSE, not ", format_value(x))
  }
  x
}

# Merges user values into a named default vector. `user` may be NULL, a named
# numeric vector or a named list of single numbers; unknown names are errors.
merge_named <- function(defaults, user, fn, arg) {
  if (is.null(user)) return(defaults)
  if (is.list(user)) {
    lens <- vapply(user, length, 1L)
    if (any(lens != 1L) || !all(vapply(user, is.numeric, TRUE))) {
      abort_arg(fn, arg, "must be a named numeric vector or a named list of single numbers")
    }
    user <- unlist(user)
  }
  if (!is.numeric(user) || is.null(names(user)) || any(!nzchar(names(user)))) {
    abort_arg(fn, arg, "must be a named numeric vector with names among ",
              paste(names(defaults), collapse = ", "))
  }
  unknown <- setdiff(names(user), names(defaults))
  if (length(unknown)) {
    abort_arg(fn, arg, "has unknown name", if (length(unknown) > 1L) "s", " ",
              paste(unknown, collapse = ", "), "; the names are ",
              paste(names(defaults), collapse = ", "))
  }
  if (anyDuplicated(names(user))) {
    abort_arg(fn, arg, "names each value once; ",
              paste(unique(names(user)[duplicated(names(user))]), collapse = ", "), " repeated")
  }
  out <- defaults
  out[names(user)] <- as.double(user)
  out
}

# Checks every element of a named vector against its rule. `rules` is a list
# of c(lower, upper, lower_closed, upper_closed) named like `x`, with an
# optional "what" attribute text per element.
check_named <- function(x, rules, fn, arg) {
  for (nm in names(rules)) {
    rule <- rules[[nm]]
    v <- x[[nm]]
    if (!(is.finite(v) && (if (rule$lower_closed) v >= rule$lower else v > rule$lower) &&
          (if (rule$upper_closed) v <= rule$upper else v < rule$upper))) {
      refuse_named(v, rule, nm, fn, arg)
    }
  }
  x
}

# The error of a value `v` (element `nm` of `arg`) outside its rule.
refuse_named <- function(v, rule, nm, fn, arg) {
  if (!is.finite(v)) {
    abort_arg(fn, paste0(arg, "[\"", nm, "\"]"), "must be finite, not ", format(v))
  }
  abort_arg(fn, paste0(arg, "[\"", nm, "\"]"),
            "must ", range_text(rule$lower, rule$upper, rule$lower_closed, rule$upper_closed),
            if (!is.null(rule$what)) paste0(" (", rule$what, ")"), ", not ", format(v))
}

rule <- function(lower = -Inf, upper = Inf, lower_closed = FALSE, upper_closed = FALSE,
                 what = NULL) {
  list(lower = lower, upper = upper, lower_closed = lower_closed,
       upper_closed = upper_closed, what = what)
}

# Evaluates a data argument: a vector, an expression on the columns of `data`,
# or the name of one of its columns.
# An error of the evaluation is turned into the function's own error where
# it is signalled (a calling handler costs a fit less than tryCatch()).
data_arg <- function(expr, data, env, fn, arg) {
  if (is.null(data)) return(env_arg(expr, env, fn, arg))
  value <- withCallingHandlers(eval(expr, data, env), error = function(e) {
    abort_arg(fn, arg, "could not be found as a column of `data` or evaluated there: ",
              conditionMessage(e))
  })
  if (is.character(value) && length(value) == 1L) value <- data_column(value, data, fn, arg)
  value
}

# A data argument without `data`: a value or an expression in the caller's
# environment.
env_arg <- function(expr, env, fn, arg) {
  withCallingHandlers(eval(expr, env), error = function(e) {
    abort_arg(fn, arg, "could not be evaluated: ", conditionMessage(e))
  })
}

# The column of `data` that a data argument names.
data_column <- function(name, data, fn, arg) {
  if (!name %in% names(data)) {
    abort_arg(fn, arg, "names a column \"", name, "\" that `data` does not have; ",
              "its columns are ", paste(names(data), collapse = ", "))
  }
  data[[name]]
}

check_data_frame <- function(data, fn) {
  if (!is.null(data) && !is.list(data)) {
    abort_arg(fn, "data", "must be a data frame or a list of columns, not ",
              describe_type(data))
  }
  data
}

# A fit, checked at the door of each method. Beyond its class, the parts
# the methods read must be there and agree with one another: a list edited by
# hand, or saved and read back in part, would otherwise fail deep inside a
# method with one of R's own messages. `class` narrows the kind of fit. The
# checks look at the shapes only, so they cost nothing on a long run.
check_fit <- function(x, fn, arg = "x", class = "quelbrin_fit") {
  what <- switch(class,
                 quelbrin_sp = "a surplus-production fit from fit_sp()",
                 quelbrin_sr = "a stock-recruitment fit from fit_sr()",
                 "a fit from fit_sr() or fit_sp()")
  if (!inherits(x, class)) {
    abort_arg(fn, arg, "must be ", what, ", not ",
              if (inherits(x, "quelbrin_sp")) "a surplus-production fit" else
                if (inherits(x, "quelbrin_sr")) "a stock-recruitment fit" else describe_type(x))
  }
  problem <- fit_problem(x)
  if (!is.null(problem)) {
    abort_arg(fn, arg, "is not a complete fit: ", problem, "; refit it with ",
              if (inherits(x, "quelbrin_sp")) "fit_sp()" else "fit_sr()")
  }
  invisible(x)
}

# What is missing or damaged in a fit, or NULL when its parts are sound.
fit_problem <- function(x) {
  if (!is.list(x)) return("it is not a list")
  sp <- inherits(x, "quelbrin_sp")
  kind <- if (sp) "sp" else "sr"
  # A known model: one of the registry's of its kind, or (for a fit whose
  # class names a model of its own, such as the state-space form) any
  # declared model.
  known <- is.character(x$model) && length(x$model) == 1L && !is.na(x$model) &&
    (is_model_of(x$model, kind) ||
       (sp && has_declaration(x$model)))
  if (!known) {
    return("its `model` is missing or not a known model")
  }
  if (!is.character(x$sampler) || length(x$sampler) != 1L ||
      !x$sampler %in% c("adaptive", "nuts", "exact", "classic")) {
    return("its `sampler` is missing or unknown")
  }
  shape <- draws_shape(x$draws)
  if (is.character(shape)) return(paste0("its part `draws` ", shape))
  # Every model has an observation variance: sigma2, or one per index
  # (sigma2_<index>) in the state-space form.
  if (!any(shape$cols == "sigma2" | startsWith(shape$cols, "sigma2_") &
           shape$cols != "sigma2_p")) {
    return("its part `draws` has no column `sigma2`")
  }
  ctl <- x$controls
  if (!is.numeric(ctl) || !all(c("niter", "burnin", "thin", "nchains") %in% names(ctl))) {
    return("its `controls` (niter, burnin, thin, nchains) are missing")
  }
  if (!is.numeric(x$acceptance) || length(x$acceptance) != shape$chains) {
    return("its `acceptance` does not hold one rate per chain")
  }
  if (!is.numeric(x$prior) || is.null(names(x$prior))) {
    return("its `prior` is missing or has no names")
  }
  # update() and retro() evaluate the call again.
  if (!is.call(x$call)) return("its `call` is missing")
  needed <- if (inherits(x, "quelbrin_spstate")) c("year", "catch") else
    if (sp) c("year", "catch", "index") else c("ssb", "rec")
  if (!is.data.frame(x$data) || !all(needed %in% names(x$data)) || !nrow(x$data)) {
    return(paste0("its part `data` is missing or lacks the columns ",
                  paste0("`", needed, "`", collapse = ", ")))
  }
  if (sp) {
    # The biomass is either kept (one matrix per chain, a column per year)
    # or recomputed from each draw's K on the entries' scale (K_internal).
    if (!is.null(x$biomass)) {
      bio <- draws_shape(x$biomass)
      if (is.character(bio)) return(paste0("its part `biomass` ", bio))
      if (bio$chains != shape$chains || !identical(bio$rows, shape$rows) ||
          length(bio$cols) != nrow(x$data)) {
        return("its part `biomass` does not hold one row per draw and one column per year")
      }
    } else {
      kin <- draws_shape(x$K_internal)
      if (is.character(kin)) return(paste0("its part `K_internal` ", kin))
      if (kin$chains != shape$chains || !identical(kin$rows, shape$rows)) {
        return("its part `K_internal` does not hold one row per draw")
      }
    }
    # The state-space form keeps its indices as a matrix, without `m`.
    fields <- if (inherits(x, "quelbrin_spstate")) c("n", "p", "dep0", "cfrac") else
      c("n", "m", "p", "dep0", "cfrac")
    for (nm in fields) {
      if (!is.numeric(x[[nm]]) || length(x[[nm]]) != 1L) {
        return(paste0("its `", nm, "` is missing"))
      }
    }
  }
  if (continues_chains(x$sampler)) {
    ad <- x$adaptive
    if (!is.list(ad) || !is.list(ad$states) || length(ad$states) != shape$chains ||
        !is.list(ad$seeds) || length(ad$seeds) != shape$chains || !is.numeric(ad$rounds)) {
      return("its `adaptive` part (the chains' states, streams and rounds) is missing")
    }
  }
  NULL
}

# The chains of a fit (draws or biomass): a non-empty list of numeric
# matrices with the same columns and the same number of rows (at least one).
# Returns list(chains, rows, cols), or a text that says what is wrong.
draws_shape <- function(chains) {
  if (!is.list(chains) || !length(chains)) {
    return("is missing or not a list of matrices, one per chain")
  }
  ok <- vapply(chains, function(d) is.matrix(d) && is.double(d), TRUE)
  if (!all(ok)) return("is not a list of numeric matrices, one per chain")
  cols <- colnames(chains[[1L]])
  rows <- vapply(chains, nrow, 1L)
  if (is.null(cols) || !all(vapply(chains, function(d) identical(colnames(d), cols), TRUE))) {
    return("does not have the same named columns in every chain")
  }
  if (any(rows != rows[1L]) || rows[1L] < 1L) {
    return("does not have the same number of draws (at least one) in every chain")
  }
  list(chains = length(chains), rows = rows[1L], cols = cols)
}

# The most numbers that a fit keeps, or that a method makes at once: 2^30
# doubles, 8.6 GB. A fit's methods need up to three times the fit (a pooled
# copy of the draws, the values derived from it, and the result), so beyond
# this bound a fit and its methods outgrow the memory of all but the
# largest machines. A request beyond it is refused before anything runs,
# with the argument named, instead of failing at an allocation (or bringing
# the machine to a crawl while it swaps) long after it began.
max_stored <- 2^30

# `count` numbers, made of the factors in `parts` (a named vector such as
# c(chains = 3, draws = 1e9, columns = 3)), must stay within max_stored.
check_stored <- function(count, parts, fn, arg, advice) {
  if (count <= max_stored) return(invisible(count))
  abort_arg(fn, arg, "asks for ",
            paste(sprintf("%s %s", format(parts, big.mark = ",", scientific = FALSE, trim = TRUE),
                          names(parts)), collapse = " x "),
            sprintf(" = %s numbers (%s GB); at most 2^30 = %s numbers (8.6 GB) are kept, so ",
                    format(count, digits = 3), format(8 * count / 1e9, digits = 3),
                    format(max_stored, big.mark = ",")),
            "that the result and its methods fit in memory; ", advice)
}

# The starting relative biomass of the production model. 1 is the unfished
# level, the carrying capacity, where the production function is 0; a stock
# seldom stands above it at the start of a series, so a value above 1 warns.
# Starts up to 10 stay allowed, for a sensitivity run well above the
# unfished level; beyond 10 the model has nothing left to describe: for the
# logistic form a start above 1 + 1/r drives the next year's biomass below
# zero, to the floor of 0.01, and 1 + 1/r < 10 for r above 0.11, about five
# sixths of the default prior of r (far beyond, K dep0 overflows).
max_dep0 <- 10

check_dep0 <- function(dep0, fn, what) {
  dep0 <- check_number(dep0, fn, "dep0", 0, max_dep0, upper_closed = TRUE, what = what)
  if (dep0 > 1) {
    warning(fn, ": `dep0` is ", format(dep0), ", a starting biomass above the carrying ",
            "capacity (dep0 = 1 is the unfished level); check that this is meant", call. = FALSE)
  }
  dep0
}

# The environment in which a call is evaluated again: a real environment,
# one that can see a function (the empty environment sees nothing, not even
# `c`).
check_envir <- function(envir, fn, arg = "envir") {
  if (!is.environment(envir)) {
    abort_arg(fn, arg, "must be an environment, such as parent.frame() or globalenv(), not ",
              format_value_type(envir))
  }
  if (identical(envir, emptyenv())) {
    abort_arg(fn, arg, "must not be emptyenv(), in which no function, not even `c`, can be ",
              "found; give the environment of the original call, such as globalenv()")
  }
  envir
}

format_value_type <- function(x) {
  if (is.null(x) || is.function(x)) return(describe_type(x))
  if (is.atomic(x) && length(x) == 1L) return(paste0(describe_type(x), " (", format(x), ")"))
  describe_type(x)
}

# Each chain also keeps a state, a random stream and the bookkeeping of its
# matrix: counted as this many numbers per chain, so that millions of short
# chains are bounded too.
chain_overhead <- 256

# The draws a run keeps: `rows` per chain of `cols` numbers each (the
# production model keeps the biomass of every year with each draw), and each
# chain's overhead.
draws_stored <- function(nchains, rows, cols) {
  as.double(nchains) * (as.double(rows) * cols + chain_overhead)
}

# The size of a fit before it runs. `columns` is the model's map of the
# entry's columns and `n` the years of the series (the biomass columns of
# the production model). With `niter = NULL` the adaptive run may keep up to
# `max_draws` of adapt_control() per chain. The argument blamed is the one
# that is out of the ordinary: `nchains` when the default 3 chains would
# fit, else `niter` (or `control`, when the run length is left to the
# diagnostics).
check_fit_size <- function(columns, n, ctl, control, fn) {
  cols <- if (!is.null(columns$width)) columns$width else if (is.null(columns$extra))
    max(columns$draws$take) else columns$extra$first - 1 + n
  given <- !is.na(ctl$niter)
  rows <- if (given) ctl$niter else control$max_draws
  count <- draws_stored(ctl$nchains, rows, cols)
  if (count <= max_stored) return(invisible(count))
  refuse_fit_size(count, ctl, rows, cols, given, fn)
}

# The error of a fit beyond the bound of max_stored numbers, naming what to
# ask for instead. (Apart from check_fit_size(), so that a fit within the
# bound does not load the messages' code.)
refuse_fit_size <- function(count, ctl, rows, cols, given, fn) {
  parts <- c(chains = ctl$nchains, `draws per chain` = rows, `numbers per draw` = cols)
  if (ctl$nchains > 3 && draws_stored(3, rows, cols) <= max_stored) {
    check_stored(count, parts, fn, "nchains", "ask for fewer chains")
  }
  if (given) check_stored(count, parts, fn, "niter", "ask for fewer draws (thin a long run)")
  check_stored(count, parts, fn, "control", paste0(
    "give adapt_control() a smaller `max_draws` (the most draws kept per chain when `niter` ",
    "is NULL)"))
}

# The size of an adaptive fit continued by `niter` draws per chain.
check_continuation_size <- function(fit, niter, fn) {
  d <- fit$draws
  rows <- as.double(nrow(d[[1L]])) + niter
  cols <- ncol(d[[1L]]) + if (is.null(fit$biomass)) 0L else ncol(fit$biomass[[1L]])
  check_stored(draws_stored(length(d), rows, cols),
               c(chains = length(d), `draws per chain` = rows, `numbers per draw` = cols),
               fn, "niter", "add fewer draws (the fit keeps those it has)")
}

# Leave-one-out cross-validation smooths importance ratios over the draws
# and estimates each chain's relative efficiency from its autocorrelation:
# both need several draws per chain.
min_loo_draws <- 4L

check_loo_draws <- function(fit, fn, which = NULL) {
  rows <- nrow(fit$draws[[1L]])
  if (rows >= min_loo_draws) return(invisible(fit))
  abort_arg(fn, if (is.null(which)) "x" else "...",
            if (!is.null(which)) paste0("holds ", which, ", which "),
            sprintf(paste0("has %d draw%s per chain; leave-one-out cross-validation needs at ",
                           "least %d per chain (refit with a larger `niter`)"),
                    rows, if (rows == 1L) "" else "s", min_loo_draws))
}

check_choice <- function(x, choices, fn, arg) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    refuse_choice(x, choices, fn, arg)
  }
  x
}

refuse_choice <- function(x, choices, fn, arg) {
  abort_arg(fn, arg, "must be one of ", paste0("\"", choices, "\"", collapse = ", "),
            ", not ", format_value(x))
}

# The run controls. niter = NULL means "set by diagnostics" for the adaptive
# family (stored as NA until the run has chosen it) and 2000 for the others;
# thin = NULL is 1 but for the exact and classic production samplers
# (`sp_thin`), whose neighbouring draws are much alike.
check_controls <- function(niter, burnin, thin, nchains, fn, sampler = "exact",
                           sp_thin = 1L) {
  adaptive <- continues_chains(sampler)
  if (is.null(niter) && !adaptive) niter <- 2000L
  if (is.null(thin)) thin <- if (adaptive) 1L else sp_thin
  ctl <- list(niter = if (is.null(niter)) NA_integer_ else check_count(niter, fn, "niter", 1L),
              burnin = check_count(burnin, fn, "burnin", 0L),
              thin = check_count(thin, fn, "thin", 1L),
              nchains = check_count(nchains, fn, "nchains", 1L))
  if (!is.na(ctl$niter) &&
      as.double(ctl$burnin) + as.double(ctl$niter) * ctl$thin > .Machine$integer.max) {
    refuse_run_length(fn)
  }
  ctl
}

refuse_run_length <- function(fn) {
  abort_arg(fn, "niter", "times `thin` plus `burnin` must fit a 32-bit count")
}

# Years of the observations: NULL, or one finite, distinct number per
# observation.
check_year <- function(year, n, fn) {
  if (is.null(year)) return(NULL)
  if (!is.numeric(year) || !is.null(dim(year)) || length(year) != n || anyNA(year) ||
      any(!is.finite(year))) {
    abort_arg(fn, "year", sprintf("must be %d finite numbers, one per observation, not %s",
                                  n, format_value(year)))
  }
  if (anyDuplicated(year)) {
    abort_arg(fn, "year", "must name each year once; ",
              paste(unique(year[duplicated(year)]), collapse = ", "), " repeated")
  }
  year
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

# The years of a production series, one per catch year (1, 2, ... when not
# given). The model steps the biomass from one catch year to the next, so
# the years label consecutive steps: distinct and in order.
check_catch_years <- function(year, n, fn) {
  if (is.null(year)) return(seq_len(n))
  if (!is.numeric(year) || length(year) != n || anyNA(year) || any(!is.finite(year))) {
    abort_arg(fn, "year", sprintf("must be %d finite numbers, one per catch year", n))
  }
  # (year[-1] - year[-n], diff() of the years, without loading diff()'s code.)
  if (any(year[-1L] - year[-n] <= 0)) {
    abort_arg(fn, "year", "must increase strictly, one distinct year per catch value, in ",
              "the order of the series; ", which_text(c(FALSE, diff(year) <= 0), year),
              ", not above the year before it")
  }
  year
}
