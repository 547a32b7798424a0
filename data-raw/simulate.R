# Simulates the example series bundled in data/ from known parameters.
#
# Run from the package root: Rscript data-raw/simulate.R
#
# The curves are written out here on purpose instead of calling the package:
# the data then test the fitting code against an independent statement of
# each model. Every series has log-normal errors, log R = log f(S) + e with
# e ~ N(0, sigma2), and the true parameters are kept in attr(x, "truth").

simulate_sr <- function(seed, n, stock_range, curve, sigma2, truth) {
  set.seed(seed)
  ssb <- signif(exp(stats::runif(n, log(stock_range[1]), log(stock_range[2]))), 4)
  rec <- signif(curve(ssb) * exp(stats::rnorm(n, 0, sqrt(sigma2))), 4)
  out <- data.frame(year = 1990 + seq_len(n), ssb = ssb, rec = rec)
  attr(out, "truth") <- c(truth, sigma2 = sigma2)
  out
}

# Beverton-Holt in its steepness form: R = a S / (b + S) with
# a = (S0/spr0) 4h/(5h - 1) and b = S0 (1 - h)/(5h - 1). Stock in tonnes,
# recruitment in thousands of fish.
bh <- c(S0 = 50000, h = 0.7, spr0 = 0.02)
bh_a <- bh[["S0"]] / bh[["spr0"]] * 4 * bh[["h"]] / (5 * bh[["h"]] - 1)
bh_b <- bh[["S0"]] * (1 - bh[["h"]]) / (5 * bh[["h"]] - 1)
sim_bevholt <- simulate_sr(101, 30, c(0.05, 0.9) * bh[["S0"]],
                           function(S) bh_a * S / (bh_b + S), 0.09, bh)

# Ricker, R = alpha S exp(-beta S), with beta of the size a herring stock
# measured in tonnes gives.
ri <- c(alpha = 5, beta = 2e-6)
sim_ricker <- simulate_sr(202, 30, c(5e4, 1e6),
                          function(S) ri[["alpha"]] * S * exp(-ri[["beta"]] * S), 0.09, ri)

# Segmented regression, R = alpha min(S, beta).
sg <- c(alpha = 3, beta = 2000)
sim_segreg <- simulate_sr(303, 30, c(300, 6000),
                          function(S) sg[["alpha"]] * pmin(S, sg[["beta"]]), 0.04, sg)

# Quadratic hockey stick: R = alpha g(S) with g(S) = S up to beta (1 - h),
# beta above beta (1 + h), and S - (S - beta (1 - h))^2 / (4 beta h) between.
qh <- c(alpha = 3, beta = 2000, h = 0.5)
qh_g <- function(S) {
  lo <- qh[["beta"]] * (1 - qh[["h"]])
  hi <- qh[["beta"]] * (1 + qh[["h"]])
  ifelse(S <= lo, S, ifelse(S >= hi, qh[["beta"]],
                            S - (S - lo)^2 / (4 * qh[["beta"]] * qh[["h"]])))
}
sim_qhstk <- simulate_sr(404, 30, c(300, 6000), function(S) qh[["alpha"]] * qh_g(S), 0.04, qh)

# Schaefer surplus production on relative biomass B (biomass / K):
# B[t+1] = B[t] + r B[t] (1 - B[t]) - C[t] / K, starting unfished, with the
# index log I[t] = log q + log B[t] + e[t] (measured at the start of the year,
# cfrac = 0). Catches rise over 22 years to well above MSY = r K / 4 = 10000 t
# and are then cut to 4000 t, so that the stock is fished down to about 0.4 K
# and recovers: without the recovery, r and K are hardly told apart. The
# index starts in year 6.
sp <- c(r = 0.4, K = 1e5, q = 0.5, p = 2, dep0 = 1, cfrac = 0)
set.seed(503)
n_years <- 40
catch <- c(seq(500, 16000, length.out = 22), rep(4000, 18))
catch <- signif(catch * exp(stats::rnorm(n_years, 0, 0.05)), 4)
B <- numeric(n_years)
B[1] <- sp[["dep0"]]
for (t in 2:n_years) {
  B[t] <- B[t - 1] + sp[["r"]] * B[t - 1] * (1 - B[t - 1]) - catch[t - 1] / sp[["K"]]
}
stopifnot(all(B > 0.1))
index <- signif(sp[["q"]] * B * exp(stats::rnorm(n_years, 0, 0.15)), 4)
index[1:5] <- NA
sim_production <- data.frame(year = 1980 + seq_len(n_years), catch = catch, index = index)
attr(sim_production, "truth") <- c(sp, sigma2 = 0.0225)

dir.create("data", showWarnings = FALSE)
for (name in c("sim_bevholt", "sim_ricker", "sim_segreg", "sim_qhstk", "sim_production")) {
  save(list = name, file = file.path("data", paste0(name, ".rda")), compress = "bzip2")
}
