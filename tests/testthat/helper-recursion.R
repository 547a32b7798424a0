# The production model's recursion written out in R, as an independent check
# of the compiled projection: relative biomass from b0, the catch of year t
# taken between years t and t + 1, values at or below zero floored at 0.01.
production_path <- function(r, K, p, b0, catch) {
  n <- length(catch)
  B <- numeric(n)
  B[1] <- b0
  for (t in seq_len(n - 1L)) {
    x <- B[t] + r * B[t] * (1 - B[t]^(p - 1)) - catch[t] / K
    B[t + 1L] <- if (x > 0) x else 0.01
  }
  B
}

# The biomass of every year and draw of a production fit, as every output
# reads it (pooled draws, or one matrix per chain with by_chain = TRUE).
fit_biomass <- function(fit, ...) get("sp_biomass", asNamespace("Quelbrin"))(fit, ...)
