# The compiled convergence diagnostics against posterior's rhat(), ess_bulk()
# and ess_tail(), the reference implementation of Vehtari et al. (2021), on
# chains chosen to reach every branch: chains too short to split or to have
# an ESS, odd lengths (the middle draw left out of the split), ties, flat
# columns, heavy tails, values that crowd the sort's buckets, chains that
# mix slowly enough for the autocovariance to switch from direct sums to the
# FFT, stuck and shifted chains, and 1 to 8 chains.

compiled <- function(x, step = 1L, targets = numeric(0)) {
  .Call("diagnose", x, as.integer(step), targets, FALSE, PACKAGE = "Quelbrin")
}

reference <- function(x) {
  # posterior warns where it caps the ESS of antithetic chains; the figure
  # is what is compared.
  suppressWarnings(c(posterior::rhat(x), posterior::ess_bulk(x), posterior::ess_tail(x)))
}

ar_chains <- function(n, m, phi) {
  vapply(seq_len(m), function(i) as.numeric(stats::filter(stats::rnorm(n), phi, "recursive")),
         numeric(n))
}

diagnose_cases <- function() {
  set.seed(11)
  list(
    "4 draws, 3 chains" = matrix(rnorm(12), 4),
    "5 draws, 2 chains" = matrix(rnorm(10), 5),
    "7 draws, 1 chain" = matrix(rnorm(7), 7),
    "1000 draws, 4 chains" = matrix(rnorm(4000), 1000),
    "1001 draws, 3 chains" = matrix(rnorm(3003), 1001),
    "AR 0.9, 3 chains" = ar_chains(2000, 3, 0.9),
    "AR 0.99, 2 chains" = ar_chains(3000, 2, 0.99),
    "AR 0.999, 8 chains" = ar_chains(4001, 8, 0.999),
    "antithetic, 3 chains" = ar_chains(1000, 3, -0.7),
    "ties of five values" = matrix(as.double(sample(1:5, 600, TRUE)), 200),
    "ties by rounding" = matrix(round(rnorm(2997), 1), 999),
    "signed zeros among ties" = matrix(sample(c(-0, 0, -1, 1, 2.5), 1500, TRUE), 500),
    "rare event" = matrix(as.double(rbinom(900, 1, 0.05)), 300),
    "Cauchy, 8 chains" = matrix(rcauchy(16000), 2000),
    # The sort orders a column by bucket, then the values within a bucket: a
    # far outlier crowds the rest into few buckets, all of them into one
    # when they are a few ulps apart.
    "a far outlier" = matrix(c(rnorm(2999), 1e300), 1000),
    "draws a few ulps apart" = matrix(c(1 + sample(2999) * 2^-50, 1e300), 1000),
    "one chain" = matrix(rnorm(500), 500),
    "one chain stuck" = cbind(rnorm(300), rep(1, 300)),
    "one chain shifted" = cbind(rnorm(400), rnorm(400, 3)),
    "constant" = matrix(2, 100, 3)
  )
}

test_that("the compiled diagnostics equal posterior's to 1e-10", {
  skip_if_not_installed("posterior")
  for (case in names(cases <- diagnose_cases())) {
    x <- cases[[case]]
    want <- reference(x)
    got <- compiled(x)
    expect_identical(dim(got), c(1L, 3L), info = case)
    expect_identical(is.na(got[1, ]), is.na(want), info = case)
    expect_equal(got[1, ], want, tolerance = 1e-10, info = case)
    # The same chains as a list of one-column chain matrices.
    chains <- lapply(seq_len(ncol(x)), function(i) x[, i, drop = FALSE])
    expect_equal(compiled(chains), got, tolerance = 0, info = case)
  }
  # The slow chains must have reached the FFT and the constant case must be
  # all NA, or the table above does not cover what it claims.
  expect_lt(reference(cases[["AR 0.999, 8 chains"]])[2], 50)
  expect_true(all(is.na(reference(cases[["constant"]]))))
})

test_that("a table of several parameters and thinned draws judges each column as posterior", {
  skip_if_not_installed("posterior")
  set.seed(12)
  arr <- array(c(ar_chains(1500, 3, 0.5), rnorm(4500, 10, 1e-3), ar_chains(1500, 3, 0.95)),
               c(1500, 3, 3))
  chains <- lapply(1:3, function(i) arr[, i, ])
  got <- compiled(chains)
  expect_equal(compiled(arr), got, tolerance = 0)
  for (j in 1:3) expect_equal(got[j, ], reference(arr[, , j]), tolerance = 1e-10, info = j)
  thinned <- compiled(chains, step = 7L)
  rows <- seq(1, 1500, by = 7)
  for (j in 1:3) {
    expect_equal(thinned[j, ], reference(arr[rows, , j]), tolerance = 1e-10, info = j)
  }
  # A lazy table: a column whose bulk ESS misses gets nothing else, one
  # whose R-hat misses no tail ESS; the figures it keeps are the full ones.
  lazy <- compiled(chains, targets = c(1.01, 1000))
  expect_true(attr(lazy, "partial"))
  expect_equal(lazy[1, ], got[1, ])
  expect_equal(lazy[3, ], c(NA, got[3, 2], NA))
  expect_false(attr(compiled(chains, targets = c(10, 1)), "partial"))
})

test_that("the diagnostics entry refuses what it cannot judge", {
  ok <- matrix(rnorm(20), 10)
  cases <- list(
    list(list(), 1L, "at least one chain"),
    list(list(ok, ok[1:5, ]), 1L, "same dimensions"),
    list(1:10, 1L, "list of chain matrices"),
    list(ok, 0L, "`step`"),
    list(ok, 1.5, "`step`")
  )
  for (case in cases) {
    expect_error(.Call("diagnose", case[[1]], case[[2]], numeric(0), FALSE,
                       PACKAGE = "Quelbrin"),
                 case[[3]], fixed = TRUE)
  }
  expect_error(compiled(ok, targets = 1), "`targets`", fixed = TRUE)
  expect_error(compiled(ok, targets = NULL), "`targets`", fixed = TRUE)
  expect_error(.Call("diagnose", ok, 1L, numeric(0), NA, PACKAGE = "Quelbrin"), "`rescale`")
  # A value that is not finite leaves its column without diagnostics.
  bad <- ok
  bad[3, 1] <- Inf
  expect_true(all(is.na(compiled(bad))))
})

test_that("a default fit neither loads nor calls posterior", {
  skip_on_cran()
  skip_if_not_installed("callr")
  loaded <- callr::r(function() {
    library(Quelbrin)
    set.seed(1)
    fit <- fit_sr(rec, ssb, model = "ricker", data = sim_ricker)
    invisible(print(fit))
    invisible(summary(fit))
    c(converged = fit$convergence$converged, posterior = "posterior" %in% loadedNamespaces())
  }, libpath = .libPaths())
  expect_identical(loaded, c(converged = TRUE, posterior = FALSE))
})
