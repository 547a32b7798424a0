# The adaptive family as the fitting functions run it (R/family-adaptive.R; the
# entries themselves are tested in test-adaptive.R): dispersed starts, one
# stream per chain whatever the future plan, the run length set by
# diagnostics, the budget's warning, interrupts, and agreement with the grid
# posterior of the published series.

light <- identical(Sys.getenv("QUELBRIN_SANITIZER_RUN"), "true")

by_chain <- function(fit, j) sapply(fit$draws, function(d) d[, j])

test_that("`fit_sr()` starts the adaptive chains spread wider than the posterior", {
  set.seed(2)
  fit <- fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, spr0 = 0.02, nchains = 4)
  starts <- fit$adaptive$starts
  expect_identical(dim(starts), c(4L, 3L))
  expect_identical(colnames(starts), c("S0", "h", "sigma2"))
  # Four starts from a normal with the posterior's sd doubled: their spread
  # on log S0 is well above the posterior sd of log S0.
  expect_gt(sd(log(starts[, "S0"])), sd(log(by_chain(fit, "S0"))))
  # The chains of one fit are different chains, not copies.
  for (i in 1:3) {
    for (k in (i + 1):4) expect_false(identical(fit$draws[[i]], fit$draws[[k]]))
  }
  expect_false(anyDuplicated(fit$adaptive$seeds) > 0)
  # Without warm-up, the first draws still show where each chain began: the
  # R-hat of 30 draws of four chains on the tiger prawns' flat S0 is large.
  tigers <- read_shared("tigers.csv")
  set.seed(2)
  early <- fit_sr(tigers$Recruit, tigers$Spawn, model = "bevholt", spr0 = 1, niter = 30,
                  burnin = 0, nchains = 4)
  expect_gt(posterior::rhat(by_chain(early, "S0")), 1.1)
})

test_that("`fit_sr()` gives identical adaptive fits under sequential and multisession plans", {
  skip_if_not_installed("future")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  fits <- list()
  workers <- if (light) 2L else c(2L, 3L)
  for (plan in c("sequential", paste0("multisession", workers))) {
    if (plan == "sequential") {
      future::plan("sequential")
    } else {
      future::plan("multisession", workers = as.integer(sub("multisession", "", plan)))
    }
    set.seed(11)
    auto <- fit_sr(rec, ssb, model = "qhstk", data = sim_qhstk)
    fixed <- fit_sp(catch, index, data = sim_production, niter = 300)
    fits[[plan]] <- list(auto = auto, fixed = fixed, seed = .Random.seed, kind = RNGkind())
  }
  for (plan in names(fits)[-1]) {
    expect_identical(fits[[plan]], fits$sequential, info = plan)
  }
  expect_identical(fits$sequential$kind[1], "Mersenne-Twister")
})

test_that("the run length stops at its targets, or warns at its budget naming the parameters", {
  set.seed(4)
  fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker)
  conv <- fit$convergence
  expect_true(conv$converged)
  expect_match(conv$verdict, "^converged: R-hat < 1.01 and bulk and tail ESS >= 1000")
  # The verdict judges at most 1000 draws per chain, every k-th of a longer
  # run; the judgement holds for all the draws.
  n <- fit$controls[["niter"]]
  judged <- seq(1, n, by = ceiling(n / 1000))
  for (j in colnames(fit$draws[[1]])) {
    x <- by_chain(fit, j)
    expect_lt(posterior::rhat(x), 1.01)
    expect_gte(min(posterior::ess_bulk(x), posterior::ess_tail(x)), 1000)
    expect_equal(conv$table[j, "ess_tail"], posterior::ess_tail(x[judged, ]))
  }
  # The smallest budget of draws: the first round only, which cannot reach
  # an ESS of 1000 for S0 with 3 x 100 draws.
  set.seed(4)
  expect_warning(
    small <- fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, spr0 = 0.02,
                    control = adapt_control(max_draws = 100, first = 100)),
    paste0("^fit_sr: the chains have not converged within the budget of 100 draws per chain ",
           "\\(100 draws kept per chain\\): S0 \\(R-hat [0-9.]+, bulk ESS [0-9]+, ",
           "tail ESS [0-9]+\\).*update\\(fit\\)"))
  expect_false(small$convergence$converged)
  expect_identical(small$controls[["niter"]], 100L)
  expect_match(small$convergence$verdict, "^not converged: S0 \\(R-hat")
  # A first round of 50 draws per chain cannot converge either, so the run
  # reaches the time budget's check.
  expect_warning(fit_sp(catch, index, data = sim_production,
                        control = adapt_control(max_seconds = 1e-6, first = 50)),
                 "^fit_sp: the chains have not converged within the time budget of 1e-06 s")
  # A given niter is kept exactly, in one round, with no warning.
  set.seed(4)
  expect_silent(fixed <- fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt,
                                spr0 = 0.02, niter = 150))
  expect_identical(vapply(fixed$draws, nrow, 1L), rep(150L, 3))
  expect_identical(fixed$adaptive$rounds, 1L)
  expect_error(adapt_control(first = 10, max_draws = 5), "adapt_control: `first` must not exceed")
  # The default first round: 6 * ess / nchains draws (at least 100), within
  # the budgets of draws and of iterations; a given one is kept as it is.
  rounds <- list(
    list(control = adapt_control(), burnin = 1000, thin = 1, nchains = 3, want = 2000L),
    list(control = adapt_control(), burnin = 1000, thin = 1, nchains = 8, want = 750L),
    list(control = adapt_control(), burnin = 1000, thin = 1, nchains = 80, want = 100L),
    list(control = adapt_control(ess = 4000), burnin = 0, thin = 1, nchains = 1, want = 24000L),
    list(control = adapt_control(max_draws = 500), burnin = 1000, thin = 1, nchains = 3,
         want = 500L),
    list(control = adapt_control(max_iterations = 5000), burnin = 1000, thin = 8, nchains = 3,
         want = 500L),
    list(control = adapt_control(first = 3000), burnin = 1000, thin = 1, nchains = 3,
         want = 3000L)
  )
  for (r in rounds) {
    ctl <- list(burnin = r$burnin, thin = r$thin, nchains = r$nchains)
    expect_identical(Quelbrin:::first_round(r$control, ctl, "fit_sr"), r$want,
                     info = paste(r$nchains, r$thin, r$want))
  }
  expect_error(fit_sr(rec, ssb, model = "ricker", data = sim_ricker, control = list()),
               "fit_sr: `control` must come from adapt_control\\(\\)")
})

# Every iteration of a chain counts against the budget: the warm-up and the
# iterations that thinning drops as well as the kept draws. What cannot fit
# is refused before any work, naming the argument to change.
test_that("a run that cannot fit the budget of iterations is refused up front", {
  big <- .Machine$integer.max
  refused <- list(
    list(args = list(burnin = 3e7), arg = "burnin"),
    list(args = list(burnin = big), arg = "burnin"),
    list(args = list(thin = big), arg = "thin"),
    list(args = list(thin = 1e4, control = adapt_control(first = 1000)), arg = "thin"),
    list(args = list(niter = 2e6, thin = 5), arg = "niter"),
    list(args = list(niter = 1e4, control = adapt_control(max_iterations = 1e4)), arg = "niter")
  )
  for (r in refused) {
    started <- proc.time()[["elapsed"]]
    expect_error(do.call(fit_sr, c(list(quote(rec), quote(ssb), model = "ricker",
                                        data = sim_ricker), r$args)),
                 sprintf("^fit_sr: `%s` .*max_iterations", r$arg), info = r$arg)
    # Refused before the mode search and the warm-up.
    expect_lt(proc.time()[["elapsed"]] - started, 0.5)
  }
  set.seed(2)
  fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 500)
  expect_error(update(fit, niter = 1e7), "^update: `niter` .*max_iterations")
  # A run that reaches the budget of iterations stops there and warns; its
  # warm-up and thinning count: 2000 iterations of warm-up and 10 per draw
  # leave room for 800 draws in 10000.
  set.seed(2)
  expect_warning(
    thinned <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, burnin = 2000, thin = 10,
                      control = adapt_control(ess = 1e5, max_iterations = 1e4)),
    "budget of 10,000 iterations per chain \\(10,000 used, warm-up and thinning included\\)")
  expect_identical(thinned$controls[["niter"]], 800L)
})

# The settings without arguments are kept from their first call: they must
# equal the settings given in full, before and after calls with other values.
test_that("the default settings equal the settings given in full", {
  full_adapt <- function() {
    adapt_control(rhat = 1.01, ess = 1000, max_seconds = NULL, max_draws = 1e5, first = NULL,
                  judged = 1000, max_iterations = 1e7)
  }
  full_tune <- function() {
    tune_control(target = 0.3, tolerance = 0.07, pilot_iter = 500, max_pilots = 12)
  }
  for (pass in 1:2) {
    expect_identical(adapt_control(), full_adapt())
    expect_identical(tune_control(), full_tune())
    other <- adapt_control(ess = 50, first = 10)
    expect_identical(other$ess, 50)
    expect_identical(tune_control(target = 0.5)$target, 0.5)
  }
  expect_identical(adapt_control()$ess, 1000)
  expect_null(adapt_control()$first)
  expect_identical(tune_control()$target, 0.3)
  expect_error(adapt_control(ess = -1), "adapt_control")
  # A fit that leaves them out is the fit that gives them in full.
  fit <- function(...) {
    set.seed(4)
    f <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 200, ...)
    f$call <- NULL
    f
  }
  expect_identical(fit(), fit(control = full_adapt()))
  expect_identical(fit(sampler = "exact", burnin = 100),
                   fit(sampler = "exact", burnin = 100, control = full_adapt(), tune = full_tune()))
})

# The warm-up of a default fit: the curves' own for the adaptive chains of
# Beverton-Holt and Ricker, 1000 for the others, for the curves with a
# linear part and for the exact sampler; a given `burnin` always holds, and
# a default fit is the fit given its warm-up in full.
test_that("the default warm-up is the curve's own, and a given burnin holds", {
  sr <- function(model, ...) {
    args <- list(quote(rec), quote(ssb), model = model, data = sim_bevholt, niter = 50, ...)
    if (model == "bevholt") args$spr0 <- 0.02
    do.call(fit_sr, args)
  }
  cases <- list(
    list(model = "bevholt", args = list(), burnin = 700L),
    list(model = "ricker", args = list(), burnin = 700L),
    list(model = "segreg", args = list(), burnin = 1000L),
    list(model = "ricker", args = list(ar1 = TRUE), burnin = 1000L),
    list(model = "ricker", args = list(sampler = "exact"), burnin = 1000L),
    list(model = "bevholt", args = list(burnin = 1000), burnin = 1000L),
    list(model = "ricker", args = list(burnin = 300), burnin = 300L))
  for (cs in cases) {
    label <- paste(cs$model, deparse(cs$args))
    set.seed(5)
    fit <- do.call(sr, c(list(cs$model), cs$args))
    expect_identical(fit$controls[["burnin"]], cs$burnin, label = label)
  }
  set.seed(5)
  default <- sr("ricker")
  set.seed(5)
  given <- sr("ricker", burnin = 700)
  expect_identical(default$draws, given$draws)
})

# A time budget is off by default; when given, the chains themselves stop
# at their next kept draw once it has run out, within a round.
test_that("a time budget stops the chains within a round", {
  skip_on_cran()
  expect_identical(adapt_control()$max_seconds, Inf)
  set.seed(3)
  started <- proc.time()[["elapsed"]]
  expect_warning(
    timed <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, thin = 1000,
                    control = adapt_control(max_seconds = 0.3, first = 5000)),
    "within the time budget of 0.3 s")
  # 5000 draws at thin 1000 would take several seconds.
  expect_lt(proc.time()[["elapsed"]] - started, 2.5)
  kept <- timed$controls[["niter"]]
  expect_lt(kept, 5000L)
  expect_true(all(vapply(timed$draws, nrow, 1L) == kept))
  # An entry given a budget of 0 s stops at the end of a thinning interval
  # soon after its first clock read, and says how many draws it kept; one
  # given none returns what it always has.
  md <- list(entry = "rickerAdapt", x = 0.005,
             data = list(sim_ricker$rec, sim_ricker$ssb, c(1, 1, 0, 0.2, 2, 0.5)))
  res <- run_adapt(md$entry, md$data, adapt_state(md$x), c(1e6, 0, 50, 0))
  expect_true(res$kept >= 1 && res$kept < 1e6)
  expect_identical(names(run_adapt(md$entry, md$data, adapt_state(md$x), 10)),
                   c("draws", "state", "accepted", "warmup_accepted"))
})

test_that("the verdict judges a bounded number of draws, print() and summary() all of them", {
  # Runs of a fixed length on both sides of the bound: judged on every draw,
  # on one in 2 (1000 of 2000), on one in 3 (834 of 2500, at most `judged`)
  # and on one in 5 with judged = 500; with ess = 2000 over 2 chains the
  # bound rises to 3000 draws per chain, so that the target stays within
  # reach of the judged draws.
  cases <- list(
    list(niter = 900, control = adapt_control(), nchains = 3, step = 1),
    list(niter = 2000, control = adapt_control(), nchains = 3, step = 2),
    list(niter = 2500, control = adapt_control(), nchains = 3, step = 3),
    list(niter = 2500, control = adapt_control(ess = 300, judged = 500), nchains = 3,
         step = 5),
    list(niter = 2500, control = adapt_control(ess = 2000), nchains = 2, step = 1)
  )
  for (cs in cases) {
    info <- sprintf("niter %d, step %d", cs$niter, cs$step)
    set.seed(7)
    fit <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = cs$niter,
                  nchains = cs$nchains, control = cs$control)
    conv <- fit$convergence
    expect_identical(attr(conv$table, "step"), cs$step, info = info)
    if (cs$step > 1) {
      expect_match(conv$verdict, sprintf(" \\(judged on one draw in %d\\)$", cs$step),
                   info = info)
    } else {
      expect_no_match(conv$verdict, "judged on", info = info)
    }
    tab <- summary(fit)
    out <- capture.output(print(fit))
    judged <- seq(1, cs$niter, by = cs$step)
    for (j in colnames(fit$draws[[1]])) {
      x <- by_chain(fit, j)
      all_draws <- c(rhat = posterior::rhat(x), ess_bulk = posterior::ess_bulk(x),
                     ess_tail = posterior::ess_tail(x))
      expect_equal(unlist(tab[j, names(all_draws)]), all_draws, info = paste(info, j))
      expect_equal(unlist(conv$table[j, names(all_draws)]),
                   c(rhat = posterior::rhat(x[judged, ]),
                     ess_bulk = posterior::ess_bulk(x[judged, ]),
                     ess_tail = posterior::ess_tail(x[judged, ])), info = paste(info, j))
      # print() shows the figures of all the draws on the parameter's line.
      line <- grep(paste0("^ *", j, " "), out, value = TRUE)
      expect_match(line, sprintf("%.3f +%d +%d *$", all_draws[["rhat"]],
                                 round(all_draws[["ess_bulk"]]),
                                 round(all_draws[["ess_tail"]])), info = paste(info, j))
    }
    expect_identical(attr(tab, "verdict"), conv$verdict, info = info)
    expect_true(any(out == paste0("  verdict:    ", conv$verdict)), info = info)
  }
  expect_error(adapt_control(judged = 3), "adapt_control: `judged` must be a whole number >= 4")
})

test_that("fits of one draw and odd print arguments print sanely or fail clearly", {
  set.seed(1)
  one <- fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 1, nchains = 1)
  out <- capture.output(print(one))
  expect_match(out, "not judged: too few draws \\(1 per chain\\)", all = FALSE)
  tab <- summary(one)
  expect_true(all(is.na(tab$rhat)) && all(is.na(tab$sd)))
  expect_equal(tab$mean, unname(one$draws[[1]][1, ]))
  expect_output(print(tab), "Posterior summary")
  expect_equal(coef(one), one$draws[[1]][1, ])
  for (digits in list(NA, 0, 2.5, "3", 16)) {
    expect_error(print(one, digits = digits), "print: `digits` must be a whole number from 1",
                 info = format(digits))
    expect_error(print(tab, digits = digits), "print: `digits` must be a whole number from 1",
                 info = format(digits))
  }
  expect_output(print(one, digits = 6), "chains:     1 x 1 draws kept")
})

test_that("`fit_sp()` estimates dep0 with the adaptive sampler when it is NA", {
  set.seed(3)
  fit <- fit_sp(catch, index, data = sim_production, dep0 = NA, niter = 1000)
  expect_identical(colnames(fit$draws[[1]]), c("q", "r", "K", "sigma2", "dep0"))
  dep0 <- unlist(lapply(fit$draws, function(d) d[, "dep0"]))
  expect_true(all(dep0 > 0 & dep0 < 1))
  # The series starts unfished (dep0 = 1 in the simulation).
  expect_gt(quantile(dep0, 0.975), 0.8)
  expect_identical(fit$prior[c("dep0_shape1", "dep0_shape2")], c(dep0_shape1 = 1, dep0_shape2 = 1))
  expect_output(print(fit), "dep0 = estimated")
  expect_error(fit_sp(catch, index, data = sim_production, dep0 = NA, sampler = "exact"),
               "fit_sp: `dep0` must be a single finite number")
  expect_error(fit_sp(catch, index, data = sim_production, dep0 = NULL, sampler = "exact"),
               "only the adaptive sampler estimates it")
  expect_error(fit_sp(catch, index, data = sim_production, prior = c(dep0_shape1 = 2)),
               "fit_sp: `prior` has unknown name dep0_shape1")
})

test_that("`fit_sr()` keeps the years it is given as a column of the data", {
  set.seed(1)
  fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, year = year, niter = 50)
  expect_identical(fit$data$year, sim_ricker$year)
  expect_identical(fit$data$rec, sim_ricker$rec)
  set.seed(1)
  plain <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 50)
  expect_null(plain$data$year)
  expect_identical(plain$draws, fit$draws)
  bad <- list(list(rep(2000, 30), "must name each year once; 2000 repeated"),
              list(1:29, "must be 30 finite numbers"),
              list(c(NA, 2:30), "must be 30 finite numbers"),
              list(as.character(1:30), "must be 30 finite numbers"))
  for (b in bad) {
    expect_error(fit_sr(rec, ssb, model = "ricker", data = sim_ricker, year = b[[1]]),
                 paste0("fit_sr: `year` ", b[[2]]), info = b[[2]])
  }
})

# A child R process runs a fit that would take minutes; one second in, it
# gets SIGINT. The compiled chain polls for interrupts, so the condition
# arrives within a second, the session goes on, and a seeded fit made after
# it equals the same fit made before.
test_that("an interrupt stops a long adaptive fit quickly and leaves the session usable", {
  skip_if(light)
  skip_if_not_installed("callr")
  skip_on_os("windows")
  res <- interrupt_long_fit(
    small = function() {
      set.seed(5)
      fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 200)
    },
    long = function() {
      fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 2e8, burnin = 10,
             nchains = 1, control = adapt_control(max_iterations = 1e9))
    })
  expect_identical(res$class, c("interrupt", "condition"))
  expect_lt(res$delay, 1)
  expect_true(res$same)
})

# The fitting functions with the adaptive sampler, default run length and
# the grid's priors (named, on the median-scaled series) against the grid
# posterior: mean, sd, 2.5 % and 97.5 % quantile within 4 Monte Carlo
# standard errors. This checks the whole path of a default fit: the maps of
# the priors and draws, the starts, the rounds and their joining.
test_that("default adaptive fits of the published series agree with the grid posterior", {
  skip_if(light)
  for (cs in real_cases(read_shared)) {
    d <- cs$data()
    prior <- cs$prior(d)
    grid <- cs$grid(d, prior)
    model <- sub("Bayes$", "", cs$entry)
    def <- Quelbrin:::model_def(model)
    set.seed(6)
    fit <- if (model == "sp") {
      names(prior) <- names(def$prior(list(catch = d$catches, index = d$index, dep0 = 1)))
      fit_sp(d$catches, d$index, prior = prior, p = d$pexp, dep0 = d$dep0, cfrac = d$cfrac)
    } else {
      names(prior) <- names(def$prior(list(rec = d$rec, ssb = d$ssb, spr0 = 1)))
      fit_sr(d$rec, d$ssb, model = model, spr0 = d$spr0, prior = prior)
    }
    expect_true(fit$convergence$converged, label = cs$label)
    for (par in names(cs$columns)) {
      mc <- mc_summary(lapply(fit$draws, function(ch) ch[, par]))
      z <- (mc$est - grid[[par]][names(mc$est)]) / mc$mcse
      for (stat in names(z)) {
        expect_lt(abs(z[[stat]]), 4, label = sprintf(
          "%s, %s %s: draws %.5g, grid %.5g, Monte Carlo se %.2g; |z|", cs$label, par, stat,
          mc$est[[stat]], grid[[par]][[stat]], mc$mcse[[stat]]))
      }
    }
  }
})

# The Beverton-Holt chains pool the t proposals their warm-ups fitted into
# one for their kept draws: after a default warm-up every chain holds the
# same centre, scale and weight, and a continued fit still equals one longer
# fit. The Ricker's chains keep their own; a warm-up too short to fit a t
# (under 400 iterations) leaves each chain its own random walk, and a single
# chain has nothing to pool with.
test_that("the Beverton-Holt chains share one independence proposal pooled from their warm-ups", {
  proposal <- function(fit) lapply(fit$adaptive$states, `[`, c("centre", "spread", "weight"))
  tiger_ssb <- c(2.4, 3.2, 3.9, 5.7, 6, 7.4, 8.2, 10, 10.1, 10.4, 11.3, 12.8, 18, 24)
  tiger_rec <- c(11.6, 7.1, 14.3, 19.1, 12.4, 19.7, 37.5, 18.4, 22.1, 26.9, 19.2, 21, 9.9, 26.8)
  for (model in c("bevholt", "ricker")) {
    sr <- function(...) {
      if (model == "bevholt") fit_sr(tiger_rec, tiger_ssb, model = model, spr0 = 1, ...)
      else fit_sr(tiger_rec, tiger_ssb, model = model, ...)
    }
    set.seed(3)
    fit <- sr(niter = 400)
    p <- proposal(fit)
    expect_true(all(vapply(p, `[[`, 1, "weight") > 0), label = model)
    shared <- vapply(2:3, function(k) identical(p[[k]], p[[1]]), TRUE)
    expect_identical(shared, rep(model == "bevholt", 2), label = model)
    longer <- update(fit, niter = 300)
    set.seed(3)
    one <- sr(niter = 700)
    expect_identical(longer$draws, one$draws, label = model)
    expect_identical(proposal(longer), p, label = model)
  }
  set.seed(3)
  short <- fit_sr(tiger_rec, tiger_ssb, model = "bevholt", spr0 = 1, niter = 200, burnin = 300)
  q <- proposal(short)
  expect_true(all(vapply(q, `[[`, 1, "weight") == 0))
  expect_false(identical(q[[1]]$centre, q[[2]]$centre))
  set.seed(3)
  single <- fit_sr(tiger_rec, tiger_ssb, model = "bevholt", spr0 = 1, niter = 200, nchains = 1)
  expect_gt(single$adaptive$states[[1]]$weight, 0)
})

# The mode search on log densities whose answer is known: a correlated
# normal (mode and covariance exact), one that is flat in a direction (no
# negative definite Hessian) and one that is nowhere finite (no mode).
test_that("the normal approximation finds a known mode and falls back to a diagonal guess", {
  block <- list(names = c("a", "b"), lower = c(0, 0), upper = c(Inf, 1))
  start <- list(x = c(a = 1, b = 0.5), sigma2 = 1)
  # theta = (log a, logit b) and phi = log sigma2 jointly normal; the target
  # adds phi to the entry's log density, so the entry's is that minus phi.
  mu <- c(0.7, -0.4, log(0.2))
  sigma <- matrix(c(0.04, 0.018, 0.002, 0.018, 0.09, 0, 0.002, 0, 0.01), 3)
  prec <- solve(sigma)
  normal <- list(adapt_lp = function(args, theta, sigma2) {
    z <- c(theta, log(sigma2)) - mu
    -0.5 * sum(z * (prec %*% z)) - log(sigma2)
  })
  approx <- Quelbrin:::normal_approx(normal, NULL, block, start)
  expect_true(approx$ok)
  expect_equal(unname(approx$mode), mu, tolerance = 1e-4)
  expect_equal(approx$cov, sigma, tolerance = 1e-3)
  cond <- solve(prec[1:2, 1:2])
  expect_equal(approx$chol %*% t(approx$chol), 2.38^2 / 2 * cond, tolerance = 1e-3)
  flat <- list(adapt_lp = function(args, theta, sigma2) -0.5 * (theta[1] - 1)^2 / 0.25 -
                 0.5 * (log(sigma2) + 1)^2 - log(sigma2))
  approx <- Quelbrin:::normal_approx(flat, NULL, block, start)
  expect_false(approx$ok)
  expect_match(approx$how, "not negative definite")
  expect_equal(diag(approx$cov), c(0.25, 0.25, 1), tolerance = 1e-3)
  nowhere <- list(adapt_lp = function(args, theta, sigma2) -Inf)
  approx <- Quelbrin:::normal_approx(nowhere, NULL, block, start)
  expect_false(approx$ok)
  expect_match(approx$how, "the optimisation failed")
  expect_equal(unname(approx$mode), c(0, 0, 0))
  expect_equal(approx$cov, diag(0.25, 3))
})

# The covariance and proposal factors of the normal approximation come from
# one compiled call; they must be the doubles of chol(), chol2inv(), solve()
# and t(chol()) in R, and where one of those steps would fail (a Hessian or
# a block not positive definite, a block singular to solve()'s tolerance)
# the call declines, so that the R steps run with their fallback and errors.
test_that("the normal approximation's compiled factors are those of R's linear algebra", {
  set.seed(21)
  in_r <- function(prec, dim) {
    factor <- tryCatch(chol(prec), error = function(e) NULL)
    if (is.null(factor)) return(NULL)
    cov <- chol2inv(factor)
    cond <- tryCatch(solve(prec[seq_len(dim), seq_len(dim), drop = FALSE]),
                     error = function(e) NULL)
    post <- tryCatch(t(chol(cov)), error = function(e) NULL)
    if (is.null(cond) || is.null(post)) return(NULL)
    prop <- tryCatch(2.38 / sqrt(dim) * t(chol((cond + t(cond)) / 2)), error = function(e) NULL)
    if (is.null(prop)) NULL else list(cov, post, prop)
  }
  spd <- function(n, scale = 1) scale * crossprod(matrix(rnorm(n * (n + 2)), n + 2))
  ill <- diag(c(1, 1e-17, 1))
  ill[1, 2] <- ill[2, 1] <- 1e-9
  cases <- list(
    one_of_two = list(spd(2), 1L), two_of_three = list(spd(3), 2L),
    three_of_four = list(spd(4), 3L), one_of_five = list(spd(5), 1L),
    small = list(spd(3, 1e-200), 2L), large = list(spd(3, 1e200), 2L),
    not_positive = list(matrix(c(1, 2, 2, 1), 2), 1L),
    negative_corner = list(replace(spd(3), 1L, -1), 2L),
    ill_conditioned = list(ill, 2L),
    asymmetric = list(spd(3) + matrix(c(0, 1e-3, 0, 0, 0, 0, 0, 0, 0), 3), 2L))
  for (nm in names(cases)) {
    prec <- cases[[nm]][[1L]]
    dim <- cases[[nm]][[2L]]
    expect_identical(.Call(Quelbrin:::C_normal_factors, prec, dim), in_r(prec, dim), info = nm)
  }
  expect_null(.Call(Quelbrin:::C_normal_factors, cases$not_positive[[1L]], 1L))
  expect_null(.Call(Quelbrin:::C_normal_factors, ill, 2L))
  # Where it declines, the approximation falls back to its R steps: the
  # diagonal guess for a Hessian that is not negative definite.
  approx <- Quelbrin:::approx_factors(c(a = 0, log_sigma2 = 0), cases$not_positive[[1L]], 1L,
                                      TRUE, list(names = "a"))
  expect_false(approx$ok)
  expect_identical(approx$cov, diag(c(1, 1)))
})

# The compiled mode search against stats::optim() and optimHess() on the
# same log density from R (optim_mode()): every stock-recruitment
# declaration with its linear part, from its central start and from a start
# far off it, must give the same mode, value and Hessian to the last bit, so
# that a fit's chains start where they always did.
test_that("the compiled mode search retraces optim() and optimHess() exactly", {
  optim_mode <- quelbrin_fn("optim_mode")
  to_unconstrained <- quelbrin_fn("to_unconstrained")
  model_def <- quelbrin_fn("model_def")
  cases <- list()
  for (name in c("bevholt", "bevholt_ab", "ricker", "segreg", "qhstk")) {
    def <- model_def(name)
    data <- model_call_data(model_def(if (name == "bevholt_ab") "bevholt" else name))
    if (name == "bevholt_ab") data$spr0 <- NULL
    # The (a, b) curve always runs through its linear part.
    cases[[name]] <- list(def = if (isTRUE(def$linear_adaptive)) {
      model_def(paste0(name, "+linear"))
    } else {
      def
    }, data = data)
    if (!is.null(def$linear_entries)) {
      cases[[paste(name, "AR(1) and a covariate")]] <-
        list(def = model_def(paste0(name, "+linear")), data = linear_call_data(data))
    }
  }
  for (label in names(cases)) {
    def <- cases[[label]]$def
    expect_false(is.null(def$adapt_mode), label = label)
    setup <- model_call_setup(def, cases[[label]]$data)
    a <- setup$args
    b <- def$block(a)
    st <- def$adapt_start(setup$init, a)
    centre <- c(to_unconstrained(st$x, b$lower, b$upper), log(st$sigma2))
    for (shift in c(0, 2.5)) {
      par0 <- unname(centre + shift)
      want <- optim_mode(def, a, length(b$names), par0)
      got <- def$adapt_mode(a, par0)
      info <- sprintf("%s, start shifted by %g", label, shift)
      expect_false(is.null(got$par), info = info)
      expect_identical(got$par, want$par, info = info)
      expect_identical(got$value, want$value, info = info)
      # optimHess() returns the symmetrised matrix; the entry leaves that to
      # normal_approx().
      expect_identical(0.5 * (got$hessian + t(got$hessian)), want$hessian, info = info)
    }
  }
})

# The compiled mode search reads every data value at each of its few
# hundred evaluations: on two million stock-recruitment pairs it runs for
# seconds, and a user interrupt must stop it within one more.
test_that("a long mode search stops on a user interrupt and leaves the session usable", {
  skip_if(light)
  skip_if_not_installed("callr")
  skip_on_os("windows")
  res <- interrupt_long_call(
    short = function() {
      .Call("bevholtAdaptMode", c(2, 3, 4), c(1, 2, 3), c(0, 1, 2, 2, 1, 1), 1,
            c(0, 0, log(0.1)), PACKAGE = "Quelbrin")
    },
    long = function() {
      ssb <- seq(1, 10, length.out = 2e6)
      .Call("bevholtAdaptMode", 3 * ssb / (1 + ssb), ssb, c(0, 1, 2, 2, 1, 1), 1,
            c(2, 2, log(0.5)), PACKAGE = "Quelbrin")
    })
  expect_identical(res$poll, "ready")
  expect_identical(res$result, "interrupted")
  expect_true(res$same)
})

test_that("the adaptive sampler says so when it ignores the random-walk settings", {
  expect_warning(fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 50,
                        propvar = c(beta = 1e4)),
                 "fit_sr: `propvar` serves only the exact and classic samplers.*; ignored")
  expect_warning(fit_sp(catch, index, data = sim_production, niter = 50,
                        propvar = c(r = 1e-3, K = 1e6), tune = tune_control(target = 0.25)),
                 "fit_sp: `propvar` and `tune` serve only the exact and classic samplers")
  expect_silent(fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 50,
                       propvar = c(beta = 1e4), sampler = "exact"))
})

# The adaptive entries keep the first iteration after the warm-up and every
# thin-th after it; the exact ones the first multiple of thin at or after
# the burn-in.
test_that("`as.mcmc.list()` labels the kept iterations of each sampler family", {
  for (sampler in c("adaptive", "exact")) {
    set.seed(1)
    fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 40, burnin = 100,
                  thin = 3, nchains = 2, sampler = sampler)
    first <- if (sampler == "adaptive") 101 else 103
    expect_equal(coda::mcpar(as.mcmc.list(fit)[[1]]), c(first, first + 3 * 39, 3),
                 info = sampler)
  }
})

# R-hat and the ESS do not change when a parameter's unit does; posterior
# alone would call a column of magnitude 1e-150 constant.
test_that("the diagnostics do not depend on the magnitude of a parameter", {
  set.seed(3)
  x <- matrix(cumsum(rnorm(400)) / 10 + rnorm(400), 100, 4)
  want <- c(posterior::rhat(x), posterior::ess_bulk(x), posterior::ess_tail(x))
  for (unit in c(1, 1e-150, 1e150, 1e-300, 1e300)) {
    draws <- lapply(1:4, function(i) cbind(theta = unit * (5 + x[, i]), flat = 2 * unit))
    tab <- Quelbrin:::diagnostics(draws)
    expect_equal(unlist(tab["theta", ]), c(rhat = want[1], ess_bulk = want[2],
                                           ess_tail = want[3]), tolerance = 1e-4,
                 info = format(unit))
    expect_true(all(is.na(tab["flat", ])), info = format(unit))
  }
})

# The rounds of a run judge each parameter lazily: a bulk ESS below the
# target leaves out R-hat and the tail ESS, an R-hat too high leaves out the
# tail ESS, and whatever is computed is posterior's own figure.
test_that("the lazy diagnostics of a round leave out only what cannot pass", {
  set.seed(5)
  # Three parameters of four chains of 400 draws: white noise (passes every
  # target at ess = 1000), a slow random walk (bulk ESS far below it) and
  # white noise with one chain three times as wide (bulk ESS fine, R-hat of
  # the folded draws far too high).
  noise <- matrix(rnorm(1600), 400, 4)
  walk <- apply(matrix(rnorm(1600), 400, 4), 2, cumsum)
  wide <- matrix(rnorm(1600), 400, 4) * rep(c(1, 1, 1, 3), each = 400)
  draws <- lapply(1:4, function(i) cbind(noise = noise[, i], walk = walk[, i],
                                         wide = wide[, i]))
  control <- adapt_control(ess = 1000)
  lazy <- Quelbrin:::diagnostics(draws, control = control)
  full <- Quelbrin:::diagnostics(draws)
  expect_true(attr(lazy, "partial"))
  expect_false(attr(full, "partial"))
  ref <- function(x) c(rhat = posterior::rhat(x), ess_bulk = posterior::ess_bulk(x),
                       ess_tail = posterior::ess_tail(x))
  want <- list(noise = ref(noise), walk = ref(walk), wide = ref(wide))
  expect_gt(want$wide[["ess_bulk"]], 1000)
  expect_gt(want$wide[["rhat"]], 1.01)
  expect_lt(want$walk[["ess_bulk"]], 1000)
  for (j in names(want)) expect_equal(unlist(full[j, ]), want[[j]], tolerance = 1e-10, info = j)
  expect_equal(unlist(lazy["noise", ]), want$noise, tolerance = 1e-10)
  expect_equal(unlist(lazy["walk", ]), c(rhat = NA, ess_bulk = want$walk[["ess_bulk"]],
                                         ess_tail = NA), tolerance = 1e-10)
  expect_equal(unlist(lazy["wide", ]), c(want$wide[1:2], ess_tail = NA), tolerance = 1e-10)
  # Nothing passes or fails differently.
  expect_identical(Quelbrin:::meets(lazy, control), Quelbrin:::meets(full, control))
})

# The rounds are planned from the lazy tables whether or not they are
# printed, so `quiet` changes the console and nothing else.
test_that("printing the rounds does not change the fit", {
  set.seed(8)
  quiet <- fit_sp(catch, index, data = sim_production)
  set.seed(8)
  out <- capture.output(loud <- fit_sp(catch, index, data = sim_production, quiet = FALSE))
  expect_identical(loud$draws, quiet$draws)
  expect_identical(loud$convergence, quiet$convergence)
  expect_length(out, quiet$adaptive$rounds)
  expect_match(out, "^spAdapt: round [0-9]+, [0-9]+ draws per chain: largest R-hat [0-9.]+, ",
               all = TRUE)
})

# Each round's line names the entry that ran the chains, for every family
# that runs in rounds.
test_that("the round lines name the fit's own entry", {
  skip_if(light)
  cases <- list(
    list(fit = function() fit_sp(catch, index, data = sim_production, quiet = FALSE,
                                 sampler = "nuts"), entry = "spNuts"),
    list(fit = function() fit_sp(catch, index, data = sim_production, quiet = FALSE,
                                 process = TRUE), entry = "spStateNuts"))
  for (cs in cases) {
    set.seed(3)
    out <- capture.output(fit <- suppressWarnings(cs$fit()))
    expect_identical(fit$entry, cs$entry)
    expect_match(out, paste0("^", cs$entry, ": round [0-9]+, "), all = TRUE)
  }
})

test_that("an estimated dep0 recovers the starting depletion of simulated series", {
  skip_if(light)
  # Series simulated from the recursion written out (helper-recursion.R),
  # with known r, K and a stock that starts fished down to half of K: an
  # index that rises while the stock rebuilds under light catches, then falls
  # under heavier ones, which a fit with dep0 fixed at 1 cannot follow.
  set.seed(11)
  r <- 0.4; K <- 1000; q <- 0.5; sd <- 0.05
  catch <- c(rep(20, 12), rep(90, 18))
  for (b0 in c(0.3, 0.5)) {
    B <- production_path(r, K, 2, b0, catch)
    index <- q * B * exp(rnorm(length(B), 0, sd))
    fit <- fit_sp(catch, index, dep0 = NULL)
    d0 <- unlist(lapply(fit$draws, function(d) d[, "dep0"]))
    ci <- quantile(d0, c(0.025, 0.975), names = FALSE)
    expect_true(ci[1] < b0 && b0 < ci[2], info = paste("dep0 =", b0))
    expect_lt(diff(ci), 0.3)
    expect_true(fit$convergence$converged, info = paste("dep0 =", b0))
  }
})

test_that("the verdict writes the targets as format() does under the session's options", {
  set.seed(3)
  draws <- lapply(1:3, function(i) matrix(rnorm(2000), 1000, 2,
                                          dimnames = list(NULL, c("a", "b"))))
  ctl <- c(niter = 1000L, burnin = 0L, thin = 1L, nchains = 3L)
  cases <- list(
    list(opts = list(), control = adapt_control(),
         text = "R-hat < 1.01 and bulk and tail ESS >= 1000"),
    list(opts = list(OutDec = ","), control = adapt_control(),
         text = "R-hat < 1,01 and bulk and tail ESS >= 1000"),
    list(opts = list(digits = 2), control = adapt_control(),
         text = "R-hat < 1 and bulk and tail ESS >= 1000"),
    list(opts = list(scipen = -5), control = adapt_control(),
         text = "R-hat < 1.01e+00 and bulk and tail ESS >= 1e+03"),
    list(opts = list(), control = adapt_control(rhat = 1.05, ess = 400),
         text = "R-hat < 1.05 and bulk and tail ESS >= 400"))
  for (cs in cases) {
    old <- options(cs$opts)
    conv <- Quelbrin:::convergence(draws, cs$control, ctl)
    options(old)
    expect_true(conv$converged)
    expect_identical(conv$verdict, paste0("converged: ", cs$text, " for every parameter"),
                     info = paste(names(cs$opts), collapse = ","))
  }
})

