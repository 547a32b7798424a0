// Small compiled steps of the R layer's bookkeeping around a fit: the
// scales and the median of a series, the user's columns of a chain's draws
// (the entry's columns in the user's order and units, written once), and
// the Cholesky factors and inverses of the normal approximation at the mode.
// Each gives the doubles of the R function it stands for (median(),
// chol(), chol2inv(), solve()), through the same LAPACK routines with the
// same arguments, without loading that function's R code into a session's
// first fit.

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Lapack.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "args.h"
#include "routines.h"
#include "rstats.h"

#ifndef FCONE
#define FCONE
#endif

namespace {

// The median of v[0..n-1] as R's median() gives it (n > 0; v is reordered):
// the middle order statistic, or the mean of the two middle ones.
double median_of(double* v, R_xlen_t n) {
  R_xlen_t half = (n + 1) / 2;
  std::nth_element(v, v + (half - 1), v + n);
  double med = v[half - 1];
  if (n % 2 == 0) med = quelbrin::r_mean2(med, *std::min_element(v + half, v + n));
  return med;
}

// A square double matrix's order, or an error that names the entry.
int square_order(SEXP x, const char* entry) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 ||
      INTEGER(dim)[0] != INTEGER(dim)[1] || INTEGER(dim)[0] < 1)
    quelbrin::arg_error(entry, "`x` must be a square double matrix");
  return INTEGER(dim)[0];
}

// The upper Cholesky factor of the n x n matrix x into u (dpotrf on the
// upper triangle, the lower one zeroed, as chol() runs it); false where x
// is not positive definite.
bool upper_factor(const double* x, int n, double* u) {
  size_t N = n;
  std::memcpy(u, x, N * N * sizeof(double));
  for (size_t j = 0; j < N; ++j)
    for (size_t i = j + 1; i < N; ++i) u[i + N * j] = 0.0;
  int info = 0;
  F77_CALL(dpotrf)("U", &n, u, &n, &info FCONE);
  return info == 0;
}

// t(chol(x)) of the n x n matrix x into l, with u as scratch; false where x
// is not positive definite.
bool lower_factor(const double* x, int n, double* u, double* l) {
  if (!upper_factor(x, n, u)) return false;
  size_t N = n;
  for (size_t j = 0; j < N; ++j)
    for (size_t i = 0; i < N; ++i) l[i + N * j] = u[j + N * i];
  return true;
}

}  // namespace

extern "C" {

// x: a double vector. Returns its median as R's median() gives it (NA for
// an empty vector or one with a missing value).
SEXP series_median(SEXP x) {
  if (TYPEOF(x) != REALSXP) quelbrin::arg_error("series_median", "`x` must be a double vector");
  R_xlen_t n = Rf_xlength(x);
  const double* v = REAL(x);
  for (R_xlen_t i = 0; i < n; ++i)
    if (ISNAN(v[i])) return Rf_ScalarReal(NA_REAL);
  if (n == 0) return Rf_ScalarReal(NA_REAL);
  double* w = (double*) R_alloc(n, sizeof(double));
  std::memcpy(w, v, (size_t) n * sizeof(double));
  return Rf_ScalarReal(median_of(w, n));
}

// prec: the negative Hessian at the mode (square); dim: the leading block
// of the Metropolis parameters. Returns list(cov, chol_post, chol) of the
// normal approximation: cov = chol2inv(chol(prec)), chol_post =
// t(chol(cov)), and chol = 2.38 / sqrt(dim) * t(chol((cond + t(cond)) / 2))
// with cond = solve() of prec's leading dim x dim block. NULL wherever one
// of these steps would fail in R (prec or cov or cond not positive
// definite, or cond singular to solve()'s tolerance), so that the caller
// runs them in R, with R's errors and its fallback.
SEXP normal_factors(SEXP prec, SEXP dim) {
  const char* entry = "normal_factors";
  int n = square_order(prec, entry);
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 1 || INTEGER(dim)[0] < 1 ||
      INTEGER(dim)[0] > n)
    quelbrin::arg_error(entry, "`dim` must be a single integer in 1 to %d", n);
  int d = INTEGER(dim)[0];
  size_t N = n, D = d;
  const double* p = REAL(prec);
  double* u = (double*) R_alloc(N * N, sizeof(double));
  if (!upper_factor(p, n, u)) return R_NilValue;
  // chol2inv(): dpotri on the factor's upper triangle, mirrored below.
  double* cov = (double*) R_alloc(N * N, sizeof(double));
  for (size_t j = 0; j < N; ++j)
    for (size_t i = 0; i < N; ++i) cov[i + j * N] = i <= j ? u[i + j * N] : 0.0;
  int info = 0;
  F77_CALL(dpotri)("U", &n, cov, &n, &info FCONE);
  if (info != 0) return R_NilValue;
  for (size_t j = 0; j < N; ++j)
    for (size_t i = j + 1; i < N; ++i) cov[i + j * N] = cov[j + i * N];
  // solve(a): dgesv against the identity, then the reciprocal condition
  // number that solve() requires to be at least the machine epsilon.
  double* a = (double*) R_alloc(D * D, sizeof(double));
  double* lu = (double*) R_alloc(D * D, sizeof(double));
  for (size_t j = 0; j < D; ++j)
    for (size_t i = 0; i < D; ++i) a[i + j * D] = p[i + j * N];
  std::memcpy(lu, a, D * D * sizeof(double));
  double* cond = (double*) R_alloc(D * D, sizeof(double));
  for (size_t k = 0; k < D * D; ++k) cond[k] = 0.0;
  for (size_t k = 0; k < D; ++k) cond[k + k * D] = 1.0;
  int* ipiv = (int*) R_alloc(D, sizeof(int));
  F77_CALL(dgesv)(&d, &d, lu, &d, ipiv, cond, &d, &info);
  if (info != 0) return R_NilValue;
  double anorm = F77_CALL(dlange)("1", &d, &d, a, &d, (double*) NULL FCONE);
  double* work = (double*) R_alloc(4 * D, sizeof(double));
  double rcond = 0.0;
  F77_CALL(dgecon)("1", &d, lu, &d, &anorm, &rcond, work, ipiv, &info FCONE);
  if (!(rcond >= DBL_EPSILON)) return R_NilValue;
  // The factors, each as R forms it from the matrices above.
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP cov_r = PROTECT(Rf_allocMatrix(REALSXP, n, n));
  std::memcpy(REAL(cov_r), cov, N * N * sizeof(double));
  SET_VECTOR_ELT(out, 0, cov_r);
  SEXP post = PROTECT(Rf_allocMatrix(REALSXP, n, n));
  bool ok = lower_factor(cov, n, u, REAL(post));
  SET_VECTOR_ELT(out, 1, post);
  double* sym = (double*) R_alloc(D * D, sizeof(double));
  for (size_t j = 0; j < D; ++j)
    for (size_t i = 0; i < D; ++i) sym[i + j * D] = (cond[i + j * D] + cond[j + i * D]) / 2;
  SEXP chol = PROTECT(Rf_allocMatrix(REALSXP, d, d));
  ok = ok && lower_factor(sym, d, u, REAL(chol));
  double f = 2.38 / std::sqrt((double) d);
  double* c = REAL(chol);
  for (size_t k = 0; k < D * D; ++k) c[k] = f * c[k];
  SET_VECTOR_ELT(out, 2, chol);
  UNPROTECT(4);
  return ok ? out : R_NilValue;
}

// x: a double vector. Returns c(median of the positive values, as R's
// median() gives it, or NA if there are none; largest value; smallest
// positive value, or Inf).
SEXP series_scales(SEXP x) {
  if (TYPEOF(x) != REALSXP) quelbrin::arg_error("series_scales", "`x` must be a double vector");
  R_xlen_t n = Rf_xlength(x);
  const double* v = REAL(x);
  double* pos = (double*) R_alloc(n > 0 ? n : 1, sizeof(double));
  R_xlen_t m = 0;
  double top = R_NegInf, low = R_PosInf;
  for (R_xlen_t i = 0; i < n; ++i) {
    top = std::max(top, v[i]);
    if (v[i] > 0.0) {
      pos[m++] = v[i];
      low = std::min(low, v[i]);
    }
  }
  double med = m > 0 ? median_of(pos, m) : NA_REAL;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  REAL(out)[0] = med;
  REAL(out)[1] = top;
  REAL(out)[2] = low;
  UNPROTECT(1);
  return out;
}

// d: a double matrix (draws x entry columns). take: the entry column (from
// 1) of each user column; scale: its factor. Returns a fresh double matrix
// of the draws by the user columns (the R layer names them). A factor of
// exactly 1 copies the column as it is.
SEXP user_columns(SEXP d, SEXP take, SEXP scale) {
  const char* entry = "user_columns";
  SEXP dim = Rf_getAttrib(d, R_DimSymbol);
  if (TYPEOF(d) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2)
    quelbrin::arg_error(entry, "`d` must be a double matrix");
  int nrow = INTEGER(dim)[0], ncol = INTEGER(dim)[1];
  R_xlen_t k = Rf_xlength(take);
  if (TYPEOF(take) != INTSXP) quelbrin::arg_error(entry, "`take` must be an integer vector");
  if (TYPEOF(scale) != REALSXP || Rf_xlength(scale) != k)
    quelbrin::arg_error(entry, "`scale` must be a double vector of the length of `take`");
  const int* from = INTEGER(take);
  for (R_xlen_t j = 0; j < k; ++j)
    if (from[j] == NA_INTEGER || from[j] < 1 || from[j] > ncol)
      quelbrin::arg_error(entry, "`take[%lld]` must be a column of `d` (1 to %d)",
                          (long long) j + 1, ncol);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, nrow, (int) k));
  const double* src = REAL(d);
  double* dst = REAL(out);
  const double* f = REAL(scale);
  for (R_xlen_t j = 0; j < k; ++j) {
    const double* a = src + (R_xlen_t) (from[j] - 1) * nrow;
    double* b = dst + j * nrow;
    double s = f[j];
    if (s == 1.0) {
      if (nrow > 0) std::memcpy(b, a, (size_t) nrow * sizeof(double));
    } else {
      for (int i = 0; i < nrow; ++i) b[i] = a[i] * s;
    }
  }
  UNPROTECT(1);
  return out;
}

}  // extern "C"

// The .Call entries of this file, registered by init.cpp.
QUELBRIN_ROUTINES(columns,
                  QUELBRIN_CALL(series_scales),
                  QUELBRIN_CALL(series_median),
                  QUELBRIN_CALL(normal_factors),
                  QUELBRIN_CALL(user_columns))
