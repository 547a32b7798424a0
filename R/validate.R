# Checks of what users pass to the fitting functions.
#
# The C++ entries check types, lengths and the run controls, but they accept
# any value of the data and of the priors: a non-positive recruitment makes
# every log posterior -Inf or NaN and the chain silently accepts every
# proposal. So every value is checked here first, and each error names the
# function and the argument, as in "fit_sr: `rec` must be positive; element 3
# is -1".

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
check_series_scale <- function(x, fn, arg) {
  m <- stats::median(x[x > 0])
  check_data_scale(m, fn, arg, "a median")
  check_data_scale(max(x) / m, fn, arg, "a largest value over its median")
  check_data_scale(min(x[x > 0]) / m, fn, arg, "a smallest positive value over its median")
  m
}

# Hyperparameters and starting values whose logs or squares would overflow:
# a meanlog beyond +-log(1e70), or a positive value outside 1e-70 to 1e+70
# (zero stays allowed where its rule allows it).
check_named_magnitude <- function(x, fn, arg) {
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
    if (!is.finite(v)) {
      abort_arg(fn, paste0(arg, "[\"", nm, "\"]"), "must be finite, not ", format(v))
    }
    ok_lower <- if (rule$lower_closed) v >= rule$lower else v > rule$lower
    ok_upper <- if (rule$upper_closed) v <= rule$upper else v < rule$upper
    if (!ok_lower || !ok_upper) {
      abort_arg(fn, paste0(arg, "[\"", nm, "\"]"),
                "must ", range_text(rule$lower, rule$upper, rule$lower_closed,
                                   rule$upper_closed),
                if (!is.null(rule$what)) paste0(" (", rule$what, ")"), ", not ", format(v))
    }
  }
  x
}

rule <- function(lower = -Inf, upper = Inf, lower_closed = FALSE, upper_closed = FALSE,
                 what = NULL) {
  list(lower = lower, upper = upper, lower_closed = lower_closed,
       upper_closed = upper_closed, what = what)
}

# Evaluates a data argument: a vector, an expression on the columns of `data`,
# or the name of one of its columns.
data_arg <- function(expr, data, env, fn, arg) {
  if (is.null(data)) {
    return(tryCatch(eval(expr, env), error = function(e) {
      abort_arg(fn, arg, "could not be evaluated: ", conditionMessage(e))
    }))
  }
  value <- tryCatch(eval(expr, data, env), error = function(e) {
    abort_arg(fn, arg, "could not be found as a column of `data` or evaluated there: ",
              conditionMessage(e))
  })
  if (is.character(value) && length(value) == 1L) {
    if (!value %in% names(data)) {
      abort_arg(fn, arg, "names a column \"", value, "\" that `data` does not have; ",
                "its columns are ", paste(names(data), collapse = ", "))
    }
    value <- data[[value]]
  }
  value
}

check_data_frame <- function(data, fn) {
  if (!is.null(data) && !is.list(data)) {
    abort_arg(fn, "data", "must be a data frame or a list of columns, not ",
              describe_type(data))
  }
  data
}
