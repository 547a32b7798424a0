# The benchmark of the five samplers, printed as one table. From the
# repository root, with Quelbrin installed (bench/setup.sh installs JAGS,
# rjags, bench and coda from Debian):
#
#   Rscript bench/run.R [LIBDIR]
#
# LIBDIR, or QUELBRIN_LIB, names a library that holds the installed package.
# For each sampler it reports:
#   ns/it      nanoseconds per iteration at n = 14, 100 and 1000 observations
#              (22, 100 and 1000 years for the production model), one chain,
#              the fastest of 5 runs (the machine is shared, so the minimum is
#              the steadiest figure); at n = 100 timed in turn with the floor;
#   R x        how many times faster per iteration than the plain-R version of
#              the same algorithm (bench/plain-r.R) at n = 14 (22 years);
#   JAGS x     effective samples per second (coda::effectiveSize, the smallest
#              over the sampled quantities) against JAGS on the same posterior
#              (bench/jags/), both with the same burn-in included in the time;
#              the package's proposal variances come from a pilot run whose
#              time is counted too;
#   floor x    ns/it at n = 100 over the floor (bench/floor.cpp): the generator
#              calls of one iteration plus the logarithms and powers whose
#              inputs change from one iteration to the next;
#   mem/res    memory allocated per call (bench::mark) over the size of the
#              result matrices, niter = 20000 at n = 100.
# The whole run takes a few minutes.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressMessages({
  invisible(loadNamespace("Quelbrin"))
  library(bench)
  library(coda)
  library(rjags)
})
here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(here, "common.R"))
source(file.path(here, "plain-r.R"))

# The floor loop, compiled as the package is (no fused multiply-adds).
floor_so <- local({
  dir <- tempfile("quelbrin-floor")
  dir.create(dir)
  file.copy(file.path(here, "floor.cpp"), dir)
  old <- setwd(dir)
  on.exit(setwd(old))
  Sys.setenv(PKG_CXXFLAGS = "-ffp-contract=off")
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", "floor.so", "floor.cpp"),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists("floor.so")) stop("could not build the floor loop:\n", paste(out, collapse = "\n"))
  file.path(dir, "floor.so")
})
dyn.load(floor_so)

with_lines <- function(expr) {
  lines <- utils::capture.output(value <- expr)
  list(value = value, lines = lines)
}
rate_of <- function(lines) as.numeric(sub(".*= *", "", lines[grepl("=", lines)][1]))

# ---- data ------------------------------------------------------------------
# Effective samples: the tiger-prawn series (14 years) and Schaefer's
# yellowfin-tuna catches and CPUE (22 years).
tigers <- list(
  ssb = c(2.4, 3.2, 3.9, 5.7, 6, 7.4, 8.2, 10, 10.1, 10.4, 11.3, 12.8, 18, 24),
  rec = c(11.6, 7.1, 14.3, 19.1, 12.4, 19.7, 37.5, 18.4, 22.1, 26.9, 19.2, 21, 9.9, 26.8))
schaefer <- list(
  catches = c(60913, 72294, 78353, 91522, 78288, 110417, 114590, 76841, 41965, 50058, 64094,
              89194, 129701, 160134, 200340, 192458, 224810, 183685, 192234, 138918, 138623,
              140581),
  index = c(10.36, 11.48, 11.57, 11.12, 11.61, 11.51, 11.98, 13.74, 13.68, 13.62, 12.18, 11.52,
            10.81, 8.27, 8.85, 9.29, 8.53, 7.88, 7.25, 9.07, 7.54, 7.76))

# ---- the samplers ----------------------------------------------------------
# Each: the plain-R call, the settings for timing and
# for the posterior compared with JAGS, and what one iteration must compute
# at the state x (the floor): Gibbs normals, proposal normals, logarithms
# (with exponentials) and powers, at the acceptance rate acc.
samplers <- list(
  bevholtBayes = list(
    timing = timing_sets$bevholtBayes,
    post = list(prior = c(log(30), 1, 2, 2, 0.5, 10), init = c(30, 0.7, 0.2), propvar = c(30, 0.02)),
    ncol = 5, plain = plain_bevholt, jags = "bevholt.jags",
    cols = c(S0 = 1, h = 2, sigma2 = 5), jags_init = function(s) list(S0 = s$init[1], hb = (s$init[2] - 0.2) / 0.8, tau = 1 / s$init[3]),
    floor = function(d, x, acc) c(gibbs = 0, dim = 2, nlog = length(d$ssb) + 7, npow = 2)),
  qhstkBayes = list(
    timing = timing_sets$qhstkBayes,
    post = list(prior = c(log(3), 1, 2, 2, log(8), 1, 0.5, 10), init = c(3, 8, 0.5, 0.2), propvar = c(4, 0.05)),
    ncol = 4, plain = plain_qhstk, jags = "qhstk.jags",
    cols = c(alpha = 1, h = 2, beta = 3, sigma2 = 4), jags_init = function(s) list(la = log(s$init[1]), beta = s$init[2], h = s$init[3], tau = 1 / s$init[4]),
    floor = function(d, x, acc) {
      L <- (1 - x[2]) * x[3]
      U <- (1 + x[2]) * x[3]
      arc <- sum(d$ssb > L & d$ssb < U)
      c(gibbs = 1, dim = 2, nlog = sum(d$ssb <= L) + 2 * arc + round(acc * (arc + 1)) + 11, npow = 0)
    }),
  rickerBayes = list(
    timing = timing_sets$rickerBayes,
    post = list(prior = c(1, 1, 0, 1, 0.5, 10), init = c(3, 0.01, 0.2), propvar = 0.0004),
    ncol = 3, plain = plain_ricker, jags = "ricker.jags",
    cols = c(alpha = 1, beta = 2, sigma2 = 3), jags_init = function(s) list(a = log(s$init[1]), beta = s$init[2] + 0.01, tau = 1 / s$init[3]),
    floor = function(d, x, acc) c(gibbs = 1, dim = 1, nlog = 4, npow = 0)),
  segregBayes = list(
    timing = timing_sets$segregBayes,
    post = list(prior = c(log(3), 1, log(8), 1, 0.5, 10), init = c(3, 8, 0.2), propvar = 4),
    ncol = 3, plain = plain_segreg, jags = "segreg.jags",
    cols = c(alpha = 1, beta = 2, sigma2 = 3), jags_init = function(s) list(la = log(s$init[1]), beta = s$init[2], tau = 1 / s$init[3]),
    floor = function(d, x, acc) c(gibbs = 1, dim = 1, nlog = sum(d$ssb < x[2]) + 6 + round(acc), npow = 0))
)

sp_set_timing <- timing_sets$spBayes
sp_set_post <- list(prior = c(log(10), 4, log(0.5), 0.5, log(3e6), 0.5, 1, 1),
                    init = c(10, 0.5, 3e6, 0.05), propvar = c(0.005, 1e10), cfrac = 0.5,
                    pexp = 2, dep0 = 1)

make_args <- entry_args
run_plain <- function(nm, d, set, niter) {
  if (nm == "spBayes")
    return(plain_surplus(d$catches, d$index, set$init, set$prior, set$cfrac, set$pexp, set$dep0,
                         niter, 0L, 1L, set$propvar))
  f <- samplers[[nm]]$plain
  a <- list(d$rec, d$ssb, set$prior, set$init, niter, 0L, 1L, set$propvar)
  if (nm == "bevholtBayes") a <- c(a, 1)
  do.call(f, a)
}

ns_per_it <- function(nm, d, set, iters) {
  a <- make_args(nm, d, set, iters)
  quiet(run_pkg(a))
  fastest(function() quiet(run_pkg(a))) / iters * 1e9
}

all_names <- c(names(samplers), "spBayes")
sizes <- function(nm) if (nm == "spBayes") c(22, 100, 1000) else c(14, 100, 1000)
iters_for <- c(100000, 20000, 2000)
rows <- list()
for (nm in all_names) {
  is_sp <- nm == "spBayes"
  tset <- if (is_sp) sp_set_timing else samplers[[nm]]$timing
  data_of <- function(n) if (is_sp) sim_sp(n) else sim_sr(n)
  ns <- mapply(function(n, it) ns_per_it(nm, data_of(n), tset, it), sizes(nm), iters_for)

  # plain R at the smallest size
  d0 <- data_of(sizes(nm)[1])
  plain_iters <- if (is_sp) 1000 else 2000
  set.seed(1)
  plain_ns <- fastest(function() run_plain(nm, d0, tset, plain_iters), reps = 3) / plain_iters * 1e9

  # floor at n = 100, from the state and the acceptance rate of a timing run
  d100 <- data_of(100)
  r100 <- with_lines(run_pkg(make_args(nm, d100, tset, 20000)))
  acc <- rate_of(r100$lines)
  x <- apply(r100$value[[1]], 2, stats::median)
  if (is_sp) {
    m <- length(d100$index)
    fl <- c(gibbs = 1, dim = 2, nlog = 2 * m + round(acc * m) + 9,
            npow = if (tset$pexp %in% c(1, 2)) 0 else length(d100$catches) - 1)
    shape <- m * 0.5 + tset$prior[7]
  } else {
    fl <- samplers[[nm]]$floor(d100, x, acc)
    shape <- 100 * 0.5 + tset$prior[length(tset$prior) - 1]
  }
  # sampler and floor timed in turn, so that both see the same load
  fiters <- 20000L
  a100 <- make_args(nm, d100, tset, fiters)
  fx <- d100[[if (is_sp) "catches" else "ssb"]]
  t_pkg <- t_floor <- numeric(9)
  for (k in 1:9) {
    t_pkg[k] <- system.time(quiet(run_pkg(a100)))[["elapsed"]]
    t_floor[k] <- system.time(.Call("floor_loop", fiters, as.integer(fl[["gibbs"]]),
                                    as.integer(fl[["dim"]]), shape, as.integer(fl[["nlog"]]),
                                    as.integer(fl[["npow"]]), fx))[["elapsed"]]
  }
  floor_ns <- min(t_floor) / fiters * 1e9
  ns[2] <- min(ns[2], min(t_pkg) / fiters * 1e9)

  # memory per call against the result matrices
  a_mem <- make_args(nm, d100, tset, 20000)
  mem <- quiet(bench::mark(run_pkg(a_mem), iterations = 1, check = FALSE, memory = TRUE))$mem_alloc
  ncol <- if (is_sp) length(d100$catches) + 4 else samplers[[nm]]$ncol
  res_bytes <- 20000 * ncol * 8

  # effective samples per second against JAGS, same posterior and burn-in;
  # both are timed over three seeds and the median of each is kept, since one
  # short timing on a shared machine varies by a factor of about 1.5
  ess_rates <- function(seed) {
    pset <- if (is_sp) sp_set_post else samplers[[nm]]$post
    dp <- if (is_sp) schaefer else tigers
    burn <- 2000L
    pk_iter <- 100000L
    set.seed(seed)
    cols <- if (is_sp) c(q = 1, r = 2, K = 3, sigma2 = 4) else samplers[[nm]]$cols
    # the proposal variances from a pilot run, 2.38^2 / dim times the
    # posterior variance of each component; the pilot counts in the time
    mcols <- switch(nm, bevholtBayes = c(1, 2), qhstkBayes = c(3, 2), rickerBayes = 2,
                    segregBayes = 2, spBayes = c(2, 3))
    pk_time <- system.time({
      pilot <- quiet(run_pkg(make_args(nm, dp, pset, 5000L, burn)))[[1]]
      pset$propvar <- 2.38^2 / length(mcols) * apply(pilot[, mcols, drop = FALSE], 2, stats::var)
      pk <- quiet(run_pkg(make_args(nm, dp, pset, pk_iter, burn)))
    })[["elapsed"]]
    pk_ess <- min(coda::effectiveSize(coda::mcmc(pk[[1]][, cols, drop = FALSE])))
    if (is_sp) {
      jdata <- list(catches = dp$catches, logindex = log(dp$index), n = length(dp$catches),
                    m = length(dp$index), prior = pset$prior, cfrac = pset$cfrac, pexp = pset$pexp,
                    dep0 = pset$dep0)
      jinit <- list(lq = log(pset$init[1]), r = pset$init[2], K = pset$init[3], tau = 1 / pset$init[4])
      jfile <- "surplus.jags"
    } else {
      jdata <- list(logrec = log(dp$rec), ssb = dp$ssb, n = length(dp$rec), prior = pset$prior)
      if (nm == "bevholtBayes") jdata$spr0 <- 1
      jinit <- samplers[[nm]]$jags_init(pset)
      jfile <- samplers[[nm]]$jags
    }
    jinit$.RNG.name <- "base::Mersenne-Twister"
    jinit$.RNG.seed <- seed
    jm <- quiet(rjags::jags.model(file.path(here, "jags", jfile), data = jdata, inits = jinit,
                                  n.chains = 1, n.adapt = 0, quiet = TRUE))
    j_iter <- 5000L
    j_time <- system.time({
      quiet(stats::update(jm, burn, progress.bar = "none"))
      js <- rjags::coda.samples(jm, names(cols), j_iter, progress.bar = "none")
    })[["elapsed"]]
    j_ess <- min(coda::effectiveSize(js[[1]][, names(cols), drop = FALSE]))
    c(pkg = pk_ess / pk_time, jags = j_ess / j_time)
  }
  rates <- vapply(c(42L, 43L, 44L), ess_rates, numeric(2))
  pk_esss <- stats::median(rates["pkg", ])
  j_esss <- stats::median(rates["jags", ])

  rows[[nm]] <- data.frame(
    sampler = nm, ns_small = round(ns[1]), ns_100 = round(ns[2]), ns_1000 = round(ns[3]),
    plainR_ns = round(plain_ns), x_plainR = round(plain_ns / ns[1], 1),
    ESS_s = signif(pk_esss, 3), ESS_s_JAGS = signif(j_esss, 3), x_JAGS = round(pk_esss / j_esss, 1),
    floor_ns = round(floor_ns), x_floor = round(ns[2] / floor_ns, 2),
    mem_kB = round(as.numeric(mem) / 1024), result_kB = round(res_bytes / 1024),
    mem_res = round(as.numeric(mem) / res_bytes, 3))
}
tab <- do.call(rbind, rows)
cat("\nQuelbrin samplers: ns/it at n = 14 (22 years for spBayes), 100, 1000\n\n")
print(tab, row.names = FALSE)
cat("\nTargets: x_plainR >= 50, x_JAGS >= 10, x_floor <= 1.5, mem_res <= 1.10\n")
met <- with(tab, data.frame(sampler = sampler, plainR = x_plainR >= 50, JAGS = x_JAGS >= 10,
                            floor = x_floor <= 1.5, memory = mem_res <= 1.10))
print(met, row.names = FALSE)
