# The prior table of each declaration: the R checks, the compiled entries of
# every sampler family, the prior densities and the degrees of freedom all
# read it, so they must agree on every hyperparameter.

# The checked data of a model's example series, as fit_sr() and fit_sp()
# hand them to a declaration.
table_data <- function(def) {
  d <- get(def$example_data, envir = asNamespace("Quelbrin"))
  if (def$kind == "sp") {
    obs <- which(!is.na(d$index))
    return(list(catch = d$catch, index = d$index[min(obs):nrow(d)], p = 2, dep0 = 1,
                cfrac = 0.5))
  }
  truth <- attr(d, "truth")
  list(rec = d$rec, ssb = d$ssb, spr0 = if ("spr0" %in% def$constants) truth[["spr0"]],
       ar1 = TRUE)
}

# Every compiled entry of a declaration, each called with the internal
# arguments `args`: the classic and exact chains (a few draws), and the
# adaptive family's log density at the start.
table_entries <- function(def, init_int) {
  ctl <- list(niter = 4L, burnin = 0L, thin = 1L, nchains = 1L)
  propvar <- def$propvar_guess(init_int)
  point <- function(args) {
    st <- def$adapt_start(init_int, args)
    b <- def$block(args)
    theta <- Quelbrin:::to_unconstrained(st$x, b$lower, b$upper)
    def$adapt_lp(args, matrix(theta, 1L), st$sigma2)
  }
  # A curve declared with linear_adaptive runs in the adaptive family
  # through its linear-part entries only.
  out <- if (!is.null(def$adapt_lp)) list(adaptive = point) else list()
  if (!isTRUE(def$adaptive_only)) {
    out$classic <- function(args) def$run("classic", args, init_int, propvar, ctl)
    out$exact <- function(args) def$run("exact", args, init_int, propvar, ctl)
  }
  out
}

message_of <- function(expr) tryCatch({
  force(expr)
  NA_character_
}, error = function(e) conditionMessage(e))

test_that("every family's entries refuse a hyperparameter exactly where its prior table does", {
  models <- c(Quelbrin:::model_names("sr"), "bevholt_ab", Quelbrin:::model_names("sp"))
  for (name in models) {
    base <- Quelbrin:::model_def(name)
    base$example_data <- if (name == "bevholt_ab") "sim_bevholt" else base$example_data
    data <- table_data(base)
    # The curves also run through their entries with AR(1) residuals, which
    # read the curve's prior vector first.
    cases <- list(list(def = base, data = data))
    if (base$kind == "sr") {
      lin <- Quelbrin:::model_def(paste0(name, "+linear"))
      lin$adaptive_only <- TRUE
      cases <- c(cases, list(list(def = lin, data = data)))
    } else {
      # The production model with dep0 estimated, which only the adaptive
      # family runs: its prior vector gains dep0's beta shapes.
      est <- base
      est$adaptive_only <- TRUE
      cases <- c(cases, list(list(def = est, data = replace(data, "dep0", NA_real_))))
    }
    for (case in cases) {
      def <- case$def
      data <- case$data
      table <- Quelbrin:::fit_prior_table(def, data, def$prior(data))
      prior <- def$prior(data)
      expect_identical(names(prior), table$name, info = def$name)
      s <- def$scale(data)
      init_int <- def$init_internal(def$init(data, prior), s)
      entries <- table_entries(def, init_int)
      args <- def$args(data, def$prior_internal(prior, s), s)
      for (e in names(entries)) {
        expect_identical(message_of(entries[[e]](args)), NA_character_,
                         info = paste(def$name, e, "default prior"))
      }
      rows <- which(table$name %in% names(prior))
      rows <- rows[rows <= length(args$prior)]
      for (i in rows) {
        rule <- Quelbrin:::table_rules(table)[i]
        for (bad in c(NaN, 0, -1)) {
          refused_in_r <- !is.na(message_of(
            Quelbrin:::check_named(replace(prior, i, bad), rule, "f", "prior")))
          # The entries run in internal units, where a mean of log moves by a
          # constant: set the element there, since the domains are the same.
          a <- args
          a$prior[i] <- bad
          got <- vapply(entries, function(run) message_of(run(a)), "")
          info <- sprintf("%s, %s = %g", def$name, table$name[i], bad)
          expect_identical(!is.na(got), stats::setNames(rep(refused_in_r, length(got)), names(got)),
                           info = info)
          if (refused_in_r) {
            # One message for all families, naming the element.
            expect_length(unique(sub("^[^:]*: ", "", got)), 1L)
            expect_match(got[[1L]], sprintf("`prior[%d]`", i), fixed = TRUE, info = info)
          }
        }
      }
    }
  }
})

test_that("a hyperparameter of an unknown family is refused when the declaration is built", {
  expect_error(Quelbrin:::prior_rows("h", "gumbel"), "the prior of \"h\" has the unknown family \"gumbel\"")
  rows <- Quelbrin:::prior_rows("h", "beta")
  rows$family[2L] <- "betta"
  expect_error(Quelbrin:::prior_table(rows), "a known prior family for \"betta\"")
  expect_error(Quelbrin:::prior_table(Quelbrin:::prior_rows("S0", "lognormal")[1L, ]),
               "the lognormal prior of \"S0\" needs one row for each of meanlog, varlog")
  expect_error(Quelbrin:::prior_table(Quelbrin:::precision_rows(), Quelbrin:::precision_rows()),
               "one row only for \"prec_shape\"")
})

test_that("the prior densities of every family integrate to the probabilities of their priors", {
  # Each family's density against R's distribution functions: the mass of
  # an interval by integration of the density, and by the CDF of the
  # parameter (a transformation of the CDF of the prior's own variable).
  cases <- list(
    list(family = "lognormal", v = c(meanlog = 1, varlog = 0.5), at = c(1, 5),
         p = function(z) plnorm(z, 1, sqrt(0.5))),
    list(family = "normal", v = c(mean = -1, var = 4), at = c(-2, 3),
         p = function(z) pnorm(z, -1, 2)),
    list(family = "beta", v = c(shape1 = 2, shape2 = 3), at = c(0.3, 0.7), support = c(0.2, 1),
         p = function(z) pbeta((z - 0.2) / 0.8, 2, 3)),
    list(family = "uniform", v = c(min = 0, max = 4), at = c(1, 2.5),
         p = function(z) punif(z, 0, 4)),
    list(family = "gamma-precision", v = c(shape = 2, scale = 20), at = c(0.01, 0.1),
         p = function(z) pgamma(1 / z, 2, scale = 20, lower.tail = FALSE)),
    list(family = "inverse-gamma", v = c(shape = 2, scale = 0.02), at = c(0.005, 0.05),
         p = function(z) pgamma(1 / z, 2, rate = 0.02, lower.tail = FALSE))
  )
  for (case in cases) {
    support <- if (is.null(case$support)) c(0, 1) else case$support
    dens <- Quelbrin:::prior_families[[case$family]]$density(case$v, support)
    mass <- integrate(dens, case$at[1L], case$at[2L], rel.tol = 1e-10)$value
    expect_equal(mass, case$p(case$at[2L]) - case$p(case$at[1L]), tolerance = 1e-7,
                 info = case$family)
  }
})

test_that("the degrees of freedom of logLik() count the parameters with a prior", {
  # Beverton-Holt: S0, h and sigma2 (a and b are derived); with AR(1)
  # residuals rho as well; the production model with dep0 estimated: q, r,
  # K, sigma2 and dep0.
  set.seed(3)
  d <- sim_bevholt
  spr0 <- attr(d, "truth")[["spr0"]]
  cases <- list(
    list(fit = fit_sr(d$rec, d$ssb, model = "bevholt", spr0 = spr0, niter = 200, burnin = 100,
                      nchains = 2, sampler = "exact"), df = 3L),
    list(fit = fit_sr(d$rec, d$ssb, model = "ricker", ar1 = TRUE, niter = 200, burnin = 100,
                      nchains = 2), df = 4L),
    list(fit = fit_sp(sim_production$catch, sim_production$index, dep0 = NA, niter = 200,
                      burnin = 100, nchains = 2), df = 5L)
  )
  for (case in cases) {
    expect_identical(attr(logLik(case$fit), "df"), case$df, info = case$fit$model)
  }
})

test_that("the public classic and exact entries refuse a prior outside its table and run a valid one", {
  d <- sim_ricker
  rec <- d$rec / median(d$rec)
  ssb <- d$ssb / median(d$ssb)
  ctl <- list(20L, 5L, 1L, 1L)
  sr_call <- function(entry, prior, init, propvar, ...) {
    sym <- get(paste0("C_", entry), envir = asNamespace("Quelbrin"))
    function(p) do.call(.Call, c(list(sym, rec, ssb, p, init), ctl, list(propvar), list(...)))
  }
  sp <- sim_production
  obs <- !is.na(sp$index)
  sp_call <- function(entry) {
    sym <- get(paste0("C_", entry), envir = asNamespace("Quelbrin"))
    function(p) .Call(sym, sp$catch / median(sp$catch), sp$index[obs] / median(sp$index[obs]),
                      c(1, 0.4, 10, 0.1), p, 0, 2, 1, 20L, 5L, 1L, 1L, c(0.001, 0.5))
  }
  cases <- list(
    list(run = sr_call("rickerBayes", init = c(2, 0.5, 0.1), propvar = 0.01),
         prior = c(1, 4, 0, 10, 0.01, 100), bad = 2L, shape = 5L),
    list(run = sr_call("rickerBayesExact", init = c(2, 0.5, 0.1), propvar = 0.01),
         prior = c(1, 4, 0, 10, 0.01, 100), bad = 6L, shape = 5L),
    list(run = sr_call("segregBayes", init = c(2, 1, 0.1), propvar = 0.01),
         prior = c(1, 4, 0, 1, 0.01, 100), bad = 4L, shape = 5L),
    list(run = sr_call("qhstkBayesExact", init = c(2, 1, 0.5, 0.1), propvar = c(0.01, 0.01)),
         prior = c(1, 4, 1, 1, 0, 1, 0.01, 100), bad = 3L, shape = 7L),
    list(run = sr_call("bevholtBayes", init = c(1, 0.7, 0.1), propvar = c(0.01, 0.01),
                       spr0 = 1), prior = c(0, 1, 1, 1, 0.01, 100), bad = 2L, shape = 5L),
    list(run = sp_call("spBayes"), prior = c(0, 4, log(0.3), 1, log(10), 2, 0.01, 100),
         bad = 4L, shape = 7L)
  )
  for (case in cases) {
    # A valid prior runs: finite draws, within the supports.
    set.seed(1)
    out <- suppressMessages(capture.output(draws <- case$run(case$prior)))
    expect_true(all(is.finite(draws[[1L]])))
    # A negative variance or shape is refused, naming the element, instead of
    # running into draws that are not numbers.
    expect_error(capture.output(case$run(replace(case$prior, case$bad, -1))),
                 sprintf("`prior\\[%d\\]`, .*, must be positive, not -1", case$bad))
    # A zero shape of the precision's gamma prior (the improper 1/x prior)
    # still runs: the precision's full conditional stays proper.
    out <- suppressMessages(capture.output(draws <- case$run(replace(case$prior, case$shape, 0))))
    expect_true(all(is.finite(draws[[1L]])))
    expect_error(capture.output(case$run(replace(case$prior, case$shape, -1))),
                 sprintf("`prior\\[%d\\]`, .*, must be non-negative, not -1", case$shape))
  }
  # The classic Ricker chains keep beta positive by drawing their proposals
  # again, so a uniform prior reaching below 0 is valid for them; unordered
  # bounds are not.
  ricker <- cases[[1L]]$run
  capture.output(draws <- ricker(c(1, 4, -1, 10, 0.01, 100)))
  expect_true(all(draws[[1L]][, 2L] > 0))
  expect_error(capture.output(ricker(c(1, 4, 2, 1, 0.01, 100))),
               "must satisfy prior[3] < prior[4], not 2 and 1", fixed = TRUE)
})
