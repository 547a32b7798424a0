# The quadratic hockey stick: alpha S below beta (1 - h), the plateau
# alpha beta above beta (1 + h), and the parabola joining them smoothly.
sr_curve_r[["qhstk"]] <- function(d, S) {
  lo <- d[, "beta"] * (1 - d[, "h"])
  hi <- d[, "beta"] * (1 + d[, "h"])
  d[, "alpha"] * ifelse(S <= lo, S, ifelse(S >= hi, d[, "beta"],
                                           S - (S - lo)^2 / (4 * d[, "beta"] * d[, "h"])))
}

# Valid calls of the curve's plain functions, by their R paths, for the
# broken-input checks of test-fuzz.R (see sr_plain_calls).
sr_plain_calls[["qhstk"]] <- function(rc, arg, fuzz_rec, fuzz_ssb) list(
  r_qhf0 = list(S = rc(fuzz_ssb), beta = rc(8), h = rc(0.5)),
  r_qhsr = list(S = rc(fuzz_ssb), beta = rc(8), alpha = rc(3), h = rc(0.5)),
  r_qhfunc = list(rec = rc(fuzz_rec), ssb = arg(fuzz_ssb),
                  prior = arg(c(log(3), 1, 2, 2, log(8), 1)), beta = rc(8), alpha = rc(3),
                  h = rc(0.5), sigma2 = rc(0.2))
)
