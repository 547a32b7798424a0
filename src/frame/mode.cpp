// The compiled mode search of the adaptive entries (mode.h).
//
// The steps and settings are those of normal_approx()'s calls in R:
//   optim(par0, target, "Nelder-Mead", fnscale = -1, maxit = 2000, reltol = 1e-10)
//   optim(nm$par, target, "BFGS", fnscale = -1, maxit = 200)   (nm on error)
//   the better of the two, then optimHess(mode, target)
// stats::optim() minimises target / fnscale, starts BFGS from its own
// defaults (abstol -Inf, reltol sqrt(.Machine$double.eps), REPORT 10) and
// takes gradients by central differences of step ndeps = 1e-3 in each
// coordinate; optimHess() differences those gradients again with the same
// step, with fnscale 1. Where R would stop with an error (a parameter that
// is not finite reaching the objective, a difference that is not finite),
// the search notes it and lets the optimiser finish; its result is then
// discarded as R's tryCatch() discards it.
//
// Nothing here owns memory: the work arrays are R_alloc'd, so a user
// interrupt can unwind from any evaluation of the target.

#include "mode.h"

#include <R.h>
#include <R_ext/Applic.h>
#include <Rinternals.h>

#include <cmath>

#include "args.h"

namespace quelbrin {

double ModeTarget::operator()(const double* par) const {
  if (++count >= stride) {
    count = 0;
    R_CheckUserInterrupt();
  }
  for (int k = 0; k < npar; ++k)
    if (std::isnan(par[k])) return -1e300;
  double log_sigma2 = par[npar - 1];
  double lp = log_density(par, std::exp(log_sigma2), model) + log_sigma2;
  return std::isfinite(lp) ? lp : -1e300;
}

namespace {

// What the optimisers' callbacks see: the target, the scale of the
// objective (stats::optim()'s fnscale), a work point for the differences,
// and whether R would have stopped with an error.
struct Search {
  const ModeTarget* target;
  double fnscale;
  double* x;
  bool failed;
};

constexpr double kStep = 1e-3;  // stats::optim()'s default ndeps

// optim()'s objective: the target over fnscale, after the check that every
// parameter is finite.
double objective(int n, double* p, void* ex) {
  Search* s = static_cast<Search*>(ex);
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(p[i])) {
      s->failed = true;
      return 1e300;
    }
  return (*s->target)(p) / s->fnscale;
}

// optim()'s numerical gradient: central differences of the target over
// fnscale, one coordinate at a time about p.
void gradient(int n, double* p, double* df, void* ex) {
  Search* s = static_cast<Search*>(ex);
  double* x = s->x;
  for (int i = 0; i < n; ++i) x[i] = p[i];
  for (int i = 0; i < n; ++i) {
    x[i] = p[i] + kStep;
    double val1 = (*s->target)(x) / s->fnscale;
    x[i] = p[i] - kStep;
    double val2 = (*s->target)(x) / s->fnscale;
    df[i] = (val1 - val2) / (2 * kStep);
    if (!std::isfinite(df[i])) s->failed = true;
    x[i] = p[i];
  }
}

}  // namespace

SEXP find_mode(const char* entry, const ModeTarget& target, SEXP par0) {
  const int n = target.npar;
  const double* start = finite_vector(entry, par0, "par", n);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP nms = Rf_allocVector(STRSXP, 3);
  Rf_setAttrib(out, R_NamesSymbol, nms);
  SET_STRING_ELT(nms, 0, Rf_mkChar("par"));
  SET_STRING_ELT(nms, 1, Rf_mkChar("value"));
  SET_STRING_ELT(nms, 2, Rf_mkChar("hessian"));
  SEXP value_out = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(out, 1, value_out);
  REAL(value_out)[0] = NA_REAL;

  double* nm_par = (double*) R_alloc(n, sizeof(double));
  double* bfgs_par = (double*) R_alloc(n, sizeof(double));
  double* from = (double*) R_alloc(n, sizeof(double));
  double* work = (double*) R_alloc(n, sizeof(double));
  double* df = (double*) R_alloc(n, sizeof(double));
  int* mask = (int*) R_alloc(n, sizeof(int));
  for (int i = 0; i < n; ++i) {
    from[i] = start[i];
    mask[i] = 1;
  }

  Search s{&target, -1.0, work, false};
  double nm_min = 0.0;
  int fail = 0, fncount = 0, grcount = 0;
  nmmin(n, from, nm_par, &nm_min, objective, &fail, R_NegInf, 1e-10, &s, 1.0, 0.5, 2.0, 0,
        &fncount, 2000);
  const bool found = !s.failed;
  const double nm_value = nm_min * s.fnscale;

  double* par = nm_par;
  double value = nm_value;
  if (found) {
    for (int i = 0; i < n; ++i) bfgs_par[i] = nm_par[i];
    double bfgs_min = 0.0;
    vmmin(n, bfgs_par, &bfgs_min, objective, gradient, 200, 0, mask, R_NegInf,
          1.490116119384765625e-08, 10, &s, &fncount, &grcount, &fail);
    double bfgs_value = bfgs_min * s.fnscale;
    if (!s.failed && bfgs_value >= nm_value) {
      par = bfgs_par;
      value = bfgs_value;
    }
  }
  if (!found) {
    UNPROTECT(1);
    return out;
  }
  SEXP par_out = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 0, par_out);
  for (int i = 0; i < n; ++i) REAL(par_out)[i] = par[i];
  REAL(value_out)[0] = value;

  bool ok = value > -1e300;
  for (int i = 0; ok && i < n; ++i) ok = std::isfinite(par[i]);
  if (ok) {
    // optimHess(): gradients (fnscale 1) a step either side of the mode in
    // each coordinate, differenced again.
    SEXP hess = Rf_allocMatrix(REALSXP, n, n);
    SET_VECTOR_ELT(out, 2, hess);
    double* h = REAL(hess);
    double* dpar = from;
    double* df1 = df;
    double* df2 = par == nm_par ? bfgs_par : nm_par;  // the array the mode is not in
    for (int i = 0; i < n; ++i) dpar[i] = par[i];
    Search hs{&target, 1.0, work, false};
    for (int i = 0; i < n; ++i) {
      double eps = kStep;
      dpar[i] = dpar[i] + eps;
      gradient(n, dpar, df1, &hs);
      dpar[i] = dpar[i] - 2 * eps;
      gradient(n, dpar, df2, &hs);
      for (int j = 0; j < n; ++j) h[i * n + j] = hs.fnscale * (df1[j] - df2[j]) / (2 * eps);
      dpar[i] = dpar[i] + eps;
    }
    if (hs.failed) SET_VECTOR_ELT(out, 2, R_NilValue);
  }
  UNPROTECT(1);
  return out;
}

}  // namespace quelbrin
