// Natural mortality from longevity.
//
//   L(x) = sum_{k=1}^{1000} exp(-k x) = t
//
// L(x) is the expected number of further whole years, counted up to 1000,
// that an animal completes when it survives each year with probability
// exp(-x); t is a longevity value and x >= 0 the instantaneous natural
// mortality rate that matches it. L is strictly decreasing and convex, with
// L(0) = 1000, so 0 < t < 1000 has one positive root and t >= 1000 a root at
// or below 0. Untruncated, the sum is 1/(exp(x) - 1), whose root is
// log(1 + 1/t); the terms past the thousandth are negligible unless x is
// within a few thousandths of 0.
//
// mest solves L(x) = t by Newton-Raphson for every element of `targets`, all
// from the same start, stopping when the change of x is at most 1e-4 or after
// 1000 updates.

#include "mest.h"

#include <R.h>
#include <Rinternals.h>

#include <cmath>

#include "args.h"
#include "rpath.h"
#include "routines.h"

namespace {

const int kTerms = 1000;        // terms of the truncated sum
const double kTol = 1e-4;       // on |x_new - x|
const int kMaxUpdates = 1000;   // Newton updates per element

// A numeric (double) argument of mest; returns its data.
const double* mest_real(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP)
    Rf_error("mest: `%s` must be a numeric (double) vector, not %s", name,
             Rf_type2char(TYPEOF(x)));
  return REAL(x);
}

}  // namespace

// L(x) - t. x: a mortality rate (per year), any double; t: the longevity
// target. Terms are added for k = 1, 2, ..., 1000 in that order. NaN in x or
// t gives NaN; x = +Inf gives -t; a large negative x overflows to +Inf.
double lfunc(double x, double t) {
  double acc = 0.0;
  for (int k = 1; k <= kTerms; ++k) acc += std::exp((double) (-k) * x);
  return acc - t;
}

// dL/dx = sum_{k=1}^{1000} (-k) exp(-k x), negative for finite x until every
// term underflows (x above about 745), where it is exactly 0 and a Newton
// step divides by zero. t is accepted for symmetry with lfunc and not used.
double dlfunc(double x, double t) {
  (void) t;
  double acc = 0.0;
  for (int k = 1; k <= kTerms; ++k) acc += (double) (-k) * std::exp((double) (-k) * x);
  return acc;
}

namespace {

// One Newton-Raphson solve of L(x) = t from x0: the final x, the number of
// updates made, and whether it stopped at the limit of 1000 updates instead
// of at a change of at most 1e-4. A change of x that is not a number fails
// the convergence test, so such a solve runs the full 1000 updates.
struct MestSolve {
  double x;
  int updates;
  bool capped;
};

// lfunc(x, t) and dlfunc(x, t) in one pass: both sums take the same terms
// exp(-k x) in the same order, so each exponential is formed once and the two
// results are the doubles the separate functions give.
inline void lfunc_both(double x, double t, double* f, double* d) {
  double acc = 0.0, dacc = 0.0;
  for (int k = 1; k <= kTerms; ++k) {
    double e = std::exp((double) (-k) * x);
    acc += e;
    dacc += (double) (-k) * e;
  }
  *f = acc - t;
  *d = dacc;
}

MestSolve mest_solve(double t, double x0) {
  MestSolve r = {x0, 0, false};
  double x = x0;
  for (int c = 1;; ++c) {
    double f, d;
    lfunc_both(x, t, &f, &d);
    double x_new = x - f / d;
    double change = std::fabs(x_new - x);
    x = x_new;
    r.updates = c;
    if (change <= kTol) break;
    if (c == kMaxUpdates) {
      r.capped = true;
      break;
    }
  }
  r.x = x;
  return r;
}

}  // namespace

// .Call entry: one estimate of x per element of `targets`, every element
// starting from start[1]. An element whose final x is <= 0 (a target of 1000
// or more) is reported and left NA; one that is NaN or +Inf is stored as it
// is. An element that reaches the limit of updates is reported as well.
extern "C" SEXP mest(SEXP targets, SEXP start) {
  const double* t = mest_real(targets, "targets");
  const double* start_ = mest_real(start, "start");
  R_xlen_t n = Rf_xlength(targets);
  if (n > 0 && Rf_xlength(start) < 1)
    Rf_error("mest: `start` must hold at least 1 element (the starting value of x) when "
             "`targets` is not empty, not 0");

  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double* est = REAL(out);
  for (R_xlen_t i = 0; i < n; ++i) est[i] = NA_REAL;

  for (R_xlen_t i = 0; i < n; ++i) {
    MestSolve r = mest_solve(t[i], start_[0]);
    if (r.capped) Rprintf("Maximum iterations reached\n");
    if (r.x <= 0.0)
      Rprintf("Error: estimated value of x is negative!\n");
    else
      est[i] = r.x;
  }
  UNPROTECT(1);
  return out;
}

// The R layer's variant: every element from its own start (`start` as long
// as `targets`), nothing printed, and the status of each solve returned as
// values: list(estimate, status, updates). estimate is NA where x <= 0, as in
// mest(); status has bit 1 set where the solve stopped at the limit of
// updates and bit 2 where its x is <= 0.
extern "C" SEXP status_mest(SEXP targets, SEXP start) {
  const double* t = mest_real(targets, "targets");
  const double* start_ = mest_real(start, "start");
  R_xlen_t n = Rf_xlength(targets);
  if (Rf_xlength(start) != n)
    Rf_error("status_mest: `start` must hold one value per element of `targets` (%lld), not "
             "%lld",
             (long long) n, (long long) Rf_xlength(start));
  // The domain, as mest() in R has it: a positive longevity and a finite
  // start.
  quelbrin::check_lower("status_mest", t, n, "targets", 0.0, false);
  quelbrin::check_finite("status_mest", start_, n, "start");
  return quelbrin::solver_result(n, [&](R_xlen_t i, double* value, int* status, int* updates) {
    MestSolve r = mest_solve(t[i], start_[i]);
    *status = (r.capped ? quelbrin::kSolverCapped : 0) |
              (r.x <= 0.0 ? quelbrin::kSolverNotPositive : 0);
    *value = r.x <= 0.0 ? NA_REAL : r.x;
    *updates = r.updates;
  });
}

// R paths to the equation and its derivative, over recycled (x, t).
extern "C" SEXP r_lfunc(SEXP x, SEXP t) {
  return quelbrin::map_recycled<2>("lfunc", {x, t},
                                   [](const double* v) { return lfunc(v[0], v[1]); });
}

extern "C" SEXP r_dlfunc(SEXP x, SEXP t) {
  return quelbrin::map_recycled<2>("dlfunc", {x, t},
                                   [](const double* v) { return dlfunc(v[0], v[1]); });
}

// The .Call entries of the model, registered by init.cpp.
QUELBRIN_ROUTINES(mest,
                  QUELBRIN_CALL(mest),
                  QUELBRIN_CALL(status_mest),
                  QUELBRIN_CALL(r_lfunc),
                  QUELBRIN_CALL(r_dlfunc))
