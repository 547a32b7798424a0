# The stock-recruitment curves written out in R from their formulas, as an
# independent check of the compiled curves: sr_curve_r[[model]](d, S) is
# f(S) for every draw (rows of d, a matrix with the model's named columns)
# at one stock value S. Each curve's formula lives beside its other test
# helpers, in helper-model-<name>.R, which adds it here (the helpers are
# read in the order of their names, this file first); test-model.R names a
# declared curve that has none.
sr_curve_r <- list()

# Valid calls of each curve's plain numerical functions (the R paths r_*)
# for the broken-input checks of test-fuzz.R: sr_plain_calls[[model]] is a
# function(rc, arg, fuzz_rec, fuzz_ssb) giving a list named by path of each
# path's named arguments, built with test-fuzz.R's constructors of
# arguments and its series. It too lives in helper-model-<name>.R; a
# registered path without its row fails test-fuzz.R's check that the table
# covers every routine.
sr_plain_calls <- list()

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
