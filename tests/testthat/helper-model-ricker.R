# The Ricker curve, f(S) = alpha S exp(-beta S).
sr_curve_r[["ricker"]] <- function(d, S) d[, "alpha"] * S * exp(-d[, "beta"] * S)
