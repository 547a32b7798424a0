# Stan and JAGS on the posteriors the package samples, for bench/adaptive.R:
# the data each reads, the compiled Stan models (kept in a cache), one run of
# each, and a check that each one's log density equals the package's up to a
# constant. `here` is the bench/ folder.
#
# A case is list(model, int): model one of "bevholt", "ricker", "segreg",
# "qhstk", "sp", and int the arguments the package's entries read, on the
# internal (median-scaled) units of the fit: rec, ssb, prior (and spr0) for a
# curve; catch, index, prior, p, dep0 (NA when estimated) and cfrac for the
# production model. cs$start, when given, is where every chain of Stan
# starts: a list of the parameters on the natural scale (S0, h, beta, r, K,
# sigma2, dep0) with the location as la or lq. The peers read the same data
# and the same prior vector, so
# their draws are on the same units as the package's before it rescales them;
# effective sample sizes do not change under that rescaling.

# The reported parameters of each model, as the package's draw matrices name
# them and as the Stan and JAGS models define them.
peer_pars <- function(model, dep0_estimated = FALSE) {
  switch(model,
         bevholt = c("S0", "h", "a", "b", "sigma2"),
         ricker = c("alpha", "beta", "sigma2"),
         segreg = c("alpha", "beta", "sigma2"),
         qhstk = c("alpha", "beta", "h", "sigma2"),
         sp = c("q", "r", "K", "sigma2", if (dep0_estimated) "dep0"))
}
case_pars <- function(cs) peer_pars(cs$model, estimates_dep0(cs))
estimates_dep0 <- function(cs) cs$model == "sp" && isTRUE(is.na(cs$int$dep0))

# ---- Stan --------------------------------------------------------------------
# rstan compiles against the Boost headers of the BH package. Debian's BH
# package has no include/ folder, so rstan is pointed at the system Boost
# headers (libboost-dev) instead: rstan_options(boost_lib =) is the one
# setting needed. QUELBRIN_BOOST names another folder.
stan_setup <- function() {
  suppressPackageStartupMessages(library(rstan))
  if (!file.exists(rstan::rstan_options("boost_lib"))) {
    boost <- Sys.getenv("QUELBRIN_BOOST", "/usr/include")
    if (!file.exists(file.path(boost, "boost", "version.hpp"))) {
      stop("no Boost headers in ", boost, ": install libboost-dev (bench/setup.sh), ",
           "or set QUELBRIN_BOOST to the folder that holds boost/")
    }
    rstan::rstan_options(boost_lib = boost)
  }
  invisible()
}

# The compiled models, from the cache when the .stan file and the rstan
# version are those it was compiled from. A first run compiles them (about a
# minute each), two at a time.
stan_models <- function(names, cache = file.path(here, ".cache", "stan")) {
  dir.create(cache, recursive = TRUE, showWarnings = FALSE)
  path_of <- function(nm) {
    src <- file.path(here, "stan", paste0(nm, ".stan"))
    key <- paste(unname(tools::md5sum(src)), utils::packageVersion("rstan"), sep = "-")
    file.path(cache, paste0(nm, "-", key, ".rds"))
  }
  todo <- names[!file.exists(vapply(names, path_of, ""))]
  if (length(todo)) {
    cat("compiling Stan models:", paste(todo, collapse = ", "), "\n")
    done <- parallel::mclapply(todo, function(nm) {
      m <- rstan::stan_model(file.path(here, "stan", paste0(nm, ".stan")), model_name = nm)
      saveRDS(m, path_of(nm))
      TRUE
    }, mc.cores = min(length(todo), 2L))
    bad <- todo[!vapply(done, isTRUE, TRUE)]
    if (length(bad)) stop("could not compile: ", paste(bad, collapse = ", "), "\n", done[[1]])
  }
  stats::setNames(lapply(names, function(nm) readRDS(path_of(nm))), names)
}

stan_name <- function(cs) if (cs$model == "sp") "surplus" else cs$model

stan_data <- function(cs) {
  d <- cs$int
  if (cs$model == "sp") {
    prior <- c(d$prior, 1, 1)[1:10]
    return(list(n = length(d$catch), m = length(d$index), catches = d$catch,
                logindex = log(d$index), prior = prior, cfrac = d$cfrac, pexp = d$p,
                est_dep0 = as.integer(is.na(d$dep0)),
                dep0_fixed = if (is.na(d$dep0)) 1 else d$dep0))
  }
  out <- list(n = length(d$rec), logrec = log(d$rec), ssb = d$ssb, prior = d$prior)
  if (cs$model == "bevholt") out$spr0 <- d$spr0
  out
}

# The start, or any point, in Stan's parameters.
stan_pars <- function(cs, x) {
  tau <- 1 / x$sigma2
  switch(cs$model,
    bevholt = list(S0 = x$S0, h = x$h, tau = tau),
    ricker = list(la = x$la, beta = x$beta, tau = tau),
    segreg = list(la = x$la, beta = x$beta, tau = tau),
    qhstk = list(la = x$la, h = x$h, beta = x$beta, tau = tau),
    sp = list(lq = x$lq, r = x$r, K = x$K, tau = tau,
              dep0_est = if (estimates_dep0(cs)) array(x$dep0, 1) else numeric(0)))
}

# One run with rstan's default warm-up (1000 iterations) and `niter` kept
# draws per chain (10000 by default, so that the ESS per kept draw is
# measured well), `chains` chains one after another, started at cs$start
# (rstan's own random starts without it). `time` is that of the sampling()
# call, compilation not included; `warmup` and `sampling` split it by
# rstan's own timing of each chain's phases (the call's overhead counts as
# warm-up). `data` and `pars` default to the case's; `control` goes to
# sampling() (rstan's defaults, adapt_delta 0.8, without it).
run_stan <- function(cs, model, seed, chains, niter = 10000L, data = stan_data(cs),
                     pars = case_pars(cs), control = NULL) {
  init <- if (is.null(cs$start)) "random" else rep(list(stan_pars(cs, cs$start)), chains)
  t <- elapsed(fit <- suppressWarnings(suppressMessages(
    rstan::sampling(model, data = data, chains = chains, seed = seed, cores = 1,
                    iter = 1000L + niter, warmup = 1000L, init = init, refresh = 0,
                    show_messages = FALSE, control = control))))
  sampling <- sum(rstan::get_elapsed_time(fit)[, "sample"])
  list(draws = posterior::as_draws_array(as.array(fit, pars = pars)), time = t, fit = fit,
       warmup = t - sampling, sampling = sampling, divergent = rstan::get_num_divergent(fit))
}

# ---- JAGS --------------------------------------------------------------------
jags_file <- function(cs) {
  file.path(here, "jags", paste0(if (cs$model == "sp") "surplus" else cs$model, ".jags"))
}

# The model text. With dep0 estimated, the production model gains its Beta
# prior, and dep0 becomes a node instead of data.
jags_text <- function(cs) {
  txt <- readLines(jags_file(cs))
  if (cs$model == "sp" && is.na(cs$int$dep0)) {
    at <- grep("^model *\\{", txt)
    txt <- append(txt, "  dep0 ~ dbeta(prior[9], prior[10])", after = at)
  }
  paste(txt, collapse = "\n")
}

jags_data <- function(cs) {
  d <- cs$int
  if (cs$model == "sp") {
    out <- list(catches = d$catch, logindex = log(d$index), n = length(d$catch),
                m = length(d$index), prior = d$prior, cfrac = d$cfrac, pexp = d$p)
    if (!is.na(d$dep0)) out$dep0 <- d$dep0
    return(out)
  }
  out <- list(logrec = log(d$rec), ssb = d$ssb, n = length(d$rec), prior = d$prior)
  if (cs$model == "bevholt") out$spr0 <- d$spr0
  out
}

# A point in the JAGS model's stochastic nodes.
jags_nodes <- function(cs, x) {
  tau <- 1 / x$sigma2
  switch(cs$model,
    bevholt = list(S0 = x$S0, hb = (x$h - 0.2) / 0.8, tau = tau),
    ricker = list(a = x$la, beta = x$beta, tau = tau),
    segreg = list(la = x$la, beta = x$beta, tau = tau),
    qhstk = list(la = x$la, h = x$h, beta = x$beta, tau = tau),
    sp = c(list(lq = x$lq, r = x$r, K = x$K, tau = tau),
           if (estimates_dep0(cs)) list(dep0 = x$dep0)))
}

# One run as a JAGS user would make it with the package's former defaults:
# jags.model()'s default 1000 adaptation iterations, 1000 of burn-in and 2000
# kept draws per chain, from JAGS's own starting values (the centres of the
# priors, which serve it better than cs$start: on the bundled production
# series its slice samplers then mix ten times faster); one generator seed per
# chain. The time covers compiling, adaptation, burn-in and sampling.
# JAGS with rjags's default adaptation, `burnin` iterations of burn-in and
# `niter` kept per chain (20000 by default, so that the ESS per kept draw is
# measured well). `warmup` times the model's set-up, adaptation and burn-in,
# `sampling` the kept iterations; `time` is their sum.
run_jags <- function(cs, seed, chains, burnin = 1000L, niter = 20000L) {
  pars <- case_pars(cs)
  inits <- lapply(seq_len(chains), function(k) {
    list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 1000L * seed + k)
  })
  warmup <- elapsed({
    jm <- rjags::jags.model(textConnection(jags_text(cs)), data = jags_data(cs), inits = inits,
                            n.chains = chains, quiet = TRUE)
    stats::update(jm, burnin, progress.bar = "none")
  })
  sampling <- elapsed(s <- rjags::coda.samples(jm, pars, niter, progress.bar = "none"))
  list(draws = posterior::subset_draws(posterior::as_draws_array(s), variable = pars),
       time = warmup + sampling, warmup = warmup, sampling = sampling)
}

# A peer's cost to reach the ESS `target` (c(bulk, tail)): its warm-up, and
# its sampling time per kept draw times the kept draws that the target needs
# at the ESS per kept draw of its run (the smallest bulk and tail ESS over
# the parameters; ESS grows in proportion to the draws of a chain that has
# converged).
peer_cost <- function(run, bulk, tail, target) {
  kept <- posterior::niterations(run$draws)
  needed <- kept * max(target[["bulk"]] / bulk, target[["tail"]] / tail)
  run$warmup + run$sampling * needed / kept
}

# ---- log densities -----------------------------------------------------------
# The package's log posterior at points given on the natural scale (a data
# frame with the columns of peer_pars() and the location la or lq): its
# exported function (likelihood and the priors of the parameters it moves by
# Metropolis) plus the closed-form priors of the Gibbs-drawn location and of
# the precision 1/sigma2, all on the internal units.
pkg_log_post <- function(cs, pts) {
  d <- cs$int
  p <- d$prior
  call <- function(name, ...) .Call(name, ..., PACKAGE = "Quelbrin")
  tau <- 1 / pts$sigma2
  switch(cs$model,
    bevholt = {
      ab <- call("r_bh_ab", pts$S0, pts$h, d$spr0)
      call("r_bhfunc", d$rec, d$ssb, pts$S0, pts$h, ab[[1]], ab[[2]], pts$sigma2, d$spr0, p) +
        stats::dgamma(tau, p[5], scale = p[6], log = TRUE)
    },
    ricker = call("r_rifunc", d$rec, d$ssb, pts$la, pts$beta, pts$sigma2, p) +
      stats::dnorm(pts$la, p[1], sqrt(p[2]), log = TRUE) +
      stats::dgamma(tau, p[5], scale = p[6], log = TRUE),
    segreg = call("r_sgfunc", d$rec, d$ssb, p, pts$beta, exp(pts$la), pts$sigma2) +
      stats::dnorm(pts$la, p[1], sqrt(p[2]), log = TRUE) +
      stats::dgamma(tau, p[5], scale = p[6], log = TRUE),
    qhstk = call("r_qhfunc", d$rec, d$ssb, p, pts$beta, exp(pts$la), pts$h, pts$sigma2) +
      stats::dnorm(pts$la, p[1], sqrt(p[2]), log = TRUE) +
      stats::dgamma(tau, p[7], scale = p[8], log = TRUE),
    sp = {
      dep0 <- if (is.na(d$dep0)) pts$dep0 else rep(d$dep0, nrow(pts))
      lp <- vapply(seq_len(nrow(pts)), function(k) {
        call("r_funcrk", exp(pts$lq[k]), pts$r[k], pts$K[k], d$p, dep0[k], pts$sigma2[k],
             p[1:8], d$catch, d$cfrac, d$index)$logpost
      }, 0)
      lp + stats::dnorm(pts$lq, p[1], sqrt(p[2]), log = TRUE) +
        stats::dgamma(tau, p[7], scale = p[8], log = TRUE) +
        (if (is.na(d$dep0)) stats::dbeta(dep0, p[9], p[10], log = TRUE) else 0)
    })
}

# Stan's log density at the points, without the Jacobian of its transforms:
# the density in the declared parameters (tau = 1/sigma2, la, lq).
stan_log_post <- function(cs, fit, pts) {
  vapply(seq_len(nrow(pts)), function(k) {
    pars <- stan_pars(cs, pts[k, ])
    rstan::log_prob(fit, rstan::unconstrain_pars(fit, pars), adjust_transform = FALSE)
  }, 0)
}

# JAGS's log density at the points: with every parameter given as data, the
# deviance that the dic module reports is -2 times the log density of all
# stochastic nodes, the priors' included.
jags_log_post <- function(cs, pts) {
  suppressMessages(rjags::load.module("dic", quiet = TRUE))
  vapply(seq_len(nrow(pts)), function(k) {
    pars <- jags_nodes(cs, pts[k, ])
    jm <- rjags::jags.model(textConnection(jags_text(cs)), data = c(jags_data(cs), pars),
                            n.chains = 1, n.adapt = 0, quiet = TRUE)
    s <- rjags::coda.samples(jm, "deviance", 1, progress.bar = "none")
    -as.numeric(s[[1]][1, "deviance"]) / 2
  }, 0)
}

# Points spread over the posterior: every draw-th draw of a Stan run, with the
# location on the log scale.
density_points <- function(cs, fit, n = 6L) {
  pars <- c(setdiff(case_pars(cs), c("a", "b")),
            if (cs$model == "sp") "lq" else if (cs$model != "bevholt") "la")
  m <- as.matrix(fit, pars = setdiff(pars, c("alpha", "q")))
  m <- m[round(seq(1, nrow(m), length.out = n)), , drop = FALSE]
  as.data.frame(m)
}

# The log density the adaptive entries target, from their *AdaptLp entries,
# at the points: the Metropolis block on the unconstrained scale (log for a
# positive parameter, logit for a bounded one) and sigma2.
adaptive_log_target <- function(cs, pts) {
  d <- cs$int
  p <- d$prior
  logit <- function(x, lo, hi) log((x - lo) / (hi - x))
  theta <- switch(cs$model,
    bevholt = cbind(log(pts$S0), logit(pts$h, 0.2, 1)),
    ricker = cbind(logit(pts$beta, p[3], p[4])),
    segreg = cbind(log(pts$beta)),
    qhstk = cbind(log(pts$beta), logit(pts$h, 0, 1)),
    sp = cbind(log(pts$r), log(pts$K), if (estimates_dep0(cs)) logit(pts$dep0, 0, 1)))
  entry <- paste0(if (cs$model == "sp") "sp" else cs$model, "AdaptLp")
  switch(cs$model,
    sp = .Call(entry, d$catch, d$index, p, d$p, d$dep0, d$cfrac, theta, pts$sigma2,
               PACKAGE = "Quelbrin"),
    bevholt = .Call(entry, d$rec, d$ssb, p, d$spr0, theta, pts$sigma2, PACKAGE = "Quelbrin"),
    .Call(entry, d$rec, d$ssb, p, theta, pts$sigma2, PACKAGE = "Quelbrin"))
}

# The same from Stan: its log density on its unconstrained scale, Jacobians
# included, which is the adaptive block's scale but with log(1/sigma2) for
# sigma2 (hence - log sigma2 to make it a density in sigma2), and with the
# location (la or lq) integrated out numerically where the adaptive entries
# integrate it out in closed form.
stan_log_target <- function(cs, fit, pts) {
  lp_at <- function(x) {
    rstan::log_prob(fit, rstan::unconstrain_pars(fit, stan_pars(cs, x)), adjust_transform = TRUE)
  }
  loc <- if (cs$model == "sp") "lq" else if (cs$model != "bevholt") "la"
  vapply(seq_len(nrow(pts)), function(k) {
    x <- pts[k, ]
    top <- lp_at(x)
    if (!is.null(loc)) {
      f <- function(l) vapply(l, function(v) {
        x[[loc]] <- v
        exp(lp_at(x) - top)
      }, 0)
      area <- stats::integrate(f, x[[loc]] - 5, x[[loc]] + 5, rel.tol = 1e-10,
                               subdivisions = 500L)$value
      top <- top + log(area)
    }
    top - log(x$sigma2)
  }, 0)
}

# The spread (max - min) over the points of each peer's log density minus the
# package's: zero, to rounding, when they agree up to a constant. With
# `adaptive`, also the adaptive entries' log target against Stan's, which
# checks their Jacobians and the closed-form collapse of the location (to the
# accuracy of the quadrature).
density_check <- function(cs, fit, adaptive = FALSE) {
  pts <- density_points(cs, fit)
  pkg <- pkg_log_post(cs, pts)
  d_stan <- stan_log_post(cs, fit, pts) - pkg
  d_jags <- jags_log_post(cs, pts) - pkg
  out <- c(points = nrow(pts), range_lp = diff(range(pkg)), stan = diff(range(d_stan)),
           jags = diff(range(d_jags)))
  if (adaptive) {
    d_adapt <- adaptive_log_target(cs, pts) - stan_log_target(cs, fit, pts)
    out <- c(out, adaptive = diff(range(d_adapt)))
  }
  out
}
