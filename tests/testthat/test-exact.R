# The exact samplers (bevholtBayesExact and the others). Every sampler draws
# a random-walk proposal again until it lies in the support; that truncates
# the proposal, whose mass Z(x) inside the support depends on the current
# state, so the classic decision min(1, pi(x')/pi(x)) makes the chain target
# pi(x) Z(x). The exact entries add log Z(x) - log Z(x') to the decision and
# target pi(x). These tests show the bias of the classic entries and its
# absence in the exact ones, and that both make the same generator calls.

# Under the sanitizer build everything runs about three times slower; the
# long runs are then halved (their tolerance follows from their own Monte
# Carlo error, so they stay valid).
light <- Sys.getenv("QUELBRIN_SANITIZER_RUN") == "true"

run_entry <- function(entry, args) {
  call_quiet(do.call(.Call, c(entry, args, PACKAGE = "Quelbrin")))$value
}

# With no data the posterior is the prior. Each case puts the prior of one
# Metropolis parameter near a support bound (h at 0.2 with a Beta(1, 2)
# kernel, h at 0 for the hockey stick, a uniform Ricker beta from 0, and
# lognormal breakpoint and r with median 0.3) and steps it with a proposal
# sd of 0.4 to 0.5, wide against the distance to that bound. The Beverton-
# Holt S0 and the production K have step variance 0, so their proposal never
# leaves the support and must contribute Z = 1. Thinned by 20, the 10000
# draws are close to independent (effective sizes 0.9 to 1.0 of the count
# over seeds 1 to 20); there the classic draws have KS distances of 0.034 to
# 0.089 from the prior (p below 1e-9) and the exact ones p-values spread
# over (0.01, 1).
prior_cases <- function(niter, thin) {
  e0 <- numeric(0)
  ctl <- list(niter = niter, burnin = 100L, thin = thin, nchains = 1L)
  sr <- function(prior) list(rec = e0, ssb = e0, prior = prior, spr0 = 1)
  list(
    list(entry = "bevholtBayes", column = 2, cdf = function(h) stats::pbeta((h - 0.2) / 0.8, 1, 2),
         args = chain_pinned("bevholt", sr(c(0, 0.25, 1, 2, 1, 1)), c(1, 0.6, 0.5), c(0, 0.16),
                             ctl)),
    list(entry = "qhstkBayes", column = 2, cdf = function(h) stats::pbeta(h, 1, 2),
         args = chain_pinned("qhstk", sr(c(0, 1, 1, 2, 0, 0.25, 1, 1)), c(0, 1, 0.5, 0.5),
                             c(0.25, 0.25), ctl)),
    list(entry = "rickerBayes", column = 2, cdf = stats::punif,
         args = chain_pinned("ricker", sr(c(0, 1, 0, 1, 1, 1)), c(0, 0.25, 0.5), 0.25, ctl)),
    list(entry = "segregBayes", column = 2, cdf = function(b) stats::plnorm(b, log(0.3), 0.5),
         args = chain_pinned("segreg", sr(c(0, 1, log(0.3), 0.25, 1, 1)), c(0, 0.5, 0.5), 0.25,
                             ctl)),
    list(entry = "spBayes", column = 2, cdf = function(r) stats::plnorm(r, log(0.3), 0.5),
         args = chain_pinned("sp", list(catch = rep(1, 5), index = e0,
                                        prior = c(0, 1, log(0.3), 0.25, log(10), 0.25, 1, 1),
                                        cfrac = 0, p = 2, dep0 = 1),
                             c(1, 0.3, 10, 0.5), c(0.25, 0), ctl))
  )
}

test_that("without data the exact entries sample the prior and the classic ones do not", {
  for (cs in prior_cases(10000L, 20L)) {
    ks <- list()
    for (entry in c(cs$entry, paste0(cs$entry, "Exact"))) {
      set.seed(11)
      x <- run_entry(entry, cs$args)[[1]][, cs$column]
      ks[[entry]] <- suppressWarnings(stats::ks.test(x, cs$cdf))
    }
    exact <- ks[[paste0(cs$entry, "Exact")]]
    classic <- ks[[cs$entry]]
    expect_gt(exact$p.value, 0.01, label = sprintf("%sExact: KS p", cs$entry))
    expect_lt(classic$p.value, 1e-6, label = sprintf("%s: KS p", cs$entry))
  }
})

test_that("exact and classic entries make the same generator calls", {
  # The exact decision changes the path, and from another state a proposal
  # may need another number of attempts to land in the support, so the two
  # streams can only be compared on a path with as many attempts in both.
  # Each seed below (found by a search over 1 to 300) gives runs of 40
  # iterations whose decisions differ at some iteration while their proposal
  # attempts add up alike: the exact entry must then leave the stream where
  # the classic one does, so it makes no generator call of its own.
  rec <- c(11.6, 7.1, 14.3, 19.1, 12.4, 19.7, 37.5, 18.4, 22.1, 26.9, 19.2, 21, 9.9, 26.8)
  ssb <- c(2.4, 3.2, 3.9, 5.7, 6, 7.4, 8.2, 10, 10.1, 10.4, 11.3, 12.8, 18, 24)
  catches <- c(60.9, 72.3, 78.4, 91.5, 78.3, 110.4, 114.6, 76.8, 42.0, 50.1, 64.1)
  index <- c(10.4, 11.5, 11.6, 11.1, 11.6, 11.5, 12.0, 13.7, 13.7, 13.6, 12.2)
  ctl <- list(niter = 40L, burnin = 0L, thin = 1L, nchains = 1L)
  sr <- function(prior) list(rec = rec, ssb = ssb, prior = prior, spr0 = 1)
  cases <- list(
    list("bevholtBayes", 15, chain_pinned("bevholt", sr(c(log(30), 1, 2, 2, 1, 1)),
                                          c(30, 0.7, 0.2), c(4, 0.01), ctl)),
    list("qhstkBayes", 2, chain_pinned("qhstk", sr(c(1, 1, 1, 1, log(10), 1, 1, 1)),
                                       c(2, 10, 0.5, 0.2), c(4, 0.04), ctl)),
    list("rickerBayes", 53, chain_pinned("ricker", sr(c(1, 1, 0, 1, 1, 1)), c(2, 0.01, 0.2),
                                         0.0004, ctl)),
    list("segregBayes", 23, chain_pinned("segreg", sr(c(1, 1, log(10), 1, 1, 1)), c(2, 10, 0.2),
                                         9, ctl)),
    list("spBayes", 20, chain_pinned("sp", list(catch = catches, index = index,
                                                prior = c(log(10), 4, log(0.5), 1, log(1000), 1,
                                                          1, 1),
                                                cfrac = 0.5, p = 2, dep0 = 1),
                                     c(10, 0.5, 1000, 0.1), c(0.01, 1e4), ctl))
  )
  for (cs in cases) {
    set.seed(cs[[2]])
    classic <- run_entry(cs[[1]], cs[[3]])
    after_classic <- .Random.seed
    set.seed(cs[[2]])
    exact <- run_entry(paste0(cs[[1]], "Exact"), cs[[3]])
    expect_false(identical(exact, classic), label = paste(cs[[1]], "draws, classic against exact"))
    expect_identical(.Random.seed, after_classic, label = paste0(cs[[1]], "Exact: .Random.seed"))
  }
})

# A long exact run on each real series against the grid posterior of the
# same model: mean, sd, 2.5 % and 97.5 % quantile of every parameter within
# 4 Monte Carlo standard errors. The grid is accurate to about 1e-5 of a
# posterior sd, far inside those errors. The classic entries fail this on
# the tiger prawns: h's 97.5 % quantile is 0.867 against the grid's 0.891,
# some 20 standard errors low.
test_that("long exact runs on the published series agree with the grid posterior", {
  for (cs in real_cases(read_shared)) {
    d <- cs$data()
    prior <- cs$prior(d)
    grid <- cs$grid(d, prior)
    niter <- if (light) cs$niter %/% 2L else cs$niter
    set.seed(2)
    chains <- run_entry(paste0(cs$entry, "Exact"), cs$args(d, prior, niter, 4L))
    for (par in names(cs$columns)) {
      mc <- mc_summary(lapply(chains, function(ch) ch[, cs$columns[[par]]]))
      z <- (mc$est - grid[[par]][names(mc$est)]) / mc$mcse
      for (stat in names(z)) {
        expect_lt(abs(z[[stat]]), 4, label = sprintf(
          "%s, %s %s: draws %.5g, grid %.5g, Monte Carlo se %.2g; |z|", cs$label, par, stat,
          mc$est[[stat]], grid[[par]][[stat]], mc$mcse[[stat]]))
      }
    }
  }
})
