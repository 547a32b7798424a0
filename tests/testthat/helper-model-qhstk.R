# The quadratic hockey stick: alpha S below beta (1 - h), the plateau
# alpha beta above beta (1 + h), and the parabola joining them smoothly.
sr_curve_r[["qhstk"]] <- function(d, S) {
  lo <- d[, "beta"] * (1 - d[, "h"])
  hi <- d[, "beta"] * (1 + d[, "h"])
  d[, "alpha"] * ifelse(S <= lo, S, ifelse(S >= hi, d[, "beta"],
                                           S - (S - lo)^2 / (4 * d[, "beta"] * d[, "h"])))
}
