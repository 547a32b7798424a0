# The Beverton-Holt curve, f(S) = a S / (b + S), in both its forms (the
# steepness form's draws hold a and b as derived columns).
sr_curve_r[["bevholt"]] <- function(d, S) d[, "a"] * S / (d[, "b"] + S)

# Valid calls of the curve's plain functions, by their R paths, for the
# broken-input checks of test-fuzz.R (see sr_plain_calls).
sr_plain_calls[["bevholt"]] <- function(rc, arg, fuzz_rec, fuzz_ssb) list(
  r_bhfunc = list(rec = rc(fuzz_rec), ssb = arg(fuzz_ssb), S0 = rc(30), h = rc(0.7), a = rc(40),
                  b = rc(5), sigma2 = rc(0.2), spr0 = arg(1), prior = arg(c(log(30), 1, 2, 2))),
  r_bh_ab = list(S0 = rc(30), h = rc(c(0.7, 0.5)), spr0 = rc(1)),
  r_bhsr = list(S = rc(c(0, fuzz_ssb)), a = rc(40), b = rc(5))
)
