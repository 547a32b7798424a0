# The segmented regression, f(S) = alpha min(S, beta).
sr_curve_r[["segreg"]] <- function(d, S) d[, "alpha"] * pmin(S, d[, "beta"])

# Valid calls of the curve's plain functions, by their R paths, for the
# broken-input checks of test-fuzz.R (see sr_plain_calls).
sr_plain_calls[["segreg"]] <- function(rc, arg, fuzz_rec, fuzz_ssb) list(
  r_sgf0 = list(S = rc(fuzz_ssb), beta = rc(8)),
  r_sgsr = list(S = rc(fuzz_ssb), beta = rc(8), alpha = rc(3)),
  r_sgfunc = list(rec = rc(fuzz_rec), ssb = arg(fuzz_ssb), prior = arg(c(log(3), 1, log(8), 1)),
                  beta = rc(8), alpha = rc(3), sigma2 = rc(0.2))
)
