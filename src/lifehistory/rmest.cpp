// Maximum rate of population increase.
//
//   lambda^A - s lambda^(A-1) - f = 0,   s = exp(-M),   f = (1 - s) Q P,
//   rm = log(lambda)
//
// A is the age at maturity, M the natural mortality rate (s the annual
// survival), and P and Q the two factors of the annual reproductive term f.
// lambda is the annual growth multiplier: dividing by lambda^(A-1) gives
// lambda = s + f lambda^(1-A), adult survivors plus recruits from the cohort
// spawned A - 1 years before. For A = 1 the root is s + f.
//
// rmest solves for lambda by Newton-Raphson, element by element, from
// lambda = exp(start[1]), stopping when the change of lambda (not of rm) is
// at most 1e-4 or after 1000 updates.

#include "rmest.h"

#include <R.h>
#include <Rinternals.h>

#include <cmath>

#include "args.h"
#include "routines.h"
#include "rpath.h"
#include "scratch.h"

namespace {

const double kTol = 1e-4;       // on |lambda_new - lambda|
const int kMaxUpdates = 1000;   // Newton updates per element

// A numeric (double) argument of rmest; returns its data.
const double* rmest_real(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP)
    Rf_error("rmest: `%s` must be a numeric (double) vector, not %s", name,
             Rf_type2char(TYPEOF(x)));
  return REAL(x);
}

// A, P and Q are read for the same elements as M.
const double* rmest_per_element(SEXP x, const char* name, R_xlen_t n) {
  const double* v = rmest_real(x, name);
  if (Rf_xlength(x) < n)
    Rf_error("rmest: `%s` must hold at least as many elements as `M` (%lld), not %lld", name,
             (long long) n, (long long) Rf_xlength(x));
  return v;
}

}  // namespace

// The characteristic polynomial pow(lambda, A) - s pow(lambda, A - 1) - f.
// lambda > 0 is the growth multiplier, A the age at maturity, s in [0, 1]
// the survival and f the reproductive term. A negative lambda with a
// non-integer A makes pow, and so the result, NaN; NaN in any argument
// gives NaN.
double func(double lambda, double A, double s, double f) {
  return std::pow(lambda, A) - s * std::pow(lambda, A - 1.0) - f;
}

// d func / d lambda = A pow(lambda, A - 1) - (A - 1) s pow(lambda, A - 2).
// Exactly 1 for A = 1 and any non-zero lambda that is a number; at
// lambda = 0 with A < 2 a power is +Inf and the result may be NaN (0 * Inf).
double dfunc(double lambda, double A, double s) {
  return A * std::pow(lambda, A - 1.0) - (A - 1.0) * s * std::pow(lambda, A - 2.0);
}

namespace {

// One Newton-Raphson solve for lambda from lambda0: the final lambda, the
// updates made, and whether it stopped at the limit of 1000 updates. A change
// of lambda that is not a number fails the convergence test, so such a solve
// runs the full 1000 updates.
struct RmestSolve {
  double lambda;
  int updates;
  bool capped;
};

RmestSolve rmest_solve(double A, double s, double f, double lambda0) {
  RmestSolve r = {lambda0, 0, false};
  double lambda = lambda0;
  for (int c = 1;; ++c) {
    double g = func(lambda, A, s, f);
    double d = dfunc(lambda, A, s);
    double lambda_new = lambda - g / d;
    double change = std::fabs(lambda_new - lambda);
    lambda = lambda_new;
    r.updates = c;
    if (change <= kTol) break;
    if (c == kMaxUpdates) {
      r.capped = true;
      break;
    }
  }
  r.lambda = lambda;
  return r;
}

}  // namespace

// .Call entry: rm = log(lambda) per element of M, with A, P and Q read for
// the same elements. An element whose final lambda is <= 0 is reported and
// left NA; a lambda that is NaN or +Inf has its log (NaN or +Inf) stored. An
// element that reaches the limit of updates is reported as well.
extern "C" SEXP rmest(SEXP M, SEXP A, SEXP P, SEXP Q, SEXP start) {
  const double* M_ = rmest_real(M, "M");
  R_xlen_t n = Rf_xlength(M);
  const double* A_ = rmest_per_element(A, "A", n);
  const double* P_ = rmest_per_element(P, "P", n);
  const double* Q_ = rmest_per_element(Q, "Q", n);
  const double* start_ = rmest_real(start, "start");
  if (n > 0 && Rf_xlength(start) < 1)
    Rf_error("rmest: `start` must hold at least 1 element (the starting value of rm) when "
             "`M` is not empty, not 0");

  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double* rm = REAL(out);
  for (R_xlen_t i = 0; i < n; ++i) rm[i] = NA_REAL;

  // Survival and reproductive term per element, formed once; R reclaims the
  // storage when the call returns.
  double* s = quelbrin::scratch<double>(n);
  double* f = quelbrin::scratch<double>(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    s[i] = std::exp(-M_[i]);
    f[i] = (1.0 - s[i]) * Q_[i] * P_[i];
  }

  for (R_xlen_t i = 0; i < n; ++i) {
    RmestSolve r = rmest_solve(A_[i], s[i], f[i], std::exp(start_[0]));
    if (r.capped) Rprintf("Maximum iterations reached\n");
    if (r.lambda <= 0.0)
      Rprintf("Error: estimated value of exp(rm) is negative!\n");
    else
      rm[i] = std::log(r.lambda);
  }
  UNPROTECT(1);
  return out;
}

// The R layer's variant: every element from its own start (all five
// arguments of one length), nothing printed, and the status of each solve
// returned as values: list(estimate, status, updates), as for status_mest.
extern "C" SEXP status_rmest(SEXP M, SEXP A, SEXP P, SEXP Q, SEXP start) {
  const double* M_ = rmest_real(M, "M");
  R_xlen_t n = Rf_xlength(M);
  const double* A_ = rmest_per_element(A, "A", n);
  const double* P_ = rmest_per_element(P, "P", n);
  const double* Q_ = rmest_per_element(Q, "Q", n);
  const double* start_ = rmest_per_element(start, "start", n);
  // The domain of the model, as rmest() in R has it: a rate of natural
  // mortality M >= 0 (so a survival exp(-M) in (0, 1]), an age at maturity
  // A > 0, P and Q >= 0, and a finite start of log lambda. Outside it the
  // solve runs to its limit on NaN, which the caller would read as a
  // failure to converge.
  const char* entry = "status_rmest";
  quelbrin::check_lower(entry, M_, n, "M", 0.0, true);
  quelbrin::check_lower(entry, A_, n, "A", 0.0, false);
  quelbrin::check_lower(entry, P_, n, "P", 0.0, true);
  quelbrin::check_lower(entry, Q_, n, "Q", 0.0, true);
  quelbrin::check_finite(entry, start_, n, "start");
  return quelbrin::solver_result(n, [&](R_xlen_t i, double* value, int* status, int* updates) {
    double s = std::exp(-M_[i]);
    double f = (1.0 - s) * Q_[i] * P_[i];
    RmestSolve r = rmest_solve(A_[i], s, f, std::exp(start_[i]));
    *status = (r.capped ? quelbrin::kSolverCapped : 0) |
              (r.lambda <= 0.0 ? quelbrin::kSolverNotPositive : 0);
    *value = r.lambda <= 0.0 ? NA_REAL : std::log(r.lambda);
    *updates = r.updates;
  });
}

// R paths to the equation and its derivative, over recycled arguments.
extern "C" SEXP r_func(SEXP lambda, SEXP A, SEXP s, SEXP f) {
  return quelbrin::map_recycled<4>("func", {lambda, A, s, f}, [](const double* v) {
    return func(v[0], v[1], v[2], v[3]);
  });
}

extern "C" SEXP r_dfunc(SEXP lambda, SEXP A, SEXP s) {
  return quelbrin::map_recycled<3>("dfunc", {lambda, A, s},
                                   [](const double* v) { return dfunc(v[0], v[1], v[2]); });
}

// The .Call entries of the model, registered by init.cpp.
QUELBRIN_ROUTINES(rmest,
                  QUELBRIN_CALL(rmest),
                  QUELBRIN_CALL(status_rmest),
                  QUELBRIN_CALL(r_func),
                  QUELBRIN_CALL(r_dfunc))
