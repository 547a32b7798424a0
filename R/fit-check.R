# Lack-of-fit check of a production fit. A fit can converge to the wrong
# curve: with dep0 fixed at 1, an index that rises from the start can only be
# met by a flat fitted index, and the chains agree on that perfectly. The
# signature is in the residuals log I_t - log(q A_t), taken as their
# posterior medians in year order: a trend (the fit misses the index's
# direction), or long runs of one sign (it misses its shape). Two tests:
#
#   - the runs test of plot(fit, type = "residuals") (runs_test(), one-sided
#     against too few runs);
#   - the least-squares slope of the residuals on the year, b = Sxy / Sxx,
#     with the t statistic b / sqrt(s2 / Sxx), s2 = RSS / (N - 2), on N - 2
#     degrees of freedom (two-sided).
#
# Either p-value below `alpha` (0.01, so that a sound fit warns about once in
# fifty) fails the check.
lack_of_fit <- function(fit, alpha = 0.01, ndraws = 400L) {
  obs <- fit_observations(fit)
  ord <- order(obs$year)
  res <- resid_summary(fit, ndraws, standard = FALSE)$raw[ord]
  year <- obs$year[ord]
  runs <- runs_test(res)
  trend <- residual_trend(year, res)
  failed <- c(runs = isTRUE(runs$p.value < alpha), trend = isTRUE(trend$p.value < alpha))
  list(runs = runs, trend = trend, alpha = alpha, passed = !any(failed), failed = failed,
       advice = if (any(failed)) lack_of_fit_advice(fit, failed, trend))
}

# Least-squares slope of x on t and its two-sided t-test.
residual_trend <- function(t, x) {
  N <- length(x)
  if (N < 3L) return(list(slope = NA_real_, t = NA_real_, p.value = NA_real_))
  tc <- t - mean(t)
  sxx <- sum(tc^2)
  slope <- sum(tc * (x - mean(x))) / sxx
  rss <- sum((x - mean(x) - slope * tc)^2)
  se <- sqrt(rss / (N - 2) / sxx)
  tstat <- if (se > 0) slope / se else if (slope == 0) 0 else sign(slope) * Inf
  list(slope = slope, t = tstat, p.value = 2 * stats::pt(-abs(tstat), N - 2))
}

# The likely cause and what to try. A trend under a fixed dep0 is the
# classic case of a wrong starting depletion; otherwise the model may lack
# something the index shows.
lack_of_fit_advice <- function(fit, failed, trend) {
  what <- paste(c(if (failed[["trend"]]) {
    sprintf("the index residuals trend (%s per year)",
            format(signif(trend$slope, 2)))
  }, if (failed[["runs"]]) "the index residuals run in long stretches of one sign"),
  collapse = " and ")
  try <- if (!is.na(fit$dep0)) {
    sprintf(paste0("the fixed starting depletion dep0 = %s may be wrong (an index that rises ",
                   "early suggests a stock that started below K): estimate `dep0` with ",
                   "`dep0 = NULL`"), format(fit$dep0))
  } else {
    paste0("the model may miss something the index shows (process error, a change in ",
           "catchability, another production shape): try another `p`, or check the index")
  }
  paste0(what, "; ", try, ", and look at plot(fit, type = \"residuals\")")
}

# One line for print().
lack_of_fit_line <- function(check) {
  p <- function(v) if (is.na(v)) "NA" else format.pval(v, digits = 2)
  sprintf("runs test p = %s, residual trend p = %s: %s", p(check$runs$p.value),
          p(check$trend$p.value), if (check$passed) "no lack of fit" else "LACK OF FIT")
}
