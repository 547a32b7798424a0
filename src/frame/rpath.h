// The R paths to the package's numerical functions: small .Call shims that
// apply the C++ function itself over recycled numeric vectors, so that R code
// (tests, fitted curves, log-posterior surfaces) never re-states a formula.

#ifndef QUELBRIN_RPATH_H
#define QUELBRIN_RPATH_H

#include <R.h>
#include <Rinternals.h>

namespace quelbrin {

// Calls f(v) for every position of the recycled arguments, v holding the N
// values there. The result has the length of the longest argument, or 0 when
// any argument is empty. Every argument must be a double vector.
template <int N, class F>
SEXP map_recycled(const char* fn, const SEXP (&args)[N], F f) {
  R_xlen_t len[N], n = 0;
  const double* p[N];
  for (int k = 0; k < N; ++k) {
    if (TYPEOF(args[k]) != REALSXP)
      Rf_error("%s: argument %d must be a numeric (double) vector, not %s", fn, k + 1,
               Rf_type2char(TYPEOF(args[k])));
    len[k] = Rf_xlength(args[k]);
    p[k] = REAL(args[k]);
    if (len[k] > n) n = len[k];
  }
  for (int k = 0; k < N; ++k)
    if (len[k] == 0) n = 0;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double* po = REAL(out);
  double v[N];
  for (R_xlen_t i = 0; i < n; ++i) {
    for (int k = 0; k < N; ++k) v[k] = p[k][i % len[k]];
    po[i] = f(v);
  }
  UNPROTECT(1);
  return out;
}

// A numeric vector argument of a shim, at least min_len long.
inline const double* shim_real(const char* fn, SEXP x, const char* name, R_xlen_t min_len) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) < min_len)
    Rf_error("%s: `%s` must be a numeric (double) vector of length >= %lld", fn, name,
             (long long) min_len);
  return REAL(x);
}

// The status bits of one solve of a life-history solver.
constexpr int kSolverCapped = 1;       // stopped at the limit of updates
constexpr int kSolverNotPositive = 2;  // the root found is <= 0, so no estimate

// The value a solver's R-layer variant returns for n elements:
// list(estimate = double, status = integer, updates = integer), filled by
// solve(i, &estimate, &status, &updates) for each element i.
template <class F>
SEXP solver_result(R_xlen_t n, F solve) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP est = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 0, est);
  SEXP status = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 1, status);
  SEXP updates = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 2, updates);
  SEXP nms = Rf_allocVector(STRSXP, 3);
  Rf_setAttrib(out, R_NamesSymbol, nms);
  SET_STRING_ELT(nms, 0, Rf_mkChar("estimate"));
  SET_STRING_ELT(nms, 1, Rf_mkChar("status"));
  SET_STRING_ELT(nms, 2, Rf_mkChar("updates"));
  double* e = REAL(est);
  int* s = INTEGER(status);
  int* u = INTEGER(updates);
  for (R_xlen_t i = 0; i < n; ++i) solve(i, e + i, s + i, u + i);
  UNPROTECT(1);
  return out;
}

}  // namespace quelbrin

#endif
