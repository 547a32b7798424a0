# The four stock-recruitment curves written out in R from their formulas, as
# an independent check of the compiled curves: f(S) for every draw (rows of
# d, a matrix with the model's named columns) at one stock value S.
sr_curve_r <- list(
  bevholt = function(d, S) d[, "a"] * S / (d[, "b"] + S),
  ricker = function(d, S) d[, "alpha"] * S * exp(-d[, "beta"] * S),
  segreg = function(d, S) d[, "alpha"] * pmin(S, d[, "beta"]),
  qhstk = function(d, S) {
    lo <- d[, "beta"] * (1 - d[, "h"])
    hi <- d[, "beta"] * (1 + d[, "h"])
    d[, "alpha"] * ifelse(S <= lo, S, ifelse(S >= hi, d[, "beta"],
                                             S - (S - lo)^2 / (4 * d[, "beta"] * d[, "h"])))
  }
)

# The simulated series a model's declaration names as its example data.
example_data <- function(model) {
  get(Quelbrin:::model_def(model)$example_data, envir = asNamespace("Quelbrin"))
}

# A short fit of each model on its simulated series.
short_sr_fit <- function(model, seed = 1, niter = 200) {
  set.seed(seed)
  data <- example_data(model)
  fit_sr(data$rec, data$ssb, model = model, spr0 = sr_spr0(model),
         niter = niter, burnin = 100, nchains = 2)
}
