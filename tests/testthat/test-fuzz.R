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
arg <- function(value, kind = "real", free = FALSE) list(value = value, kind = kind, free = free)

fuzz_controls <- list(niter = arg(20L, "count"), burnin = arg(10L, "count"),
                      thin = arg(2L, "count"), nchains = arg(2L, "count"))

sr_entry <- function(prior, init, propvar, ...) {
  c(list(rec = arg(fuzz_rec, free = TRUE), ssb = arg(fuzz_ssb), prior = arg(prior),
         init = arg(init)), fuzz_controls, list(propvar = arg(propvar)), list(...))
}

sp_args <- c(list(catches = arg(fuzz_catches), index = arg(fuzz_index, free = TRUE),
                  init = arg(c(10, 0.5, 3e6, 0.1)), prior = arg(fuzz_sp_prior),
                  cfrac = arg(0.5), pexp = arg(2), dep0 = arg(1)),
             fuzz_controls, list(propvar = arg(c(0.01, 1e9))))

sampler_args <- list(
  bevholtBayes = sr_entry(c(log(30), 1, 2, 2, 1, 1), c(30, 0.7, 0.2), c(30, 0.02),
                          spr0 = arg(1)),
  qhstkBayes = sr_entry(c(1, 1, 2, 2, log(10), 1, 1, 1), c(2, 10, 0.5, 0.2), c(4, 0.05)),
  rickerBayes = sr_entry(c(1, 1, 0, 1, 1, 1), c(2, 0.01, 0.2), 0.001),
  segregBayes = sr_entry(c(1, 1, log(10), 1, 1, 1), c(2, 10, 0.2), 4),
  spBayes = sp_args
)
names_exact <- paste0(names(sampler_args), "Exact")
sampler_args <- c(sampler_args, stats::setNames(sampler_args, names_exact))
# The R layer's variants take one more argument, `echo`.
sampler_args <- c(sampler_args,
                  stats::setNames(lapply(sampler_args, c, list(echo = arg(FALSE, "flag"))),
                                  paste0(names(sampler_args), "_stats")))

# The adaptive entries: the same data and priors, a state list (its own
# kind of argument, broken element by element below) and control
# c(niter, warmup, thin); their log-target entries take points instead.
fuzz_state <- function(x) {
  list(x = x, sigma2 = 0.2, chol = diag(0.3, length(x)), adapted = 5)
}
adapt_entry <- function(head, x, theta) {
  list(run = c(head, list(state = arg(fuzz_state(x), "state"), control = arg(c(20, 10, 2)))),
       lp = c(head, list(theta = arg(theta), sigma2 = arg(c(0.2, 0.3)))))
}
sr_head <- function(prior, ...) {
  c(list(rec = arg(fuzz_rec, free = TRUE), ssb = arg(fuzz_ssb), prior = arg(prior)), list(...))
}
sp_head <- function(prior, dep0) {
  list(catch = arg(fuzz_catches / 1e5), index = arg(fuzz_index, free = TRUE), prior = arg(prior),
       p = arg(2), dep0 = arg(dep0), cfrac = arg(0.5))
}
adapt_tables <- list(
  bevholtAdapt = adapt_entry(sr_head(c(log(30), 1, 2, 2, 1, 1), spr0 = arg(1)), c(30, 0.7),
                             matrix(c(3.4, 3, 0.5, -0.2), 2)),
  rickerAdapt = adapt_entry(sr_head(c(1, 1, 0, 1, 1, 1)), 0.05, matrix(c(-2, 0.3), 2)),
  segregAdapt = adapt_entry(sr_head(c(1, 1, log(10), 1, 1, 1)), 8, matrix(c(2, 2.5), 2)),
  qhstkAdapt = adapt_entry(sr_head(c(1, 1, 2, 2, log(8), 1, 1, 1)), c(8, 0.5),
                           matrix(c(2, 2.2, 0, 1), 2)),
  spAdapt = adapt_entry(sp_head(c(fuzz_sp_prior[1:4], log(30), 0.5, 1, 1), 1), c(0.5, 30),
                        matrix(c(-0.7, -0.5, 3.4, 3.2), 2))
)
adapt_tables$spAdapt_dep0 <- adapt_entry(
  sp_head(c(fuzz_sp_prior[1:4], log(30), 0.5, 1, 1, 2, 2), NA_real_), c(0.5, 30, 0.8),
  matrix(c(-0.7, -0.5, 3.4, 3.2, 1, 0), 2))
adaptive_args <- list()
for (e in names(adapt_tables)) {
  entry <- sub("_dep0$", "", e)
  adaptive_args[[e]] <- c(list(.entry = entry), adapt_tables[[e]]$run)
  adaptive_args[[paste0(e, "Lp")]] <- c(list(.entry = paste0(entry, "Lp")), adapt_tables[[e]]$lp)
}

# The NUTS entries: the production model's (dep0 fixed and estimated), its
# log density with gradient, and the driver on a normal target. A state is
# list(x, step, metric, adapt, est_mean, est_m2) on the unconstrained scale;
# control is c(niter, warmup, thin, max_depth, delta, dense).
fuzz_nuts_state <- function(x, dense = TRUE) {
  d <- length(x)
  list(x = x, step = 0.3, metric = if (dense) diag(0.5, d) else rep(0.5, d),
       adapt = c(0, 0, 0, 0, 0, 0, 0, 0), est_mean = rep(0, d),
       est_m2 = if (dense) matrix(0, d, d) else rep(0, d))
}
nuts_entry <- function(head, x, theta) {
  list(run = c(head, list(state = arg(fuzz_nuts_state(x), "nuts_state"),
                          control = arg(c(20, 10, 2, 6, 0.8, 1)))),
       lp = c(head, list(theta = arg(theta))))
}
nuts_tables <- list(
  spNuts = nuts_entry(sp_head(c(fuzz_sp_prior[1:4], log(30), 0.5, 1, 1), 1),
                      c(log(0.5), log(30), log(0.2)), matrix(c(-0.7, -0.5, 3.4, 3.2, -1, -2), 2)),
  spNuts_dep0 = nuts_entry(sp_head(c(fuzz_sp_prior[1:4], log(30), 0.5, 1, 1, 2, 2), NA_real_),
                           c(log(0.5), log(30), 1, log(0.2)),
                           matrix(c(-0.7, -0.5, 3.4, 3.2, 1, 0, -1, -2), 2))
)
for (e in names(nuts_tables)) {
  entry <- sub("_dep0$", "", e)
  adaptive_args[[e]] <- c(list(.entry = entry), nuts_tables[[e]]$run)
  adaptive_args[[paste0(e, "Lp")]] <- c(list(.entry = paste0(entry, "Lp")), nuts_tables[[e]]$lp)
}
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
  status_mest = list(targets = arg(c(5, 1, 1001, 50), free = TRUE),
                     start = arg(c(0.2, 0.5, 0.01, 0.02))),
  status_rmest = list(M = arg(c(0.2, 0.5), free = TRUE), A = arg(c(3, 1)), P = arg(c(2, 1)),
                      Q = arg(c(1.5, 1)), start = arg(c(0.5, 0.1)))
)

# The R paths to the numerical functions: recycled arguments take any length.
rc <- function(value) arg(value, free = TRUE)
shim_args <- list(
  r_uform = list(x = rc(c(0.5, 2)), lo = rc(0), hi = rc(1)),
  r_beta_trunc = list(x = rc(c(0.5, 0.1)), p = rc(2), q = rc(2)),
  r_bhfunc = list(rec = rc(fuzz_rec), ssb = arg(fuzz_ssb), S0 = rc(30), h = rc(0.7), a = rc(40),
                  b = rc(5), sigma2 = rc(0.2), spr0 = arg(1), prior = arg(c(log(30), 1, 2, 2))),
  r_bh_ab = list(S0 = rc(30), h = rc(c(0.7, 0.5)), spr0 = rc(1)),
  r_bhsr = list(S = rc(c(0, fuzz_ssb)), a = rc(40), b = rc(5)),
  r_risr = list(S = rc(c(0, fuzz_ssb)), alpha = rc(3), beta = rc(0.01)),
  r_qhf0 = list(S = rc(fuzz_ssb), beta = rc(8), h = rc(0.5)),
  r_qhsr = list(S = rc(fuzz_ssb), beta = rc(8), alpha = rc(3), h = rc(0.5)),
  r_qhfunc = list(rec = rc(fuzz_rec), ssb = arg(fuzz_ssb),
                  prior = arg(c(log(3), 1, 2, 2, log(8), 1)), beta = rc(8), alpha = rc(3),
                  h = rc(0.5), sigma2 = rc(0.2)),
  r_rifunc = list(rec = rc(fuzz_rec), ssb = arg(fuzz_ssb), a = rc(1), beta = rc(0.01),
                  sigma2 = rc(0.2), prior = arg(c(1, 1, 0, 1))),
  r_sgf0 = list(S = rc(fuzz_ssb), beta = rc(8)),
  r_sgsr = list(S = rc(fuzz_ssb), beta = rc(8), alpha = rc(3)),
  r_sgfunc = list(rec = rc(fuzz_rec), ssb = arg(fuzz_ssb), prior = arg(c(log(3), 1, log(8), 1)),
                  beta = rc(8), alpha = rc(3), sigma2 = rc(0.2)),
  r_pdyn = list(r = arg(0.5), K = arg(3e6), p = arg(2), dep0 = arg(1),
                catches = arg(fuzz_catches, free = TRUE)),
  r_funcrk = list(q = arg(1e-5), r = arg(0.5), K = arg(3e6), p = arg(2), dep0 = arg(1),
                  sigma2 = arg(0.1), prior = arg(fuzz_sp_prior[1:6]), catches = arg(fuzz_catches),
                  cfrac = arg(0), index = arg(fuzz_index, free = TRUE)),
  r_lfunc = list(x = rc(0.2), t = rc(5)),
  r_dlfunc = list(x = rc(0.2), t = rc(5)),
  r_func = list(lambda = rc(1.1), A = rc(3), s = rc(0.8), f = rc(0.3)),
  r_dfunc = list(lambda = rc(1.1), A = rc(3), s = rc(0.8))
)

# The broken versions of one argument: list(label, value, expect), expect
# being "error" when the entry cannot read the value at all and "any" when
# returning is as good as an error.
arg_mutations <- function(a) {
  v <- a$value
  if (a$kind == "state") return(state_mutations(v))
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
      for (i in pos) {
        w <- v
        w[i] <- bad
        m <- c(m, list(list(sprintf("%s at [%d]", format(bad), i), w, "any")))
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
state_mutations <- function(v) {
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
            with("x negative", x = replace(v$x, 1, -1)), with("x zero", x = replace(v$x, dim, 0)),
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
    list("control length 4", list(control = c(1, 0, 1, 1)), "error"),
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

all_fuzz_cases <- function() {
  tables <- c(sampler_args, adaptive_args, solver_args, shim_args)
  stats::setNames(lapply(names(tables), function(e) fuzz_cases(e, tables[[e]])), names(tables))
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
# and the argument. `expect` is "ok" (with a check of the value) or a pattern
# the error must match.
test_that("`fit_sr()`, `fit_sp()`, their methods and the solvers meet awkward calls rightly", {
  set.seed(7)
  ri <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 60, burnin = 40,
               nchains = 2)
  bh <- fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, spr0 = 0.02, niter = 60,
               burnin = 40, nchains = 2)
  sp <- fit_sp(catch, index, data = sim_production, year = year, niter = 30, burnin = 30,
               nchains = 2)
  closed <- replace(sim_production$catch, 10, 0)
  n_sr <- nrow(sim_ricker)
  ok <- function(check) list(expect = "ok", check = check)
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
    list(quote(fit_sp(closed, sim_production$index, niter = 10, burnin = 10, nchains = 1)),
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
    list(quote(mest(integer(0))), ok(function(v) identical(v, numeric(0))))
  )
  for (case in cases) {
    label <- paste(deparse(case[[1]]), collapse = " ")
    if (is.character(case[[2]])) {
      expect_error(eval(case[[1]]), case[[2]], info = label)
    } else {
      value <- eval(case[[1]])
      expect_true(isTRUE(case[[2]]$check(value)), info = label)
    }
  }
})
