# PROTECT discipline: with gctorture(TRUE) R collects garbage at every
# allocation, so an object the C++ code allocated and forgot to protect is
# freed and reused under it. A small call of every .Call entry must then give
# exactly what it gives without the torture.

gct_rec <- c(11.6, 7.1, 14.3, 19.1, 12.4, 19.7, 37.5, 18.4, 22.1, 26.9, 19.2, 21, 9.9, 26.8)
gct_ssb <- c(2.4, 3.2, 3.9, 5.7, 6, 7.4, 8.2, 10, 10.1, 10.4, 11.3, 12.8, 18, 24)
gct_catches <- c(60913, 72294, 78353, 91522, 78288, 110417, 114590, 76841, 41965, 50058, 64094)
gct_index <- c(10.4, 11.5, 11.6, 11.1, 11.6, 11.5, 12.0, 13.7, 13.7, 13.6, 12.2)
gct_sp_prior <- c(log(10), 4, log(0.5), 1, log(1e6), 1, 1, 1)
# Three chains of three draws: several matrices go into the list one by one.
gct_ctl <- list(3L, 1L, 2L, 3L)

gct_calls <- function() {
  sr <- function(prior, init, propvar, ...) {
    c(list(gct_rec, gct_ssb, prior, init), gct_ctl, list(propvar), list(...))
  }
  samplers <- list(
    bevholtBayes = sr(c(log(30), 1, 2, 2, 1, 1), c(30, 0.7, 0.2), c(30, 0.02), 1),
    qhstkBayes = sr(c(1, 1, 2, 2, log(10), 1, 1, 1), c(2, 10, 0.5, 0.2), c(4, 0.05)),
    rickerBayes = sr(c(1, 1, 0, 1, 1, 1), c(2, 0.01, 0.2), 0.001),
    segregBayes = sr(c(1, 1, log(10), 1, 1, 1), c(2, 10, 0.2), 4),
    spBayes = c(list(gct_catches, gct_index, c(10, 0.5, 1e6, 0.1), gct_sp_prior, 0.5, 2, 1),
                gct_ctl, list(c(0.01, 1e9)))
  )
  samplers <- c(samplers, stats::setNames(samplers, paste0(names(samplers), "Exact")))
  # The adaptive entries: a warm-up, a few kept draws, the returned state.
  st <- function(x) list(x = x, sigma2 = 0.2, chol = diag(0.3, length(x)), adapted = 0)
  ctl <- c(3, 4, 2)
  sp_adapt <- list(gct_catches / 1e5, gct_index, c(gct_sp_prior[1:4], log(10), 1, 1, 1, 2, 2), 2,
                   NA_real_, 0.5)
  adaptive <- list(
    bevholtAdapt = list(gct_rec, gct_ssb, c(log(30), 1, 2, 2, 1, 1), 1, st(c(30, 0.7)), ctl),
    rickerAdapt = list(gct_rec, gct_ssb, c(1, 1, 0, 1, 1, 1), st(0.05), ctl),
    segregAdapt = list(gct_rec, gct_ssb, c(1, 1, log(10), 1, 1, 1), st(8), ctl),
    qhstkAdapt = list(gct_rec, gct_ssb, c(1, 1, 2, 2, log(10), 1, 1, 1), st(c(8, 0.5)), ctl),
    spAdapt = c(sp_adapt, list(st(c(0.5, 10, 0.8)), ctl)),
    spAdaptLp = c(sp_adapt, list(matrix(c(-0.7, 2.3, 1), 1), 0.2))
  )
  # The curves with a linear part: AR(1) residuals and one covariate.
  extra <- list(ar1 = TRUE, rho_prior = c(1, 1), x = matrix(sin(seq_along(gct_ssb)), ncol = 1),
                coef_prior = c(0, 1), spr0 = 1)
  adaptive <- c(adaptive, list(
    bevholtAbAdapt = list(gct_rec, gct_ssb, c(log(30), 1, log(5), 1, 1, 1), extra,
                          st(c(5, 0.1)), ctl),
    bevholtArxAdapt = list(gct_rec, gct_ssb, c(log(30), 1, 2, 2, 1, 1), extra,
                           st(c(30, 0.7, 0.1)), ctl),
    qhstkArxAdaptLp = list(gct_rec, gct_ssb, c(1, 1, 2, 2, log(10), 1, 1, 1), extra,
                           matrix(c(2, 0, 0.1), 1), 0.2),
    bevholtAbBayesExact_stats = c(sr(c(log(30), 1, log(5), 1, 1, 1), c(30, 5, 0.2), 1),
                                  list(FALSE))
  ))
  # The NUTS entries: a warm-up, a few kept draws, the returned state.
  nst <- function(x) {
    d <- length(x)
    list(x = x, step = 0.3, metric = diag(d), adapt = rep(0, 8), est_mean = rep(0, d),
         est_m2 = matrix(0, d, d))
  }
  nctl <- c(3, 4, 2, 4, 0.8, 1)
  adaptive$spNuts <- c(sp_adapt, list(nst(c(-0.7, 2.3, 1, -1.5)), nctl))
  adaptive$spNutsLp <- c(sp_adapt, list(matrix(c(-0.7, 2.3, 1, -1.5), 1)))
  adaptive$nutsNormal <- list(c(1, -2), diag(2), nst(c(0, 0)), nctl)
  others <- list(
    mest = list(c(5, 1, 1001, 50), 0.2),
    rmest = list(c(0.2, 0.5), c(3, 1), c(2, 1), c(1.5, 1), 0.5),
    r_bh_ab = list(c(30, 40), 0.7, 1),
    r_funcrk = list(1e-5, 0.5, 1e6, 2, 1, 0.1, gct_sp_prior, gct_catches, 0.5, gct_index),
    r_pdyn = list(0.5, 1e6, 2, 1, gct_catches),
    spBiomass = list(c(0.5, 0.4), c(1e6, 8e5), c(1, 0.7), gct_catches, 2, 1e-3),
    spShapeOfBmsyk = list(c(0.4, 0.5, 0.9)),
    r_qhfunc = list(gct_rec, gct_ssb, c(1, 1, 2, 2, log(10), 1), c(8, 10), 2, 0.5, 0.2),
    r_uform = list(c(0.5, 2), 0, 1)
  )
  c(samplers, adaptive, others)
}

# The value, console lines and generator state after one seeded call.
gct_run <- function(entry, args, torture) {
  set.seed(42)
  lines <- utils::capture.output({
    if (torture) gctorture(TRUE)
    value <- do.call(.Call, c(entry, args, PACKAGE = "Quelbrin"))
    gctorture(FALSE)
  })
  list(value = value, lines = lines, seed = .Random.seed)
}

test_that("every entry gives the same result under gctorture", {
  on.exit(gctorture(FALSE), add = TRUE)
  calls <- gct_calls()
  for (entry in names(calls)) {
    plain <- gct_run(entry, calls[[entry]], FALSE)
    tortured <- gct_run(entry, calls[[entry]], TRUE)
    expect_identical(tortured, plain, info = entry)
  }
})
