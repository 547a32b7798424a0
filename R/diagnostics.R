# Convergence diagnostics on standardised draws.
#
# R-hat and the effective sample size do not change when a parameter is
# shifted or rescaled, but coda's arithmetic does: the effective sample size
# is 0 for any column whose standard deviation is below 1.5e-8 (coda tests
# the sd against 0 with all.equal's absolute tolerance), which a Ricker beta
# of a stock measured in individuals easily is, and R-hat takes fourth powers
# of the draws, which overflow for parameters of the order of 1e80. So the
# diagnostics are computed on every column centred on its pooled mean and
# divided by its pooled standard deviation; a column that never moves is left
# as it is.
standardised_chains <- function(chains) {
  pooled <- do.call(rbind, lapply(chains, as.matrix))
  centre <- colMeans(pooled)
  spread <- apply(pooled, 2L, stats::sd)
  keep <- !is.finite(spread) | spread == 0
  centre[keep] <- 0
  spread[keep] <- 1
  coda::as.mcmc.list(lapply(chains, function(ch) {
    x <- sweep(sweep(as.matrix(ch), 2L, centre, "-"), 2L, spread, "/")
    coda::mcmc(x, start = stats::start(ch), thin = coda::thin(ch))
  }))
}
