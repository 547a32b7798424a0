# The segmented regression, f(S) = alpha min(S, beta).
sr_curve_r[["segreg"]] <- function(d, S) d[, "alpha"] * pmin(S, d[, "beta"])
