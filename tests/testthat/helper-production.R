# A production series whose default fit often neither converges nor mixes
# in its first round: 20 years of a one-way-trip catch and an index simulated with
# r = 3.3, K = 3621, q = 0.53 and sigma2 = 0.013 (a replicate of
# bench/sp-calibration.R). At r = 3.3 the logistic map is chaotic, so the
# index jumps from year to year and the posterior of (r, K) is a thin hooked
# ridge, which neither the random walk nor the independence proposal follows.
# The prior is the calibration's.
chaotic_series <- list(
  catch = seq(200, 1800, length.out = 20),
  index = c(0.478884, 0.446107, 0.54344, 0.529205, 0.606083, 0.150818, 0.409824, 0.633284,
            0.0802582, 0.196004, 0.45922, 0.69451, 0.379493, 0.479883, 0.235771, 0.458552,
            0.357908, 0.528181, 0.419634, 0.524803),
  prior = c(q_meanlog = 0, q_varlog = 4, r_meanlog = log(0.3), r_varlog = 1,
            K_meanlog = log(10000), K_varlog = 2, prec_shape = 2, prec_scale = 20)
)

# The default fit of chaotic_series under `seed` and the messages of the
# warnings it raised, fitted once per seed for the tests that read it.
chaotic_fit <- local({
  cached <- list()
  function(seed = 1L) {
    key <- as.character(seed)
    if (is.null(cached[[key]])) {
      set.seed(seed)
      warned <- character()
      fit <- withCallingHandlers(
        fit_sp(chaotic_series$catch, chaotic_series$index, prior = chaotic_series$prior),
        warning = function(w) {
          warned <<- c(warned, conditionMessage(w))
          invokeRestart("muffleWarning")
        })
      cached[[key]] <<- list(fit = fit, warned = warned)
    }
    cached[[key]]
  }
})

# Each column of `grad` (rows: the points of `theta`) against the central
# difference of `lp(theta)` with step h in that coordinate.
expect_gradient <- function(lp, theta, grad, tolerance, info, h = 1e-6) {
  for (k in seq_len(ncol(theta))) {
    e <- matrix(0, nrow(theta), ncol(theta))
    e[, k] <- h
    fd <- (lp(theta + e) - lp(theta - e)) / (2 * h)
    expect_equal(grad[, k], fd, tolerance = tolerance, info = paste(info, "coordinate", k))
  }
}
