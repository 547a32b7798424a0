# The Beverton-Holt curve, f(S) = a S / (b + S), in both its forms (the
# steepness form's draws hold a and b as derived columns).
sr_curve_r[["bevholt"]] <- function(d, S) d[, "a"] * S / (d[, "b"] + S)
