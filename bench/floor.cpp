// The floor of one sampler iteration: only the generator calls that an
// iteration makes, plus the logarithms (and exponentials) and powers whose
// inputs change from one iteration to the next. Nothing else is computed; no
// sampler can be cheaper than this loop without changing its draws.
//
// floor_loop(iters, ngibbs, dim, shape, nlog, npow, x):
//   per iteration: ngibbs normal deviates (the model's own Gibbs draws), dim
//   proposal normals (one attempt), one uniform, nlog logarithms and npow
//   powers of the data values x scaled by a factor that changes with every
//   iteration, and one gamma deviate of the given shape.
// Returns the sum of everything it computed, so that none of it is dropped.
//
// Built by bench/run.R with R CMD SHLIB into a temporary directory, with the
// package's own -ffp-contract=off.

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <cmath>

extern "C" SEXP floor_loop(SEXP iters_, SEXP ngibbs_, SEXP dim_, SEXP shape_, SEXP nlog_,
                           SEXP npow_, SEXP x_) {
  int iters = Rf_asInteger(iters_), ngibbs = Rf_asInteger(ngibbs_), dim = Rf_asInteger(dim_);
  double shape = Rf_asReal(shape_);
  int nlog = Rf_asInteger(nlog_), npow = Rf_asInteger(npow_);
  const double* x = REAL(x_);
  int nx = LENGTH(x_);
  GetRNGstate();
  double acc = 0.0, sigma2 = 1.0;
  for (int j = 0; j < iters; ++j) {
    double g = 0.0;
    for (int k = 0; k < ngibbs; ++k) g += Rf_rnorm(0.0, sigma2);
    for (int k = 0; k < dim; ++k) acc += Rf_rnorm(0.0, 0.1);
    double u = Rf_runif(0.0, 1.0);
    double v = 1.0 + 1e-9 * (u + g);  // a factor that changes every iteration
    for (int i = 0; i < nlog;)
      for (int t = 0; t < nx && i < nlog; ++t, ++i) acc += std::log(x[t] * v);
    for (int i = 0; i < npow;)
      for (int t = 0; t < nx && i < npow; ++t, ++i) acc += std::pow(x[t] * v, 0.7);
    sigma2 = 1.0 / Rf_rgamma(shape, 0.1);
    acc += sigma2;
  }
  PutRNGstate();
  return Rf_ScalarReal(acc);
}
