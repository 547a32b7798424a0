# The Ricker curve, f(S) = alpha S exp(-beta S).
sr_curve_r[["ricker"]] <- function(d, S) d[, "alpha"] * S * exp(-d[, "beta"] * S)

# Valid calls of the curve's plain functions, by their R paths, for the
# broken-input checks of test-fuzz.R (see sr_plain_calls).
sr_plain_calls[["ricker"]] <- function(rc, arg, fuzz_rec, fuzz_ssb) list(
  r_risr = list(S = rc(c(0, fuzz_ssb)), alpha = rc(3), beta = rc(0.01)),
  r_rifunc = list(rec = rc(fuzz_rec), ssb = arg(fuzz_ssb), a = rc(1), beta = rc(0.01),
                  sigma2 = rc(0.2), prior = arg(c(1, 1, 0, 1)))
)
