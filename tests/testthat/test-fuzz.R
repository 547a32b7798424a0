# Bad input must never take R down. Every .Call entry gets a table of broken
# argument sets (NULL, the wrong type, empty or short vectors, NA, NaN, +-Inf,
# negative values, run lengths past 2^31 and millions of empty chains), and
# each call must either return or raise an R error. The calls run in child R
# processes under `timeout`, so that a crash or a hang fails its case instead
# of killing the suite. One child runs all the cases of an entry and logs each
# case before and after it runs; a child that dies names the case it was in,
# that case is run again alone to confirm it, and a new child carries on with
# the rest.

# Series longer than 16 values, so that R gives each its own block of memory
# and a read past the end shows up under AddressSanitizer and valgrind.
fuzz_ssb <- seq(2, 40, length.out = 20)
fuzz_rec <- round(30 * fuzz_ssb / (5 + fuzz_ssb) * exp(0.3 * sin(seq_along(fuzz_ssb))), 1)
fuzz_catches <- c(60913, 72294, 78353, 91522, 78288, 110417, 114590, 76841, 41965, 50058, 64094,
                  89194, 129701, 160134, 200340, 192458, 224810, 183685, 192234, 138918)
fuzz_index <- c(10.36, 11.48, 11.57, 11.12, 11.61, 11.51, 11.98, 13.74, 13.68, 13.62, 12.18,
                11.52, 10.81, 8.27, 8.85, 9.29, 8.53, 7.88, 7.25, 9.07)
fuzz_sp_prior <- c(log(10), 4, log(0.5), 0.5, log(3e6), 0.5, 1, 1)

# An argument of an entry: its valid value, how the entry reads it ("real" for
# a double vector, "count" for an integer scalar) and whether any length is
# valid (free), so that an empty or short version need not be an error.
# `domain` says which values outside the model's domain the entry must
# refuse: "none" (the classic entries run any value through the arithmetic),
# "finite" (NA, NaN and +-Inf), "number" (NA and NaN; an infinite point is
# one outside the support, with a log density of -Inf) or "missing" (+-Inf;
# NA marks a missing observation, such as a year without a survey).
arg <- function(value, kind = "real", free = FALSE, domain = "none") {
  list(value = value, kind = kind, free = free, domain = domain)
}

# The R layer's variants of the samplers, the adaptive entries and the
# solvers' status entries check the values of their arguments: every real
# argument but those in `except` must be finite, those in `number` not NA.
with_domain <- function(args, except = character(), number = character()) {
  for (nm in names(args)) {
    if (is.list(args[[nm]]) && identical(args[[nm]]$kind, "real") && !nm %in% except) {
      args[[nm]]$domain <- if (nm %in% number) "number" else "finite"
    }
  }
  args
}

# The valid calls of the declared models' entries (classic, exact, their
# R-layer variants, adaptive, NUTS and the log targets) come from the table
# of valid calls (helper-calls.R), which the declarations and their example
# data give; here each argument is marked with how the entry reads it. The
# run controls are counts; `echo` is a flag; a state is its own kind of
# argument (broken element by element below), and so is `extra`, the linear
# part's AR(1) and covariates. A recruitment or index series may have any
# length.
fuzz_arg <- function(name, value, family) {
  kind <- if (name %in% c("niter", "burnin", "thin", "nchains")) "count" else
    if (name == "echo") "flag" else if (name == "extra") "extra" else
      if (name == "state") if (family == "nuts") "nuts_state" else "state" else "real"
  arg(value, kind, free = name %in% c("rec", "index"))
}
fuzz_table <- function(row, key) {
  args <- Map(fuzz_arg, names(row$args), row$args, row$family)
  if (row$family == "adaptive") {
    # The production entry reads a fifth control value (keep the biomass);
    # the table fuzzes the three every adaptive entry reads.
    if ("control" %in% names(args)) args$control$value <- args$control$value[1:3]
    args <- with_domain(args, number = c("theta", "sigma2"))
    # The index of a production series marks a year without a survey by NA,
    # and dep0 = NA asks the entry to estimate it.
    if ("index" %in% names(args)) args$index$domain <- "missing"
    if (isTRUE(is.na(row$args$dep0))) args$dep0$domain <- "none"
    # The linear part's last component is rho, for which 0 is valid; the
    # first is not.
    if (all(c("extra", "state") %in% names(args))) args$state$zero <- 1L
  } else if (endsWith(row$entry, "_stats")) {
    # The production variants leave the index to the chain (a missing
    # index value belongs to the data).
    args <- with_domain(args, except = "index")
  }
  if (key != row$entry) args <- c(list(.entry = row$entry), args)
  args
}
fuzz_rows <- valid_calls(call_controls(20L, 10L, 2L, 2L, adapt = c(20, 10, 2)), adapted = 5)
fuzz_model_args <- Map(fuzz_table, fuzz_rows, names(fuzz_rows))
chain_rows <- vapply(fuzz_rows, function(r) r$family %in% c("classic", "exact"), TRUE)
sampler_args <- fuzz_model_args[chain_rows]
adaptive_args <- fuzz_model_args[!chain_rows]
fuzz_nuts_state <- nuts_call_state
# The state-space production entries read their data from one named list.
fuzz_ss_args <- list(
  catch = fuzz_catches[1:10] / 1e5,
  index = matrix(c(fuzz_index[1:10], NA, fuzz_index[2:10] * 2) / 10, 10),
  se2 = matrix(0, 10, 2), cfrac = 0.5, p = 2, dep0 = NA_real_, proc_var = NA_real_,
  prior = c(log(0.3), 1, log(3), 1, 1, 1, 2, 0.02, rep(c(0, 4, 2, 20), 2)), centred = TRUE)
fuzz_ss_x <- c(log(0.4), log(3), 0.5, log(0.02), log(0.05), log(0.05),
               log(seq(0.5, 0.8, length.out = 9)))
adaptive_args$spStateLp <- list(args = arg(fuzz_ss_args, "ss_args"), x = arg(fuzz_ss_x))
adaptive_args$spStateDerive <- list(args = arg(fuzz_ss_args, "ss_args"),
                                    x = arg(cbind(fuzz_ss_x, fuzz_ss_x + 0.1)))
adaptive_args$spStateNuts <- list(args = arg(fuzz_ss_args, "ss_args"),
                                  state = arg(fuzz_nuts_state(fuzz_ss_x), "nuts_state"),
                                  control = arg(c(20, 10, 2, 6, 0.8, 1)))
adaptive_args$nutsNormal <- list(
  mean = arg(c(1, -2, 0.5)), precision = arg(diag(c(1, 4, 0.25))),
  state = arg(fuzz_nuts_state(c(0, 0, 0), dense = FALSE), "nuts_state"),
  control = arg(c(20, 10, 1, 6, 0.8, 0)))

solver_args <- list(
  mest = list(targets = arg(c(5, 1, 1001, 50), free = TRUE), start = arg(0.2)),
  rmest = list(M = arg(c(0.2, 0.5), free = TRUE), A = arg(c(3, 1)), P = arg(c(2, 1)),
               Q = arg(c(1.5, 1)), start = arg(0.5)),
  status_mest = with_domain(list(targets = arg(c(5, 1, 1001, 50), free = TRUE),
                                 start = arg(c(0.2, 0.5, 0.01, 0.02)))),
  status_rmest = with_domain(list(M = arg(c(0.2, 0.5), free = TRUE), A = arg(c(3, 1)),
                                  P = arg(c(2, 1)), Q = arg(c(1.5, 1)),
                                  start = arg(c(0.5, 0.1))))
)

# The R paths to the numerical functions: recycled arguments take any length.
rc <- function(value) arg(value, free = TRUE)
shim_args <- c(
  list(
    r_uform = list(x = rc(c(0.5, 2)), lo = rc(0), hi = rc(1)),
    r_beta_trunc = list(x = rc(c(0.5, 0.1)), p = rc(2), q = rc(2))),
  # Each curve's own paths, from its test helper (helper-model-<name>.R).
  do.call(c, unname(lapply(sr_plain_calls, function(f) f(rc, arg, fuzz_rec, fuzz_ssb)))),
  list(
    r_pdyn = list(r = arg(0.5), K = arg(3e6), p = arg(2), dep0 = arg(1),
                  catches = arg(fuzz_catches, free = TRUE)),
    r_funcrk = list(q = arg(1e-5), r = arg(0.5), K = arg(3e6), p = arg(2), dep0 = arg(1),
                    sigma2 = arg(0.1), prior = arg(fuzz_sp_prior[1:6]), catches = arg(fuzz_catches),
                    cfrac = arg(0), index = arg(fuzz_index, free = TRUE)),
    spBiomass = list(r = arg(c(0.5, 0.4)), K = arg(c(3e6, 2e6)), dep0 = arg(1),
                     catches = arg(fuzz_catches, free = TRUE), p = arg(2), scale = arg(1)),
    spShapeOfBmsyk = list(bmsyk = arg(c(0.4, 0.5, 0.9), free = TRUE)),
    spGridStart = list(catches = arg(fuzz_catches, free = TRUE),
                       index = arg(fuzz_index, free = TRUE), prior = arg(fuzz_sp_prior),
                       p = arg(2), dep0 = arg(1), cfrac = arg(0),
                       r_grid = arg(c(0.2, 0.5, 0.9), free = TRUE),
                       K_grid = arg(c(1e6, 3e6, 6e6), free = TRUE)),
    spAvailable = list(q = arg(c(1e-5, 2e-5)), r = arg(c(0.5, 0.4)), K = arg(c(3e6, 2e6)),
                       dep0 = arg(c(1, 0.8)), sigma2 = arg(c(0.1, 0.2)), p = arg(2),
                       prior = arg(fuzz_sp_prior[1:6]), catches = arg(fuzz_catches, free = TRUE),
                       cfrac = arg(0), index = arg(fuzz_index, free = TRUE)),
    r_lfunc = list(x = rc(0.2), t = rc(5)),
    r_dlfunc = list(x = rc(0.2), t = rc(5)),
    r_func = list(lambda = rc(1.1), A = rc(3), s = rc(0.8), f = rc(0.3)),
    r_dfunc = list(lambda = rc(1.1), A = rc(3), s = rc(0.8)),
    diagnose = list(draws = arg(matrix(seq(0.5, 20, by = 0.5)^2 %% 7, 20), free = TRUE),
                    step = arg(1L, "count"), targets = arg(c(1.01, 100), free = TRUE),
                    rescale = arg(TRUE, "flag")),
    series_scales = list(x = arg(c(3, 0, 1.5, 7, 0.25), free = TRUE)),
    series_median = list(x = arg(c(3, -1, 1.5, 7, 0.25), free = TRUE)),
    normal_factors = list(prec = arg(matrix(c(4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2), 3)),
                          dim = arg(2L, "count")),
    user_columns = list(d = arg(matrix(seq(0.5, 12, by = 0.5), 8, 3)),
                        take = arg(c(3L, 1L), "count"), scale = arg(c(2, 1))))
)

# The broken versions of one argument: list(label, value, expect), expect
# being "error" when the entry cannot read the value at all and "any" when
# returning is as good as an error.
arg_mutations <- function(a) {
  v <- a$value
  if (a$kind == "state") return(state_mutations(v, if (is.null(a$zero)) length(v$x) else a$zero))
  if (a$kind == "extra") return(extra_mutations(v))
  if (a$kind == "nuts_state") return(nuts_state_mutations(v))
  if (a$kind == "ss_args") return(ss_args_mutations(v))
  if (a$kind == "flag") {
    return(list(list("NULL", NULL, "error"), list("character", "FALSE", "error"),
                list("NA", NA, "error"), list("integer", 0L, "error"),
                list("length 2", c(FALSE, TRUE), "error"), list("TRUE", TRUE, "any")))
  }
  short <- if (a$free) "any" else "error"
  m <- list(list("NULL", NULL, "error"),
            list("character", as.character(v), "error"),
            list("logical", rep(TRUE, length(v)), "error"),
            list("list", as.list(v), "error"))
  if (a$kind == "real") {
    m <- c(m, list(list("integer", as.integer(v), "error"),
                   list("length 0", numeric(0), short),
                   list("negative", -v, "any")))
    if (length(v) > 1) m <- c(m, list(list("too short", v[-length(v)], short),
                                      list("first only", v[1], short)))
    # Each non-finite value at every position of a parameter vector, and at
    # the ends of a longer data series.
    pos <- if (length(v) <= 8) seq_along(v) else unique(c(1, length(v)))
    for (bad in list(NA_real_, NaN, Inf, -Inf)) {
      refused <- a$domain == "finite" || (a$domain == "number" && is.na(bad)) ||
        (a$domain == "missing" && !is.na(bad))
      for (i in pos) {
        w <- v
        w[i] <- bad
        m <- c(m, list(list(sprintf("%s at [%d]", format(bad), i), w,
                            if (refused) "error" else "any")))
      }
    }
  } else {
    m <- c(m, list(list("double", as.double(v), "any"),
                   list("fraction", v + 0.5, "error"),
                   list("length 0", integer(0), "error"),
                   list("NA", NA_integer_, "error"),
                   list("NaN", NaN, "error"),
                   list("Inf", Inf, "error"),
                   list("-Inf", -Inf, "error"),
                   list("zero", 0L, "any"),
                   list("negative", -1L, "error"),
                   list("past 2^31", 3e9, "error")))
  }
  m
}

# Broken states of an adaptive chain: every one must be refused.
state_mutations <- function(v, zero_at = length(v$x)) {
  dim <- length(v$x)
  with <- function(label, ...) {
    w <- v
    changes <- list(...)
    for (nm in names(changes)) w[nm] <- list(changes[[nm]])
    list(label, w, "error")
  }
  upper <- v$chol
  upper[1, dim] <- if (dim > 1) 0.1 else upper[1, 1]
  m <- list(list("NULL", NULL, "error"), list("character", "x", "error"),
            list("numeric", v$x, "error"), list("unnamed", unname(v), "error"),
            list("no chol", v[c("x", "sigma2", "adapted")], "error"),
            with("x too long", x = c(v$x, 1)), with("x integer", x = as.integer(v$x)),
            with("x NA", x = replace(v$x, 1, NA)), with("x Inf", x = replace(v$x, dim, Inf)),
            with("x negative", x = replace(v$x, 1, -1)),
            with("x zero", x = replace(v$x, zero_at, 0)),
            with("sigma2 0", sigma2 = 0), with("sigma2 negative", sigma2 = -1),
            with("sigma2 NA", sigma2 = NA_real_), with("sigma2 Inf", sigma2 = Inf),
            with("sigma2 length 2", sigma2 = c(0.2, 0.2)), with("sigma2 NULL", sigma2 = NULL),
            with("chol 1 x 1 too small or too large", chol = diag(0.3, if (dim == 1) 2 else 1)),
            with("chol without dim", chol = as.vector(v$chol)),
            with("chol integer", chol = matrix(1L, dim, dim)),
            with("chol negative diagonal", chol = -v$chol),
            with("chol zero diagonal", chol = 0 * v$chol),
            with("chol NaN", chol = replace(v$chol, 1, NaN)),
            with("adapted negative", adapted = -1), with("adapted fraction", adapted = 0.5),
            with("adapted NA", adapted = NA_real_), with("adapted Inf", adapted = Inf),
            with("adapted integer", adapted = 5L),
            with("centre without spread and weight", centre = v$x),
            with("weight 1", centre = log(v$x), spread = v$chol, weight = 1),
            with("weight negative", centre = log(v$x), spread = v$chol, weight = -0.1),
            with("spread negative diagonal", centre = log(v$x), spread = -v$chol, weight = 0.5),
            with("centre NaN", centre = replace(log(v$x), 1, NaN), spread = v$chol,
                 weight = 0.5))
  if (dim > 1) {
    m <- c(m, list(with("x too short", x = v$x[-1]), with("chol upper triangle", chol = upper)))
  }
  # The bounded components: h of Beverton-Holt at 0.2 and 1, h of the
  # hockey stick at 1, dep0 at 1.
  if (dim > 1 && v$x[2] < 1) m <- c(m, list(with("x[2] at 1", x = replace(v$x, 2, 1))))
  if (dim > 2) m <- c(m, list(with("x[3] at 1", x = replace(v$x, 3, 1))))
  m
}

# Broken extras of the curves with a linear part: every one must be refused,
# but turning AR(1) off, which changes the block's size (the state's x is
# then too long).
extra_mutations <- function(v) {
  with <- function(label, ..., expect = "error") {
    w <- v
    changes <- list(...)
    for (nm in names(changes)) w[nm] <- list(changes[[nm]])
    list(label, w, expect)
  }
  n <- nrow(v$x)
  list(list("NULL", NULL, "error"), list("numeric", 1, "error"),
       list("no ar1", v[setdiff(names(v), "ar1")], "error"),
       with("ar1 NA", ar1 = NA), with("ar1 numeric", ar1 = 1), with("ar1 FALSE", ar1 = FALSE),
       with("rho_prior short", rho_prior = 1), with("rho_prior NaN", rho_prior = c(NaN, 1)),
       with("rho_prior zero", rho_prior = c(0, 1)), with("rho_prior NULL", rho_prior = NULL),
       with("x NaN", x = replace(v$x, 1, NaN)), with("x Inf", x = replace(v$x, n, Inf)),
       with("x short", x = v$x[-1]), with("x integer", x = matrix(1L, n, 1)),
       with("x character", x = as.character(v$x)),
       with("x 20 columns", x = matrix(sin(seq_len(20 * n)), n), coef_prior = rep(1, 40)),
       with("x zero rows", x = numeric(0), expect = "any"),
       with("coef_prior short", coef_prior = 0), with("coef_prior NULL", coef_prior = NULL),
       with("coef_prior variance 0", coef_prior = c(0, 0)),
       with("coef_prior mean NA", coef_prior = c(NA, 1)),
       with("coef_prior variance Inf", coef_prior = c(0, Inf)),
       with("spr0 negative", spr0 = -1, expect = if (is.null(v$spr0)) "any" else "error"))
}

# Broken states of a NUTS chain: every one must be refused.
nuts_state_mutations <- function(v) {
  dim <- length(v$x)
  dense <- is.matrix(v$metric)
  with <- function(label, ...) {
    w <- v
    changes <- list(...)
    for (nm in names(changes)) w[nm] <- list(changes[[nm]])
    list(label, w, "error")
  }
  list(list("NULL", NULL, "error"), list("character", "x", "error"),
       list("numeric", v$x, "error"), list("unnamed", unname(v), "error"),
       list("no adapt", v[c("x", "step", "metric", "est_mean", "est_m2")], "error"),
       with("x too long", x = c(v$x, 1)), with("x too short", x = v$x[-1]),
       with("x integer", x = as.integer(v$x)), with("x NA", x = replace(v$x, 1, NA)),
       with("x Inf", x = replace(v$x, dim, Inf)), with("x NaN", x = replace(v$x, 1, NaN)),
       with("step 0", step = 0), with("step negative", step = -1),
       with("step NA", step = NA_real_), with("step Inf", step = Inf),
       with("step length 2", step = c(0.1, 0.1)), with("step NULL", step = NULL),
       with("metric of the other shape", metric = if (dense) rep(1, dim) else diag(dim)),
       with("metric zero diagonal", metric = 0 * v$metric),
       with("metric negative diagonal", metric = -v$metric),
       with("metric NaN", metric = replace(v$metric, 1, NaN)),
       with("metric integer", metric = if (dense) diag(1L, dim) else rep(1L, dim)),
       with("adapt too short", adapt = v$adapt[-1]),
       with("adapt counter negative", adapt = replace(v$adapt, 4, -1)),
       with("adapt done fraction", adapt = replace(v$adapt, 5, 0.5)),
       with("adapt done Inf", adapt = replace(v$adapt, 5, Inf)),
       with("adapt NA", adapt = replace(v$adapt, 1, NA)),
       with("est_mean too short", est_mean = v$est_mean[-1]),
       with("est_m2 NaN", est_m2 = replace(v$est_m2, 1, NaN)),
       with("est_m2 of the other shape", est_m2 = if (dense) rep(0, dim) else diag(dim)))
}

# Broken data lists of the state-space entries: every one must be refused.
ss_args_mutations <- function(v) {
  with <- function(label, ...) {
    w <- v
    changes <- list(...)
    for (nm in names(changes)) w[nm] <- list(changes[[nm]])
    list(label, w, "error")
  }
  out <- list(list("NULL", NULL, "error"), list("numeric", v$catch, "error"),
              list("unnamed", unname(v), "error"))
  for (nm in names(v)) {
    out <- c(out, list(list(paste("without", nm), v[setdiff(names(v), nm)], "error")))
  }
  c(out, list(
    with("catch negative", catch = replace(v$catch, 2, -1)),
    with("catch NA", catch = replace(v$catch, 1, NA)),
    with("catch of 1 year", catch = v$catch[1]),
    with("index character", index = as.character(v$index)),
    with("index rows not the years", index = v$index[-1, ]),
    with("index zero", index = replace(v$index, 1, 0)),
    with("index Inf", index = replace(v$index, 3, Inf)),
    with("se2 of another shape", se2 = v$se2[, 1]),
    with("se2 negative", se2 = replace(v$se2, 2, -1)),
    with("prior short", prior = v$prior[-length(v$prior)]),
    with("prior NaN", prior = replace(v$prior, 2, NaN)),
    with("prior variance 0", prior = replace(v$prior, 2, 0)),
    with("p = 1", p = 1), with("p NA", p = NA_real_),
    with("cfrac 2", cfrac = 2), with("dep0 negative", dep0 = -1),
    with("proc_var negative", proc_var = -1), with("centred NA", centred = NA),
    with("centred with no process error", proc_var = 0)))
}

# The controls of a NUTS entry that must be refused, and calls that run
# nothing or that start from far outside the posterior.
nuts_control_cases <- function(args) {
  far <- args$state$value
  far$x <- far$x + 40
  list(
    list("niter = 2^31", list(control = c(2^31, 0, 1, 6, 0.8, 1)), "error"),
    list("thin = 0", list(control = c(1, 0, 0, 6, 0.8, 1)), "error"),
    list("warmup = 1e19", list(control = c(1, 1e19, 1, 6, 0.8, 1)), "error"),
    list("max_depth 0", list(control = c(1, 0, 1, 0, 0.8, 1)), "error"),
    list("max_depth 31", list(control = c(1, 0, 1, 31, 0.8, 1)), "error"),
    list("delta 1", list(control = c(1, 0, 1, 6, 1, 1)), "error"),
    list("dense 2", list(control = c(1, 0, 1, 6, 0.8, 2)), "error"),
    list("control length 3", list(control = c(1, 0, 1)), "error"),
    list("nothing to run", list(control = c(0, 0, 1, 6, 0.8, args$control$value[6])), "ok"),
    list("a start far out", list(state = far), "any")
  )
}

# The controls of an adaptive entry that must be refused, and a call that
# runs nothing.
adapt_control_cases <- function() {
  list(
    list("niter = 2^31", list(control = c(2^31, 0, 1)), "error"),
    list("thin = 2^31", list(control = c(1, 0, 2^31)), "error"),
    list("warmup = 1e19", list(control = c(1, 1e19, 1)), "error"),
    list("thin = 0", list(control = c(1, 0, 0)), "error"),
    list("niter fraction", list(control = c(1.5, 0, 1)), "error"),
    # Length 5 is an error, but for the production entry, which reads a
    # fifth value 0 or 1 (keep the biomass) and refuses any other.
    list("control length 5", list(control = c(1, 0, 1, 1, 2)), "error"),
    list("control length 2", list(control = c(1, 0)), "error"),
    list("seconds NaN", list(control = c(1, 0, 1, NaN)), "error"),
    list("seconds negative", list(control = c(1, 0, 1, -1)), "error"),
    list("seconds 0", list(control = c(20, 10, 2, 0)), "ok"),
    list("seconds Inf", list(control = c(20, 10, 2, Inf)), "ok"),
    list("nothing to run", list(control = c(0, 0, 1)), "ok")
  )
}

# The run controls that must be refused before anything is allocated, and
# millions of empty chains, which must come back as a list of empty matrices.
control_cases <- function() {
  big <- .Machine$integer.max
  list(
    list("niter = 2^31 - 1, thin = 2", list(niter = big, thin = 2L), "error"),
    list("niter * thin = 2^31", list(niter = 2^30, thin = 2L, burnin = 0L), "error"),
    list("thin = 2^31 - 1", list(thin = big), "error"),
    list("burnin = 2^31 - 1", list(burnin = big, niter = 1L), "error"),
    list("burnin + niter * thin one past 2^31 - 1",
         list(burnin = big - 19L, niter = 10L, thin = 2L), "error"),
    list("a million chains of 0 draws", list(nchains = 1e6L, niter = 0L, burnin = 0L), "ok")
  )
}

fuzz_cases <- function(entry, args) {
  cases <- list()
  if (!is.null(args$.entry)) {
    entry <- args$.entry
    args$.entry <- NULL
  }
  add <- function(label, values, expect) {
    cs <- lapply(args, `[[`, "value")
    for (nm in names(values)) cs[nm] <- list(values[[nm]])
    cases[[length(cases) + 1]] <<- list(entry = entry, label = label, args = unname(cs),
                                       expect = expect)
  }
  add("valid", list(), "ok")
  for (nm in names(args)) {
    for (mu in arg_mutations(args[[nm]])) {
      add(paste0(nm, ": ", mu[[1]]), stats::setNames(list(mu[[2]]), nm), mu[[3]])
    }
  }
  if ("nchains" %in% names(args)) {
    for (cc in control_cases()) add(cc[[1]], cc[[2]], cc[[3]])
  }
  if ("control" %in% names(args) && "state" %in% names(args)) {
    cc_all <- if (args$state$kind == "nuts_state") nuts_control_cases(args) else
      adapt_control_cases()
    for (cc in cc_all) add(cc[[1]], cc[[2]], cc[[3]])
  }
  cases
}

# Finite values outside the model's domain, which the checking entries must
# refuse, and the classic entries' own answer to some of them (they run
# every value through the arithmetic, as the original library does).
# list(label, changes, expect) per entry; a change given as a function maps
# the valid value.
domain_cases <- list(
  spAdapt = list(list("p = -1", list(p = -1), "error"), list("p = 0", list(p = 0), "error"),
                 list("p = 1", list(p = 1), "error"), list("dep0 = 11", list(dep0 = 11), "error"),
                 list("dep0 = 0", list(dep0 = 0), "error"),
                 list("dep0 = 10", list(dep0 = 10), "ok"),
                 list("cfrac = 1.5", list(cfrac = 1.5), "error"),
                 list("p = NA (sampled) without the two shapes of its prior",
                      list(p = NA_real_), "error")),
  spAdaptLp = list(list("p = 0", list(p = 0), "error"),
                   list("sigma2 = 0, a point outside the support", list(sigma2 = c(0, 0.3)),
                        "ok")),
  spBayes_stats = list(list("pexp = 0", list(p = 0), "error"),
                       list("dep0 = 1e300", list(dep0 = 1e300), "error"),
                       list("prior variance 0", list(prior = function(v) replace(v, 4, 0)),
                            "error"),
                       list("negative catch", list(catch = function(v) replace(v, 3, -1)),
                            "error")),
  spBayes = list(list("pexp = 0", list(p = 0), "ok"), list("dep0 = 11", list(dep0 = 11), "ok")),
  rickerBayes_stats = list(list("beta bounds reversed", list(prior = c(1, 1, 2, 1, 1, 1)),
                                "error"),
                           list("rec zero", list(rec = function(v) replace(v, 2, 0)), "error")),
  bevholtBayesExact_stats = list(list("spr0 = 0", list(spr0 = 0), "error"),
                                 list("gamma scale 0", list(prior = c(log(30), 1, 2, 2, 1, 0)),
                                      "error")),
  qhstkBayes_stats = list(list("h shape negative", list(prior = c(1, 1, -2, 2, log(10), 1, 1, 1)),
                               "error")),
  segregBayesExact_stats = list(list("ssb negative", list(ssb = function(v) replace(v, 5, -1)),
                                     "error")),
  status_rmest = list(list("M negative", list(M = c(-0.2, 0.5)), "error"),
                      list("A = 0", list(A = c(0, 1)), "error"),
                      list("Q negative", list(Q = c(1.5, -1)), "error"),
                      list("M = 0", list(M = c(0, 0.5)), "ok")),
  status_mest = list(list("targets 0", list(targets = c(5, 0, 1001, 50)), "error")),
  rmest = list(list("M negative", list(M = c(-0.2, 0.5)), "ok"))
)

all_fuzz_cases <- function() {
  tables <- c(sampler_args, adaptive_args, solver_args, shim_args)
  out <- stats::setNames(lapply(names(tables), function(e) fuzz_cases(e, tables[[e]])),
                         names(tables))
  for (e in names(domain_cases)) {
    args <- tables[[e]]
    entry <- if (is.null(args$.entry)) e else args$.entry
    args$.entry <- NULL
    for (dc in domain_cases[[e]]) {
      cs <- lapply(args, `[[`, "value")
      for (nm in names(dc[[2]])) {
        change <- dc[[2]][[nm]]
        cs[nm] <- list(if (is.function(change)) change(cs[[nm]]) else change)
      }
      out[[e]][[length(out[[e]]) + 1L]] <- list(entry = entry, label = dc[[1]],
                                                args = unname(cs), expect = dc[[3]])
    }
  }
  out
}

# The child: runs cases from `from` on, writing "start k" before case k and
# "done k <outcome>" after it, each line flushed as it is written.
fuzz_child_script <- '
a <- commandArgs(TRUE)
job <- readRDS(a[1])
log <- a[2]
from <- as.integer(a[3])
to <- as.integer(a[4])
.libPaths(job$libpaths)
suppressPackageStartupMessages(library(Quelbrin, lib.loc = job$lib))
for (k in seq.int(from, to)) {
  cs <- job$cases[[k]]
  cat(sprintf("start %d\n", k), file = log, append = TRUE)
  out <- tryCatch({
    v <- do.call(.Call, c(list(cs$entry), cs$args, list(PACKAGE = "Quelbrin")))
    sprintf("ok %s %.0f", typeof(v), as.double(length(v)))
  }, error = function(e) paste("error", gsub("[[:space:]]+", " ", conditionMessage(e))))
  cat(sprintf("done %d %s\n", k, out), file = log, append = TRUE)
}
'

sanitizer_run <- function() identical(Sys.getenv("QUELBRIN_SANITIZER_RUN"), "true")

# The library Quelbrin was loaded from, so that the children load the very
# same build (under R CMD check it is a temporary library, under the
# sanitizer check an instrumented one).
quelbrin_library <- function() {
  path <- getNamespaceInfo(asNamespace("Quelbrin"), "path")
  if (!file.exists(file.path(path, "Meta", "package.rds"))) return(NULL)
  dirname(normalizePath(path))
}

run_child <- function(job_file, from, to, limit, dir) {
  log <- tempfile("fuzz-log-", dir)
  err <- tempfile("fuzz-err-", dir)
  file.create(log)
  status <- suppressWarnings(system2(
    Sys.which("timeout"),
    c("-k", "10", limit, shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla",
      shQuote(file.path(dir, "child.R")), shQuote(job_file), shQuote(log), from, to),
    stdout = FALSE, stderr = err))
  lines <- readLines(log)
  stderr_text <- readLines(err, warn = FALSE)
  list(status = status, lines = lines, stderr = stderr_text)
}

sanitizer_report <- function(stderr_text) {
  hit <- grep("ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer", stderr_text)
  if (length(hit) == 0) return(NULL)
  paste(utils::head(stderr_text[hit[1]:length(stderr_text)], 12), collapse = "\n")
}

# Runs one entry's cases; returns one outcome per case: "ok ...", "error ...",
# or "CRASH"/"HANG" with what the child left behind.
run_fuzz_batch <- function(cases, lib, limit, dir) {
  job_file <- tempfile("fuzz-job-", dir, fileext = ".rds")
  saveRDS(list(cases = cases, lib = lib, libpaths = .libPaths()), job_file)
  n <- length(cases)
  outcome <- rep(NA_character_, n)
  from <- 1L
  while (from <= n) {
    ch <- run_child(job_file, from, n, limit, dir)
    done <- regmatches(ch$lines, regexec("^done ([0-9]+) (.*)$", ch$lines))
    for (d in done) if (length(d) == 3) outcome[as.integer(d[2])] <- d[3]
    started <- as.integer(sub("^start ", "", grep("^start ", ch$lines, value = TRUE)))
    report <- sanitizer_report(ch$stderr)
    if (length(started) == 0) {
      stop("the fuzz child did not start (exit ", ch$status, "):\n",
           paste(utils::tail(ch$stderr, 20), collapse = "\n"))
    }
    last <- max(started)
    if (is.na(outcome[last])) {
      # The child died or timed out in case `last`. A crash is run again
      # alone, to tell a fault of this case from damage left by an earlier one.
      hang <- identical(as.integer(ch$status), 124L)
      what <- if (hang) "HANG" else "CRASH"
      alone_ok <- !hang &&
        any(grepl(sprintf("^done %d ", last), run_child(job_file, last, last, limit, dir)$lines))
      outcome[last] <- sprintf("%s (exit %s%s)%s%s", what, ch$status,
                               if (alone_ok) "; passes when run alone" else "",
                               if (is.null(report)) "" else paste0("\n", report),
                               if (is.null(report) && length(ch$stderr))
                                 paste0("\n", paste(utils::tail(ch$stderr, 8), collapse = "\n"))
                               else "")
      from <- last + 1L
    } else {
      if (ch$status != 0 || !is.null(report)) {
        outcome[last] <- sprintf("CRASH at exit (exit %s)\n%s", ch$status,
                                 if (is.null(report)) paste(utils::tail(ch$stderr, 8),
                                                            collapse = "\n") else report)
      }
      from <- last + 1L
    }
  }
  outcome
}

fuzz_verdict <- function(case, outcome) {
  if (grepl("^(CRASH|HANG)", outcome)) return(outcome)
  if (case$expect == "error" && !grepl("^error ", outcome))
    return(paste("returned instead of raising an error:", outcome))
  if (case$expect == "ok" && !grepl("^ok ", outcome))
    return(paste("raised an error on a valid call:", outcome))
  NA_character_
}

test_that("the table of valid calls covers every registered .Call routine", {
  # A routine registered without a row here would escape every broken-input
  # case below; a row for a routine no longer registered is a stale table.
  tables <- c(sampler_args, adaptive_args, solver_args, shim_args)
  entries <- vapply(names(tables), function(e) {
    if (is.null(tables[[e]]$.entry)) e else tables[[e]]$.entry
  }, "")
  registered <- names(getDLLRegisteredRoutines("Quelbrin")$.Call)
  expect_setequal(unique(entries), registered)
})

test_that("no bad argument set crashes or hangs any .Call entry", {
  skip_on_os("windows")
  if (!nzchar(Sys.which("timeout"))) skip("the `timeout` utility is not available")
  lib <- quelbrin_library()
  if (is.null(lib)) skip("Quelbrin is not loaded from an installed library")

  dir <- tempfile("fuzz-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  writeLines(fuzz_child_script, file.path(dir, "child.R"))
  # A whole entry runs in one child, a million empty chains included; a
  # sanitized build is several times slower.
  limit <- if (sanitizer_run()) "600" else "180"

  tables <- all_fuzz_cases()
  run_one <- function(e) run_fuzz_batch(tables[[e]], lib, limit, dir)
  cores <- if (.Platform$OS.type == "unix") 2L else 1L
  outcomes <- parallel::mclapply(names(tables), run_one, mc.cores = cores,
                                 mc.preschedule = FALSE)
  names(outcomes) <- names(tables)

  for (e in names(tables)) {
    out <- outcomes[[e]]
    if (inherits(out, "try-error")) {
      fail(paste(e, "could not be fuzzed:", out))
      next
    }
    verdicts <- mapply(fuzz_verdict, tables[[e]], out)
    labels <- vapply(tables[[e]], `[[`, "", "label")
    bad <- which(!is.na(verdicts))
    expect(length(bad) == 0,
           paste0(e, ":\n", paste0("  ", labels[bad], ": ", verdicts[bad], collapse = "\n")))
  }
  # The million chains come back as a list of that length.
  for (e in names(sampler_args)) {
    k <- which(vapply(tables[[e]], `[[`, "", "label") == "a million chains of 0 draws")
    expect_identical(outcomes[[e]][k], "ok list 1000000", label = e)
  }
})

# The R functions: awkward calls that users make, each of which once gave a
# silent wrong result, an obscure error or a NULL. Every call must return a
# result that passes its check, or stop with an error that names the function
# and the argument. `expect` is "ok" (with a check of the value), "warning"
# (with a pattern the warning must match) or a pattern the error must match.
test_that("`fit_sr()`, `fit_sp()`, their methods and the solvers meet awkward calls rightly", {
  set.seed(7)
  ri <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 60, burnin = 40,
               nchains = 2)
  bh <- fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, spr0 = 0.02, niter = 60,
               burnin = 40, nchains = 2)
  # 30 draws of an unconverged fit: its residual check may warn.
  sp <- suppressWarnings(fit_sp(catch, index, data = sim_production, year = year, niter = 30,
                                burnin = 30, nchains = 2))
  closed <- replace(sim_production$catch, 10, 0)
  n_sr <- nrow(sim_ricker)
  # One draw per chain, and one chain of one draw.
  one <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 1, burnin = 20,
                nchains = 2)
  single <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 1, burnin = 20,
                   nchains = 1)
  ok <- function(check) list(expect = "ok", check = check)
  warns <- function(pattern) list(expect = "warning", pattern = pattern)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  cases <- list(
    list(quote(predict(ri, newdata = c(1e21, 1e30))), ok(function(v) all(v$median == 0))),
    list(quote(predict(ri, newdata = 0)), ok(function(v) identical(v$median, 0))),
    list(quote(predict(bh, newdata = 0)), ok(function(v) identical(v$median, 0))),
    list(quote(predict(bh, newdata = numeric(0))), ok(function(v) nrow(v) == 0L)),
    list(quote(predict(ri, ndraws = 1)), ok(function(v) nrow(v) == n_sr)),
    list(quote(predict(sp, ndraws = 1)), ok(function(v) all(is.finite(v$median)))),
    list(quote(predict(sp, newdata = 1)), "^predict: `newdata` is not used"),
    list(quote(residuals(ri)), ok(function(v) is.numeric(v) && length(v) == n_sr)),
    list(quote(fitted(bh)), ok(function(v) is.numeric(v) && all(v > 0))),
    list(quote(residuals(sp)), ok(function(v) length(v) == 35L)),
    list(quote(logLik(sp)), ok(function(v) inherits(v, "logLik") && is.finite(v))),
    # (10 draws: the residual check may warn.)
    list(quote(suppressWarnings(fit_sp(closed, sim_production$index, niter = 10, burnin = 10,
                                       nchains = 1))),
         ok(function(v) !anyNA(v$draws[[1]]))),
    list(quote(fit_sp(catch, index, data = sim_production, year = rep(2000, 40))),
         "^fit_sp: `year` must increase strictly"),
    list(quote(fit_sr(rec, ssb, model = "ricker", data = sim_ricker, propvar = 0)),
         "^fit_sr: `propvar\\[\"beta\"\\]` is 0"),
    list(quote(fit_sr(rec * 1e-300, ssb, model = "ricker", data = sim_ricker)),
         "^fit_sr: `rec` has a median of .*outside"),
    list(quote(fit_sr(rec, ssb * 1e300, model = "segreg", data = sim_segreg)),
         "^fit_sr: `ssb` has a median of .*outside"),
    list(quote(fit_sr(rec, ssb, model = "ricker", data = sim_ricker,
                      prior = c(alpha_varlog = 1e-300))),
         "^fit_sr: `prior\\[\"alpha_varlog\"\\]` is 1e-300"),
    list(quote(fit_sp(catch * 1e150, index, data = sim_production)),
         "^fit_sp: `catch` has a median"),
    list(quote(fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, spr0 = 0.02,
                      init = c(S0 = 1e300))),
         "^fit_sr: `init\\[\"S0\"\\]` is 1e\\+300"),
    list(quote(rmest(M = 0.2, A = 1:3, P = 1:2, Q = 1)), "^rmest: `P` has a length"),
    list(quote(mest(5:8)), ok(function(v) all(is.finite(v)))),
    list(quote(mest(integer(0))), ok(function(v) identical(v, numeric(0)))),
    # A starting biomass far above the carrying capacity, and one a little above it.
    list(quote(fit_sp(catch, index, data = sim_production, dep0 = 1e300)),
         "^fit_sp: `dep0` must lie in \\(0, 10\\]"),
    list(quote(fit_sp(catch, index, data = sim_production, dep0 = 1.5, niter = 10, burnin = 10,
                      nchains = 1)),
         warns("^fit_sp: `dep0` is 1.5, a starting biomass above the carrying capacity")),
    # Flags that are not TRUE or FALSE.
    list(quote(posterior::as_draws_df(sp, biomass = NA)),
         "^as_draws_df: `biomass` must be TRUE or FALSE, not NA"),
    list(quote(posterior::as_draws_df(sp, biomass = "yes")),
         "^as_draws_df: `biomass` must be TRUE or FALSE"),
    list(quote(posterior::as_draws_df(sp, biomass = 1)),
         "^as_draws_df: `biomass` must be TRUE or FALSE, not 1"),
    list(quote(posterior::as_draws_df(sp, biomass = c(TRUE, FALSE))),
         "^as_draws_df: `biomass` must be TRUE or FALSE"),
    list(quote(posterior::as_draws_array(sp, biomass = 1)),
         "^as_draws_array: `biomass` must be TRUE or FALSE"),
    list(quote(posterior::as_draws(sp, biomass = NA)), "^as_draws: `biomass` must be TRUE or"),
    list(quote(coda::as.mcmc.list(sp, biomass = 1)), "^as.mcmc.list: `biomass` must be TRUE"),
    list(quote(summary(sp, biomass = "yes")), "^summary: `biomass` must be TRUE or FALSE"),
    list(quote(posterior::as_draws_df(sp, biomass = TRUE)),
         ok(function(v) sum(grepl("^B\\[", posterior::variables(v))) == 40L)),
    # Environments in which nothing can be evaluated.
    list(quote(retro(sp, envir = NULL)), "^retro: `envir` must be an environment.*not NULL"),
    list(quote(retro(sp, envir = 1)), "^retro: `envir` must be an environment"),
    list(quote(retro(sp, envir = emptyenv())), "^retro: `envir` must not be emptyenv\\(\\)"),
    # One draw per chain: what can be shown is shown, the rest is refused
    # with what to change.
    list(quote(plot(one, type = "trace")), ok(function(v) identical(v, one))),
    list(quote(plot(single, type = "prior")),
         "^plot: `type` = \"prior\" needs at least 2 draws.*larger `niter`"),
    list(quote(plot(one, type = "prior")), ok(function(v) identical(v, one))),
    list(quote(loo(one)), "^loo: `x` has 1 draw per chain; .*at least 4 per chain.*`niter`"),
    list(quote(compare_sr(ri, one)), "^compare_sr: `...` holds fit 2, which has 1 draw per chain"),
    # Requests too large to hold, refused before anything runs.
    list(quote(project(sp, years = 1e7, catch = 1000)), "^project: `years` asks for .*2\\^30"),
    list(quote(plot(ri, ngrid = 1e6)), "^plot: `ngrid` must be at most 10000"),
    list(quote(predict(ri, newdata = rep(1, 1e7))),
         "^predict: `newdata` asks for 2 matrices x 120 draws x 10,000,000 stock values"),
    list(quote(fit_sr(rec, ssb, model = "ricker", data = sim_ricker,
                      nchains = .Machine$integer.max)),
         "^fit_sr: `nchains` asks for 2,147,483,647 chains"),
    list(quote(fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 1e9)),
         "^fit_sr: `niter` asks for 3 chains x 1,000,000,000 draws per chain x 3 numbers"),
    list(quote(fit_sr(rec, ssb, model = "ricker", data = sim_ricker,
                      control = adapt_control(max_draws = 1e9))),
         "^fit_sr: `control` asks for .*smaller `max_draws`"),
    list(quote(fit_sp(catch, index, data = sim_production, niter = 1e8, sampler = "classic",
                      thin = 1)),
         "^fit_sp: `niter` asks for 3 chains x 100,000,000 draws per chain x 44 numbers"),
    list(quote(update(ri, niter = 1e9)), "^update: `niter` asks for 2 chains x 1,000,000,060"),
    # A prior whose log overflows is blamed on the prior, though the default
    # starts derive from it.
    list(quote(fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, spr0 = 0.02,
                      prior = c(S0_meanlog = 1e300))),
         "^fit_sr: `prior\\[\"S0_meanlog\"\\]` is 1e\\+300"),
    list(quote(fit_sr(rec, ssb, model = "segreg", data = sim_segreg,
                      prior = c(beta_meanlog = -1e300))),
         "^fit_sr: `prior\\[\"beta_meanlog\"\\]` is -1e\\+300"),
    list(quote(fit_sp(catch, index, data = sim_production, prior = c(r_meanlog = 1e300))),
         "^fit_sp: `prior\\[\"r_meanlog\"\\]` is 1e\\+300"),
    list(quote(fit_sp(catch, index, data = sim_production, prior = c(K_meanlog = -1e300))),
         "^fit_sp: `prior\\[\"K_meanlog\"\\]` is -1e\\+300"),
    list(quote(log_lik(1)), "^log_lik: `x` must be a fit from fit_sr\\(\\) or fit_sp\\(\\)")
  )
  for (case in cases) {
    label <- paste(deparse(case[[1]]), collapse = " ")
    if (is.character(case[[2]])) {
      expect_error(eval(case[[1]]), case[[2]], info = label)
    } else if (identical(case[[2]]$expect, "warning")) {
      expect_warning(eval(case[[1]]), case[[2]]$pattern, info = label)
    } else {
      value <- eval(case[[1]])
      expect_true(isTRUE(case[[2]]$check(value)), info = label)
    }
  }
})

# Every method reads parts of a fit. An object that is not a fit, or a fit
# with a part removed or damaged, must be refused at the method's door with
# the method and the argument named, not with one of R's messages from deep
# inside ("second argument must be a list", "argument is of length zero").
test_that("every method refuses objects that are not fits, and damaged fits, by name", {
  set.seed(3)
  # Short runs: their verdicts and ESS warn, which is beside the point here.
  sr <- suppressWarnings(fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 20,
                                burnin = 20, nchains = 2))
  sp <- suppressWarnings(fit_sp(catch, index, data = sim_production, niter = 20, burnin = 20,
                                nchains = 2))
  both <- c("sr", "sp")
  # name, argument, call, kinds of fit it takes
  methods <- list(
    list("print", "x", function(x) print(x), both),
    list("summary", "object", function(x) summary(x), both),
    list("coef", "object", function(x) coef(x), both),
    list("acceptance", "fit", acceptance, both),
    list("plot", "x", function(x) plot(x), both),
    list("predict", "object", function(x) predict(x), both),
    list("residuals", "object", function(x) residuals(x), both),
    list("fitted", "object", function(x) fitted(x), both),
    list("logLik", "object", function(x) logLik(x), both),
    list("log_lik", "x", log_lik, both),
    list("loo", "x", function(x) loo(x), both),
    list("as_draws_df", "x", function(x) posterior::as_draws_df(x), both),
    list("as_draws_array", "x", function(x) posterior::as_draws_array(x), both),
    list("as_draws", "x", function(x) posterior::as_draws(x), both),
    list("as.mcmc.list", "x", function(x) coda::as.mcmc.list(x), both),
    list("update", "object", function(x) update(x, niter = 10), both),
    list("status", "fit", status, "sp"),
    list("project", "fit", function(x) project(x, years = 2, catch = 1), "sp"),
    list("retro", "fit", function(x) retro(x, peels = 1), "sp"),
    list("compare_sr", "...", function(x) compare_sr(x, sr), "sr")
  )
  damages <- list(
    "no draws" = function(x) `[<-`(x, "draws", list(NULL)),
    "chains of unequal length" = function(x) {
      x$draws[[2]] <- x$draws[[2]][1:5, , drop = FALSE]
      x
    },
    "draws without sigma2" = function(x) {
      x$draws <- lapply(x$draws, function(d) d[, colnames(d) != "sigma2", drop = FALSE])
      x
    },
    "no data" = function(x) `[<-`(x, "data", list(NULL)),
    "no controls" = function(x) `[<-`(x, "controls", list(NULL)),
    "no acceptance" = function(x) `[<-`(x, "acceptance", list(NULL)),
    "no adaptive state" = function(x) `[<-`(x, "adaptive", list(NULL)),
    "no call" = function(x) `[<-`(x, "call", list(NULL)),
    "an empty list of the class" = function(x) structure(list(), class = class(x)),
    "no K_internal" = function(x) {
      if (inherits(x, "quelbrin_sp")) `[<-`(x, "K_internal", list(NULL))
    }
  )
  fits <- list(sr = sr, sp = sp)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (m in methods) {
    for (kind in m[[4]]) {
      for (d in names(damages)) {
        x <- damages[[d]](fits[[kind]])
        if (is.null(x)) next
        pattern <- if (m[[1]] == "compare_sr") {
          "^compare_sr: `\\.\\.\\.` must hold complete fits; fit 1 is not"
        } else {
          sprintf("^%s: `%s` is not a complete fit: .*; refit it", m[[1]], m[[2]])
        }
        expect_error(m[[3]](x), pattern, info = paste(m[[1]], kind, d))
      }
      # The sound fit passes the door.
      expect_no_error(utils::capture.output(suppressWarnings(m[[3]](fits[[kind]]))),
                      message = paste(m[[1]], kind))
    }
  }
  # The functions that are no generics meet objects that are not fits.
  not_fits <- list(1, "fit", list(draws = sr$draws), NULL)
  for (x in not_fits) {
    label <- paste(deparse(x), collapse = " ")
    expect_error(acceptance(x), "^acceptance: `fit` must be a fit from fit_sr\\(\\)", info = label)
    expect_error(log_lik(x), "^log_lik: `x` must be a fit from fit_sr\\(\\)", info = label)
    expect_error(status(x), "^status: `fit` must be a surplus-production fit", info = label)
    expect_error(project(x, years = 2, catch = 1), "^project: `fit` must be a surplus-production",
                 info = label)
    expect_error(retro(x), "^retro: `fit` must be a surplus-production fit", info = label)
    expect_error(compare_sr(x, sr), "^compare_sr: `\\.\\.\\.` must hold stock-recruitment fits",
                 info = label)
  }
  expect_error(status(sr),
               "^status: `fit` must be a surplus-production fit from fit_sp\\(\\), not a stock-rec")
  # A comparison that lost its fits.
  cmp <- suppressWarnings(compare_sr(sr, sr))
  bare <- cmp
  attr(bare, "fits") <- NULL
  expect_error(predict(bare), "^predict: `object` must be a comparison from compare_sr\\(\\)")
  expect_error(print(bare), "^print: `x` must be a comparison from compare_sr\\(\\)")
})
