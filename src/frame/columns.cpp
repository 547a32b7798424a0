// Small compiled steps of the R layer's bookkeeping around a fit: the
// scales of a series, and the user's columns of a chain's draws (the
// entry's columns in the user's order and units, written once).

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstring>

#include "args.h"
#include "routines.h"
#include "rstats.h"

extern "C" {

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
  double med = NA_REAL;
  if (m > 0) {
    // The order statistics R's median() takes: the middle one, or the two
    // middle ones and their mean.
    R_xlen_t half = (m + 1) / 2;
    std::nth_element(pos, pos + (half - 1), pos + m);
    med = pos[half - 1];
    if (m % 2 == 0) med = quelbrin::r_mean2(med, *std::min_element(pos + half, pos + m));
  }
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
                  QUELBRIN_CALL(user_columns))
