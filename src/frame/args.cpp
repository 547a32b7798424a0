/*
 * Turns R arguments (SEXP) into plain C++ values and raises an R error as soon as one breaks its
 * rule. The readers test type and length before touching the data, then NA, range or finiteness,
 * and return only when the value passed. Failures all go through arg_error, which prefixes the
 * entry name and leaves by Rf_error's long jump, so code after a failed test never runs.
 */
#include "args.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace quelbrin {

void arg_error(const char* entry, const char* fmt, ...) {
  char msg[512];
  va_list ap;
  // The list is closed before Rf_error, which does not return; text beyond 511 characters is cut
  // off.
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  Rf_error("%s: %s", entry, msg);
}

// The returned pointer aliases R's own vector, so it is valid only while x stays protected from
// garbage collection.
const double* real_arg(const char* entry, SEXP x, const char* name, R_xlen_t min_len) {
  if (TYPEOF(x) != REALSXP)
    arg_error(entry, "`%s` must be a numeric (double) vector, not %s", name,
              Rf_type2char(TYPEOF(x)));
  if (Rf_xlength(x) < min_len)
    arg_error(entry, "`%s` must hold at least %lld elements, not %lld", name,
              (long long) min_len, (long long) Rf_xlength(x));
  return REAL(x);
}

int data_length(const char* entry, SEXP x, const char* name) {
  // Called for its type check alone; a minimum of 0 lets empty vectors through.
  real_arg(entry, x, name, 0);
  if (Rf_xlength(x) > INT_MAX)
    arg_error(entry, "`%s` must hold at most %d elements", name, INT_MAX);
  return (int) Rf_xlength(x);
}

int count_arg(const char* entry, SEXP x, const char* name, int min_value) {
  if (Rf_xlength(x) < 1 || (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP))
    arg_error(entry, "`%s` must be a single whole number >= %d, not %s of length %lld", name,
              min_value, Rf_type2char(TYPEOF(x)), (long long) Rf_xlength(x));
  double v;
  if (TYPEOF(x) == INTSXP) {
    int iv = INTEGER(x)[0];
    // NA_INTEGER is stored as INT_MIN, so it must be caught before it is treated as a number.
    if (iv == NA_INTEGER) arg_error(entry, "`%s` must be a whole number >= %d, not NA", name, min_value);
    v = iv;
  } else {
    v = REAL(x)[0];
    if (std::isnan(v)) arg_error(entry, "`%s` must be a whole number >= %d, not NA", name, min_value);
    // Infinity equals its own floor, so the range tests are what reject it and keep the final cast
    // defined.
    if (v != std::floor(v) || v > INT_MAX || v < INT_MIN)
      arg_error(entry, "`%s` must be a whole number that fits a 32-bit integer, not %g", name, v);
  }
  if (v < min_value) arg_error(entry, "`%s` must be >= %d, not %g", name, min_value, v);
  return (int) v;
}

RunControls read_controls(const char* entry, SEXP niter, SEXP burnin, SEXP thin, SEXP nchains) {
  RunControls rc;
  rc.niter = count_arg(entry, niter, "niter", 0);
  rc.burnin = count_arg(entry, burnin, "burnin", 0);
  rc.thin = count_arg(entry, thin, "thin", 1);
  rc.nchains = count_arg(entry, nchains, "nchains", 0);
  // Summed in 64 bits because the product can overflow int. With burnin 1000, niter 2000 and thin
  // 5, total is 10000 and iters 11000.
  long long iters = (long long) rc.burnin + (long long) rc.niter * (long long) rc.thin;
  if (iters > INT_MAX)
    arg_error(entry,
              "`burnin` + `niter` * `thin` must be at most %d iterations per chain, not %lld",
              INT_MAX, iters);
  // Cannot overflow: burnin is at least 0, so the product is no larger than iters, already bounded
  // by INT_MAX.
  rc.total = rc.niter * rc.thin;
  rc.iters = (int) iters;
  return rc;
}

const double* propvar_arg(const char* entry, SEXP propvar, int k) {
  const double* pv = real_arg(entry, propvar, "propvar", k);
  for (int i = 0; i < k; ++i)
    if (!std::isfinite(pv[i]) || pv[i] < 0.0)
      arg_error(entry, "`propvar[%d]`, a proposal variance, must be finite and >= 0, not %g",
                i + 1, pv[i]);
  return pv;
}

const char* non_finite_name(double v) {
  // R's NA is itself a NaN, so it has to be tested first.
  if (ISNA(v)) return "NA";
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "Inf" : "-Inf";
}

void check_finite(const char* entry, const double* x, R_xlen_t n, const char* name) {
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite(x[i]))
      arg_error(entry, "`%s[%lld]` must be finite, not %s", name, (long long) i + 1,
                non_finite_name(x[i]));
}

void check_lower(const char* entry, const double* x, R_xlen_t n, const char* name, double lower,
                 bool lower_closed) {
  // Running this first means NaN and infinities are reported by name rather than as a bound
  // violation.
  check_finite(entry, x, n, name);
  for (R_xlen_t i = 0; i < n; ++i)
    if (lower_closed ? !(x[i] >= lower) : !(x[i] > lower))
      arg_error(entry, "`%s[%lld]` must be %s %g, not %g", name, (long long) i + 1,
                lower_closed ? ">=" : ">", lower, x[i]);
}

bool flag_arg(const char* entry, SEXP x, const char* name) {
  // NA_LOGICAL is nonzero and would otherwise read as true.
  if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    arg_error(entry, "`%s` must be TRUE or FALSE", name);
  return LOGICAL(x)[0] != 0;
}

Report stats_report(const char* entry, SEXP echo) {
  Report r = {flag_arg(entry, echo, "echo"), true};
  return r;
}

}  // namespace quelbrin
