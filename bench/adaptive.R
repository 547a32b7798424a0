# The adaptive samplers against the exact ones, JAGS and Stan, on the
# published series and the bundled ones. From the repository root, with
# Quelbrin installed (bench/setup.sh installs JAGS, rjags, rstan, the Boost
# headers, bench, coda and posterior from Debian):
#
#   Rscript bench/adaptive.R [LIBDIR]
#
# LIBDIR, or QUELBRIN_LIB, names a library that holds the installed package;
# QUELBRIN_SHARED_DATA names the folder of the published series
# (../shared/data by default); QUELBRIN_BENCH_CASES, a regular expression,
# keeps only the cases whose label matches; QUELBRIN_BENCH_SEEDS (default
# "1,2,3") gives the seeds; QUELBRIN_BENCH_PARTS (default "ess,ns,split")
# the parts to run: the fits ("ess"), the timing per iteration ("ns") and the
# split of a default fit's time with the first fit of a session ("split").
#
# Cases: the four curves on the tiger-prawn and Pacific-sardine series and on
# their bundled simulated series, the production model on Schaefer's yellowfin
# tuna and on the bundled series. For each case and seed:
#   adaptive      fit_sr() / fit_sp() with every default (sampler = "adaptive");
#   adaptive_20k  the same with niter = 20000 (a fixed run length), over which
#                 the fixed costs of a fit weigh less;
#   entries       the adaptive .Call entries alone, without the R layer: 1000
#                 iterations of adaptation and 2000 kept per chain;
#   entries_rw    the same with the independence proposal switched off after
#                 the warm-up: the adapted random walk alone;
#   exact         fit_sr() / fit_sp() with sampler = "exact" and its defaults;
#   JAGS          bench/jags/, rjags's default adaptation, 1000 burn-in and
#                 20000 kept per chain;
#   Stan          bench/stan/, rstan's default warm-up (1000) and 10000 kept;
# all on the same data and the same prior vector (the prior of the default
# fit), with as many chains as the package runs by default, one after
# another in one R process (future's sequential plan for the package). The
# chains of Stan start where the exact fit's final run started (see
# peer_start()); JAGS starts from its own choice.
# ESS/s is the smallest bulk effective sample size over the parameters
# (posterior::ess_bulk) over the elapsed time of the whole call: warm-up,
# adaptation, tuning pilots and run-length extensions included; the Stan
# models are compiled once beforehand (and cached under bench/.cache/) and
# their compilation is not counted. The table gives the median over the seeds.
#
# The peers are compared at equal ESS: each is charged its cost to reach
# the smallest bulk and the smallest tail ESS that the package's default fit
# of the same seed reached, namely its warm-up time plus its sampling time
# per kept draw times the kept draws that both targets need at the ESS per
# kept draw of its long run (peer_cost() in bench/peers.R). Their ESS/s is
# the default fit's smallest bulk ESS over that cost. Their long runs
# (20000 and 10000 kept draws a chain) make the ESS per draw exact enough
# and their warm-up a small part of the run, which the rule charges once.
#
# Then, for the default fits: the split of their time (mode search, the
# compiled kernel, the convergence diagnostics, the R layer around them),
# their time against the floor (the kernel's time for the iterations the fit
# ran plus the mode search), and the first fit of a fresh R session against
# a warm fit.
#
# Then: R-hat and the bulk and tail ESS of every default adaptive fit against
# the package's convergence rule (R-hat < 1.01, both ESS >= 1000, within 2 s);
# nanoseconds per iteration of the adaptive and exact entries on the
# simulated series of bench/run.R (fastest of 5 runs, one chain, the kernel
# frozen); and, once, each Stan and JAGS model's log density against the
# package's at six posterior points (the spread of the difference must be
# rounding only).

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(Quelbrin)
  library(posterior)
  library(rjags)
})
here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(here, "common.R"))
source(file.path(here, "peers.R"))
stan_setup()
if (requireNamespace("future", quietly = TRUE)) future::plan("sequential")
options(width = 200)

data_dir <- Sys.getenv("QUELBRIN_SHARED_DATA", file.path(here, "..", "..", "shared", "data"))
read_series <- function(file) {
  path <- file.path(data_dir, file)
  if (!file.exists(path)) stop("published series not found: ", path,
                               " (set QUELBRIN_SHARED_DATA)")
  utils::read.csv(path)
}
seeds <- as.integer(strsplit(Sys.getenv("QUELBRIN_BENCH_SEEDS", "1,2,3"), ",")[[1]])
has_adaptive <- "adaptive" %in% eval(formals(fit_sr)$sampler)
nchains <- eval(formals(fit_sr)$nchains)
if (!has_adaptive) cat("This build of Quelbrin has no adaptive sampler: its rows are left out.\n")

# A data frame as a markdown table, for the README.
md_table <- function(df) {
  rows <- apply(format(df, trim = TRUE), 1, paste, collapse = " | ")
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"), paste0("| ", rows, " |"))
}

# ---- cases -------------------------------------------------------------------
# The curves' spr0 for the published series, whose unfished stock per recruit
# is not known: median(ssb) / median(rec), which centres the default prior of
# S0 on the median stock.
sr_case <- function(model, label, rec, ssb, spr0 = NULL) {
  list(model = model, label = label, n = length(rec), fit = function(sampler, ...) {
    a <- list(rec = rec, ssb = ssb, model = model, ...)
    if (model == "bevholt") {
      a$spr0 <- if (is.null(spr0)) stats::median(ssb) / stats::median(rec) else spr0
    }
    if (!is.null(sampler)) a$sampler <- sampler
    do.call(fit_sr, a)
  })
}
sp_case <- function(label, catch, index) {
  list(model = "sp", label = label, n = length(catch), fit = function(sampler, ...) {
    a <- list(catch = catch, index = index, ...)
    if (!is.null(sampler)) a$sampler <- sampler
    do.call(fit_sp, a)
  })
}
tigers <- read_series("tigers.csv")
sardine <- read_series("sr_SardinesPacific.csv")
schaef <- read_series("schaef.csv")
curve_names <- c(bevholt = "Beverton-Holt", ricker = "Ricker", segreg = "segreg", qhstk = "qhstk")
cases <- list()
for (model in names(curve_names)) {
  sim <- get(paste0("sim_", model), asNamespace("Quelbrin"))
  cases <- c(cases, list(
    sr_case(model, paste(curve_names[[model]], "tigers"), tigers$Recruit, tigers$Spawn),
    sr_case(model, paste(curve_names[[model]], "sardine"), sardine$rec, sardine$ssb),
    sr_case(model, paste(curve_names[[model]], paste0("sim_", model)), sim$rec, sim$ssb,
            spr0 = if (model == "bevholt") attr(sim, "truth")[["spr0"]])))
}
sim_production <- get("sim_production", asNamespace("Quelbrin"))
cases <- c(cases, list(sp_case("production yellowfin", schaef$catch, schaef$cpue),
                       sp_case("production sim_production", sim_production$catch,
                               sim_production$index)))
parts <- strsplit(Sys.getenv("QUELBRIN_BENCH_PARTS", "ess,ns,split"), ",")[[1]]
keep <- Sys.getenv("QUELBRIN_BENCH_CASES")
if (nzchar(keep)) cases <- Filter(function(cs) grepl(keep, cs$label), cases)

# ---- the package's fits ------------------------------------------------------
# The internal arguments of a fit's entry calls: the data and prior that the
# peers are given.
internal_of <- function(fit, model) {
  a <- fit$args
  int <- if (model == "sp") {
    list(catch = a$catch, index = a$index, prior = a$prior, p = a$p, dep0 = a$dep0,
         cfrac = a$cfrac)
  } else {
    list(rec = a$rec, ssb = a$ssb, prior = a$prior, spr0 = a$spr0)
  }
  if (is.null(int$prior) || (model == "sp" && is.null(int$dep0))) {
    stop("the fit holds no internal arguments (`fit$args`) to give the peers")
  }
  int
}

# Where every chain of Stan starts: the start of the exact fit's final
# run (where its tuning pilots ended), on the internal units, with the
# location at its prior mean. With their own random starts Stan puts about
# one production chain in three on the plateau where the stock has crashed
# (see sp_grid_start() in R/model-sp.R), which would make it look far slower
# than it is on the real mode.
peer_start <- function(fit, model, int) {
  i <- fit$init
  s <- fit$scale
  loc <- int$prior[1]
  switch(model,
    bevholt = list(S0 = i[["S0"]] / s[["ssb"]], h = i[["h"]], sigma2 = i[["sigma2"]]),
    ricker = list(la = loc, beta = i[["beta"]] * s[["ssb"]], sigma2 = i[["sigma2"]]),
    segreg = list(la = loc, beta = i[["beta"]] / s[["ssb"]], sigma2 = i[["sigma2"]]),
    qhstk = list(la = loc, beta = i[["beta"]] / s[["ssb"]], h = i[["h"]],
                 sigma2 = i[["sigma2"]]),
    sp = list(lq = loc, r = i[["r"]], K = i[["K"]] / s[["catch"]], sigma2 = i[["sigma2"]],
              dep0 = if (is.na(int$dep0)) 0.9))
}

pkg_draws <- function(fit, pars) {
  chains <- fit$draws
  pars <- intersect(pars, colnames(chains[[1L]]))
  arr <- array(NA_real_, c(nrow(chains[[1L]]), length(chains), length(pars)),
               dimnames = list(NULL, NULL, pars))
  for (k in seq_along(chains)) arr[, k, ] <- chains[[k]][, pars, drop = FALSE]
  posterior::as_draws_array(arr)
}

diagnostics <- function(draws) {
  s <- posterior::summarise_draws(draws, "rhat", "ess_bulk", "ess_tail")
  list(rhat = max(as.numeric(s$rhat)), bulk = min(as.numeric(s$ess_bulk)),
       tail = min(as.numeric(s$ess_tail)), iter = posterior::niterations(draws),
       bulk_par = s$variable[which.min(s$ess_bulk)])
}

run_fit <- function(cs, sampler, seed, ...) {
  set.seed(seed)
  warned <- character()
  t <- elapsed(fit <- withCallingHandlers(cs$fit(sampler, ...), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  }))
  list(fit = fit, time = t, warned = warned,
       draws = pkg_draws(fit, peer_pars(cs$model, isTRUE(is.na(fit$args$dep0)))))
}

# The adaptive entries, called on arguments in the form of a case's `int`.
adapt_entry <- c(bevholt = "bevholtAdapt", ricker = "rickerAdapt", segreg = "segregAdapt",
                 qhstk = "qhstkAdapt", sp = "spAdapt")
has_entries <- all(vapply(adapt_entry, is.loaded, TRUE, PACKAGE = "Quelbrin"))
adapt_call <- function(model, d, state, control) {
  switch(model,
    sp = .Call(adapt_entry[[model]], d$catch, d$index, d$prior, d$p, d$dep0, d$cfrac, state,
               control, PACKAGE = "Quelbrin"),
    bevholt = .Call(adapt_entry[[model]], d$rec, d$ssb, d$prior, d$spr0, state, control,
                    PACKAGE = "Quelbrin"),
    .Call(adapt_entry[[model]], d$rec, d$ssb, d$prior, state, control, PACKAGE = "Quelbrin"))
}
# A fresh chain at the point x (natural scale, with sigma2), the proposal
# an identity of sd 0.1 on the unconstrained scale.
adapt_state <- function(model, x) {
  v <- switch(model, bevholt = c(x$S0, x$h), ricker = x$beta, segreg = x$beta,
              qhstk = c(x$beta, x$h), sp = c(x$r, x$K, x$dep0))
  list(x = v, sigma2 = x$sigma2, chol = diag(0.1, length(v)), adapted = 0)
}
# The leading columns of each adaptive entry's draw matrix.
entry_cols <- list(bevholt = c("S0", "h", "a", "b", "sigma2"),
                   ricker = c("alpha", "beta", "sigma2"), segreg = c("alpha", "beta", "sigma2"),
                   qhstk = c("alpha", "h", "beta", "sigma2"),
                   sp = c("q", "r", "K", "sigma2", "dep0"))

# The adaptive entries alone, without the R layer: `chains` chains one after
# another from the Stan start, each 1000 iterations of adaptation and 2000
# kept (the exact fit's former defaults). With `random_walk`, the kept
# iterations take the adapted random walk only (the independence proposal's
# weight set to 0 after the warm-up), which shows what that proposal adds.
run_entries <- function(cs, seed, chains, warmup = 1000, niter = 2000, random_walk = FALSE) {
  set.seed(seed)
  pars <- case_pars(cs)
  out <- NULL
  t <- elapsed({
    out <- lapply(seq_len(chains), function(k) {
      state <- adapt_state(cs$model, cs$start)
      if (!random_walk) return(adapt_call(cs$model, cs$int, state, c(niter, warmup, 1))$draws)
      state <- adapt_call(cs$model, cs$int, state, c(0, warmup, 1))$state
      state$weight <- 0
      adapt_call(cs$model, cs$int, state, c(niter, 0, 1))$draws
    })
  })
  arr <- array(NA_real_, c(niter, chains, length(pars)), dimnames = list(NULL, NULL, pars))
  for (k in seq_len(chains)) {
    d <- out[[k]][, seq_along(entry_cols[[cs$model]]), drop = FALSE]
    colnames(d) <- entry_cols[[cs$model]]
    arr[, k, ] <- d[, pars, drop = FALSE]
  }
  list(draws = posterior::as_draws_array(arr), time = t)
}

if ("ess" %in% parts) {
  # ---- the runs --------------------------------------------------------------
  stan <- stan_models(unique(vapply(cases, stan_name, "")))
  rows <- list()
  adaptive_rows <- list()
  checks <- list()
  # One untimed round first, so that no timed call pays for loading code.
  warm <- cases[[1L]]
  if (has_adaptive) invisible(run_fit(warm, "adaptive", 0L))
  warm_fit <- run_fit(warm, "exact", 0L)$fit
  warm$int <- internal_of(warm_fit, warm$model)
  warm$start <- peer_start(warm_fit, warm$model, warm$int)
  if (has_entries) invisible(run_entries(warm, 0L, nchains))
  invisible(run_jags(warm, 0L, nchains))
  invisible(run_stan(warm, stan[[stan_name(warm)]], 0L, nchains))
  for (cs in cases) {
    cat(cs$label, "")
    for (seed in seeds) {
      runs <- list()
      if (has_adaptive) {
        runs$adaptive <- run_fit(cs, "adaptive", seed)
        runs$adaptive_20k <- run_fit(cs, "adaptive", seed, niter = 20000)
      }
      runs$exact <- run_fit(cs, "exact", seed)
      cs$int <- internal_of(runs[[1L]]$fit, cs$model)
      cs$start <- peer_start(runs$exact$fit, cs$model, cs$int)
      if (has_adaptive && !identical(cs$int$prior, internal_of(runs$exact$fit, cs$model)$prior)) {
        warning(cs$label, ": the adaptive and exact fits use different priors", call. = FALSE)
      }
      if (has_entries) {
        runs$entries <- run_entries(cs, seed, nchains)
        runs$entries_rw <- run_entries(cs, seed, nchains, random_walk = TRUE)
      }
      runs$JAGS <- run_jags(cs, seed, nchains)
      runs$Stan <- run_stan(cs, stan[[stan_name(cs)]], seed, nchains)
      if (seed == seeds[1]) {
        checks[[cs$label]] <- c(case = cs$label,
                                density_check(cs, runs$Stan$fit, adaptive = has_entries))
      }
      target <- if (has_adaptive) {
        dg <- diagnostics(runs$adaptive$draws)
        c(bulk = dg$bulk, tail = dg$tail)
      } else {
        c(bulk = 1000, tail = 1000)
      }
      for (method in names(runs)) {
        dg <- diagnostics(runs[[method]]$draws)
        time <- runs[[method]]$time
        bulk <- dg$bulk
        if (method %in% c("JAGS", "Stan")) {
          # At equal ESS: the cost of reaching the default fit's figures.
          time <- peer_cost(runs[[method]], dg$bulk, dg$tail, target)
          bulk <- target[["bulk"]]
        }
        rows[[length(rows) + 1L]] <- data.frame(
          case = cs$label, method = method, seed = seed, time = time,
          bulk = bulk, ess_s = bulk / time)
      }
      if (has_adaptive) {
        a <- runs$adaptive
        dg <- diagnostics(a$draws)
        adaptive_rows[[length(adaptive_rows) + 1L]] <- data.frame(
          case = cs$label, seed = seed, time = a$time, draws = dg$iter,
          rhat = dg$rhat, bulk = dg$bulk, tail = dg$tail, lowest = dg$bulk_par,
          warned = length(a$warned) > 0)
      }
      cat(".")
    }
    cat("\n")
  }
  res <- do.call(rbind, rows)

  # ---- ESS per second --------------------------------------------------------
  med <- stats::aggregate(cbind(ess_s, time) ~ case + method, res, stats::median)
  wide <- stats::reshape(med, idvar = "case", timevar = "method", direction = "wide")
  wide <- wide[match(vapply(cases, `[[`, "", "label"), wide$case), ]
  peer <- pmax(wide$ess_s.JAGS, wide$ess_s.Stan)
  tab <- data.frame(case = wide$case, n = vapply(cases, `[[`, 0, "n"))
  if (has_adaptive) {
    tab$adaptive <- signif(wide$ess_s.adaptive, 3)
    tab$adaptive_20k <- signif(wide$ess_s.adaptive_20k, 3)
  }
  if (has_entries) {
    tab$entries <- signif(wide$ess_s.entries, 3)
    tab$entries_rw <- signif(wide$ess_s.entries_rw, 3)
  }
  tab$exact <- signif(wide$ess_s.exact, 3)
  tab$JAGS <- signif(wide$ess_s.JAGS, 3)
  tab$Stan <- signif(wide$ess_s.Stan, 3)
  if (has_adaptive) {
    tab$x_peer <- round(wide$ess_s.adaptive / peer, 1)
    tab$x_peer_20k <- round(wide$ess_s.adaptive_20k / peer, 1)
    tab$x_exact <- round(wide$ess_s.adaptive / wide$ess_s.exact, 1)
    tab$t_adaptive <- round(wide$time.adaptive, 2)
  }
  tab$t_exact <- round(wide$time.exact, 2)
  if (has_entries) {
    tab$x_peer_entries <- round(wide$ess_s.entries / peer, 1)
    tab$x_peer_entries_rw <- round(wide$ess_s.entries_rw / peer, 1)
  }
  cat(sprintf(paste0("\nESS per second (smallest bulk ESS over the parameters / elapsed s), ",
                     "median of seeds %s; %d chains each. JAGS and Stan at equal ESS: the ",
                     "default fit's smallest bulk ESS over each peer's cost to reach its ",
                     "smallest bulk and tail ESS (warm-up plus sampling time per kept draw ",
                     "times the draws needed at the ESS per draw of a long run)\n\n"),
              paste(seeds, collapse = ", "), nchains))
  print(tab, row.names = FALSE)
  # How far each way of running the adaptive sampler is from 20 x the better
  # peer.
  target_line <- function(label, ratio) {
    cat(sprintf("  %-13s met in %2d of %d cases; lowest %.1f x (%s), median %.1f x\n", label,
                sum(ratio >= 20), length(ratio), min(ratio), tab$case[which.min(ratio)],
                stats::median(ratio)))
  }
  cat("\nTarget: ESS/s >= 20 x the better of JAGS and Stan\n")
  if (has_adaptive) {
    target_line("adaptive", tab$x_peer)
    target_line("adaptive_20k", tab$x_peer_20k)
  }
  if (has_entries) target_line("entries", tab$x_peer_entries)

  cat("\nAs markdown:\n\n")
  cat(md_table(tab), sep = "\n")

  # ---- the default adaptive fits ---------------------------------------------
  if (has_adaptive) {
    ad <- do.call(rbind, adaptive_rows)
    ad$converged <- ad$rhat < 1.01 & ad$bulk >= 1000 & ad$tail >= 1000
    ad$in_2s <- ad$converged & ad$time <= 2
    cat("\nDefault adaptive fits: largest R-hat, smallest bulk and tail ESS over the",
        "parameters\n\n")
    ad_print <- transform(ad, time = round(time, 2), rhat = round(rhat, 4), bulk = round(bulk),
                          tail = round(tail))
    print(ad_print, row.names = FALSE)
    cat(sprintf(paste0("\nTarget: every default fit converges within 2 s: %d of %d fits ",
                       "(%d converged; longest %.2f s)\n"),
                sum(ad$in_2s), nrow(ad), sum(ad$converged), max(ad$time)))
    cat("\nAs markdown:\n\n")
    cat(md_table(ad_print), sep = "\n")
  }

  # ---- the peers' log densities ----------------------------------------------
  chk <- do.call(rbind, lapply(checks, function(x) as.data.frame(as.list(x))))
  for (v in intersect(c("range_lp", "stan", "jags", "adaptive"), names(chk))) {
    chk[[v]] <- signif(as.numeric(chk[[v]]), 3)
  }
  cat("\nLog density of Stan and JAGS minus the package's, at six posterior points:",
      "its spread (max - min) beside the spread of the package's own log density;",
      "adaptive: the adaptive entries' log target minus Stan's on the same scale,",
      "the location integrated out by quadrature\n\n")
  print(chk, row.names = FALSE)
}

# ---- nanoseconds per iteration -----------------------------------------------
# The adaptive entry's frozen kernel against the exact entry, on bench/run.R's
# simulated series and timing priors. The adaptive chain first adapts for
# 2000 iterations (not timed) from the exact entry's start.
if ("ns" %in% parts && has_entries) {
  entries <- c(bevholt = "bevholtBayes", ricker = "rickerBayes", segreg = "segregBayes",
               qhstk = "qhstkBayes", sp = "spBayes")
  # The timing data and settings in the form of a case's `int`, and the
  # exact entry's start as the adaptive chain's.
  timing_int <- function(model, d, set) {
    if (model == "sp") {
      return(list(catch = d$catches, index = d$index, prior = set$prior, p = set$pexp,
                  dep0 = set$dep0, cfrac = set$cfrac))
    }
    list(rec = d$rec, ssb = d$ssb, prior = set$prior, spr0 = 1)
  }
  timing_start <- function(model, set) {
    x <- set$init
    s2 <- x[length(x)]
    switch(model, bevholt = list(S0 = x[1], h = x[2], sigma2 = s2),
           ricker = list(beta = 0.01, sigma2 = s2), segreg = list(beta = x[2], sigma2 = s2),
           qhstk = list(beta = x[2], h = x[3], sigma2 = s2),
           sp = list(r = x[2], K = x[3], sigma2 = s2))
  }
  iters <- c(100000, 20000, 2000)
  ns_rows <- list()
  # The production model also with dep0 estimated (Beta(2, 2) prior), against
  # the exact entry with dep0 fixed, which is all it can do.
  variants <- c(as.list(names(entries)), list(c("sp", "sp, dep0 estimated")))
  for (v in variants) {
    model <- v[1]
    set <- timing_sets[[entries[[model]]]]
    sizes <- if (model == "sp") c(22, 100, 1000) else c(14, 100, 1000)
    for (k in seq_along(sizes)) {
      d <- if (model == "sp") sim_sp(sizes[k]) else sim_sr(sizes[k])
      a <- entry_args(paste0(entries[[model]], "Exact"), d, set, iters[k])
      quiet(run_pkg(a))
      ns_exact <- fastest(function() quiet(run_pkg(a))) / iters[k] * 1e9
      int <- timing_int(model, d, set)
      x <- timing_start(model, set)
      if (length(v) > 1L) {
        int$dep0 <- NA_real_
        int$prior <- c(int$prior, 2, 2)
        x$dep0 <- set$dep0
      }
      set.seed(1)
      state <- adapt_call(model, int, adapt_state(model, x), c(1, 2000, 1))$state
      ctl <- c(iters[k], 0, 1)
      ns_adapt <- fastest(function() adapt_call(model, int, state, ctl)) / iters[k] * 1e9
      ns_rows[[length(ns_rows) + 1L]] <- data.frame(model = v[length(v)], n = sizes[k],
                                                    exact = round(ns_exact),
                                                    adaptive = round(ns_adapt),
                                                    ratio = round(ns_adapt / ns_exact, 2))
    }
  }
  ns_tab <- do.call(rbind, ns_rows)
  cat("\nns per iteration, adaptive (frozen kernel) against exact, one chain\n\n")
  print(ns_tab, row.names = FALSE)
  cat(sprintf("\nTarget: ratio <= 1.5: met in %d of %d (largest %.2f)\n",
              sum(ns_tab$ratio <= 1.5), nrow(ns_tab), max(ns_tab$ratio)))
  cat("\nAs markdown:\n\n")
  cat(md_table(ns_tab), sep = "\n")
}

# ---- where a default fit's time goes -------------------------------------------
# The parts of a default fit, timed by wrapping the package's own functions
# for the duration of the fit: the mode search (normal_approx(), or for a
# model with a gradient, such as the production model, the multi-start
# mode_search()), the compiled kernel (each chain's call of its adaptive
# entry), the convergence diagnostics (diagnostics()), and the rest, the R
# layer (checks, the production model's start grid, maps of the draws,
# joining rounds, the verdict, the lack-of-fit check). The floor is the
# kernel plus the mode search. Each figure is the median over the seeds.
if ("split" %in% parts && has_adaptive) {
  ns_pkg <- asNamespace("Quelbrin")
  registry <- get("model_registry", ns_pkg)
  clock <- new.env()
  timed <- function(f, slot) {
    force(f)
    function(...) {
      t0 <- bench::hires_time()
      on.exit(clock[[slot]] <- clock[[slot]] + as.numeric(bench::hires_time() - t0))
      f(...)
    }
  }
  swap <- function(name, value) {
    old <- get(name, ns_pkg)
    unlockBinding(name, ns_pkg)
    assign(name, value, envir = ns_pkg)
    lockBinding(name, ns_pkg)
    old
  }
  split_fit <- function(cs, seed) {
    def <- Quelbrin:::model_def(cs$model)
    for (slot in c("mode", "kernel", "diagnostics")) clock[[slot]] <- 0
    old_approx <- swap("normal_approx", timed(get("normal_approx", ns_pkg), "mode"))
    old_search <- swap("mode_search", timed(get("mode_search", ns_pkg), "mode"))
    old_diag <- swap("diagnostics", timed(get("diagnostics", ns_pkg), "diagnostics"))
    wrapped <- def
    wrapped$adapt <- timed(def$adapt, "kernel")
    assign(cs$model, wrapped, envir = registry)
    on.exit({
      swap("normal_approx", old_approx)
      swap("mode_search", old_search)
      swap("diagnostics", old_diag)
      assign(cs$model, def, envir = registry)
    })
    set.seed(seed)
    total <- elapsed(fit <- suppressWarnings(cs$fit("adaptive")))
    c(total = total, mode = clock$mode, kernel = clock$kernel,
      diagnostics = clock$diagnostics,
      r_layer = total - clock$mode - clock$kernel - clock$diagnostics,
      draws = fit$controls[["niter"]])
  }
  split_rows <- lapply(cases, function(cs) {
    m <- apply(sapply(seeds, function(seed) split_fit(cs, seed)), 1, stats::median)
    data.frame(case = cs$label, ms_total = round(1000 * m[["total"]], 1),
               kept = m[["draws"]],
               mode_pct = round(100 * m[["mode"]] / m[["total"]]),
               kernel_pct = round(100 * m[["kernel"]] / m[["total"]]),
               diagnostics_pct = round(100 * m[["diagnostics"]] / m[["total"]]),
               r_layer_pct = round(100 * m[["r_layer"]] / m[["total"]]),
               x_floor = round(m[["total"]] / (m[["mode"]] + m[["kernel"]]), 2))
  })
  split_tab <- do.call(rbind, split_rows)
  cat("\nA default fit's time: milliseconds, draws kept per chain, the share of the mode",
      "search, the compiled kernel, the diagnostics and the R layer, and the whole fit",
      "over the floor (kernel + mode search); median of seeds\n\n")
  print(split_tab, row.names = FALSE)
  cat(sprintf("\nTarget: a default fit within 2 x the floor: met in %d of %d (largest %.2f)\n",
              sum(split_tab$x_floor <= 2), nrow(split_tab), max(split_tab$x_floor)))
  cat("\nAs markdown:\n\n")
  cat(md_table(split_tab), sep = "\n")

  # The first fit of a fresh session (after library(Quelbrin) and the lazy
  # loading of the data set, which are not timed) against the second, the
  # same fit warm; 15 sessions, median. Sys.time() has microseconds, where
  # proc.time() counts whole milliseconds of a fit of a few.
  session <- function() {
    code <- sprintf(paste0(
      ".libPaths(%s); suppressMessages(library(Quelbrin)); invisible(sim_ricker); ",
      "t <- numeric(2); ",
      "for (k in 1:2) { set.seed(1); t0 <- Sys.time(); ",
      "fit_sr(rec, ssb, model = 'ricker', data = sim_ricker); ",
      "t[k] <- as.numeric(Sys.time() - t0, units = 'secs') }; ",
      "cat(t, 'posterior' %%in%% loadedNamespaces())"), paste(deparse(.libPaths()), collapse = ""))
    out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
    strsplit(out[length(out)], " ")[[1]]
  }
  runs <- lapply(1:15, function(k) session())
  first <- stats::median(vapply(runs, function(r) as.numeric(r[1]), 1))
  warm <- stats::median(vapply(runs, function(r) as.numeric(r[2]), 1))
  cat(sprintf(paste0("\nFirst fit of a session %.4f s, warm fit %.4f s: %.2f x ",
                     "(target <= 2); posterior loaded by the fits: %s\n"),
              first, warm, first / warm, runs[[1]][3]))
}
